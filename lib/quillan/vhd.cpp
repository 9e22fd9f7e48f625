/*
 * Turns a disk size into a cylinder/head/sector geometry, builds a 512-byte footer around it and
 * puts that footer directly behind the store's data. write_footer uses store.size() both as the
 * position and as the size described, then syncs; the first error ends it and is returned.
 */
#include "quillan/vhd.h"

#include <algorithm>
#include <span>
#include <string_view>

namespace quillan::vhd {

namespace {

// The cap keeps the cylinder count within its 16-bit field; larger disks all report this geometry.
constexpr u64 kLargestSectors = 65535ull * 16 * 255;
constexpr u64 kLargeDiskSectors = 65535ull * 16 * 63;

void put_be(std::span<u8> bytes, std::size_t at, u64 value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) bytes[at + i] = u8(value >> (8 * (width - 1 - i)));
}

void put_text(std::span<u8> bytes, std::size_t at, std::string_view text) {
    std::copy(text.begin(), text.end(), bytes.begin() + std::ptrdiff_t(at));
}

}  // namespace

Chs geometry(u64 size) {
    const u64 total = std::min(size / fat32::kSectorSize, kLargestSectors);
    u64 sectors = 0;
    u64 heads = 0;
    u64 cylinder_heads = 0;
    if (total >= kLargeDiskSectors) {
        sectors = 255;
        heads = 16;
        cylinder_heads = total / sectors;
    } else {
        sectors = 17;
        // For 64 MiB, 131072 sectors / 17 = 7710, which needs 8 heads and gives 963 cylinders. The
        // divisions round down, so the geometry can cover slightly less than the disk.
        cylinder_heads = total / sectors;
        heads = std::max<u64>((cylinder_heads + 1023) / 1024, 4);
        if (cylinder_heads >= heads * 1024 || heads > 16) {
            sectors = 31;
            heads = 16;
            cylinder_heads = total / sectors;
        }
        if (cylinder_heads >= heads * 1024) {
            sectors = 63;
            heads = 16;
            cylinder_heads = total / sectors;
        }
    }
    return Chs{u16(cylinder_heads / heads), u8(heads), u8(sectors)};
}

std::array<u8, kFooterSize> footer(u64 size) {
    std::array<u8, kFooterSize> f{};
    put_text(f, 0, "conectix");
    put_be(f, 8, 0x00000002, 4);
    put_be(f, 12, 0x00010000, 4);
    put_be(f, 16, ~u64{0}, 8);  // a fixed disk has no dynamic header
    put_text(f, 28, "mirl");
    put_be(f, 32, 0x00010000, 4);
    put_text(f, 36, "Wi2k");
    put_be(f, 40, size, 8);
    put_be(f, 48, size, 8);
    const Chs chs = geometry(size);
    put_be(f, 56, chs.cylinders, 2);
    f[58] = chs.heads;
    f[59] = chs.sectors_per_track;
    put_be(f, 60, 2, 4);
    put_text(f, 68, "MirletHD");
    put_be(f, 76, size, 8);
    // The checksum is the complement of the byte sum taken while its own field at 64 is still
    // zero, so every other field must be filled in before this.
    u32 sum = 0;
    for (u8 byte : f) sum += byte;
    put_be(f, 64, ~sum, 4);
    return f;
}

std::optional<std::string> write_footer(fat32::Store& store) {
    if (auto error = store.write_past_end(store.size(), footer(store.size()))) return error;
    if (auto error = store.sync()) return "cannot write the disk footer: " + *error;
    return std::nullopt;
}

}  // namespace quillan::vhd
