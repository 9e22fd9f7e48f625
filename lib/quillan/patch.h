// Applying firmware patches to a freshly built flash image, the two patches built into the
// program, and reading a folder of .nkp files instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quillan/nkp.h"

namespace quillan::patch {

// Context compared on each side of a match when a `sole` patch's signature occurs more than
// once: matches whose surroundings are identical are copies of one site and all get patched.
inline constexpr std::size_t kContextBytes = 192;

struct NotFound {
    bool operator==(const NotFound&) const = default;
};
struct Ambiguous {
    std::size_t matches = 0;
    bool operator==(const Ambiguous&) const = default;
};
// The report line of a patch lists this many of the places it was written at, and then how
// many more there were.
inline constexpr std::size_t kListedOffsets = 16;

// Where a patch was written: how many times, and the first offsets (match + at, in match
// order), at most kListedOffsets of them.
struct Written {
    std::vector<std::uint64_t> offsets;
    std::uint64_t count = 0;

    Written() = default;
    // All the offsets, when there are few enough to list.
    Written(std::vector<std::uint64_t> all) : offsets(std::move(all)), count(offsets.size()) {}
    bool operator==(const Written&) const = default;
};

// Where the patch was written, or why nothing was written.
using Outcome = std::variant<Written, NotFound, Ambiguous>;

// A patch file is text of a few kilobytes; a file beyond this is refused unread.
inline constexpr std::uint64_t kPatchFileLimit = std::uint64_t{1} << 20;

// The two patches compiled into the program, in order, or the first parse message.
std::variant<std::vector<Patch>, std::string> builtin();

// The .nkp texts behind `builtin`, for showing or copying into a patch folder.
struct BuiltinText {
    std::string_view file_name;
    std::string_view text;
};
std::span<const BuiltinText> builtin_texts();

// Finds every (possibly overlapping) occurrence of the signature and writes the replacement
// into each. When nothing is written the image is unchanged. A patch that breaks the rules of
// the .nkp format (empty signature or replacement, replacement past the signature) is
// never written and counts as not found.
Outcome apply(std::span<std::uint8_t> image, const Patch& patch);

// The patch step of provisioning: each patch in list order (a later one sees what an earlier
// one wrote), one report line per patch, on `out` when applied and on `err` when not. A patch
// that cannot be applied does not stop the others.
void apply_all(std::span<std::uint8_t> image, const std::vector<Patch>& patches, std::ostream& out, std::ostream& err);

// Reads every .nkp file of `folder` in path order and prints "patches: N from FOLDER" on
// `out`. An unreadable folder or file, a folder without patch files, or a bad patch gives
// the one-line message instead.
std::variant<std::vector<Patch>, std::string> load_patches(const std::filesystem::path& folder, std::ostream& out);

// The patches provisioning applies: the folder's when one is given (whether or not the
// built-in ones are on), else the built-in ones when they are on, else none. A message means
// the folder cannot be used, which ends the start-up.
std::variant<std::vector<Patch>, std::string> provisioning_patches(const std::optional<std::filesystem::path>& folder,
                                                                   bool builtin_on, std::ostream& out);

}  // namespace quillan::patch
