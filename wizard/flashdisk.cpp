/*
 * Reads the root directory of the FAT volume inside a card image to tell whether the machine has
 * made its folder there yet. is_ready builds a RootDirectory, whose constructor finds the volume
 * through the partition table, works out the layout from the boot sector and loads the raw
 * directory into bytes_; entries then decodes those bytes. Each read opens the image afresh and
 * throws NotReady if the data is not there, which is_ready turns into false.
 */
#include "wizard/flashdisk.h"

#include <algorithm>
#include <cctype>
#include <fstream>

namespace wizard {

namespace {

constexpr std::uint64_t kSector = 512;

// Little-endian: the bytes 00 02 give 0x0200, or 512. The caller must make sure that at + 1 lies
// inside the buffer.
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    // Each byte is widened before shifting; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Exactly `size` bytes at `offset`, or NotReady: a short read means the emulator has not
// written that far yet.
std::vector<std::uint8_t> read_at(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t size,
                                  const char* reason) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw NotReady("cannot be opened");
    std::error_code error;
    const std::uint64_t length = std::filesystem::file_size(path, error);
    // Testing offset first keeps length - offset from wrapping below zero. The whole check
    // precedes the allocation, so a nonsense size from a half-written image is refused before
    // memory is reserved for it.
    if (error || offset > length || size > length - offset) throw NotReady(reason);
    std::vector<std::uint8_t> bytes(size);
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    if (static_cast<std::uint64_t>(file.gcount()) != size) throw NotReady(reason);
    return bytes;
}

bool has_signature(const std::vector<std::uint8_t>& sector) {
    return sector.size() >= kSector && sector[510] == 0x55 && sector[511] == 0xAA;
}

struct Partition {
    std::uint8_t type;
    std::uint64_t first_sector;
};

std::vector<Partition> partitions(const std::vector<std::uint8_t>& sector) {
    if (!has_signature(sector)) throw NotReady("no boot signature");
    std::vector<Partition> found;
    // Four 16-byte entries fill bytes 446 to 509, right up to the signature. In each, byte 4 is
    // the type, zero for an unused slot, and bytes 8 to 11 are the first sector.
    for (std::size_t entry = 446; entry < 446 + 4 * 16; entry += 16) {
        const std::uint8_t type = sector[entry + 4];
        if (type != 0) found.push_back({type, u32(sector, entry + 8)});
    }
    return found;
}

}  // namespace

bool is_extended_partition(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

std::uint64_t first_volume_sector(const std::filesystem::path& path) {
    for (const Partition& outer : partitions(read_at(path, 0, kSector, "no boot signature"))) {
        if (!is_extended_partition(outer.type)) return outer.first_sector;
        // The machine lays its card out as one extended partition with the volume inside it.
        std::vector<Partition> inner;
        // The inner table may not be written yet. That rules out this entry only, so the search
        // moves on to the next one.
        try {
            inner = partitions(read_at(path, outer.first_sector * kSector, kSector, "no boot signature"));
        } catch (const NotReady&) {
            continue;
        }
        // The inner start counts from the extended partition's own first sector, so the two are
        // added: 63 outside and 63 inside give sector 126.
        for (const Partition& candidate : inner)
            if (!is_extended_partition(candidate.type)) return outer.first_sector + candidate.first_sector;
    }
    throw NotReady("no volume in the partition table");
}

RootDirectory::RootDirectory(const std::filesystem::path& path) {
    const std::uint64_t base = first_volume_sector(path) * kSector;
    const std::vector<std::uint8_t> boot = read_at(path, base, kSector, "no volume where the partition says");
    if (!has_signature(boot)) throw NotReady("no volume where the partition says");

    const std::uint64_t bytes_per_sector = u16(boot, 11);
    const std::uint64_t sectors_per_cluster = boot[13];
    const std::uint64_t reserved = u16(boot, 14);
    const std::uint64_t fats = boot[16];
    const std::uint64_t root_entries = u16(boot, 17);
    // FAT32 leaves the 16-bit count at 22 zero and keeps a 32-bit one at 36.
    const std::uint64_t sectors_per_fat = u16(boot, 22) != 0 ? u16(boot, 22) : u32(boot, 36);
    if (bytes_per_sector == 0 || sectors_per_cluster == 0 || fats == 0) throw NotReady("not formatted yet");

    // The first byte after the reserved sectors and the FATs. With the volume at sector 8 (base
    // 4096), one reserved sector and one FAT of one sector, it is 4096 + 2 * 512 = 5120.
    const std::uint64_t data = base + (reserved + fats * sectors_per_fat) * bytes_per_sector;
    // FAT12 and FAT16 keep a fixed-size root here, 32 bytes an entry, so 16 entries take 512
    // bytes. FAT32 has a count of zero and names a root cluster instead.
    if (root_entries != 0) {
        bytes_ = read_at(path, data, root_entries * 32, "the root directory is cut short");
        return;
    }
    const std::uint64_t root_cluster = u32(boot, 44);
    // Data clusters are numbered from 2, so cluster 2 sits at data itself. A smaller number would
    // make the subtraction below wrap.
    if (root_cluster < 2) throw NotReady("the root directory is not where a root can be");
    const std::uint64_t cluster_bytes = sectors_per_cluster * bytes_per_sector;
    bytes_ = read_at(path, data + (root_cluster - 2) * cluster_bytes, cluster_bytes, "the root directory is cut short");
}

std::vector<DirectoryEntry> RootDirectory::entries() const {
    std::vector<DirectoryEntry> found;
    const auto part = [&](std::size_t at, std::size_t length) {
        // Latin-1 to UTF-8, then the space padding dropped.
        std::string text;
        for (std::size_t i = at; i < at + length; ++i) {
            const std::uint8_t c = bytes_[i];
            if (c < 0x80) {
                text += static_cast<char>(c);
            } else {
                // Latin-1 from 0x80 up takes two bytes in UTF-8: 0xE9 becomes 0xC3 0xA9.
                text += static_cast<char>(0xC0 | c >> 6);
                text += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        // For a field of nothing but spaces the search gives npos, and npos + 1 is 0, so the whole
        // text is erased.
        text.erase(text.find_last_not_of(' ') + 1);
        return text;
    };
    for (std::size_t at = 0; at + 32 <= bytes_.size(); at += 32) {
        const std::uint8_t first = bytes_[at];
        const std::uint8_t attributes = bytes_[at + 11];
        // A zero first byte marks the end of the used entries; nothing after it is read.
        if (first == 0x00) break;
        // Skips deleted entries (0xE5), long-name pieces (attributes 0x0F) and volume labels (bit
        // 0x08), none of which is a file or folder.
        if (first == 0xE5 || attributes == 0x0F || (attributes & 0x08) != 0) continue;
        std::string name = part(at, 8);
        const std::string extension = part(at + 8, 3);
        // The dot is not stored on disk, so it is added only where there is an extension: GENERAL
        // stays GENERAL.
        if (!extension.empty()) name += "." + extension;
        found.push_back({std::move(name), (attributes & 0x10) != 0});
    }
    return found;
}

std::vector<std::string> RootDirectory::names() const {
    std::vector<std::string> found;
    // entries returns a fresh vector, so its names can be moved out without touching this object.
    for (DirectoryEntry& entry : entries()) found.push_back(std::move(entry.name));
    return found;
}

bool is_ready(const std::filesystem::path& path) {
    try {
        for (const DirectoryEntry& entry : RootDirectory(path).entries()) {
            std::string upper = entry.name;
            // Taking unsigned char matters: toupper is undefined for the negative values that
            // bytes of a non-ASCII name can have as plain char.
            std::transform(upper.begin(), upper.end(), upper.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            // A file that happens to be called GENERAL is not the folder the machine makes.
            if (upper == kReadyFolder && entry.is_directory) return true;
        }
    } catch (...) {
        // Anything unreadable is "not yet": the caller keeps waiting or says setup did not finish.
    }
    return false;
}

}  // namespace wizard
