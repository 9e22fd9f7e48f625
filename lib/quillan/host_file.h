// Reading and writing the files the user names, so that a wrong name costs a message and never
// the user's data: inputs are read only from regular files and only up to a bound that fits
// their kind, and outputs replace a file only once the new contents are whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillan {

// A whole file of at most `limit` bytes, or the reason it could not be had. A larger file is
// not read past `limit` + 1 bytes, so that it cannot exhaust the host's memory: `too_large` is
// set, `error` is the system's "File too large", the bytes read so far are kept and `size` says
// how large the file is.
struct FileBytes {
    std::vector<std::uint8_t> bytes;
    std::uint64_t size = 0;
    bool too_large = false;
    std::string error;  // empty on success
};

// The reason given for a path that names a FIFO, a device or a socket: reading one may block
// for ever or never end.
inline constexpr const char* kNotRegularFile = "not a regular file";

// Reads a regular file. Anything else (a directory, a FIFO with or without a writer, a device)
// is refused at once with the reason, without waiting for it.
FileBytes read_regular_file(const std::filesystem::path& path, std::uint64_t limit);

// Replaces the file at `path` with `bytes`: they are written to a new file beside it, which
// takes the place of the old one in one step once complete, so that a reader sees the old file
// or the new one and never a part. When `path` is a symbolic link, the file it leads to is
// replaced and the link kept. With `durable`, the bytes reach the disk before the rename.
// Returns the system's reason on failure; the file at `path` is then as it was, and nothing
// is left beside it.
std::optional<std::string> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                        bool durable = true);

}  // namespace quillan
