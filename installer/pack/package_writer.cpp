/*
 * Encodes a PackagePlan as a run of records and appends it to an executable. append_package first
 * checks the executable's magic, then build_package validates the plan and emits the title, the
 * optional captions and the files in plan order, each through encode_record. Failures come back as
 * an empty optional with a reason in error, and the input executable is never modified.
 */
#include "pack/package_writer.h"

#include <cstring>
#include <set>

#include <zlib.h>

#include "gravelin/text.h"

namespace gravelin {

namespace {

// Lowest byte first, whatever the host's byte order: 0x01020304 is written as 04 03 02 01.
void put32(std::vector<u8>& out, u32 value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(value >> (8 * i)));
}

void put64(std::vector<u8>& out, u64 value) {
    put32(out, static_cast<u32>(value));
    put32(out, static_cast<u32>(value >> 32));
}

// The sum modulo 256: bytes 200 and 100 add up to 300 and give 44.
u8 byte_sum(const std::vector<u8>& data) {
    unsigned sum = 0;
    for (u8 byte : data) sum += byte;
    return static_cast<u8>(sum);
}

// Titles and captions travel in the name field of a record without data.
std::vector<u8> text_record(u32 flags, const std::string& text) {
    RecordHeader header;
    header.flags = flags;
    return encode_record(header, text, {});
}

// A device text as the packager's messages show it.
std::string shown(const std::string& device_text) { return to_utf8(from_cp1252(device_text)); }

void append(std::vector<u8>& out, const std::vector<u8>& more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

// The sizes are written as the header gives them and are not checked against data, so the caller
// must set stored_size to match.
std::vector<u8> encode_record(const RecordHeader& header, const std::string& name, const std::vector<u8>& data) {
    std::vector<u8> out(package_magic, package_magic + sizeof package_magic);
    put32(out, header.flags);
    put32(out, header.size);
    put32(out, header.stored_size);
    put64(out, header.time);
    out.insert(out.end(), name.begin(), name.end());
    // The name's length is not recorded; this zero byte marks its end, which is why build_package
    // refuses names that contain one.
    out.push_back(0);
    append(out, data);
    return out;
}

std::vector<u8> deflate_bytes(const std::vector<u8>& data) {
    // compressBound gives the worst case, so the buffer is large enough; compress2 then lowers
    // size to the bytes really used. An empty result can only mean failure, because even empty
    // input produces a non-empty zlib stream.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::vector<u8> out(size);
    if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK)
        return {};
    out.resize(size);
    return out;
}

std::optional<std::vector<u8>> build_package(const PackagePlan& plan, std::string& error) {
    constexpr u32 limit = 0xFFFFFFFF;
    if (plan.files.empty()) {
        error = "a package needs at least one file";
        return std::nullopt;
    }
    // Absent captions become null pointers here and are skipped by the check.
    for (const auto* text : {&plan.title, plan.start_caption ? &*plan.start_caption : nullptr,
                             plan.finish_caption ? &*plan.finish_caption : nullptr}) {
        if (text && text->find('\0') != std::string::npos) {
            error = "titles and captions cannot hold a zero byte";
            return std::nullopt;
        }
    }
    // Goes on the title record alone, not on the captions or files.
    u32 package_flags = plan.no_reset_required ? record_flag::no_reset_required : 0;
    std::vector<u8> out = text_record(record_flag::title | package_flags, plan.title);
    if (plan.start_caption) append(out, text_record(record_flag::start_caption, *plan.start_caption));
    if (plan.finish_caption) append(out, text_record(record_flag::finish_caption, *plan.finish_caption));

    std::set<std::wstring> names;
    for (const auto& file : plan.files) {
        if (file.destination.empty() || file.destination.find('\0') != std::string::npos) {
            error = "a destination path is empty or holds a zero byte";
            return std::nullopt;
        }
        if (file.destination[0] != '\\') {
            error = "the destination " + shown(file.destination) + " is not a full device path (start it with \\)";
            return std::nullopt;
        }
        // The device's file system ignores case, so these would be one file.
        std::wstring folded;
        for (wchar_t c : from_cp1252(file.destination)) folded.push_back(fold_case(c));
        if (!names.insert(folded).second) {
            error = "the destination " + shown(file.destination) + " appears twice";
            return std::nullopt;
        }
        // Must come before the cast to u32 below, which would silently drop the upper bits of a
        // larger size.
        if (file.contents.size() > limit) {
            error = "the file for " + shown(file.destination) + " is larger than 4 GiB";
            return std::nullopt;
        }
        RecordHeader header;
        // These bits follow from the plan's own fields or would turn the record into something
        // other than a file, so any that the caller put in flags are cleared first.
        u32 own_bits = record_flag::stored | record_flag::checksum_mask | record_flag::not_a_file;
        header.flags = file.flags & ~own_bits;
        header.size = static_cast<u32>(file.contents.size());
        header.time = file.time;
        // Summed over the original contents, not the compressed bytes. Without a checksum the
        // field stays zero.
        if (file.checksum) header.flags |= static_cast<u32>(byte_sum(file.contents)) << record_flag::checksum_shift;
        if (file.stored) {
            header.flags |= record_flag::stored;
            header.stored_size = header.size;
            append(out, encode_record(header, file.destination, file.contents));
        } else {
            std::vector<u8> packed = deflate_bytes(file.contents);
            // Checked again after compression, because data that does not compress comes out
            // slightly larger than it went in.
            if (packed.empty() || packed.size() > limit) {
                error = "could not compress the file for " + shown(file.destination);
                return std::nullopt;
            }
            header.stored_size = static_cast<u32>(packed.size());
            append(out, encode_record(header, file.destination, packed));
        }
    }
    return out;
}

// Moves on one byte at a time, so overlapping copies count too. Adding to i rather than
// subtracting from the size avoids wrap-around when the input is shorter than the magic.
std::size_t count_magic(const std::vector<u8>& bytes) {
    std::size_t count = 0;
    for (std::size_t i = 0; i + sizeof package_magic <= bytes.size(); ++i)
        if (std::memcmp(bytes.data() + i, package_magic, sizeof package_magic) == 0) ++count;
    return count;
}

std::optional<std::vector<u8>> append_package(const std::vector<u8>& executable, const PackagePlan& plan,
                                              std::string& error) {
    // Each record starts with the magic, so an executable that already carries a package has at
    // least two copies and is refused.
    std::size_t copies = count_magic(executable);
    if (copies != 1) {
        error = copies == 0 ? "the executable is not Gravelin Install: it holds no package magic"
                            : "the executable already holds a package or more than one copy of the magic";
        return std::nullopt;
    }
    auto package = build_package(plan, error);
    if (!package) return std::nullopt;
    std::vector<u8> out = executable;
    append(out, *package);
    return out;
}

}  // namespace gravelin
