/*
 * Checks each step from text to key presses. press_for maps one character to a key with its
 * modifiers, and keys::parse turns a script of characters and bracketed names into a list of
 * presses plus a list of errors. take_keys_file fetches such a script from disk, deleting the file
 * so that it is read once. The greeting tests cover the spoken name of the FUNCTION key, a global
 * that they change and put back. The file tests work on real files, folders, pipes and
 * permissions, and one of them may fork.
 */
#include "keys.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hostkey.h"
#include "process.h"

namespace app {
namespace {

// Takes the code first so that the modifiers can be left out; Press itself has them the other way
// round.
Press key(std::uint8_t code, Mods mods = {}) { return Press{mods, code}; }
constexpr Mods kShift{.shift = true};

// Builds the table by rule where there is one and by hand where there is not. An empty press means
// that the keyboard has no key for the character.
TEST(PressFor, EveryCharacterOfTheTable) {
    struct Case {
        char32_t character;
        std::optional<Press> press;
    };
    std::vector<Case> cases;
    // A key's code is that of the capital letter: 'c' gives 'c' - 'a' + 'A' = 0x43. Small letters
    // press it alone, and capitals press the same code with shift.
    for (char c = 'a'; c <= 'z'; ++c) cases.push_back({char32_t(c), key(std::uint8_t(c - 'a' + 'A'))});
    for (char c = 'A'; c <= 'Z'; ++c) cases.push_back({char32_t(c), key(std::uint8_t(c), kShift)});
    for (char c = '0'; c <= '9'; ++c) cases.push_back({char32_t(c), key(std::uint8_t(c))});
    // The two strings are read in step: '!' at index 0 is shift with '1', and ')' at index 9 is
    // shift with '0'. They must stay the same length.
    const std::string over_digits = "!@#$%^&*()";
    const std::string digits = "1234567890";
    for (std::size_t i = 0; i < over_digits.size(); ++i)
        cases.push_back({char32_t(over_digits[i]), key(std::uint8_t(digits[i]), kShift)});
    // clang-format off
    const struct {
        char plain, shifted;
        std::uint8_t code;
    } punctuation[] = {{';', ':', 0xBA}, {'=', '+', 0xBB}, {',', '<', 0xBC},  {'-', '_', 0xBD},
                       {'.', '>', 0xBE}, {'/', '?', 0xBF}, {'`', '~', 0xC0},  {'[', '{', 0xDB},
                       {'\\', '|', 0xDC}, {']', '}', 0xDD}, {'\'', '"', 0xDE}};
    // clang-format on
    for (const auto& p : punctuation) {
        cases.push_back({char32_t(p.plain), key(p.code)});
        cases.push_back({char32_t(p.shifted), key(p.code, kShift)});
    }
    // Line feed and carriage return both press Enter, and 8 and 127 both press backspace. Other
    // control characters and anything beyond ASCII have no key.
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

// The order is shift, ctrl, read, function. Modifiers that are not held leave no gap, so read with
// function gives just 164 and 165.
TEST(Mods, KeysComeInTheirFixedOrder) {
    EXPECT_EQ(Mods{}.keys(), std::vector<std::uint8_t>{});
    EXPECT_EQ((Mods{.shift = true, .ctrl = true, .read = true, .function = true}.keys()),
              (std::vector<std::uint8_t>{160, 162, 164, 165}));
    EXPECT_EQ((Mods{.read = true, .function = true}.keys()), (std::vector<std::uint8_t>{164, 165}));
}

TEST(KeyScript, EveryKeyNameInAnyCase) {
    // clang-format off
    const struct {
        const char* name;
        std::uint8_t code;
    } names[] = {{"ESC", 0x1B},         {"DASH", 0xBD},    {"EQUALS", 0xBB},     {"BKS", 0x08},
                 {"TAB", 0x09},         {"LBRACKET", 0xDB}, {"RBRACKET", 0xDD},  {"BACKSLASH", 0xDC},
                 {"APOSTROPHE", 0xDE},  {"ENTER", 0x0D},   {"COMMA", 0xBC},      {"PERIOD", 0xBE},
                 {"UP", 0x26},          {"SLASH", 0xBF},   {"HELP", 0x70},       {"SEMICOLON", 0xBA},
                 {"MENU", 0x72},        {"SPC", 0x20},     {"RPT", 0x71},        {"SINGLEQUOTE", 0xC0},
                 {"DEL", 0x2E},         {"LEFT", 0x25},    {"DOWN", 0x28},       {"RIGHT", 0x27}};
    // clang-format on
    for (const auto& n : names) {
        std::string lower = n.name;
        // Plain arithmetic is enough because every name in the table is made of capital letters
        // only.
        for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
        std::string mixed = lower;
        // Puts the first capital back, giving a form such as "Esc".
        mixed[0] = n.name[0];
        for (const std::string& written : {std::string(n.name), lower, mixed}) {
            const Script script = keys::parse("[" + written + "]");
            EXPECT_EQ(script.presses, std::vector<Press>{key(n.code)}) << written;
            // Checked as well as the presses, since a script can yield the right press and still
            // report an error.
            EXPECT_TRUE(script.errors.empty()) << written;
        }
    }
}

// Modifiers are held until the next key and then dropped: "[fn]s[read][menu]" gives s with
// function and menu with read alone. An unknown name or character is reported but does not use
// them up, so "[shift][Foo]x" still presses shift with x. A bracket that is never closed takes the
// rest of the script with it, which is why "a[shift][ENTER b" presses only a and reports two
// errors.
TEST(KeyScript, CasesOfTheLanguage) {
    struct Case {
        std::string script;
        std::vector<Press> presses;
        std::vector<std::string> errors;
    };
    const Mods ctrl_shift{.shift = true, .ctrl = true};
    const Mods all{.shift = true, .ctrl = true, .read = true, .function = true};
    // clang-format off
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
    // clang-format on
    for (const Case& c : cases) {
        const Script script = keys::parse(c.script);
        EXPECT_EQ(script.presses, c.presses) << c.script;
        EXPECT_EQ(script.errors, c.errors) << c.script;
    }
}

TEST(QuotedCharacter, EscapesWhatCannotBeShown) {
    // clang-format off
    const struct {
        char32_t character;
        const char* text;
    } cases[] = {{U'a', "'a'"},     {U'\n', "'\\n'"}, {U'\r', "'\\r'"},   {U'\t', "'\\t'"},
                 {U'\'', "'\\''"},  {U'\\', "'\\\\'"}, {0, "'\\0'"},       {0x1F, "'\\u{1f}'"},
                 {0x7F, "'\\u{7f}'"}, {U'é', "'\xc3\xa9'"}, {U'€', "'\xe2\x82\xac'"}, {U'"', "'\"'"}};
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(quoted_character(c.character), c.text);
}

TEST(Greeting, NamesTheFunctionKey) {
    // clang-format off
    const struct {
        std::uint32_t code;
        const char* name;
    } cases[] = {{20, "Caps Lock"}, {91, "the left Windows key"}, {92, "the right Windows key"},
                 {115, "F4"},       {120, "F9"},                  {121, "F10"},
                 {123, "F12"},      {160, "left shift"},          {161, "right shift"},
                 {165, "right Alt"}, {93, "key 0x5d"},            {122, "key 0x7a"}};
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(function_key_spoken_name(c.code), c.name) << c.code;

    // FUNCTION_KEY is shared by the whole test program, so it must be put back at the end. The
    // checks in between are EXPECT, which carry on after a failure; an ASSERT would return before
    // the value is restored.
    const std::uint32_t saved = FUNCTION_KEY;
    FUNCTION_KEY = 93;
    // The greeting is built from the key's value at the time of the call, so it has to follow both
    // changes.
    EXPECT_EQ(
        greeting_text(),
        "Mirlet ready. Keyboard released. F 11 with G to capture it, R to reset, Q to quit. FUNCTION is key 0x5d.");
    FUNCTION_KEY = 165;
    EXPECT_EQ(
        greeting_text(),
        "Mirlet ready. Keyboard released. F 11 with G to capture it, R to reset, Q to quit. FUNCTION is right Alt.");
    FUNCTION_KEY = saved;
}

// The keys file is taken whole and deleted, so that each reading is typed once; what is not an
// ordinary file of keys is left alone and said why.
TEST(KeysFile, TakenWholeAndDeletedOrLeftWithAReason) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;  // nothing: no file at all
        // Empty text and no text differ: an empty file is taken as "", while an absent or refused
        // one gives nothing.
        std::optional<std::string> text;
        // When this is empty, no problem at all is expected, not even the path. An absent file
        // counts as no problem.
        std::string problem;  // after the path
        bool still_there;
    };
    // Returns a function that writes the text later, once the path is known. It holds its own copy
    // of the text, because the parameter is gone by the time it runs.
    const auto write = [](std::string text) {
        return [text](const std::filesystem::path& path) { std::ofstream(path, std::ios::binary) << text; };
    };
    // clang-format off
    const Case cases[] = {
        {"absent", nullptr, std::nullopt, "", false},
        {"keys", write("Hello[enter]"), "Hello[enter]", "", false},
        {"empty", write(""), "", "", false},
        {"at the limit", write(std::string(64, 'a')), std::string(64, 'a'), "", false},
        {"past the limit", write(std::string(65, 'a')), std::nullopt, " is larger than 64 bytes; nothing of it was typed",
         false},
        {"a folder", [](const std::filesystem::path& path) { std::filesystem::create_directory(path); }, std::nullopt,
         " is not a regular file", true},
        // A named pipe with nobody writing: never waited on.
        {"a pipe", [](const std::filesystem::path& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, std::nullopt,
         " is not a regular file", true},
    };
    // clang-format on
    for (const Case& c : cases) {
        // A new folder for each case, since some cases leave something behind at the path.
        testing_support::ScratchDir dir;
        const std::filesystem::path path = dir.path / "keys.txt";
        if (c.make) c.make(path);
        // Starts with text in it to show that take_keys_file clears the problem when there is none
        // to report.
        std::string problem = "left over";
        EXPECT_EQ(take_keys_file(path.string(), problem, 64), c.text) << c.name;
        EXPECT_EQ(problem, c.problem.empty() ? "" : path.string() + c.problem) << c.name;
        EXPECT_EQ(std::filesystem::exists(path), c.still_there) << c.name;
    }
}

// A keys file that cannot be deleted would be typed again at every reading: it is not typed.
// The superuser deletes from a read-only folder, so as the superuser the reading is done by a
// child process that has become an ordinary user.
TEST(KeysFile, OneThatCannotBeDeletedIsNotTyped) {
    testing_support::ScratchDir dir;
    namespace fs = std::filesystem;
    const fs::path folder = dir.path / "locked";
    fs::create_directory(folder);
    const fs::path file = folder / "keys.txt";
    // The stream is a temporary, so the text is written out and the file closed by the end of this
    // line, before the permissions change.
    std::ofstream(file) << "abc";
    using fs::perms;
    const perms read_only = perms::owner_read | perms::owner_exec | perms::group_read | perms::group_exec |
                            perms::others_read | perms::others_exec;
    // Lets other users pass through the outer folder, which the child process needs once it is no
    // longer the superuser.
    fs::permissions(dir.path, read_only | perms::owner_write);
    fs::permissions(file, perms::owner_read | perms::group_read | perms::others_read);
    // Deleting a file needs write permission on its folder, not on the file, so this is the line
    // that makes deletion fail. It must come after the file has been created.
    fs::permissions(folder, read_only);
    const std::string expected = file.string() + " cannot be deleted (Permission denied); its keys are not typed";
    // Answers with a plain bool and makes no checks of its own, because it may run in the child,
    // where a recorded failure would never reach the parent's results.
    auto take = [&] {
        std::string problem;
        return !take_keys_file(file.string(), problem) && problem == expected && fs::exists(file);
    };
    if (geteuid() != 0) {
        EXPECT_TRUE(take());
    } else {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group goes first: after setuid the process is no longer the superuser and could
            // not change its group.
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            // Tells a folder the new user cannot enter apart from a wrong answer by
            // take_keys_file, so that the parent can skip the test and not fail it.
            if (access(file.c_str(), R_OK) != 0) _exit(3);  // a temporary folder closed to other users
            // Leaves at once, without running destructors or exit handlers. The child is a copy of
            // the test program, and that work belongs to the parent.
            _exit(take() ? 0 : 1);
        }
        int status = 0;
        // Waits for the child before the permissions are changed back, so that the folder is still
        // read-only while the child tries to take the file.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "an ordinary user cannot reach " << file;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the keys file was taken, or said otherwise (2: could not become nobody)";
    }
    // Gives the owner write permission again, without which an ordinary user could not delete the
    // file inside when clearing up.
    fs::permissions(folder, perms::owner_all);
}

}  // namespace
}  // namespace app
