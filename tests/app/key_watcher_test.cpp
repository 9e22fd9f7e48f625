/*
 * Checks the window's side of the machine without opening a window. KeyWatcher is fed one snapshot
 * of the keyboard per refresh and answers with commands or key presses; it remembers the previous
 * snapshot and whether the keyboard is captured, so the order of the refreshes matters.
 * RefreshLimit is asked for its next due time with made-up clock values and then timed once
 * against the real clock. The drawing test paints surfaces in memory and reads the pixels back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "window.h"

#include <SDL.h>

namespace app {
namespace {

// Zero works as a marker because no watched key has that code, as the list in
// EveryWatchedKeyGivesItsMachineKey shows.
constexpr std::uint8_t kF11 = 0;  // a marker for the host key in the cases below

// The keys down at one refresh, by the machine's key codes (kF11 for the host key).
KeyStates held(std::initializer_list<std::uint8_t> keys, Mods mods = {}) {
    // Starts with no key down; only the keys named by the caller are set.
    KeyStates states;
    states.mods = mods;
    for (std::uint8_t key : keys) {
        if (key == kF11) {
            states.host_key = true;
            continue;
        }
        // Finds the first match only. 0x0D is in the list twice, so held({0x0D}) means the first
        // Enter, and the second has to be set by its index.
        const auto at = std::find(kWatchedMachineKeys.begin(), kWatchedMachineKeys.end(), key);
        EXPECT_NE(at, kWatchedMachineKeys.end()) << int(key);
        states.watched[static_cast<std::size_t>(at - kWatchedMachineKeys.begin())] = true;
    }
    return states;
}

// Flattens actions into one string so that a case can state its expectation as text. Modifiers
// come out in a fixed order whatever order they were set in, and no actions give an empty string.
std::string describe(const std::vector<KeyAction>& actions) {
    std::string text;
    for (const KeyAction& action : actions) {
        // Commands appear as their numbers. Going by the cases below, 0 releases the keyboard, 1
        // captures it, 2 resets and 3 quits.
        if (action.command) text += "command " + std::to_string(int(*action.command)) + ";";
        if (action.press) {
            const Mods& m = action.press->mods;
            text += "press " + std::to_string(action.press->key) + (m.shift ? " shift" : "") + (m.ctrl ? " ctrl" : "") +
                    (m.read ? " read" : "") + (m.function ? " function" : "") + ";";
        }
    }
    return text;
}

TEST(KeyWatcher, RefreshesOfTheKeyboard) {
    struct Case {
        const char* name;
        // Whether the keyboard is captured before the first listed refresh; a new KeyWatcher
        // starts released.
        bool start_captured;
        std::vector<KeyStates> refreshes;
        std::string sent;  // over all the refreshes
    };
    const Mods shift{.shift = true};
    // A press is sent only when a key is down now, was up at the refresh before, F11 is up and the
    // keyboard is captured. In the case where A outlasts F11, A goes down while F11 blocks it;
    // when F11 goes, A is no longer new, so nothing is sent.
    const Case cases[] = {
        {"released, nothing is sent", false, {held({'A'}), held({}), held({0x0D})}, ""},
        {"F11 with G twice: captured then released, no G",
         false,
         {held({kF11}), held({kF11, 'G'}), held({kF11}), held({kF11, 'G'}), held({})},
         "command 1;command 0;"},
        {"F11 with R while released still resets", false, {held({kF11, 'R'})}, "command 2;"},
        {"F11 with Q quits, captured or not", true, {held({kF11, 'Q'})}, "command 3;"},
        {"F11 with another key does nothing", true, {held({kF11, 'A'}), held({kF11, 0x70})}, ""},
        {"a held key is sent once", true, {held({'A'}), held({'A'}), held({'A'}), held({})}, "press 65;"},
        {"pressed again after letting go", true, {held({'A'}), held({}), held({'A'})}, "press 65;press 65;"},
        {"A pressed under F11 and still held when F11 goes",
         true,
         {held({kF11}), held({kF11, 'A'}), held({'A'}), held({})},
         ""},
        {"shift with 1", true, {held({'1'}, shift)}, "press 49 shift;"},
        {"right Alt with S is FUNCTION", true, {held({'S'}, {.function = true})}, "press 83 function;"},
        {"left Alt is READ, either Ctrl is CTRL",
         true,
         {held({'X'}, {.ctrl = true, .read = true})},
         "press 88 ctrl read;"},
        {"two keys at once, in the window's order", true, {held({'B', 0x0D})}, "press 13;press 66;"},
        {"no press while F11 is down, even captured", true, {held({kF11, 'H'})}, ""},
    };
    for (const Case& c : cases) {
        KeyWatcher watcher;
        // Captures the keyboard the way a user would. The result is dropped, so this command is
        // not part of what the case expects.
        if (c.start_captured) watcher.refresh(held({kF11, 'G'}));
        // Lets go of all keys, so that F11 and G from the line above do not count as still held
        // when the case begins.
        watcher.refresh(held({}));
        std::string sent;
        for (const KeyStates& states : c.refreshes) sent += describe(watcher.refresh(states));
        EXPECT_EQ(sent, c.sent) << c.name;
    }
}

// Pins the list itself, because its order decides the order in which keys pressed together are
// sent: Enter stands before the letters, so B with Enter gives 13 and then 66.
TEST(KeyWatcher, EveryWatchedKeyGivesItsMachineKey) {
    const std::vector<std::uint8_t> expected = [] {
        std::vector<std::uint8_t> keys{0x0D, 0x0D, 0x20, 0x08, 0x09, 0x1B, 0xBC, 0xBE, 0xBF, 0xBA, 0xDE, 0xBD, 0xBB,
                                       0xDB, 0xDD, 0xDC, 0xC0, 0x2E, 0x25, 0x27, 0x26, 0x28, 0x70, 0x71, 0x72};
        for (std::uint8_t c = 'A'; c <= 'Z'; ++c) keys.push_back(c);
        for (std::uint8_t c = '0'; c <= '9'; ++c) keys.push_back(c);
        return keys;
    }();
    EXPECT_EQ(std::vector<std::uint8_t>(kWatchedMachineKeys.begin(), kWatchedMachineKeys.end()), expected);
    // Enter and keypad Enter both give 0x0D.
    KeyWatcher watcher;
    // Captures first, since a released keyboard sends no presses. The next snapshot has neither
    // F11 nor G in it, so both Enter keys count as newly pressed.
    watcher.refresh(held({kF11, 'G'}));
    KeyStates both;
    both.watched[0] = both.watched[1] = true;
    // Two presses with the same code: keys are followed by their place in the list, not by their
    // code, so one Enter does not hide the other.
    EXPECT_EQ(describe(watcher.refresh(both)), "press 13;press 13;");
}

TEST(RefreshLimit, SixtyRefreshesASecondAndNoHurryingAfterALateOne) {
    using namespace std::chrono;
    using Clock = RefreshLimit::Clock;
    // A sixtieth of a second rounded up, so that sixty periods come to 1,000,000,080 ns and not to
    // slightly less than a second.
    EXPECT_EQ(RefreshLimit::kPeriod, nanoseconds(16'666'668));
    const Clock::time_point start{};
    RefreshLimit limit(start);
    struct Case {
        nanoseconds asked_at;  // since the start
        nanoseconds next;
    };
    const Case cases[] = {
        {milliseconds(1), nanoseconds(16'666'668)},   // early: wait for the period
        {milliseconds(17), nanoseconds(33'333'336)},  // a little late for this one, in time for the next
        {milliseconds(100), milliseconds(100)},       // fallen behind: at once, then a period on
        {milliseconds(101), milliseconds(100) + nanoseconds(16'666'668)},
    };
    // One limit answers all the cases in turn, so each depends on those before it. After 17 ms the
    // second period is due at 33.333336 ms. At 100 ms the third, due at 50.000004 ms, has long
    // passed, so the answer is 100 ms itself and the schedule restarts from there: the next is
    // 116.666668 ms.
    for (const Case& c : cases) EXPECT_EQ(limit.next(start + c.asked_at) - start, c.next) << c.asked_at.count();

    // Sixty refreshes take a second of the host's time, never less.
    const auto began = Clock::now();
    RefreshLimit real(began);
    for (int refresh = 0; refresh < 60; ++refresh) real.wait();
    // Only a lower bound is checked, as a busy host can always make the waits longer.
    EXPECT_GE(Clock::now() - began, nanoseconds(16'666'668 * 60));
}

// The picture replaces whatever the window's memory held, on the pixel formats a desktop
// gives windows, with or without an alpha channel.
TEST(WindowPicture, EveryPixelBecomesBlack) {
    const std::vector<std::uint32_t> picture(std::size_t{kWindowWidth} * kWindowHeight, 0);
    for (const Uint32 format : {Uint32(SDL_PIXELFORMAT_RGB888), Uint32(SDL_PIXELFORMAT_ARGB8888),
                                Uint32(SDL_PIXELFORMAT_BGR888), Uint32(SDL_PIXELFORMAT_RGB565)}) {
        SDL_Surface* target = SDL_CreateRGBSurfaceWithFormat(0, kWindowWidth, kWindowHeight, 32, format);
        ASSERT_NE(target, nullptr) << SDL_GetError();
        // Fills the surface with grey first, so that a pixel draw_picture leaves untouched is
        // counted as wrong.
        ASSERT_EQ(SDL_FillRect(target, nullptr, SDL_MapRGBA(target->format, 0xBE, 0xBE, 0xBE, 0xFF)), 0);
        EXPECT_TRUE(draw_picture(target, picture)) << SDL_GetPixelFormatName(format);
        // Counts wrong pixels and reports once, where a check on each pixel could print a failure
        // for all of them.
        int wrong = 0;
        for (int y = 0; y < target->h; ++y) {
            // Rows are found by pitch, in bytes, because a surface may pad its rows beyond the
            // width of the pixels.
            const auto* row = static_cast<const std::uint8_t*>(target->pixels) + y * target->pitch;
            for (int x = 0; x < target->w; ++x) {
                // Cleared each time because RGB565 fills only two of the four bytes; the rest must
                // not hold leftovers.
                Uint32 pixel = 0;
                std::memcpy(&pixel, row + x * target->format->BytesPerPixel, target->format->BytesPerPixel);
                Uint8 r, g, b;
                SDL_GetRGB(pixel, target->format, &r, &g, &b);
                // Alpha is not looked at, since some of these formats have none.
                if (r || g || b) ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0) << SDL_GetPixelFormatName(format);
        SDL_FreeSurface(target);
    }
    EXPECT_FALSE(draw_picture(nullptr, std::vector<std::uint32_t>(10, 0)));  // not the window's size
}

}  // namespace
}  // namespace app
