#include "pxa270/dma.h"

#include <gtest/gtest.h>

#include "pxa270/pxa270.h"

namespace pxa270 {
namespace {

// Control registers lie four bytes apart, one per channel.
constexpr u32 kDcsr5 = Dma::DCSR0 + 4 * 5;
constexpr u32 kDcsr2 = Dma::DCSR0 + 4 * 2;

struct DmaFixture : ::testing::Test {
    Intc intc;
    Dma dma;
};

TEST_F(DmaFixture, StartsWithEveryChannelIdleAndNothingToReport) {
    for (unsigned n = 0; n < Dma::channel_count; ++n) EXPECT_EQ(dma.read(Dma::DCSR0 + 4 * n), 0u);
    EXPECT_EQ(dma.read(Dma::DINT), 0u);
    EXPECT_FALSE(dma.next_runnable());
}

TEST_F(DmaFixture, RunBitStartsAChannelAndClearingItStopsIt) {
    dma.channels[5].dcsr = Dma::DCSR_ENDINTR;
    dma.write(kDcsr5, 0x80000000, intc);
    EXPECT_EQ(dma.read(kDcsr5), 0x80000000u | Dma::DCSR_ENDINTR);
    EXPECT_EQ(dma.next_runnable(), 5u);
    dma.write(kDcsr5, 0, intc);
    EXPECT_EQ(dma.read(kDcsr5), Dma::DCSR_STOPSTATE | Dma::DCSR_ENDINTR);  // stopped, other bits kept
    EXPECT_FALSE(dma.next_runnable());
}

TEST_F(DmaFixture, InterruptBitsAreClearedByWritingOnes) {
    dma.write(kDcsr2, 0x80000000, intc);
    dma.channels[2].dcsr |= Dma::DCSR_ENDINTR;
    dma.refresh_interrupt(intc);
    EXPECT_EQ(dma.read(Dma::DINT), 0x00000004u);
    EXPECT_TRUE(intc.is_pending(source::dma));
    dma.write(kDcsr2, 0x80000004, intc);
    EXPECT_EQ(dma.read(kDcsr2), 0x80000000u);
    EXPECT_EQ(dma.next_runnable(), 2u);
    EXPECT_EQ(dma.read(Dma::DINT), 0u);
    EXPECT_FALSE(intc.is_pending(source::dma));
}

// The stop interrupt, as a driver that queues transfers uses it: enabled with the run bit, it
// says nothing while the channel runs and interrupts once it has stopped, until the driver
// clears the enable.
TEST_F(DmaFixture, AStoppedChannelInterruptsWhenItsStopInterruptIsEnabled) {
    dma.write(kDcsr5, Dma::DCSR_RUN | Dma::DCSR_STOPIRQEN, intc);
    EXPECT_EQ(dma.read(Dma::DINT), 0u);
    EXPECT_FALSE(intc.is_pending(source::dma));
    dma.write(kDcsr5, Dma::DCSR_STOPIRQEN, intc);  // stopped with the enable kept
    EXPECT_EQ(dma.read(Dma::DINT), 1u << 5);
    EXPECT_TRUE(intc.is_pending(source::dma));
    dma.write(kDcsr5, 0, intc);
    EXPECT_EQ(dma.read(kDcsr5), Dma::DCSR_STOPSTATE);
    EXPECT_EQ(dma.read(Dma::DINT), 0u);
    EXPECT_FALSE(intc.is_pending(source::dma));
}

struct DcsrWriteCase {
    const char* name;
    u32 before;
    u32 value;
    u32 after;
};

class DcsrWrites : public ::testing::TestWithParam<DcsrWriteCase> {};

TEST_P(DcsrWrites, KeepControlClearStatusFollowRun) {
    const DcsrWriteCase& c = GetParam();
    Intc intc;
    Dma dma;
    dma.channels[0].dcsr = c.before;
    dma.write(Dma::DCSR0, c.value, intc);
    EXPECT_EQ(dma.read(Dma::DCSR0), c.after);
    // Its interrupt bits, or being stopped with the stop interrupt enabled.
    const u32 stop_interrupt = Dma::DCSR_STOPIRQEN | Dma::DCSR_STOPSTATE;
    EXPECT_EQ(intc.is_pending(source::dma),
              (c.after & Dma::DCSR_INTERRUPTS) != 0 || (c.after & stop_interrupt) == stop_interrupt);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DcsrWrites,
    ::testing::Values(DcsrWriteCase{"control_bits_taken_whole", 0, 0xFC000000, 0xFC000000},
                      DcsrWriteCase{"stop_keeps_status", 0x80000207, 0x00000000, 0x0000020F},
                      DcsrWriteCase{"clear_each_interrupt_bit", 0x80000207, 0x80000201, 0x80000006},
                      DcsrWriteCase{"bus_error_cleared_keeps_end", 0x00000005, 0x00000001, 0x0000000C},
                      DcsrWriteCase{"end_of_receive_cleared", 0x00000200, 0x40000200, 0x40000008},
                      DcsrWriteCase{"low_control_bits_of_value_ignored", 0, 0x80000100, 0x80000000},
                      DcsrWriteCase{"old_control_bits_replaced", 0xC0000000, 0x20000000, 0x20000008},
                      DcsrWriteCase{"old_request_pending_kept", 0x00000100, 0x80000000, 0x80000100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DmaFixture, DescriptorRegistersAreSixteenBytesAChannel) {
    for (unsigned n : {0u, 7u, 31u}) {
        const u32 base = Dma::DDADR0 + 16 * n;
        dma.write(base + Dma::DDADR, 0xA0001000 + n, intc);
        dma.write(base + Dma::DSADR, 0xA0002000 + n, intc);
        dma.write(base + Dma::DTADR, 0xA0003000 + n, intc);
        dma.write(base + Dma::DCMD, 0xC000C000 + n, intc);
        EXPECT_EQ(dma.channels[n].ddadr, 0xA0001000 + n);
        EXPECT_EQ(dma.read(base + Dma::DSADR), 0xA0002000 + n);
        EXPECT_EQ(dma.read(base + Dma::DTADR), 0xA0003000 + n);
        EXPECT_EQ(dma.read(base + Dma::DCMD), 0xC000C000 + n);
    }
}

TEST_F(DmaFixture, RequestMapsAreStoredAndOtherOffsetsReadZero) {
    dma.write(Dma::DRCMR0 + 4 * 12, 0x80 | 3, intc);
    dma.write(Dma::DRCMR63, 0x81, intc);
    EXPECT_EQ(dma.read(Dma::DRCMR0 + 4 * 12), 0x83u);
    EXPECT_EQ(dma.read(Dma::DRCMR63), 0x81u);
    EXPECT_EQ(dma.drcmr[12], 0x83u);
    for (u32 offset : {0x080u, 0x0A0u, 0x0E0u, 0x400u, 0x1100u}) {
        dma.write(offset, 0xFFFFFFFF, intc);
        EXPECT_EQ(dma.read(offset), 0u) << offset;
    }
    dma.write(Dma::DINT, 0xFFFFFFFF, intc);
    EXPECT_EQ(dma.read(Dma::DINT), 0u);
}

TEST_F(DmaFixture, LowestRunningChannelComesFirstAndPassedOverOnesAreSkipped) {
    dma.write(Dma::DCSR0 + 4 * 9, Dma::DCSR_RUN, intc);
    dma.write(Dma::DCSR0 + 4 * 3, Dma::DCSR_RUN, intc);
    EXPECT_EQ(dma.next_runnable(), 3u);
    EXPECT_EQ(dma.next_runnable(1u << 3), 9u);
    EXPECT_FALSE(dma.next_runnable((1u << 3) | (1u << 9)));
}

TEST(DmaWidth, WidthFieldGivesTheUnit) {
    EXPECT_EQ(Dma::unit_bytes(0u << 14), 4u);
    EXPECT_EQ(Dma::unit_bytes(1u << 14), 1u);
    EXPECT_EQ(Dma::unit_bytes(2u << 14), 2u);
    EXPECT_EQ(Dma::unit_bytes(3u << 14), 4u);
}

TEST(DmaInSoc, ReachedThroughItsWindowAndResetClearsIt) {
    Pxa270 soc(63'000'000);
    soc.write32(0x40000000 + Dma::DCSR0 + 4 * 4, Dma::DCSR_RUN);
    soc.write32(0x40000000 + Dma::DDADR0 + 16 * 4, 0xA0000010);
    EXPECT_EQ(soc.read32(0x40000010), Dma::DCSR_RUN);
    EXPECT_EQ(soc.read32(0x40000240), 0xA0000010u);
    EXPECT_TRUE(soc.unimplemented.empty());
    soc.dma.reset();
    EXPECT_EQ(soc.read32(0x40000010), 0u);
    EXPECT_EQ(soc.read32(0x40000240), 0u);
}

}  // namespace
}  // namespace pxa270
