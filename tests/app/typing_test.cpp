#include "typing.h"
#include "window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app {
namespace {

constexpr std::uint64_t kClock = 1'000'000;  // 1 MHz: a millisecond is 1000 cycles
constexpr unsigned kPin = 11;
constexpr std::uint32_t kPc = 0xA0000000;

// A board whose key pin records both edges, and a typist for it.
struct Machine {
    struct Board {
        quillan::Cpld cpld;
        struct {
            pxa270::Gpio gpio;
            pxa270::Intc intc;
        } soc;
    } board;
    Typist typist{typing_times(800, kPin, kClock)};
    Channel<Press> window;
    std::uint64_t total = 0;

    Machine() {
        board.soc.gpio.set_input(kPin, true, board.soc.intc);
        board.soc.gpio.write(pxa270::Gpio::GFER0, 1u << kPin, board.soc.intc);
        board.soc.gpio.write(pxa270::Gpio::GRER0, 1u << kPin, board.soc.intc);
    }

    // The guest's driver reads the rows holding these keys, each once.
    void scan(std::initializer_list<std::uint8_t> codes) {
        for (std::uint8_t code : codes) {
            const unsigned row = quillan::Keyboard::paired(quillan::Keyboard::find(code)->row);
            board.cpld.write(0x402, static_cast<std::uint16_t>(row), kPc);
            board.cpld.read(0x402, kPc);
        }
    }
    // One move; what the pin did: its level before and after, and whether it moved at all
    // (both edges are armed, so low before and after with an edge means it went high and low
    // again).
    struct Pin {
        bool was_high;
        bool high;
        bool moved;
        bool operator==(const Pin&) const = default;
    };
    Pin move() {
        const bool before = board.soc.gpio.input_high(kPin);
        typist.move(total, lines(), window);
        const bool moved = board.soc.gpio.gedr[0] & (1u << kPin);
        board.soc.gpio.write(pxa270::Gpio::GEDR0, 1u << kPin, board.soc.intc);
        return {before, board.soc.gpio.input_high(kPin), moved};
    }
    KeyLines lines() { return {board.cpld.keyboard, board.soc.gpio, board.soc.intc}; }
    bool down(std::uint8_t code) const {
        const auto at = quillan::Keyboard::find(code);
        return board.cpld.keyboard.down[at->row] & (1u << at->column);
    }
};

using Pin = Machine::Pin;
constexpr Pin kLow{true, false, true};       // driven low: a falling edge
constexpr Pin kHighLow{false, false, true};  // up and down again: a fresh falling edge
constexpr Pin kStillLow{false, false, false};
constexpr Pin kHigh{false, true, true};
constexpr Pin kStillHigh{true, true, false};

TEST(Typing, ShiftAndALetterGoDownAndUpAsTheGuestScans) {
    Machine m;
    m.typist.add_pending(Press{{.shift = true}, 0x48});
    const std::uint64_t pressed_before = KEYS_PRESSED.load();

    EXPECT_EQ(m.move(), kLow);  // shift down
    EXPECT_TRUE(m.down(0xA0));
    EXPECT_FALSE(m.down(0x48));
    EXPECT_EQ(m.move(), kStillLow);  // not scanned yet: nothing
    m.scan({0x48});                  // another row: shift is still unseen
    EXPECT_EQ(m.move(), kStillLow);

    m.scan({0xA0});
    EXPECT_EQ(m.move(), kHighLow);  // H down beside shift
    EXPECT_TRUE(m.down(0x48));
    EXPECT_EQ(KEYS_PRESSED.load(), pressed_before + 1);
    m.scan({0x48});
    EXPECT_EQ(m.move(), kStillLow);  // one scan is not enough for the main key

    m.scan({0x48});
    EXPECT_EQ(m.move(), kHighLow);  // H up, shift held
    EXPECT_FALSE(m.down(0x48));
    EXPECT_TRUE(m.down(0xA0));
    EXPECT_EQ(m.move(), kStillLow);

    m.scan({0xA0});
    EXPECT_EQ(m.move(), kHigh);  // shift up: done
    EXPECT_FALSE(m.down(0xA0));
    EXPECT_FALSE(m.typist.busy());
}

// Each modifier of a chord must be seen before the key goes down, and again before they come
// up; one modifier's row scanned is not enough.
TEST(Typing, EveryModifierOfAChordIsWaitedFor) {
    Machine m;
    m.typist.add_pending(Press{{.ctrl = true, .read = true, .function = true}, 0x58});
    EXPECT_EQ(m.move(), kLow);
    for (std::uint8_t modifier : {0xA2, 0xA4}) {
        m.scan({modifier});
        EXPECT_EQ(m.move(), kStillLow) << int(modifier);
        EXPECT_FALSE(m.down(0x58));
    }
    m.scan({0xA5});
    EXPECT_EQ(m.move(), kHighLow);
    EXPECT_TRUE(m.down(0x58));
    m.scan({0x58, 0x58});
    EXPECT_EQ(m.move(), kHighLow);
    m.scan({0xA2, 0xA4});
    EXPECT_EQ(m.move(), kStillLow);
    for (std::uint8_t modifier : {0xA2, 0xA4, 0xA5}) EXPECT_TRUE(m.down(modifier)) << int(modifier);
    m.scan({0xA5});
    EXPECT_EQ(m.move(), kHigh);
    EXPECT_EQ(m.board.cpld.keyboard.down, (std::array<std::uint8_t, 12>{}));
}

TEST(Typing, AKeyTheGuestNeverScansIsLetGoAtTheHoldLimit) {
    Machine m;
    m.typist.add_pending(Press{{}, 0x5A});
    EXPECT_EQ(m.move(), kLow);
    m.total = 800'000;  // exactly the limit: not passed yet
    EXPECT_EQ(m.move(), kStillLow);
    EXPECT_TRUE(m.down(0x5A));
    EXPECT_EQ(m.typist.next_due(), 800'001u);
    m.total = 800'001;
    EXPECT_EQ(m.move(), kHigh);
    EXPECT_FALSE(m.down(0x5A));
    EXPECT_FALSE(m.typist.busy());
}

TEST(Typing, AChordNeverScannedWaitsTheHoldLimitTwiceAndTheReleaseWait) {
    Machine m;
    m.typist.add_pending(Press{{.ctrl = true, .function = true}, 0x53});
    EXPECT_EQ(m.move(), kLow);
    EXPECT_TRUE(m.down(0xA2));
    EXPECT_TRUE(m.down(0xA5));
    m.total = 800'001;
    EXPECT_EQ(m.move(), kHighLow);
    EXPECT_TRUE(m.down(0x53));
    m.total = 1'600'001;
    EXPECT_EQ(m.move(), kStillLow);  // the deadline moved with the key
    m.total = 1'600'002;
    EXPECT_EQ(m.move(), kHighLow);  // key up, modifiers held
    m.total = 1'850'002;
    EXPECT_EQ(m.move(), kStillLow);
    m.total = 1'850'003;  // 250 ms later
    EXPECT_EQ(m.move(), kHigh);
    EXPECT_EQ(m.board.cpld.keyboard.down, (std::array<std::uint8_t, 12>{}));
}

TEST(Typing, KeysTheMatrixLacksAreDroppedWithAMessage) {
    struct Case {
        Press press;
        std::vector<Pin> pins;
    };
    // clang-format off
    const Case cases[] = {
        {Press{{}, 0x99}, {kStillHigh}},               // nothing goes down, the pin stays high
        {Press{{.shift = true}, 0x99}, {kLow, kHigh}},  // shift goes down and comes back up
    };
    // clang-format on
    for (const Case& c : cases) {
        Machine m;
        m.typist.add_pending(c.press);
        testing::internal::CaptureStderr();
        std::vector<Pin> pins;
        for (std::size_t i = 0; i < c.pins.size(); ++i) {
            pins.push_back(m.move());
            m.scan({0xA0});
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "no key on this keyboard for 0x99\n");
        EXPECT_EQ(pins, c.pins);
        EXPECT_FALSE(m.typist.busy());
        EXPECT_EQ(m.board.cpld.keyboard.down, (std::array<std::uint8_t, 12>{}));
    }
}

TEST(Typing, TypedTextWaitsForTheTypingStartAndPendingPressesGoFirst) {
    Machine m;
    m.typist.queue_typed({Press{{}, 0x41}});
    EXPECT_FALSE(m.typist.wants_move(0, m.window));  // no start yet (waiting for sound)
    m.typist.set_typing_start(500);
    EXPECT_EQ(m.typist.next_due(), 500u);
    EXPECT_FALSE(m.typist.wants_move(499, m.window));
    EXPECT_TRUE(m.typist.wants_move(500, m.window));

    const std::uint64_t in_before = KEYS_IN.load();
    m.window.send(Press{{}, 0x42});
    m.total = 500;
    EXPECT_TRUE(m.typist.wants_move(m.total, m.window));
    m.move();
    EXPECT_TRUE(m.down(0x42));  // the window's press before the typed text
    EXPECT_FALSE(m.down(0x41));
    EXPECT_EQ(KEYS_IN.load(), in_before + 1);
    m.scan({0x42, 0x42});
    m.move();
    m.move();
    EXPECT_TRUE(m.down(0x41));
}

TEST(Typing, DropLetsEveryKeyUpWhereverThePressWas) {
    for (int moves = 1; moves <= 3; ++moves) {
        Machine m;
        m.typist.add_pending(Press{{.shift = true}, 0x41});
        m.typist.add_pending(Press{{}, 0x42});
        for (int i = 0; i < moves; ++i) {
            m.move();
            m.scan({0xA0, 0x41, 0x41});
        }
        m.typist.drop(m.lines());
        EXPECT_FALSE(m.typist.busy());
        EXPECT_EQ(m.board.cpld.keyboard.down, (std::array<std::uint8_t, 12>{}));
        EXPECT_TRUE(m.board.soc.gpio.input_high(kPin));
        m.move();
        EXPECT_TRUE(m.down(0x42)) << moves;  // the next press goes on as usual
    }
}

TEST(Typing, TheSameKeyAgainWaitsForTheGuestToSeeItUp) {
    Machine m;
    m.typist.add_pending(Press{{}, 0x4C});
    m.typist.add_pending(Press{{}, 0x4C});
    m.typist.add_pending(Press{{}, 0x4C});
    m.move();
    m.scan({0x4C, 0x4C});
    EXPECT_EQ(m.move(), kHigh);  // the first L is up
    EXPECT_FALSE(m.typist.busy());
    // A whole pass of the matrix less one read: the second L still waits.
    for (int row = 0; row < 11; ++row) m.scan({0x20});
    EXPECT_EQ(m.move(), kStillHigh);
    EXPECT_FALSE(m.down(0x4C));
    m.scan({0x20});
    EXPECT_EQ(m.move(), kLow);
    EXPECT_TRUE(m.down(0x4C));
    // A guest that stops scanning: the third L goes after the hold limit.
    m.scan({0x4C, 0x4C});
    m.total = 10;
    m.move();
    EXPECT_EQ(m.typist.next_due(), 800'011u);
    m.total = 800'010;
    EXPECT_EQ(m.move(), kStillHigh);
    m.total = 800'011;
    EXPECT_EQ(m.move(), kLow);
    EXPECT_TRUE(m.down(0x4C));
}

TEST(Typing, TheKeyPinIsTheOneAskedForAndPinsPastTheLastAreNotDriven) {
    for (const std::uint32_t pin : {12u, 127u, 128u, 4000u}) {
        Machine m;
        auto& gpio = m.board.soc.gpio;
        for (unsigned p = 0; p < pxa270::Gpio::pin_count; ++p) gpio.set_input(p, true, m.board.soc.intc);
        const auto before = gpio.input;
        Typist typist(typing_times(800, pin, kClock));
        typist.add_pending(Press{{}, 0x41});
        typist.move(0, m.lines(), m.window);
        EXPECT_TRUE(typist.busy()) << pin;
        EXPECT_TRUE(m.down(0x41)) << pin;
        for (unsigned p = 0; p < pxa270::Gpio::pin_count; ++p)
            EXPECT_EQ(gpio.input_high(p), p != pin) << "pin " << p << " with --key-gpio " << pin;
        if (pin >= pxa270::Gpio::pin_count) {
            EXPECT_EQ(gpio.input, before) << pin;
        }
    }
}

// Whatever a script or the window can ask for is on the machine's keyboard: the typist's "no
// key" message is for presses made some other way.
TEST(Typing, EveryKeyAScriptOrTheWindowGivesIsOnTheKeyboard) {
    std::vector<std::uint8_t> codes = {kShiftKey, kCtrlKey, kReadKey, kFunctionKey};
    for (char32_t c = 0; c < 0x800; ++c) {
        if (const auto press = press_for(c)) codes.push_back(press->key);
    }
    for (const char* name : {"ESC",        "DASH",  "EQUALS", "BKS",         "TAB", "LBRACKET", "RBRACKET", "BACKSLASH",
                             "APOSTROPHE", "ENTER", "COMMA",  "PERIOD",      "UP",  "SLASH",    "HELP",     "SEMICOLON",
                             "MENU",       "SPC",   "RPT",    "SINGLEQUOTE", "DEL", "LEFT",     "DOWN",     "RIGHT"}) {
        const auto code = keys::named_key(name);
        ASSERT_TRUE(code) << name;
        codes.push_back(*code);
    }
    codes.insert(codes.end(), kWatchedMachineKeys.begin(), kWatchedMachineKeys.end());
    for (const std::uint8_t code : codes) EXPECT_TRUE(quillan::Keyboard::find(code)) << std::hex << int(code);
}

TEST(Typing, TimesInCycles) {
    EXPECT_EQ(typing_times(800, 11, 63'000'000).hold_limit, 50'400'000u);
    EXPECT_EQ(typing_times(800, 11, 63'000'000).chord_release, 15'750'000u);
    EXPECT_EQ(typing_times(~std::uint64_t{0}, 11, 63'000'000).hold_limit, ~std::uint64_t{0});
    EXPECT_EQ(seconds_to_cycles(120, 63'000'000), 7'560'000'000u);
    EXPECT_EQ(seconds_to_cycles(0.5, 3), 1u);
    EXPECT_EQ(seconds_to_cycles(-1, 63'000'000), 0u);
    EXPECT_EQ(seconds_to_cycles(1e300, 63'000'000), ~std::uint64_t{0});
}

}  // namespace
}  // namespace app
