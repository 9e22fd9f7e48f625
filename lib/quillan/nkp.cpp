#include "quillan/nkp.h"

#include <cstdio>
#include <optional>

namespace quillan::nkp {

namespace {

// ---- UTF-8 text helpers: white space is Unicode white space, as a text editor sees it.

struct CodePoint {
    char32_t value;
    std::size_t length;  // bytes taken from the text; a malformed byte counts as one
};

// Reads the character at byte i, which must be inside the text. A bad lead byte, a sequence cut
// off by the end or a wrong continuation byte gives U+FFFD with length 1, so loops that add the
// length move on by at least a byte.
CodePoint decode_at(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) return {lead, 1};
    const std::size_t extra = (lead >> 5) == 0x06 ? 1 : (lead >> 4) == 0x0E ? 2 : (lead >> 3) == 0x1E ? 3 : 0;
    if (extra == 0 || text.size() - i <= extra) return {0xFFFD, 1};
    // The mask keeps the lead's payload bits: for E2 80 8B extra is 2, the mask 0x0F leaves 2, and
    // the two steps give 0x80 and then 0x200B.
    char32_t value = lead & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
        value = value << 6 | (next & 0x3F);
    }
    return {value, extra + 1};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length of the white space starting at byte i (0 when there is none).
std::size_t white_space_at(std::string_view text, std::size_t i) {
    const CodePoint c = decode_at(text, i);
    return is_white_space(c.value) ? c.length : 0;
}

std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        const std::size_t skip = white_space_at(text, 0);
        if (skip == 0) break;
        text.remove_prefix(skip);
    }
    // Trailing white space: find where the last run of it begins.
    std::size_t end = 0;
    // The scan runs forward because characters are decoded from their lead byte; end moves only
    // past characters that are not white space, so "a b " stops at 3 and keeps the inner space.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t skip = white_space_at(text, i);
        if (skip == 0) {
            i += decode_at(text, i).length;
            end = i;
        } else {
            i += skip;
        }
    }
    return text.substr(0, end);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        if (std::size_t skip = white_space_at(text, i)) {
            i += skip;
            continue;
        }
        const std::size_t begin = i;
        while (i < text.size() && white_space_at(text, i) == 0) i += decode_at(text, i).length;
        tokens.push_back(text.substr(begin, i - begin));
    }
    return tokens;
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return lower;
}

// Characters that would not show in a message: controls, and the invisible format marks an
// editor may leave behind (a byte order mark, zero-width spaces and joiners, a soft hyphen).
bool is_invisible(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

// A value in double quotes, escaped so that quotes, backslashes and control characters
// cannot be mistaken for the message around it.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const CodePoint c = decode_at(text, i);
        switch (c.value) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        default:
            if (is_invisible(c.value)) {
                char escape[16];
                std::snprintf(escape, sizeof escape, "\\u{%x}", unsigned(c.value));
                out += escape;
            } else {
                out.append(text.substr(i, c.length));
            }
        }
        i += c.length;
    }
    return out + "\"";
}

// ---- Fields

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decimal, or hexadecimal after 0x / 0X; one plus sign may follow the prefix.
std::optional<std::uint64_t> parse_offset(std::string_view text) {
    unsigned radix = 10;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        radix = 16;
        text.remove_prefix(2);
    }
    if (text.starts_with('+')) text.remove_prefix(1);
    // "0x+1F" gets past here and gives 31, while "0x" alone has no digits left and is refused.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const int digit = hex_digit(c);
        if (digit < 0 || unsigned(digit) >= radix) return std::nullopt;
        // Tested before multiplying, so that the sum cannot wrap: in decimal, 1844674407370955161
        // can take a further digit 5, which gives UINT64_MAX, but not a 6.
        if (value > (UINT64_MAX - unsigned(digit)) / radix) return std::nullopt;
        value = value * radix + unsigned(digit);
    }
    return value;
}

enum class Block { None, Signature, Replacement };

// What has been read so far; the patch is only built once every line has been seen.
struct Draft {
    // Optional, so that finish can tell a field that was never given from one given empty.
    std::optional<std::string> name;
    std::optional<std::string> because;
    std::vector<std::uint8_t> signature;
    std::vector<std::uint8_t> replacement;
    std::uint64_t at = 0;
    Reach reach = Reach::Sole;
    // The block that a line without a colon adds to; each key line closes it first.
    Block open = Block::None;

    // Decodes the whole text before adding any of it, so a line with an error adds nothing.
    // Callers make sure a block is open; with None the bytes would go to the replacement.
    std::optional<std::string> append_bytes(std::string_view byte_text) {
        auto bytes = hex(byte_text);
        if (auto* message = std::get_if<std::string>(&bytes)) return *message;
        auto& block = open == Block::Signature ? signature : replacement;
        const auto& more = std::get<std::vector<std::uint8_t>>(bytes);
        block.insert(block.end(), more.begin(), more.end());
        return std::nullopt;
    }

    std::optional<std::string> key_line(const std::string& key, std::string_view value) {
        open = Block::None;
        if (key == "name") {
            name = std::string(value);
        } else if (key == "because") {
            because = std::string(value);
        } else if (key == "reach") {
            const std::string lower = ascii_lower(value);
            if (lower == "sole") reach = Reach::Sole;
            else if (lower == "every") reach = Reach::Every;
            else return quoted(lower) + " is not sole or every";
        } else if (key == "at") {
            const auto offset = parse_offset(value);
            if (!offset) return "at needs a number";
            at = *offset;
        } else if (key == "signature" || key == "replacement") {
            open = key == "signature" ? Block::Signature : Block::Replacement;
            if (!value.empty()) return append_bytes(value);
        } else {
            return quoted(key) + " is not a field";
        }
        return std::nullopt;
    }

    std::optional<std::string> line(std::string_view text) {
        const std::size_t colon = text.find(':');
        // Only the first colon divides key from value, so a because text may hold more of them.
        if (colon != std::string_view::npos)
            return key_line(ascii_lower(trim(text.substr(0, colon))), trim(text.substr(colon + 1)));
        if (open == Block::None) return std::string("bytes outside a signature or replacement block");
        return append_bytes(text);
    }

    // Moves the fields out of the draft on success, so it has to be the last call on it.
    std::variant<Patch, std::string> finish(std::string_view file_name) {
        const std::string prefix = std::string(file_name) + ": ";
        if (!name) return prefix + "no name";
        if (!because) return prefix + "no because";
        if (signature.empty()) return prefix + "no signature, so it would match everywhere";
        if (replacement.empty()) return prefix + "no replacement, so it would change nothing";
        // The offset is checked first so that the subtraction cannot wrap below zero. With a
        // signature of 8 bytes and at 6, two replacement bytes fit and three are refused.
        if (at > signature.size() || replacement.size() > signature.size() - at)
            return prefix + "the replacement runs past the signature: " + std::to_string(replacement.size()) +
                   " bytes at offset " + std::to_string(at) + " of " + std::to_string(signature.size());
        return Patch{std::move(*name), std::move(*because), std::move(signature), std::move(replacement), at, reach};
    }
};

// Where each character of a UTF-8 token starts, and the token's end last: a token is counted
// and paired by characters, not bytes, so that a message quotes whole characters.
std::vector<std::size_t> character_starts(std::string_view token) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < token.size(); ++i)
        if (i == 0 || (static_cast<unsigned char>(token[i]) & 0xC0) != 0x80) starts.push_back(i);
    starts.push_back(token.size());
    return starts;
}

}  // namespace

// Pairs digits within each token, so "12 34" and "1234" give the same two bytes but "1 2" fails.
// Empty text gives no bytes and no error.
std::variant<std::vector<std::uint8_t>, std::string> hex(std::string_view byte_text) {
    std::vector<std::uint8_t> bytes;
    for (std::string_view token : split_white_space(byte_text)) {
        const std::vector<std::size_t> starts = character_starts(token);
        const std::size_t characters = starts.size() - 1;
        if (characters % 2 != 0) return quoted(token) + " is not whole bytes";
        for (std::size_t c = 0; c < characters; c += 2) {
            // The list of starts finishes with the token's end, so c + 2 is a valid index for the
            // last pair too. A pair with a multi-byte character is longer than 2 bytes and so is
            // refused as not hex.
            const std::string_view pair = token.substr(starts[c], starts[c + 2] - starts[c]);
            const int high = pair.size() == 2 ? hex_digit(pair[0]) : -1;
            const int low = pair.size() == 2 ? hex_digit(pair[1]) : -1;
            if (high < 0 || low < 0) return quoted(pair) + " is not hex";
            bytes.push_back(std::uint8_t(high << 4 | low));
        }
    }
    return bytes;
}

std::variant<Patch, std::string> parse(std::string_view text, std::string_view file_name) {
    Draft draft;
    std::size_t line_number = 0;
    while (!text.empty()) {
        // Counted before blank and comment lines are skipped, so that messages give the line
        // number an editor shows.
        ++line_number;
        const std::size_t newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);

        // The comment is cut before the fields are looked at, so a # cannot be part of a value,
        // not even in a name.
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        if (auto message = draft.line(line))
            return std::string(file_name) + ": line " + std::to_string(line_number) + ": " + *message;
    }
    return draft.finish(file_name);
}

}  // namespace quillan::nkp
