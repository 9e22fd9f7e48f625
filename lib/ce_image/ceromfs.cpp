/*
 * Decodes a B000FF image from memory in one forward pass: the signature, a 15-byte header, then
 * records that each begin with 12 bytes of address, length and checksum. A record is kept only
 * after its bytes are known to lie inside the file and to add up to its checksum, so the first bad
 * one yields an Error and no partial image. A closing record ends the walk early and supplies the
 * launch address.
 */
#include "ce_image/ceromfs.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <numeric>

namespace ce_image {

namespace {

constexpr std::array<uint8_t, 7> kSignature = {'B', '0', '0', '0', 'F', 'F', '\n'};
constexpr size_t kStartOffset = 7;
constexpr size_t kLengthOffset = 11;
constexpr size_t kHeaderSize = 15;
constexpr size_t kRecordHeaderSize = 12;

// Little-endian: bytes 00 00 20 80 give 0x80200000. There is no bounds check, so callers make sure
// that four bytes remain at `at`. Widening before the shift keeps a high top byte out of the sign
// bit of int.
uint32_t read_u32(std::span<const uint8_t> bytes, size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

uint32_t byte_sum(std::span<const uint8_t> bytes) {
    // Unsigned 32-bit accumulation wraps exactly like the file format's checksum.
    return std::accumulate(bytes.begin(), bytes.end(), uint32_t{0});
}

Error bad_checksum(uint32_t address, uint32_t stored, uint32_t computed) {
    return Error{Error::Kind::BadChecksum, address, stored, computed};
}

}  // namespace

std::string Error::message() const {
    switch (kind) {
    case Kind::NotCeImage: return "not a B000FF Windows CE image";
    case Kind::Truncated: return "image ends in the middle of a record";
    case Kind::BadChecksum: {
        char text[96];
        std::snprintf(text, sizeof text, "record at 0x%08x has checksum 0x%x, expected 0x%x", address, computed,
                      stored);
        return text;
    }
    }
    return {};
}

std::variant<CeImage, Error> parse(std::span<const uint8_t> file) {
    const size_t n = file.size();
    if (n < kSignature.size() || !std::equal(kSignature.begin(), kSignature.end(), file.begin()))
        return Error{Error::Kind::NotCeImage};
    if (n < kHeaderSize) return Error{Error::Kind::Truncated};

    CeImage image;
    image.start = read_u32(file, kStartOffset);
    image.length = read_u32(file, kLengthOffset);
    image.entry = image.start;

    // Every pass starts with a whole record header available; a file that ends after its
    // last record (or with fewer than 12 stray bytes) simply launches at `start`.
    size_t p = kHeaderSize;
    // p never exceeds n, because a record is accepted only when its data ends within the file, so
    // the unsigned subtraction cannot wrap.
    while (n - p >= kRecordHeaderSize) {
        const uint32_t address = read_u32(file, p);
        const uint32_t length = read_u32(file, p + 4);
        const uint32_t checksum = read_u32(file, p + 8);
        const size_t data_at = p + kRecordHeaderSize;
        // Added in 64 bits so that a huge length cannot wrap where size_t is 32 bits.
        const bool runs_past_end = uint64_t(data_at) + length > n;

        // The closing record sits at address 0 and carries the launch address either in
        // its checksum field (length 0) or in a length that cannot be data.
        if (address == 0 && length == 0) {
            image.entry = checksum;
            return image;
        }
        // This must come before the truncation check, which would otherwise reject the file. A
        // record at address 0 whose data does fit is kept like any other.
        if (address == 0 && runs_past_end) {
            image.entry = length;
            return image;
        }
        if (runs_past_end) return Error{Error::Kind::Truncated};

        const auto data = file.subspan(data_at, length);
        const uint32_t sum = byte_sum(data);
        // An empty record at a nonzero address passes only with a stored checksum of 0.
        if (sum != checksum) return bad_checksum(address, checksum, sum);

        image.records.push_back(Record{address, std::vector<uint8_t>(data.begin(), data.end())});
        p = data_at + length;
    }
    return image;
}

std::string summary(const CeImage& image, std::string_view path) {
    uint64_t payload = 0;
    uint32_t lowest = 0;
    uint32_t highest_end = 0;
    for (size_t i = 0; i < image.records.size(); ++i) {
        const Record& record = image.records[i];
        const uint32_t end = record.address + uint32_t(record.data.size());  // wraps
        // The first record seeds both bounds; starting from the initial 0 would pin the minimum
        // there. With no records the span prints as 0..0.
        lowest = i == 0 ? record.address : std::min(lowest, record.address);
        highest_end = i == 0 ? end : std::max(highest_end, end);
        payload += record.data.size();
    }

    char numbers[160];
    // The KB figure rounds down, so 1536 bytes show as 1. The path is appended separately below,
    // so its length cannot cut these numbers short.
    std::snprintf(numbers, sizeof numbers,
                  "  base 0x%08x  launch 0x%08x  %zu records, %llu KB payload, spans 0x%08x..0x%08x\n", image.start,
                  image.entry, image.records.size(), static_cast<unsigned long long>(payload / 1024), lowest,
                  highest_end);
    std::string text = "image  ";
    text.append(path);
    text += '\n';
    text += numbers;
    return text;
}

}  // namespace ce_image
