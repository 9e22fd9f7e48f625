#pragma once
// The storage on the board beyond the SD card: the 1-Wire part's contents and the
// CompactFlash card, with the files they come from.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "options.h"
#include "quillan/quillan.h"

namespace app {

// Loads the serial EEPROM file into the 1-Wire part, printing what it did. A missing file is
// made with new contents; a file that exists but cannot be read is left alone, and the new
// contents serve for this run only.
void load_serial_eeprom(const std::string& path, quillan::Quillan& board);

// Writes `bytes` to `path` whole or not at all: into a file beside it, synced, then moved
// into place. With `replace` false an existing file at `path` is never touched (the result
// is then the system's "File exists"). Returns the system's description of a failure.
std::optional<std::string> write_file_whole(const std::string& path, std::span<const std::uint8_t> bytes,
                                            bool replace);

}  // namespace app
