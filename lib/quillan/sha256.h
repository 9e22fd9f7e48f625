// SHA-256 (FIPS 180-4), used to tell whether a firmware file is a known build.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace quillan::sha256 {

using Digest = std::array<std::uint8_t, 32>;

// Incremental hashing, for files too large to hold twice (a kernel image is ~50 MB).
class Hasher {
public:
    Hasher();
    void update(std::span<const std::uint8_t> bytes);
    // Pads and returns the digest; the hasher starts over afterwards.
    Digest finish();

private:
    void compress(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> block_;
    std::size_t block_used_ = 0;
    std::uint64_t total_bytes_ = 0;
};

Digest digest(std::span<const std::uint8_t> bytes);

// Lower-case hexadecimal, two characters per byte in order (64 for a digest).
std::string hex(std::span<const std::uint8_t> bytes);

// The digest of a file's contents as 64 lower-case hexadecimal characters, read in 1 MiB
// pieces; nothing when the file cannot be read.
std::optional<std::string> file_hex(const std::filesystem::path& path);

}  // namespace quillan::sha256
