#pragma once
// The host audio output: a queue of 16-bit stereo samples at the host's rate that the run loop
// fills and a consumer on its own thread drains into the default ALSA device in real time.
// Guest time and host time drift apart, so the consumer re-buffers after running dry and counts
// the frames it had to make up while the guest was playing.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace app {

// A first-in-first-out of samples with a fixed capacity: pushing into a full ring drops the
// oldest sample, which is what trimming the queue to its capacity after each batch does.
// Never allocates after construction.
class SampleRing {
public:
    explicit SampleRing(std::size_t capacity) : samples_(capacity == 0 ? 1 : capacity) {}

    std::size_t size() const { return size_; }
    std::size_t capacity() const { return samples_.size(); }
    void push(std::int16_t sample) {
        samples_[(head_ + size_) % samples_.size()] = sample;
        if (size_ < samples_.size()) {
            ++size_;
        } else {
            head_ = (head_ + 1) % samples_.size();
        }
    }
    std::int16_t pop() {
        const std::int16_t sample = samples_[head_];
        head_ = (head_ + 1) % samples_.size();
        --size_;
        return sample;
    }

private:
    std::vector<std::int16_t> samples_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// What the run loop and the consumer share.
struct AudioShared {
    AudioShared(std::uint32_t rate, std::uint16_t channels);

    const std::uint32_t rate;
    const std::uint16_t channels;
    // The thresholds, in samples: a quarter second of stereo to start, a quarter of that to
    // start again after running dry.
    const std::uint64_t start_threshold;
    const std::uint64_t refill_threshold;

    std::mutex queue_lock;
    SampleRing queue;                      // one second of stereo at the host rate; guarded by queue_lock
    std::atomic<std::uint64_t> played{0};  // stereo frames the run loop has handed over

    std::mutex underruns_lock;
    std::uint64_t underruns = 0;  // guarded by underruns_lock

    // The consumer's own state, touched only by `fill` while it holds queue_lock.
    std::uint64_t last_played = 0;
    std::array<std::int16_t, 2> last_frame{};
    bool refilling = true;
    std::uint64_t refill_at;  // samples the queue must hold before refilling ends

    std::uint64_t underrun_count() {
        std::lock_guard<std::mutex> lock(underruns_lock);
        return underruns;
    }
};

// The consumer's work for one host buffer of interleaved float samples (`out.size()` is a
// whole number of host channels' worth, the last frame possibly cut short). Allocates nothing
// and does no input or output.
void fill(AudioShared& shared, std::span<float> out);

class AlsaStream;

// The host output, made at start-up unless the run is muted. It may lack a stream (no device):
// the run loop still fills the queue, and the first sound still ends the start-up
// announcements.
class AudioOut {
public:
    // Opens the default device at its own rate and channel count and starts the consumer.
    // Prints "audio: {} Hz, {} channels" on success and "mirlet: audio: ..." on failure.
    static AudioOut open();
    // Without a device: the queue only, at `rate` and `channels`.
    AudioOut(std::uint32_t rate, std::uint16_t channels);
    AudioOut(AudioOut&&) noexcept;
    AudioOut& operator=(AudioOut&&) noexcept;
    ~AudioOut();  // stops the consumer

    std::uint32_t rate() const { return shared_->rate; }
    std::uint16_t channels() const { return shared_->channels; }
    AudioShared& shared() { return *shared_; }

    bool started = false;  // the guest has sounded; set by the run loop

private:
    std::shared_ptr<AudioShared> shared_;
    std::unique_ptr<AlsaStream> stream_;
};

// Called by the consumer thread when the device reports a problem: "audio: {}" on standard
// error.
void report_stream_error(const std::string& text);

}  // namespace app
