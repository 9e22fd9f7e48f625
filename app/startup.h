#pragma once
// Start-up and shut-down around the run loop: builds the machine the options describe, chooses
// how it boots, runs it, and prints the report. Returns the process's exit status.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "quillan/host_file.h"

namespace app {

int start_up_and_run(Options& options);

// Reads a whole regular file of at most `limit` bytes (see quillan::read_regular_file).
using quillan::FileBytes;
FileBytes read_file(const std::string& path, std::uint64_t limit);

// A boot image holds at most RAM and flash (64 MiB each) and its record headers; anything
// far larger is refused before it is read whole.
inline constexpr std::uint64_t kImageFileLimit = std::uint64_t{256} << 20;

// The host's local time as whole seconds since 1 January 1980, clamped to 32 bits; nothing
// when the local time cannot be had.
std::optional<std::uint32_t> seconds_since_1980(std::time_t now);

}  // namespace app
