// The byte store behind a disk image, and the FAT32 layout the machine's removable drive is
// made with: one MBR partition starting at sector 2048 holding an empty FAT32 file system.
// The image file may carry a fixed-VHD footer past the disk; `open` keeps it out.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillan/types.h"

namespace quillan::fat32 {

inline constexpr u64 kSectorSize = 512;
inline constexpr u64 kPartitionStart = 2048;  // sectors
inline constexpr u32 kVolumeId = 0x4D495231;

// The bytes of a disk: an open image file (closed when the store is dropped) or a buffer in
// memory. Offsets are bytes from the start of the disk.
class Store {
public:
    // A disk in memory of `size` zero bytes.
    static Store in_memory(u64 size);
    static Store in_memory(std::vector<u8> bytes);

    Store(Store&& other) noexcept;
    Store& operator=(Store&& other) noexcept;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    // The bytes that belong to the disk; a footer beyond them is not part of it.
    u64 size() const { return size_; }
    bool file_backed() const { return fd_ >= 0; }

    // Exactly `count` bytes; bytes past the end of the disk, or that the host fails to
    // deliver, read as zero.
    std::vector<u8> read(u64 offset, u64 count) const;
    // Writes within the disk. A write that would run past the end is dropped whole (a memory
    // store keeps the part that fits); host errors are ignored.
    void write(u64 offset, std::span<const u8> bytes);
    // Writes even beyond the disk's end (a memory store grows, zero-filling any gap).
    std::optional<std::string> write_past_end(u64 offset, std::span<const u8> bytes);
    // As read and write, for callers that must not take a host failure for data: fills
    // `bytes` from `offset`, or writes them there, and returns the host's reason when it could
    // not. Bytes past the end of the disk read as zero; a write must lie within the disk.
    std::optional<std::string> read_into(u64 offset, std::span<u8> bytes) const;
    std::optional<std::string> write_checked(u64 offset, std::span<const u8> bytes);
    // Pushes a file-backed store's data to the host device.
    std::optional<std::string> sync();

    // The whole buffer of a memory store (empty for a file-backed one).
    const std::vector<u8>& memory() const { return memory_; }

private:
    friend std::variant<Store, std::string> create_sparse(const std::string& path, u64 size);
    friend std::variant<Store, std::string> open(const std::string& path);
    Store(int fd, u64 size) : fd_(fd), size_(size) {}
    explicit Store(std::vector<u8> bytes);

    int fd_ = -1;
    u64 size_ = 0;
    std::vector<u8> memory_;
};

// Creates (or truncates) the image file, sized `size` + 512 bytes without writing anything
// (room for a footer), and returns a store of `size` bytes.
std::variant<Store, std::string> create_sparse(const std::string& path, u64 size);
// Opens an existing image file; a fixed-VHD footer at its end is left out of the disk.
std::variant<Store, std::string> open(const std::string& path);

// Sectors per cluster for a disk of `size` bytes.
u32 sectors_per_cluster(u64 size);

// The layout `format` chooses for a disk, or why the disk cannot hold one.
struct Geometry {
    u32 sectors_per_cluster = 0;  // C
    u32 fat_sectors = 0;          // F
    u32 partition_sectors = 0;    // P
    u32 clusters = 0;             // N
};
std::variant<Geometry, std::string> geometry(u64 size);

// Lays down the partition table and an empty FAT32 file system labelled `label`. Meant for
// a store that reads as zero wherever it writes nothing (fresh from create_sparse).
std::optional<std::string> format(Store& store, std::string_view label);

// The 11-byte label field: the label's first 11 bytes, a-z upper-cased, padded with spaces.
std::array<u8, 11> label_bytes(std::string_view label);

}  // namespace quillan::fat32
