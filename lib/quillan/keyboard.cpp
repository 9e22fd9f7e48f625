/*
 * Keeps the held keys as one bit mask per map row and serves the guest's scan register from them:
 * a write selects a row, and a later read returns that row's mask and counts what it found.
 */
#include "quillan/keyboard.h"

namespace quillan {

std::optional<Keyboard::Position> Keyboard::find(u8 code) {
    if (code == 0) return std::nullopt;
    for (unsigned row = 0; row < kRows; ++row) {
        for (unsigned column = 0; column < kColumns; ++column) {
            if (kMap[row][column] == code) return Position{row, column};
        }
    }
    return std::nullopt;
}

bool Keyboard::set_key(u8 code, bool is_down) {
    const auto at = find(code);
    if (!at) return false;
    const u8 bit = static_cast<u8>(1u << at->column);
    if (is_down) down[at->row] |= bit;
    else down[at->row] &= static_cast<u8>(~bit);
    return true;
}

std::optional<u64> Keyboard::scans_of(u8 code) const {
    const auto at = find(code);
    if (!at) return std::nullopt;
    // Counts are kept per guest row, so the key's map row is paired first: Esc on map row 1 is
    // counted under guest row 0.
    return row_hits[paired(at->row)];
}

u8 Keyboard::scan_read() {
    ++scan_reads;
    if (!selected) return 0;
    const u8 bits = down[paired(*selected)];
    if (bits == 0) return 0;
    ++hits;
    ++row_hits[*selected];
    return bits;
}

void Keyboard::scan_write(u16 value) {
    const u8 row = static_cast<u8>(value);  // the register decodes the low byte
    if (row == kAllRows) ++all_rows;
    if (row < kRows) selected = row;
    else selected.reset();
}

}  // namespace quillan
