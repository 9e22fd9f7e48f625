// The machine's keyboard: a matrix of 12 scan rows by 8 columns behind the CPLD's scan
// register. Keys are named by Windows virtual-key codes. The guest selects a row by writing
// its number and reads back one byte with a bit set for every key down in it; the counters
// tell the run loop when the guest has seen a key it holds down.
#pragma once

#include <array>
#include <optional>

#include "quillan/types.h"

namespace quillan {

struct Keyboard {
    static constexpr unsigned kRows = 12;
    static constexpr unsigned kColumns = 8;
    // Writing this row number (or anything above it) deselects; this one also counts as a
    // request for every row at once.
    static constexpr u8 kAllRows = 12;

    // The key at each row and column (row-major), 0 where the matrix has none. F2 is wired
    // twice; lookups find the first, so row 3 column 7 never goes down.
    static constexpr std::array<std::array<u8, kColumns>, kRows> kMap = {{
        {0x00, 0x00, 0x72, 0x5A, 0x31, 0x51, 0x00, 0x00},  // F3 Z 1 Q
        {0x70, 0x00, 0x00, 0x71, 0x1B, 0xA1, 0xA0, 0xA2},  // F1 F2 Esc rShift lShift lCtrl
        {0x20, 0x00, 0x00, 0x43, 0x33, 0x45, 0x53, 0x00},  // Space C 3 E S
        {0x00, 0x00, 0x00, 0x58, 0x32, 0x57, 0x41, 0x71},  // X 2 W A F2
        {0x00, 0x00, 0x00, 0x42, 0x35, 0x54, 0x46, 0x00},  // B 5 T F
        {0x09, 0x00, 0x00, 0x56, 0x34, 0x52, 0x44, 0x00},  // Tab V 4 R D
        {0x2E, 0x25, 0xDB, 0x4D, 0x37, 0x55, 0x48, 0x00},  // Del Left [ M 7 U H
        {0xC0, 0x00, 0x00, 0x4E, 0x36, 0x59, 0x47, 0x00},  // ` N 6 Y G
        {0x00, 0x27, 0xDC, 0xBE, 0x39, 0x4F, 0x4B, 0x00},  // Right \ . 9 O K
        {0x00, 0x28, 0xDD, 0xBC, 0x38, 0x49, 0x4A, 0x00},  // Down ] , 8 I J
        {0x00, 0x08, 0x0D, 0xA5, 0xBD, 0xBB, 0xBA, 0x00},  // Bksp Enter rAlt - = ;
        {0xA4, 0x26, 0xDE, 0xBF, 0x30, 0x50, 0x4C, 0x00},  // lAlt Up ' / 0 P L
    }};

    std::optional<u8> selected;         // the row the guest selected
    std::array<u8, kRows> down{};       // per map row: bit c = the key at column c is held
    u64 hits = 0;                       // scan reads that found a key down
    std::array<u64, kRows> row_hits{};  // the same, per guest row number
    u64 all_rows = 0;                   // writes of kAllRows to the scan register
    u64 scan_reads = 0;                 // reads of the scan register

    // Holds (down) or lets go of a key. False, changing nothing, for a key the matrix lacks.
    bool set_key(u8 code, bool is_down);
    // How often the guest has found a key down in the row that shows this key, or nothing
    // for a key the matrix lacks. A held key has been seen once this has moved on.
    std::optional<u64> scans_of(u8 code) const;
    // Every key up (a machine reset, or the keyboard handed back to the host).
    void clear() { down.fill(0); }

    // The scan register, as the CPLD passes its accesses on.
    u8 scan_read();
    void scan_write(u16 value);

    // The row and column of the first position holding the code; nothing for 0 or a code
    // the matrix lacks.
    struct Position {
        unsigned row;
        unsigned column;
    };
    static std::optional<Position> find(u8 code);
    // The scan rows are wired in swapped pairs: guest row r shows map row r ^ 1.
    static constexpr unsigned paired(unsigned row) { return row ^ 1u; }
};

}  // namespace quillan
