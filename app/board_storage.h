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

// The CompactFlash card's image file, kept for the write-back at the end of the run.
struct CfCardFile {
    std::string path;
    bool save = false;  // false when the file exists but could not be read: it is left alone
};

// Inserts the CompactFlash card: the image file's contents, or a blank card of `size_mb`.
// A missing file is made (sparse, at the card's size); one that exists but cannot be read
// is never touched.
CfCardFile insert_cf_card(const std::string& path, std::uint64_t size_mb, quillan::Quillan& board);
// Writes the card back to its file, whole and safely, when the guest wrote to it.
void save_cf_card(const CfCardFile& file, const quillan::Quillan& board);

// The largest CompactFlash card, in MB: the card is held in memory.
inline constexpr std::uint64_t kCfCardMaxMb = 2048;

// Writes `bytes` to `path` whole or not at all: into a file beside it, synced, then moved
// into place. With `replace` false an existing file at `path` is never touched (the result
// is then the system's "File exists"). Returns the system's description of a failure.
std::optional<std::string> write_file_whole(const std::string& path, std::span<const std::uint8_t> bytes, bool replace);
// The same for a new file of `size` zero bytes, made sparse.
std::optional<std::string> make_zero_file(const std::string& path, std::uint64_t size);

}  // namespace app
