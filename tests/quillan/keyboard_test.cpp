#include "quillan/keyboard.h"

#include <gtest/gtest.h>

#include "quillan/cpld.h"

namespace quillan {
namespace {

constexpr u32 kPc = 0xA0000000;

// Selects guest row `row` and reads it back, as a keyboard driver does.
u8 scan_row(Keyboard& keyboard, u8 row) {
    keyboard.scan_write(row);
    return keyboard.scan_read();
}

TEST(KeyboardTest, EveryMappedKeyShowsInItsPairedRowOnly) {
    for (unsigned row = 0; row < Keyboard::kRows; ++row) {
        for (unsigned column = 0; column < Keyboard::kColumns; ++column) {
            const u8 code = Keyboard::kMap[row][column];
            if (code == 0) continue;
            Keyboard keyboard;
            ASSERT_TRUE(keyboard.set_key(code, true)) << std::hex << int(code);
            // The place comes from find, not from the loop, because a code may sit in two cells:
            // 0x71 is met twice in the map, yet its bit shows at the first place.
            const auto at = Keyboard::find(code);
            ASSERT_TRUE(at);
            for (u8 guest_row = 0; guest_row < Keyboard::kRows; ++guest_row) {
                // For 0x5A, at map row 0 column 3, guest row 1 gives 1 ^ 1 = 0 and expects 1 << 3
                // = 0x08; the other guest rows expect 0.
                const u8 expected = (guest_row ^ 1u) == at->row ? u8(1u << at->column) : 0;
                EXPECT_EQ(scan_row(keyboard, guest_row), expected)
                    << "key " << std::hex << int(code) << " guest row " << std::dec << int(guest_row);
            }
        }
    }
}

TEST(KeyboardTest, KeysLandWhereTheMapSays) {
    struct Case {
        u8 code;
        unsigned map_row;
        u8 bits;
    };
    const Case cases[] = {
        {0x5A, 0, 0x08},   // Z
        {0x71, 1, 0x08},   // F2: the first of its two places, never row 3 column 7
        {0x70, 1, 0x01},   // F1
        {0xA5, 10, 0x08},  // right Alt, FUNCTION
        {0x4C, 11, 0x40},  // L
        {0x20, 2, 0x01},   // Space
    };
    for (const Case& c : cases) {
        Keyboard keyboard;
        ASSERT_TRUE(keyboard.set_key(c.code, true));
        for (unsigned row = 0; row < Keyboard::kRows; ++row)
            EXPECT_EQ(keyboard.down[row], row == c.map_row ? c.bits : 0) << std::hex << int(c.code) << " row " << row;
        ASSERT_TRUE(keyboard.set_key(c.code, false));
        EXPECT_EQ(keyboard.down, (std::array<u8, Keyboard::kRows>{}));
    }
}

TEST(KeyboardTest, ZIsReadFromGuestRowOneNotRowZero) {
    Keyboard keyboard;
    keyboard.set_key(0x5A, true);
    EXPECT_EQ(scan_row(keyboard, 1), 0x08);
    EXPECT_EQ(scan_row(keyboard, 0), 0x00);
}

TEST(KeyboardTest, CodesTheMatrixLacksChangeNothing) {
    // 0x00 marks an empty cell in kMap, so it must be refused and not matched to such a cell.
    for (u8 code : {u8(0x99), u8(0x00), u8(0x7A), u8(0xFF)}) {
        Keyboard keyboard;
        EXPECT_FALSE(keyboard.set_key(code, true)) << std::hex << int(code);
        EXPECT_EQ(keyboard.down, (std::array<u8, Keyboard::kRows>{}));
        // No value means the matrix lacks the key; a mapped key whose row was not read yet gives 0
        // instead.
        EXPECT_EQ(keyboard.scans_of(code), std::nullopt);
    }
}

TEST(KeyboardTest, ScansOfCountsTheReadsThatSawTheKeysRow) {
    Keyboard keyboard;
    keyboard.set_key(0x5A, true);
    EXPECT_EQ(keyboard.scans_of(0x5A), 0u);
    // One selection serves both reads, since reading does not drop it. row_hits is indexed by
    // guest row, so reads of map row 0 land in row_hits[1].
    keyboard.scan_write(1);
    keyboard.scan_read();
    keyboard.scan_read();
    EXPECT_EQ(keyboard.row_hits[1], 2u);
    EXPECT_EQ(keyboard.scans_of(0x5A), 2u);
    EXPECT_EQ(keyboard.scans_of(0x51), 2u);  // Q shares the row
    EXPECT_EQ(keyboard.scans_of(0x70), 0u);  // F1's row is read through guest row 0
    EXPECT_EQ(keyboard.hits, 2u);
    EXPECT_EQ(keyboard.scan_reads, 2u);
}

TEST(KeyboardTest, SelectionAndItsCounters) {
    struct Case {
        u16 written;
        bool selects;
        u64 all_rows;
    };
    // clang-format off
    const Case cases[] = {
        {0, true, 0}, {11, true, 0}, {12, false, 1}, {13, false, 0}, {0xFF, false, 0},
        {0x010C, false, 1},  // only the low byte is decoded
        {0x0101, true, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        Keyboard keyboard;
        keyboard.set_key(0x20, true);
        keyboard.set_key(0x70, true);
        // Guest row 3 reads map row 2, where 0x20 is held. If a write that selects nothing left
        // this row selected, the later read would count a hit.
        keyboard.scan_write(3);
        keyboard.scan_write(c.written);
        EXPECT_EQ(keyboard.selected.has_value(), c.selects) << c.written;
        EXPECT_EQ(keyboard.all_rows, c.all_rows) << c.written;
        keyboard.scan_read();
        EXPECT_EQ(keyboard.scan_reads, 1u);
        if (!c.selects) {
            EXPECT_EQ(keyboard.hits, 0u) << c.written;
            EXPECT_EQ(keyboard.row_hits, (std::array<u64, Keyboard::kRows>{}));
        }
    }
}

TEST(KeyboardTest, NothingSelectedReadsZeroAndCountsOnlyTheRead) {
    Keyboard keyboard;
    keyboard.set_key(0x5A, true);
    EXPECT_EQ(keyboard.scan_read(), 0);
    EXPECT_EQ(keyboard.hits, 0u);
    EXPECT_EQ(keyboard.scan_reads, 1u);
}

TEST(KeyboardTest, ClearLetsEveryKeyUpAndKeepsTheCounters) {
    Keyboard keyboard;
    keyboard.set_key(0x5A, true);
    keyboard.set_key(0x4C, true);
    scan_row(keyboard, 1);
    keyboard.clear();
    EXPECT_EQ(keyboard.down, (std::array<u8, Keyboard::kRows>{}));
    // This read finds nothing down, so it adds to scan_reads but not to hits.
    EXPECT_EQ(scan_row(keyboard, 1), 0);
    EXPECT_EQ(keyboard.hits, 1u);
    EXPECT_EQ(keyboard.scan_reads, 2u);
}

TEST(KeyboardTest, TheCpldScanRegisterReachesTheMatrix) {
    Cpld cpld;
    cpld.keyboard.set_key(0x5A, true);
    cpld.write(Cpld::kKeyboardScan, 1, kPc);
    EXPECT_EQ(cpld.read(Cpld::kKeyboardScan, kPc), 0x0008);
    // 12 is one past the last row that can be selected, so the next read gives 0 although the key
    // is still down.
    cpld.write(Cpld::kKeyboardScan, 12, kPc);
    EXPECT_EQ(cpld.read(Cpld::kKeyboardScan, kPc), 0);
    EXPECT_EQ(cpld.keyboard.all_rows, 1u);
    EXPECT_EQ(cpld.keyboard.scan_reads, 2u);
    EXPECT_EQ(cpld.keyboard.hits, 1u);
    EXPECT_EQ(cpld.log.at(Cpld::kKeyboardScan).reads, 2u);
}

}  // namespace
}  // namespace quillan
