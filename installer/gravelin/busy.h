// The busy sound: a background thread that plays the installer's short sound once a
// second while the main thread is working, so a user without a screen knows it is.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "gravelin/platform.h"

namespace gravelin {

class BusySound {
public:
    explicit BusySound(Platform& platform);
    ~BusySound();
    BusySound(const BusySound&) = delete;
    BusySound& operator=(const BusySound&) = delete;

    void set_busy(bool busy);
    bool busy() const;

private:
    void run();

    Platform& platform_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace gravelin
