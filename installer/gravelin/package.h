// The package appended to the installer's executable: records that each start with
// "QNIZIP" and two zero bytes and describe the package or one file to install.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "gravelin/platform.h"

namespace gravelin {

// The record magic with its two zero bytes. Defined once, in its own file, so the
// program holds exactly one copy of it ahead of the appended package.
extern const u8 package_magic[8];

constexpr std::size_t record_header_size = 28;
// A record needs its header and at least the zero byte ending its name.
constexpr std::size_t record_minimum_size = record_header_size + 1;
constexpr std::size_t max_caption_texts = 200;
// Longest name read from a record; anything longer is not a record this program wrote.
constexpr std::size_t max_record_name = 32768;

namespace record_flag {
constexpr u32 title = 0x1;
constexpr u32 stored = 0x2;
constexpr u32 read_only = 0x4;
constexpr u32 only_kind_1 = 0x8;
constexpr u32 only_new_or_matching_windows_copy = 0x10;
constexpr u32 needs_known_quenrix = 0x20;
constexpr u32 no_reset_required = 0x40;
constexpr u32 run_and_delete = 0x80;
constexpr u32 kind_4 = 0x100;
constexpr u32 kind_2 = 0x200;
constexpr u32 kind_1 = 0x400;
constexpr u32 kind_3 = 0x800;
constexpr u32 kinds = kind_1 | kind_2 | kind_3 | kind_4;
constexpr u32 withheld = 0x1000;
constexpr u32 released = 0x2000;
constexpr u32 checksum_mask = 0x00FF0000;
constexpr unsigned checksum_shift = 16;
constexpr u32 start_caption = 0x1000000;
constexpr u32 finish_caption = 0x2000000;
constexpr u32 not_a_file = title | start_caption | finish_caption;
}  // namespace record_flag

// The machine-kind bit of each kind, 1 to 4.
u32 kind_flag(int machine_kind);

struct RecordHeader {
    u32 flags = 0;
    u32 size = 0;         // uncompressed size of the file
    u32 stored_size = 0;  // size of the data as stored
    FileTime time = 0;    // the file's last-write time

    bool stored() const { return (flags & record_flag::stored) != 0; }
    u64 data_length() const { return stored() ? size : stored_size; }
    u8 checksum() const { return static_cast<u8>((flags & record_flag::checksum_mask) >> record_flag::checksum_shift); }
};

struct FileRecord {
    RecordHeader header;
    std::string name;  // full destination path, 8-bit text
    u64 data_position = 0;
};

struct CaptionText {
    u32 flags = 0;
    std::string text;
};

struct Package {
    std::string title;
    u32 flags = 0;  // package-wide flags gathered from every record
    std::vector<CaptionText> captions;
    std::vector<FileRecord> files;
    u64 reclaimed_space = 0;

    bool no_reset_required() const { return (flags & record_flag::no_reset_required) != 0; }
    const CaptionText* start_caption() const;
    const CaptionText* finish_caption() const;
};

// Reads the records from the executable. None when nothing could be read, no file
// record was found or a file name repeats.
std::optional<Package> read_package(Reader& executable);

// Whether a record passes the 0x1000/0x2000 rule and its machine-kind bits.
bool passes_kind_rules(u32 flags, int machine_kind);

// Sum of the uncompressed sizes of the files this machine takes.
u64 space_needed(const Package& package, int machine_kind);

// Moves the application executable to the end and adds up the sizes of the existing
// files under the flash disk that the installation replaces.
void order_for_install(Package& package, Platform& platform, int machine_kind);

// Loads the package from the installer's own executable, ready for installing.
std::optional<Package> load_package(Platform& platform, int machine_kind);

}  // namespace gravelin
