#pragma once
// Start-up and shut-down around the run loop: builds the machine the options describe, chooses
// how it boots, runs it, and prints the report. Returns the process's exit status.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "options.h"

namespace app {

int start_up_and_run(Options& options);

// Reads a whole file, or returns the system's description of why it could not.
struct FileBytes {
    std::vector<std::uint8_t> bytes;
    std::string error;  // empty on success
};
FileBytes read_file(const std::string& path);

// The host's local time as whole seconds since 1 January 1980, clamped to 32 bits; nothing
// when the local time cannot be had.
std::optional<std::uint32_t> seconds_since_1980(std::time_t now);

}  // namespace app
