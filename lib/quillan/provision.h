// Building the NOR flash contents the way a factory install leaves them: the bootloader at
// the bottom, a 12-byte image header that tells the bootloader where the kernel lies, the
// Windows CE kernel above it, and every other byte erased (0xFF).
//
//   0x00000  bootloader records, each at (address - bootloader start), below 0x40000
//   0x40000  image header: id 0x45464748 ("HGFE"), kernel start, kernel length
//   0x41000  kernel records, each at (address - 0x80000000), up to the end of the device
//
// A flash image file is exactly these bytes, with no header of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ce_image/ceromfs.h"

namespace quillan {

inline constexpr std::size_t kFlashDeviceSize = 0x4000000;  // 64 MiB
inline constexpr std::uint32_t kImageHeaderOffset = 0x40000;
inline constexpr std::uint32_t kImageHeaderSize = 12;
inline constexpr std::uint32_t kImageHeaderId = 0x45464748;
inline constexpr std::uint32_t kKernelFlashOffset = 0x41000;
// The kernel's records are linked for the cached virtual window that maps flash at 0.
inline constexpr std::uint32_t kKernelWindow = 0x80000000;

struct ImageHeader {
    std::uint32_t id = kImageHeaderId;
    std::uint32_t start = 0;
    std::uint32_t length = 0;
    bool operator==(const ImageHeader&) const = default;
};

struct FlashImage {
    std::vector<std::uint8_t> data;      // exactly the device size
    std::uint64_t bootloader_bytes = 0;  // bootloader data bytes placed
    std::uint64_t kernel_bytes = 0;      // kernel data bytes placed; 0 without a kernel
    std::optional<ImageHeader> header;   // written at 0x40000 when a kernel was given
};

// Lays out the bootloader and, when `kernel` is not null, the kernel. `keep_virtual_start` leaves bit 31 in
// the header's start address, for a machine entered at the image's virtual address. Returns
// the image, or a one-line message saying which record does not fit.
std::variant<FlashImage, std::string> build_flash_image(std::size_t device_size, const ce_image::CeImage& bootloader,
                                                        const ce_image::CeImage* kernel, bool keep_virtual_start);

// The layout lines of the provisioning report: the bootloader line, then either the image
// header and kernel lines or the note that the header stays erased.
void print_flash_layout(std::ostream& out, const FlashImage& image);

// Writes the image out as a flash image file (the raw bytes), replacing the file at `path` only
// once the new one is whole. Returns the system's error text when it cannot be written whole;
// the file at `path` is then left as it was.
std::optional<std::string> save_flash_image(const FlashImage& image, const std::filesystem::path& path);

// For a flash image file made earlier: the header line when the file carries a valid image
// header, else the note that the bootloader will find no kernel.
void print_saved_image_header(std::ostream& out, std::span<const std::uint8_t> file);

// Refuses an image that would not fit the 64 MiB device; a shorter one is fine (the top of
// the flash stays erased).
std::optional<std::string> check_flash_image_size(std::uint64_t image_size);

}  // namespace quillan
