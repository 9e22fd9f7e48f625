#include "quillan/provision.h"

#include "quillan/host_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace quillan {

namespace {

constexpr std::uint32_t kMiB = 1u << 20;

// Text beyond 255 characters is cut off. The arguments pass through C varargs, so each must match
// its conversion exactly; hence the casts to unsigned long long for %llu.
std::string format(const char* pattern, auto... values) {
    char text[256];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// Assembles the word least significant byte first. There is no bounds check: the caller must
// ensure that at + 4 does not exceed the size.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
           std::uint32_t(bytes[at + 3]) << 24;
}

// Low byte first, mirroring read_u32: 0x45464748 is stored as 48 47 46 45.
void write_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = std::uint8_t(value >> (8 * i));
}

// Does no range check, so callers must prove that the record fits first. Where records overlap,
// the later one wins.
void copy_record(std::vector<std::uint8_t>& flash, std::uint64_t offset, const ce_image::Record& record) {
    std::copy(record.data.begin(), record.data.end(), flash.begin() + std::ptrdiff_t(offset));
}

std::optional<std::string> place_bootloader(FlashImage& image, const ce_image::CeImage& bootloader) {
    for (const ce_image::Record& record : bootloader.records) {
        // An address below the image start wraps to a huge offset and is refused below; the
        // end is computed in 64 bits so that the wrap cannot bring it back into range.
        const std::uint32_t offset = record.address - bootloader.start;
        const std::uint64_t end = std::uint64_t(offset) + record.data.size();
        if (end > kImageHeaderOffset)
            return format(
                "bootloader record at 0x%08x reaches flash offset 0x%llx, which would overwrite the "
                "image header at 0x%x",
                record.address, static_cast<unsigned long long>(end), kImageHeaderOffset);
        copy_record(image.data, offset, record);
        image.bootloader_bytes += record.data.size();
    }
    return std::nullopt;
}

std::optional<std::string> place_kernel(FlashImage& image, const ce_image::CeImage& kernel, bool keep_virtual_start) {
    // The scan below is seeded from front(), which needs at least one record.
    if (kernel.records.empty()) return "the kernel image has no records";

    std::uint32_t lowest = kernel.records.front().address;
    std::uint32_t highest_end = 0;
    for (const ce_image::Record& record : kernel.records) {
        lowest = std::min(lowest, record.address);
        highest_end = std::max(highest_end, std::uint32_t(record.address + record.data.size()));
    }
    // Testing the lowest address is enough: if it has bit 31 set, so does every higher one, and
    // the subtraction in the next loop cannot wrap.
    if ((lowest & kKernelWindow) == 0) return format("kernel record at 0x%08x is below the flash window", lowest);

    for (const ce_image::Record& record : kernel.records) {
        const std::uint32_t offset = record.address - kKernelWindow;
        if (std::uint64_t(offset) + record.data.size() > image.data.size())
            return format("kernel record at 0x%08x runs past the end of a %zu MB device", record.address,
                          image.data.size() / kMiB);
        // Anything lower would land on the header or the bootloader area.
        if (offset < kKernelFlashOffset)
            return format("kernel record at 0x%08x maps to flash offset 0x%x, below the expected start of 0x%x",
                          record.address, offset, kKernelFlashOffset);
        copy_record(image.data, offset, record);
        image.kernel_bytes += record.data.size();
    }

    ImageHeader header;
    // Records spanning 0x80041000 to 0x80141000 give start 0x00041000, or 0x80041000 when the
    // virtual start is kept, and length 0x100000. The length covers gaps between records, which
    // stay 0xFF, so it can differ from kernel_bytes.
    header.start = keep_virtual_start ? lowest : lowest & ~kKernelWindow;
    header.length = highest_end - lowest;
    write_u32(image.data, kImageHeaderOffset, header.id);
    write_u32(image.data, kImageHeaderOffset + 4, header.start);
    write_u32(image.data, kImageHeaderOffset + 8, header.length);
    image.header = header;
    return std::nullopt;
}

}  // namespace

std::variant<FlashImage, std::string> build_flash_image(std::size_t device_size, const ce_image::CeImage& bootloader,
                                                        const ce_image::CeImage* kernel, bool keep_virtual_start) {
    // The layout needs the bootloader area and the header; any real device is far larger.
    if (device_size < kKernelFlashOffset)
        return format("a flash of %zu bytes has no room for the image header at 0x%x", device_size, kImageHeaderOffset);

    FlashImage image;
    image.data.assign(device_size, 0xFF);
    if (auto failure = place_bootloader(image, bootloader)) return *failure;
    if (kernel)
        if (auto failure = place_kernel(image, *kernel, keep_virtual_start)) return *failure;
    return image;
}

void print_flash_layout(std::ostream& out, const FlashImage& image) {
    out << format("  bootloader   %9llu bytes at flash 0x00000000\n",
                  static_cast<unsigned long long>(image.bootloader_bytes));
    if (image.kernel_bytes == 0 || !image.header) {
        // Also said for a kernel whose records are all empty, although its header was written.
        out << "  no kernel given, so the image header is left erased\n";
        return;
    }
    out << format("  image header        12 bytes at flash 0x%08x   id 0x%08x start 0x%08x length 0x%08x\n",
                  kImageHeaderOffset, image.header->id, image.header->start, image.header->length);
    out << format("  kernel       %9llu bytes at flash 0x%08x\n", static_cast<unsigned long long>(image.kernel_bytes),
                  kKernelFlashOffset);
}

// The image is written beside the target and renamed over it only once it is whole, so that a
// failed or interrupted save (a full disk, the process killed) leaves the image saved earlier
// as it was.
std::optional<std::string> save_flash_image(const FlashImage& image, const std::filesystem::path& path) {
    return replace_file(path, image.data);
}

void print_saved_image_header(std::ostream& out, std::span<const std::uint8_t> file) {
    if (file.size() >= kImageHeaderOffset + kImageHeaderSize && read_u32(file, kImageHeaderOffset) == kImageHeaderId)
        out << format("  image header: start 0x%08x length 0x%08x\n", read_u32(file, kImageHeaderOffset + 4),
                      read_u32(file, kImageHeaderOffset + 8));
    else out << "  no valid image header; the bootloader will find no kernel\n";
}

std::optional<std::string> check_flash_image_size(std::uint64_t image_size) {
    // A file of exactly 0x4000000 bytes still fits.
    if (image_size <= kFlashDeviceSize) return std::nullopt;
    return format("flash image is %llu MB, larger than the %zu MB device",
                  static_cast<unsigned long long>(image_size / kMiB), kFlashDeviceSize / kMiB);
}

}  // namespace quillan
