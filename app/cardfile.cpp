/*
 * Carries the card's changed blocks to the image file in two synced passes and repairs the image
 * after an interrupted second pass. A flush takes the dirty runs from the card, serialises them
 * with card_journal, syncs that journal, and then writes the same runs at their own offsets in the
 * image. Replay parses the same byte layout, so the writer and the parser must change together.
 * Replay has to run before the image is read, since until then the image may hold half of a flush.
 */
#include "cardfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "ints.h"
#include "output.h"

namespace app {

namespace {

using namespace ints;
using Run = pxa270::SdCard::Run;

constexpr u64 kBlock = pxa270::SdCard::block_size;
constexpr char kJournalStart[8] = {'M', 'i', 'r', 'l', 'e', 't', 'J', '1'};
constexpr char kJournalEnd[8] = {'M', 'i', 'r', 'l', 'e', 't', 'J', 'E'};

std::string host_error(int error) { return std::strerror(error); }

// Lowest byte first whatever the host's byte order: 0x0102 is stored as 02 01 and six zeros.
void put64(std::vector<u8>& bytes, u64 value) {
    for (unsigned i = 0; i < 8; ++i) bytes.push_back(u8(value >> (8 * i)));
}

u64 get64(const u8* bytes) {
    u64 value = 0;
    // Widened before the shift, because a byte promoted to int cannot be shifted by 32 or more.
    for (unsigned i = 0; i < 8; ++i) value |= u64(bytes[i]) << (8 * i);
    return value;
}

// Writes all of `bytes` at `offset`, resuming after interruptions and short writes; a write
// that writes nothing is a failure.
std::optional<std::string> write_at(int fd, u64 offset, std::span<const u8> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return host_error(errno);
        if (n == 0) return host_error(EIO);
        done += std::size_t(n);
    }
    return std::nullopt;
}

std::optional<std::string> sync_data(int fd) {
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) return host_error(errno);
    }
    return std::nullopt;
}

// The bytes of a run, clipped to the card.
std::span<const u8> run_bytes(const pxa270::SdCard& card, const Run& run) {
    // Both ends are clipped, so a card that is not a whole number of blocks gives a short last
    // run: with 512-byte blocks and 1000 bytes, run {1, 1} yields 488 bytes.
    const u64 start = std::min<u64>(run.first * kBlock, card.data.size());
    const u64 end = std::min<u64>((run.first + run.second) * kBlock, card.data.size());
    return std::span<const u8>(card.data.data() + start, end - start);
}

// Journal: start marker, run count; per run its first block, its byte count and its bytes;
// then the end marker and the total length so far. Only a journal with its end is replayed.
}  // namespace

std::vector<u8> card_journal(const pxa270::SdCard& card, const std::vector<Run>& runs) {
    std::vector<u8> bytes(kJournalStart, kJournalStart + 8);
    put64(bytes, runs.size());
    for (const Run& run : runs) {
        const auto data = run_bytes(card, run);
        put64(bytes, run.first);
        put64(bytes, data.size());
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    bytes.insert(bytes.end(), kJournalEnd, kJournalEnd + 8);
    // The argument is computed before the append, so the 8 accounts for this field itself. One
    // 512-byte block gives 16 + 16 + 512 + 16 = 560.
    put64(bytes, bytes.size() + 8);
    return bytes;
}

namespace {

bool journal_complete(const std::vector<u8>& bytes) {
    // 32 bytes is a journal of no runs: two markers, the count and the length. The size test also
    // keeps the trailer pointer below inside the buffer.
    if (bytes.size() < 32 || !std::equal(kJournalStart, kJournalStart + 8, bytes.begin())) return false;
    const u8* end = bytes.data() + bytes.size() - 16;
    return std::equal(kJournalEnd, kJournalEnd + 8, end) && get64(end + 8) == bytes.size();
}

std::optional<std::vector<u8>> read_whole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<u8> bytes;
    u8 buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

}  // namespace

std::string card_journal_path(const std::string& image_path) { return image_path + ".journal"; }

std::variant<CardFile, std::string> CardFile::open(const std::string& path, u64 card_length) {
    // No O_TRUNC: an existing image keeps its contents, and a longer one is not shortened.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return host_error(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || (u64(info.st_size) < card_length && ::ftruncate(fd, off_t(card_length)) != 0)) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return host_error(error);
    }
    return CardFile(path, fd);
}

CardFile::CardFile(CardFile&& other) noexcept
    : path(std::move(other.path)), blocks(other.blocks), flushes(other.flushes), fd_(other.fd_) {
    // The moved-from object must not close the descriptor that this one now owns.
    other.fd_ = -1;
}

CardFile::~CardFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> CardFile::write_journal(const pxa270::SdCard& card, const std::vector<Run>& runs) {
    const std::string journal = card_journal_path(path);
    // Truncation matters: the tail of a longer old journal would put the wrong bytes where the end
    // marker is looked for.
    const int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return host_error(errno);
    auto error = write_at(fd, 0, card_journal(card, runs));
    if (!error) error = sync_data(fd);
    ::close(fd);
    return error;
}

std::optional<std::string> CardFile::write_runs(const pxa270::SdCard& card, const std::vector<Run>& runs) {
    for (const Run& run : runs) {
        if (auto error = write_at(fd_, run.first * kBlock, run_bytes(card, run))) return error;
    }
    return sync_data(fd_);
}

// On success the count is in blocks, not bytes. With nothing dirty no journal is made, but the
// image is still synced and the flush still counted.
std::variant<u64, std::string> CardFile::flush(pxa270::SdCard& card) {
    const std::vector<Run> runs = card.take_dirty_runs();
    u64 written = 0;
    for (const Run& run : runs) written += run.second;
    std::optional<std::string> error;
    if (!runs.empty()) {
        error = write_journal(card, runs);
        if (!error) error = write_runs(card, runs);
    } else {
        error = sync_data(fd_);
    }
    if (error) {
        // Still changed: the next flush writes them again.
        for (const Run& run : runs) {
            // Run {10, 3} puts back blocks 10, 11 and 12.
            for (u64 block = run.first; block < run.first + run.second; ++block) card.dirty.insert(block);
        }
        return *error;
    }
    // Only after write_runs has synced the image; removed earlier, a crash could leave a
    // half-written image with nothing to mend it from.
    if (!runs.empty()) ::unlink(card_journal_path(path).c_str());
    blocks += written;
    flushes += 1;
    return written;
}

std::optional<std::string> replay_card_journal(const std::string& image_path) {
    const std::string journal = card_journal_path(image_path);
    const auto bytes = read_whole(journal);
    if (!bytes) return std::nullopt;
    if (!journal_complete(*bytes)) {
        ::unlink(journal.c_str());
        return std::nullopt;
    }
    // No O_CREAT: a missing image is reported as an error and the journal stays.
    const int fd = ::open(image_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return host_error(errno);
    std::optional<std::string> error;
    const u8* at = bytes->data() + 8;
    // Stops short of the 16-byte trailer, so the end marker is never taken for a run.
    const u8* end = bytes->data() + bytes->size() - 16;
    const u64 count = get64(at);
    at += 8;
    for (u64 i = 0; i < count && !error; ++i) {
        if (end - at < 16) break;
        const u64 first = get64(at);
        const u64 length = get64(at + 8);
        at += 16;
        // Compares the bytes left rather than advancing the pointer first, so a huge length cannot
        // carry it past the buffer.
        if (u64(end - at) < length) break;
        error = write_at(fd, first * kBlock, std::span<const u8>(at, length));
        at += length;
    }
    if (!error) error = sync_data(fd);
    ::close(fd);
    // After a failure the journal stays for another attempt; repeating is harmless, as the same
    // bytes go to the same offsets.
    if (!error) ::unlink(journal.c_str());
    return error;
}

bool flush_card(CardFile& file, pxa270::SdCard& card) {
    auto result = file.flush(card);
    if (const auto* error = std::get_if<std::string>(&result)) {
        write_err("sd card: cannot write " + file.path + ": " + *error + "\n");
        return false;
    }
    return true;
}

}  // namespace app
