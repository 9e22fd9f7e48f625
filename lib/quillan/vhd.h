// The fixed-VHD footer that follows the USB drive's disk in its image file, so that the same
// file is a raw disk here and a fixed VHD that a Windows host can attach.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "quillan/fat32.h"
#include "quillan/types.h"

namespace quillan::vhd {

inline constexpr u64 kFooterSize = 512;

// The cylinder/head/sector geometry the VHD format gives a disk of `size` bytes.
struct Chs {
    u16 cylinders = 0;
    u8 heads = 0;
    u8 sectors_per_track = 0;
};
Chs geometry(u64 size);

// The footer of a fixed disk of `size` bytes (big-endian fields, checksummed).
std::array<u8, kFooterSize> footer(u64 size);

// Writes the footer just past the store's disk and flushes a file-backed store.
std::optional<std::string> write_footer(fat32::Store& store);

}  // namespace quillan::vhd
