/*
 * Covers how the interrupt controller picks, masks and routes its 64 possible sources. Pending
 * bits are combined with a mask and a level register per bank of 32; the level bit decides between
 * IRQ and FIQ, and the priority table decides which source ICHP reports. The table-driven part
 * builds a controller from a compact description and checks ICHP and both output lines. The rest
 * checks register storage, guest writes that must have no effect, and the limits on source
 * numbers.
 */
#include "pxa270/intc.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

namespace pxa270 {
namespace {

// One interrupt controller state: which sources are pending, unmasked and FIQs, and
// which priority entries are programmed.
struct IchpCase {
    const char* name;
    std::vector<u32> priorities;  // IPR0, IPR1, ... in order
    std::vector<unsigned> pending;
    std::vector<unsigned> unmasked;
    std::vector<unsigned> fiqs;
    // The upper half describes the IRQ and the lower half the FIQ. In each half the top bit means
    // valid, the low six bits give the source, and 0x3F stands for none: 0x8016003F is IRQ source
    // 22 with no FIQ.
    u32 ichp;
    bool irq_line;
    bool fiq_line;
};

// Source 35 becomes bit 3 of the high word. Numbers from 64 up would wrap within it, so callers
// stay below that.
void set_bit(u32& low, u32& high, unsigned s) { (s < 32 ? low : high) |= 1u << (s % 32); }

Intc build(const IchpCase& c) {
    Intc intc;
    for (size_t i = 0; i < c.priorities.size(); ++i) intc.ipr[i] = c.priorities[i];
    // Pending bits go in through raise, while the mask and level words are set directly because
    // they are plain storage.
    for (unsigned s : c.pending) intc.raise(s);
    for (unsigned s : c.unmasked) set_bit(intc.icmr, intc.icmr2, s);
    for (unsigned s : c.fiqs) set_bit(intc.iclr, intc.iclr2, s);
    return intc;
}

class IchpTable : public ::testing::TestWithParam<IchpCase> {};

TEST_P(IchpTable, PrioritisesAndDrivesTheLines) {
    const IchpCase& c = GetParam();
    const Intc intc = build(c);
    EXPECT_EQ(intc.ichp(), c.ichp);
    EXPECT_EQ(intc.read(Intc::ICHP), c.ichp);
    EXPECT_EQ(intc.irq_pending(), c.irq_line);
    EXPECT_EQ(intc.fiq_pending(), c.fiq_line);
}

// Without valid table entries the lowest source number wins, so 22 beats 26; naming 26 (0x1A) in
// entry 0 reverses that. An entry without bit 31 counts as unprogrammed. Once one entry is valid,
// an active source the table does not name still drives its line but is missing from ICHP. In the
// last case source 3 is first in the table but not pending, so entry 1 (0x23 = 35) is reported
// ahead of 22.
INSTANTIATE_TEST_SUITE_P(
    Cases, IchpTable,
    ::testing::Values(
        IchpCase{"nothing_pending", {}, {}, {}, {}, 0x003F003F, false, false},
        IchpCase{"unprogrammed_lowest_wins", {}, {26, 22}, {26, 22}, {}, 0x8016003F, true, false},
        IchpCase{"table_order_wins", {0x8000001A, 0x80000016}, {26, 22}, {26, 22}, {}, 0x801A003F, true, false},
        IchpCase{"unnamed_source_never_reported", {0x80000016}, {26}, {26}, {}, 0x003F003F, true, false},
        IchpCase{"invalid_entries_leave_table_unprogrammed",
                 {0x0000001A, 0x00000016},
                 {26, 22},
                 {26, 22},
                 {},
                 0x8016003F,
                 true,
                 false},
        IchpCase{"fiq_only", {}, {30}, {30}, {30}, 0x003F801E, false, true},
        IchpCase{"irq_and_fiq_halves", {}, {22, 30}, {22, 30}, {30}, 0x8016801E, true, true},
        IchpCase{"masked_source_ignored", {}, {22}, {}, {}, 0x003F003F, false, false},
        IchpCase{"second_bank_unprogrammed", {}, {35}, {35}, {}, 0x8023003F, true, false},
        IchpCase{"second_bank_fiq", {}, {39}, {39}, {39}, 0x003F8027, false, true},
        IchpCase{"table_skips_inactive_entries",
                 {0x80000003, 0x80000023, 0x80000016},
                 {22, 35},
                 {22, 35},
                 {},
                 0x8023003F,
                 true,
                 false}),
    [](const auto& info) { return info.param.name; });

TEST(Intc, RegistersReadBackWhatWasStored) {
    struct Case {
        u32 offset;
        u32 value;
    };
    for (const Case c :
         {Case{Intc::ICMR, 0x12345678}, Case{Intc::ICLR, 0x0F0F0F0F}, Case{Intc::ICCR, 1}, Case{Intc::ICMR2, 0xFF},
          Case{Intc::ICLR2, 0x81}, Case{Intc::IPR0, 0x80000003}, Case{0x20, 0x80000004}, Case{Intc::IPR31, 0x8000001F},
          Case{Intc::IPR32, 0x80000020}, Case{Intc::IPR39, 0x80000027}}) {
        Intc intc;
        intc.write(c.offset, c.value);
        EXPECT_EQ(intc.read(c.offset), c.value) << std::hex << c.offset;
    }
    Intc intc;
    // The two ends of the register ranges must land in the matching slots of one continuous array.
    intc.write(Intc::IPR31, 5);
    intc.write(Intc::IPR39, 7);
    EXPECT_EQ(intc.ipr[31], 5u);
    EXPECT_EQ(intc.ipr[39], 7u);
}

TEST(Intc, GuestCannotTouchPendingOrComputedRegisters) {
    for (u32 offset :
         {Intc::ICIP, Intc::ICFP, Intc::ICPR, Intc::ICHP, Intc::ICIP2, Intc::ICFP2, Intc::ICPR2, 0xD0u, 0x100u}) {
        Intc intc;
        intc.write(offset, 0xFFFFFFFF);
        EXPECT_EQ(intc.pending[0], 0u) << std::hex << offset;
        EXPECT_EQ(intc.pending[1], 0u) << std::hex << offset;
        EXPECT_EQ(intc.icmr | intc.icmr2 | intc.iclr | intc.iclr2 | intc.iccr, 0u) << std::hex << offset;
        // ICHP is computed on reading, so with nothing pending it shows "none" in both halves
        // instead of zero.
        EXPECT_EQ(intc.read(offset), offset == Intc::ICHP ? 0x003F003Fu : 0u) << std::hex << offset;
    }
}

TEST(Intc, PendingViewsSplitIrqAndFiqPerBank) {
    Intc intc;
    intc.pending = {0x0000F000, 0x000000F0};
    intc.icmr = 0x00003000;
    intc.iclr = 0x00002000;
    intc.icmr2 = 0x00000030;
    intc.iclr2 = 0x00000020;
    EXPECT_EQ(intc.read(Intc::ICPR), 0x0000F000u);
    // Of the pending 0xF000 the mask lets 0x3000 through. The level register sends 0x2000 to FIQ
    // and leaves 0x1000 for IRQ, while ICPR shows the pending bits before masking.
    EXPECT_EQ(intc.read(Intc::ICIP), 0x00001000u);
    EXPECT_EQ(intc.read(Intc::ICFP), 0x00002000u);
    EXPECT_EQ(intc.read(Intc::ICPR2), 0x000000F0u);
    EXPECT_EQ(intc.read(Intc::ICIP2), 0x00000010u);
    EXPECT_EQ(intc.read(Intc::ICFP2), 0x00000020u);
}

TEST(Intc, AnyPendingIgnoresLevelButNotMask) {
    Intc intc;
    intc.raise(30);
    EXPECT_FALSE(intc.any_pending());
    intc.icmr = 1u << 30;
    intc.iclr = 1u << 30;
    EXPECT_TRUE(intc.any_pending());
    EXPECT_FALSE(intc.irq_pending());
    intc.clear(30);
    intc.raise(33);
    // Source 33 is bit 1 of the second bank, and its level bit is clear, so it arrives as an IRQ.
    intc.icmr2 = 1u << 1;
    EXPECT_TRUE(intc.any_pending());
    EXPECT_TRUE(intc.irq_pending());
}

TEST(Intc, SourcesSetAndClearSingleBitsAndIgnoreOutOfRange) {
    Intc intc;
    intc.set_source(0, true);
    intc.set_source(31, true);
    intc.set_source(32, true);
    intc.set_source(63, true);
    intc.set_source(64, true);
    // Taken modulo 32 this would set bit 8, so the exact comparisons below would catch a source
    // number that wrapped.
    intc.set_source(1000, true);
    EXPECT_EQ(intc.pending[0], 0x80000001u);
    EXPECT_EQ(intc.pending[1], 0x80000001u);
    EXPECT_TRUE(intc.is_pending(63));
    EXPECT_FALSE(intc.is_pending(64));
    intc.set_source(31, false);
    EXPECT_EQ(intc.pending[0], 0x00000001u);
}

TEST(Intc, ProgrammedSourcesListsValidEntriesInTableOrder) {
    Intc intc;
    EXPECT_TRUE(intc.programmed_sources().empty());
    intc.write(Intc::IPR0, 0x80000003);
    intc.write(Intc::IPR0 + 4, 0);
    intc.write(Intc::IPR0 + 8, 0x80000019);
    // 0xC5 has bits 6 and 7 set as well; keeping the low six bits gives 5. The zero entry before
    // 0x80000019 is skipped without ending the list.
    intc.write(Intc::IPR39, 0x800000C5);  // only bits 5-0 name the source
    EXPECT_EQ(intc.programmed_sources(), (std::vector<u32>{3, 25, 5}));
}

}  // namespace
}  // namespace pxa270
