/*
 * Drives the CPLD model with reads and writes that carry the program counter of the access. A
 * write stores its value in a 256-entry register file, and at the chain control offset it may also
 * clock a shift chain. Reads come from that file except at the modem and keyboard offsets, so the
 * tests compare regs with what read returns. Accesses also feed a log keyed by offset and, when
 * trace is set, a line on stderr.
 */
#include "quillan/cpld.h"

#include <gtest/gtest.h>

#include <string>

namespace quillan {
namespace {

constexpr u32 kPc = 0x80001000;

TEST(CpldTest, RegisterFileIsIndexedByEvenOffset) {
    Cpld cpld;
    struct Case {
        u32 write_offset;
        u16 value;
        u32 read_offset;
        u16 expected;
        // The entry is (offset >> 1) & 0xFF: 0xFFFF2 >> 1 is 0x7FFF9, whose low byte is 0xF9, the
        // same entry that 0x1F3 reaches.
        unsigned index;
    };
    // clang-format off
    const Case cases[] = {
        {0x20, 0x1234, 0x21, 0x1234, 0x10},
        {0x21, 0xBEEF, 0x20, 0xBEEF, 0x10},
        {0x1FE, 0x0102, 0x1FF, 0x0102, 0xFF},
        {0x200, 0x0A0B, 0x000200, 0x0A0B, 0x00},  // bit 9 up is not decoded
        {0xFFFF2, 0x7777, 0x1F3, 0x7777, 0xF9},
    };
    // clang-format on
    for (const Case& c : cases) {
        // The rows share one CPLD, so the second row must overwrite the 0x1234 that the first left
        // in entry 0x10.
        cpld.write(c.write_offset, c.value, kPc);
        EXPECT_EQ(cpld.regs[c.index], c.value) << std::hex << c.write_offset;
        EXPECT_EQ(cpld.read(c.read_offset, kPc), c.expected) << std::hex << c.read_offset;
    }
}

TEST(CpldTest, ModemOffsetsStoreInTheFileButReadFromTheModem) {
    Cpld cpld;
    cpld.write(0x05, 0x00AA, kPc);
    EXPECT_EQ(cpld.regs[2], 0x00AA);
    EXPECT_NE(cpld.read(0x05, kPc), 0x00AA);
    EXPECT_EQ(cpld.read(0x10, kPc), 0u);  // just past the modem: the register file
}

TEST(CpldTest, ScanRegisterIsStoredButReadsTheKeyboard) {
    Cpld cpld;
    cpld.write(Cpld::kKeyboardScan, 0x0003, kPc);
    EXPECT_EQ(cpld.regs[1], 0x0003);  // the file decodes only offset bits 8-1
    // The keyboard is matched on the exact offset 0x402, before the file is consulted; 0x403
    // decodes to the same entry 1 but gets the stored value.
    EXPECT_EQ(cpld.read(Cpld::kKeyboardScan, kPc), 0u);
    EXPECT_EQ(cpld.read(0x403, kPc), 0x0003);  // the odd neighbour is the plain register
}

TEST(CpldTest, ChainShiftsOnlyOnRisingClockEdges) {
    // Bit 0x0020 is the clock and 0x0010 the data. A shift happens when the clock bit goes from 0
    // to 1 between two writes, and the data bit of that second write enters the chain. The clock
    // counts as low at the start, so a first write of 0x0030 already shifts.
    struct Case {
        std::vector<u16> writes;
        u64 shifts;
        unsigned ones;
    };
    // clang-format off
    const Case cases[] = {
        {{0x0030, 0x0000, 0x0030}, 2, 2},
        {{0x0030, 0x0030}, 1, 1},
        {{0x0020, 0x0010, 0x0030}, 2, 1},  // data bit without a rising clock shifts nothing
        {{0x0010, 0x0000}, 0, 0},
        {{0xFFFF, 0xFFDF, 0xFFFF}, 2, 2},
    };
    // clang-format on
    for (const Case& c : cases) {
        Cpld cpld;
        for (u16 value : c.writes) cpld.write(Cpld::kChainControl, value, kPc);
        EXPECT_EQ(cpld.shifts, c.shifts);
        EXPECT_EQ(cpld.chain.size(), 256u);
        unsigned ones = 0;
        for (bool bit : cpld.chain) ones += bit;
        EXPECT_EQ(ones, c.ones);
        // The previous control value is what the next write is compared with to find an edge, so
        // it has to follow writes that shift nothing too.
        EXPECT_EQ(cpld.last_control, c.writes.back());
        EXPECT_EQ(cpld.regs[0], c.writes.back());
    }
}

TEST(CpldTest, ChainIsA256StageDelayLine) {
    Cpld cpld;
    // Each pass makes one rising edge with a 1 on the data bit, then lowers the clock. After 255
    // edges the first 1 is one stage short of the output, and the edge after the loop brings it
    // out.
    for (int edge = 1; edge <= 255; ++edge) {
        cpld.write(Cpld::kChainControl, 0x0030, kPc);
        cpld.write(Cpld::kChainControl, 0x0010, kPc);
        ASSERT_FALSE(cpld.chain_output()) << edge;
    }
    cpld.write(Cpld::kChainControl, 0x0030, kPc);
    EXPECT_TRUE(cpld.chain_output());
    // a 0 bit fed now comes out 256 edges later
    cpld.write(Cpld::kChainControl, 0x0000, kPc);
    // Only the first pass feeds a 0, the others feed 1s. These 255 edges leave that 0 one stage
    // short of the output, so the output still shows a 1 until the next edge.
    for (int edge = 0; edge < 255; ++edge) {
        cpld.write(Cpld::kChainControl, edge == 0 ? 0x0020 : 0x0030, kPc);
        cpld.write(Cpld::kChainControl, 0x0000, kPc);
    }
    EXPECT_TRUE(cpld.chain_output());
    cpld.write(Cpld::kChainControl, 0x0030, kPc);
    EXPECT_FALSE(cpld.chain_output());
}

TEST(CpldTest, AbsentChainNeverShifts) {
    Cpld cpld;
    // A chain can be missing in two ways, by this flag or by an empty vector. Neither may shift,
    // and the output of an empty chain reads false.
    cpld.chain_present = false;
    cpld.write(Cpld::kChainControl, 0x0030, kPc);
    EXPECT_EQ(cpld.shifts, 0u);
    EXPECT_EQ(cpld.last_control, 0x0030);
    Cpld empty;
    empty.chain.clear();
    empty.write(Cpld::kChainControl, 0x0030, kPc);
    EXPECT_EQ(empty.shifts, 0u);
    EXPECT_FALSE(empty.chain_output());
}

TEST(CpldTest, LogKeepsCountsFirstPcAndLastValue) {
    Cpld cpld;
    cpld.read(0x40, 0x80001000);
    cpld.write(0x40, 7, 0x80002000);
    cpld.write(0x02, 0x55, 0x80003000);
    cpld.read(0x402, 0x80004000);
    const auto report = cpld.report();
    // The report is ordered by offset, not by time: 0x02 was touched after 0x40 yet comes first.
    // Its key is the whole offset, so 0x02 and 0x402 stay apart although both decode to entry 1.
    ASSERT_EQ(report.size(), 3u);
    EXPECT_EQ(report[0].first, 0x02u);
    EXPECT_EQ(report[1].first, 0x40u);
    EXPECT_EQ(report[2].first, 0x402u);
    const CpldAccess& record = report[1].second;
    EXPECT_EQ(record.reads, 1u);
    EXPECT_EQ(record.writes, 1u);
    EXPECT_EQ(record.first_pc, 0x80001000u);
    EXPECT_EQ(record.last_value, 7);
    EXPECT_EQ(report[0].second.writes, 1u);
    EXPECT_EQ(report[0].second.last_value, 0x55);
    EXPECT_EQ(report[2].second.reads, 1u);
    EXPECT_EQ(report[2].second.first_pc, 0x80004000u);
}

TEST(CpldTest, LogCountsStopAtTheirMaximum) {
    Cpld cpld;
    // entry returns a reference to the live record, which lets the counts be set near their limit.
    // From 0xFFFFFFFE the first access reaches 0xFFFFFFFF and the next two must not wrap to 0.
    CpldAccess& record = cpld.entry(0x30, kPc);
    record.reads = 0xFFFFFFFE;
    record.writes = 0xFFFFFFFE;
    for (int i = 0; i < 3; ++i) {
        cpld.read(0x30, kPc);
        cpld.write(0x30, 9, kPc);
    }
    EXPECT_EQ(record.reads, 0xFFFFFFFFu);
    EXPECT_EQ(record.writes, 0xFFFFFFFFu);
    EXPECT_EQ(record.last_value, 9);
}

TEST(CpldTest, EntryCreatesRecordOnlyOnce) {
    Cpld cpld;
    EXPECT_EQ(cpld.entry(0x30, 0x100).first_pc, 0x100u);
    EXPECT_EQ(cpld.entry(0x30, 0x200).first_pc, 0x100u);
    // Looking a record up is not an access, so its counts stay 0.
    EXPECT_EQ(cpld.entry(0x30, 0x200).reads, 0u);
    EXPECT_EQ(cpld.log.size(), 1u);
}

TEST(CpldTest, TraceLinesAreExactlyFormatted) {
    struct Case {
        bool write;
        u32 offset;
        u16 value;
        u32 pc;
        std::string line;
    };
    const Case cases[] = {
        {false, 0x402, 0, 0x00000010, "cpld: read  0x0402 -> 0x0000   pc=0x00000010\n"},
        {true, 0x400, 0x0030, 0x80001234, "cpld: write 0x0400 <- 0x0030   pc=0x80001234\n"},
        {true, 0x20, 0xBEEF, 0, "cpld: write 0x0020 <- 0xbeef   pc=0x00000000\n"},
        {false, 0x20, 0, 0xFFFFFFFC, "cpld: read  0x0020 -> 0xbeef   pc=0xfffffffc\n"},
        {false, 0xFFFFE, 0, 0x1, "cpld: read  0xffffe -> 0x0000   pc=0x00000001\n"},
    };
    // The rows run in order on one CPLD: the fourth reads back the 0xbeef written by the third.
    // Offsets are padded to four hex digits and grow to five for 0xffffe.
    Cpld cpld;
    cpld.trace = true;
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        if (c.write) {
            cpld.write(c.offset, c.value, c.pc);
        } else {
            cpld.read(c.offset, c.pc);
        }
        // Fetching the text also ends the capture, which must happen before the next pass starts
        // another, since gtest allows one stderr capture at a time.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    }
}

TEST(CpldTest, NoTraceUnlessAsked) {
    Cpld cpld;
    ::testing::internal::CaptureStderr();
    cpld.write(0x20, 1, kPc);
    cpld.read(0x20, kPc);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace quillan
