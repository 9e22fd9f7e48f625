// Reader for Windows CE ROM images in the B000FF record format (EBOOT.bin, NK.bin).
//
// The whole file is held in memory; `parse` turns it into the header values, the launch
// address and the records, each an owned copy of its bytes with the address it belongs at.
// The reader does not interpret the bytes: placing them in RAM or flash is the caller's job.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ce_image {

struct Record {
    uint32_t address = 0;       // where the first byte belongs, exactly as the file says
    std::vector<uint8_t> data;  // may be empty
};

struct CeImage {
    std::vector<Record> records;  // in file order; may be empty
    uint32_t start = 0;           // image start address from the header
    uint32_t length = 0;          // image length from the header (kept, never checked)
    uint32_t entry = 0;           // launch address
};

struct Error {
    enum class Kind { NotCeImage, Truncated, BadChecksum };
    Kind kind = Kind::NotCeImage;
    // Meaningful for BadChecksum only.
    uint32_t address = 0;
    uint32_t stored = 0;    // the checksum the file carries
    uint32_t computed = 0;  // the sum over the record's data

    // One line without a trailing newline; callers print it after the file's path.
    std::string message() const;
};

// Parses a whole B000FF file. Nothing in the result refers to `file`.
std::variant<CeImage, Error> parse(std::span<const uint8_t> file);

// The start-up summary of an image, two lines each ending in a newline:
// "image  {path}\n  base ...  launch ...  N records, K KB payload, spans A..B\n".
std::string summary(const CeImage& image, std::string_view path);

}  // namespace ce_image
