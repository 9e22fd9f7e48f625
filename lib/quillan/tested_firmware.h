// The firmware builds Mirlet is tested against, shared by the emulator's firmware note and
// the setup wizard's firmware check.
//
// Each constant is meant to hold the SHA-256, as 64 lower-case hexadecimal characters, of
// one file of the single firmware build (bootloader EBOOT.bin and Windows CE kernel NK.bin)
// that a full boot has been checked with on this emulator. No build has been checked yet, so
// both are empty: an empty digest stands for "no tested build", matches no file, and the
// firmware note then says so instead of naming a digest. Fill them in only once a build has
// actually been booted through to Quenrix on Mirlet.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string_view>

namespace quillan {

inline constexpr std::string_view kTestedEbootSha256 = "";
inline constexpr std::string_view kTestedKernelSha256 = "";

// Tells the user whether the file at `path` is the tested build of the firmware file called
// `name` ("EBOOT.bin" or "NK.bin"). Prints nothing when there is no path or the file cannot
// be read. A different build is only remarked on, never refused.
void firmware_note(std::ostream& out, std::string_view name, const std::optional<std::filesystem::path>& path,
                   std::string_view tested_sha256);

}  // namespace quillan
