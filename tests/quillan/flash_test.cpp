/*
 * Drives the NOR flash model the way a guest would, with offset, value and width writes, then
 * checks what reads return and what the public data, locks, mode and status fields hold. Program,
 * erase and lock take two writes: the first selects a setup mode, the second is consumed as the
 * operand and leaves the device in ReadStatus. Buffered programming adds a count write, the data
 * writes and a closing confirm. Because read() answers according to the mode, tests that care
 * about the array look at data directly or give 0xFF first.
 */
#include "quillan/flash.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace quillan {
namespace {

// The flash is 64 MiB, so each test builds one on the heap.
class FlashTest : public ::testing::Test {
protected:
    // Must stay declared before the reference below: members are initialised in declaration order,
    // and the reference binds to the object this pointer owns.
    std::unique_ptr<NorFlash> owned = std::make_unique<NorFlash>();
    NorFlash& flash = *owned;

    // Stores straight into the array, past commands and locks, so it can also turn 0 bits back
    // into 1, which programming cannot.
    void put_word(u32 offset, u32 value) {
        for (unsigned i = 0; i < 4; ++i) flash.data[offset + i] = u8(value >> (8 * i));
    }
    // Shows the array whatever the mode, where read() might return status or identifier codes. The
    // cast to u32 comes before the shift so that a top byte of 0x80 or more does not land in the
    // sign bit of an int.
    u32 word_at(u32 offset) const {
        u32 value = 0;
        for (unsigned i = 0; i < 4; ++i) value |= u32(flash.data[offset + i]) << (8 * i);
        return value;
    }
};

TEST_F(FlashTest, StartsErasedUnlockedReadyInReadArray) {
    EXPECT_EQ(flash.data.size(), 0x4000000u);
    EXPECT_EQ(flash.read(0, 4), 0xFFFFFFFFu);
    EXPECT_EQ(flash.read(0x3FFFFFC, 4), 0xFFFFFFFFu);
    EXPECT_EQ(flash.mode, FlashMode::ReadArray);
    EXPECT_EQ(flash.status, 0x0080);
    for (u8 lock : flash.locks) EXPECT_EQ(lock, 0);
}

// Unaligned reads are allowed: four bytes from 0x101 are 22 33 44 and the erased FF at 0x104,
// giving 0xFF443322.
TEST_F(FlashTest, ReadArrayReturnsLittleEndianBytesOfEachWidth) {
    put_word(0x100, 0x44332211);
    struct Case {
        u32 offset;
        unsigned width;
        u32 expected;
    };
    // clang-format off
    const Case cases[] = {
        {0x100, 1, 0x11},       {0x101, 1, 0x22},       {0x100, 2, 0x2211},
        {0x102, 2, 0x4433},     {0x100, 4, 0x44332211}, {0x101, 4, 0xFF443322},
        // a read that would run past the end of the array shows all ones
        {0x3FFFFFE, 4, 0xFFFFFFFF}, {0x3FFFFFF, 2, 0xFFFFFFFF}, {0x3FFFFFF, 1, 0xFF},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(flash.read(c.offset, c.width), c.expected) << std::hex << c.offset << " w" << c.width;
    }
}

// The code is picked by the word index modulo 256, the block by offset / 0x40000. So 0x40008 is
// word 2 of block 1, whose lock is set, and reads 1 in both halves, while 0x80008 asks the same of
// unlocked block 2. The low two offset bits are dropped, so 0x2 reads as 0x0.
TEST_F(FlashTest, IdentifierCodesRepeatEvery256Words) {
    flash.locks[1] = 1;
    flash.write(0, 0x00900090, 4);
    struct Case {
        u32 offset;
        u32 expected;
    };
    // clang-format off
    const Case cases[] = {
        {0x000, 0x00890089}, {0x004, 0x001D001D}, {0x008, 0},          {0x00C, 0},
        {0x400, 0x00890089}, {0x404, 0x001D001D}, {0x40008, 0x00010001}, {0x80008, 0},
        {0x3FFFF008, 0}, {0x2, 0x00890089},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(flash.read(c.offset, 4), c.expected) << std::hex << c.offset;
    EXPECT_EQ(flash.mode, FlashMode::ReadId);
}

TEST_F(FlashTest, QueryTableMatchesEveryWord) {
    // clang-format off
    const u32 table[0x26] = {
        0x00510051, 0x00520052, 0x00590059, 0x00010001, 0, 0x00310031, 0, 0, 0, 0, 0,
        0x00270027, 0x00360036, 0, 0, 0x00070007, 0x00070007, 0x000A000A, 0, 0x00040004,
        0x00040004, 0x00040004, 0, 0x00190019, 0x00020002, 0, 0x00050005, 0, 0x00010001,
        0x00FF00FF, 0, 0, 0x00020002, 0x00500050, 0x00520052, 0x00490049, 0x00310031,
        0x00310031,
    };
    // clang-format on
    flash.write(0x55 * 4, 0x98, 2);
    ASSERT_EQ(flash.mode, FlashMode::ReadQuery);
    for (u32 index = 0; index < 0x10; ++index) EXPECT_EQ(flash.read(index * 4, 4), 0u) << index;
    // The table covers word indexes 0x10 to 0x35, which is 0x26 entries.
    for (u32 index = 0x10; index <= 0x35; ++index) {
        EXPECT_EQ(flash.read(index * 4, 4), table[index - 0x10]) << std::hex << index;
    }
    EXPECT_EQ(flash.read(0x40, 4), 0x00510051u);
    EXPECT_EQ(flash.read(0xD8, 4), 0u);          // index 0x36
    EXPECT_EQ(flash.read(0xDC, 4), 0u);          // index 0x37
    // This is word index 0x110. Under the 256-word wrap of the identifier codes it would read as
    // index 0x10 and give 0x00510051.
    EXPECT_EQ(flash.read(0x40 + 0x400, 4), 0u);  // the table does not repeat
}

// Every command's effect on the mode when given in read-array mode.
TEST_F(FlashTest, CommandsSelectTheirModes) {
    // The command is the low 16 bits, not the low byte: 0xFFFF0090 acts as 0x90, but 0x12345670
    // ends in 0x5670 and is not taken as 0x70.
    struct Case {
        u32 command;
        FlashMode mode;
    };
    // clang-format off
    const Case cases[] = {
        {0x10, FlashMode::ProgramSetup}, {0x40, FlashMode::ProgramSetup},
        {0x20, FlashMode::EraseSetup},   {0x50, FlashMode::ReadArray},
        {0x60, FlashMode::LockSetup},    {0x70, FlashMode::ReadStatus},
        {0x90, FlashMode::ReadId},       {0x98, FlashMode::ReadQuery},
        {0xE8, FlashMode::BufferCount},  {0xFF, FlashMode::ReadArray},
        {0x00, FlashMode::ReadArray},    {0x12345670, FlashMode::ReadArray},
        {0x00700070, FlashMode::ReadStatus}, {0xFFFF0090, FlashMode::ReadId},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Set directly, because after a setup command such as 0x40 the next write would be taken
        // as its operand.
        flash.mode = FlashMode::ReadArray;
        flash.write(0, c.command, 4);
        EXPECT_EQ(flash.mode, c.mode) << std::hex << c.command;
    }
}

// 0xD0 confirms an erase or unlocks a block only as the second write of a pair; given alone in a
// read mode it changes no mode.
TEST_F(FlashTest, SuspendAndResumeLeaveTheModeAlone) {
    for (FlashMode start : {FlashMode::ReadArray, FlashMode::ReadStatus, FlashMode::ReadId, FlashMode::ReadQuery}) {
        for (u32 code : {0xB0u, 0xD0u}) {
            flash.mode = start;
            flash.write(0, code, 2);
            EXPECT_EQ(flash.mode, start) << std::hex << code;
        }
    }
}

TEST_F(FlashTest, ByteReadArrayCommandLeavesEachReadMode) {
    for (FlashMode start : {FlashMode::ReadArray, FlashMode::ReadStatus, FlashMode::ReadId, FlashMode::ReadQuery}) {
        flash.mode = start;
        flash.write(0x1235, 0xFF, 1);
        EXPECT_EQ(flash.mode, FlashMode::ReadArray);
    }
}

TEST_F(FlashTest, StatusShowsInBothHalvesOutsideTheReadModes) {
    // Ready (0x80) plus both error bits, 0x20 and 0x10, so the value differs from the power-on
    // status.
    flash.status = 0x00B0;
    for (FlashMode mode : {FlashMode::ReadStatus, FlashMode::ProgramSetup, FlashMode::EraseSetup, FlashMode::LockSetup,
                           FlashMode::BufferCount, FlashMode::BufferData, FlashMode::BufferConfirm}) {
        flash.mode = mode;
        EXPECT_EQ(flash.read(0x1000, 4), 0x00B000B0u);
    }
}

TEST_F(FlashTest, ProgramClearsBitsOnlyAndReportsReady) {
    put_word(0x2000, 0xFF0FFFFF);
    flash.write(0x2000, 0x40, 4);
    flash.write(0x2000, 0x12345678, 4);
    // Programming ANDs the operand into the old word: 0xFF0FFFFF & 0x12345678 = 0x12045678.
    EXPECT_EQ(word_at(0x2000), 0x12045678u);
    EXPECT_EQ(flash.mode, FlashMode::ReadStatus);
    EXPECT_EQ(flash.read(0x2000, 4), 0x00800080u);
    flash.write(0, 0xFF, 4);
    EXPECT_EQ(flash.read(0x2000, 4), 0x12045678u);
}

TEST_F(FlashTest, ProgramOfEachWidthTouchesOnlyItsBytes) {
    struct Case {
        u32 offset;
        u32 value;
        unsigned width;
        u32 expected;
    };
    // Operand bits beyond the width are ignored: 0xAAAA1234 at width 2 stores only 0x1234.
    const Case cases[] = {
        {0x3001, 0xAB, 1, 0xFFFFABFF},
        {0x3002, 0xAAAA1234, 2, 0x1234FFFF},
        {0x3000, 0x00000000, 4, 0x00000000},
    };
    for (const Case& c : cases) {
        // Each case needs an erased word again, since programming can only clear bits.
        put_word(0x3000, 0xFFFFFFFF);
        flash.write(c.offset, 0x10, 2);
        flash.write(c.offset, c.value, c.width);
        EXPECT_EQ(word_at(0x3000), c.expected) << std::hex << c.offset;
    }
}

TEST_F(FlashTest, ProgramErrorsLeaveTheArrayAndSetBit4) {
    flash.locks[2] = 1;
    struct Case {
        u32 offset;
        unsigned width;
    };
    // The first two are the first and last words of locked block 2 (0x80000 to 0xBFFFF); the other
    // two would run past the end of the array at 0x4000000.
    const Case cases[] = {{0x80000, 4}, {0xBFFFC, 4}, {0x3FFFFFE, 4}, {0x3FFFFFF, 2}};
    for (const Case& c : cases) {
        // Start from plain ready, so that bit 4 has to come from this case and not from the one
        // before.
        flash.status = 0x80;
        flash.write(c.offset, 0x40, c.width);
        flash.write(c.offset, 0, c.width);
        EXPECT_EQ(flash.status, 0x0090) << std::hex << c.offset;
        EXPECT_EQ(flash.mode, FlashMode::ReadStatus);
    }
    EXPECT_EQ(word_at(0x80000), 0xFFFFFFFFu);
    EXPECT_EQ(word_at(0xBFFFC), 0xFFFFFFFFu);
    // An overrunning program writes nothing at all, not even the bytes that would still fit.
    EXPECT_EQ(word_at(0x3FFFFFC), 0xFFFFFFFFu);
}

// Zeros sit in the first and last words of block 1 and markers in the words just outside it, so a
// fill that is too short or too long shows up.
TEST_F(FlashTest, EraseFillsTheWhole256KiBBlock) {
    put_word(0x40000, 0);
    put_word(0x7FFFC, 0);
    put_word(0x3FFFC, 0x11111111);
    put_word(0x80000, 0x22222222);
    // Cleared so that the 0x80 checked below must be set by the erase itself.
    flash.status = 0;
    flash.write(0x50000, 0x20, 4);
    flash.write(0x5FFF0, 0x00D000D0, 4);
    EXPECT_EQ(word_at(0x40000), 0xFFFFFFFFu);
    EXPECT_EQ(word_at(0x7FFFC), 0xFFFFFFFFu);
    EXPECT_EQ(word_at(0x3FFFC), 0x11111111u);
    EXPECT_EQ(word_at(0x80000), 0x22222222u);
    EXPECT_EQ(flash.status, 0x0080);
    EXPECT_EQ(flash.mode, FlashMode::ReadStatus);
}

TEST_F(FlashTest, EraseOfTheLastBlockStaysInsideTheArray) {
    put_word(0x3FFFFFC, 0);
    flash.write(0x3FC0000, 0x20, 2);
    // The confirm lies two bytes before the end; a 256 KiB fill that started here, not at the
    // block's base, would overrun the array.
    flash.write(0x3FFFFFE, 0xD0, 2);
    EXPECT_EQ(word_at(0x3FFFFFC), 0xFFFFFFFFu);
}

TEST_F(FlashTest, EraseWithoutConfirmSetsBit5AndErasesNothing) {
    put_word(0x1000, 0x12345678);
    flash.write(0x1000, 0x20, 4);
    // As the second write of the pair, 0xFF is used up as a failed confirm and does not return the
    // device to read array.
    flash.write(0x1000, 0x00FF00FF, 4);
    EXPECT_EQ(word_at(0x1000), 0x12345678u);
    EXPECT_EQ(flash.mode, FlashMode::ReadStatus);
    EXPECT_EQ(flash.read(0x1000, 4), 0x00A000A0u);
}

TEST_F(FlashTest, LockedBlockRefusesEraseUntilUnlocked) {
    put_word(0xC0000, 0x5555AAAA);
    struct Step {
        u32 offset;
        u32 value;
    };
    const Step lock[] = {{0xC0000, 0x60}, {0xC0000, 0x01}};
    for (const Step& s : lock) flash.write(s.offset, s.value, 4);
    EXPECT_EQ(flash.locks[3], 1);
    EXPECT_EQ(flash.status, 0x0080);  // locking does not touch the status
    EXPECT_EQ(flash.mode, FlashMode::ReadStatus);

    flash.write(0xC0000, 0x20, 4);
    flash.write(0xC0000, 0xD0, 4);
    // A locked block reports the same bit 5 as a missing confirm: 0x80 | 0x20.
    EXPECT_EQ(flash.status, 0x00A0);
    EXPECT_EQ(word_at(0xC0000), 0x5555AAAAu);

    flash.write(0xC0000, 0x90, 4);
    EXPECT_EQ(flash.read(0xC0008, 4), 0x00010001u);
    EXPECT_EQ(flash.read(0x80008, 4), 0u);

    flash.write(0xC0000, 0x50, 4);  // clear status, back to read array
    EXPECT_EQ(flash.status, 0x0080);
    EXPECT_EQ(flash.mode, FlashMode::ReadArray);

    // Any offset inside the block selects it: 0xDFFFC / 0x40000 is 3, the same block as 0xC0000.
    flash.write(0xDFFFC, 0x60, 4);
    flash.write(0xDFFFC, 0xD0, 4);  // unlock: that block only
    EXPECT_EQ(flash.locks[3], 0);
    flash.write(0xC0000, 0x20, 4);
    flash.write(0xC0000, 0xD0, 4);
    EXPECT_EQ(word_at(0xC0000), 0xFFFFFFFFu);
    EXPECT_EQ(flash.status, 0x0080);
}

TEST_F(FlashTest, LockSetupIgnoresOtherOperandsAndUnlocksOnlyItsBlock) {
    flash.locks[4] = 1;
    flash.locks[5] = 1;
    flash.write(0x100000, 0x60, 2);
    flash.write(0x100000, 0x02, 2);
    EXPECT_EQ(flash.locks[4], 1);
    EXPECT_EQ(flash.mode, FlashMode::ReadStatus);
    // The unknown operand used up the first setup, so the unlock needs a new 0x60.
    flash.write(0x100000, 0x60, 2);
    flash.write(0x100000, 0xD0, 2);
    EXPECT_EQ(flash.locks[4], 0);
    EXPECT_EQ(flash.locks[5], 1);
}

TEST_F(FlashTest, BufferedProgramWritesEachWordAsItArrives) {
    flash.write(0x4000, 0xE8, 4);
    EXPECT_EQ(flash.mode, FlashMode::BufferCount);
    EXPECT_EQ(flash.read(0x4000, 4), 0x00800080u);
    flash.write(0x9999990, 0x00030003, 4);  // count 3 means four words; its address is not used
    EXPECT_EQ(flash.remaining, 4u);
    const u32 words[] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(flash.mode, FlashMode::BufferData) << i;
        flash.write(0x4000 + 4 * i, words[i], 4);
        EXPECT_EQ(word_at(0x4000 + 4 * i), words[i]) << i;
    }
    EXPECT_EQ(flash.mode, FlashMode::BufferConfirm);
    // The closing write ends the sequence whatever its value; 0x1234 raises no error, unlike a
    // wrong erase confirm.
    flash.write(0x4000, 0x1234, 4);
    EXPECT_EQ(flash.mode, FlashMode::ReadStatus);
    EXPECT_EQ(flash.status, 0x0080);
    EXPECT_EQ(word_at(0x4010), 0xFFFFFFFFu);
}

// The count is in writes, not bytes: 1 means two writes, here of two bytes each. A refused write
// still counts down, so the guest must finish the sequence before the error can be seen with the
// mode in ReadStatus.
TEST_F(FlashTest, BufferedProgramIntoLockedBlockFailsEveryWord) {
    flash.locks[0] = 1;
    flash.write(0, 0xE8, 2);
    flash.write(0, 0x01, 2);
    flash.write(0, 0x0000, 2);
    flash.write(2, 0x0000, 2);
    EXPECT_EQ(flash.mode, FlashMode::BufferConfirm);
    flash.write(0, 0xD0, 2);
    // Status comes back in both halves even for a 2-byte read; it is not cut to the width.
    EXPECT_EQ(flash.read(0, 2), 0x00900090u);
    EXPECT_EQ(word_at(0), 0xFFFFFFFFu);
}

TEST_F(FlashTest, ResetReturnsToReadArrayKeepingLocksAndStatus) {
    flash.locks[7] = 1;
    // Error bits are set on purpose: the reset keeps them, whereas command 0x50 also returns to
    // read array but clears them.
    flash.status = 0x00B0;
    flash.write(0, 0x90, 4);
    flash.return_to_read_array();
    EXPECT_EQ(flash.mode, FlashMode::ReadArray);
    EXPECT_EQ(flash.locks[7], 1);
    EXPECT_EQ(flash.status, 0x00B0);
}

TEST_F(FlashTest, FillCopiesContentsAndErasesTheRest) {
    // Both bytes lie beyond the five to be copied, so they return to 0xFF only if fill erases the
    // rest of the array.
    flash.data[0x10] = 0;
    flash.data[0x3FFFFFF] = 0;
    const std::vector<u8> contents = {1, 2, 3, 4, 5};
    EXPECT_FALSE(flash.fill(contents).has_value());
    EXPECT_EQ(word_at(0), 0x04030201u);
    EXPECT_EQ(flash.data[4], 5);
    EXPECT_EQ(flash.data[5], 0xFF);
    EXPECT_EQ(flash.data[0x10], 0xFF);
    EXPECT_EQ(flash.data[0x3FFFFFF], 0xFF);
}

TEST_F(FlashTest, FillAcceptsExactly64MiBAndRefusesMore) {
    std::vector<u8> contents(0x4000000, 0x5A);
    EXPECT_FALSE(flash.fill(contents).has_value());
    EXPECT_EQ(flash.data[0x3FFFFFF], 0x5A);
    contents.push_back(0);
    contents.resize(0x4000000 + 3 * 1048576);
    // A marker that differs from both the image's 0x5A and the erased 0xFF, so a copy or an erase
    // before the size check would be noticed.
    flash.data[0] = 0;
    auto error = flash.fill(contents);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, "flash image is 67 MB, larger than the 64 MB device");
    EXPECT_EQ(flash.data[0], 0);  // nothing copied
}

}  // namespace
}  // namespace quillan
