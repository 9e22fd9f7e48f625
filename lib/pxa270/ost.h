#pragma once

#include <algorithm>
#include <array>

#include "pxa270/intc.h"
#include "pxa270/types.h"

namespace pxa270 {

// The OS timer: a 3.25 MHz counter in guest time with four match registers
// raising sources 26-29.
struct Ost {
    static constexpr u32 OSMR0 = 0x00;
    static constexpr u32 OSMR1 = 0x04;
    static constexpr u32 OSMR2 = 0x08;
    static constexpr u32 OSMR3 = 0x0C;
    static constexpr u32 OSCR0 = 0x10;
    static constexpr u32 OSSR = 0x14;
    static constexpr u32 OWER = 0x18;
    static constexpr u32 OIER = 0x1C;

    static constexpr u64 counter_hz = 3'250'000;
    static constexpr unsigned match_count = 4;
    static constexpr u32 match_bits = 0xF;

    // clock_hz is the guest clock; a clock of 0 is raised to 1 so that it can divide.
    explicit Ost(u64 clock_hz);

    std::array<u32, match_count> osmr{};
    u64 accumulator = 0;  // cycles x counter_hz not yet turned into counts
    u64 clock_hz;
    u32 count = 0;  // OSCR0
    u32 ossr = 0;
    u32 oier = 0;
    u32 ower = 0;  // stored only: no watchdog reset

    u32 oscr() const { return count; }

    u32 read(u32 offset) const;
    void write(u32 offset, u32 value, Intc& intc);
    // Called after every batch of a few hundred cycles, so the whole of an ordinary tick (a few
    // counts, no match passed) stays inline; setting status bits and interrupts does not.
    void tick(u32 cycles, Intc& intc) {
        accumulator += u64{cycles} * counter_hz;
        if (accumulator < clock_hz) return;
        const u64 counts = accumulator / clock_hz;
        accumulator %= clock_hz;
        const u32 old_count = count;
        count = old_count + static_cast<u32>(counts);
        const u32 newly_set = passed_matches(old_count, counts) & ~ossr;
        if (newly_set != 0) set_status(newly_set, intc);
    }
    // The match registers, one bit each, that a counter moving on from old_count by `counts`
    // passes. It passes m when m lies in (old_count, old_count + counts] taken round the 32-bit
    // circle, that is when m - (old_count + 1) < counts: a match equal to the old count is not
    // passed until the counter comes round again.
    u32 passed_matches(u32 old_count, u64 counts) const {
        if (counts > 0xFFFFFFFFull) return match_bits;  // a whole turn or more: every value is passed
        const u32 span = static_cast<u32>(counts);
        const u32 first_passed = old_count + 1;
        std::array<u32, match_count> distance;
        for (unsigned i = 0; i < match_count; ++i) distance[i] = osmr[i] - first_passed;
        // Most ticks pass no match, which the nearest one tells at once.
        if (*std::min_element(distance.begin(), distance.end()) >= span) return 0;
        u32 passed = 0;
        for (unsigned i = 0; i < match_count; ++i) {
            if (distance[i] < span) passed |= 1u << i;
        }
        return passed;
    }
    // Sets OSSR bits that a tick's matches fired and refreshes the lines; every other change of
    // the status or enable bits refreshes them itself.
    void set_status(u32 bits, Intc& intc);
    void refresh_interrupts(Intc& intc) const;
};

// The real-time clock: counts guest seconds, raises sources 30 (1 Hz) and 31 (alarm).
struct Rtc {
    static constexpr u32 RCNR = 0x00;
    static constexpr u32 RTAR = 0x04;
    static constexpr u32 RTSR = 0x08;
    static constexpr u32 RTTR = 0x0C;

    static constexpr u32 RTSR_AL = 1u << 0;
    static constexpr u32 RTSR_HZ = 1u << 1;
    static constexpr u32 RTSR_ALE = 1u << 2;
    static constexpr u32 RTSR_HZE = 1u << 3;

    static constexpr unsigned counted_words = 16;  // offsets 0x00-0x3C

    // clock_hz is the guest clock; a clock of 0 is raised to 1 so that it can divide.
    explicit Rtc(u64 clock_hz);

    u64 accumulator = 0;  // cycles not yet turned into seconds
    u64 clock_hz;
    u32 rcnr = 0;
    u32 rtar = 0;
    u32 rtsr = 0;
    u32 rttr = 0x00007FFF;
    std::array<u64, counted_words> reads{};
    std::array<u64, counted_words> writes{};

    // Start-up: the counter from host local time, with a fresh second.
    void set_rcnr(u32 seconds);

    u32 read(u32 offset);
    void write(u32 offset, u32 value, Intc& intc);
    // Almost every tick ends short of a whole second, so that test stays inline.
    void tick(u32 cycles, Intc& intc) {
        accumulator += cycles;
        if (accumulator >= clock_hz) advance(intc);
    }
    // Turns the whole seconds in the accumulator into RCNR and the status events.
    void advance(Intc& intc);
    void refresh_interrupts(Intc& intc) const;
};

}  // namespace pxa270
