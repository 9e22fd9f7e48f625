/*
 * Implements the register side of the OS timer and the real-time clock. Both gather guest cycles
 * in an accumulator through their inline tick functions, and come here when a match passes or a
 * whole second is complete. Events latch in a status register until the guest clears them, and the
 * interrupt lines are derived from status and enable bits together.
 */
#include "pxa270/ost.h"

#include <algorithm>

namespace pxa270 {

Ost::Ost(u64 clock_hz) : clock_hz(std::max<u64>(clock_hz, 1)) {}

u32 Ost::read(u32 offset) const {
    switch (offset) {
    case OSMR0: return osmr[0];
    case OSMR1: return osmr[1];
    case OSMR2: return osmr[2];
    case OSMR3: return osmr[3];
    case OSCR0: return count;
    case OSSR: return ossr;
    case OWER: return ower;
    case OIER: return oier;
    default: return 0;
    }
}

void Ost::write(u32 offset, u32 value, Intc& intc) {
    switch (offset) {
    case OSMR0: osmr[0] = value; break;
    case OSMR1: osmr[1] = value; break;
    case OSMR2: osmr[2] = value; break;
    case OSMR3: osmr[3] = value; break;
    case OSCR0:
        // A new count starts a fresh counter period.
        count = value;
        accumulator = 0;
        break;
    case OSSR: ossr &= ~value; break;
    case OWER: ower = value; break;
    case OIER: oier = value; break;
    default: break;
    }
    refresh_interrupts(intc);
}

void Ost::set_status(u32 bits, Intc& intc) {
    ossr |= bits;
    refresh_interrupts(intc);
}

void Ost::refresh_interrupts(Intc& intc) const {
    // Lines without a firing match are driven low too: ossr 0b0101 with oier 0b0100 raises match 2
    // only and lowers the other three.
    const u32 firing = ossr & oier & match_bits;
    for (unsigned i = 0; i < match_count; ++i) {
        intc.set_source(source::ost_match0 + i, (firing >> i) & 1);
    }
}

Rtc::Rtc(u64 clock_hz) : clock_hz(std::max<u64>(clock_hz, 1)) {}

void Rtc::set_rcnr(u32 seconds) {
    rcnr = seconds;
    accumulator = 0;
}

u32 Rtc::read(u32 offset) {
    // The bound keeps the index inside the 16 counters; registers beyond it go uncounted.
    if (offset < counted_words * 4) ++reads[offset / 4];
    switch (offset) {
    case RCNR: return rcnr;
    case RTAR: return rtar;
    case RTSR: return rtsr;
    case RTTR: return rttr;
    default: return 0;
    }
}

void Rtc::write(u32 offset, u32 value, Intc& intc) {
    if (offset < counted_words * 4) ++writes[offset / 4];
    switch (offset) {
    case RCNR: rcnr = value; break;
    case RTAR:
        // A new alarm time withdraws an alarm that already went off.
        rtar = value;
        rtsr &= ~RTSR_AL;
        break;
    case RTSR: {
        const u32 enables = RTSR_ALE | RTSR_HZE;
        const u32 events = RTSR_AL | RTSR_HZ;
        // Event bits clear when written as one, while enable bits take the written value: 0xB
        // written with 0x5 gives 0x6.
        rtsr = (rtsr & events & ~value) | (value & enables);
        break;
    }
    case RTTR: rttr = value; break;
    default: break;
    }
    refresh_interrupts(intc);
}

void Rtc::advance(Intc& intc) {
    const u64 seconds = accumulator / clock_hz;
    accumulator %= clock_hz;
    const u32 old_count = rcnr;
    const u32 new_count = old_count + static_cast<u32>(seconds);
    rcnr = new_count;
    // Set once per call, however many seconds the accumulator held.
    rtsr |= RTSR_HZ;
    // The alarm fires when the count reaches or steps over it: going from 9 to 11 fires an alarm
    // at 10, but an alarm equal to the old count does not fire.
    if (old_count < rtar && rtar <= new_count) rtsr |= RTSR_AL;
    refresh_interrupts(intc);
}

void Rtc::refresh_interrupts(Intc& intc) const {
    intc.set_source(source::rtc_hz, (rtsr & RTSR_HZ) && (rtsr & RTSR_HZE));
    intc.set_source(source::rtc_alarm, (rtsr & RTSR_AL) && (rtsr & RTSR_ALE));
}

}  // namespace pxa270
