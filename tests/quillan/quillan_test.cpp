/*
 * Exercises the whole board through its memory bus: each access is routed by address to flash,
 * RAM, SRAM, the CPLD, the SoC registers or an empty socket, and addresses outside the map go into
 * the unmapped log. Most tests write through the bus and then look straight into the board's
 * fields, or the reverse, to show that both views agree. Time passes only through tick, which
 * re-drives the input pins, and some pins are also refreshed by accesses that can change them. The
 * last tests load program images, translating their addresses through the static map to physical
 * ones.
 */
#include "quillan/quillan.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "arm/bus.h"

namespace quillan {
namespace {

// Checked at compile time, so a change to the board that breaks the bus interface stops the build
// here.
static_assert(arm::Bus<Quillan>);

// Stamped before every fixture test, so log entries can be compared with a known first_pc.
constexpr u32 kPc = 0x80042000;
// A SoC register that reads back what was written, which makes lane handling visible without side
// effects.
constexpr u32 kOsmr0 = 0x40A00000;
constexpr u32 kGpio = 0x40E00000;

// Pins are packed 32 to a word: pin 103 is bit 7 of word 3, since 103 = 3 * 32 + 7.
bool input_pin(const Quillan& board, unsigned pin) { return (board.soc.gpio.input[pin / 32] >> (pin % 32)) & 1; }

class BoardTest : public ::testing::Test {
protected:
    // 63 MHz gives 63,000 cycles per millisecond.
    Quillan board = Quillan::with_clock(63'000'000);

    void SetUp() override { board.set_current_pc(kPc); }
};

TEST_F(BoardTest, StartsEmptyWithFixedPinsDriven) {
    EXPECT_EQ(board.sdram.size(), 0x4000000u);
    EXPECT_EQ(board.ram()[0], 0);
    EXPECT_EQ(board.ram()[0x3FFFFFF], 0);
    EXPECT_EQ(board.flash.data[0], 0xFF);
    EXPECT_EQ(board.cycles_per_ms, 63000u);
    EXPECT_EQ(board.total_cycles, 0u);
    EXPECT_EQ(board.poll_cycles, 0u);
    EXPECT_TRUE(board.unmapped.empty());
    EXPECT_TRUE(input_pin(board, 0));
    EXPECT_FALSE(input_pin(board, 14));
    EXPECT_TRUE(input_pin(board, 108));
    // The fixed pins take their levels at construction without recording edges, so software does
    // not find events that never happened.
    for (u32 edges : board.soc.gpio.gedr) EXPECT_EQ(edges, 0u);
    EXPECT_TRUE(board.cpld.chain_present);
}

TEST(BoardClockTest, CyclesPerMillisecondIsAtLeastOne) {
    struct Case {
        u64 clock_hz;
        u64 cycles_per_ms;
    };
    // The clock is divided by 1000 and rounded down, so 2,500 Hz gives 2. Below 1000 Hz the
    // quotient would be 0 and is raised to 1.
    const Case cases[] = {{63'000'000, 63'000}, {999, 1}, {0, 1}, {2'500, 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(Quillan::with_clock(c.clock_hz).cycles_per_ms, c.cycles_per_ms) << c.clock_hz;
    }
}

TEST_F(BoardTest, SetCurrentPcStampsBoardAndSoc) {
    // The board and the SoC each keep a copy for their own logs, so setting it must update both.
    board.set_current_pc(0x1234);
    EXPECT_EQ(board.current_pc, 0x1234u);
    EXPECT_EQ(board.soc.current_pc, 0x1234u);
}

TEST_F(BoardTest, NarrowSocReadsPickTheirLaneOutOfTheWord) {
    // The lowest address holds the least significant byte, so offset 1 reads 0x33, which is the
    // word shifted right by 8 and cut to a byte.
    board.write32(kOsmr0, 0x11223344);
    struct Case {
        u32 address;
        unsigned width;
        u32 expected;
    };
    // clang-format off
    const Case cases[] = {
        {kOsmr0 + 0, 1, 0x44}, {kOsmr0 + 1, 1, 0x33},   {kOsmr0 + 2, 1, 0x22},
        {kOsmr0 + 3, 1, 0x11}, {kOsmr0 + 0, 2, 0x3344}, {kOsmr0 + 2, 2, 0x1122},
        {kOsmr0, 4, 0x11223344},
    };
    // clang-format on
    for (const Case& c : cases) {
        const u32 got = c.width == 1   ? board.read8(c.address)
                        : c.width == 2 ? board.read16(c.address)
                                       : board.read32(c.address);
        EXPECT_EQ(got, c.expected) << std::hex << c.address << " w" << c.width;
    }
}

TEST_F(BoardTest, NarrowSocWritesBecomeZeroExtendedWordsAtTheWordAddress) {
    struct Case {
        u32 address;
        unsigned width;
        u32 value;
    };
    // A narrow write replaces the whole register and ignores the low address bits: 0x41 written to
    // byte 3 gives 0x00000041, not 0x41FFFFFF or 0x41000000.
    const Case cases[] = {{kOsmr0 + 1, 1, 0x41}, {kOsmr0 + 3, 1, 0x41}, {kOsmr0 + 2, 2, 0x41}, {kOsmr0 + 0, 2, 0x41}};
    for (const Case& c : cases) {
        // Setting all bits first shows that the upper ones are cleared by the write and not merely
        // left at 0.
        board.write32(kOsmr0, 0xFFFFFFFF);
        if (c.width == 1) {
            board.write8(c.address, u8(c.value));
        } else {
            board.write16(c.address, u16(c.value));
        }
        EXPECT_EQ(board.read32(kOsmr0), 0x00000041u) << std::hex << c.address;
    }
}

TEST_F(BoardTest, SramTakesNarrowStoresInPlaceAndRepeatsEvery256KiB) {
    // Unlike the SoC registers, SRAM merges narrow stores: 0xBBAA at offset 2 changes only the
    // upper half and gives 0xBBAA2211.
    board.write32(0x5C000000, 0x44332211);
    board.write16(0x5C000002, 0xBBAA);
    EXPECT_EQ(board.read32(0x5C000000), 0xBBAA2211u);
    board.write8(0x5C000001, 0xCC);
    EXPECT_EQ(board.read32(0x5C000000), 0xBBAACC11u);
    for (u32 alias : {0x5C040000u, 0x5C080000u, 0x5C0C0000u}) {
        EXPECT_EQ(board.read32(alias), 0xBBAACC11u) << std::hex << alias;
    }
    // The offset wraps at 256 KiB, so 0x7FFFE lands on 0x3FFFE.
    board.write16(0x5C07FFFE, 0x1234);  // the alias of the last halfword
    EXPECT_EQ(board.soc.sram[0x3FFFE], 0x34);
    EXPECT_EQ(board.soc.sram[0x3FFFF], 0x12);
    EXPECT_EQ(board.read8(0x5C0FFFFF), 0x12);
}

// Byte and halfword reads return 0 without a log entry; word reads are recorded.
TEST_F(BoardTest, UnmappedAccessesReadZeroAndWordAccessesAreRecorded) {
    EXPECT_EQ(board.read8(0x08000000), 0);
    EXPECT_EQ(board.read16(0x08000000), 0);
    EXPECT_TRUE(board.unmapped.empty());
    EXPECT_EQ(board.read32(0x08000000), 0u);
    ASSERT_EQ(board.unmapped.count(0x08000000), 1u);
    // The second access comes from another PC to show that first_pc keeps the one that created the
    // entry, while last_value follows the latest access.
    board.set_current_pc(0x99);
    board.write32(0x08000000, 5);
    const pxa270::AccessStat& stat = board.unmapped.at(0x08000000);
    EXPECT_EQ(stat.reads, 1u);
    EXPECT_EQ(stat.writes, 1u);
    EXPECT_EQ(stat.first_pc, kPc);
    EXPECT_EQ(stat.last_value, 5u);
}

TEST_F(BoardTest, UnmappedSpaceIsEverythingTheMapDoesNotName) {
    // Several of these sit directly after a mapped block: 0x04100000 follows a chip select window,
    // 0x5C100000 the SRAM aliases and 0xA4000000 the 64 MB of RAM.
    const u32 addresses[] = {0x04100000, 0x0C100000, 0x10100000, 0x42100000, 0x44100000,
                             0x48100000, 0x4C100000, 0x50000000, 0x54000000, 0x58000000,
                             0x5C100000, 0x60000000, 0x9FFFFFFC, 0xA4000000, 0xFFFFFFFC};
    for (u32 address : addresses) {
        EXPECT_EQ(board.read32(address), 0u) << std::hex << address;
        board.write8(address, 0x7F);
        board.write16(address, 0x7F7F);
        ASSERT_EQ(board.unmapped.count(address), 1u) << std::hex << address;
        EXPECT_EQ(board.unmapped.at(address).reads, 1u);
        // Byte and halfword writes are recorded, unlike reads of those widths, so the count is one
        // for each.
        EXPECT_EQ(board.unmapped.at(address).writes, 2u);
        EXPECT_EQ(board.unmapped.at(address).last_value, 0x7F7Fu);
    }
    EXPECT_EQ(board.unmapped.size(), std::size(addresses));
}

TEST_F(BoardTest, UnmappedCountsStopAtTheirMaximum) {
    board.read32(0x08000000);
    board.write32(0x08000000, 1);
    // The reference stays usable because later accesses update the existing entry in place.
    pxa270::AccessStat& stat = board.unmapped.at(0x08000000);
    stat.reads = 0xFFFFFFFE;
    stat.writes = 0xFFFFFFFE;
    // Three more accesses pass the limit. Without saturation 0xFFFFFFFE would wrap round to 1.
    for (int i = 0; i < 3; ++i) {
        board.read32(0x08000000);
        board.write32(0x08000000, 2);
    }
    EXPECT_EQ(stat.reads, 0xFFFFFFFFu);
    EXPECT_EQ(stat.writes, 0xFFFFFFFFu);
    EXPECT_EQ(stat.last_value, 2u);
}

TEST_F(BoardTest, UnmappedLogStopsTakingNewAddressesAtItsLimit) {
    for (u32 i = 0; i < pxa270::kAccessLogLimit; ++i) {
        // The keys are added in ascending order, so the end hint is right each time and the fill
        // stays cheap.
        board.unmapped.emplace_hint(board.unmapped.end(), 0x60000000 + 4 * i, pxa270::AccessStat{});
    }
    // The log is full, so this new address is dropped and no older entry is pushed out; the limit
    // bounds the memory a runaway guest can use.
    board.read32(0x08000000);
    EXPECT_EQ(board.unmapped.count(0x08000000), 0u);
    EXPECT_EQ(board.unmapped.size(), pxa270::kAccessLogLimit);
    board.read32(0x60000000);  // addresses already in the log still count
    EXPECT_EQ(board.unmapped.at(0x60000000).reads, 1u);
}

TEST_F(BoardTest, EmptyChipSelectsReadAllOnesUnrecordedButRecordWrites) {
    // Nothing drives the bus at these addresses, so reads give ones in the width of the access,
    // not the 0 of unmapped space.
    for (u32 address : {0x04000010u, 0x0C0FFFFCu}) {
        EXPECT_EQ(board.read32(address), 0xFFFFFFFFu);
        EXPECT_EQ(board.read16(address), 0xFFFF);
        EXPECT_EQ(board.read8(address), 0xFF);
        EXPECT_TRUE(board.unmapped.empty());
    }
    board.write32(0x04000010, 0x1234);
    ASSERT_EQ(board.unmapped.count(0x04000010), 1u);
    EXPECT_EQ(board.unmapped.at(0x04000010).writes, 1u);
    EXPECT_EQ(board.unmapped.at(0x04000010).reads, 0u);
}

TEST_F(BoardTest, RamIsLittleEndianAndSharedWithTheDirectPath) {
    board.write32(0xA0000000, 0x44332211);
    EXPECT_EQ(board.ram()[0], 0x11);
    EXPECT_EQ(board.ram()[3], 0x44);
    board.ram()[0x3FFFFFF] = 0xAB;
    // The last byte of the 64 MB, written through the raw pointer, must show on the bus; in the
    // halfword below it is the high byte.
    EXPECT_EQ(board.read8(0xA3FFFFFF), 0xAB);
    EXPECT_EQ(board.read16(0xA3FFFFFE), 0xAB00);
    board.write16(0xA0000002, 0xBEEF);
    EXPECT_EQ(board.read32(0xA0000000), 0xBEEF2211u);
    EXPECT_EQ(board.fetch32(0xA0000000), 0xBEEF2211u);
    EXPECT_EQ(board.fetch16(0xA0000002), 0xBEEF);
}

TEST_F(BoardTest, FlashReadsGoThroughTheCommandLogicButFetchesDoNot) {
    board.flash.data[0] = 0x78;
    board.flash.data[1] = 0x56;
    board.flash.data[2] = 0x34;
    board.flash.data[3] = 0x12;
    // 0x90 selects id reads, so the bus returns the id in both 16-bit halves instead of the stored
    // word. Fetches still see the array bytes, whatever mode the flash is in.
    board.write32(0, 0x00900090);
    EXPECT_EQ(board.read32(0), 0x00890089u);
    EXPECT_EQ(board.read16(0), 0x0089);
    EXPECT_EQ(board.fetch32(0), 0x12345678u);
    EXPECT_EQ(board.fetch16(2), 0x1234);
    board.write8(0, 0x70);
    EXPECT_EQ(board.read8(0), 0x80);
    EXPECT_EQ(board.fetch32(0), 0x12345678u);
    // 0xFF returns the flash to array reads. The command is given only in the low half, yet the
    // whole word reads as data again.
    board.write16(0, 0xFF);
    EXPECT_EQ(board.read32(0), 0x12345678u);
}

// The processor fetches from a page's bytes directly when the board offers them; what it reads
// there must be what fetch16 and fetch32 return, in every flash mode.
TEST_F(BoardTest, CodePagesHoldWhatFetchesReturn) {
    // Each page gets a different odd multiplier, so a wrong page or a wrong offset within 256
    // bytes gives different values.
    for (u32 i = 0; i < 1024; ++i) {
        board.flash.data[i] = u8(i * 7);
        board.flash.data[0x3FFFC00 + i] = u8(i * 13);
        board.ram()[i] = u8(i * 3);
        board.ram()[0x3FFFC00 + i] = u8(i * 5);
    }
    struct PageCase {
        const char* name;
        u32 page;
        bool direct;
    };
    // clang-format off
    const PageCase cases[] = {
        {"first RAM page", 0xA0000000, true},
        {"last RAM page", 0xA3FFFC00, true},
        {"first flash page", 0x00000000, true},
        {"last flash page", 0x03FFFC00, true},
        {"past the flash", 0x04000000, false},
        {"CPLD", 0x10000000, false},
        {"SoC registers", 0x40100000, false},
        {"SRAM", 0x5C000000, false},
        {"PC Card", 0x20000000, false},
    };
    // clang-format on
    for (bool query_mode : {false, true}) {
        // 0x98 puts the flash in query mode and 0xFF back in array mode. The pages are requested
        // again after each switch, because the direct bytes must match the fetches in both.
        board.write32(0, query_mode ? 0x00980098 : 0x00FF00FF);
        for (const PageCase& c : cases) {
            SCOPED_TRACE(c.name);
            const u8* bytes = board.code_page(c.page);
            ASSERT_EQ(bytes != nullptr, c.direct);
            // A null page means the processor has to use fetch16 and fetch32, so there are no
            // bytes to compare.
            if (!bytes) continue;
            for (u32 offset = 0; offset < 1024; offset += 2) {
                const u16 half = u16(bytes[offset] | bytes[offset + 1] << 8);
                ASSERT_EQ(half, board.fetch16(c.page + offset)) << offset;
                if (offset % 4 == 0) {
                    // Offset is a multiple of 4 here, so offset + 3 is at most 1023 and stays
                    // inside the page.
                    const u32 word = u32(half) | u32(bytes[offset + 2]) << 16 | u32(bytes[offset + 3]) << 24;
                    ASSERT_EQ(word, board.fetch32(c.page + offset)) << offset;
                }
            }
        }
    }
    // Asking for a page, even one that is not offered, must not leave a trace in the log.
    EXPECT_TRUE(board.unmapped.empty());
}

TEST_F(BoardTest, FlashProgramsThroughTheBus) {
    // 0x40 prepares a program operation and the next write supplies the data. Reads then give
    // status, 0x80 in each half, until 0xFF brings the array back.
    board.write32(0x1000, 0x40);
    board.write32(0x1000, 0xCAFEF00D);
    EXPECT_EQ(board.read32(0x1000), 0x00800080u);
    board.write32(0x1000, 0xFF);
    EXPECT_EQ(board.read32(0x1000), 0xCAFEF00Du);
}

TEST_F(BoardTest, FlashEndBoundaries) {
    EXPECT_EQ(board.read32(0x03FFFFFC), 0xFFFFFFFFu);
    EXPECT_EQ(board.read16(0x03FFFFFE), 0xFFFF);
    EXPECT_EQ(board.read8(0x03FFFFFF), 0xFF);
    EXPECT_TRUE(board.unmapped.empty());
    // Four bytes from 0x03FFFFFD would end at 0x04000001, one past the flash, so the access is
    // refused whole and not cut short.
    EXPECT_EQ(board.read32(0x03FFFFFD), 0u);  // a word read past the end is unmapped
    EXPECT_EQ(board.unmapped.count(0x03FFFFFD), 1u);
    board.flash.data[0x3FFFFFC] = 0x11;
    EXPECT_EQ(board.fetch32(0x03FFFFFC), 0xFFFFFF11u);
    EXPECT_EQ(board.fetch16(0x03FFFFFC), 0xFF11);
}

TEST_F(BoardTest, CpldIsSixteenBitsWideWhateverTheAccess) {
    board.write32(0x10000020, 0xABCD1234);
    // Registers are 16 bits wide, so byte offset 0x20 is register 0x10; the upper half of the word
    // written is dropped.
    EXPECT_EQ(board.cpld.regs[0x10], 0x1234);
    EXPECT_EQ(board.read32(0x10000020), 0x00001234u);
    EXPECT_EQ(board.read16(0x10000020), 0x1234);
    EXPECT_EQ(board.read8(0x10000020), 0x34);
    EXPECT_EQ(board.read8(0x10000021), 0x34);  // low byte also for the odd offset
    board.write8(0x10000022, 0xAB);
    EXPECT_EQ(board.cpld.regs[0x11], 0x00AB);
    board.write16(0x100FFF24, 0x5555);  // only the offset inside the 1 MiB window counts
    // The log is keyed by byte offset, not by register, which is why 0x20 and 0x21 have separate
    // counts. The three reads at 0x20 are the word, halfword and byte reads above.
    const auto& log = board.cpld.log;
    ASSERT_EQ(log.count(0xFFF24), 1u);
    EXPECT_EQ(log.at(0x20).first_pc, kPc);
    EXPECT_EQ(log.at(0x20).reads, 3u);
    EXPECT_EQ(log.at(0x21).reads, 1u);
    EXPECT_EQ(log.at(0x20).writes, 1u);
    EXPECT_EQ(log.at(0x20).last_value, 0x1234);
}

TEST_F(BoardTest, ShiftChainOutputDrivesGpio103) {
    // Each round raises bit 5 once while bit 4 stays set. After 255 rises the output is still low;
    // the write of 0x0030 after the loop is the 256th and brings it high.
    for (int edge = 1; edge <= 255; ++edge) {
        board.write16(0x10000400, 0x0030);
        board.write16(0x10000400, 0x0010);
    }
    EXPECT_FALSE(input_pin(board, 103));
    board.write16(0x10000400, 0x0030);
    EXPECT_TRUE(input_pin(board, 103));
    // With the chain gone the output falls at the next write to the register, without a tick.
    board.cpld.chain_present = false;
    board.write16(0x10000400, 0x0000);
    EXPECT_FALSE(input_pin(board, 103));
}

TEST_F(BoardTest, ModemAccessRefreshesGpio16) {
    // The pin is forced high first, so a refresh shows as a fall to low and a missing refresh as
    // no change.
    board.soc.gpio.set_input(16, true, board.soc.intc);
    board.read8(0x10000004);
    EXPECT_FALSE(input_pin(board, 16));  // no interrupt request
    board.soc.gpio.set_input(16, true, board.soc.intc);
    board.read8(0x10000010);
    EXPECT_TRUE(input_pin(board, 16));  // past the modem: the pin is left alone
    // Writes refresh the pin too. Offset 0xE is still inside the modem's range, while 0x10 above
    // is not.
    board.write8(0x1000000E, 0x5A);
    EXPECT_FALSE(input_pin(board, 16));
}

TEST_F(BoardTest, EmptyCardSocketReadsAllOnes) {
    struct Case {
        u32 address;
        unsigned width;
        u32 expected;
    };
    // clang-format off
    const Case cases[] = {
        {0x20000000, 4, 0xFFFFFFFF}, {0x28000000, 2, 0xFFFF}, {0x2C000007, 1, 0xFF}, {0x3FFFFFFC, 4, 0xFFFFFFFF},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Goes to the aligned word address, since some cases use odd ones. The write has no effect
        // on the reads and is not logged.
        board.write32(c.address & ~3u, 0);
        const u32 got = c.width == 1   ? board.read8(c.address)
                        : c.width == 2 ? board.read16(c.address)
                                       : board.read32(c.address);
        EXPECT_EQ(got, c.expected) << std::hex << c.address;
    }
    EXPECT_TRUE(board.unmapped.empty());
}

TEST_F(BoardTest, TickCountsCyclesAndRedrivesPinsAfterMoreThan100000) {
    // Pins 0 and 14 are set to the opposite of their fixed levels, so the poll becomes visible
    // when it restores them.
    board.soc.gpio.set_input(0, false, board.soc.intc);
    board.soc.gpio.set_input(14, true, board.soc.intc);
    board.tick(100'000);
    EXPECT_EQ(board.poll_cycles, 100'000u);
    EXPECT_FALSE(input_pin(board, 0));
    // The poll runs when the counter exceeds 100,000, not when it reaches it. The counter then
    // restarts at 0 instead of keeping the remainder.
    board.tick(1);
    EXPECT_EQ(board.poll_cycles, 0u);
    EXPECT_TRUE(input_pin(board, 0));
    EXPECT_FALSE(input_pin(board, 14));
    EXPECT_EQ(board.total_cycles, 100'001u);
    board.tick(0xFFFFFFFF);  // a huge batch neither wraps the poll counter nor stalls
    EXPECT_EQ(board.poll_cycles, 0u);
    EXPECT_EQ(board.total_cycles, 100'001u + 0xFFFFFFFFull);
}

TEST_F(BoardTest, PollRecordsAnEdgeOnAnArmedPin) {
    board.write32(kGpio + pxa270::Gpio::GRER0, 1);  // rising edge on GPIO 0
    // This falls, and only rising edges are armed, so nothing is recorded. It also gives the poll
    // a low level to raise the pin from.
    board.soc.gpio.set_input(0, false, board.soc.intc);
    EXPECT_EQ(board.soc.gpio.gedr[0] & 1, 0u);
    board.tick(100'001);
    EXPECT_EQ(board.soc.gpio.gedr[0] & 1, 1u);
    EXPECT_TRUE(board.soc.intc.is_pending(pxa270::source::gpio0));
}

TEST_F(BoardTest, OneWireLineFollowsTheGuestDrive) {
    constexpr u32 bit22 = 1u << 22;
    EXPECT_FALSE(input_pin(board, 22));
    board.tick(1);
    EXPECT_TRUE(input_pin(board, 22));  // released line is pulled high
    // The latch is cleared before the pin becomes an output, so it drives low from the first
    // moment.
    board.write32(kGpio + pxa270::Gpio::GPCR0, bit22);
    board.write32(kGpio + pxa270::Gpio::GPDR0, bit22);
    EXPECT_FALSE(input_pin(board, 22));  // re-evaluated at the word write, no tick needed
    board.write32(kGpio + pxa270::Gpio::GPSR0, bit22);
    EXPECT_TRUE(input_pin(board, 22));
    // Changing the latch directly bypasses the bus write that re-evaluates the line, so it takes a
    // tick to show.
    board.soc.gpio.latch[0] &= ~bit22;
    board.tick(1);
    EXPECT_FALSE(input_pin(board, 22));
}

// The 1-Wire pin is re-driven on every tick: an edge is recorded on exactly the ticks where the
// guest's drive changed since the last one, and a tick that finds the line unchanged records
// nothing and leaves an unacknowledged edge and its interrupt as they are.
TEST_F(BoardTest, OneWireRefreshRecordsAnEdgeOnlyWhenTheDriveChanged) {
    constexpr u32 bit22 = 1u << 22;
    board.write32(kGpio + pxa270::Gpio::GRER0, bit22);
    board.write32(kGpio + pxa270::Gpio::GFER0, bit22);  // the released line has gone high: an edge
    // Writing a one clears the recorded edge, so the steps below start with none pending.
    board.write32(kGpio + pxa270::Gpio::GEDR0, bit22);
    // The latch goes high before the direction changes; the other order could pull the line low
    // briefly and record an edge.
    board.write32(kGpio + pxa270::Gpio::GPSR0, bit22);
    board.write32(kGpio + pxa270::Gpio::GPDR0, bit22);  // driving high: no change
    struct Step {
        const char* what;
        int latch;  // -1 leaves the latch alone, else its new bit 22 (set behind the guest's back)
        bool acknowledge_first;
        bool edge;
    };
    const Step steps[] = {
        {"unchanged", -1, false, false},
        {"driven low", 0, false, true},
        {"still low, edge not acknowledged", -1, false, true},
        {"still low, acknowledged", -1, true, false},
        {"unchanged again", -1, false, false},
        {"released", 1, false, true},
        {"low and high again between ticks", 1, true, false},
    };
    // The steps build on each other, so their order matters. The ticks add up to 7 * 128 = 896
    // cycles, far below the poll limit, so only the refresh on every tick can move the line.
    for (const Step& step : steps) {
        if (step.acknowledge_first) board.write32(kGpio + pxa270::Gpio::GEDR0, bit22);
        if (step.latch == 0) board.soc.gpio.latch[0] &= ~bit22;
        if (step.latch == 1) board.soc.gpio.latch[0] |= bit22;
        board.tick(128);
        EXPECT_EQ((board.soc.gpio.gedr[0] & bit22) != 0, step.edge) << step.what;
        // Pin 22 has no interrupt source of its own, unlike pin 0, so it reports through the
        // shared one.
        EXPECT_EQ(board.soc.intc.is_pending(pxa270::source::gpio_x), step.edge) << step.what;
        EXPECT_EQ(input_pin(board, 22), (board.soc.gpio.latch[0] & bit22) != 0) << step.what;
    }
}

ce_image::Record record(u32 address, std::vector<u8> data) { return ce_image::Record{address, std::move(data)}; }

TEST_F(BoardTest, LoadImagePlacesRecordsThroughTheStaticMap) {
    // Two windows are translated: 0x80000000 maps to flash at 0 and 0x96C00000 to RAM at
    // 0xA0000000. So 0x9AC00000 - 0x100 becomes 0xA3FFFF00, RAM offset 0x3FFFF00. Physical flash
    // and RAM addresses pass unchanged.
    ce_image::CeImage image;
    // clang-format off
    image.records = {
        record(0x96C00000, {1, 2, 3, 4}),   // RAM offset 0
        record(0x80001000, {5, 6}),         // flash offset 0x1000
        record(0x00002000, {7}),            // already physical: flash
        record(0xA0001000, {8}),            // already physical: RAM
        record(0x9AC00000 - 0x100, {9}),    // top of the kernel's window
        record(0x83FFFFFF, {10}),           // last byte of flash
    };
    // clang-format on
    image.entry = 0x96C01000;
    // Puts the flash in id mode, where a load sent through bus writes would be taken as commands.
    // The mode must be the same afterwards.
    board.write32(0, 0x90);  // loading bypasses the command logic
    const LoadResult result = board.load_image(image);
    ASSERT_TRUE(std::holds_alternative<u32>(result)) << std::get<std::string>(result);
    EXPECT_EQ(std::get<u32>(result), 0xA0001000u);
    EXPECT_EQ(board.read32(0xA0000000), 0x04030201u);
    // Flash is checked in the data array because bus reads would return the id in this mode.
    EXPECT_EQ(board.flash.data[0x1000], 5);
    EXPECT_EQ(board.flash.data[0x1001], 6);
    EXPECT_EQ(board.flash.data[0x2000], 7);
    EXPECT_EQ(board.ram()[0x1000], 8);
    EXPECT_EQ(board.ram()[0x3FFFF00], 9);
    EXPECT_EQ(board.flash.data[0x3FFFFFF], 10);
    EXPECT_EQ(board.flash.mode, FlashMode::ReadId);
}

TEST_F(BoardTest, LoadImageReportsTheFirstFailure) {
    struct Case {
        u32 address;
        size_t length;
        u32 entry;
        std::string error;
    };
    // Messages about the static map show the address as given; those about missing memory or
    // overruns show the translated one, so 0x96600000 is reported as 0x9fa00000. An empty record
    // still needs memory at its address, and SRAM does not count as a place to load.
    const Case cases[] = {
        {0x96600000, 1, 0x80000000, "no memory at 0x9fa00000"},
        {0x70000000, 1, 0x80000000, "record at 0x70000000 is outside the static map"},
        {0x9AC00000, 0, 0x80000000, "no memory at 0xa4000000"},
        {0x5C000000, 4, 0x80000000, "no memory at 0x5c000000"},
        {0x04000000, 0, 0x80000000, "no memory at 0x04000000"},
        {0xA3FFFFFF, 2, 0x80000000, "block at 0xa3ffffff runs past the end of memory"},
        {0x83FFFFFE, 3, 0x80000000, "block at 0x03fffffe runs past the end of memory"},
        {0x84000000, 1, 0x80000000, "record at 0x84000000 is outside the static map"},
        {0xA0000000, 4, 0x60000000, "launch address 0x60000000 is outside the static map"},
        {0xA0000000, 4, 0x9660FFFF + 0x10000000, "launch address 0xa660ffff is outside the static map"},
    };
    for (const Case& c : cases) {
        ce_image::CeImage image;
        // The first record is valid in every case, so it shows that copying goes in order and is
        // not undone when a later record or the launch address fails.
        image.records = {record(0xA0000100, {0xEE}), record(c.address, std::vector<u8>(c.length, 0x11))};
        image.entry = c.entry;
        // Cleared each time, or the 0xEE from the previous case would make the check below pass by
        // itself.
        board.ram()[0x100] = 0;
        const LoadResult result = board.load_image(image);
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << std::hex << c.address;
        EXPECT_EQ(std::get<std::string>(result), c.error);
        EXPECT_EQ(board.ram()[0x100], 0xEE);  // records before the failure stay copied
    }
}

TEST_F(BoardTest, LaunchAddressIsTranslatedWithoutAPlacementCheck) {
    struct Case {
        u32 entry;
        u32 physical;
    };
    // The entry only has to be translatable. 0x96600000 and 0x9AC00000 give addresses outside RAM,
    // which are refused for records but accepted here. 0x5FFFFFFF and 0xA3FFFFFF are already
    // physical and come back unchanged.
    const Case cases[] = {
        {0x80000000, 0x00000000}, {0x96C00000, 0xA0000000}, {0x9AC00000, 0xA4000000},
        {0x96600000, 0x9FA00000}, {0x5FFFFFFF, 0x5FFFFFFF}, {0xA3FFFFFF, 0xA3FFFFFF},
    };
    for (const Case& c : cases) {
        // With no records there is nothing to copy, so the result depends on the entry alone.
        ce_image::CeImage image;
        image.entry = c.entry;
        const LoadResult result = board.load_image(image);
        ASSERT_TRUE(std::holds_alternative<u32>(result)) << std::hex << c.entry;
        EXPECT_EQ(std::get<u32>(result), c.physical);
    }
}

}  // namespace
}  // namespace quillan
