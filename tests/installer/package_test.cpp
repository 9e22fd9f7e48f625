#include <gtest/gtest.h>

#include "installer/fixture.h"

namespace gravelin::testing {
namespace {

// One package image and its expected outcome. The files list is compared in order, and is left
// empty where the load fails because it is then not looked at.
struct LoadCase {
    const char* what;
    std::vector<u8> records;
    bool loads;
    std::vector<std::string> files;
};

// Builds a record from the magic and raw bytes, so a test can end it at a point where a
// well-formed record could not end.
std::vector<u8> magic_then(std::string_view tail) {
    // Zero bytes reserve the room for the magic, which is then copied over them. Using sizeof as
    // the element count relies on the magic having one-byte elements.
    std::vector<u8> out = bytes_of(std::string(sizeof package_magic, '\0') + std::string(tail));
    std::copy_n(package_magic, sizeof package_magic, out.begin());
    return out;
}

std::vector<LoadCase> load_cases() {
    // A stored file whose bytes hold a complete record of their own.
    std::vector<u8> hidden = stored_file("\\Flash Disk\\hidden.txt", "x");
    // The complete record, magic included, becomes the data of another file. The loader has to
    // step over file data by its length; searching through it would list hidden.txt as a file of
    // its own.
    std::string inner(hidden.begin(), hidden.end());
    // Twenty zero bytes stand in for the header fields, so the header is complete and only the end
    // of the name is missing.
    std::vector<u8> name_without_end = magic_then(std::string(20, '\0') + "\\Flash Disk\\cut");
    // clang-format off
    return {
        {"title and captions without a file record", concat({record(record_flag::title, "T"),
                                                              record(record_flag::start_caption, "S")}),
         false, {}},
        {"a repeated file name", concat({stored_file("\\Flash Disk\\a", "1"), stored_file("\\Flash Disk\\b", "2"),
                                         stored_file("\\Flash Disk\\a", "3")}),
         false, {}},
        {"names differing only in case", concat({stored_file("\\Flash Disk\\a", "1"), stored_file("\\Flash Disk\\A", "2")}),
         true, {"\\Flash Disk\\a", "\\Flash Disk\\A"}},
        {"magic inside a file's data", concat({stored_file("\\Flash Disk\\outer", inner), stored_file("\\Flash Disk\\next", "n")}),
         true, {"\\Flash Disk\\outer", "\\Flash Disk\\next"}},
        {"a header cut short at the end", concat({stored_file("\\Flash Disk\\a", "1"), magic_then("\x01\x02")}),
         true, {"\\Flash Disk\\a"}},
        {"a name without its zero byte at the end", concat({stored_file("\\Flash Disk\\a", "1"), name_without_end}),
         true, {"\\Flash Disk\\a"}},
        {"nothing but a cut record", magic_then(std::string(20, '\0')), false, {}},
        {"a stored record's data length is its uncompressed size",
         concat({record(record_flag::stored, "\\Flash Disk\\s", bytes_of("abc"), 3, 0xFFFFFFFF),
                 stored_file("\\Flash Disk\\t", "t")}),
         true, {"\\Flash Disk\\s", "\\Flash Disk\\t"}},
        {"a stored size past the end hides what follows",
         concat({record(0, "\\Flash Disk\\big", bytes_of("zz"), 100, 0xFFFFFFFF), stored_file("\\Flash Disk\\t", "t")}),
         true, {"\\Flash Disk\\big"}},
        {"no records at all", {}, false, {}},
        {"a name longer than any record holds fails the load",
         concat({stored_file("\\Flash Disk\\a", "1"), stored_file(std::string(max_record_name + 1, 'n'), "2"),
                 stored_file("\\Flash Disk\\c", "3")}),
         false, {}},
        {"a caption longer than any record holds fails the load",
         concat({stored_file("\\Flash Disk\\a", "1"),
                 record(record_flag::start_caption, std::string(max_record_name + 1, 'c')),
                 stored_file("\\Flash Disk\\c", "3")}),
         false, {}},
        {"the longest name accepted",
         concat({stored_file("\\Flash Disk\\a", "1"), stored_file(std::string(max_record_name, 'n'), "2")}),
         true, {"\\Flash Disk\\a", std::string(max_record_name, 'n')}},
    };
    // clang-format on
}

TEST(PackageLoad, CasesFromTable) {
    for (const auto& c : load_cases()) {
        // The fake program comes first because the loader passes over the first magic it meets.
        // Without it, each case would lose its first record.
        MemoryReader reader(concat({fake_installer(), c.records}));
        auto package = read_package(reader);
        // A fatal check, because the lines below depend on the outcome: after a wrong result there
        // may be no package to read names from.
        ASSERT_EQ(package.has_value(), c.loads) << c.what;
        if (!package) continue;
        std::vector<std::string> names;
        for (const auto& file : package->files) names.push_back(file.name);
        EXPECT_EQ(names, c.files) << c.what;
    }
}

TEST(PackageLoad, FirstMagicIsTheProgramsOwnCopyAndSkipped) {
    // Without the program's copy in front, the first record is taken for it.
    MemoryReader reader(concat({stored_file("\\Flash Disk\\first", "1"), stored_file("\\Flash Disk\\second", "2")}));
    auto package = read_package(reader);
    ASSERT_TRUE(package);
    ASSERT_EQ(package->files.size(), 1u);
    EXPECT_EQ(package->files[0].name, "\\Flash Disk\\second");
}

TEST(PackageLoad, FindsRecordsAtEveryAlignmentAroundReadBoundaries) {
    // Forty paddings in a row shift the record one byte at a time, so its magic meets the reader's
    // block edges at varying places. A search that treated blocks separately would miss a magic
    // split between two.
    for (std::size_t padding = 1000; padding < 1040; ++padding) {
        std::vector<u8> executable = fake_installer(padding);
        MemoryReader reader(concat({executable, stored_file("\\Flash Disk\\a", "data")}));
        auto package = read_package(reader);
        ASSERT_TRUE(package) << "record at " << executable.size();
        // The 13 is the length of the name \Flash Disk\a, and the 29 is everything else in the
        // record ahead of its data.
        EXPECT_EQ(package->files[0].data_position, executable.size() + 29 + 13) << executable.size();
    }
}

TEST(PackageLoad, TitlesCaptionsAndPackageFlag) {
    std::vector<u8> records;
    // Repeated texts follow opposite rules: the last title wins, so New replaces Old, but the
    // first caption of a kind wins, so Go stays ahead of Second. The reset flag sits on a file
    // record and still counts for the whole package.
    records = concat({record(record_flag::title, "Old"), record(record_flag::finish_caption, "Done %s"),
                      record(record_flag::start_caption, "Go"), record(record_flag::start_caption, "Second"),
                      stored_file("\\Flash Disk\\a", "1", record_flag::no_reset_required),
                      record(record_flag::title, "New")});
    MemoryReader reader(concat({fake_installer(), records}));
    auto package = read_package(reader);
    ASSERT_TRUE(package);
    EXPECT_EQ(package->title, "New");
    EXPECT_TRUE(package->no_reset_required());
    ASSERT_TRUE(package->start_caption());
    EXPECT_EQ(package->start_caption()->text, "Go");
    ASSERT_TRUE(package->finish_caption());
    // The placeholder is still in the caption after loading; the loader does not fill it.
    EXPECT_EQ(package->finish_caption()->text, "Done %s");
}

TEST(PackageLoad, TheTwoHundredAndFirstCaptionIsIgnored) {
    std::vector<u8> records;
    // Both caption kinds share one limit, so 200 start captions leave no room for a finish
    // caption. The surplus one is dropped without failing the load, and the file behind it is
    // still read.
    for (int i = 0; i < 200; ++i) {
        auto caption = record(record_flag::start_caption, "caption " + std::to_string(i));
        records.insert(records.end(), caption.begin(), caption.end());
    }
    records = concat({records, record(record_flag::finish_caption, "201st"), stored_file("\\Flash Disk\\a", "1")});
    MemoryReader reader(concat({fake_installer(), records}));
    auto package = read_package(reader);
    ASSERT_TRUE(package);
    EXPECT_EQ(package->captions.size(), max_caption_texts);
    EXPECT_EQ(package->finish_caption(), nullptr);
    EXPECT_EQ(package->files.size(), 1u);
}

struct KindCase {
    u32 flags;
    int kind;
    bool passes;
};

TEST(PackageRules, KindAndReleaseBits) {
    using namespace record_flag;
    // A file without kind bits suits every kind, and with several kind bits any one match is
    // enough: kind_2 with kind_3 accepts 2 and 3 but refuses 1. The withheld bit overrides a
    // matching kind unless released is set as well, and released alone changes nothing.
    const KindCase cases[] = {
        {0, 1, true},
        {0, 4, true},
        {withheld, 1, false},
        {withheld | released, 1, true},
        {released, 3, true},
        {only_kind_1, 1, true},
        {only_kind_1, 2, false},
        {kind_4, 4, true},
        {kind_4, 1, false},
        {kind_2 | kind_3, 2, true},
        {kind_2 | kind_3, 3, true},
        {kind_2 | kind_3, 1, false},
        {kind_1, 1, true},
        {kind_1 | withheld, 1, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(passes_kind_rules(c.flags, c.kind), c.passes) << std::hex << c.flags << " on kind " << c.kind;
}

TEST(PackageRules, SpaceNeededCountsOnlyFilesThisMachineTakes) {
    Package package;
    package.files.push_back({{0, 100, 0, 0}, "a", 0});
    package.files.push_back({{record_flag::kind_2, 1000, 0, 0}, "b", 0});
    package.files.push_back({{record_flag::withheld, 10000, 0, 0}, "c", 0});
    package.files.push_back(
        {{0xFFFFFFFFu & ~record_flag::withheld & ~record_flag::kinds & ~record_flag::only_kind_1, 0xFFFFFFFF, 0, 0},
         "d",
         0});
    EXPECT_EQ(space_needed(package, 1), 100u + 0xFFFFFFFFull);
    EXPECT_EQ(space_needed(package, 2), 1100u + 0xFFFFFFFFull);
}

TEST(PackageOrder, ApplicationGoesLastAndReplacedFilesCountAsReclaimed) {
    Device device;
    write_bytes(device.host("Flash Disk/quenrix.exe"), std::vector<u8>(300));
    write_bytes(device.host("Flash Disk/Docs/old.txt"), std::vector<u8>(40));
    write_bytes(device.host("Flash Disk/only2.txt"), std::vector<u8>(5000));
    write_bytes(device.host("Windows/sys.dll"), std::vector<u8>(700));
    // Kept by their conditions: no matching copy in \Windows, no known application.
    write_bytes(device.host("Flash Disk/kept.txt"), std::vector<u8>(1000));
    write_bytes(device.host("Flash Disk/needs_app.txt"), std::vector<u8>(2000));
    device.install_package(
        concat({stored_file("\\Flash Disk\\QUENRIX.EXE", "app"), stored_file("\\Flash Disk\\docs\\OLD.txt", "x"),
                stored_file("\\Flash Disk\\new.txt", "y"), stored_file("\\Windows\\sys.dll", "z"),
                stored_file("\\Flash Disk\\only2.txt", "w", record_flag::kind_2),
                stored_file("\\Flash Disk\\kept.txt", "k", record_flag::only_new_or_matching_windows_copy),
                stored_file("\\Flash Disk\\needs_app.txt", "n", record_flag::needs_known_quenrix)}));
    HostPlatform platform(device.config);
    auto package = load_package(platform, 1);
    ASSERT_TRUE(package);
    std::vector<std::string> names;
    for (const auto& file : package->files) names.push_back(file.name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"\\Flash Disk\\docs\\OLD.txt", "\\Flash Disk\\new.txt", "\\Windows\\sys.dll",
                                        "\\Flash Disk\\only2.txt", "\\Flash Disk\\kept.txt",
                                        "\\Flash Disk\\needs_app.txt", "\\Flash Disk\\QUENRIX.EXE"}));
    EXPECT_EQ(package->reclaimed_space, 340u);
}

}  // namespace
}  // namespace gravelin::testing
