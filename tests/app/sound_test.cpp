// The sound path's pieces: WAV files and their limits, utterance files, the host queue's
// consumer with its thresholds and underrun count, the resampler and the reset chime.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "app/process.h"
#include "audio.h"
#include "options.h"
#include "sound.h"
#include "wav.h"

namespace app {
namespace {

using testing_support::ScratchDir;
using testing_support::slurp;

// Tests the sound pieces directly, without starting a guest, by setting their public fields and
// checking what comes out. Guest frames are 32-bit words, left in the low half, and go into the
// recorder, the utterance splitter and the resampler; the host queue instead holds single samples,
// left and right in turn. Its consumer, fill, moves between waiting for a threshold and playing,
// and that state lives in AudioShared along with the count of frames played. Many expected numbers
// therefore depend on whether a quantity is in frames or in samples, two to a frame.
std::uint32_t frame(std::int16_t left, std::int16_t right) {
    return static_cast<std::uint16_t>(left) | static_cast<std::uint32_t>(static_cast<std::uint16_t>(right)) << 16;
}

std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    // The top byte is widened to unsigned before the shift, since shifting a promoted int by 24
    // could reach the sign bit. There is no bounds check: at + 3 must lie inside the vector.
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}
std::uint16_t le16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

TEST(Wav, HeaderAndSamplesAreLaidOutLittleEndian) {
    const std::vector<std::int16_t> samples = {1, -1, 0x1234, -32768};
    const std::vector<std::uint8_t> bytes = wav_bytes(samples, 22050);
    ASSERT_EQ(bytes.size(), 44u + 8);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    EXPECT_EQ(le32(bytes, 4), 8u + 36);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le32(bytes, 16), 16u);
    EXPECT_EQ(le16(bytes, 20), 1u);
    EXPECT_EQ(le16(bytes, 22), 2u);
    EXPECT_EQ(le32(bytes, 24), 22050u);
    // Bytes per second: 4 bytes to a stereo 16-bit frame, so 22050 * 4 = 88200.
    EXPECT_EQ(le32(bytes, 28), 22050u * 4);
    EXPECT_EQ(le16(bytes, 32), 4u);
    EXPECT_EQ(le16(bytes, 34), 16u);
    EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
    EXPECT_EQ(le32(bytes, 40), 8u);
    EXPECT_EQ(le16(bytes, 44), 1u);
    EXPECT_EQ(le16(bytes, 46), 0xFFFFu);
    EXPECT_EQ(le16(bytes, 48), 0x1234u);
    EXPECT_EQ(le16(bytes, 50), 0x8000u);
    EXPECT_EQ(le32(wav_bytes({}, 0), 24), 48000u);  // no rate yet
}

TEST(Wav, WriteReplacesTheFileWholeAndReportsErrors) {
    ScratchDir dir;
    const auto path = dir.path / "out.wav";
    std::ofstream(path) << "old contents that are longer than the new file would be, and then some more";
    WavRecorder recorder;
    recorder.rate = 8000;
    recorder.append(std::vector<std::uint32_t>{frame(5, -5)});
    // write returns an error text or nothing, so false here means success.
    EXPECT_FALSE(recorder.write(path));
    // 44 header bytes and one 4-byte frame; a larger size would mean that the tail of the longer
    // old file had survived.
    EXPECT_EQ(slurp(path).size(), 48u);
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".part"));
    const std::optional<std::string> error = recorder.write(dir.path / "missing" / "out.wav");
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "No such file or directory");
}

TEST(Wav, CaptureStopsAppendingAt28800000Samples) {
    WavRecorder recorder;
    // Two samples under the limit, so that one more append is still accepted. Its three frames are
    // 6 samples and end 4 past the limit: the limit is tested before an append, and a block is not
    // cut to fit.
    recorder.samples.resize(WavRecorder::kMostSamples - 2);
    EXPECT_TRUE(recorder.append(std::vector<std::uint32_t>(3, frame(1, 2))));  // below the limit: all of it
    EXPECT_EQ(recorder.samples.size(), WavRecorder::kMostSamples + 4);
    EXPECT_FALSE(recorder.truncated);
    EXPECT_FALSE(recorder.append(std::vector<std::uint32_t>(1, frame(1, 2))));
    EXPECT_TRUE(recorder.truncated);
    EXPECT_EQ(recorder.samples.size(), WavRecorder::kMostSamples + 4);
}

// Batches are a few frames each: a recording that moved to a bigger buffer at each one would
// copy itself whole every batch.
TEST(Wav, ManySmallBatchesMoveTheRecordingOnlyNowAndThen) {
    WavRecorder recorder;
    std::size_t moves = 0;
    const std::int16_t* at = nullptr;
    for (int batch = 0; batch < 100000; ++batch) {
        recorder.append(std::vector<std::uint32_t>(3, frame(1, -1)));
        if (recorder.samples.data() != at) ++moves;
        at = recorder.samples.data();
    }
    EXPECT_EQ(recorder.samples.size(), 600000u);
    EXPECT_LT(moves, 64u);
}

TEST(Utterances, NamesHaveAtLeastThreeDigits) {
    EXPECT_EQ(utterance_name(1), "utt-001.wav");
    EXPECT_EQ(utterance_name(42), "utt-042.wav");
    EXPECT_EQ(utterance_name(999), "utt-999.wav");
    EXPECT_EQ(utterance_name(1000), "utt-1000.wav");
}

// Lengths are in frames at 8000 Hz, where a quarter of a second is 2000 frames and the 12000 quiet
// ones last 1.5 s.
struct BurstCase {
    const char* name;
    std::uint64_t loud_frames;
    std::uint64_t quiet_frames;
    bool written;
};

class UtteranceBursts : public ::testing::TestWithParam<BurstCase> {};

TEST_P(UtteranceBursts, AQuarterSecondOfSoundBesidesTheTrailingSilence) {
    const BurstCase& c = GetParam();
    ScratchDir dir;
    Utterances utterances(dir.path, 0.0);
    // A gap of 0 passed to the constructor selects the default of 1.5 s; the 2.0 in the
    // failed-write test below is kept as given.
    EXPECT_EQ(utterances.gap, 1.5);
    utterances.burst.rate = 8000;
    utterances.burst.append(std::vector<std::uint32_t>(c.loud_frames, frame(1000, -1000)));
    utterances.burst.append(std::vector<std::uint32_t>(c.quiet_frames, 0));
    // The burst is filled directly here, so the count of trailing quiet frames has to be set by
    // hand to match. finish takes it off the length: 1600 loud and 12000 quiet frames count as
    // 1600, too short to write.
    utterances.quiet = c.quiet_frames;
    const auto written = utterances.finish(8000);
    EXPECT_EQ(written.has_value(), c.written);
    EXPECT_EQ(utterances.count, c.written ? 1u : 0u);
    EXPECT_EQ(std::filesystem::exists(dir.path / "utt-001.wav"), c.written);
    if (written) {
        EXPECT_EQ(*written, dir.path / "utt-001.wav");
    }
    // The burst and its quiet count are reset whether or not a file was written, so a rejected
    // sound cannot leak into the next utterance.
    EXPECT_TRUE(utterances.burst.samples.empty());
    EXPECT_EQ(utterances.quiet, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, UtteranceBursts,
                         ::testing::Values(BurstCase{"fifth_of_a_second_and_silence", 1600, 12000, false},
                                           BurstCase{"quarter_second_and_silence", 2000, 12000, true},
                                           BurstCase{"just_short_of_a_quarter", 1999, 0, false},
                                           BurstCase{"only_silence", 0, 12000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Utterances, AFailedWriteLosesTheBurstButUsesItsNumber) {
    ScratchDir dir;
    Utterances utterances(dir.path / "not-there", 2.0);
    EXPECT_EQ(utterances.gap, 2.0);
    // 20000 frames at 48000 Hz last about 0.42 s, long enough for a write to be tried; it fails
    // because the folder does not exist.
    utterances.burst.append(std::vector<std::uint32_t>(20000, frame(500, 500)));
    EXPECT_FALSE(utterances.finish(48000));
    EXPECT_EQ(utterances.count, 1u);
    EXPECT_TRUE(utterances.burst.samples.empty());
}

// ---- The gap that ends an utterance, through the run loop's sound duties ----------------

// The guest plays 8000 Hz sound in batches of 800 frames (a tenth of a second); a burst ends
// either when the guest sends nothing for longer than the gap, or when what it sends has been
// silent for the gap.
struct GapCase {
    const char* name;
    double gap_option;      // --utterance-gap; 0 for the default 1.5 s
    bool silence_as_words;  // after the sound: quiet frames (true) or no words at all
    double finished_after;  // seconds after the last loud batch by which utt-001.wav exists
    double not_yet_after;   // ... and before which it does not
};

class UtteranceGaps : public ::testing::TestWithParam<GapCase> {};

TEST_P(UtteranceGaps, TheBurstEndsAfterTheGap) {
    const GapCase& c = GetParam();
    constexpr std::uint64_t kClock = 1'000'000;  // cycles a guest second
    ScratchDir dir;
    Options options;
    options.utterances = (dir.path / "said").string();
    options.utterance_gap = c.gap_option;
    SoundDuties sound(options, kClock, SoundOutputs{});
    sound.set_up();
    pxa270::Ac97 ac97(kClock);
    ac97.codec[pxa270::Ac97::REG_EXTENDED_CONTROL / 2] = 1;
    ac97.codec[0x2C / 2] = 8000;
    const auto file = dir.path / "said" / "utt-001.wav";
    std::uint64_t total = 0;
    testing::internal::CaptureStdout();
    for (int batch = 0; batch < 5; ++batch) {  // half a second of sound
        ac97.pcm.assign(800, frame(5000, -5000));
        total += kClock / 10;
        sound.after_tick(ac97, total);
    }
    const std::uint64_t last_loud = total;
    bool seen_early = false;
    while (total < last_loud + 3 * kClock) {
        total += kClock / 100;  // ticks of a hundredth of a second
        if (c.silence_as_words && (total - last_loud) % (kClock / 10) == 0) ac97.pcm.assign(800, frame(96, -96));
        sound.after_tick(ac97, total);
        const double after = static_cast<double>(total - last_loud) / kClock;
        if (after < c.not_yet_after - 1e-9 && std::filesystem::exists(file)) seen_early = true;
        if (after >= c.finished_after - 1e-9) break;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(seen_early);
    EXPECT_TRUE(std::filesystem::exists(file)) << out;
    EXPECT_NE(out.find("utterance: " + file.string() + "\n"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(dir.path / "said" / "utt-002.wav"));
}

INSTANTIATE_TEST_SUITE_P(Table, UtteranceGaps,
                         ::testing::Values(
                             // Nothing arrives: finished at the first tick more than 1.5 s after the last sound.
                             GapCase{"no_words_default_gap", 0.0, false, 1.51, 1.51},
                             GapCase{"no_words_gap_option", 0.5, false, 0.51, 0.51},
                             // Quiet words: finished when 1.5 s of quiet frames have arrived (the fifteenth batch).
                             GapCase{"quiet_words_default_gap", 0.0, true, 1.5, 1.5},
                             GapCase{"quiet_words_gap_option", 0.3, true, 0.3, 0.3}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The consumer ------------------------------------------------------------------------

void push_frames(AudioShared& shared, std::size_t frames, std::int16_t left, std::int16_t right) {
    for (std::size_t i = 0; i < frames; ++i) {
        shared.queue.push(left);
        shared.queue.push(right);
    }
    // Counted in frames, not samples. fill compares this with its value at the previous call to
    // tell whether the guest is playing, so pushing without advancing it would look like a silent
    // guest.
    shared.played += frames;
}

TEST(AudioConsumer, ThresholdsAtTheUsualRates) {
    AudioShared at48(48000, 2);
    // Thresholds are in samples: 24000 is 12000 stereo frames, a quarter of a second, and the
    // refill threshold of 6000 is a sixteenth. Both are rounded down to even numbers so that they
    // stand for whole frames; 44100 / 8 = 5512.5 gives 5512.
    EXPECT_EQ(at48.start_threshold, 24000u);
    EXPECT_EQ(at48.refill_threshold, 6000u);
    AudioShared at44(44100, 2);
    EXPECT_EQ(at44.start_threshold, 22050u);
    EXPECT_EQ(at44.refill_threshold, 5512u);
    AudioShared odd(22050 + 2, 2);  // 11026 is already even
    EXPECT_EQ(odd.start_threshold, 11026u);
    AudioShared odder(22054 + 4, 2);  // 11029 rounds down to even
    EXPECT_EQ(odder.start_threshold, 11028u);
    EXPECT_EQ(at48.queue.capacity(), 96000u);
}

TEST(AudioConsumer, SilenceUntilAQuarterSecondHasGathered) {
    AudioShared shared(48000, 2);
    push_frames(shared, 11999, 1000, 2000);  // 23 998 samples: one frame short
    // Prefilled with 9 so that the zeros checked below must have been written by fill.
    std::vector<float> out(64, 9.0f);
    fill(shared, out);
    for (float sample : out) EXPECT_EQ(sample, 0.0f);
    EXPECT_EQ(shared.underrun_count(), 0u);
    push_frames(shared, 1, 1000, 2000);
    fill(shared, out);
    EXPECT_EQ(out[0], 1000.0f / 32768);
    EXPECT_EQ(out[1], 2000.0f / 32768);
    // The 32 frames just played took 64 samples; the call that gave silence took none.
    EXPECT_EQ(shared.queue.size(), 24000u - 64);
}

struct ChannelCase {
    const char* name;
    std::uint16_t channels;
    std::size_t buffer;
    std::vector<float> expected;  // in units of 1/32768
};

class AudioChannels : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(AudioChannels, EvenChannelsGetLeftOddOnesRight) {
    const ChannelCase& c = GetParam();
    AudioShared shared(48000, c.channels);
    // Skips the wait for the start threshold, which four queued samples would not reach.
    shared.refilling = false;
    shared.queue.push(10);
    shared.queue.push(20);
    shared.queue.push(30);
    shared.queue.push(40);
    shared.played = 2;
    std::vector<float> out(c.buffer);
    fill(shared, out);
    // Multiplying by 32768 undoes the scaling exactly, as it is a power of two, so comparing
    // floats for equality is sound here.
    for (std::size_t i = 0; i < c.buffer; ++i) EXPECT_EQ(out[i] * 32768, c.expected[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AudioChannels,
    ::testing::Values(ChannelCase{"mono_hears_left", 1, 2, {10, 30}}, ChannelCase{"stereo", 2, 4, {10, 20, 30, 40}},
                      ChannelCase{"four_channels", 4, 8, {10, 20, 10, 20, 30, 40, 30, 40}},
                      ChannelCase{"last_frame_cut_short", 4, 6, {10, 20, 10, 20, 30, 40}},
                      ChannelCase{"dry_repeats_last_frame", 2, 8, {10, 20, 30, 40, 30, 40, 30, 40}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioConsumer, RunningDryRepeatsTheLastFrameThenWaitsForASixteenthOfASecond) {
    AudioShared shared(48000, 2);
    push_frames(shared, 12000, 300, -300);
    std::vector<float> out(2 * 12002);
    fill(shared, out);
    EXPECT_EQ(out[2 * 12001] * 32768, 300.0f);  // made up from the last frame
    EXPECT_EQ(shared.underrun_count(), 2u);     // the guest was playing: counted
    EXPECT_TRUE(shared.refilling);
    push_frames(shared, 2999, 7, 7);  // 5 998 samples: short of the refill threshold
    std::vector<float> small(8);
    fill(shared, small);
    EXPECT_EQ(small[0], 0.0f);
    push_frames(shared, 1, 7, 7);
    fill(shared, small);
    EXPECT_EQ(small[0] * 32768, 7.0f);
    EXPECT_EQ(shared.underrun_count(), 2u);
}

// The underrun arithmetic at the two usual host rates: a quarter second of stereo to start,
// a sixteenth to start again, and every frame made up while the guest plays counted.
struct RefillCase {
    const char* name;
    std::uint32_t rate;
    std::size_t start_samples;
    std::size_t refill_samples;
};

class AudioRefills : public ::testing::TestWithParam<RefillCase> {};

TEST_P(AudioRefills, StartRunDryAndStartAgain) {
    const RefillCase& c = GetParam();
    AudioShared shared(c.rate, 2);
    std::vector<float> out(2 * 100);
    push_frames(shared, c.start_samples / 2 - 1, 1, 1);
    fill(shared, out);
    EXPECT_EQ(out[0], 0.0f);  // one frame short of starting
    push_frames(shared, 1, 1, 1);
    std::vector<float> all(c.start_samples + 2 * 30);  // the whole queue and 30 frames more
    fill(shared, all);
    EXPECT_EQ(all.back() * 32768, 1.0f);
    EXPECT_EQ(shared.underrun_count(), 30u);
    push_frames(shared, c.refill_samples / 2 - 1, 2, 2);
    shared.queue.push(2);  // an odd sample out: still short by one
    ASSERT_EQ(shared.queue.size(), c.refill_samples - 1);
    fill(shared, out);
    EXPECT_EQ(out[0], 0.0f);
    shared.queue.push(2);
    shared.played += 1;
    fill(shared, out);
    EXPECT_EQ(out[0] * 32768, 2.0f);
}

INSTANTIATE_TEST_SUITE_P(Table, AudioRefills,
                         ::testing::Values(RefillCase{"at_48000", 48000, 24000, 6000},
                                           RefillCase{"at_44100", 44100, 22050, 5512}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AudioConsumer, MadeUpFramesWhileTheGuestIsSilentAreNotCounted) {
    AudioShared shared(44100, 2);
    push_frames(shared, 11025, 1, 1);
    std::vector<float> out(2 * 11025);
    fill(shared, out);  // played changed since the last call, nothing made up
    std::vector<float> more(2 * 100);
    shared.refilling = false;  // as if the queue still held sound at the end of the last buffer
    fill(shared, more);        // dry, but played has not moved: the guest is silent
    EXPECT_EQ(shared.underrun_count(), 0u);
    // With the queue still empty, a change of one in played is enough to mark the guest as
    // playing, and all 100 made-up frames of the next call are counted.
    shared.played += 1;
    shared.refilling = false;
    fill(shared, more);
    EXPECT_EQ(shared.underrun_count(), 100u);
}

TEST(AudioConsumer, TheQueueKeepsTheNewestSecond) {
    AudioShared shared(8000, 2);
    for (int i = 0; i < 20000; ++i) shared.queue.push(static_cast<std::int16_t>(i));
    // Capacity is one second of stereo, 8000 * 2 = 16000 samples. Pushing 20000 drops the oldest
    // 4000, so the first value left is 4000.
    EXPECT_EQ(shared.queue.size(), 16000u);
    EXPECT_EQ(shared.queue.pop(), 4000);
}

// ---- Resampling and the chime ------------------------------------------------------------

TEST(Resampler, SameRateGivesTheFramesOneStepLate) {
    Resampler resampler;
    std::vector<std::int16_t> left;
    const std::vector<std::uint32_t> words = {frame(100, -100), frame(200, -200), frame(300, -300)};
    // The step is input frames per output frame. Interpolation starts from a silent frame before
    // the first word, so 0 comes out first and 300 is still held back at the end.
    resampler.run(words, 1.0, [&](std::int16_t l, std::int16_t) { left.push_back(l); });
    EXPECT_EQ(left, (std::vector<std::int16_t>{0, 100, 200}));
}

TEST(Resampler, HalfRateInterpolatesBetweenFrames) {
    Resampler resampler;
    std::vector<std::int16_t> right;
    resampler.run(std::vector<std::uint32_t>{frame(0, 1000), frame(0, 2000)}, 0.5,
                  [&](std::int16_t, std::int16_t r) { right.push_back(r); });
    // At a step of 0.5 each input frame yields two outputs: 0 and 500 on the way from silence to
    // 1000, then 1000 and 1500 on the way to 2000.
    EXPECT_EQ(right, (std::vector<std::int16_t>{0, 500, 1000, 1500}));
}

TEST(Resampler, From48000To44100AboutPoint919FramesPerFrame) {
    Resampler resampler;
    std::size_t emitted = 0;
    const std::vector<std::uint32_t> second(48000, frame(32767, -32768));
    resampler.run(second, 48000.0 / 44100, [&](std::int16_t l, std::int16_t r) {
        ++emitted;
        // Full-scale input of opposite signs shows up overflow: a wrapped interpolation would flip
        // the sign of a channel.
        EXPECT_GE(l, 0);
        EXPECT_LE(r, 0);
    });
    // 48000 input frames divided by a step of 48000 / 44100 give 44100 outputs; one frame either
    // way is allowed for rounding of the position.
    EXPECT_NEAR(static_cast<double>(emitted), 44100, 1);
}

TEST(Chime, HalfASecondOfQuietTriangleFadingInAndOut) {
    AudioShared shared(48000, 2);
    queue_chime(shared);
    // 48000 samples are 24000 stereo frames, half a second at this rate.
    ASSERT_EQ(shared.queue.size(), 48000u);
    std::vector<std::int16_t> samples;
    while (shared.queue.size() > 0) samples.push_back(shared.queue.pop());
    EXPECT_EQ(samples[0], 0);  // fades in from nothing
    EXPECT_EQ(samples[0], samples[1]);
    int peak = 0;
    for (std::int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
    // About a quarter of the 16-bit full scale of 32767.
    EXPECT_EQ(peak, 8191);
    EXPECT_LT(std::abs(static_cast<int>(samples.back())), 10);
}

TEST(Sound, QuietFramesAreBelow97OnBothChannels) {
    EXPECT_TRUE(is_quiet_frame(frame(96, -96)));
    EXPECT_FALSE(is_quiet_frame(frame(97, 0)));
    EXPECT_FALSE(is_quiet_frame(frame(0, -97)));
    // The edge case of a magnitude test: 32768 does not fit in 16 bits, and an absolute value
    // wrapped back to -32768 would pass as quiet.
    EXPECT_FALSE(is_quiet_frame(frame(-32768, 0)));
}

}  // namespace
}  // namespace app
