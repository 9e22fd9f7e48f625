#pragma once
// Key presses for the machine, and key scripts: the text of `--type` and of the `--keys-from`
// file, turned into presses. Keys are Windows virtual-key codes, which is also how the
// machine's keyboard matrix names them.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// The machine's own modifier keys, by their virtual-key codes.
inline constexpr std::uint8_t kShiftKey = 0xA0;     // SHIFT, the left Shift code
inline constexpr std::uint8_t kCtrlKey = 0xA2;      // CTRL, the left Ctrl code
inline constexpr std::uint8_t kReadKey = 0xA4;      // READ, the left Alt code
inline constexpr std::uint8_t kFunctionKey = 0xA5;  // FUNCTION, the right Alt code

struct Mods {
    bool shift = false;
    bool ctrl = false;
    bool read = false;
    bool function = false;

    bool any() const { return shift || ctrl || read || function; }
    // The modifiers' key codes, in the order shift, ctrl, read, function, each only when set.
    std::vector<std::uint8_t> keys() const;

    bool operator==(const Mods&) const = default;
};

// One key press for the machine: a key, with the modifiers held around it.
struct Press {
    Mods mods;
    std::uint8_t key = 0;

    bool operator==(const Press&) const = default;
};

// What a key script gave: its presses, and one text for each thing it could not type.
struct Script {
    std::vector<Press> presses;
    std::vector<std::string> errors;
};

namespace keys {

// Reads a key script: characters type themselves; [NAME] is a named key or a modifier held
// for the next key ([SHIFT], [CTRL], [READ], [FN]), names in any case. Reading goes on after an
// error, except after a name with no closing bracket. The text is UTF-8; a byte sequence that
// is not is read as U+FFFD, which no key types.
Script parse(std::string_view text);

// The code of a key named in a script (upper case), or nothing.
std::optional<std::uint8_t> named_key(std::string_view upper_name);

}  // namespace keys

// The press that types one character, or nothing for a character the machine has no key for.
std::optional<Press> press_for(char32_t character);

// A character as a quoted literal: 'a', '\n', '\'', '\u{1}', 'é'.
std::string quoted_character(char32_t character);

// Counted for the bring-up report: presses queued from the window or the keys file, and
// presses whose main key went down in the matrix.
inline std::atomic<std::uint64_t> KEYS_IN{0};
inline std::atomic<std::uint64_t> KEYS_PRESSED{0};

}  // namespace app

namespace app {

// The keys file's text, taken: read whole and deleted. Nothing when it is absent or cannot be
// read (not an error: another program writes it when it has keys to send). A file past
// `limit` bytes, one that is not a regular file, or one that cannot be deleted (it would be
// typed again at every reading) is not typed; `problem` then says why.
std::optional<std::string> take_keys_file(const std::string& path, std::string& problem, std::size_t limit = 1 << 20);

}  // namespace app
