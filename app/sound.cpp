/*
 * Takes each batch of stereo words the guest has played and hands it to up to three consumers: the
 * utterance burst, the host audio queue and the capture. The utterance folder has to be set up
 * before the first tick, and finish_run closes a burst still open at the end. The host queue is
 * shared, so both the resampled sound and the reset chime are pushed under its lock. A burst ends
 * in two ways: no words arrive for the gap, or the words that arrive stay quiet for that long.
 */
#include "sound.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "output.h"
#include "run.h"

namespace app {
namespace {

// Stands in where a rate is still 0, so that lengths can be worked out without dividing by zero.
constexpr std::uint32_t kDefaultRate = 48000;
constexpr int kQuietBelow = 97;

// Limits first and converts after, because converting an out-of-range double to an integer is
// undefined. The fraction is dropped toward zero.
std::int16_t clamp16(double value) { return static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0)); }

// -32768 has no positive 16-bit counterpart, so it counts as 32767.
int magnitude(std::int16_t sample) { return sample == INT16_MIN ? 32767 : std::abs(static_cast<int>(sample)); }

}  // namespace

// position is the fraction of the way between the frames, from 0 up to but excluding 1: at 0.25,
// going from 0 to 1000 gives 250. The difference is taken as int, so opposite extremes do not
// overflow.
std::int16_t Resampler::between(std::int16_t from, std::int16_t to) const {
    return clamp16(from + position * (to - from));
}

bool is_quiet_frame(std::uint32_t word) {
    return magnitude(static_cast<std::int16_t>(word & 0xFFFF)) < kQuietBelow &&
           magnitude(static_cast<std::int16_t>(word >> 16)) < kQuietBelow;
}

void queue_chime(AudioShared& shared) {
    const std::uint64_t n = static_cast<std::uint64_t>(shared.rate * 0.5);
    // Each fade is 5% of the chime: at 48000 Hz, 1200 of 24000 frames. The floor of 1 keeps the
    // divisions below defined.
    const double fade = std::max(static_cast<double>(n) * 0.05, 1.0);
    std::lock_guard<std::mutex> lock(shared.queue_lock);
    for (std::uint64_t k = 0; k < n; ++k) {
        const double remaining = static_cast<double>(n - k);
        const double phase = static_cast<double>(k) * 440.0 / shared.rate;
        const double f = phase - std::floor(phase);
        // Rises from -1 to 1 over the first half of a period and falls back over the second. It
        // starts at -1, but the envelope is 0 there, so the chime begins without a jump.
        const double wave = f < 0.5 ? 4 * f - 1 : 3 - 4 * f;
        const double envelope = std::min({static_cast<double>(k) / fade, 1.0, remaining / fade});
        const std::int16_t sample = clamp16(32767.0 * envelope * wave * 0.25);
        shared.queue.push(sample);
        shared.queue.push(sample);
    }
}

// The options are held by reference and must outlive this object.
SoundDuties::SoundDuties(const Options& options, std::uint64_t clock_hz, SoundOutputs outputs,
                         std::function<void()> on_first_sound)
    : options_(options), clock_(clock_hz), outputs_(outputs), on_first_sound_(std::move(on_first_sound)) {}

// Call before the first tick. utterances_ stays empty when no folder was asked for or it cannot be
// created, and take then skips the gathering.
void SoundDuties::set_up() {
    if (!options_.utterances) return;
    std::error_code error;
    std::filesystem::create_directories(*options_.utterances, error);
    if (error) {
        write_err("utterances: cannot use " + *options_.utterances + ": " + error.message() + "\n");
        return;
    }
    utterances_.emplace(*options_.utterances, options_.utterance_gap);
}

std::uint64_t SoundDuties::underruns() const { return outputs_.audio ? outputs_.audio->shared().underrun_count() : 0; }

void SoundDuties::take(pxa270::Ac97& ac97, std::uint64_t total) {
    // Checked before the empty test so that a burst ends on a tick that brings no words. With a
    // gap of 0.5 s and a clock of 100,000,000, more than 50,000,000 cycles must have passed.
    if (gathering_ && static_cast<double>(total - utterances_->last_sound) > utterances_->gap * clock_) {
        finish_utterance();
    }
    if (ac97.pcm.empty()) return;
    words_.clear();
    // Swapping empties the controller's buffer without copying, and leaves it the storage of the
    // previous batch to refill.
    words_.swap(ac97.pcm);
    if (!first_sound_) first_sound(total);
    const std::uint32_t rate = ac97.sample_rate();
    last_rate_ = rate;
    if (utterances_) gather_utterance(words_, rate, total);
    if (outputs_.audio) play(words_, rate);
    if (outputs_.capture) {
        outputs_.capture->rate = rate;
        outputs_.capture->append(words_);
    }
}

void SoundDuties::first_sound(std::uint64_t total) {
    first_sound_ = true;
    if (on_first_sound_) on_first_sound_();
    char line[160];
    std::snprintf(line, sizeof line, "\naudio: first samples after %.1f G cycles (%llu s of guest time)\n",
                  static_cast<double>(total) / 1e9, static_cast<unsigned long long>(total / clock_));
    write_out(line);
    flush_out();
}

void SoundDuties::gather_utterance(std::span<const std::uint32_t> words, std::uint32_t rate, std::uint64_t total) {
    Utterances& u = *utterances_;
    // Quiet words also renew this time, so a guest that keeps playing silence is caught by the
    // quiet count below instead.
    u.last_sound = total;
    const bool all_quiet = std::all_of(words.begin(), words.end(), is_quiet_frame);
    u.burst.rate = rate;
    u.burst.append(words);
    gathering_ = !u.burst.samples.empty();
    if (!all_quiet) {
        u.quiet = 0;
        return;
    }
    u.quiet += words.size();
    // At 48000 Hz with a gap of 0.5 s, 24000 quiet frames end the burst. Whole batches are
    // counted, and one louder frame resets the count.
    if (static_cast<double>(u.quiet) >= rate * u.gap) finish_utterance();
}

void SoundDuties::finish_utterance() {
    // The rate comes from the last batch because a burst may be finished on a tick that brought
    // none.
    const double rate = last_rate_ == 0 ? kDefaultRate : last_rate_;
    gathering_ = false;
    if (const std::optional<std::filesystem::path> path = utterances_->finish(rate)) {
        write_out("utterance: " + path->string() + "\n");
        flush_out();
    }
}

void SoundDuties::finish_run() {
    if (gathering_) finish_utterance();
}

void SoundDuties::play(std::span<const std::uint32_t> words, std::uint32_t rate) {
    AudioOut& audio = *outputs_.audio;
    AudioShared& shared = audio.shared();
    audio.started = true;
    // Counts guest frames, before resampling changes their number.
    shared.played.fetch_add(words.size(), std::memory_order_relaxed);
    // Guest frames advanced per host frame: 44100 to 48000 gives 0.91875. The guest rate must be
    // above 0, since a step of 0 would never move the resampler forward.
    const double step = static_cast<double>(rate) / shared.rate;
    std::lock_guard<std::mutex> lock(shared.queue_lock);
    // The ring keeps the newest second of sound, dropping the oldest as the trim would.
    resampler_.run(words, step, [&](std::int16_t left, std::int16_t right) {
        shared.queue.push(left);
        shared.queue.push(right);
    });
}

void SoundDuties::chime() {
    if (outputs_.audio) queue_chime(outputs_.audio->shared());
}

void write_capture(const std::string& path, const WavRecorder& capture) {
    if (capture.samples.empty()) {
        write_out("audio: the guest played nothing, so " + path + " was not written\n");
        return;
    }
    if (const std::optional<std::string> error = capture.write(path)) {
        write_err("mirlet: could not write " + path + ": " + *error + "\n");
        return;
    }
    const std::uint32_t rate = capture.rate == 0 ? kDefaultRate : capture.rate;
    char line[64];
    // The length is frames over rate: 96000 frames at 48000 Hz print as 2.00 s.
    std::snprintf(line, sizeof line, ", %.2f s at %u Hz\n", static_cast<double>(capture.frames()) / rate, rate);
    write_out("audio: wrote " + path + line);
}

}  // namespace app
