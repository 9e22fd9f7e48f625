// The host's view of the files on the USB drive: the root directory of its FAT32 partition,
// listed, read, written and deleted entry by entry through the drive's Store, with VFAT long
// names. Subdirectories are not handled; every new file gets a numbered 8.3 short name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillan/fat32.h"
#include "quillan/types.h"

namespace quillan::fatfile {

// One file of the root directory.
struct Entry {
    std::string name;  // the long name, else BASE.EXT (BASE alone when the extension is blank)
    u64 slot = 0;      // byte offset of the file's short entry in the store
    u32 size = 0;
    u32 cluster = 0;  // first cluster
};

// One 32-byte slot of the root directory.
struct Slot {
    u64 offset = 0;
    std::array<u8, 32> bytes{};
};

using ShortName = std::array<u8, 11>;

class Volume {
public:
    // Mounts the partition of the first MBR entry; the store is closed when this fails.
    static std::variant<Volume, std::string> open(fat32::Store store);

    std::vector<u32> chain(u32 first) const;
    std::vector<Slot> root_slots() const;
    std::vector<Entry> list() const;
    std::vector<u8> read_file(const Entry& entry) const;
    // As read_file, for a caller that must not take a host failure to read the image for the
    // file's contents (zeros, or a chain cut short by a FAT entry that read as zero): the
    // host's reason instead.
    std::variant<std::vector<u8>, std::string> read_file_checked(const Entry& entry) const;
    // `count` free clusters in increasing order; marks nothing.
    std::variant<std::vector<u32>, std::string> allocate(u32 count) const;
    // Writes a file, replacing one of the same name. A host failure to write the image fails
    // it ("cannot write the drive: ..."), with what it had written of the new file undone as
    // far as the host lets it, so that no entry is left pointing at data that is not there.
    std::optional<std::string> create(std::string_view name, std::span<const u8> bytes);
    void remove(const Entry& entry);

    fat32::Store& store() { return store_; }
    u32 sectors_per_cluster() const { return sectors_per_cluster_; }
    u32 cluster_count() const { return cluster_count_; }

private:
    explicit Volume(fat32::Store store) : store_(std::move(store)) {}

    u64 cluster_offset(u32 cluster) const;
    u64 cluster_bytes() const { return u64(sectors_per_cluster_) * fat32::kSectorSize; }
    u64 fat_entry_offset(u32 cluster, u32 copy) const;
    u32 fat_entry(u32 cluster) const;
    void set_fat_entry(u32 cluster, u32 value);  // in every copy
    std::optional<std::string> set_fat_entry_checked(u32 cluster, u32 value);
    std::optional<std::string> grow_root(std::vector<Slot>& slots);
    void change_free_count(int64_t delta);

    fat32::Store store_;
    u64 partition_start_ = 0;
    u64 data_start_ = 0;
    u32 sectors_per_cluster_ = 0;
    u32 reserved_sectors_ = 0;
    u32 fat_count_ = 0;
    u32 fat_sectors_ = 0;
    u32 root_cluster_ = 0;
    u32 fsinfo_sector_ = 0;  // relative to the partition; 0 when there is none
    u32 cluster_count_ = 0;
};

// The 11-byte short name of `name` with the numeric tail ~n.
ShortName short_name(std::string_view name, unsigned n);

// The checksum a long-name entry carries of its short name.
u8 short_name_checksum(const ShortName& name);

}  // namespace quillan::fatfile
