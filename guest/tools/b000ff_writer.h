// Builds Windows CE images in the B000FF record format from raw binaries.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace guest {

// One raw binary and the address its first byte belongs at.
struct Segment {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
    std::string name;  // for messages only
};

struct ImageLayout {
    std::vector<Segment> segments;
    std::uint32_t launch = 0;
    std::uint32_t max_record = 64 * 1024;  // bytes of data per record
};

// Lays the segments out as B000FF records: the signature, the image start
// (lowest address) and length (span up to the highest end), records of at most
// max_record data bytes each carrying the byte sum of its data, and the closing
// record (address 0, length = launch address, checksum 0) that tells the
// loader where to jump. Returns the file bytes, or a one-line message.
std::variant<std::vector<std::uint8_t>, std::string> build_b000ff(const ImageLayout& layout);

}  // namespace guest
