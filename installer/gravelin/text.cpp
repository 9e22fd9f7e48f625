#include "gravelin/text.h"

#include <array>

namespace gravelin {

namespace {

// Code points of bytes 0x80-0x9F in Windows-1252; zero where the code page has none.
constexpr std::array<char16_t, 32> cp1252_high = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

}  // namespace

std::wstring from_cp1252(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (char ch : text) {
        auto byte = static_cast<unsigned char>(ch);
        // Outside 0x80-0x9F the byte equals its code point, so 0xE9 becomes U+00E9; inside it the
        // table decides, and 0x80 gives entry 0, U+20AC.
        if (byte >= 0x80 && byte < 0xA0) {
            char16_t mapped = cp1252_high[byte - 0x80];
            // Undefined bytes map to the same-numbered control, as Windows does.
            out.push_back(mapped ? static_cast<wchar_t>(mapped) : static_cast<wchar_t>(byte));
        } else {
            out.push_back(static_cast<wchar_t>(byte));
        }
    }
    return out;
}

// One character without a byte in the code page fails the whole conversion, so a caller never
// receives shortened or altered text.
std::optional<std::string> to_cp1252(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        auto code = static_cast<unsigned long>(c);
        if (code < 0x80 || (code >= 0xA0 && code < 0x100)) {
            out.push_back(static_cast<char>(code));
            continue;
        }
        bool found = false;
        for (std::size_t i = 0; i < cp1252_high.size(); ++i) {
            if (cp1252_high[i] != 0 && cp1252_high[i] == code) {
                // The position gives the byte back: U+2122 is entry 25, so it becomes 0x80 + 25 =
                // 0x99.
                out.push_back(static_cast<char>(0x80 + i));
                found = true;
                break;
            }
        }
        if (!found) return std::nullopt;
    }
    return out;
}

std::string to_utf8(std::wstring_view text) {
    std::string out;
    for (wchar_t c : text) {
        auto code = static_cast<unsigned long>(c);
        // Surrogates and values past the last code point have no UTF-8 form; replacing them keeps
        // the output well-formed.
        if (code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) code = 0xFFFD;
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return out;
}

std::wstring from_utf8(std::string_view text) {
    std::wstring out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        int extra = lead < 0x80             ? 0
                    : (lead & 0xE0) == 0xC0 ? 1
                    : (lead & 0xF0) == 0xE0 ? 2
                    : (lead & 0xF8) == 0xF0 ? 3
                                            : -1;
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        unsigned long code = extra == 0 ? lead : lead & (0x3F >> extra);
        bool valid = true;
        for (int k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr unsigned long smallest[] = {0, 0x80, 0x800, 0x10000};
        if (!valid || code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(code));
        i += extra + 1;
    }
    return out;
}

wchar_t fold_case(wchar_t c) {
    if (c >= L'A' && c <= L'Z') return c + 32;
    // Latin-1 capitals except the multiplication sign.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
    return c;
}

bool equals_ignoring_case(std::wstring_view a, std::wstring_view b) {
    // Folding maps one character to one, so texts of different length cannot match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold_case(a[i]) != fold_case(b[i])) return false;
    return true;
}

bool starts_with_ignoring_case(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

bool is_path_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Text without a separator comes back whole, and a path that ends in one gives an empty string.
std::wstring last_component(std::wstring_view path) {
    std::size_t cut = path.size();
    while (cut > 0 && !is_path_separator(path[cut - 1])) --cut;
    return std::wstring(path.substr(cut));
}

}  // namespace gravelin
