#pragma once
// The run loop's sound duties: after every device tick the words the guest played through the
// AC97 controller go to the host audio queue (resampled to the host's rate), to the utterance
// files and to the WAV capture.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "audio.h"
#include "options.h"
#include "pxa270/ac97.h"
#include "wav.h"

namespace app {

// Where the run's sound goes besides the utterance files; either may be absent.
struct SoundOutputs {
    AudioOut* audio = nullptr;       // absent when muted
    WavRecorder* capture = nullptr;  // absent without --wav
};

// Linear interpolation from the guest's rate to the host's. Keeps its position and the previous
// frame from batch to batch, so that the batches join without a seam.
struct Resampler {
    double position = 0.0;
    std::int16_t previous_left = 0;
    std::int16_t previous_right = 0;

    template <class Emit>
    void run(std::span<const std::uint32_t> words, double step, Emit&& emit) {
        for (std::uint32_t word : words) {
            const auto left = static_cast<std::int16_t>(word & 0xFFFF);
            const auto right = static_cast<std::int16_t>(word >> 16);
            while (position < 1.0) {
                emit(between(previous_left, left), between(previous_right, right));
                position += step;
            }
            position -= 1.0;
            previous_left = left;
            previous_right = right;
        }
    }

private:
    std::int16_t between(std::int16_t from, std::int16_t to) const;
};

// Queues the reset chime: half a second of a soft 440 Hz triangle with short fades.
void queue_chime(AudioShared& shared);

// A frame is quiet when both channels' magnitudes are below 97.
bool is_quiet_frame(std::uint32_t word);

class SoundDuties {
public:
    // `on_first_sound` is called when the guest's first sound arrives, before it is announced.
    SoundDuties(const Options& options, std::uint64_t clock_hz, SoundOutputs outputs,
                std::function<void()> on_first_sound = {});

    // Creates the utterance folder; without it the run goes on without utterances.
    void set_up();
    // After each device tick: ends a burst the guest has been silent after, then takes what the
    // guest played. Most ticks bring nothing, which is decided inline.
    void after_tick(pxa270::Ac97& ac97, std::uint64_t total) {
        if (ac97.pcm.empty() && !gathering_) return;
        take(ac97, total);
    }
    // The run ended: the burst being gathered is finished.
    void finish_run();
    // The machine is being reset from the host: the chime, when there is an audio output.
    void chime();

    bool audio_started() const { return outputs_.audio && outputs_.audio->started; }
    std::uint64_t underruns() const;
    std::uint64_t capture_samples() const { return outputs_.capture ? outputs_.capture->samples.size() : 0; }

private:
    void take(pxa270::Ac97& ac97, std::uint64_t total);
    void first_sound(std::uint64_t total);
    void gather_utterance(std::span<const std::uint32_t> words, std::uint32_t rate, std::uint64_t total);
    void finish_utterance();
    void play(std::span<const std::uint32_t> words, std::uint32_t rate);

    const Options& options_;
    const std::uint64_t clock_;
    SoundOutputs outputs_;
    std::optional<Utterances> utterances_;
    bool gathering_ = false;  // an utterance holds samples
    std::function<void()> on_first_sound_;
    bool first_sound_ = false;
    std::uint32_t last_rate_ = 0;
    Resampler resampler_;
    std::vector<std::uint32_t> words_;  // the batch being handled, its storage kept
};

// Shut-down: writes the `--wav` capture and says what became of it.
void write_capture(const std::string& path, const WavRecorder& capture);

}  // namespace app
