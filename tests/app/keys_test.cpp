/*
 * Checks the translation from text to key presses: single characters through press_for, and
 * scripts with bracketed key names through keys::parse. A press is a key code plus the modifiers
 * held with it, so a capital letter is the same key as its small letter with shift added. It also
 * covers the order of modifier keys, how characters are quoted in error messages, and the
 * greeting, which depends on the global FUNCTION_KEY.
 */
#include "keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostkey.h"

namespace app {
namespace {

// The arguments are in the reverse order of the fields of Press, so that the modifiers can be left
// out.
Press key(std::uint8_t code, Mods mods = {}) { return Press{mods, code}; }
constexpr Mods kShift{.shift = true};

TEST(PressFor, EveryCharacterOfTheTable) {
    struct Case {
        char32_t character;
        std::optional<Press> press;
    };
    std::vector<Case> cases;
    // A letter key has the code of its capital: 'c' - 'a' + 'A' is 0x43, without shift.
    for (char c = 'a'; c <= 'z'; ++c) cases.push_back({char32_t(c), key(std::uint8_t(c - 'a' + 'A'))});
    for (char c = 'A'; c <= 'Z'; ++c) cases.push_back({char32_t(c), key(std::uint8_t(c), kShift)});
    for (char c = '0'; c <= '9'; ++c) cases.push_back({char32_t(c), key(std::uint8_t(c))});
    // The two strings run in parallel: '!' at index 0 is shift with '1', and ')' at index 9 is
    // shift with '0'. They must keep the same length and order.
    const std::string over_digits = "!@#$%^&*()";
    const std::string digits = "1234567890";
    for (std::size_t i = 0; i < over_digits.size(); ++i)
        cases.push_back({char32_t(over_digits[i]), key(std::uint8_t(digits[i]), kShift)});
    const struct {
        char plain, shifted;
        std::uint8_t code;
    } punctuation[] = {{';', ':', 0xBA}, {'=', '+', 0xBB}, {',', '<', 0xBC},  {'-', '_', 0xBD},
                       {'.', '>', 0xBE}, {'/', '?', 0xBF}, {'`', '~', 0xC0},  {'[', '{', 0xDB},
                       {'\\', '|', 0xDC}, {']', '}', 0xDD}, {'\'', '"', 0xDE}};
    for (const auto& p : punctuation) {
        cases.push_back({char32_t(p.plain), key(p.code)});
        cases.push_back({char32_t(p.shifted), key(p.code, kShift)});
    }
    // Two characters may share a key: newline and carriage return both give 0x0D, and 8 and 127
    // both give 0x08. A character without a key gives nullopt, not a press with code 0.
    cases.insert(cases.end(), {{U' ', key(0x20)},
                               {U'\t', key(0x09)},
                               {U'\n', key(0x0D)},
                               {U'\r', key(0x0D)},
                               {8, key(0x08)},
                               {127, key(0x08)},
                               {27, key(0x1B)},
                               {0, std::nullopt},
                               {1, std::nullopt},
                               {U'é', std::nullopt},
                               {0x80, std::nullopt},
                               {U'€', std::nullopt}});
    for (const Case& c : cases) EXPECT_EQ(press_for(c.character), c.press) << quoted_character(c.character);
}

// The order is shift, ctrl, READ, FUNCTION, and a modifier that is not held leaves no gap: READ
// with FUNCTION gives just 164 and 165.
TEST(Mods, KeysComeInTheirFixedOrder) {
    EXPECT_EQ(Mods{}.keys(), std::vector<std::uint8_t>{});
    EXPECT_EQ((Mods{.shift = true, .ctrl = true, .read = true, .function = true}.keys()),
              (std::vector<std::uint8_t>{160, 162, 164, 165}));
    EXPECT_EQ((Mods{.read = true, .function = true}.keys()), (std::vector<std::uint8_t>{164, 165}));
}

TEST(KeyScript, EveryKeyNameInAnyCase) {
    const struct {
        const char* name;
        std::uint8_t code;
    } names[] = {{"ESC", 0x1B},         {"DASH", 0xBD},    {"EQUALS", 0xBB},     {"BKS", 0x08},
                 {"TAB", 0x09},         {"LBRACKET", 0xDB}, {"RBRACKET", 0xDD},  {"BACKSLASH", 0xDC},
                 {"APOSTROPHE", 0xDE},  {"ENTER", 0x0D},   {"COMMA", 0xBC},      {"PERIOD", 0xBE},
                 {"UP", 0x26},          {"SLASH", 0xBF},   {"HELP", 0x70},       {"SEMICOLON", 0xBA},
                 {"MENU", 0x72},        {"SPC", 0x20},     {"RPT", 0x71},        {"SINGLEQUOTE", 0xC0},
                 {"DEL", 0x2E},         {"LEFT", 0x25},    {"DOWN", 0x28},       {"RIGHT", 0x27}};
    for (const auto& n : names) {
        std::string lower = n.name;
        // Right for capital letters alone, which is all these names contain; a digit or underscore
        // in a new name would be mangled.
        for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
        std::string mixed = lower;
        mixed[0] = n.name[0];
        for (const std::string& written : {std::string(n.name), lower, mixed}) {
            const Script script = keys::parse("[" + written + "]");
            EXPECT_EQ(script.presses, std::vector<Press>{key(n.code)}) << written;
            EXPECT_TRUE(script.errors.empty()) << written;
        }
    }
}

// Runs whole scripts and compares presses and errors separately, since one script can give both: a
// bad part adds an error and parsing goes on.
TEST(KeyScript, CasesOfTheLanguage) {
    struct Case {
        std::string script;
        std::vector<Press> presses;
        std::vector<std::string> errors;
    };
    const Mods ctrl_shift{.shift = true, .ctrl = true};
    const Mods all{.shift = true, .ctrl = true, .read = true, .function = true};
    // A modifier waits for the next press and is then used up: in "[fn]s[read][menu]" the second
    // press has READ but not FUNCTION. Unknown names and characters without a key do not use it
    // up, so "[shift][Foo]x" still gives a shifted x. An unclosed bracket takes the rest of the
    // script with it, so in "a[shift][ENTER b" the shift is left over and adds a second error. An
    // invalid byte such as 0xff is reported as the replacement character U+FFFD, whose UTF-8 bytes
    // are ef bf bd.
    const Case cases[] = {
        {"Hello", {key(0x48, kShift), key(0x45), key(0x4C), key(0x4C), key(0x4F)}, {}},
        {"[CTRL][SHIFT]a", {key(0x41, ctrl_shift)}, {}},
        {"[ctrl][Shift][read][FN]x", {key(0x58, all)}, {}},
        {"[fn]", {}, {"the script ends with a modifier held and nothing to press"}},
        {"[ENTER", {}, {"[ENTER has no closing bracket"}},
        {"a[shift][ENTER b", {key(0x41)},
         {"[ENTER b has no closing bracket", "the script ends with a modifier held and nothing to press"}},
        {"[Foo]x", {key(0x58)}, {"[Foo] is not a key this machine has"}},
        {"[shift][Foo]x", {key(0x58, kShift)}, {"[Foo] is not a key this machine has"}},
        {"caf\xc3\xa9!", {key(0x43), key(0x41), key(0x46), key(0x31, kShift)},
         {"no key on this keyboard for '\xc3\xa9'"}},
        {"[shift]\x01y", {key(0x59, kShift)}, {"no key on this keyboard for '\\u{1}'"}},
        {"[shift]1", {key(0x31, kShift)}, {}},
        {"!", {key(0x31, kShift)}, {}},
        {"[SHIFT]A", {key(0x41, kShift)}, {}},
        {"A", {key(0x41, kShift)}, {}},
        {"\n\r", {key(0x0D), key(0x0D)}, {}},
        {"[fn]s[read][menu]", {key(0x53, {.function = true}), key(0x72, {.read = true})}, {}},
        {"[]", {}, {"[] is not a key this machine has"}},
        {"]", {key(0xDD)}, {}},
        {"\xff" "a", {key(0x41)}, {"no key on this keyboard for '\xef\xbf\xbd'"}},
        {"", {}, {}},
    };
    for (const Case& c : cases) {
        const Script script = keys::parse(c.script);
        EXPECT_EQ(script.presses, c.presses) << c.script;
        EXPECT_EQ(script.errors, c.errors) << c.script;
    }
}

TEST(QuotedCharacter, EscapesWhatCannotBeShown) {
    const struct {
        char32_t character;
        const char* text;
    } cases[] = {{U'a', "'a'"},     {U'\n', "'\\n'"}, {U'\r', "'\\r'"},   {U'\t', "'\\t'"},
                 {U'\'', "'\\''"},  {U'\\', "'\\\\'"}, {0, "'\\0'"},       {0x1F, "'\\u{1f}'"},
                 {0x7F, "'\\u{7f}'"}, {U'é', "'\xc3\xa9'"}, {U'€', "'\xe2\x82\xac'"}, {U'"', "'\"'"}};
    for (const auto& c : cases) EXPECT_EQ(quoted_character(c.character), c.text);
}

// A code without a name of its own is spoken in hex: 93 is "key 0x5d". F4 is 115 and F12 is 123,
// which makes 122 F11, the host key, and it too gets the hex form.
TEST(Greeting, NamesTheFunctionKey) {
    const struct {
        std::uint32_t code;
        const char* name;
    } cases[] = {{20, "Caps Lock"}, {91, "the left Windows key"}, {92, "the right Windows key"},
                 {115, "F4"},       {120, "F9"},                  {121, "F10"},
                 {123, "F12"},      {160, "left shift"},          {161, "right shift"},
                 {165, "right Alt"}, {93, "key 0x5d"},            {122, "key 0x7a"}};
    for (const auto& c : cases) EXPECT_EQ(function_key_spoken_name(c.code), c.name) << c.code;

    // FUNCTION_KEY is global, so its value is put back at the end for other tests in the same
    // process. The checks in between are EXPECTs, which go on after a mismatch and so still reach
    // that line.
    const std::uint32_t saved = FUNCTION_KEY;
    FUNCTION_KEY = 93;
    EXPECT_EQ(greeting_text(),
              "Mirlet ready. Keyboard released. F 11 with G to capture it, R to reset, Q to quit. FUNCTION is key 0x5d.");
    // The greeting is built from the value at the time of the call, so a second assignment is
    // enough to see the named form after the hex one.
    FUNCTION_KEY = 165;
    EXPECT_EQ(greeting_text(),
              "Mirlet ready. Keyboard released. F 11 with G to capture it, R to reset, Q to quit. FUNCTION is right Alt.");
    FUNCTION_KEY = saved;
}

}  // namespace
}  // namespace app
