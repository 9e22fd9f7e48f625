// Finding and setting DWORD values in the ROM registry of a Windows CE kernel image, without
// parsing the registry as a whole: a value record is recognised by the header fields in front
// of its UTF-16LE name and the terminator behind it.
//
// A record as the finder sees it (little-endian u16 fields):
//   +0 size, +2 always 2, +4 value type (1 string, 4 DWORD), +6 name length in characters
//   with the terminator, +8 data length in bytes, +10 the name and a zero character, then
//   the data. Only the type, the two lengths and the terminator are checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string_view>
#include <vector>

namespace quillan {

struct DwordValue {
    std::size_t record = 0;    // offset of the record's first byte
    std::size_t value_at = 0;  // offset of the 4-byte value
    std::uint32_t value = 0;   // the value found there before any change
    bool operator==(const DwordValue&) const = default;
};

// The first DWORD value called `name` (UTF-8, encoded as UTF-16LE for the search) at or after
// offset `from`. An empty name finds nothing.
std::optional<DwordValue> find_dword_from(std::span<const std::uint8_t> image, std::string_view name, std::size_t from);

// Writes `value` into every DWORD value called `name`; returns them as they were before, in
// image order.
std::vector<DwordValue> set_all_dwords(std::span<std::uint8_t> image, std::string_view name, std::uint32_t value);

// The provisioning step that lets Windows CE partition and format a blank disk by itself:
// AutoPart and AutoFormat are set to 1 in every storage profile. Reports what it did on `out`,
// and a value it could not find on `err`; neither outcome is a failure.
void enable_auto_format(std::span<std::uint8_t> image, std::ostream& out, std::ostream& err);

}  // namespace quillan
