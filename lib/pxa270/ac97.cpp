/*
 * Models the AC97 controller's registers and the codec behind them. Bus accesses enter through
 * read and write, which handle controller registers directly and pass the codec window on to
 * codec_read and codec_write. Those leave completion bits in gsr, and each bus access ends by
 * recomputing the interrupt from gsr and the enables in gcr.
 */
#include "pxa270/ac97.h"

#include <algorithm>

namespace pxa270 {

Ac97::Ac97(u64 clock_hz) : clock_hz(std::max<u64>(clock_hz, 1)) { reset(); }

void Ac97::reset() {
    pcm.clear();
    control_log.clear();
    codec_log.clear();
    codec.fill(0);
    owed = 0;
    owed_accumulator = 0;
    pocr = picr = mccr = gcr = posr = pisr = mcsr = gsr = car = 0;
    link = false;
    // Codec registers have even numbers, so the array is indexed by half the number. These
    // power-on values must follow the fill that zeroes the rest.
    codec[REG_RESET / 2] = 0x0400;
    codec[REG_PC_BEEP / 2] = 0x8000;
    codec[REG_POWERDOWN / 2] = POWERDOWN_READY;
    codec[REG_EXTENDED_ID / 2] = VARIABLE_RATE;
}

u32 Ac97::read(u32 offset, Intc& intc) {
    u32 value = 0;
    switch (offset) {
    case POCR: value = pocr; break;
    case PICR: value = picr; break;
    case MCCR: value = mccr; break;
    case GCR: value = gcr; break;
    case POSR: value = posr; break;
    case PISR: value = pisr; break;
    case MCSR: value = mcsr; break;
    case GSR: value = gsr; break;
    case CAR: value = car & ~1u; break;
    case PCDR: value = 0; break;
    default:
        // Codec registers are 4 bytes apart on the bus but 2 apart in the codec's numbering:
        // offset 0x24C is 0x4C into the window and selects register 0x26.
        if (offset >= CODEC_FIRST && offset <= CODEC_LAST) value = codec_read((offset - CODEC_FIRST) / 2);
        break;
    }
    // Even a read can change the interrupt, since a codec read sets GSR_SDONE.
    refresh_interrupt(intc);
    return value;
}

void Ac97::write(u32 offset, u32 value, Intc& intc) {
    switch (offset) {
    case POCR: pocr = value; break;
    case PICR: picr = value; break;
    case MCCR: mccr = value; break;
    case GCR: write_gcr(value); break;
    case POSR: posr = value; break;
    case PISR: pisr = value; break;
    case MCSR: mcsr = value; break;
    // Status bits are cleared by writing ones; codec ready is the codec's to say.
    case GSR: gsr &= ~(value & ~GSR_PCR); break;
    case CAR: car = value; break;
    case PCDR: pcm.push_back(value); break;
    default:
        if (offset >= CODEC_FIRST && offset <= CODEC_LAST) {
            codec_write((offset - CODEC_FIRST) / 2, static_cast<u16>(value));
        }
        break;
    }
    refresh_interrupt(intc);
}

void Ac97::write_gcr(u32 value) {
    // Logged before anything changes, so the entry pairs the new value with the old status. Once
    // the log is full, later writes still take effect but are not recorded.
    if (control_log.size() < control_log_limit) control_log.emplace_back(value, gsr);
    gcr = value;
    // Link-off wins when a reset bit is set in the same write. With none of these bits set, the
    // link and its status stay as they were.
    if (value & GCR_ACLINK_OFF) {
        link = false;
        gsr = (gsr & ~GSR_PCR) | GSR_ACOFFD;
    } else if (value & (GCR_COLD_RST | GCR_WARM_RST)) {
        link = true;
        gsr = (gsr & ~GSR_ACOFFD) | GSR_PCR;
    }
}

// The codec answers over the link in one frame, so a read is done at once.
u16 Ac97::codec_read(u32 reg) {
    gsr |= GSR_SDONE;
    if (reg == REG_VENDOR_ID1) return VENDOR_ID1;
    if (reg == REG_VENDOR_ID2) return VENDOR_ID2;
    // The remainder keeps the index inside the array for callers that pass a register number
    // beyond 0x7F.
    return codec[(reg / 2) % codec_register_count];
}

void Ac97::codec_write(u32 reg, u16 value) {
    if (codec_log.size() < codec_log_limit) codec_log.emplace_back(reg, value);
    // The ready bits of the powerdown register report the codec's state, which is always ready.
    if (reg == REG_POWERDOWN) value |= POWERDOWN_READY;
    codec[(reg / 2) % codec_register_count] = value;
    gsr |= GSR_CDONE;
}

void Ac97::refresh_interrupt(Intc& intc) const {
    const bool command_done = (gcr & GCR_CDONE_IE) && (gsr & GSR_CDONE);
    const bool status_done = (gcr & GCR_SDONE_IE) && (gsr & GSR_SDONE);
    // The source is set to the current condition, not just raised, so clearing the done bit or its
    // enable also drops the request.
    intc.set_source(source::ac97, (gcr & GCR_GIE) && (command_done || status_done));
}

}  // namespace pxa270
