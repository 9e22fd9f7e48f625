// Typing at a running machine: the keys guest program scans the matrix the way a keyboard
// driver does and prints every key that goes down or comes up; these runs check that text
// from --type and from the keys file arrives in order, chords included.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

using testing_support::Finished;
using testing_support::guest_image;
using testing_support::run_mirlet;
using testing_support::ScratchDir;
using testing_support::wait_for_file;

// One press as the guest's driver reports it: the names of its modifiers and of its key.
struct Typed {
    std::vector<std::string> mods;
    std::string key;
};

// Where "keys: NAME down" (or up) stands in the output, or npos.
std::size_t event_at(const std::string& out, const std::string& name, bool down) {
    return out.find("keys: " + name + (down ? " down (" : " up ("));
}

// Each press went down and up whole, in script order: its modifiers down before its key, the
// key up before they come up, and each key down after the previous one. (The next press may
// go down before the guest has seen the last one come up: a driver sees a fast typist.)
void expect_typed(const std::string& out, const std::vector<Typed>& presses) {
    std::size_t previous_key = 0;
    for (const Typed& press : presses) {
        const std::size_t key_down = event_at(out, press.key, true);
        const std::size_t key_up = event_at(out, press.key, false);
        ASSERT_NE(key_down, std::string::npos) << press.key << "\n" << out;
        ASSERT_NE(key_up, std::string::npos) << press.key << "\n" << out;
        EXPECT_GT(key_up, key_down) << press.key;
        EXPECT_GT(key_down, previous_key) << press.key << " out of order\n" << out;
        previous_key = key_down;
        for (const std::string& mod : press.mods) {
            const std::size_t mod_down = event_at(out, mod, true);
            const std::size_t mod_up = event_at(out, mod, false);
            ASSERT_NE(mod_down, std::string::npos) << mod << "\n" << out;
            ASSERT_NE(mod_up, std::string::npos) << mod << "\n" << out;
            EXPECT_LT(mod_down, key_down) << mod << " with " << press.key;
            EXPECT_GT(mod_up, key_up) << mod << " with " << press.key;
        }
    }
}

// Every key name of the script language, then chords, then Escape, which ends the program.
const char kEveryKeyScript[] =
    "[dash][EQUALS][bks][Tab][lbracket][rbracket][backslash][apostrophe][enter][comma][period][up]"
    "[slash][help][semicolon][menu][spc][rpt][singlequote][del][left][down][right]"
    "[ctrl][read]x[fn]s!q[esc]";

std::vector<Typed> every_key() {
    std::vector<Typed> presses;
    for (const char* name :
         {"-", "=",  "Backspace", "Tab", "[",     "]",  "\\", "'",      "Enter", ",",    ".",    "Up",
          "/", "F1", ";",         "F3",  "Space", "F2", "`",  "Delete", "Left",  "Down", "Right"})
        presses.push_back({{}, name});
    presses.push_back({{"left Ctrl", "left Alt"}, "X"});
    presses.push_back({{"right Alt"}, "S"});
    presses.push_back({{"left Shift"}, "1"});
    presses.push_back({{}, "Q"});
    presses.push_back({{}, "Escape"});
    return presses;
}

TEST(TypingRun, TypeTextReachesTheGuestsDriverKeyByKey) {
    ScratchDir dir;
    const Finished run = run_mirlet({guest_image("keys"), "--free-run", "--no-status", "--mute", "--type-after", "0.05",
                                     "--type", std::string(kEveryKeyScript) + "\xc3\xa9[Foo]"},
                                    dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    expect_typed(run.out, every_key());
    EXPECT_NE(run.out.find("keys: done\n"), std::string::npos) << run.out;
    // Typed text is not counted as arriving from the window; every press reached the matrix.
    EXPECT_NE(run.out.find("  keyboard: 0 arrived from the window, 28 pressed into the matrix\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.err,
              "--type: no key on this keyboard for '\xc3\xa9'\n"
              "--type: [Foo] is not a key this machine has\n");
    EXPECT_NE(run.out.find("stopped: spinning at "), std::string::npos) << run.out;
}

TEST(TypingRun, TypeTextWaitsForTheTypingStart) {
    ScratchDir dir;
    // Half a guest second of budget ends the run before the keys may go out.
    const Finished run = run_mirlet({guest_image("keys"), "--free-run", "--no-status", "--mute", "--cycles", "31500000",
                                     "--type-after", "1", "--type", "a"},
                                    dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("keys: key pin high; press keys, Escape ends\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("keys: A down"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("stopped: cycle budget exhausted"), std::string::npos) << run.out;
}

// A guest that never scans the keyboard: each key is let go when the hold limit (800 ms, or
// --key-hold-ms) passes, and the next goes down; the run never waits on the guest.
TEST(TypingRun, KeysAGuestNeverScansGoEachAfterTheHoldLimit) {
    struct Case {
        const char* cycles;  // the budget: 63 000 000 a guest second
        const char* hold_ms;
        int pressed;
    };
    const Case cases[] = {{"31500000", "800", 1},  {"75600000", "800", 2}, {"126000000", "800", 3},
                          {"189000000", "800", 3}, {"12600000", "100", 2}, {"31500000", "100", 3}};
    for (const Case& c : cases) {
        ScratchDir dir;
        const Finished run = run_mirlet({guest_image("idle"), "--free-run", "--no-status", "--mute", "--cycles",
                                         c.cycles, "--key-hold-ms", c.hold_ms, "--type-after", "0", "--type", "abc"},
                                        dir.path);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("stopped: cycle budget exhausted"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("  keyboard: 0 arrived from the window, " + std::to_string(c.pressed) +
                               " pressed into the matrix\n"),
                  std::string::npos)
            << c.cycles << " " << c.hold_ms << "\n"
            << run.out;
        EXPECT_NE(run.out.find("  keyboard: 0 scans came back with a key down\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("  keyboard: 0 reads of the scan register in all\n"), std::string::npos) << run.out;
    }
}

// With --type-after-sound the typed text waits for the guest's first sound and then that
// many guest seconds: the demo chimes as it starts, so its uptime when the choice arrives is
// past them. A guest that never makes a sound is never typed at.
TEST(TypingRun, TypeAfterSoundCountsFromTheFirstSound) {
    {
        ScratchDir dir;
        const Finished run = run_mirlet(
            {guest_image("demo"), "--free-run", "--no-status", "--mute", "--type-after-sound", "2", "--type", "1"},
            dir.path);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::size_t typing = run.out.find("typing: 2 guest seconds after this\n");
        ASSERT_NE(typing, std::string::npos) << run.out;
        EXPECT_LT(typing, run.out.find("\naudio: first samples after ")) << run.out;
        const std::string answer = "Key: 1\n1\nUptime: ";
        const std::size_t uptime = run.out.find(answer);
        ASSERT_NE(uptime, std::string::npos) << run.out;
        const double seconds = std::stod(run.out.substr(uptime + answer.size()));
        EXPECT_GE(seconds, 2.0) << run.out;
        EXPECT_LT(seconds, 3.0) << run.out;
    }
    {
        ScratchDir dir;
        const Finished run = run_mirlet({guest_image("idle"), "--free-run", "--no-status", "--mute", "--cycles",
                                         "189000000", "--type-after-sound", "0", "--type", "abc"},
                                        dir.path);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out.find("typing: "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("  keyboard: 0 arrived from the window, 0 pressed into the matrix\n"), std::string::npos)
            << run.out;
    }
}

void write_whole(const std::filesystem::path& path, const std::string& text) {
    const auto beside = path.string() + ".part";
    std::ofstream(beside, std::ios::binary) << text;
    std::filesystem::rename(beside, path);
}

TEST(TypingRun, TheKeysFileIsTypedAndDeletedEachTimeItAppears) {
    ScratchDir dir;
    const auto keys_file = dir.path / "keys.txt";
    const std::string script = kEveryKeyScript;
    const std::size_t chords = script.find("[ctrl]");
    write_whole(keys_file, script.substr(0, chords) + "[Bar]");
    // The rest arrives once the first part has been taken.
    auto second_part = [&](pid_t) {
        ASSERT_TRUE(wait_for_file(keys_file, std::chrono::seconds(60), false));
        write_whole(keys_file, script.substr(chords));
    };
    const Finished run = run_mirlet(
        {guest_image("keys"), "--free-run", "--no-status", "--mute", "--keys-from", keys_file.string()}, dir.path,
        second_part);
    ASSERT_EQ(run.status, 0) << run.err;
    expect_typed(run.out, every_key());
    EXPECT_NE(run.out.find("keys: done\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "--keys-from: [Bar] is not a key this machine has\n");
    EXPECT_NE(run.out.find("  keyboard: 28 arrived from the window, 28 pressed into the matrix\n"), std::string::npos)
        << run.out;
    EXPECT_FALSE(std::filesystem::exists(keys_file));
}

// The keys file is read with the status file, every quarter of a guest second, and not in
// between: one put there just after the status file was written is taken at the next writing
// (a quarter second of guest time later, 15 750 000 cycles at 63 MHz), never before it.
TEST(TypingRun, TheKeysFileIsReadEveryQuarterGuestSecond) {
    ScratchDir dir;
    const auto keys_file = dir.path / "keys.txt";
    const auto status = dir.path / "run.status";
    auto cycles_now = [&]() -> std::optional<unsigned long long> {
        const std::string text = testing_support::slurp(status);
        if (text.rfind("cycles ", 0) != 0 || text.find('\n') == std::string::npos) return std::nullopt;
        return std::stoull(text.substr(7));
    };
    std::string failure;
    std::vector<unsigned long long> waited;
    auto typist = [&](pid_t) {
        for (int round = 0, tries = 0; round < 3 && failure.empty() && tries < 50; ++round, ++tries) {
            // Just after a writing of the status file...
            std::optional<unsigned long long> before;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < deadline && !before) {
                const auto first = cycles_now();
                std::optional<unsigned long long> next;
                while (std::chrono::steady_clock::now() < deadline && (!next || next == first)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    next = cycles_now();
                }
                if (first && next && *next != *first) before = next;
            }
            if (!before) return void(failure = "the status file was not written");
            // ...once that writing's reading of the keys file is surely over (a tenth of a second
            // later, of the quarter second to the next): otherwise start again.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (cycles_now() != before) {
                --round;
                continue;
            }
            write_whole(keys_file, round == 2 ? "[esc]" : "a");
            if (!wait_for_file(keys_file, std::chrono::seconds(30), false)) return void(failure = "never taken");
            const auto after = cycles_now();
            if (!after) return void(failure = "no status after the keys were taken");
            waited.push_back(*after - *before);
        }
    };
    const Finished run = run_mirlet(
        {guest_image("keys"), "--mute", "--status", status.string(), "--keys-from", keys_file.string()}, dir.path,
        typist);
    ASSERT_TRUE(failure.empty()) << failure << "\n" << run.out;
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(waited.size(), 3u);
    for (const unsigned long long cycles : waited) {
        EXPECT_GE(cycles, 15'750'000u) << "taken before the next quarter second";
        // Taken at the next writing, or (on a loaded host, slow to look) one or two after it.
        EXPECT_LT(cycles, 8 * 15'750'000u) << "left for two guest seconds";
    }
    EXPECT_NE(run.out.find("keys: A down (0x41)\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("keys: done\n"), std::string::npos) << run.out;
}

// A keys file that cannot be typed (here a folder) is said once, not at every reading, and the
// run goes on.
TEST(TypingRun, AKeysFileThatCannotBeTypedIsSaidOnce) {
    ScratchDir dir;
    const auto keys_file = dir.path / "keys";
    std::filesystem::create_directory(keys_file);
    const Finished run = run_mirlet({guest_image("idle"), "--free-run", "--no-status", "--mute", "--cycles", "63000000",
                                     "--keys-from", keys_file.string()},
                                    dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "--keys-from: " + keys_file.string() + " is not a regular file\n");
    EXPECT_NE(run.out.find("stopped: cycle budget exhausted"), std::string::npos) << run.out;
    EXPECT_TRUE(std::filesystem::is_directory(keys_file));
}

// The demo firmware echoes every key and chord typed at it, and takes digits as menu choices.
TEST(TypingRun, TheDemoEchoesKeysFromTypeAndFromTheKeysFile) {
    const std::string script =
        "Hello [dash][EQUALS][bks][Tab][lbracket][rbracket][backslash][apostrophe][enter][comma][period][up]"
        "[slash][help][semicolon][menu][spc][rpt][singlequote][del][left][down][right]"
        "[ctrl][read]x[fn]s[SHIFT][fn]q[esc]1";
    std::vector<std::string> lines{"Option? Key: SHIFT+H", "Key: E", "Key: L", "Key: L", "Key: O", "Key: SPACE"};
    for (const char* name :
         {"-",    "=",    "BACKSPACE", "TAB",         "[",    "]",          "\\",    "'",      "ENTER", ",",
          ".",    "UP",   "/",         "HELP",        ";",    "MENU",       "SPACE", "REPEAT", "`",     "DEL",
          "LEFT", "DOWN", "RIGHT",     "CTRL+READ+X", "FN+S", "SHIFT+FN+Q", "ESC",   "1"})
        lines.push_back(std::string("Key: ") + name);
    lines.insert(lines.end(), {"1", "Uptime: "});
    for (const bool from_file : {false, true}) {
        ScratchDir dir;
        std::vector<std::string> args{guest_image("demo"), "--free-run", "--no-status", "--mute"};
        if (from_file) {
            write_whole(dir.path / "keys.txt", script);
            args.insert(args.end(), {"--keys-from", (dir.path / "keys.txt").string()});
        } else {
            args.insert(args.end(), {"--type-after", "0.5", "--type", script});
        }
        const Finished run = run_mirlet(args, dir.path);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        std::size_t at = 0;
        for (const std::string& line : lines) {
            const std::size_t found = run.out.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << run.out;
            at = found + line.size();
        }
        EXPECT_NE(run.out.find("Goodbye.\n"), std::string::npos) << run.out;
    }
}

}  // namespace
