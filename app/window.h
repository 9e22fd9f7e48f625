#pragma once
// The key window and the threads that run beside the loop when the user types at the machine.
//
// The machine has no screen; the window exists because a desktop gives keys only to the
// window that has the focus. It is small, black and titled so that a screen reader says what
// it is. While F11 (the host key) is held, G captures or releases the keyboard, R resets the
// machine and Q quits; while the keyboard is captured every watched key typed there goes to
// the machine as a `Press`.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channel.h"
#include "hostkey.h"
#include "keys.h"

struct SDL_Surface;

namespace app {

inline constexpr const char* kWindowTitle = "Mirlet \u2014 Parlander LZ Ombral (type here; the machine speaks)";
inline constexpr int kWindowWidth = 480;
inline constexpr int kWindowHeight = 160;

// Copies the window's picture (kWindowWidth x kWindowHeight pixels, 0x00RRGGBB) onto a
// surface of the window's size, every pixel replaced whatever it held. False when SDL fails.
bool draw_picture(SDL_Surface* target, const std::vector<std::uint32_t>& picture);

// The watched keys: the machine's key each gives, in the window's order.
inline constexpr std::size_t kWatchedKeys = 61;
extern const std::array<std::uint8_t, kWatchedKeys> kWatchedMachineKeys;

// The keys as one refresh finds them.
struct KeyStates {
    std::array<bool, kWatchedKeys> watched{};  // in the order of kWatchedMachineKeys
    Mods mods;              // shift: either Shift; ctrl: either Ctrl; read: left Alt; function: right Alt
    bool host_key = false;  // F11
};

// What the window sends for one refresh.
struct KeyAction {
    std::optional<Press> press;
    std::optional<Command> command;
};

// The window's rules, apart from the window: a watched key counts when it is newly down (down
// now, up at the previous refresh; holding never repeats). With F11 held, G flips the captured
// flag (Capture, then Release), R resets and Q quits, and nothing is typed; without it, a
// captured keyboard sends each newly down key with the modifiers held.
class KeyWatcher {
public:
    std::vector<KeyAction> refresh(const KeyStates& now);
    bool captured() const { return captured_; }

private:
    std::array<bool, kWatchedKeys> previous_{};
    bool captured_ = false;
};

// Keeps the window to sixty refreshes a second: each refresh may begin one period after the
// one before. A refresh that comes late (a loaded desktop) starts the count again from then
// rather than hurrying through the ones it missed.
class RefreshLimit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kPeriod = std::chrono::nanoseconds(16'666'668);

    explicit RefreshLimit(Clock::time_point start = Clock::now()) : next_(start) {}
    // When the next refresh may begin, asked at `now`.
    Clock::time_point next(Clock::time_point now);
    // Sleeps until then.
    void wait();

private:
    Clock::time_point next_;
};

using SayLine = std::function<void(std::string_view)>;

// The window thread and the greeting thread, for the length of one run. Both end when this
// is destroyed (the run is over), or the window when it is closed.
class KeyboardThreads {
public:
    KeyboardThreads(Channel<Press>& presses, Channel<Command>& commands, SayLine say);
    ~KeyboardThreads();
    KeyboardThreads(const KeyboardThreads&) = delete;
    KeyboardThreads& operator=(const KeyboardThreads&) = delete;

private:
    void greet();

    SayLine say_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::condition_variable stop_;
    std::thread greeting_;
    std::thread window_;
};

}  // namespace app
