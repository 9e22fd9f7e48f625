// The key window for real: an Xvfb display, the emulator with --keyboard, and keys typed
// into its window with xdotool, as a user at a desktop would type them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

// Last: Xlib defines macros (Bool, None, Status) that other headers must not see.
#include <X11/Xlib.h>

namespace {

using testing_support::Finished;
using testing_support::guest_image;
using testing_support::run_mirlet;
using testing_support::ScratchDir;
using testing_support::slurp;
using namespace std::chrono_literals;

// The escapes are one em dash in UTF-8, and the space after them ends the last escape. The string
// is compared both with what xdotool reports and with the name stored in the screenshot.
const char kTitle[] = "Mirlet \xe2\x80\x94 Parlander LZ Ombral (type here; the machine speaks)";

// Runs a program to its end; its standard output, or nothing when it failed.
std::optional<std::string> output_of(const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    // posix_spawnp takes mutable char pointers, so the arguments are copied and argv points into
    // the copies: words must stay alive and unchanged until the spawn.
    std::vector<std::string> words = args;
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go before the reading starts; while it is open,
    // read would never report the end of the output.
    close(pipe_fds[1]);
    std::string out;
    // Reading to the end comes before waitpid, because a child with more output than the pipe
    // holds would block on its write while the parent waited for it to exit.
    if (spawned == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal or a nonzero exit status gives nullopt, while a program that succeeds silently
    // gives an empty string; callers that only test has_value() rely on that difference.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

bool on_path(const std::string& program) { return output_of({"sh", "-c", "command -v " + program}).has_value(); }

// A virtual X display for the length of a test; DISPLAY points at it meanwhile.
class VirtualDisplay {
public:
    VirtualDisplay() {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) return;
        std::vector<std::string> words{
            "Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0", "640x480x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipe_fds[1]);
        if (spawned != 0) {
            pid_ = 0;
            close(pipe_fds[0]);
            return;
        }
        // Xvfb writes its display number once it accepts clients.
        std::string number;
        pollfd ready{pipe_fds[0], POLLIN, 0};
        while (poll(&ready, 1, 20000) > 0) {
            char c;
            if (read(pipe_fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(pipe_fds[0]);
        if (number.empty()) return;
        name_ = ":" + number;
        setenv("DISPLAY", name_.c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
    }
    ~VirtualDisplay() {
        unsetenv("DISPLAY");
        stop();
    }
    // Ends the display server, as when a desktop session ends under a running program.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = 0;
    std::string name_;
};

// Waits until the file holds `text` (after `from`); where it ends, or npos at the time limit.
std::size_t wait_for_text(const std::filesystem::path& file, const std::string& text, std::size_t from = 0,
                          std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string now = slurp(file);
        const std::size_t at = now.find(text, from);
        // The result lies just past the match. Passed as `from` to the next call, it makes texts
        // match in order and keeps an earlier identical line from counting.
        if (at != std::string::npos) return at + text.size();
        std::this_thread::sleep_for(20ms);
    }
    return std::string::npos;
}

// Types with xdotool, holding each key long enough for the window's sixty looks a second.
bool xdotool(const std::vector<std::string>& words) {
    std::vector<std::string> args{"xdotool"};
    args.insert(args.end(), words.begin(), words.end());
    return output_of(args).has_value();
}
// Builds one xdotool command line in which the held keys go down first and come up last, in
// reverse order. tap("1", {"shift"}) becomes keydown shift, sleep 0.05, keydown 1, sleep 0.1,
// keyup 1, sleep 0.05, keyup shift, sleep 0.05. At sixty looks a second the main key is down for
// about six of them.
bool tap(const std::string& key, const std::vector<std::string>& held = {}) {
    std::vector<std::string> words;
    for (const auto& h : held) words.insert(words.end(), {"keydown", h, "sleep", "0.05"});
    words.insert(words.end(), {"keydown", key, "sleep", "0.1", "keyup", key, "sleep", "0.05"});
    for (auto h = held.rbegin(); h != held.rend(); ++h) words.insert(words.end(), {"keyup", *h, "sleep", "0.05"});
    return xdotool(words);
}

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
    // The uint8_t casts keep bytes of 0x80 and above from being sign-extended where char is
    // signed. The caller must make sure that four bytes exist from `at`.
    return std::uint32_t(std::uint8_t(bytes[at])) << 24 | std::uint32_t(std::uint8_t(bytes[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(bytes[at + 2])) << 8 | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

// A window dump in X's XWD format: its size, its name, and whether every pixel is black.
struct Screenshot {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string name;
    bool black = false;
};

Screenshot read_xwd(const std::string& bytes) {
    Screenshot shot;
    // The fixed part of the header is 100 bytes long, so once this passes the header fields read
    // below are in range.
    if (bytes.size() < 100 || big_endian(bytes, 4) != 7) return shot;  // version 7
    const std::uint32_t header_size = big_endian(bytes, 0);
    const std::uint32_t bits_per_pixel = big_endian(bytes, 44);
    const std::uint32_t bytes_per_line = big_endian(bytes, 48);
    const std::uint32_t byte_order = big_endian(bytes, 28);
    // The union of the red, green and blue masks. A 32-bit pixel can carry padding bits outside
    // it, and those must not count as colour.
    const std::uint32_t colour_mask = big_endian(bytes, 56) | big_endian(bytes, 60) | big_endian(bytes, 64);
    const std::uint32_t colours = big_endian(bytes, 76);
    shot.width = big_endian(bytes, 16);
    shot.height = big_endian(bytes, 20);
    if (header_size > bytes.size()) return shot;
    shot.name = bytes.substr(100, header_size - 100);
    shot.name = shot.name.substr(0, shot.name.find('\0'));
    const std::size_t pixels = header_size + std::size_t{colours} * 12;
    // The size is already filled in by now, so a picture of another depth, or one cut short, still
    // reports its width and height, with black left false.
    if (bits_per_pixel != 32 || pixels + std::size_t{bytes_per_line} * shot.height > bytes.size()) return shot;
    shot.black = true;
    for (std::uint32_t y = 0; y < shot.height; ++y) {
        for (std::uint32_t x = 0; x < shot.width; ++x) {
            const std::size_t at = pixels + std::size_t{y} * bytes_per_line + std::size_t{x} * 4;
            std::uint32_t value = 0;
            for (int i = 0; i < 4; ++i) {
                const std::uint32_t byte = std::uint8_t(bytes[at + i]);
                // Byte order 0 puts the least significant byte first: the bytes 01 02 03 04 become
                // 0x04030201, and in the other order 0x01020304.
                value |= byte_order == 0 ? byte << (8 * i) : byte << (8 * (3 - i));
            }
            if (value & colour_mask) shot.black = false;
        }
    }
    return shot;
}

// Leaks that the desktop's own libraries leave at exit are theirs, not the emulator's.
struct DesktopLeaksAllowed {
    // Holds the suppression file, which has to exist for as long as LSAN_OPTIONS names it.
    ScratchDir dir;
    DesktopLeaksAllowed() {
        const auto file = dir.path / "lsan.supp";
        std::ofstream(file) << "leak:libX11\nleak:libxcb\nleak:libSDL2\nleak:libdbus\nleak:libXi\nleak:libXext\n";
        setenv("LSAN_OPTIONS", ("suppressions=" + file.string()).c_str(), 1);
    }
    ~DesktopLeaksAllowed() { unsetenv("LSAN_OPTIONS"); }
};

TEST(Window, KeysTypedIntoItReachTheGuestAndTheHostKeyCommands) {
    for (const char* tool : {"Xvfb", "xdotool", "xwd"})
        ASSERT_TRUE(on_path(tool)) << tool << " is missing: ./setup.sh installs xvfb, xdotool and x11-apps";
    DesktopLeaksAllowed leaks;
    VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    ScratchDir dir;
    const auto out = dir.path / "stdout.txt";
    std::string failure;
    auto user = [&](pid_t) {
        auto fail = [&](const std::string& what) {
            if (failure.empty()) failure = what;
        };
        const auto found = output_of({"xdotool", "search", "--sync", "--name", "^Mirlet"});
        if (!found || found->empty()) return fail("no window appeared");
        const std::string window = found->substr(0, found->find('\n'));
        const auto title = output_of({"xdotool", "getwindowname", window});
        if (!title || *title != std::string(kTitle) + "\n") return fail("title: " + title.value_or("?"));
        if (!xdotool({"windowfocus", "--sync", window})) return fail("cannot focus the window");
        if (wait_for_text(out, "keys: key pin high") == std::string::npos) return fail("the guest did not start");

        // Released: nothing typed reaches the machine.
        tap("z");
        tap("g", {"F11"});
        std::size_t at = wait_for_text(out, "[keyboard captured]\n");
        if (at == std::string::npos) return fail("F11 with G did not capture");
        tap("h");
        tap("1", {"shift"});
        // Held for a second and a half: one press, however long the desktop repeats it.
        if (!xdotool({"keydown", "j", "sleep", "1.5", "keyup", "j", "sleep", "0.05"})) return fail("xdotool");
        // Right Alt by its key code (108 on Xvfb's keyboard): by name, xdotool holds left Alt
        // with it, as it holds the left key with every right-hand modifier.
        tap("s", {"108"});
        tap("x", {"Control_L", "Alt_L"});
        tap("KP_Enter");
        // Keys the window does not watch send nothing (Caps Lock twice, to leave it off; keypad
        // 1 by its key code, 87, which xdotool would otherwise type with Num Lock).
        for (const char* key : {"Caps_Lock", "Caps_Lock", "Home", "87", "F4", "F11"}) tap(key);
        tap("period");
        at = wait_for_text(out, "keys: . up (0xbe)\n", at);
        if (at == std::string::npos) return fail("typing did not reach the guest");

        // The window may not have shown its first picture yet on a slow (sanitized, loaded)
        // run: look again for a few seconds before calling it wrong.
        const std::string shot_file = (dir.path / "window.xwd").string();
        Screenshot shot;
        for (int attempt = 0; attempt < 25; ++attempt) {
            if (!xdotool({"sleep", "0.2"}) || !output_of({"xwd", "-silent", "-id", window, "-out", shot_file}))
                return fail("no screenshot");
            shot = read_xwd(slurp(shot_file));
            if (shot.black) break;
        }
        if (shot.width != 480 || shot.height != 160 || !shot.black || shot.name != kTitle)
            return fail("screenshot " + std::to_string(shot.width) + "x" + std::to_string(shot.height) +
                        (shot.black ? " black " : " not black ") + shot.name);

        tap("r", {"F11"});
        at = wait_for_text(out, "[reset]\n", at);
        if (at == std::string::npos || wait_for_text(out, "keys: key pin high", at) == std::string::npos)
            return fail("F11 with R did not reset the machine");
        tap("g", {"F11"});
        at = wait_for_text(out, "[keyboard released]\n", at);
        if (at == std::string::npos) return fail("F11 with G again did not release");
        tap("x");  // released again: not typed
        tap("q", {"F11"});
    };
    const Finished run = run_mirlet({guest_image("keys"), "--keyboard", "--no-status", "--mute"}, dir.path, user, 120s);
    ASSERT_TRUE(failure.empty()) << failure << "\n" << run.out << run.err;
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("keyboard: taking the keyboard is only implemented on Windows; the window will carry "
                           "the keys instead\n"),
              std::string::npos)
        << run.err;
    // Every key the guest saw go down or come up, and nothing else: neither the host key's
    // letters nor keys typed while released reached the machine.
    struct Typed {
        std::vector<std::string> mods;
        std::string key;
    };
    const Typed presses[] = {{{}, "H (0x48)"},
                             {{"left Shift (0xa0)"}, "1 (0x31)"},
                             {{}, "J (0x4a)"},
                             {{"right Alt (0xa5)"}, "S (0x53)"},
                             {{"left Ctrl (0xa2)", "left Alt (0xa4)"}, "X (0x58)"},
                             {{}, "Enter (0x0d)"},
                             {{}, ". (0xbe)"}};
    std::vector<std::string> seen;
    for (std::size_t line = 0; line < run.out.size();) {
        std::size_t end = run.out.find('\n', line);
        if (end == std::string::npos) end = run.out.size();
        const std::string text = run.out.substr(line, end - line);
        if (text.rfind("keys: ", 0) == 0 &&
            (text.find(" down (") != std::string::npos || text.find(" up (") != std::string::npos))
            seen.push_back(text.substr(6));
        line = end + 1;
    }
    auto position = [&](const std::string& name, const char* what) {
        const std::string event = name.substr(0, name.find(" (")) + what + name.substr(name.find(" ("));
        const auto found = std::find(seen.begin(), seen.end(), event);
        EXPECT_NE(found, seen.end()) << event << "\n" << run.out;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), event), 1) << event << "\n" << run.out;
        return found - seen.begin();
    };
    std::size_t events = 0;
    std::ptrdiff_t previous = -1;
    for (const Typed& press : presses) {
        // Each press whole and in its turn: its modifiers down before its key and up after it.
        const auto down = position(press.key, " down");
        const auto up = position(press.key, " up");
        EXPECT_GT(down, previous) << press.key << " out of order\n" << run.out;
        EXPECT_GT(up, down) << press.key;
        previous = down;
        for (const std::string& mod : press.mods) {
            EXPECT_LT(position(mod, " down"), down) << mod << " with " << press.key;
            EXPECT_GT(position(mod, " up"), up) << mod << " with " << press.key;
        }
        events += 2 * (1 + press.mods.size());
    }
    EXPECT_EQ(seen.size(), events) << run.out;
    EXPECT_NE(run.out.find("  keyboard: 7 arrived from the window, 7 pressed into the matrix\n"), std::string::npos)
        << run.out;
    std::size_t at = 0;
    for (const std::string line : {"[reset]", "keys: key pin high; press keys, Escape ends", "[keyboard released]",
                                   "[quitting, saving the flash disk]", "stopped: interrupted"}) {
        const std::size_t found = run.out.find(line + "\n", at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << run.out;
        at = found;
    }
    EXPECT_NE(run.out.find("[Mirlet ready. Keyboard released. F 11 with G to capture it, R to reset, Q to quit. "
                           "FUNCTION is right Alt.]\n"),
              std::string::npos)
        << run.out;
}

// Asks a window to close, as a desktop's close button does (WM_DELETE_WINDOW).
bool ask_to_close(const std::string& window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = std::stoul(window);
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event) != 0;
    XCloseDisplay(display);  // flushes the request
    return sent;
}

// However the window goes (closed by the user, destroyed by another program, or its display
// gone because the desktop session ended), only the window ends: the run goes on and ends as
// it would have, report and disks included.
TEST(Window, AWindowThatGoesEndsOnlyItself) {
    for (const char* tool : {"Xvfb", "xdotool"})
        ASSERT_TRUE(on_path(tool)) << tool << " is missing: ./setup.sh installs xvfb and xdotool";
    enum class Way { Closed, Destroyed, DisplayGone };
    struct Case {
        Way way;
        const char* said;  // on standard error, or nothing
    };
    const Case cases[] = {
        {Way::Closed, nullptr},
        {Way::Destroyed, "keyboard: another program destroyed the window; the run goes on without it\n"},
        {Way::DisplayGone, "keyboard: the window's display went away; the run goes on without the window\n"},
    };
    for (const Case& c : cases) {
        DesktopLeaksAllowed leaks;
        VirtualDisplay display;
        ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
        ScratchDir dir;
        std::string failure;
        auto window_goes = [&](pid_t) {
            const auto found = output_of({"xdotool", "search", "--sync", "--name", "^Mirlet"});
            if (!found || found->empty()) {
                failure = "no window appeared";
                return;
            }
            const std::string window = found->substr(0, found->find('\n'));
            if (c.way == Way::DisplayGone) return display.stop();
            if (c.way == Way::Closed && !ask_to_close(window)) failure = "cannot ask the window to close";
            if (c.way == Way::Destroyed && !xdotool({"windowclose", window})) failure = "xdotool windowclose failed";
            // The window thread ends: the window is not there a little later.
            for (int look = 0; look < 100; ++look) {
                const auto still = output_of({"xdotool", "search", "--name", "^Mirlet"});
                if (!still || still->empty()) return;
                std::this_thread::sleep_for(50ms);
            }
            failure = "the window is still there";
        };
        // Held to real time, the keys go out well after the window has gone.
        const Finished run = run_mirlet(
            {guest_image("keys"), "--keyboard", "--no-status", "--mute", "--type-after", "3", "--type", "a[esc]"},
            dir.path, window_goes);
        const int way = static_cast<int>(c.way);
        ASSERT_TRUE(failure.empty()) << failure << " (way " << way << ")";
        ASSERT_EQ(run.status, 0) << "way " << way << "\n" << run.err;
        // What the emulator said about the keyboard (a sanitized build adds lines of its own).
        std::string said;
        for (std::size_t at = 0; (at = run.err.find("keyboard: ", at)) != std::string::npos;) {
            const std::size_t end = run.err.find('\n', at);
            said += run.err.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
            at = end;
        }
        EXPECT_EQ(said,
                  std::string("keyboard: taking the keyboard is only implemented on Windows; the window will carry "
                              "the keys instead\n") +
                      (c.said ? c.said : ""))
            << "way " << way;
        for (const char* line : {"keys: A down (0x41)\n", "keys: done\n", "stopped: spinning at "})
            EXPECT_NE(run.out.find(line), std::string::npos) << line << " (way " << way << ")\n" << run.out;
    }
}

TEST(Window, WithoutADisplayTheRunGoesOnWithoutIt) {
    DesktopLeaksAllowed leaks;
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    const std::string wayland = std::getenv("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : "";
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    ScratchDir dir;
    // Held to real time, the keys go out after the greeting has been said (two seconds in).
    const Finished run = run_mirlet({guest_image("keys"), "--keyboard", "--no-status", "--mute", "--function-key",
                                     "menu", "--type-after", "2.5", "--type", "a[esc]"},
                                    dir.path);
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    if (!wayland.empty()) setenv("WAYLAND_DISPLAY", wayland.c_str(), 1);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::size_t line = run.err.find("keyboard: no window (");
    ASSERT_NE(line, std::string::npos) << run.err;
    EXPECT_NE(run.err.find("); falling back to nothing\n", line), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("keys: A down (0x41)\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("keys: done\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("[Mirlet ready. Keyboard released. F 11 with G to capture it, R to reset, Q to quit. "
                           "FUNCTION is key 0x5d.]\n"),
              std::string::npos)
        << run.out;
}

}  // namespace
