/*
 * Plays the platform's busy sound about once a second from a worker thread while the busy flag is
 * set. The thread starts with the object and is joined by the destructor. Both flags are guarded
 * by mutex_, and wake_ cuts a wait short when one changes.
 */
#include "gravelin/busy.h"

#include <chrono>

namespace gravelin {

namespace {
constexpr auto sound_interval = std::chrono::seconds(1);
}

// thread_ is declared last in the class, so the mutex and flags exist before run() uses them.
BusySound::BusySound(Platform& platform) : platform_(platform), thread_([this] { run(); }) {}

BusySound::~BusySound() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void BusySound::set_busy(bool busy) {
    {
        std::lock_guard lock(mutex_);
        busy_ = busy;
    }
    wake_.notify_all();
}

bool BusySound::busy() const {
    std::lock_guard lock(mutex_);
    return busy_;
}

void BusySound::run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (busy_) {
            // Unlocked, so set_busy and the destructor can set their flags while the sound plays.
            lock.unlock();
            platform_.play_busy_sound();
            lock.lock();
            wake_.wait_for(lock, sound_interval, [this] { return stop_ || !busy_; });
        } else {
            // Idle, it still looks at the flags once a second in case a wake-up was missed.
            wake_.wait_for(lock, sound_interval, [this] { return stop_ || busy_; });
        }
    }
}

}  // namespace gravelin
