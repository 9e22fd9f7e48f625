/*
 * Finds the machine's folder under the user's home, reads its settings and turns both into the
 * options of a run. open_machine_home comes first: it checks that the required images exist and
 * reads the settings through read_settings_file and parse_settings, and apply_machine_home then
 * copies the result into Options. Trouble with the settings does not stop the start; it is
 * reported on the error output and defaults stand in. A missing home folder or image does stop it,
 * and complain then tries to show the reason in a window as well.
 */
#include "home.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "output.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that a dialog sees
// the same environment, including the display variables.
extern char** environ;

namespace app {

namespace {

constexpr std::string_view kTitle = "Mirlet";

// Written out unchanged when the settings file is missing. That start itself runs on a default
// Settings without reading the new file, so a value here that differed from the built-in default
// would take effect from the second start.
constexpr std::string_view kDefaultSettings =
    R"(# Mirlet settings.
#
# One setting per line, as `name = value`. Lines starting with # or ; are
# comments. Delete this file to get it back with the defaults.

# How fast the emulated processor is clocked, in MHz.
#
# This is not a speed dial. It is how much work the emulator promises to do
# per second of the machine's time, and promising more than this computer can
# deliver does not make the machine faster -- it makes it stutter, because the
# machine produces its speech in its own time and the sound card drains it in
# real time. 63 is measured to keep up on an ordinary machine. If speech
# breaks up, lower it. Raising it is unlikely to help.
cpu_mhz = 63

# Longest a key is held down, in milliseconds, if the machine does not look at
# the keyboard in the meantime. Only a backstop; keys are normally released as
# soon as the machine has seen them.
key_hold_ms = 800

# Which key on your keyboard is the machine's FUNCTION key.
#
# right_alt is the default, but some keyboards use right Alt for characters of
# their own (AltGr), and holding it with a letter can type one of those
# instead. If FUNCTION misbehaves on yours, move it to a key the machine would
# never use: menu (the application key), caps_lock, left_windows,
# right_windows, or f4 to f10 and f12. F11 is Mirlet's own key and cannot be
# used, and F1-F3 are the machine's HELP, REPEAT and MENU.
#
# left_shift and right_shift are allowed too, at a price: the key you choose
# becomes FUNCTION and stops being SHIFT, so every capital letter and every
# shifted chord then happens on the other shift. It is the price of having the
# chord key under the thumb where the machine's FUNCTION sits.
function_key = right_alt

# How big to make the removable drive, in megabytes, the first time it is
# made. Files put in the Mirlet USB Drive folder in Documents are on it when
# the machine starts, and anything it wrote is back in that folder when it stops.
#
# Changing this afterwards does nothing on its own: the drive is laid out when
# it is created, so delete UsbDrive.vhd to have a new one made. Bigger is not
# better -- asking the machine how much space is free means reading the whole
# of the drive's index, and a large drive takes noticeably longer to answer.
usb_disk_mb = 256

# Turn the sound off entirely. yes or no.
mute = no

# Show a terminal window with a running commentary, and write a status file
# beside this one. Useful when reporting a problem; off otherwise, because a
# terminal nobody asked for is one more window to get lost in. yes or no.
debug = no
)";

// A fixed ASCII list, independent of the locale. Unlike std::isspace, it is well defined for
// negative char values, which bytes of UTF-8 text can be.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Changes A to Z alone, so the bytes of other UTF-8 letters come through untouched.
std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return lower;
}

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // The first byte fixes the length and gives the top bits of the value. 0xC0 and 0xC1 could
        // start nothing but overlong forms, and 0xF5 and up nothing but values past the limit, so
        // they are refused along with stray continuation bytes.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t value = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            value = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            value = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            value = c & 0x07;
        } else {
            return false;
        }
        // Checked before the following bytes are read, so a character cut off by the end of the
        // text is refused and not read past.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
            value = value << 6 | (next & 0x3F);
        }
        // Two-byte forms need no test here, because a first byte of 0xC2 or more already gives at
        // least 0x80.
        if ((length == 3 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) ||
            (length == 4 && (value < 0x10000 || value > 0x10FFFF)))
            return false;
        i += length;
    }
    return true;
}

// Starts `argv` directly (searched on PATH) with the standard streams inherited, and waits.
bool run_dialog(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    // posix_spawnp wants pointers to writable characters, so the words are copied. The copy must
    // outlive the call and keep its size once the pointers have been taken.
    std::vector<std::string> words = command;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The result is an error number, 0 for success. No shell is involved, so the words reach the
    // program exactly as they are.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // A signal can interrupt the wait while the child still runs, so EINTR means wait again;
        // other errors give up.
        if (errno != EINTR) return false;
    }
    // An end by signal or a non-zero status counts as failure, which makes complain try the next
    // program.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string_view default_settings_text() { return kDefaultSettings; }

std::string string_literal(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char escaped[12];
                std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
                out += escaped;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

std::optional<std::uint64_t> number(std::string_view value, std::string_view key,
                                    std::vector<std::string>& complaints) {
    std::string_view digits = value;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Empty text and a lone "+" have no digits left and are refused from the start.
    bool good = !digits.empty();
    std::uint64_t result = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            good = false;
            break;
        }
        const std::uint64_t digit = std::uint64_t(c - '0');
        // Tested before multiplying, so the value cannot wrap. After 1844674407370955161 a digit 5
        // still fits and gives the largest 64-bit number, while a digit 6 is refused.
        if (result > (UINT64_MAX - digit) / 10) {
            good = false;
            break;
        }
        result = result * 10 + digit;
    }
    if (good) return result;
    // The complaint shows the value as it was written, plus sign included. "63.5" and "-1" both
    // end up here.
    complaints.push_back(std::string(key) + " = " + string_literal(value) + " is not a whole number");
    return std::nullopt;
}

// Letter case does not matter. For other words the complaint is recorded and nothing is returned,
// which leaves the caller's setting as it was.
std::optional<bool> yes_no(std::string_view value, std::string_view key, std::vector<std::string>& complaints) {
    const std::string lower = ascii_lower(value);
    if (lower == "yes" || lower == "on" || lower == "true" || lower == "1") return true;
    if (lower == "no" || lower == "off" || lower == "false" || lower == "0") return false;
    complaints.push_back(std::string(key) + " = " + string_literal(value) + " should be yes or no");
    return std::nullopt;
}

// Works in two passes: the lines are first gathered into a map by name, then the values are
// applied. Complaints about the form of a line therefore come first, followed by those about
// values in alphabetical order of the names.
ParsedSettings parse_settings(std::string_view text) {
    ParsedSettings parsed;
    // A name given twice keeps its last value, and the earlier one is not checked or complained
    // about.
    std::map<std::string, std::string> values;
    std::size_t line_number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++line_number;
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        // Section headings in square brackets are passed over, so the settings below them count as
        // if the heading were not there.
        if (line.front() == '[' && line.back() == ']') continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            parsed.complaints.push_back("line " + std::to_string(line_number) + ": " + string_literal(line) +
                                        " is not `name = value`");
            continue;
        }
        // The name is lowered but the value keeps its case, so "CPU_MHZ = 50" is stored as "50"
        // under cpu_mhz. The split is at the first equals sign, and later ones belong to the
        // value.
        values[ascii_lower(trim(line.substr(0, equals)))] = std::string(trim(line.substr(equals + 1)));
    }
    Settings& s = parsed.settings;
    auto& complaints = parsed.complaints;
    for (const auto& [name, value] : values) {
        if (name == "cpu_mhz") {
            if (auto n = number(value, name, complaints)) s.cpu_mhz = *n;
        } else if (name == "key_hold_ms") {
            if (auto n = number(value, name, complaints)) s.key_hold_ms = *n;
        } else if (name == "usb_disk_mb") {
            if (auto n = number(value, name, complaints)) s.usb_disk_mb = *n;
        } else if (name == "mute") {
            if (auto b = yes_no(value, name, complaints)) s.mute = *b;
        } else if (name == "debug") {
            if (auto b = yes_no(value, name, complaints)) s.debug = *b;
        } else if (name == "function_key") {
            if (auto code = function_key_named(value)) {
                s.function_key = *code;
            } else {
                complaints.push_back("function_key = " + string_literal(value) + " is not a key FUNCTION can be");
            }
        } else {
            complaints.push_back(name + " is not a setting Mirlet knows");
        }
    }
    // number() accepts 0, so this case needs its own test after all the values are in.
    if (s.cpu_mhz == 0) {
        complaints.push_back("cpu_mhz cannot be 0; using 63");
        s.cpu_mhz = 63;
    }
    return parsed;
}

Settings read_settings_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::error_code error;
        // The order matters: exists() sets `error`, which is then read. The file counts as missing
        // when the lookup itself worked, so one that is there but cannot be opened is not replaced
        // by the defaults.
        const bool missing = !std::filesystem::exists(path, error) && !error;
        if (missing) {
            // Written beside and renamed, so that no half-written settings file is ever seen.
            const std::filesystem::path temporary = path.string() + ".tmp";
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << kDefaultSettings;
            // Closing writes out what is still buffered, and a failure there marks the stream as
            // failed. Testing `out` after this, and not before, also catches a disk that fills up
            // at the end.
            out.close();
            if (out) {
                std::filesystem::rename(temporary, path, error);
            }
            // Cleans up after either failure, in writing or in renaming. After a successful rename
            // the temporary name is gone and there is nothing to remove.
            if (!out || error) std::filesystem::remove(temporary, error);
        } else {
            write_err(path.string() + ": cannot be read, so the defaults are used\n");
        }
        return Settings{};
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
        write_err(path.string() + ": cannot be read, so the defaults are used\n");
        return Settings{};
    }
    const std::string contents = text.str();
    // One malformed byte turns down the whole file, since the complaints would otherwise repeat
    // broken text on the error output.
    if (!valid_utf8(contents)) {
        write_err(path.string() + ": is not UTF-8 text, so the defaults are used\n");
        return Settings{};
    }
    ParsedSettings parsed = parse_settings(contents);
    // Each complaint is printed with the path in front, and the settings that did parse are still
    // used.
    for (const std::string& complaint : parsed.complaints) write_err(path.string() + ": " + complaint + "\n");
    return parsed.settings;
}

// Listed in the order complain tries them. Title and message are separate arguments, so quotes and
// newlines in them need no escaping, and --no-markup makes zenity show characters such as & and <
// in a path as they are.
std::vector<std::vector<std::string>> dialog_commands(const std::string& title, const std::string& message) {
    return {
        {"zenity", "--error", "--no-markup", "--title", title, "--text", message},
        {"kdialog", "--error", message, "--title", title},
        {"notify-send", "-u", "critical", title, message},
        {"xmessage", "-center", message},
    };
}

void complain(const std::string& message) {
    // Goes to the error output before any window is tried, so the message is there even without a
    // display or a working dialog program.
    write_err(std::string(kTitle) + ": " + message + "\n");
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return;
    // Done before a child starts, because the child shares the standard streams and run_dialog
    // waits until it ends.
    flush_out();
    for (const auto& command : dialog_commands(std::string(kTitle), message)) {
        // The first program that reports success ends the search, so the message is not shown
        // twice.
        if (run_dialog(command)) return;
    }
}

std::optional<std::filesystem::path> home_folder() {
    // When both variables are set, USERPROFILE, the Windows name, wins over HOME.
    if (const char* profile = std::getenv("USERPROFILE")) return std::filesystem::path(profile);
    if (const char* home = std::getenv("HOME")) return std::filesystem::path(home);
    return std::nullopt;
}

std::variant<MachineHome, int> open_machine_home() {
    const auto home = home_folder();
    if (!home) {
        complain("Mirlet could not work out where your home folder is.");
        return 1;
    }
    const std::filesystem::path folder = *home / kMachineHomeName;
    std::error_code error;
    // With an error code passed in, the tests do not throw; a file that is missing and one that
    // cannot be looked up both count as not set up. The SD card and USB drive images are not
    // required here.
    const bool set_up = std::filesystem::is_regular_file(folder / kFlashImageName, error) &&
                        std::filesystem::is_regular_file(folder / kOneWireName, error);
    if (!set_up) {
        complain("Mirlet has not been set up yet.\n\nIt could not find a machine in:\n" + folder.string() +
                 "\n\nRun \"Mirlet Setup\" from the Start menu first. It builds your machine from the firmware "
                 "files you supply, and only needs doing once.");
        return 1;
    }
    // The settings are read after the check, so no default settings file is created in a folder
    // that has no machine.
    return MachineHome{folder, read_settings_file(folder / kSettingsName)};
}

// Overwrites the fields it sets, so values put there earlier do not survive and overrides have to
// be applied after this call.
void apply_machine_home(const MachineHome& home, Options& options) {
    auto in_home = [&](std::string_view name) { return (home.folder / name).string(); };
    options.flash_image = in_home(kFlashImageName);
    options.sd_card = in_home(kSdCardName);
    options.serial_eeprom = in_home(kOneWireName);
    options.usb_disk = in_home(kUsbDriveName);
    if (home.settings.debug) {
        options.status = in_home(kStatusName);
    } else {
        // Without debug, a status path set earlier is dropped too.
        options.status.reset();
    }
    constexpr std::uint64_t kHzPerMhz = 1'000'000;
    // A setting of 63 becomes 63000000. The division comes first to find products that would wrap:
    // values above 18446744073709 MHz are held at the largest 64-bit number.
    options.cpu_hz = home.settings.cpu_mhz > UINT64_MAX / kHzPerMhz ? UINT64_MAX : home.settings.cpu_mhz * kHzPerMhz;
    options.key_hold_ms = home.settings.key_hold_ms;
    options.usb_disk_mb = home.settings.usb_disk_mb;
    options.function_key = home.settings.function_key;
    options.mute = home.settings.mute;
    options.keyboard = true;
}

}  // namespace app
