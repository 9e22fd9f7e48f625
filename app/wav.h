#pragma once
// Sound kept as WAV files: the whole-run capture (`--wav`) and one file per burst of speech
// (`--utterances`), so that other programs can listen to what the machine said.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace app {

// Stereo 16-bit sound in memory, interleaved left and right, at the guest's own rate.
struct WavRecorder {
    // The most samples the run loop appends (ten minutes of stereo at 24 kHz, 55 MiB).
    static constexpr std::size_t kMostSamples = 28'800'000;

    std::vector<std::int16_t> samples;
    std::uint32_t rate = 0;  // of the last batch appended; 0 until then
    bool truncated = false;  // a batch arrived when the recorder was full

    // Appends PCM words (left in bits 0-15, right in 16-31) unless the recorder already holds
    // kMostSamples, in which case it is marked truncated. Returns whether it appended.
    bool append(std::span<const std::uint32_t> words);
    std::uint64_t frames() const { return samples.size() / 2; }

    // Writes the WAV file, creating or replacing it whole (written beside it, synced, then
    // renamed over it). Returns the error's text, if any.
    std::optional<std::string> write(const std::filesystem::path& path) const;
};

// The WAV file's bytes: a 44-byte header and the samples, little-endian; a rate of 0 is
// written as 48 000.
std::vector<std::uint8_t> wav_bytes(std::span<const std::int16_t> samples, std::uint32_t rate);

// The `--utterances` writer: gathers one burst of sound at a time and writes each burst of at
// least a quarter second as utt-001.wav, utt-002.wav and so on.
struct Utterances {
    static constexpr double kDefaultGap = 1.5;  // seconds of silence that end a burst

    std::filesystem::path folder;
    WavRecorder burst;
    std::uint64_t quiet = 0;  // frames of silence at the end of the burst
    double gap = kDefaultGap;
    std::uint64_t last_sound = 0;  // guest cycles
    std::uint32_t count = 0;       // files written so far

    // `gap_option` is `--utterance-gap`; not above 0 means the default.
    Utterances(std::filesystem::path folder, double gap_option);

    // Ends the burst. Writes it when it holds a quarter second of sound besides its trailing
    // silence, and returns the path written; otherwise, or when the write fails (reported on
    // standard error), returns nothing. The samples are gone either way.
    std::optional<std::filesystem::path> finish(double rate);
};

// The file name of the n-th utterance: utt-001.wav ... utt-999.wav, utt-1000.wav.
std::string utterance_name(std::uint32_t n);

}  // namespace app
