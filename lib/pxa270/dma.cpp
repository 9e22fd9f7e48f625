#include "pxa270/dma.h"

#include <bit>

namespace pxa270 {

void Dma::reset() { *this = Dma{}; }

u32 Dma::read(u32 offset) const {
    if (offset <= DCSR31) return channels[offset / 4].dcsr;
    if (offset == DINT) return dint();
    if (offset >= DRCMR0 && offset <= DRCMR63) return drcmr[(offset - DRCMR0) / 4];
    if (offset >= DDADR0 && offset <= DCMD31) {
        const Channel& channel = channels[(offset - DDADR0) / 16];
        switch (offset & 0xC) {
        case DDADR: return channel.ddadr;
        case DSADR: return channel.dsadr;
        case DTADR: return channel.dtadr;
        default: return channel.dcmd;
        }
    }
    return 0;
}

void Dma::write(u32 offset, u32 value, Intc& intc) {
    if (offset <= DCSR31) {
        u32& dcsr = channels[offset / 4].dcsr;
        // The control bits are taken as written, the interrupt bits are cleared by writing ones,
        // and the stopped bit follows the run bit.
        const u32 kept_status = dcsr & ~DCSR_CONTROL & ~(value & DCSR_INTERRUPTS);
        dcsr = (value & DCSR_CONTROL) | kept_status;
        if (value & DCSR_RUN) {
            dcsr &= ~DCSR_STOPSTATE;
            started = true;
        } else {
            dcsr |= DCSR_STOPSTATE;
        }
    } else if (offset >= DRCMR0 && offset <= DRCMR63) {
        drcmr[(offset - DRCMR0) / 4] = value;
    } else if (offset >= DDADR0 && offset <= DCMD31) {
        Channel& channel = channels[(offset - DDADR0) / 16];
        switch (offset & 0xC) {
        case DDADR: channel.ddadr = value; break;
        case DSADR: channel.dsadr = value; break;
        case DTADR: channel.dtadr = value; break;
        default: channel.dcmd = value; break;
        }
    }
    refresh_interrupt(intc);
}

// Asked at every device tick, when nearly always no channel runs: all 32 are looked at without
// a branch, and the answer is the lowest bit.
std::optional<unsigned> Dma::next_runnable(u32 passed_over) const {
    u32 runnable = 0;
    for (unsigned n = 0; n < channel_count; ++n)
        runnable |= u32((channels[n].dcsr & (DCSR_RUN | DCSR_STOPSTATE)) == DCSR_RUN) << n;
    runnable &= ~passed_over;
    if (runnable == 0) return std::nullopt;
    return unsigned(std::countr_zero(runnable));
}

u32 Dma::dint() const {
    u32 bits = 0;
    for (unsigned n = 0; n < channel_count; ++n) {
        const u32 dcsr = channels[n].dcsr;
        // A stopped channel interrupts when its stop interrupt is enabled, as the chip's does:
        // Linux's driver enables it with the run bit and starts the next queued transfer from it.
        const bool stop_interrupt = (dcsr & DCSR_STOPIRQEN) && (dcsr & DCSR_STOPSTATE);
        if ((dcsr & DCSR_INTERRUPTS) || stop_interrupt) bits |= 1u << n;
    }
    return bits;
}

void Dma::refresh_interrupt(Intc& intc) const { intc.set_source(source::dma, dint() != 0); }

u32 Dma::unit_bytes(u32 dcmd) {
    switch ((dcmd & DCMD_WIDTH_MASK) >> DCMD_WIDTH_SHIFT) {
    case 1: return 1;
    case 2: return 2;
    default: return 4;
    }
}

}  // namespace pxa270
