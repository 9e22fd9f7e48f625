#include "keys.h"

#include <array>
#include <utility>

#include "ints.h"

namespace app {
namespace {

using namespace ints;

struct KeyName {
    std::string_view name;
    u8 code;
};

// In the order in which they are looked up.
// clang-format off
constexpr auto kKeyNames = std::to_array<KeyName>({
    {"ESC", 0x1B},       {"DASH", 0xBD},       {"EQUALS", 0xBB},      {"BKS", 0x08},
    {"TAB", 0x09},       {"LBRACKET", 0xDB},   {"RBRACKET", 0xDD},    {"BACKSLASH", 0xDC},
    {"APOSTROPHE", 0xDE}, {"ENTER", 0x0D},     {"COMMA", 0xBC},       {"PERIOD", 0xBE},
    {"UP", 0x26},        {"SLASH", 0xBF},      {"HELP", 0x70},        {"SEMICOLON", 0xBA},
    {"MENU", 0x72},      {"SPC", 0x20},        {"RPT", 0x71},         {"SINGLEQUOTE", 0xC0},
    {"DEL", 0x2E},       {"LEFT", 0x25},       {"DOWN", 0x28},        {"RIGHT", 0x27},
});
// clang-format on

// Punctuation keys: the character typed alone, the one typed with shift, and the key.
struct Punctuation {
    char plain;
    char shifted;
    u8 code;
};

// clang-format off
constexpr auto kPunctuation = std::to_array<Punctuation>({
    {';', ':', 0xBA}, {'=', '+', 0xBB}, {',', '<', 0xBC}, {'-', '_', 0xBD}, {'.', '>', 0xBE},
    {'/', '?', 0xBF}, {'`', '~', 0xC0}, {'[', '{', 0xDB}, {'\\', '|', 0xDC}, {']', '}', 0xDD},
    {'\'', '"', 0xDE},
});
// clang-format on

// The characters over the digits 1-9 and 0.
constexpr std::string_view kShiftedDigits = "!@#$%^&*()";

Press plain(u8 code) { return Press{{}, code}; }
Press shifted(u8 code) { return Press{{.shift = true}, code}; }

// Changes only a to z, whatever the locale, so the bytes of multi-byte characters in a name pass
// through untouched.
std::string ascii_upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

// Picks the shortest encoding that fits the value. U+00E9 needs two bytes: 0xC0 | 3 gives C3, and
// 0x80 | 0x29 gives A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one UTF-8 character at `at`, moving past it. A malformed sequence gives U+FFFD and
// moves one byte.
char32_t next_character(std::string_view text, std::size_t& at) {
    constexpr char32_t kReplacement = 0xFFFD;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t c = 0;
    // The smallest value a sequence of this length may carry. The bytes C0 AF decode to 0x2F,
    // below the 0x80 required of two bytes, so they are refused as overlong.
    char32_t least = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, c = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, c = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, c = lead & 0x07, least = 0x10000;
    } else {
        ++at;
        return kReplacement;
    }
    // The lead byte promises more bytes than the text has left; this test keeps the loop below
    // from reading past the end.
    if (at + length > text.size()) {
        ++at;
        return kReplacement;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            // Only the lead byte is skipped, so the byte that broke the sequence is read afresh:
            // C3 41 gives U+FFFD and then 'A'.
            ++at;
            return kReplacement;
        }
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not characters.
    if (c < least || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
        ++at;
        return kReplacement;
    }
    at += length;
    return c;
}

// Makes a name pending as a modifier; false when the name is none.
bool add_modifier(std::string_view upper, Mods& pending) {
    if (upper == "SHIFT") pending.shift = true;
    else if (upper == "CTRL") pending.ctrl = true;
    else if (upper == "READ") pending.read = true;
    else if (upper == "FN") pending.function = true;
    else return false;
    return true;
}

// Merges rather than replaces, so a modifier the character itself needs survives: "[CTRL]A" gives
// the A key with both ctrl and shift.
Press with_mods(Press press, const Mods& pending) {
    press.mods.shift = press.mods.shift || pending.shift;
    press.mods.ctrl = press.mods.ctrl || pending.ctrl;
    press.mods.read = press.mods.read || pending.read;
    press.mods.function = press.mods.function || pending.function;
    return press;
}

}  // namespace

std::vector<u8> Mods::keys() const {
    std::vector<u8> codes;
    if (shift) codes.push_back(kShiftKey);
    if (ctrl) codes.push_back(kCtrlKey);
    if (read) codes.push_back(kReadKey);
    if (function) codes.push_back(kFunctionKey);
    return codes;
}

std::optional<Press> press_for(char32_t c) {
    if (c >= 'a' && c <= 'z') return plain(static_cast<u8>(c - 'a' + 'A'));
    if (c >= 'A' && c <= 'Z') return shifted(static_cast<u8>(c));
    if (c >= '0' && c <= '9') return plain(static_cast<u8>(c));
    if (c < 0x80) {
        const std::size_t digit = kShiftedDigits.find(static_cast<char>(c));
        if (digit != std::string_view::npos) return shifted(digit == 9 ? '0' : static_cast<u8>('1' + digit));
        for (const Punctuation& key : kPunctuation) {
            if (c == static_cast<char32_t>(key.plain)) return plain(key.code);
            if (c == static_cast<char32_t>(key.shifted)) return shifted(key.code);
        }
    }
    switch (c) {
    case U' ': return plain(0x20);
    case U'\t': return plain(0x09);
    case U'\n':
    case U'\r': return plain(0x0D);
    case 8:
    case 127: return plain(0x08);
    case 27: return plain(0x1B);
    default: return std::nullopt;
    }
}

std::string quoted_character(char32_t c) {
    std::string text = "'";
    switch (c) {
    case U'\t': text += "\\t"; break;
    case U'\n': text += "\\n"; break;
    case U'\r': text += "\\r"; break;
    case U'\'': text += "\\'"; break;
    case U'\\': text += "\\\\"; break;
    case 0: text += "\\0"; break;
    default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
            static constexpr char kDigits[] = "0123456789abcdef";
            std::string hex;
            for (char32_t v = c; v != 0 || hex.empty(); v >>= 4) hex.insert(hex.begin(), kDigits[v & 0xF]);
            text.append("\\u{").append(hex).append("}");
        } else {
            append_utf8(text, c);
        }
    }
    text += '\'';
    return text;
}

namespace keys {

// The comparison is exact, so the caller must upper-case the name first, as keys::parse does.
// Modifier names are not in this table.
std::optional<u8> named_key(std::string_view upper_name) {
    for (const KeyName& key : kKeyNames) {
        if (key.name == upper_name) return key.code;
    }
    return std::nullopt;
}

Script parse(std::string_view text) {
    Script script;
    Mods pending;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] != '[') {
            const char32_t c = next_character(text, at);
            if (auto press = press_for(c)) {
                script.presses.push_back(with_mods(*press, pending));
                pending = {};
            } else {
                script.errors.push_back(std::string("no key on this keyboard for ").append(quoted_character(c)));
            }
            continue;
        }
        const std::size_t close = text.find(']', at + 1);
        const std::string_view name = text.substr(
            at + 1, close == std::string_view::npos ? std::string_view::npos : close - at - 1);
        if (close == std::string_view::npos) {
            script.errors.push_back(std::string("[").append(name).append(" has no closing bracket"));
            break;
        }
        at = close + 1;
        const std::string upper = ascii_upper(name);
        if (add_modifier(upper, pending)) continue;
        if (auto code = named_key(upper)) {
            script.presses.push_back(with_mods(plain(*code), pending));
            pending = {};
        } else {
            script.errors.push_back(std::string("[").append(name).append("] is not a key this machine has"));
        }
    }
    if (pending.any()) script.errors.push_back("the script ends with a modifier held and nothing to press");
    return script;
}

}  // namespace keys
}  // namespace app

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace app {

// An empty `problem` with no text means there is nothing to report. The order matters: open, check
// the type, read, delete, and only then return the text.
std::optional<std::string> take_keys_file(const std::string& path, std::string& problem, std::size_t limit) {
    problem.clear();
    // Never wait on the file: a FIFO put there must not stall the machine.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    // Asks about the open descriptor, not the path, so the answer concerns the very file that will
    // be read.
    if (::fstat(fd, &status) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        problem = path + " is not a regular file";
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    bool failed = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that interrupts the read is no failure; the read is simply tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Stops as soon as the limit is passed, so memory use stays within the limit plus one
        // buffer, however large the file is.
        if (text.size() > limit) break;
    }
    ::close(fd);
    // Returns before the deletion, so a file whose reading failed stays in place.
    if (failed) return std::nullopt;
    // Each reading is typed once: a file that cannot be deleted would be typed again and again.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        problem = path + " cannot be deleted (" + std::strerror(errno) + "); its keys are not typed";
        return std::nullopt;
    }
    // Tested after the deletion, so an oversized file is removed as well and is not met again at
    // the next reading.
    if (text.size() > limit) {
        problem = path + " is larger than " + std::to_string(limit) + " bytes; nothing of it was typed";
        return std::nullopt;
    }
    return text;
}

}  // namespace app
