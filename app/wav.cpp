#include "wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "output.h"

namespace app {
namespace {

constexpr std::uint32_t kDefaultRate = 48000;
constexpr std::size_t kHeaderSize = 44;

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Lowest byte first: 48000 (0xBB80) becomes 80 BB 00 00.
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Copies exactly four characters without a terminator, so the text must have at least four.
void put_text(std::vector<std::uint8_t>& out, const char* text) { out.insert(out.end(), text, text + 4); }

// Writes all of `bytes` to a new file beside `path`, syncs it and renames it over `path`, so
// that a reader never sees half a file and an old file is only replaced by a whole new one.
std::optional<std::string> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // In the same folder as the target, since rename cannot move a file across file systems.
    const std::string temporary = path.string() + ".part";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::strerror(errno);
    std::size_t done = 0;
    int error = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        // A write may take only part of the bytes, so the next one resumes after them.
        done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so the new name does not point at data that has not reached the
    // disk.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // Closed even after a failure, but the first error is the one reported.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return std::strerror(error);
    }
    return std::nullopt;
}

}  // namespace

bool WavRecorder::append(std::span<const std::uint32_t> words) {
    if (samples.size() >= kMostSamples) {
        truncated = true;
        return false;
    }
    // Batches are small and many (a few frames a device tick): growing to the exact size each
    // time would copy the whole recording every batch, so the vector grows by its own steps.
    for (std::uint32_t word : words) {
        samples.push_back(static_cast<std::int16_t>(word & 0xFFFF));
        samples.push_back(static_cast<std::int16_t>(word >> 16));
    }
    return true;
}

std::vector<std::uint8_t> wav_bytes(std::span<const std::int16_t> samples, std::uint32_t rate) {
    if (rate == 0) rate = kDefaultRate;
    const std::uint32_t data_size = static_cast<std::uint32_t>(samples.size() * 2);
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize + data_size);
    put_text(out, "RIFF");
    // The RIFF size leaves out its own tag and size field: 44 - 8 = 36 header bytes plus the data.
    put32(out, data_size + 36);
    put_text(out, "WAVE");
    put_text(out, "fmt ");
    put32(out, 16);
    put16(out, 1);  // PCM
    put16(out, 2);  // channels
    put32(out, rate);
    // Bytes per second: 24000 frames of 4 bytes make 96000.
    put32(out, rate * 4);
    put16(out, 4);   // bytes per frame
    put16(out, 16);  // bits per sample
    put_text(out, "data");
    put32(out, data_size);
    for (std::int16_t sample : samples) put16(out, static_cast<std::uint16_t>(sample));
    return out;
}

std::optional<std::string> WavRecorder::write(const std::filesystem::path& path) const {
    return replace_file(path, wav_bytes(samples, rate));
}

std::string utterance_name(std::uint32_t n) {
    char name[32];
    std::snprintf(name, sizeof name, "utt-%03u.wav", n);
    return name;
}

Utterances::Utterances(std::filesystem::path folder_path, double gap_option)
    : folder(std::move(folder_path)), gap(gap_option > 0 ? gap_option : kDefaultGap) {}

std::optional<std::filesystem::path> Utterances::finish(double rate) {
    const std::uint64_t frames = burst.frames();
    // Guards the unsigned subtraction when the silence count reaches or exceeds the burst's
    // length.
    const std::uint64_t sound = frames > quiet ? frames - quiet : 0;
    quiet = 0;
    // At 24000 Hz the threshold is 6000 frames: a burst of 30000 with 25000 quiet leaves 5000 and
    // is dropped. This rate serves only the length test; the file header takes the burst's own.
    if (rate * 0.25 > static_cast<double>(sound)) {
        burst.samples.clear();
        burst.truncated = false;
        return std::nullopt;
    }
    // Raised before the write, so a failed write uses up its number and the next burst gets a new
    // name.
    ++count;
    const std::filesystem::path path = folder / utterance_name(count);
    const std::optional<std::string> error = burst.write(path);
    // Cleared whether or not the write worked, so the next burst starts empty.
    burst.samples.clear();
    burst.truncated = false;
    if (error) {
        write_err("utterances: cannot write " + path.string() + ": " + *error + "\n");
        return std::nullopt;
    }
    return path;
}

}  // namespace app
