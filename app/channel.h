#pragma once
// An unbounded first-in-first-out channel between threads. Sending never blocks; the
// receiver only ever polls. A sending thread learns that the run is over from its owner, not
// from the channel.
#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace app {

template <typename T>
class Channel {
public:
    void send(T message) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(message));
        size_.store(queue_.size(), std::memory_order_release);
    }

    // Cheap enough to ask on every pass of the run loop: whether a drain would find anything.
    bool maybe_ready() const { return size_.load(std::memory_order_acquire) != 0; }

    // Everything sent so far, oldest first.
    std::vector<T> drain() {
        std::vector<T> taken;
        if (!maybe_ready()) return taken;
        std::lock_guard lock(mutex_);
        taken.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
        size_.store(0, std::memory_order_release);
        return taken;
    }

private:
    std::mutex mutex_;
    std::deque<T> queue_;
    std::atomic<std::size_t> size_{0};
};

}  // namespace app
