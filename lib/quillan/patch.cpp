#include "quillan/patch.h"

#include "quillan/host_file.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <system_error>

namespace quillan::patch {

namespace {

// The firmware already holds a complete SD/MMC block driver that partitions a card, formats
// it FAT and mounts it as "SDMMC Disk"; Quenrix looks for its storage at "\Flash Disk". Both
// names are ten characters, so the folder is renamed where it stands and no registry record
// changes size. Lines end in CR LF, as the file would on the device's own platform.
constexpr std::string_view kSdFolderIsFlashDisk =
    "# The SD/MMC driver mounts a card as \"SDMMC Disk\"; Quenrix looks for \"\\Flash Disk\".\r\n"
    "# Both names are ten characters, so the name is overwritten in place.\r\n"
    "# \"SDMMC Disk\" alone occurs twice in the image; the \"SDMMC\" value before it\r\n"
    "# picks out the driver's mount folder.\r\n"
    "name: SD folder\r\n"
    "because: so a card mounts where Quenrix looks for the flash disk\r\n"
    "reach: sole\r\n"
    "at: 12\r\n"
    "signature:\r\n"
    "53 00 44 00 4d 00 4d 00 43 00 00 00                          # SDMMC\r\n"
    "53 00 44 00 4d 00 4d 00 43 00 20 00 44 00 69 00 73 00 6b 00  # SDMMC Disk\r\n"
    "00 00 00 00\r\n"
    "replacement:\r\n"
    "46 00 6c 00 61 00 73 00 68 00 20 00 44 00 69 00 73 00 6b 00  # Flash Disk\r\n";

// Windows CE may take the mount folder from the card's storage profile instead of the
// driver key, so the profile must say the same. "SD Card" is too short to be overwritten by
// "Flash Disk", so the Folder and Name records are rewritten as a pair: the first grows by
// six bytes and the second shrinks by six, nothing after them moves, and each record's size
// and length fields still describe it.
constexpr std::string_view kSdProfileIsFlashDisk =
    "# The storage profile names the folder a card mounts at; make it agree with the driver.\r\n"
    "# Folder = \"SD Card\", Name = \"SDMMC Card\" become Folder = \"Flash Disk\", Name = \"SD Card\";\r\n"
    "# the pair keeps its total length, and each record header matches its new contents.\r\n"
    "name: SD profile\r\n"
    "because: so the profile agrees with the driver about where a card mounts\r\n"
    "reach: sole\r\n"
    "at: 0\r\n"
    "signature:\r\n"
    "24 00 02 00 01 00 07 00 10 00                                # string, 7 chars, 16 bytes\r\n"
    "46 00 6f 00 6c 00 64 00 65 00 72 00 00 00                    # Folder\r\n"
    "53 00 44 00 20 00 43 00 61 00 72 00 64 00 00 00              # SD Card\r\n"
    "26 00 02 00 01 00 05 00 16 00                                # string, 5 chars, 22 bytes\r\n"
    "4e 00 61 00 6d 00 65 00 00 00                                # Name\r\n"
    "53 00 44 00 4d 00 4d 00 43 00 20 00 43 00 61 00 72 00 64 00 00 00  # SDMMC Card\r\n"
    "replacement:\r\n"
    "2a 00 02 00 01 00 07 00 16 00                                # string, 7 chars, 22 bytes\r\n"
    "46 00 6f 00 6c 00 64 00 65 00 72 00 00 00                    # Folder\r\n"
    "46 00 6c 00 61 00 73 00 68 00 20 00 44 00 69 00 73 00 6b 00 00 00  # Flash Disk\r\n"
    "20 00 02 00 01 00 05 00 10 00                                # string, 5 chars, 16 bytes\r\n"
    "4e 00 61 00 6d 00 65 00 00 00                                # Name\r\n"
    "53 00 44 00 20 00 43 00 61 00 72 00 64 00 00 00              # SD Card\r\n";

constexpr std::array<BuiltinText, 2> kBuiltinTexts = {{
    {"sd-folder-is-flash-disk.nkp", kSdFolderIsFlashDisk},
    {"sd-profile-is-flash-disk.nkp", kSdProfileIsFlashDisk},
}};

// Calls `each` with every position where the signature occurs, in increasing order; matches
// may overlap. Positions are handed over one at a time and never gathered: a short signature
// can occur tens of millions of times in an erased flash image.
template <typename Each>
void for_each_match(std::span<const std::uint8_t> image, std::span<const std::uint8_t> signature, Each each) {
    const std::boyer_moore_horspool_searcher searcher(signature.begin(), signature.end());
    for (auto from = image.begin();;) {
        const auto hit = std::search(from, image.end(), searcher);
        if (hit == image.end()) break;
        each(std::size_t(hit - image.begin()));
        from = hit + 1;  // matches may overlap
    }
}

std::span<const std::uint8_t> context_window(std::span<const std::uint8_t> image, std::size_t match,
                                             std::size_t signature_size) {
    const std::size_t begin = match > kContextBytes ? match - kContextBytes : 0;
    const std::size_t end = std::min(image.size(), match + signature_size + kContextBytes);
    return image.subspan(begin, end - begin);
}

std::string hex_offsets(const Written& written) {
    std::string text;
    for (std::uint64_t offset : written.offsets) {
        char number[24];
        std::snprintf(number, sizeof number, "0x%llx", static_cast<unsigned long long>(offset));
        if (!text.empty()) text += " and ";
        text += number;
    }
    if (written.count > written.offsets.size())
        text += " and " + std::to_string(written.count - written.offsets.size()) + " more";
    return text;
}

bool is_patch_file_name(const std::filesystem::path& name) {
    const std::string text = name.filename().string();
    const std::size_t dot = text.rfind('.');
    // A name that is only a dot and an extension (".nkp") is a hidden file with no extension.
    return dot != std::string::npos && dot != 0 && text.compare(dot + 1, std::string::npos, "nkp") == 0;
}

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        char32_t minimum;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead >> 5) == 0x06) {
            extra = 1, minimum = 0x80;
        } else if ((lead >> 4) == 0x0E) {
            extra = 2, minimum = 0x800;
        } else if ((lead >> 3) == 0x1E) {
            extra = 3, minimum = 0x10000;
        } else {
            return false;
        }
        if (text.size() - i <= extra) return false;
        char32_t code = lead & (0x3F >> extra);
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3F);
        }
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// Reads the whole file as UTF-8 text into `text`; returns the reason when it cannot.
std::optional<std::string> read_text(const std::filesystem::path& path, std::string& text) {
    FileBytes file = read_regular_file(path, kPatchFileLimit);
    if (file.too_large) return "the file is larger than " + std::to_string(kPatchFileLimit) + " bytes";
    if (!file.error.empty()) return file.error;
    text.assign(file.bytes.begin(), file.bytes.end());
    if (!is_utf8(text)) return "the file is not UTF-8 text";
    return std::nullopt;
}

}  // namespace

std::span<const BuiltinText> builtin_texts() { return kBuiltinTexts; }

std::variant<std::vector<Patch>, std::string> builtin() {
    std::vector<Patch> patches;
    for (const BuiltinText& builtin : kBuiltinTexts) {
        auto parsed = nkp::parse(builtin.text, builtin.file_name);
        if (auto* message = std::get_if<std::string>(&parsed)) return *message;
        patches.push_back(std::get<Patch>(std::move(parsed)));
    }
    return patches;
}

Outcome apply(std::span<std::uint8_t> image, const Patch& patch) {
    // A patch built by hand rather than parsed could break the rules the parser enforces;
    // such a patch has no site it could safely be written to.
    const bool well_formed = !patch.signature.empty() && !patch.replacement.empty() &&
                             patch.at <= patch.signature.size() &&
                             patch.replacement.size() <= patch.signature.size() - patch.at;
    if (!well_formed) return NotFound{};

    const std::size_t length = patch.signature.size();
    // First the matches are counted and, for a `sole` patch, compared with the first one,
    // before anything is written: an ambiguous patch leaves the image as it was.
    std::size_t count = 0;
    std::optional<std::size_t> first;
    bool copies = true;
    for_each_match(image, patch.signature, [&](std::size_t match) {
        ++count;
        if (!first) {
            first = match;
        } else if (copies && patch.reach == Reach::Sole) {
            // Several matches of a `sole` patch are one site only when they are copies of each
            // other, down to the bytes around them.
            const auto window = context_window(image, match, length);
            const auto reference = context_window(image, *first, length);
            copies = std::equal(reference.begin(), reference.end(), window.begin(), window.end());
        }
    });
    if (count == 0) return NotFound{};
    if (count > 1 && !copies) return Ambiguous{count};

    // The matches are those of the image as it was; with several, a write could make or break
    // a later (overlapping) match, so they are found again in an unchanged copy.
    std::vector<std::uint8_t> before;
    std::span<const std::uint8_t> searched = image;
    if (count > 1) {
        before.assign(image.begin(), image.end());
        searched = before;
    }
    Written written;
    for_each_match(searched, patch.signature, [&](std::size_t match) {
        // at + replacement size never exceeds the signature, so the write stays inside the match.
        const std::size_t at = match + std::size_t(patch.at);
        std::copy(patch.replacement.begin(), patch.replacement.end(), image.begin() + std::ptrdiff_t(at));
        if (written.offsets.size() < kListedOffsets) written.offsets.push_back(at);
        ++written.count;
    });
    return written;
}

void apply_all(std::span<std::uint8_t> image, const std::vector<Patch>& patches, std::ostream& out, std::ostream& err) {
    for (const Patch& patch : patches) {
        const Outcome outcome = apply(image, patch);
        if (const auto* written = std::get_if<Written>(&outcome))
            out << "  patched " << patch.name << " at " << hex_offsets(*written) << ", " << patch.because << '\n';
        else if (const auto* ambiguous = std::get_if<Ambiguous>(&outcome))
            err << "  " << patch.name << " patch site matches " << ambiguous->matches << " places; refusing to guess\n";
        else err << "  " << patch.name << " patch site not found; leaving it alone\n";
    }
}

std::variant<std::vector<Patch>, std::string> provisioning_patches(const std::optional<std::filesystem::path>& folder,
                                                                   bool builtin_on, std::ostream& out) {
    if (folder) return load_patches(*folder, out);
    if (builtin_on) return builtin();
    return std::vector<Patch>{};
}

std::variant<std::vector<Patch>, std::string> load_patches(const std::filesystem::path& folder, std::ostream& out) {
    namespace fs = std::filesystem;
    std::error_code error;
    fs::directory_iterator listing(folder, error);
    if (error) return "cannot read " + folder.string() + ": " + error.message();

    std::vector<fs::path> paths;
    for (; listing != fs::directory_iterator(); listing.increment(error)) {
        if (error) break;  // an entry that cannot be read is passed over
        if (is_patch_file_name(listing->path())) paths.push_back(listing->path());
    }
    if (paths.empty()) return "no .nkp files in " + folder.string();
    std::sort(paths.begin(), paths.end());

    std::vector<Patch> patches;
    for (const fs::path& path : paths) {
        std::string text;
        if (auto reason = read_text(path, text)) return "cannot read " + path.string() + ": " + *reason;
        auto parsed = nkp::parse(text, path.string());
        if (auto* message = std::get_if<std::string>(&parsed)) return *message;
        patches.push_back(std::get<Patch>(std::move(parsed)));
    }
    out << "patches: " << patches.size() << " from " << folder.string() << '\n';
    return patches;
}

}  // namespace quillan::patch
