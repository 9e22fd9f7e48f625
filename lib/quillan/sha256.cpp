/*
 * Computes SHA-256 over input that arrives in pieces of any size. Update cuts the stream into
 * 64-byte blocks and compresses each into the eight-word state, holding an incomplete block back
 * until more bytes come. Finish sends the padding through that same path, writes the state out
 * big-endian and resets the hasher. The one-shot and file functions are thin wrappers that feed a
 * local hasher and finish it once.
 */
#include "quillan/sha256.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <memory>
#include <vector>

namespace quillan::sha256 {

namespace {

constexpr std::array<std::uint32_t, 8> kInitialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

constexpr std::array<std::uint32_t, 64> kRoundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The first byte is the most significant: 01 02 03 04 loads as 0x01020304 on any host. The caller
// must supply four readable bytes.
std::uint32_t load_be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

std::uint32_t big_sigma0(std::uint32_t x) { return std::rotr(x, 2) ^ std::rotr(x, 13) ^ std::rotr(x, 22); }
std::uint32_t big_sigma1(std::uint32_t x) { return std::rotr(x, 6) ^ std::rotr(x, 11) ^ std::rotr(x, 25); }
// Unlike the two functions above, these end in a plain shift, which drops the low bits instead of
// rotating them round.
std::uint32_t small_sigma0(std::uint32_t x) { return std::rotr(x, 7) ^ std::rotr(x, 18) ^ (x >> 3); }
std::uint32_t small_sigma1(std::uint32_t x) { return std::rotr(x, 17) ^ std::rotr(x, 19) ^ (x >> 10); }
// Bit by bit, takes y where x is 1 and z where x is 0.
std::uint32_t choose(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) ^ (~x & z); }
// Each result bit is the value that at least two of the three inputs share.
std::uint32_t majority(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) ^ (x & z) ^ (y & z); }

}  // namespace

Hasher::Hasher() : state_(kInitialState), block_{} {}

// `block` must point at 64 readable bytes. Additions here rely on unsigned 32-bit wraparound.
void Hasher::compress(const std::uint8_t* block) {
    std::array<std::uint32_t, 64> schedule;
    for (int t = 0; t < 16; ++t) schedule[t] = load_be32(block + 4 * t);
    for (int t = 16; t < 64; ++t)
        schedule[t] = small_sigma1(schedule[t - 2]) + schedule[t - 7] + small_sigma0(schedule[t - 15]) +
                      schedule[t - 16];

    // These are copies, so `state_` still holds the previous value when the rounds are added to it
    // at the end.
    auto [a, b, c, d, e, f, g, h] = state_;
    for (int t = 0; t < 64; ++t) {
        const std::uint32_t t1 = h + big_sigma1(e) + choose(e, f, g) + kRoundConstants[t] + schedule[t];
        const std::uint32_t t2 = big_sigma0(a) + majority(a, b, c);
        // The order matters: each variable is passed on before it is overwritten, and t1 and t2
        // were taken from the old values.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    const std::array<std::uint32_t, 8> rounds = {a, b, c, d, e, f, g, h};
    for (int i = 0; i < 8; ++i) state_[i] += rounds[i];
}

void Hasher::update(std::span<const std::uint8_t> bytes) {
    total_bytes_ += bytes.size();
    while (!bytes.empty()) {
        // Whole blocks skip the buffer, but only while it is empty; otherwise they would be hashed
        // ahead of bytes that came earlier.
        if (block_used_ == 0 && bytes.size() >= block_.size()) {
            compress(bytes.data());
            bytes = bytes.subspan(block_.size());
            continue;
        }
        // With 60 bytes held and 10 arriving, 4 complete the block and the other 6 start the next.
        // On return `block_used_` is always below 64.
        const std::size_t take = std::min(bytes.size(), block_.size() - block_used_);
        std::copy_n(bytes.begin(), take, block_.begin() + block_used_);
        block_used_ += take;
        bytes = bytes.subspan(take);
        if (block_used_ == block_.size()) {
            compress(block_.data());
            block_used_ = 0;
        }
    }
}

Digest Hasher::finish() {
    // Must be taken before the padding, because update adds the padding bytes to `total_bytes_`
    // too.
    const std::uint64_t message_bits = total_bytes_ * 8;
    // A single 1 bit, zeros up to 56 bytes into a block, then the message length in bits.
    const std::uint8_t marker = 0x80;
    update({&marker, 1});
    // A message that leaves no room for the length spills into another block: after 60 bytes and
    // the marker, 3 zeros fill the block and 56 more lead up to the length.
    const std::uint8_t zero = 0;
    while (block_used_ != 56) update({&zero, 1});
    std::array<std::uint8_t, 8> length;
    // Most significant byte first: a 3-byte message is 24 bits, so the last byte is 0x18. These 8
    // bytes complete the block and trigger the final compression.
    for (int i = 0; i < 8; ++i) length[i] = std::uint8_t(message_bits >> (56 - 8 * i));
    update(length);

    Digest digest;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = std::uint8_t(state_[i] >> (24 - 8 * j));
    *this = Hasher();
    return digest;
}

Digest digest(std::span<const std::uint8_t> bytes) {
    Hasher hasher;
    hasher.update(bytes);
    return hasher.finish();
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0xF];
    }
    return text;
}

std::optional<std::string> file_hex(const std::filesystem::path& path) {
    // stdio rather than a stream, so that a read error (a directory, a failing disk) is
    // told apart from the end of the file.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    // The deleter runs only for a non-null pointer, so a failed open closes nothing, while every
    // later return closes the file.
    if (!file) return std::nullopt;
    Hasher hasher;
    std::vector<std::uint8_t> piece(1 << 20);
    for (;;) {
        const std::size_t got = std::fread(piece.data(), 1, piece.size(), file.get());
        hasher.update({piece.data(), got});
        // A short read means end of file or an error. A file of exactly 1 MiB needs a second read,
        // which returns 0 bytes and adds nothing to the hash.
        if (got < piece.size()) break;
    }
    // Checked before finishing, so that a file read only in part never yields a digest.
    if (std::ferror(file.get())) return std::nullopt;
    const Digest digest = hasher.finish();
    return hex(digest);
}

}  // namespace quillan::sha256
