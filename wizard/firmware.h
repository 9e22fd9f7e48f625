// Whether the firmware files a user chose are the build Mirlet is tested against. The
// answer only informs: a different build is exactly what an owner of another machine has.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wizard {

enum class Kind { eboot, kernel };

// The SHA-256 of the tested build of each file, shared with the emulator's own firmware note;
// empty while no build has been tested.
std::string_view known_digest(Kind kind);
// "bootloader (EBOOT.bin)" or "operating system (NK.bin)".
std::string_view display_name(Kind kind);

// The file's SHA-256 as 64 lower-case hexadecimal characters, read in 1 MiB pieces. Throws
// std::system_error carrying the host's reason when the file cannot be read.
std::string sha256(const std::filesystem::path& path);

struct Check {
    bool matches = false;
    // The digest, or "could not be read (<reason>)".
    std::string text;
};

// Compares the file with the tested build of `kind`.
Check check(Kind kind, const std::filesystem::path& path);
// The same against a given digest; an empty digest matches nothing.
Check check_against(std::string_view expected, const std::filesystem::path& path);

using Unknown = std::vector<std::pair<Kind, std::string>>;

// Those of the two files that are named, exist and are not the tested build, bootloader first,
// each with its digest or the reason it could not be read.
Unknown unknown_files(const std::filesystem::path& bootloader, const std::filesystem::path& kernel);

// The warning shown before going on with unrecognised firmware.
std::string describe(const Unknown& unknown);

}  // namespace wizard
