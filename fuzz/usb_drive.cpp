// A USB drive image as the host side meets it (the user's file, or what the guest left on
// it): a formatted 64 MiB volume of which the first 3 MiB are kept (the tables and the first
// clusters; the rest reads as zero) with the input laid over its partition table, boot
// sector, first FAT sector and root directory; the FAT layer then lists, reads, writes and
// removes files on it. The rest of the input goes to the mass-storage device over the same
// image as bulk-only command wrappers and data, 64 bytes a packet.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quillan/fat32.h"
#include "quillan/fatfile.h"
#include "quillan/usbdisk.h"

namespace {

using ints::u8;
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kBoot = 2048 * 512;
constexpr std::uint64_t kFat = kBoot + 32 * 512;

const std::vector<u8>& blank_volume() {
    static const std::vector<u8> bytes = [] {
        quillan::fat32::Store store = quillan::fat32::Store::in_memory(64 * kMiB);
        (void)quillan::fat32::format(store, "MIRLET");
        return std::vector<u8>(store.memory().begin(), store.memory().begin() + std::ptrdiff_t(3 * kMiB));
    }();
    return bytes;
}

// Takes the next `count` bytes of the input (fewer at its end).
std::span<const u8> take(std::span<const u8>& input, std::size_t count) {
    const std::span<const u8> part = input.first(std::min(count, input.size()));
    input = input.subspan(part.size());
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const u8> input(data, size);
    std::vector<u8> image = blank_volume();
    // The partition entry and signature, the boot sector's fields, the first FAT sector and
    // the root directory's first sector, each overlaid by the next part of the input.
    const std::uint64_t fat_sectors = image[kBoot + 36] | image[kBoot + 37] << 8 | image[kBoot + 38] << 16;
    const std::uint64_t root = kFat + 2 * fat_sectors * 512;  // cluster 2
    for (const auto& [at, length] :
         {std::pair<std::uint64_t, std::size_t>{446, 66}, {kBoot, 90}, {kFat, 512}, {root, 512}}) {
        const std::span<const u8> part = take(input, length);
        std::copy(part.begin(), part.end(), image.begin() + std::ptrdiff_t(at));
    }
    quillan::fat32::Store store = quillan::fat32::Store::in_memory(std::move(image));
    auto opened = quillan::fatfile::Volume::open(std::move(store));
    if (auto* volume = std::get_if<quillan::fatfile::Volume>(&opened)) {
        for (const quillan::fatfile::Entry& entry : volume->list()) {
            (void)volume->read_file(entry);
            (void)volume->read_file_checked(entry);
        }
        const std::span<const u8> name = take(input, 40);
        const std::span<const u8> contents = take(input, 2000);
        (void)volume->create(std::string(name.begin(), name.end()), contents);
        const auto listed = volume->list();
        if (!listed.empty()) volume->remove(listed.front());
        (void)volume->list();
    }

    quillan::UsbDisk disk(quillan::fat32::Store::in_memory(std::vector<u8>(blank_volume())));
    while (!input.empty()) {
        const u8 what = take(input, 1)[0];
        if (what & 1) {
            (void)disk.bulk_in(1, std::size_t(what) * 64);
        } else if (what & 8) {
            // A control request: eight bytes of setup.
            std::array<u8, 8> setup{};
            const std::span<const u8> part = take(input, 8);
            std::copy(part.begin(), part.end(), setup.begin());
            (void)disk.control(setup, {});
        } else {
            // A packet of 31 bytes (a command wrapper, signed as one when asked) or of 64.
            const std::span<const u8> part = take(input, what & 2 ? 31 : 64);
            std::vector<u8> packet(part.begin(), part.end());
            if (what & 4 && packet.size() >= 4) std::copy_n("USBC", 4, packet.begin());
            disk.bulk_out(2, packet);
        }
    }
    (void)disk.summary();
    return 0;
}
