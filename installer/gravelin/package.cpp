#include "gravelin/package.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "gravelin/install.h"
#include "gravelin/paths.h"
#include "gravelin/text.h"

namespace gravelin {

namespace {

constexpr std::size_t scan_block = 512;
constexpr std::size_t magic_size = sizeof package_magic;

u32 le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
u64 le64(const u8* p) { return le32(p) | (static_cast<u64>(le32(p + 4)) << 32); }

// Position of the next magic at or after from. Reads in 512-byte blocks and carries the
// last bytes of each block over so a magic split between two reads is still found.
std::optional<u64> find_magic(Reader& executable, u64 from) {
    std::array<u8, scan_block + magic_size - 1> buffer{};
    u64 buffer_position = from;
    std::size_t carried = 0;
    for (;;) {
        std::size_t got = executable.read_at(buffer_position + carried, buffer.data() + carried, scan_block);
        std::size_t available = carried + got;
        for (std::size_t i = 0; i + magic_size <= available; ++i)
            if (std::memcmp(buffer.data() + i, package_magic, magic_size) == 0) return buffer_position + i;
        if (got < scan_block) return std::nullopt;
        std::size_t keep = std::min(available, magic_size - 1);
        std::memmove(buffer.data(), buffer.data() + available - keep, keep);
        buffer_position += available - keep;
        carried = keep;
    }
}

struct RawRecord {
    RecordHeader header;
    std::string name;
    u64 name_position = 0;
};

// Reads the zero-terminated name; none when the file ends first or it is too long (which
// `too_long` tells apart).
std::optional<std::string> read_name(Reader& executable, u64 position, bool& too_long) {
    std::string name;
    std::array<u8, 256> chunk{};
    while (name.size() <= max_record_name) {
        std::size_t got = executable.read_at(position + name.size(), chunk.data(), chunk.size());
        if (got == 0) return std::nullopt;
        const u8* end = static_cast<const u8*>(std::memchr(chunk.data(), 0, got));
        std::size_t take = end ? static_cast<std::size_t>(end - chunk.data()) : got;
        name.append(reinterpret_cast<const char*>(chunk.data()), take);
        if (end && name.size() <= max_record_name) return name;
    }
    too_long = true;
    return std::nullopt;
}

// A record, or none when the file ends before it does; `too_long` is set when its name is
// longer than any this program accepts.
std::optional<RawRecord> read_record(Reader& executable, u64 position, bool& too_long) {
    if (executable.size() < record_minimum_size || position > executable.size() - record_minimum_size)
        return std::nullopt;
    std::array<u8, record_header_size> bytes{};
    if (executable.read_at(position, bytes.data(), bytes.size()) != bytes.size()) return std::nullopt;
    RawRecord record;
    record.header.flags = le32(&bytes[8]);
    record.header.size = le32(&bytes[12]);
    record.header.stored_size = le32(&bytes[16]);
    record.header.time = le64(&bytes[20]);
    record.name_position = position + record_header_size;
    auto name = read_name(executable, record.name_position, too_long);
    if (!name) return std::nullopt;
    record.name = std::move(*name);
    return record;
}

bool is_application_executable(Platform& platform, const FileRecord& file) {
    return equals_ignoring_case(platform.from_multibyte(file.name), application_executable);
}

}  // namespace

u32 kind_flag(int machine_kind) {
    switch (machine_kind) {
    case 1: return record_flag::kind_1;
    case 2: return record_flag::kind_2;
    case 3: return record_flag::kind_3;
    case 4: return record_flag::kind_4;
    default: return 0;
    }
}

const CaptionText* Package::start_caption() const {
    for (const auto& caption : captions)
        if (caption.flags & record_flag::start_caption) return &caption;
    return nullptr;
}

const CaptionText* Package::finish_caption() const {
    for (const auto& caption : captions)
        if (caption.flags & record_flag::finish_caption) return &caption;
    return nullptr;
}

std::optional<Package> read_package(Reader& executable) {
    Package package;
    std::set<std::string> names;  // a package may hold very many records
    // The first magic is the program's own copy among its constants.
    auto own_copy = find_magic(executable, 0);
    if (!own_copy) return std::nullopt;
    u64 next = *own_copy + magic_size;
    while (auto at = find_magic(executable, next)) {
        // A record cut off by the end of the file ends the package; one whose name is too long
        // to read is a damaged package, which must not install in part and report success.
        bool too_long = false;
        auto record = read_record(executable, *at, too_long);
        if (too_long) return std::nullopt;
        if (!record) break;
        const RecordHeader& header = record->header;
        package.flags |= header.flags & record_flag::no_reset_required;
        u64 data_position = record->name_position + record->name.size() + 1;
        if (header.flags & record_flag::title) {
            package.title = record->name;
        } else if (header.flags & (record_flag::start_caption | record_flag::finish_caption)) {
            if (package.captions.size() < max_caption_texts) package.captions.push_back({header.flags, record->name});
        } else {
            if (!names.insert(record->name).second) return std::nullopt;
            package.files.push_back({header, record->name, data_position});
        }
        // Resume after the data, so bytes inside a file are never taken for a record.
        next = data_position + header.data_length();
    }
    if (package.files.empty()) return std::nullopt;
    return package;
}

bool passes_kind_rules(u32 flags, int machine_kind) {
    if ((flags & record_flag::withheld) && !(flags & record_flag::released)) return false;
    if ((flags & record_flag::only_kind_1) && machine_kind != 1) return false;
    if ((flags & record_flag::kinds) && !(flags & kind_flag(machine_kind))) return false;
    return true;
}

u64 space_needed(const Package& package, int machine_kind) {
    u64 total = 0;
    for (const auto& file : package.files)
        if (passes_kind_rules(file.header.flags, machine_kind)) total += file.header.size;
    return total;
}

void order_for_install(Package& package, Platform& platform, int machine_kind) {
    std::stable_partition(package.files.begin(), package.files.end(),
                          [&](const FileRecord& file) { return !is_application_executable(platform, file); });
    package.reclaimed_space = 0;
    for (const auto& file : package.files) {
        std::wstring destination = platform.from_multibyte(file.name);
        if (!starts_with_ignoring_case(destination, flash_disk_folder)) continue;
        // Only files that will be replaced give their space back: one that a condition keeps
        // from being installed (flags 0x10 and 0x20 as well as the kind rules) stays.
        if (!should_install(platform, file, destination, machine_kind)) continue;
        auto existing = platform.file_info(destination);
        if (existing && !existing->directory) package.reclaimed_space += existing->size;
    }
}

std::optional<Package> load_package(Platform& platform, int machine_kind) {
    auto executable = platform.open_own_executable();
    if (!executable) return std::nullopt;
    auto package = read_package(*executable);
    if (package) order_for_install(*package, platform, machine_kind);
    return package;
}

}  // namespace gravelin
