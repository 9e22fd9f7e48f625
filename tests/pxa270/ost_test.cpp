/*
 * Checks how the timer and the real-time clock turn guest cycles into counts, and how those counts
 * set status bits and interrupt sources. The timer keeps the remainder of cycles times counter_hz
 * divided by the guest clock, so results must not depend on how cycles are batched. A tick moves
 * the count and sets the status of the matches it passed; a source is pending while both its
 * status and its enable bit are set. The parameterized tables cover the edges of a match,
 * including the wrap at 32 bits.
 */
#include "pxa270/ost.h"

#include <gtest/gtest.h>

#include <vector>

namespace pxa270 {
namespace {

constexpr u64 mhz63 = 63'000'000;
// A guest clock equal to the timer's rate makes one cycle exactly one count.
constexpr u64 one_count_per_cycle = Ost::counter_hz;

struct OstFixture : ::testing::Test {
    Intc intc;
    Ost ost{one_count_per_cycle};
};

// The accumulator holds cycles times 3,250,000 modulo the guest clock. One second of cycles
// divides exactly, so no remainder is left.
TEST(OstClock, OneGuestSecondIsExactly3250000Counts) {
    Intc intc;
    Ost ost{mhz63};
    ost.tick(63'000'000, intc);
    EXPECT_EQ(ost.oscr(), 3'250'000u);
    EXPECT_EQ(ost.accumulator, 0u);
}

// After 19 cycles the accumulator is 61,750,000, still below 63,000,000. The 20th makes
// 65,000,000, which gives one count and leaves 2,000,000.
TEST(OstClock, FractionsAccumulateAcrossTicks) {
    Intc intc;
    Ost ost{mhz63};
    // 3.25 / 63 counts per cycle: the first count arrives with cycle 20 (20 x 3.25 >= 63).
    for (int i = 0; i < 19; ++i) ost.tick(1, intc);
    EXPECT_EQ(ost.oscr(), 0u);
    ost.tick(1, intc);
    EXPECT_EQ(ost.oscr(), 1u);
    EXPECT_EQ(ost.accumulator, 20 * Ost::counter_hz - mhz63);
}

// Both timers see 128,000 cycles, which is 6603 counts with 11,000,000 left over. Rounding inside
// a tick would make the batched timer fall behind.
TEST(OstClock, BatchSizeDoesNotChangeTheCount) {
    Intc intc;
    Ost batched{mhz63};
    Ost single{mhz63};
    for (int i = 0; i < 1000; ++i) batched.tick(128, intc);
    single.tick(128'000, intc);
    EXPECT_EQ(batched.oscr(), single.oscr());
    EXPECT_EQ(batched.accumulator, single.accumulator);
    // The ull suffix matters: the first product is about 4.16e11 and would overflow an int before
    // the division.
    EXPECT_EQ(single.oscr(), 128'000ull * 3'250'000 / mhz63);
}

TEST(OstClock, WritingOscrRestartsTheFraction) {
    Intc intc;
    Ost ost{mhz63};
    ost.tick(19, intc);  // 19/20 of the way to the next count
    ost.write(Ost::OSCR0, 0, intc);
    // With the old fraction kept, this would be the 20th cycle and produce a count. After the
    // write it is the first of a new 20.
    ost.tick(1, intc);
    EXPECT_EQ(ost.oscr(), 0u);
    ost.tick(19, intc);
    EXPECT_EQ(ost.oscr(), 1u);
}

// The clock is the divisor when cycles become counts, so it must not stay zero. At 1 Hz a single
// cycle is worth 3,250,000 counts.
TEST(OstClock, ZeroClockIsRaisedToOneHertz) {
    Intc intc;
    Ost ost{0};
    EXPECT_EQ(ost.clock_hz, 1u);
    ost.tick(1, intc);
    EXPECT_EQ(ost.oscr(), 3'250'000u);
}

// One run of OSMR1: the counter goes from start to end in a single tick of advance cycles, which
// here equals advance counts.
struct MatchCase {
    const char* name;
    u32 start;
    u32 match;
    u32 advance;
    u32 end;
    bool fires;
};

class OstMatchTable : public ::testing::TestWithParam<MatchCase> {};

// The cases follow one rule: a match fires when match minus start, modulo 2^32, lies between 1 and
// the advance. From 0xFFFFFFF0 to 5 the distance is 0x15, within 0x20, so it fires; to 0x11 it is
// 0x21, so it does not. A distance of 0 does not fire.
TEST_P(OstMatchTable, FiresWhenTheCountPassesTheMatch) {
    const MatchCase& c = GetParam();
    Intc intc;
    Ost ost{one_count_per_cycle};
    ost.write(Ost::OSCR0, c.start, intc);
    // The other matches sit at the start count, which is not passed without a full turn.
    for (u32 other : {Ost::OSMR0, Ost::OSMR2, Ost::OSMR3}) ost.write(other, c.start, intc);
    ost.write(Ost::OSMR1, c.match, intc);
    ost.tick(c.advance, intc);
    EXPECT_EQ(ost.oscr(), c.end);
    EXPECT_EQ(ost.ossr, c.fires ? 0x2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OstMatchTable,
    ::testing::Values(MatchCase{"inside", 50, 100, 60, 110, true}, MatchCase{"exactly_reached", 50, 100, 50, 100, true},
                      MatchCase{"not_yet", 50, 100, 49, 99, false},
                      MatchCase{"equal_to_old_count", 50, 50, 10, 60, false},
                      MatchCase{"behind", 50, 10, 10, 60, false}, MatchCase{"no_advance", 50, 50, 0, 50, false},
                      MatchCase{"wrap_after_zero", 0xFFFFFFF0, 5, 0x20, 0x10, true},
                      MatchCase{"wrap_before_top", 0xFFFFFFF0, 0xFFFFFFF5, 0x20, 0x10, true},
                      MatchCase{"wrap_reaches_old_again", 0xFFFFFFF0, 0xFFFFFFF0, 0x20, 0x10, false},
                      MatchCase{"wrap_short_of_match", 0xFFFFFFF0, 0x11, 0x20, 0x10, false},
                      MatchCase{"wrap_to_exactly_zero", 0xFFFFFFFF, 0, 1, 0, true}),
    [](const auto& info) { return info.param.name; });

// A match fires on the tick whose count first reaches it, however the board's batches of
// cycles fall around it: exactly at a tick's end, one count either side of it, across the wrap
// of the counter, and not at all when it equals the count the run starts from.
struct BoundaryCase {
    const char* name;
    u32 start;
    // Index 0 is the start count itself, so offset then measures from the start. A negative index
    // takes the start count and ignores offset.
    int end_of_tick;  // the match is the count at the end of this tick...
    int offset;       // ...plus this
    int fires_on;     // first tick (from 1) with the status bit set, 0 for none in the run
};

class OstBatchBoundaryTable : public ::testing::TestWithParam<BoundaryCase> {};

// The counts at each tick's end are first taken from a reference timer, because the fractional
// rate makes them uneven. From 1000 they run 1006, 1013, 1019, 1026, so a match at 1020 belongs to
// tick 4. The tested timer then repeats the same run with the match set.
TEST_P(OstBatchBoundaryTable, MatchFiresOnTheTickThatReachesIt) {
    const BoundaryCase& c = GetParam();
    constexpr u32 batch = 128;  // the run loop's default: 6 or 7 counts a tick at 63 MHz
    constexpr int ticks = 8;
    Intc intc;
    Ost reference{mhz63};
    reference.write(Ost::OSCR0, c.start, intc);
    std::vector<u32> counts{c.start};
    for (int t = 1; t <= ticks; ++t) {
        reference.tick(batch, intc);
        counts.push_back(reference.oscr());
    }
    // Needs the same clock, start count and batch as the reference, or the recorded counts would
    // not line up with its ticks.
    Ost ost{mhz63};
    ost.write(Ost::OSCR0, c.start, intc);
    // An offset of -1 becomes 0xFFFFFFFF, and unsigned addition wraps, so it subtracts one. The
    // same wrap carries matches past the top of the counter.
    const u32 match = c.end_of_tick < 0 ? c.start : counts[c.end_of_tick] + static_cast<u32>(c.offset);
    for (u32 r : {Ost::OSMR0, Ost::OSMR1, Ost::OSMR2, Ost::OSMR3}) ost.write(r, match, intc);
    // All four matches share one value, but only match 2 is enabled. Four status bits should
    // therefore appear with a single source pending among those checked below.
    ost.write(Ost::OIER, 0x4, intc);
    int fired_on = 0;
    // Stops at the first tick that sets any status bit, so the check on ossr sees what that tick
    // alone produced.
    for (int t = 1; t <= ticks && fired_on == 0; ++t) {
        ost.tick(batch, intc);
        if (ost.ossr != 0) fired_on = t;
    }
    EXPECT_EQ(fired_on, c.fires_on);
    EXPECT_EQ(ost.ossr, c.fires_on ? 0xFu : 0u);
    EXPECT_EQ(intc.is_pending(source::ost_match0 + 2), c.fires_on != 0);
    EXPECT_FALSE(intc.is_pending(source::ost_match0));
}

INSTANTIATE_TEST_SUITE_P(Cases, OstBatchBoundaryTable,
                         ::testing::Values(BoundaryCase{"exactly_at_a_tick_end", 1000, 3, 0, 3},
                                           BoundaryCase{"one_count_before_a_tick_end", 1000, 3, -1, 3},
                                           BoundaryCase{"one_count_after_a_tick_end", 1000, 3, 1, 4},
                                           BoundaryCase{"first_count_of_the_run", 1000, 0, 1, 1},
                                           BoundaryCase{"at_the_start_count", 1000, -1, 0, 0},
                                           BoundaryCase{"after_the_wrap_at_a_tick_end", 0xFFFFFFF0, 5, 0, 5},
                                           BoundaryCase{"wrapping_to_exactly_zero_at_a_tick_end", 0xFFFFFFED, 3, 0, 3},
                                           BoundaryCase{"zero_after_the_wrap", 0xFFFFFFF0, 0, 0x10, 3},
                                           BoundaryCase{"last_count_before_the_wrap", 0xFFFFFFF0, 0, 0xF, 3}),
                         [](const auto& info) { return info.param.name; });

TEST_F(OstFixture, ManyCountsFireEveryPassedMatchOnce) {
    ost.write(Ost::OSMR0, 10, intc);
    ost.write(Ost::OSMR1, 20, intc);
    ost.write(Ost::OSMR2, 30, intc);
    ost.write(Ost::OSMR3, 1000, intc);
    ost.tick(100, intc);
    EXPECT_EQ(ost.ossr, 0x7u);
}

// The tick covers about 1.4e16 counts, far more than 2^32. Even OSMR0, equal to the start count
// and so not passed in a short run, must fire.
TEST(OstClock, AWholeTurnInOneTickFiresEveryMatch) {
    Intc intc;
    Ost ost{1};  // every cycle is 3 250 000 counts
    ost.write(Ost::OSMR0, 0, intc);
    ost.write(Ost::OSMR3, 0x12345678, intc);
    ost.tick(0xFFFFFFFF, intc);
    EXPECT_EQ(ost.ossr, 0xFu);
}

TEST_F(OstFixture, MatchRaisesItsSourceOnlyWhenEnabledAndClearsOnAcknowledge) {
    ost.write(Ost::OSMR0, 100, intc);
    ost.write(Ost::OSCR0, 50, intc);
    ost.tick(50, intc);
    EXPECT_EQ(ost.ossr, 1u);
    EXPECT_FALSE(intc.is_pending(source::ost_match0));
    // The status bit was set while the interrupt was disabled. Enabling it afterwards raises the
    // source at once, without another match.
    ost.write(Ost::OIER, 1, intc);
    EXPECT_TRUE(intc.is_pending(26));
    ost.write(Ost::OSSR, 1, intc);
    EXPECT_EQ(ost.ossr, 0u);
    EXPECT_FALSE(intc.is_pending(26));
}

TEST_F(OstFixture, EachMatchHasItsOwnSource) {
    intc.raise(25);  // someone else's source stays as it is
    ost.write(Ost::OIER, 0xF, intc);
    // The match registers are four bytes apart. With values 10, 20, 30 and 40, the tick of 25
    // passes the first two.
    for (unsigned i = 0; i < 4; ++i) ost.write(Ost::OSMR0 + 4 * i, 10 * (i + 1), intc);
    ost.tick(25, intc);
    EXPECT_TRUE(intc.is_pending(26));
    EXPECT_TRUE(intc.is_pending(27));
    EXPECT_FALSE(intc.is_pending(28));
    EXPECT_FALSE(intc.is_pending(29));
    EXPECT_TRUE(intc.is_pending(25));
    ost.write(Ost::OSSR, 0x2, intc);
    EXPECT_TRUE(intc.is_pending(26));
    EXPECT_FALSE(intc.is_pending(27));
    ost.write(Ost::OIER, 0, intc);
    EXPECT_FALSE(intc.is_pending(26));
    EXPECT_EQ(ost.ossr, 0x1u);  // disabling the interrupt keeps the status
}

TEST_F(OstFixture, RegistersReadBackAndUndecodedOffsetsReadZero) {
    struct Case {
        u32 offset;
        u32 value;
        u32 read;
    };
    for (const Case c :
         {Case{Ost::OSMR0, 1, 1}, Case{Ost::OSMR3, 0xFFFFFFFF, 0xFFFFFFFF}, Case{Ost::OSCR0, 77, 77},
          Case{Ost::OWER, 1, 1}, Case{Ost::OIER, 0xF, 0xF}, Case{0x40, 5, 0}, Case{0x80, 5, 0}, Case{0x20, 5, 0}}) {
        Ost fresh{mhz63};
        fresh.write(c.offset, c.value, intc);
        EXPECT_EQ(fresh.read(c.offset), c.read) << std::hex << c.offset;
    }
}

// The event bit is set whether or not its enable is on; the source stays down here because
// RTSR_HZE was not written.
TEST(Rtc, OneGuestSecondAdvancesTheCounterAndSetsHz) {
    Intc intc;
    Rtc rtc{mhz63};
    EXPECT_EQ(rtc.rttr, 0x7FFFu);
    rtc.tick(62'999'999, intc);
    EXPECT_EQ(rtc.rcnr, 0u);
    EXPECT_EQ(rtc.rtsr, 0u);
    rtc.tick(1, intc);
    EXPECT_EQ(rtc.rcnr, 1u);
    EXPECT_EQ(rtc.rtsr, Rtc::RTSR_HZ);
    EXPECT_FALSE(intc.is_pending(source::rtc_hz));
}

TEST(Rtc, AlarmFiresWhenTheCountReachesItAndANewAlarmWithdrawsIt) {
    Intc intc;
    Rtc rtc{mhz63};
    rtc.write(Rtc::RCNR, 9, intc);
    rtc.write(Rtc::RTAR, 10, intc);
    rtc.write(Rtc::RTSR, Rtc::RTSR_ALE, intc);
    rtc.tick(63'000'000, intc);
    EXPECT_EQ(rtc.rtsr, Rtc::RTSR_ALE | Rtc::RTSR_AL | Rtc::RTSR_HZ);
    EXPECT_TRUE(intc.is_pending(source::rtc_alarm));
    EXPECT_FALSE(intc.is_pending(source::rtc_hz));
    // Writing RTAR clears the alarm event and its source even though the new alarm time has not
    // been reached.
    rtc.write(Rtc::RTAR, 100, intc);
    EXPECT_EQ(rtc.rtsr & Rtc::RTSR_AL, 0u);
    EXPECT_FALSE(intc.is_pending(source::rtc_alarm));
}

// An alarm equal to the starting count does not fire. In the third case one tick covers two
// seconds, from 9 to 11, and must still find the alarm at its end.
TEST(Rtc, AlarmOnlyWhenPassedThisTick) {
    struct Case {
        u32 count;
        u32 alarm;
        u32 cycles;
        bool fires;
    };
    for (const Case c : {Case{9, 9, 63'000'000, false}, Case{9, 11, 63'000'000, false}, Case{9, 11, 126'000'000, true},
                         Case{9, 10, 62'999'999, false}}) {
        Intc intc;
        Rtc rtc{mhz63};
        rtc.write(Rtc::RCNR, c.count, intc);
        rtc.write(Rtc::RTAR, c.alarm, intc);
        rtc.tick(c.cycles, intc);
        EXPECT_EQ((rtc.rtsr & Rtc::RTSR_AL) != 0, c.fires) << c.count << " " << c.alarm << " " << c.cycles;
    }
}

// Enable bits take the value written, while event bits are cleared by writing 1. Every write must
// therefore repeat the enables it wants to keep.
TEST(Rtc, StatusWriteSetsEnablesAndAcknowledgesEvents) {
    Intc intc;
    Rtc rtc{mhz63};
    rtc.write(Rtc::RTSR, Rtc::RTSR_HZE, intc);
    rtc.tick(63'000'000, intc);
    EXPECT_TRUE(intc.is_pending(source::rtc_hz));
    rtc.write(Rtc::RTSR, Rtc::RTSR_HZE | Rtc::RTSR_HZ, intc);  // acknowledge, keep enabled
    EXPECT_EQ(rtc.rtsr, Rtc::RTSR_HZE);
    EXPECT_FALSE(intc.is_pending(source::rtc_hz));
    rtc.tick(63'000'000, intc);
    EXPECT_TRUE(intc.is_pending(source::rtc_hz));
    rtc.write(Rtc::RTSR, 0, intc);  // disable: the event stays, the source drops
    EXPECT_EQ(rtc.rtsr, Rtc::RTSR_HZ);
    EXPECT_FALSE(intc.is_pending(source::rtc_hz));
    // The low four bits are zero, so this neither enables nor acknowledges anything, and the
    // earlier HZ event survives.
    rtc.write(Rtc::RTSR, 0xFFFFFFF0, intc);  // no other bits exist
    EXPECT_EQ(rtc.read(Rtc::RTSR), Rtc::RTSR_HZ);
}

// The counter index is the offset divided by four, so 0x20 is word 8 and 0x3C is word 15. Reads of
// undecoded words inside the range count too.
TEST(Rtc, CountsAccessesToTheFirstSixteenWords) {
    Intc intc;
    Rtc rtc{mhz63};
    EXPECT_EQ(rtc.read(0x20), 0u);
    EXPECT_EQ(rtc.reads[8], 1u);
    EXPECT_EQ(rtc.read(0x40), 0u);
    rtc.write(0x3C, 1, intc);
    rtc.write(0x44, 1, intc);
    rtc.write(Rtc::RTTR, 0x1234, intc);
    rtc.read(Rtc::RCNR);
    rtc.read(Rtc::RCNR);
    EXPECT_EQ(rtc.reads[0], 2u);
    EXPECT_EQ(rtc.writes[15], 1u);
    EXPECT_EQ(rtc.writes[3], 1u);
    EXPECT_EQ(rtc.read(Rtc::RTTR), 0x1234u);
    u64 total = 0;
    for (unsigned i = 0; i < Rtc::counted_words; ++i) total += rtc.reads[i] + rtc.writes[i];
    // Four reads (0x20, RCNR twice, RTTR) and two writes (0x3C, RTTR).
    EXPECT_EQ(total, 6u);  // the 0x40 and 0x44 accesses are not counted
}

TEST(Rtc, StartUpTimeStartsAFreshSecond) {
    Intc intc;
    Rtc rtc{mhz63};
    rtc.tick(62'000'000, intc);
    // Drops the 62,000,000 cycles gathered so far. If they were kept, the next tick would complete
    // a second and move the count too early.
    rtc.set_rcnr(1'000'000);
    rtc.tick(62'000'000, intc);
    EXPECT_EQ(rtc.rcnr, 1'000'000u);
    rtc.tick(1'000'000, intc);
    EXPECT_EQ(rtc.rcnr, 1'000'001u);
}

}  // namespace
}  // namespace pxa270
