// Reads just enough of the machine's card image to list the root directory of its first FAT
// volume, so the wizard can tell whether the machine has finished setting up its flash disk
// without running anything. The emulator may still be writing the file: whatever cannot be
// made sense of counts as not ready yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace wizard {

// The image cannot be read as a formatted disk (yet); what() is a short reason.
struct NotReady : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The folder the machine's software makes in the root of its flash disk on its first full start.
inline constexpr const char* kReadyFolder = "GENERAL";

// Partition types that hold an inner partition table.
bool is_extended_partition(std::uint8_t type);

// The first sector of the first volume in the image's partition table, inner tables of
// extended partitions included. Throws NotReady.
std::uint64_t first_volume_sector(const std::filesystem::path& path);

struct DirectoryEntry {
    std::string name;  // base and extension joined with a dot, trailing spaces removed
    bool is_directory = false;
};

// The raw root directory of the first FAT volume of an image (FAT12, FAT16 or FAT32; for FAT32
// only the first cluster of the root).
class RootDirectory {
public:
    // Throws NotReady when the image holds no formatted volume or cannot be read.
    explicit RootDirectory(const std::filesystem::path& path);

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    // The short names in the root, directories included, in directory order.
    std::vector<std::string> names() const;
    std::vector<DirectoryEntry> entries() const;

private:
    std::vector<std::uint8_t> bytes_;
};

// True when the root of the image holds the folder GENERAL (any case); false on every failure.
bool is_ready(const std::filesystem::path& path);

}  // namespace wizard
