#pragma once
// The key-typing state machine: presses one queued `Press` at a time into the keyboard
// matrix, pulling the key pin low while keys are held, and lets each key go once the guest's
// driver has scanned it (or the hold limit has passed).
//
// A press with modifiers goes in three phases: 0, the modifiers down until each has been
// scanned once; 1, the main key down too (a fresh falling edge on the pin) until scanned
// twice; 2, the main key up and the modifiers held until scanned once more (at most the chord
// release wait). A press without modifiers has only phase 1.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "channel.h"
#include "keys.h"
#include "quillan/quillan.h"

namespace app {

// What typing touches on the board: the matrix, and the GPIO block with its interrupt
// controller for the key pin. Made for the length of one call.
struct KeyLines {
    quillan::Keyboard& keyboard;
    pxa270::Gpio& gpio;
    pxa270::Intc& intc;
};

inline KeyLines key_lines(quillan::Quillan& board) { return {board.cpld.keyboard, board.soc.gpio, board.soc.intc}; }

struct TypingTimes {
    std::uint64_t hold_limit = 0;     // cycles a key may stay down unseen
    std::uint64_t chord_release = 0;  // cycles the modifiers may stay down after the key
    std::uint32_t key_pin = 11;       // pins of 128 and above are not driven
};

// The times for a guest clock of `clock_hz`.
TypingTimes typing_times(std::uint64_t key_hold_ms, std::uint32_t key_gpio, std::uint64_t clock_hz);

// Seconds of guest time as cycles, saturating, never below 0.
std::uint64_t seconds_to_cycles(double seconds, std::uint64_t clock_hz);

class Typist {
public:
    explicit Typist(TypingTimes times) : times_(times) {}

    // The `--type` presses, held back until the typing start.
    void queue_typed(std::vector<Press> presses) { typed_.insert(typed_.end(), presses.begin(), presses.end()); }
    void set_typing_start(std::uint64_t cycles) { typing_start_ = cycles; }
    // A press from the window or the keys file: typed as soon as nothing else is.
    void add_pending(const Press& press);

    // Whether a move could do anything now; cheap, asked on every pass of the run loop.
    bool wants_move(std::uint64_t total, const Channel<Press>& window) const {
        return current_ || !pending_.empty() || window.maybe_ready() ||
               (!typed_.empty() && typing_start_ && total >= *typing_start_);
    }
    // The cycle count at which the state machine next acts without the guest doing anything
    // (a deadline passing, the typing start), or the largest count when none.
    std::uint64_t next_due() const;

    // One move. Presses from the window are taken from `window` when nothing is being typed.
    void move(std::uint64_t total, KeyLines lines, Channel<Press>& window);

    // Every key up and the press in progress dropped (keyboard released, machine reset).
    void drop(KeyLines lines);

    bool busy() const { return current_.has_value(); }

private:
    struct Held {
        std::uint8_t code;
        std::uint64_t scans;  // the key's scan counter when it went down
        unsigned need;        // scans it takes to count as seen
    };

    void start(std::uint64_t total, KeyLines lines, const Press& press);
    void let_go(std::uint64_t total, KeyLines lines);
    void main_key_down(std::uint64_t total, KeyLines lines);
    void main_key_up(std::uint64_t total, KeyLines lines);
    void finish(KeyLines lines);
    // Whether `next` must wait for the guest to see the last key come up first.
    bool must_wait_to_repeat(const Press& next, std::uint64_t total, const quillan::Keyboard& keyboard) const;
    const Press* next_press(std::uint64_t total) const;
    bool all_seen(const quillan::Keyboard& keyboard) const;
    bool waiting(std::uint64_t total, const quillan::Keyboard& keyboard) const {
        return !all_seen(keyboard) && total <= deadline_;
    }
    void hold_modifiers(quillan::Keyboard& keyboard, bool press_them);
    void drive_pin(KeyLines lines, bool high) const;

    TypingTimes times_;
    std::deque<Press> pending_;
    std::deque<Press> typed_;
    std::optional<std::uint64_t> typing_start_;

    std::optional<Press> current_;
    int phase_ = 0;
    std::uint64_t deadline_ = 0;
    std::vector<Held> held_;

    // The main key of the last press, let go at `total` after this many scan reads: the same
    // key again waits for the guest to read the whole matrix once in between (or for the hold
    // limit), or a driver that polls would never see it come up and lose the second press.
    std::optional<std::uint8_t> last_key_;
    std::uint64_t last_key_reads_ = 0;
    std::uint64_t repeat_deadline_ = 0;
};

}  // namespace app
