#pragma once

#include <array>
#include <optional>

#include "pxa270/intc.h"
#include "pxa270/types.h"

namespace pxa270 {

// The descriptor DMA controller's registers: 32 channels, each with its control and status
// word and the four words of the descriptor it is working on, and the request-to-channel
// maps. Moving the data needs the whole bus, so the engine that does it belongs to the board;
// this record only holds what the guest programs and what the engine leaves behind.
struct Dma {
    static constexpr u32 DCSR0 = 0x000;  // DCSR0-31 up to 0x07C
    static constexpr u32 DCSR31 = 0x07C;
    static constexpr u32 DINT = 0x0F0;
    static constexpr u32 DRCMR0 = 0x100;  // DRCMR0-63 up to 0x1FC
    static constexpr u32 DRCMR63 = 0x1FC;
    static constexpr u32 DDADR0 = 0x200;  // then DSADR, DTADR, DCMD; 16 bytes a channel
    static constexpr u32 DCMD31 = 0x3FC;
    static constexpr u32 DDADR = 0x0;
    static constexpr u32 DSADR = 0x4;
    static constexpr u32 DTADR = 0x8;
    static constexpr u32 DCMD = 0xC;

    static constexpr unsigned channel_count = 32;
    static constexpr unsigned request_count = 64;

    // DCSR bits.
    static constexpr u32 DCSR_RUN = 1u << 31;
    static constexpr u32 DCSR_NODESCFETCH = 1u << 30;
    static constexpr u32 DCSR_STOPIRQEN = 1u << 29;
    static constexpr u32 DCSR_CONTROL = 0xFC000000;  // run, no-fetch and the four enables
    static constexpr u32 DCSR_EORINT = 1u << 9;
    static constexpr u32 DCSR_STOPSTATE = 1u << 3;
    static constexpr u32 DCSR_ENDINTR = 1u << 2;
    static constexpr u32 DCSR_STARTINTR = 1u << 1;
    static constexpr u32 DCSR_BUSERRINTR = 1u << 0;
    static constexpr u32 DCSR_INTERRUPTS = DCSR_EORINT | DCSR_ENDINTR | DCSR_STARTINTR | DCSR_BUSERRINTR;

    // DRCMR fields: the map is valid, and the channel the request drives.
    static constexpr u32 DRCMR_MAPVLD = 1u << 7;
    static constexpr u32 DRCMR_CHLNUM = 0x1F;

    // DDADR bit 0: the descriptor after this one is not fetched.
    static constexpr u32 DDADR_STOP = 1u << 0;

    // DCMD fields.
    static constexpr u32 DCMD_INCSRCADDR = 1u << 31;
    static constexpr u32 DCMD_INCTRGADDR = 1u << 30;
    static constexpr u32 DCMD_FLOWSRC = 1u << 29;  // each burst waits for the source's request
    static constexpr u32 DCMD_FLOWTRG = 1u << 28;  // each burst waits for the target's request
    static constexpr u32 DCMD_STARTIRQEN = 1u << 22;
    static constexpr u32 DCMD_ENDIRQEN = 1u << 21;
    static constexpr u32 DCMD_WIDTH_SHIFT = 14;
    static constexpr u32 DCMD_WIDTH_MASK = 3u << DCMD_WIDTH_SHIFT;
    static constexpr u32 DCMD_LENGTH = 0x1FFF;

    struct Channel {
        u32 dcsr = 0;
        u32 ddadr = 0;
        u32 dsadr = 0;
        u32 dtadr = 0;
        u32 dcmd = 0;
    };

    std::array<Channel, channel_count> channels{};
    // Only the MMC controller's requests pace a channel; a channel that any other device's
    // request drives moves as soon as it runs.
    std::array<u32, request_count> drcmr{};
    // Set when a DCSR write starts a channel, cleared by the engine once it finds every channel
    // stopped: the engine is asked at every device tick and nearly always has nothing to do.
    bool started = false;

    // Back to the state at power-on: every channel stopped with no descriptor, no maps.
    void reset();

    u32 read(u32 offset) const;
    void write(u32 offset, u32 value, Intc& intc);

    // The lowest-numbered channel that runs and has not stopped, leaving out those whose bit is
    // set in `passed_over` (channels the engine could not move this tick).
    std::optional<unsigned> next_runnable(u32 passed_over = 0) const;
    // Bit n set when channel n has an interrupt to report: bus error, start, end or end of
    // receive, or being stopped while its stop interrupt is enabled.
    u32 dint() const;
    // Source 25 follows DINT; the engine calls this after it changes a channel's status.
    void refresh_interrupt(Intc& intc) const;

    // Whether request line `request` is mapped to channel `n`.
    bool maps(unsigned request, unsigned n) const {
        return (drcmr[request] & DRCMR_MAPVLD) && (drcmr[request] & DRCMR_CHLNUM) == n;
    }

    // The transfer width of a command in bytes: 1, 2 or 4 (a width field of 0 moves words).
    static u32 unit_bytes(u32 dcmd);
};

}  // namespace pxa270
