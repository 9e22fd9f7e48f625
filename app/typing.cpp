/*
 * Types queued presses into the guest's keyboard matrix without blocking. Each call to move takes
 * at most one step: it starts a press when idle, or advances the current one once its held keys
 * have been scanned enough or the deadline has passed. The steps share the current press, its
 * phase, the held list and the deadline, and a released main key leaves a record that spaces out
 * repeats. Times are in guest cycles.
 */
#include "typing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "ints.h"
#include "output.h"

namespace app {
namespace {

using namespace ints;

constexpr u64 kChordReleaseMs = 250;
constexpr unsigned kMainKeyScans = 2;
constexpr unsigned kModifierScans = 1;

void no_key(u8 code) {
    char line[48];
    std::snprintf(line, sizeof line, "no key on this keyboard for 0x%02x\n", code);
    write_err(line);
}

// Compares a with the room left above b, so the sum never wraps. A hold limit at the maximum thus
// gives a deadline that never passes.
u64 saturating_add(u64 a, u64 b) { return a > ~u64{0} - b ? ~u64{0} : a + b; }

}  // namespace

u64 seconds_to_cycles(double seconds, u64 clock_hz) {
    if (!(seconds > 0)) return 0;  // also NaN
    const double cycles = seconds * static_cast<double>(clock_hz);
    // The constant is 2^64, exact as a double; converting a value that large to u64 would be
    // undefined.
    if (cycles >= 18446744073709551616.0) return std::numeric_limits<u64>::max();
    return static_cast<u64>(cycles);
}

TypingTimes typing_times(u64 key_hold_ms, std::uint32_t key_gpio, u64 clock_hz) {
    TypingTimes times;
    // ms x clock overflows only for holds of thousands of years; saturate rather than wrap.
    const unsigned __int128 hold = static_cast<unsigned __int128>(key_hold_ms) * clock_hz / 1000;
    // For example, 500 ms at 1,000,000 Hz gives 500,000,000 / 1000 = 500,000 cycles.
    times.hold_limit = hold > ~u64{0} ? ~u64{0} : static_cast<u64>(hold);
    times.chord_release = kChordReleaseMs * clock_hz / 1000;
    times.key_pin = key_gpio;
    return times;
}

void Typist::add_pending(const Press& press) {
    pending_.push_back(press);
    KEYS_IN.fetch_add(1, std::memory_order_relaxed);
}

u64 Typist::next_due() const {
    if (current_) return saturating_add(deadline_, 1);  // the deadline has passed one cycle later
    u64 due = ~u64{0};
    if (last_key_ && (!pending_.empty() || !typed_.empty())) due = saturating_add(repeat_deadline_, 1);
    if (!typed_.empty() && typing_start_) due = std::min(due, *typing_start_);
    return due;
}

// Pending presses go before typed ones. The pointer refers into a queue, so it must not be used
// after the pop.
const Press* Typist::next_press(u64 total) const {
    if (!pending_.empty()) return &pending_.front();
    if (!typed_.empty() && typing_start_ && total >= *typing_start_) return &typed_.front();
    return nullptr;
}

bool Typist::must_wait_to_repeat(const Press& next, u64 total, const quillan::Keyboard& keyboard) const {
    return last_key_ && next.key == *last_key_ && keyboard.scan_reads - last_key_reads_ < quillan::Keyboard::kRows &&
           total <= repeat_deadline_;
}

void Typist::drive_pin(KeyLines lines, bool high) const {
    if (times_.key_pin < pxa270::Gpio::pin_count) lines.gpio.set_input(times_.key_pin, high, lines.intc);
}

bool Typist::all_seen(const quillan::Keyboard& keyboard) const {
    for (const Held& key : held_) {
        const auto scans = keyboard.scans_of(key.code);
        // Counts scans since the key joined the list: with 7 recorded and 2 needed, it is seen at
        // 9.
        if (!scans || *scans - key.scans < key.need) return false;
    }
    return true;
}

// Puts the press's modifiers on the held list with their scan counters as they are now,
// pressing them into the matrix first when asked.
void Typist::hold_modifiers(quillan::Keyboard& keyboard, bool press_them) {
    held_.clear();
    for (u8 code : current_->mods.keys()) {
        if (press_them) keyboard.set_key(code, true);
        held_.push_back({code, keyboard.scans_of(code).value_or(0), kModifierScans});
    }
}

void Typist::start(u64 total, KeyLines lines, const Press& press) {
    quillan::Keyboard& keyboard = lines.keyboard;
    current_ = press;
    if (press.mods.any()) {
        hold_modifiers(keyboard, true);
        phase_ = 0;
    } else {
        if (!keyboard.set_key(press.key, true)) {
            no_key(press.key);
            current_.reset();
            return;
        }
        KEYS_PRESSED.fetch_add(1, std::memory_order_relaxed);
        held_ = {{press.key, *keyboard.scans_of(press.key), kMainKeyScans}};
        phase_ = 1;
    }
    // The pin falls only after the matrix holds the key, so a driver woken by the edge finds it
    // there.
    drive_pin(lines, false);
    deadline_ = saturating_add(total, times_.hold_limit);
}

void Typist::main_key_down(u64 total, KeyLines lines) {
    quillan::Keyboard& keyboard = lines.keyboard;
    if (!keyboard.set_key(current_->key, true)) {
        no_key(current_->key);
        // The modifiers went down in phase 0 and finish does not touch the matrix, so they are
        // lifted here, while current_ still names them.
        for (u8 code : current_->mods.keys()) keyboard.set_key(code, false);
        finish(lines);
        return;
    }
    KEYS_PRESSED.fetch_add(1, std::memory_order_relaxed);
    // A fresh falling edge, so that a driver armed for edges looks again.
    drive_pin(lines, true);
    drive_pin(lines, false);
    // Replaces the modifiers on the list, so phase 1 waits for the main key alone.
    held_ = {{current_->key, *keyboard.scans_of(current_->key), kMainKeyScans}};
    deadline_ = saturating_add(total, times_.hold_limit);
    phase_ = 1;
}

void Typist::let_go(u64 total, KeyLines lines) {
    lines.keyboard.set_key(current_->key, false);
    last_key_ = current_->key;
    // The baseline for must_wait_to_repeat, taken once the key is up so that earlier reads don't
    // count.
    last_key_reads_ = lines.keyboard.scan_reads;
    repeat_deadline_ = saturating_add(total, times_.hold_limit);
}

void Typist::main_key_up(u64 total, KeyLines lines) {
    quillan::Keyboard& keyboard = lines.keyboard;
    let_go(total, lines);
    drive_pin(lines, true);
    if (!current_->mods.any()) {
        finish(lines);
        return;
    }
    drive_pin(lines, false);
    // The modifiers are already down; recording their counters afresh makes phase 2 wait for a
    // scan made after the main key rose.
    hold_modifiers(keyboard, false);
    deadline_ = saturating_add(total, times_.chord_release);
    phase_ = 2;
}

void Typist::finish(KeyLines lines) {
    drive_pin(lines, true);
    current_.reset();
    held_.clear();
}

void Typist::move(u64 total, KeyLines lines, Channel<Press>& window) {
    const quillan::Keyboard& keyboard = lines.keyboard;
    if (!current_) {
        for (const Press& press : window.drain()) add_pending(press);
        const Press* next = next_press(total);
        if (!next || must_wait_to_repeat(*next, total, keyboard)) return;
        // Copied because the pop below destroys the queued press. The pop tests pending_ first, as
        // next_press does, so both pick the same queue.
        const Press press = *next;
        if (!pending_.empty()) pending_.pop_front();
        else typed_.pop_front();
        start(total, lines, press);
        return;
    }
    if (waiting(total, keyboard)) return;
    switch (phase_) {
    case 0: main_key_down(total, lines); break;
    case 1: main_key_up(total, lines); break;
    default:
        for (u8 code : current_->mods.keys()) lines.keyboard.set_key(code, false);
        finish(lines);
        break;
    }
}

// Queued presses survive and can start on a later move; forgetting the last key lets even the same
// key start without the repeat wait.
void Typist::drop(KeyLines lines) {
    lines.keyboard.clear();
    last_key_.reset();
    if (current_) finish(lines);
}

}  // namespace app
