#include "audio.h"

#include <alsa/asoundlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "output.h"

namespace app {
namespace {

constexpr std::uint32_t kFallbackRate = 48000;
constexpr std::uint16_t kFallbackChannels = 2;
// What the device is asked for when it leaves the choice open (a software mixer or a plugin
// takes anything): the rate and layout of ordinary desktop sound.
constexpr unsigned kPreferredRate = 48000;
constexpr unsigned kPreferredChannels = 2;
// The buffer and period sizes: short enough that speech follows the keys closely, long
// enough that a busy host does not starve the device.
constexpr unsigned kBufferMicroseconds = 100'000;
constexpr unsigned kPeriodMicroseconds = 25'000;

std::uint64_t start_threshold_for(std::uint32_t rate) { return (rate / 2) & ~std::uint64_t{1}; }

// ALSA prints its own diagnostics on standard error; the emulator says what went wrong itself.
extern "C" void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

AudioShared::AudioShared(std::uint32_t host_rate, std::uint16_t host_channels)
    : rate(host_rate),
      channels(host_channels),
      start_threshold(start_threshold_for(host_rate)),
      refill_threshold(start_threshold_for(host_rate) / 4),
      queue(std::size_t{2} * host_rate),
      refill_at(start_threshold_for(host_rate)) {}

void fill(AudioShared& shared, std::span<float> out) {
    std::lock_guard<std::mutex> queue_lock(shared.queue_lock);
    const std::uint64_t played = shared.played.load(std::memory_order_relaxed);
    const std::uint64_t previous = shared.last_played;
    shared.last_played = played;
    if (shared.refilling) {
        if (shared.queue.size() < shared.refill_at) {
            std::fill(out.begin(), out.end(), 0.0f);
            return;
        }
        shared.refilling = false;
    }
    const std::size_t channels = shared.channels == 0 ? 1 : shared.channels;
    std::uint64_t made_up = 0;
    for (std::size_t start = 0; start < out.size(); start += channels) {
        if (shared.queue.size() >= 2) {
            const std::int16_t left = shared.queue.pop();
            const std::int16_t right = shared.queue.pop();
            shared.last_frame = {left, right};
        } else {
            if (shared.queue.size() == 1) shared.queue.pop();
            shared.refilling = true;
            shared.refill_at = shared.refill_threshold;
            ++made_up;
        }
        const std::size_t end = std::min(out.size(), start + channels);
        for (std::size_t c = 0; start + c < end; ++c) {
            out[start + c] = static_cast<float>(shared.last_frame[c % 2]) / 32768.0f;
        }
    }
    if (made_up != 0 && played != previous) {
        std::lock_guard<std::mutex> lock(shared.underruns_lock);
        shared.underruns += made_up;
    }
}

void report_stream_error(const std::string& text) {
    // From the consumer's thread: one write, so the line is never split by the loop's output.
    const std::string line = "audio: " + text + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

// The playback device and the thread that keeps it fed. The thread fills one period at a time
// through `fill` and hands it to the device, which blocks until there is room. A device that
// never blocks (a null or file sink) is held to real time here, so that it drains the queue at
// the rate a sound card would.
class AlsaStream {
public:
    AlsaStream(snd_pcm_t* pcm, std::shared_ptr<AudioShared> shared, snd_pcm_uframes_t period, snd_pcm_uframes_t buffer)
        : pcm_(pcm), shared_(std::move(shared)), period_(period), buffer_(buffer) {
        thread_ = std::thread([this] { consume(); });
    }
    ~AlsaStream() {
        stopping_.store(true);
        thread_.join();
        snd_pcm_drop(pcm_);
        snd_pcm_close(pcm_);
    }

private:
    void consume() {
        using Clock = std::chrono::steady_clock;
        std::vector<float> buffer(period_ * shared_->channels);
        const auto start = Clock::now();
        std::uint64_t frames_written = 0;
        while (!stopping_.load(std::memory_order_relaxed)) {
            fill(*shared_, buffer);
            snd_pcm_sframes_t n = snd_pcm_writei(pcm_, buffer.data(), period_);
            if (n < 0) n = snd_pcm_recover(pcm_, static_cast<int>(n), 1);
            if (n < 0) {
                report_stream_error(snd_strerror(static_cast<int>(n)));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            frames_written += static_cast<std::uint64_t>(n);
            // A device that took more than its buffer holds ahead of real time plays nothing:
            // wait until it would have played them.
            const double ahead = static_cast<double>(frames_written) / shared_->rate -
                                 std::chrono::duration<double>(Clock::now() - start).count() -
                                 static_cast<double>(buffer_) / shared_->rate;
            if (ahead > 0) std::this_thread::sleep_for(std::chrono::duration<double>(ahead));
        }
    }

    snd_pcm_t* pcm_;
    std::shared_ptr<AudioShared> shared_;
    snd_pcm_uframes_t period_;
    snd_pcm_uframes_t buffer_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

AudioOut::AudioOut(std::uint32_t rate, std::uint16_t channels)
    : shared_(std::make_shared<AudioShared>(rate, channels)) {}
AudioOut::AudioOut(AudioOut&&) noexcept = default;
AudioOut& AudioOut::operator=(AudioOut&&) noexcept = default;
AudioOut::~AudioOut() = default;

namespace {

struct DeviceConfig {
    unsigned rate = 0;
    unsigned channels = 0;
};

std::string alsa_text(int error) { return snd_strerror(error); }

// The device's own configuration: its rate and channel count when it has one, the preferred
// ones when it takes anything.
std::optional<DeviceConfig> default_config(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, std::string& reason) {
    int error = snd_pcm_hw_params_any(pcm, params);
    if (error < 0) {
        reason = alsa_text(error);
        return std::nullopt;
    }
    DeviceConfig config;
    unsigned rate = kPreferredRate;
    error = snd_pcm_hw_params_set_rate_near(pcm, params, &rate, nullptr);
    unsigned channels = kPreferredChannels;
    if (error >= 0) error = snd_pcm_hw_params_set_channels_near(pcm, params, &channels);
    if (error < 0) {
        reason = alsa_text(error);
        return std::nullopt;
    }
    config.rate = rate;
    config.channels = channels;
    return config;
}

struct StreamShape {
    snd_pcm_uframes_t period;
    snd_pcm_uframes_t buffer;
};

// Float samples, interleaved, a short buffer; returns its period and size in frames.
std::optional<StreamShape> build_stream(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, std::string& reason) {
    int error = snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (error >= 0) error = snd_pcm_hw_params_set_format(pcm, params, SND_PCM_FORMAT_FLOAT);
    unsigned buffer_time = kBufferMicroseconds;
    unsigned period_time = kPeriodMicroseconds;
    if (error >= 0) error = snd_pcm_hw_params_set_buffer_time_near(pcm, params, &buffer_time, nullptr);
    if (error >= 0) error = snd_pcm_hw_params_set_period_time_near(pcm, params, &period_time, nullptr);
    if (error >= 0) error = snd_pcm_hw_params(pcm, params);
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
    if (error >= 0) error = snd_pcm_hw_params_get_period_size(params, &period, nullptr);
    if (error >= 0) error = snd_pcm_hw_params_get_buffer_size(params, &buffer);
    if (error >= 0) error = snd_pcm_nonblock(pcm, 0);
    if (error >= 0) error = snd_pcm_prepare(pcm);
    if (error < 0) {
        reason = alsa_text(error);
        return std::nullopt;
    }
    return StreamShape{period == 0 ? 1 : period, buffer};
}

}  // namespace

AudioOut AudioOut::open() {
    snd_lib_error_set_handler(quiet_alsa_errors);
    snd_pcm_t* pcm = nullptr;
    std::string reason;
    // Opened without blocking, so that a device another program holds is a failure, not a hang.
    int error = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    snd_pcm_hw_params_t* params = nullptr;
    std::optional<DeviceConfig> config;
    if (error < 0) {
        reason = alsa_text(error);
        pcm = nullptr;
    } else if (snd_pcm_hw_params_malloc(&params) < 0) {
        reason = "out of memory";
    } else {
        config = default_config(pcm, params, reason);
    }
    if (!config) {
        if (params) snd_pcm_hw_params_free(params);
        if (pcm) snd_pcm_close(pcm);
        write_err("mirlet: audio: no usable output config (" + reason + "); audio will be discarded\n");
        return AudioOut(kFallbackRate, kFallbackChannels);
    }
    AudioOut out(config->rate, static_cast<std::uint16_t>(config->channels));
    const std::optional<StreamShape> shape = build_stream(pcm, params, reason);
    snd_pcm_hw_params_free(params);
    if (!shape) {
        snd_pcm_close(pcm);
        write_err("mirlet: audio: could not open output stream (" + reason + "); audio will be discarded\n");
        return out;
    }
    out.stream_ = std::make_unique<AlsaStream>(pcm, out.shared_, shape->period, shape->buffer);
    write_out("audio: " + std::to_string(config->rate) + " Hz, " + std::to_string(config->channels) + " channels\n");
    return out;
}

}  // namespace app
