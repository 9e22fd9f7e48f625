// Firmware patches and their text format, the .nkp file.
//
// A patch names a run of bytes to find (the signature), the bytes written over part of it
// (the replacement, `at` bytes into each match) and says why. The file is line based:
//
//   # comment, anywhere on a line
//   name: SD folder
//   because: so a card mounts where Quenrix looks for the flash disk
//   reach: sole            (or every)
//   at: 12                 (decimal, or hexadecimal after 0x)
//   signature: 53 00 44 00 (hex bytes; more lines of bytes may follow)
//   4d 00
//   replacement:
//   46 00 6c 00
//
// Every key line closes an open byte block; a block named again keeps appending.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillan {

// Whether a patch whose signature occurs more than once may be applied: `sole` only when
// the matches are copies of one another, `every` always.
enum class Reach { Sole, Every };

struct Patch {
    std::string name;                       // shown in every report line about the patch
    std::string because;                    // shown when it is applied
    std::vector<std::uint8_t> signature;    // never empty
    std::vector<std::uint8_t> replacement;  // never empty; at + size never exceeds the signature
    std::uint64_t at = 0;
    Reach reach = Reach::Sole;
    bool operator==(const Patch&) const = default;
};

namespace nkp {

// Parses one .nkp text; `file_name` starts every message. Returns the patch or a one-line
// message.
std::variant<Patch, std::string> parse(std::string_view text, std::string_view file_name);

// Byte text: tokens separated by white space, each an even number of hex digits.
// Returns the bytes or a message about the first bad token.
std::variant<std::vector<std::uint8_t>, std::string> hex(std::string_view byte_text);

}  // namespace nkp
}  // namespace quillan
