// Guest programs that make sound, run through mirlet: what they play by DMA and straight into
// PCDR is captured sample for sample, split into utterance files at the silences, and heard
// by the host's default ALSA device; and code that DMA copies over running code is what runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/process.h"
#include "app/scoped_env.h"

namespace {

using testing_support::Finished;
using testing_support::guest_image;
using testing_support::run_mirlet;
using testing_support::ScratchDir;
using testing_support::slurp;

// Runs guest programs through mirlet in a scratch folder and compares the exit status, the console
// text and any WAV files left behind with expected values. For the sound program, the expected
// frames are generated again here from the same seeds, so the capture can be compared word for
// word, not just by length. The last test plays nothing and judges the copied code by the sums the
// guest prints. Paths given to mirlet are relative to the scratch folder, and the files are read
// back from there.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The frames of one burst: the sound program's 32-bit linear congruential sequence.
std::vector<std::uint32_t> burst(std::uint32_t seed, std::uint32_t count) {
    std::vector<std::uint32_t> frames;
    std::uint32_t x = seed;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The step comes before the store, so the seed itself is not a frame: seed 1 gives
        // 1015568748 first. Unsigned arithmetic wraps modulo 2^32, which the sequence relies on.
        x = x * 1664525u + 1013904223u;
        frames.push_back(x);
    }
    return frames;
}

struct Wav {
    std::uint32_t rate = 0;
    std::vector<std::uint32_t> frames;  // left in the low half, right in the high half
};

Wav read_wav(const std::filesystem::path& path) {
    const std::string bytes = slurp(path);
    Wav wav;
    // Anything shorter than the 44-byte header comes back as rate 0 with no frames, so the
    // callers' comparisons fail instead of the reads below running past the end.
    if (bytes.size() < 44) return wav;
    auto word = [&](std::size_t at) {
        // Copied with memcpy because the bytes have no guaranteed alignment; the value is right
        // only on a little-endian host, as WAV fields are little-endian.
        std::uint32_t value;
        std::memcpy(&value, bytes.data() + at, 4);
        return value;
    };
    wav.rate = word(24);
    const std::uint32_t data = word(40);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own tag and length field, 8 bytes, so it is the data length
    // plus the other 36 header bytes.
    EXPECT_EQ(word(4), data + 36);
    EXPECT_EQ(bytes.size(), 44u + data);
    for (std::size_t at = 44; at + 4 <= bytes.size(); at += 4) wav.frames.push_back(word(at));
    return wav;
}

std::vector<std::uint32_t> joined(std::initializer_list<std::vector<std::uint32_t>> parts) {
    std::vector<std::uint32_t> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(SoundProgram, CaptureHoldsEverySampleAndUtterancesSplitAtTheSilences) {
    ScratchDir dir;
    Finished run = run_mirlet(
        {guest_image("sound"), "--free-run", "--no-status", "--mute", "--wav", "all.wav", "--utterances", "said"},
        dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(contains(run.out, "sound: codec 4144 5300\nsound: rate 22050 Hz\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "\naudio: first samples after 0.0 G cycles (0 s of guest time)\n")) << run.out;
    // Muted, the sound never reaches a host output, so the start-up announcements go on.
    EXPECT_TRUE(contains(run.out,
                         "sound: 11264 frames by DMA\nstarting up: Windows starting.\n[Windows starting.]\n"
                         "utterance: said/utt-001.wav\n"))
        << run.out;
    EXPECT_TRUE(contains(run.out, "sound: done\nutterance: said/utt-002.wav\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "audio: wrote all.wav, 1.21 s at 22050 Hz\n")) << run.out;

    const auto first = burst(1, 11264);
    const auto short_one = burst(2, 4410);
    const auto direct = burst(3, 11025);
    const Wav all = read_wav(dir.path / "all.wav");
    EXPECT_EQ(all.rate, 22050u);
    EXPECT_EQ(all.frames, joined({first, short_one, direct}));
    // The fifth of a second in the middle was too short to be an utterance.
    const Wav one = read_wav(dir.path / "said" / "utt-001.wav");
    EXPECT_EQ(one.rate, 22050u);
    EXPECT_EQ(one.frames, first);
    EXPECT_EQ(read_wav(dir.path / "said" / "utt-002.wav").frames, direct);
    EXPECT_FALSE(std::filesystem::exists(dir.path / "said" / "utt-003.wav"));
}

TEST(SoundProgram, ProblemsWithTheFilesAreReportedAndTheRunGoesOn) {
    ScratchDir dir;
    std::ofstream(dir.path / "taken") << "a file where the folder should be";
    Finished run = run_mirlet({guest_image("sound"), "--free-run", "--no-status", "--mute", "--wav", "missing/all.wav",
                               "--utterances", "taken/said"},
                              dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "utterances: cannot use taken/said: Not a directory\n")) << run.err;
    EXPECT_TRUE(contains(run.err, "mirlet: could not write missing/all.wav: No such file or directory\n")) << run.err;
    EXPECT_TRUE(contains(run.out, "sound: done\n")) << run.out;
    EXPECT_FALSE(contains(run.out, "utterance:")) << run.out;
}

TEST(SoundProgram, NothingPlayedWritesNoCapture) {
    ScratchDir dir;
    Finished run = run_mirlet({guest_image("hello"), "--free-run", "--no-status", "--mute", "--wav", "all.wav"},
                              dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "audio: the guest played nothing, so all.wav was not written\n")) << run.out;
    EXPECT_FALSE(std::filesystem::exists(dir.path / "all.wav"));
}

// The demo firmware chimes when it starts and again on choice 6: the capture is a real
// recording, 16-bit stereo at the codec's 22 050 Hz, and the two chimes are the same sound.
TEST(SoundProgram, TheDemoChimesAtTheStartAndOnChoiceSix) {
    ScratchDir dir;
    Finished run = run_mirlet({guest_image("demo"), "--free-run", "--no-status", "--input", "60", "--wav", "demo.wav"},
                              dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string played = "Sound: a chime of 7938 frames at 22050 Hz, playing by DMA.\n";
    EXPECT_TRUE(contains(run.out, "\naudio: first samples after 0.0 G cycles (0 s of guest time)\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "a few of the emulated machine's devices at work.\n")) << run.out;
    EXPECT_LT(run.out.find(played), run.out.find("  1  uptime")) << run.out;
    EXPECT_TRUE(contains(run.out, "Option? 6\n" + played + "\nOption? 0\nGoodbye.\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "audio: wrote demo.wav, 0.72 s at 22050 Hz\n")) << run.out;

    const std::string bytes = slurp(dir.path / "demo.wav");
    ASSERT_GE(bytes.size(), 44u);
    auto half = [&](std::size_t at) {
        std::uint16_t value;
        std::memcpy(&value, bytes.data() + at, 2);
        return value;
    };
    EXPECT_EQ(half(20), 1u);   // PCM
    EXPECT_EQ(half(22), 2u);   // stereo
    EXPECT_EQ(half(32), 4u);   // bytes per frame
    EXPECT_EQ(half(34), 16u);  // bits per sample
    const Wav wav = read_wav(dir.path / "demo.wav");
    EXPECT_EQ(wav.rate, 22050u);
    ASSERT_EQ(wav.frames.size(), 2u * 7938u);
    const std::vector<std::uint32_t> first(wav.frames.begin(), wav.frames.begin() + 7938);
    const std::vector<std::uint32_t> second(wav.frames.begin() + 7938, wav.frames.end());
    EXPECT_EQ(first, second);
    int peak = 0;
    std::size_t loud = 0;
    std::size_t uneven = 0;  // the chime is the same on both sides
    for (std::uint32_t frame : first) {
        const auto left = static_cast<std::int16_t>(frame & 0xFFFF);
        if (frame >> 16 != (frame & 0xFFFF)) ++uneven;
        peak = std::max(peak, std::abs(static_cast<int>(left)));
        if (std::abs(static_cast<int>(left)) >= 97) ++loud;
    }
    // A quarter of full scale at the loudest, and sound (not silence) nearly all through.
    EXPECT_EQ(uneven, 0u);
    EXPECT_GT(peak, 7000);
    EXPECT_LE(peak, 8192);
    EXPECT_GT(loud, 7938u * 3 / 4);
}

// The host output for real: ALSA's default device is a file plugin in front of a null sink,
// so what the consumer thread gives the device lands in a file. The trickle program plays at
// half the speed it tells the codec, in real time, so the queue keeps running dry while the
// guest plays: the status file counts the frames the consumer made up, which it only does
// after draining the queue, and the file holds the guest's square wave at the host's rate.
TEST(HostAudio, TheDeviceIsFedAndTheShortfallCounted) {
    ScratchDir dir;
    const auto played = dir.path / "played.raw";
    std::ofstream(dir.path / "alsa.conf")
        << "pcm.!default { type file slave { pcm { type null } } file \"" << played.string() << "\" format \"raw\" }\n";
    const testing_support::ScopedEnv device("ALSA_CONFIG_PATH", (dir.path / "alsa.conf").string());
    Finished run = run_mirlet({guest_image("trickle"), "--status", "run.status", "--cycles", "170000000"}, dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(contains(run.out, "audio: 48000 Hz, 2 channels\n")) << run.out;
    EXPECT_TRUE(contains(run.out, "trickle: done\n")) << run.out;

    const std::string status = slurp(dir.path / "run.status");
    const std::size_t at = status.find("audio_underruns ");
    ASSERT_NE(at, std::string::npos) << status;
    const unsigned long long underruns = std::stoull(status.substr(at + 16));
    EXPECT_GT(underruns, 0u) << status;

    const std::string bytes = slurp(played);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    // At least the second of sound the guest handed over, besides the silences while refilling.
    EXPECT_GE(samples.size(), 2u * 48000u) << bytes.size();
    std::size_t high = 0;
    std::size_t low = 0;
    for (float sample : samples) {
        if (sample == 8000.0f / 32768) ++high;
        if (sample == -8000.0f / 32768) ++low;
    }
    // The guest's 22 050 frames become about 48 000 at the host's rate, both channels each.
    EXPECT_GT(high, 40000u);
    EXPECT_GT(low, 40000u);
}

// A machine reset from the host is heard: half a second of a soft 440 Hz triangle goes into
// the host queue, and the device (ALSA's file plugin again) gets it, at most a quarter of full
// scale, while the silent guest plays nothing.
TEST(HostAudio, AResetIsHeardAsAChime) {
    ScratchDir dir;
    const auto played = dir.path / "played.raw";
    std::ofstream(dir.path / "alsa.conf")
        << "pcm.!default { type file slave { pcm { type null } } file \"" << played.string() << "\" format \"raw\" }\n";
    const testing_support::ScopedEnv device("ALSA_CONFIG_PATH", (dir.path / "alsa.conf").string());
    const auto status = dir.path / "m.status";
    Finished run = run_mirlet({guest_image("uart_rx"), "--status", status.string()}, dir.path, [&](pid_t) {
        ASSERT_TRUE(testing_support::wait_for_file(status, std::chrono::seconds(30)));
        std::ofstream(status.string() + ".reset") << "";
        // The chime and the quarter second the consumer gathers before it plays.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        std::ofstream(status.string() + ".stop") << "";
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "[reset]\n")) << run.out;
    const std::string bytes = slurp(played);
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    float peak = 0;
    std::size_t sounding = 0;
    for (float sample : samples) {
        peak = std::max(peak, std::abs(sample));
        if (std::abs(sample) > 0.01f) ++sounding;
    }
    EXPECT_EQ(peak, 8191.0f / 32768);
    // Both channels of most of the 24 000 frames (the fades and the zero crossings are quiet).
    EXPECT_GT(sounding, 40000u);
    EXPECT_LE(sounding, 48000u);
}

// No device to play on: said once, and the run goes on as if it had one (the first sound
// still ends the start-up announcements, and the capture still holds everything).
TEST(HostAudio, NoDeviceIsSaidAndTheRunGoesOn) {
    ScratchDir dir;
    std::ofstream(dir.path / "alsa.conf") << "pcm.!default { type hw card 63 }\n";
    const testing_support::ScopedEnv device("ALSA_CONFIG_PATH", (dir.path / "alsa.conf").string());
    Finished run = run_mirlet({guest_image("sound"), "--free-run", "--no-status", "--wav", "all.wav"}, dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.rfind("mirlet: audio: no usable output config (", 0), 0u) << run.err;
    EXPECT_TRUE(contains(run.err, "); audio will be discarded\n")) << run.err;
    EXPECT_FALSE(contains(run.out, "audio: 48000 Hz")) << run.out;
    EXPECT_FALSE(contains(run.out, "starting up:")) << run.out;
    EXPECT_TRUE(contains(run.out, "audio: wrote all.wav, 1.21 s at 22050 Hz\n")) << run.out;
}

// With --type-after-sound the typing start is set at the first sound, said before it.
TEST(SoundProgram, TypingAfterTheFirstSoundIsSaidBeforeIt) {
    ScratchDir dir;
    Finished run = run_mirlet(
        {guest_image("sound"), "--free-run", "--no-status", "--mute", "--type-after-sound", "2", "--type", "a"},
        dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out,
                         "typing: 2 guest seconds after this\n"
                         "\naudio: first samples after 0.0 G cycles (0 s of guest time)\n"))
        << run.out;
}

TEST(DmaOverCode, TheNewCodeRunsAfterTheCopy) {
    ScratchDir dir;
    Finished run = run_mirlet({guest_image("dma_code"), "--free-run", "--no-status", "--mute"}, dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    // Each call returns 1 before the copy and 2 after it, so stale code would leave the second sum
    // at 100000. In the second part one of six steps becomes a hundred: 5 + 100 = 105.
    EXPECT_TRUE(contains(run.out,
                         "dma_code: before the copy 100000 calls return 100000\n"
                         "dma_code: after the copy 100000 calls return 200000\n"
                         "dma_code: six steps of one: 6\n"
                         "dma_code: one step replaced by a hundred: 105\n"
                         "dma_code: done\n"))
        << run.out;
}

}  // namespace
