#include "quillan/patch.h"
#include "quillan/provision.h"
#include "quillan/registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Bytes = std::vector<uint8_t>;
using Offsets = std::vector<uint64_t>;
using quillan::Patch;
using quillan::Reach;
namespace patch = quillan::patch;

// Widens each ASCII character to two bytes, low byte first, and ends with a two-byte zero if
// asked. "SDMMC" with its terminator is therefore (5 + 1) * 2 = 12 bytes, which is where the 12 in
// the SD folder patch comes from.
Bytes utf16(std::string_view ascii, bool terminated) {
    Bytes out;
    for (char c : ascii) out.insert(out.end(), {uint8_t(c), 0});
    if (terminated) out.insert(out.end(), {0, 0});
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A string value record of the ROM registry: size of what follows the first four bytes, 2,
// type 1, name length with terminator, data length, name, data.
Bytes string_record(std::string_view name, std::string_view text) {
    const Bytes data = utf16(text, true);
    const Bytes name_bytes = utf16(name, true);
    const size_t size = 6 + name_bytes.size() + data.size();
    return join(
        {{uint8_t(size), 0, 2, 0, 1, 0, uint8_t(name.size() + 1), 0, uint8_t(data.size()), 0}, name_bytes, data});
}

// Same header as a string record but with type 4 and four data bytes, low byte first. "AutoPart"
// takes 18 bytes with its terminator, so its size field is 6 + 18 + 4 = 28. Changing the value
// leaves the record's length alone, which is what lets the storage profile edits work in place.
Bytes dword_record(std::string_view name, uint32_t value) {
    const Bytes name_bytes = utf16(name, true);
    return join({{uint8_t(6 + name_bytes.size() + 4), 0, 2, 0, 4, 0, uint8_t(name.size() + 1), 0, 4, 0},
                 name_bytes,
                 {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)}});
}

TEST(BuiltinPatches, ParseToTheFirmwareBytes) {
    const auto result = patch::builtin();
    // The streamed message is evaluated only when the assertion fails, so reading the error string
    // out of the variant cannot throw while the parse succeeds.
    ASSERT_TRUE(std::holds_alternative<std::vector<Patch>>(result)) << std::get<std::string>(result);
    const auto& patches = std::get<std::vector<Patch>>(result);
    ASSERT_EQ(patches.size(), 2u);

    // The signature is 12 + 22 + 2 = 36 bytes. The replacement starts at 12, just past the
    // terminated "SDMMC", and its 20 bytes end at 32, so the terminator of the old folder name
    // stays and serves the new one. That works because both names have ten characters.
    const Patch folder{"SD folder",
                       "so a card mounts where Quenrix looks for the flash disk",
                       join({utf16("SDMMC", true), utf16("SDMMC Disk", true), {0, 0}}),
                       utf16("Flash Disk", false),
                       12,
                       Reach::Sole};
    EXPECT_EQ(patches[0], folder);
    EXPECT_EQ(folder.signature.size(), 36u);
    EXPECT_EQ(folder.replacement.size(), 20u);

    // Each record changes length but the pair does not: 40 + 42 bytes become 46 + 36, and both
    // sums are 82. Whatever follows the two records therefore stays where it was.
    const Patch profile{"SD profile",
                        "so the profile agrees with the driver about where a card mounts",
                        join({string_record("Folder", "SD Card"), string_record("Name", "SDMMC Card")}),
                        join({string_record("Folder", "Flash Disk"), string_record("Name", "SD Card")}),
                        0,
                        Reach::Sole};
    EXPECT_EQ(patches[1], profile);
    EXPECT_EQ(profile.signature.size(), 82u);
    EXPECT_EQ(profile.replacement.size(), 82u);
    // The records' headers as the firmware has them.
    EXPECT_EQ(Bytes(profile.signature.begin(), profile.signature.begin() + 10),
              (Bytes{0x24, 0, 2, 0, 1, 0, 7, 0, 0x10, 0}));
    // The second record of the replacement begins at 46, after the longer "Folder" record. Its
    // size is 6 + 10 + 16 = 32, or 0x20.
    EXPECT_EQ(Bytes(profile.replacement.begin() + 46, profile.replacement.begin() + 56),
              (Bytes{0x20, 0, 2, 0, 1, 0, 5, 0, 0x10, 0}));
}

TEST(BuiltinPatches, TextsHaveWindowsLineEnds) {
    const auto texts = patch::builtin_texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].file_name, "sd-folder-is-flash-disk.nkp");
    EXPECT_EQ(texts[1].file_name, "sd-profile-is-flash-disk.nkp");
    for (const auto& builtin : texts) {
        EXPECT_TRUE(builtin.text.ends_with("\r\n")) << builtin.file_name;
        // Visits each newline in turn and looks at the byte before it, so a single bare newline in
        // the middle of a text fails even if the last line ends correctly.
        for (size_t at = builtin.text.find('\n'); at != std::string_view::npos; at = builtin.text.find('\n', at + 1))
            EXPECT_EQ(builtin.text[at - 1], '\r') << builtin.file_name << " at " << at;
    }
}

Patch simple(Bytes signature, Bytes replacement, uint64_t at = 0, Reach reach = Reach::Sole) {
    return Patch{"p", "why", std::move(signature), std::move(replacement), at, reach};
}

// Runs one patch on one image per row and checks both the reported outcome and the resulting
// bytes. Reported offsets are where the replacement was written, not where the signature began.
TEST(Apply, Outcomes) {
    struct Case {
        const char* what;
        Bytes image;
        Patch patch;
        patch::Outcome outcome;
        // An empty vector can mean "unchanged" because no row expects an empty image.
        Bytes after;  // empty: the image must be unchanged
    };
    const Bytes filler(200, 0x00);
    const Bytes sig = {0xAA, 0xBB, 0xCC};
    // The matches begin at 300 and at 300 + 3 + 400 + 300 = 1003. With a patch offset of 1 the
    // writes land on 301 and 1004. The runs around each match are longer than 192 bytes, so
    // neither window reaches the other match or an end of the image.
    Bytes copies = join({Bytes(300, 0x11), sig, Bytes(400, 0x22), Bytes(300, 0x11), sig, Bytes(400, 0x22)});
    // Identical windows on both sides of each match, 192 bytes each way.
    Bytes copies_after = copies;
    copies_after[301] = 0xEE;
    copies_after[1004] = 0xEE;
    Bytes differs = copies;
    differs[300 - 192] = 0x99;  // the first byte of the first match's window
    Bytes differs_late = copies;
    // The second match ends at 1006, so its window runs up to and including 1197. Changing that
    // last byte checks the far edge of the comparison, as the change at 108 checks the near edge.
    differs_late[1003 + 3 + 191] = 0x99;  // the last byte of the second match's window
    Bytes differs_outside = copies;
    differs_outside[300 - 193] = 0x99;  // just outside both windows
    Bytes differs_outside_after = differs_outside;
    differs_outside_after[301] = 0xEE;
    differs_outside_after[1004] = 0xEE;
    // Near the start the window is cut short, so it cannot equal a full one.
    const Bytes near_start = join({Bytes(10, 0x11), sig, Bytes(400, 0x22), Bytes(10, 0x11), sig, Bytes(400, 0x22)});
    // Three sevens hold two matches of {7, 7}, at 100 and 101. Both windows are cut off by the
    // start of the image, one after 100 bytes and the other after 101, so they differ in length.
    const Bytes overlapping = join({Bytes(100, 0x11), {7, 7, 7}, Bytes(400, 0x22)});

    // clang-format off
    const std::vector<Case> cases = {
        {"not found", filler, simple(sig, {1}), patch::NotFound{}, {}},
        {"one match", join({filler, sig, filler}), simple(sig, {0x01, 0x02}, 1), Offsets{201},
         join({filler, {0xAA, 0x01, 0x02}, filler})},
        {"match at the very start and end", join({sig, {0}, sig}), simple(sig, {0xEE}, 2, Reach::Every),
         Offsets{2, 6}, {0xAA, 0xBB, 0xEE, 0, 0xAA, 0xBB, 0xEE}},
        {"sole, copies with equal windows", copies, simple(sig, {0xEE}, 1), Offsets{301, 1004}, copies_after},
        {"sole, first window differs", differs, simple(sig, {0xEE}, 1), patch::Ambiguous{2}, {}},
        {"sole, second window differs at its end", differs_late, simple(sig, {0xEE}, 1), patch::Ambiguous{2}, {}},
        {"sole, difference outside the windows", differs_outside, simple(sig, {0xEE}, 1), Offsets{301, 1004},
         differs_outside_after},
        {"sole, window cut short near the start", near_start, simple(sig, {0xEE}), patch::Ambiguous{2}, {}},
        // In an image this small both windows are the whole image, so they are equal.
        {"sole, both windows are the whole image", join({{1}, sig, {1}, sig, {1}}), simple(sig, {0xEE}),
         Offsets{1, 5}, join({{1, 0xEE, 0xBB, 0xCC, 1, 0xEE, 0xBB, 0xCC, 1}})},
        {"every, different windows", near_start, simple(sig, {0xEE}, 0, Reach::Every), Offsets{10, 423},
         [&] {
             Bytes b = near_start;
             b[10] = b[423] = 0xEE;
             return b;
         }()},
        {"every, overlapping matches, later write wins", {7, 7, 7, 7}, simple({7, 7}, {1, 2}, 0, Reach::Every),
         Offsets{0, 1, 2}, {1, 1, 1, 2}},
        {"sole, overlapping matches whose cut windows differ in length", overlapping, simple({7, 7}, {1}),
         patch::Ambiguous{2}, {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Each row works on its own copy because apply edits the image in place, and the untouched
        // c.image is still needed for the comparison below.
        Bytes image = c.image;
        EXPECT_EQ(patch::apply(image, c.patch), c.outcome) << c.what;
        EXPECT_EQ(image, c.after.empty() ? c.image : c.after) << c.what;
    }
}

TEST(Apply, MalformedPatchIsNeverWritten) {
    const Bytes image = {1, 2, 3, 4, 1, 2};
    // clang-format off
    const Patch malformed[] = {
        simple({}, {9}),             // would match everywhere
        simple({1, 2}, {}),          // would change nothing
        simple({1, 2}, {9, 9}, 1),   // would write past its match
        simple({1, 2}, {9}, UINT64_MAX),
    };
    // clang-format on
    for (const Patch& p : malformed) {
        Bytes copy = image;
        EXPECT_EQ(patch::apply(copy, p), patch::Outcome(patch::NotFound{}));
        EXPECT_EQ(copy, image);
    }
}

TEST(Apply, WholeImageCopiesPatchedAlike) {
    // Two copies of the same 500-byte region: everything around each match is the same.
    const Bytes region = join({Bytes(250, 0x5A), {0xAA, 0xBB}, Bytes(248, 0x5A)});
    Bytes image = join({region, region});
    EXPECT_EQ(patch::apply(image, simple({0xAA, 0xBB}, {0x01})), patch::Outcome(Offsets{250, 750}));
}

// However many places a patch is written at, the outcome and the report line list only the
// first few and count the rest.
TEST(Apply, ManyPlacesAreCountedNotListed) {
    Bytes image(100, 0xFF);
    // Each of the 100 bytes is a match of its own. Reach::Every writes them all, while the outcome
    // keeps the full count separately from its shortened list of offsets.
    const patch::Outcome outcome = patch::apply(image, simple({0xFF}, {0x00}, 0, Reach::Every));
    const auto* written = std::get_if<patch::Written>(&outcome);
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->count, 100u);
    Offsets first(patch::kListedOffsets);
    for (size_t i = 0; i < first.size(); ++i) first[i] = i;
    EXPECT_EQ(written->offsets, first);
    EXPECT_EQ(image, Bytes(100, 0x00));

    // Twenty identical copies of one site are one site, patched twenty times.
    Bytes copies(20 * 400, 0x5A);
    for (size_t i = 0; i < 20; ++i) copies[i * 400 + 200] = 0xAA;
    std::ostringstream out, err;
    patch::apply_all(copies, {Patch{"Many", "why", {0xAA}, {0x01}, 0, Reach::Sole}}, out, err);
    // The first site is at 200, or 0xc8. The line ends in "and 4 more", so with twenty sites this
    // also fixes kListedOffsets at 16.
    std::string expected = "  patched Many at 0xc8";
    for (size_t i = 1; i < patch::kListedOffsets; ++i) {
        char offset[16];
        std::snprintf(offset, sizeof offset, "0x%zx", i * 400 + 200);
        expected += std::string(" and ") + offset;
    }
    EXPECT_EQ(out.str(), expected + " and 4 more, why\n");
    EXPECT_EQ(err.str(), "");
}

// Applies a list in order and shows that a refused or missing patch does not stop the ones after
// it. Successes go to the first stream and failures to the second, each in list order.
TEST(Apply, ReportLines) {
    // The pairs are at 300 and 602 with different filler around them, so the sole patch is refused
    // and leaves both for the every patch. That one writes 0xCC at 301 (0x12d) and 603 (0x25b).
    // Only the first is followed by 0x01, which gives the chained patch its single match; the 0xCC
    // at the very end has nothing after it.
    Bytes image = join({Bytes(300, 0), {0xAA, 0xBB}, Bytes(300, 1), {0xAA, 0xBB}, Bytes(300, 2), {0xCC}});
    const std::vector<Patch> patches = {
        Patch{"Twice", "it differs", {0xAA, 0xBB}, {0x00}, 0, Reach::Sole},
        Patch{"Missing", "never", {0xDD}, {0x00}, 0, Reach::Sole},
        Patch{"Every AB", "both", {0xAA, 0xBB}, {0xCC}, 1, Reach::Every},
        // Sees what the previous patch wrote.
        Patch{"Chained", "after the last", {0xCC, 0x01}, {0xDD}, 0, Reach::Sole},
    };
    std::ostringstream out, err;
    patch::apply_all(image, patches, out, err);
    EXPECT_EQ(out.str(),
              "  patched Every AB at 0x12d and 0x25b, both\n"
              "  patched Chained at 0x12d, after the last\n");
    EXPECT_EQ(err.str(),
              "  Twice patch site matches 2 places; refusing to guess\n"
              "  Missing patch site not found; leaving it alone\n");
}

// A slice of a ROM registry as the kernel image carries it: the SD/MMC driver key (with
// its mount folder and a second "SDMMC Disk" elsewhere), and two storage profiles with
// AutoPart/AutoFormat, one of them the SD card's with its Folder and Name values.
struct RegistryBlob {
    // Has to be declared before bytes, since members are initialised in declaration order and
    // bytes copies it. These are the 36 bytes the SD folder patch searches for. The later "SDMMC
    // Disk" under FriendlyName does not match, because no terminated "SDMMC" stands directly in
    // front of it.
    Bytes driver_name = join({utf16("SDMMC", true), utf16("SDMMC Disk", true), {0, 0}});
    Bytes bytes = join({
        Bytes(64, 0xE5),
        string_record("Dll", "sdmemory.dll"),
        string_record("Prefix", "DSK"),
        // The driver key: its profile value and folder name, as the firmware packs them.
        {0x1C, 0, 2, 0, 1, 0, 8, 0, 0x0C, 0},
        utf16("Profile", true),
        driver_name,
        Bytes(40, 0xE5),
        string_record("FriendlyName", "SDMMC Disk"),
        Bytes(40, 0xE5),
        dword_record("AutoPart", 0),
        dword_record("AutoFormat", 0),
        string_record("Folder", "SD Card"),
        string_record("Name", "SDMMC Card"),
        dword_record("AutoMount", 1),
        Bytes(40, 0xE5),
        dword_record("AutoPart", 1),
        dword_record("AutoFormat", 0),
        string_record("Folder", "Hard Disk"),
        Bytes(64, 0xE5),
    });

    // Returns the offset of the first occurrence, or bytes.size() if there is none, so a caller
    // has to compare the result with the size before relying on it.
    size_t find(const Bytes& needle) const {
        return size_t(std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) - bytes.begin());
    }
};

TEST(ProvisioningEdits, RegistryAndBuiltinPatchesOnARomRegistry) {
    RegistryBlob blob;
    const Bytes original = blob.bytes;
    // Both offsets are taken before the edits, which overwrite the very bytes being searched for.
    const size_t driver_at = blob.find(blob.driver_name);
    const size_t profile_at = blob.find(string_record("Folder", "SD Card"));
    ASSERT_LT(driver_at, blob.bytes.size());
    ASSERT_LT(profile_at, blob.bytes.size());

    std::ostringstream out, err;
    // The counts in the report follow from the blob: AutoPart is 0 in the first profile and 1 in
    // the second, hence "1 already on", while AutoFormat is 0 in both. AutoMount is neither
    // counted nor changed.
    quillan::enable_auto_format(blob.bytes, out, err);
    const auto builtin = patch::builtin();
    patch::apply_all(blob.bytes, std::get<std::vector<Patch>>(builtin), out, err);

    char expected[512];
    std::snprintf(expected, sizeof expected,
                  "  AutoPart set on 2 storage profiles (1 already on), so a blank disk gets partitioned\n"
                  "  AutoFormat set on 2 storage profiles (0 already on), so a blank disk gets formatted\n"
                  "  patched SD folder at 0x%zx, so a card mounts where Quenrix looks for the flash disk\n"
                  "  patched SD profile at 0x%zx, so the profile agrees with the driver about where a card mounts\n",
                  driver_at + 12, profile_at);
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(err.str(), "");

    // Build the expected image independently: the four DWORDs become 1, the driver folder is
    // renamed in place, the profile pair is rewritten with the same total length.
    Bytes want = join({
        Bytes(64, 0xE5),
        string_record("Dll", "sdmemory.dll"),
        string_record("Prefix", "DSK"),
        {0x1C, 0, 2, 0, 1, 0, 8, 0, 0x0C, 0},
        utf16("Profile", true),
        join({utf16("SDMMC", true), utf16("Flash Disk", true), {0, 0}}),
        Bytes(40, 0xE5),
        string_record("FriendlyName", "SDMMC Disk"),
        Bytes(40, 0xE5),
        dword_record("AutoPart", 1),
        dword_record("AutoFormat", 1),
        string_record("Folder", "Flash Disk"),
        string_record("Name", "SD Card"),
        dword_record("AutoMount", 1),
        Bytes(40, 0xE5),
        dword_record("AutoPart", 1),
        dword_record("AutoFormat", 1),
        string_record("Folder", "Hard Disk"),
        Bytes(64, 0xE5),
    });
    // Checked first because the edits must not move anything: a difference in length would make
    // the byte comparison below hard to read.
    ASSERT_EQ(want.size(), original.size());
    EXPECT_EQ(blob.bytes, want);
}

// The same edits on a built flash image: the registry lies in the kernel, 0x41000 into flash.
TEST(ProvisioningEdits, OnABuiltFlashImage) {
    RegistryBlob blob;
    ce_image::CeImage bootloader{{{0, Bytes(0x100, 0x11)}}, 0, 0, 0};
    // The first kernel section fills 0x20 bytes and the registry follows directly at 0x80041020.
    // With the kernel's start at 0x41000 in flash, the blob lands at 0x41020, the base used below.
    ce_image::CeImage kernel{{{0x80041000, Bytes(0x20, 0x22)}, {0x80041020, blob.bytes}}, 0x80041000, 0, 0x80041000};
    auto built = quillan::build_flash_image(2u << 20, bootloader, &kernel, false);
    ASSERT_TRUE(std::holds_alternative<quillan::FlashImage>(built));
    // A reference into the variant, so the edits change the built image itself and built has to
    // stay alive until the last check.
    auto& flash = std::get<quillan::FlashImage>(built).data;

    std::ostringstream out, err;
    quillan::enable_auto_format(flash, out, err);
    patch::apply_all(flash, std::get<std::vector<Patch>>(patch::builtin()), out, err);
    const size_t base = 0x41020;
    char expected[512];
    std::snprintf(expected, sizeof expected,
                  "  AutoPart set on 2 storage profiles (1 already on), so a blank disk gets partitioned\n"
                  "  AutoFormat set on 2 storage profiles (0 already on), so a blank disk gets formatted\n"
                  "  patched SD folder at 0x%zx, so a card mounts where Quenrix looks for the flash disk\n"
                  "  patched SD profile at 0x%zx, so the profile agrees with the driver about where a card mounts\n",
                  base + blob.find(blob.driver_name) + 12, base + blob.find(string_record("Folder", "SD Card")));
    EXPECT_EQ(out.str(), expected);
    EXPECT_EQ(err.str(), "");
    // The image header and the bootloader are untouched by the edits.
    EXPECT_EQ(flash[0x40000], 0x48);
    // 0xFF is the last byte of the 0x100-byte bootloader, so its far end is intact.
    EXPECT_EQ(flash[0xFF], 0x11);
}

class LoadPatches : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("mirlet_load_patches_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
               "_" + std::to_string(::getpid()));
        // Clears what an interrupted run with the same name and process id may have left, since a
        // stray patch file would change the counts and errors expected below.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void write(const std::string& name, std::string_view text) { std::ofstream(dir / name, std::ios::binary) << text; }
    static std::string patch_text(const std::string& name) {
        return "name: " + name + "\nbecause: test\nsignature: 01 02\nreplacement: 03\n";
    }
    std::variant<std::vector<Patch>, std::string> load(std::ostream& out) { return patch::load_patches(dir, out); }

    std::filesystem::path dir;
};

// Capital B (0x42) sorts before a (0x61), so the order is by byte value and not alphabetical. The
// test needs a file system that tells upper and lower case apart, or "B.nkp" would overwrite
// "b.nkp". Picking up any of the rejected names would break the expected count of 3.
TEST_F(LoadPatches, ReadsOnlyLowerCaseNkpFilesInPathOrder) {
    write("b.nkp", patch_text("second"));
    write("a.nkp", patch_text("first"));
    write("B.nkp", patch_text("capital sorts first"));
    write(".nkp", "not a patch file");
    write("c.NKP", "not a patch file");
    write("d.nkp.txt", "not a patch file");
    write("e.nkpx", "not a patch file");
    write("nkp", "not a patch file");
    std::ostringstream out;
    const auto result = load(out);
    ASSERT_TRUE(std::holds_alternative<std::vector<Patch>>(result)) << std::get<std::string>(result);
    const auto& patches = std::get<std::vector<Patch>>(result);
    ASSERT_EQ(patches.size(), 3u);
    EXPECT_EQ(patches[0].name, "capital sorts first");
    EXPECT_EQ(patches[1].name, "first");
    EXPECT_EQ(patches[2].name, "second");
    EXPECT_EQ(out.str(), "patches: 3 from " + dir.string() + "\n");
}

TEST_F(LoadPatches, ProvisioningChoosesTheFolderOverTheBuiltinPatches) {
    write("only.nkp", patch_text("from the folder"));
    std::ostringstream out;
    // With a folder given, the flag makes no difference: the folder's patches replace the built-in
    // ones and are not added to them.
    for (bool builtin_on : {true, false}) {
        const auto chosen = patch::provisioning_patches(dir, builtin_on, out);
        ASSERT_EQ(std::get<std::vector<Patch>>(chosen).size(), 1u);
        EXPECT_EQ(std::get<std::vector<Patch>>(chosen)[0].name, "from the folder");
    }
    EXPECT_EQ(std::get<std::vector<Patch>>(patch::provisioning_patches(std::nullopt, true, out)),
              std::get<std::vector<Patch>>(patch::builtin()));
    // With neither a folder nor the built-in patches the result is an empty list, not an error.
    // That differs from a folder which exists but holds no patch files.
    EXPECT_TRUE(std::get<std::vector<Patch>>(patch::provisioning_patches(std::nullopt, false, out)).empty());
}

TEST_F(LoadPatches, Failures) {
    std::ostringstream out;
    EXPECT_EQ(std::get<std::string>(load(out)), "no .nkp files in " + dir.string());

    write("a.nkp", patch_text("fine"));
    write("b.nkp", "name: x\nwhat: y\n");
    EXPECT_EQ(std::get<std::string>(load(out)), (dir / "b.nkp").string() + ": line 2: \"what\" is not a field");

    std::filesystem::remove(dir / "b.nkp");
    write("c.nkp", "name: \xFF\xFE\n");
    EXPECT_EQ(std::get<std::string>(load(out)),
              "cannot read " + (dir / "c.nkp").string() + ": the file is not UTF-8 text");

    std::filesystem::remove(dir / "c.nkp");
    std::filesystem::create_directory(dir / "folder.nkp");
    EXPECT_EQ(std::get<std::string>(load(out)), "cannot read " + (dir / "folder.nkp").string() + ": Is a directory");

    const auto missing = dir / "missing";
    EXPECT_EQ(std::get<std::string>(patch::load_patches(missing, out)),
              "cannot read " + missing.string() + ": No such file or directory");
    EXPECT_EQ(out.str(), "");  // nothing is announced unless every file was read
}

}  // namespace
