#include "quillan/registry.h"

#include <algorithm>
#include <functional>
#include <string>

namespace quillan {

namespace {

constexpr std::uint16_t kTypeDword = 4;
constexpr std::size_t kDwordSize = 4;
// Offsets of the checked header fields, counted back from the first byte of the name.
constexpr std::size_t kHeaderSize = 10;
constexpr std::size_t kTypeBack = 6;
constexpr std::size_t kNameLengthBack = 4;
constexpr std::size_t kDataLengthBack = 2;

// Does no bounds check: the caller must know that `at + 1` lies inside `bytes`.
std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint16_t(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
           std::uint32_t(bytes[at + 3]) << 24;
}

void write_u32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = std::uint8_t(value >> (8 * i));
}

// Registry names are UTF-16 in the image; the caller's name is UTF-8. Malformed UTF-8 gives
// no needle at all rather than a guess.
std::optional<std::u16string> utf16_of(std::string_view utf8) {
    std::u16string units;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t extra = lead < 0x80           ? 0
                                  : (lead >> 5) == 0x06 ? 1
                                  : (lead >> 4) == 0x0E ? 2
                                  : (lead >> 3) == 0x1E ? 3
                                                        : 4;
        if (extra == 4 || utf8.size() - i <= extra) return std::nullopt;
        char32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            code = code << 6 | (next & 0x3F);
        }
        i += extra + 1;
        if (code >= 0x10000) {
            code -= 0x10000;
            units += char16_t(0xD800 + (code >> 10));
            units += char16_t(0xDC00 + (code & 0x3FF));
        } else {
            units += char16_t(code);
        }
    }
    return units;
}

std::vector<std::uint8_t> utf16le_bytes(const std::u16string& units) {
    std::vector<std::uint8_t> bytes;
    for (char16_t unit : units) {
        bytes.push_back(std::uint8_t(unit));
        bytes.push_back(std::uint8_t(unit >> 8));
    }
    return bytes;
}

// Whether the name found at `p` (n characters) sits where a DWORD record puts its name.
bool looks_like_dword_record(std::span<const std::uint8_t> image, std::size_t p, std::size_t n) {
    // Keeps the subtractions below from wrapping around and the header reads inside the image.
    if (p < kHeaderSize) return false;
    if (read_u16(image, p - kTypeBack) != kTypeDword) return false;
    // The stored length counts the terminator, so "AutoPart" (n = 8) must show 9. This also turns
    // down a longer name that merely starts with the wanted one.
    if (read_u16(image, p - kNameLengthBack) != n + 1) return false;
    if (read_u16(image, p - kDataLengthBack) != kDwordSize) return false;
    const std::size_t terminator = p + 2 * n;
    return terminator + 1 < image.size() && image[terminator] == 0 && image[terminator + 1] == 0;
}

}  // namespace

std::optional<DwordValue> find_dword_from(std::span<const std::uint8_t> image, std::string_view name,
                                          std::size_t from) {
    const auto units = utf16_of(name);
    if (!units || units->empty()) return std::nullopt;
    const std::size_t n = units->size();
    const auto needle = utf16le_bytes(*units);
    // The searcher keeps iterators into `needle`, which must therefore outlive it. Its skip table
    // is built once and serves every pass of the loop.
    const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());

    std::size_t scan = from;
    while (scan < image.size()) {
        const auto hit = std::search(image.begin() + scan, image.end(), searcher);
        if (hit == image.end()) return std::nullopt;
        const std::size_t p = std::size_t(hit - image.begin());
        if (!looks_like_dword_record(image, p, n)) {
            // A rejected candidate is passed over by a whole UTF-16 character.
            scan = p + 2;
            continue;
        }
        // For an 8-character name at offset 110 the record starts at 100, the terminator is at 126
        // and the value at 128.
        const std::size_t value_at = p + 2 * n + 2;
        // A later hit would have its value even nearer the end, so the search can stop here.
        if (value_at + kDwordSize > image.size()) return std::nullopt;
        return DwordValue{p - kHeaderSize, value_at, read_u32(image, value_at)};
    }
    return std::nullopt;
}

std::vector<DwordValue> set_all_dwords(std::span<std::uint8_t> image, std::string_view name, std::uint32_t value) {
    std::vector<DwordValue> found;
    std::size_t from = 0;
    while (auto hit = find_dword_from(image, name, from)) {
        found.push_back(*hit);
        // Resuming behind the value moves `from` forward on each hit, so the loop ends.
        from = hit->value_at + kDwordSize;
    }
    for (const DwordValue& old : found) write_u32(image, old.value_at, value);
    return found;
}

void enable_auto_format(std::span<std::uint8_t> image, std::ostream& out, std::ostream& err) {
    struct Step {
        std::string_view name;
        std::string_view effect;
    };
    for (const Step step : {Step{"AutoPart", "partitioned"}, Step{"AutoFormat", "formatted"}}) {
        const auto found = set_all_dwords(image, step.name, 1);
        if (found.empty()) {
            err << "  " << step.name << " not found in the registry; leaving it alone\n";
            continue;
        }
        const auto already_on = std::count_if(found.begin(), found.end(),
                                              [](const DwordValue& v) { return v.value != 0; });
        out << "  " << step.name << " set on " << found.size() << " storage profiles (" << already_on
            << " already on), so a blank disk gets " << step.effect << '\n';
    }
}

}  // namespace quillan
