#pragma once
// The Windows CE process scanner: looks through the machine's final RAM and flash for the
// UTF-16 names of executables and for the kernel structures that point at them, and says
// which process slot each belongs to. It reads the byte arrays as they are and changes nothing.
#include <cstdint>
#include <map>
#include <ostream>
#include <span>
#include <string>

namespace app {

// Where the kernel sees the first RAM and flash bytes through its fixed mappings.
inline constexpr std::uint32_t kRamViewBase = 0x96C00000;
inline constexpr std::uint32_t kFlashViewBase = 0x80000000;

using NameMap = std::map<std::uint32_t, std::string>;

// Adds every executable name in `bytes` to `names`, under base + the offset of its first
// character (modulo 2^32).
void collect_names(std::span<const std::uint8_t> bytes, std::uint32_t base, NameMap& names);

// Prints the four parts of the listing: the names in RAM, the structures that reference a
// known name with the slot base found near each, the current FCSE process, and the
// structures near which the current slot base is stored.
void scan_processes(std::ostream& out, std::span<const std::uint8_t> ram, std::span<const std::uint8_t> flash,
                    std::uint32_t process_id);

}  // namespace app
