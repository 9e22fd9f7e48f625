#include "quillan/fatfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "disk_tools.h"

namespace quillan::fatfile {
namespace {

using quillan::testing::have_program;
using quillan::testing::output_of;
using quillan::testing::run;
using quillan::testing::TempDir;

constexpr u64 MiB = 1u << 20;

std::vector<u8> bytes_of(std::string_view text) { return std::vector<u8>(text.begin(), text.end()); }

std::string text_of(const ShortName& name) { return std::string(name.begin(), name.end()); }

// A freshly formatted 64 MiB disk, made once and copied for each use. Most tests only need
// its first `keep` bytes (the tables and the first data clusters, which files are given
// first); the rest of such a store reads as zero and drops writes.
fat32::Store formatted_store(u64 keep = 8 * MiB) {
    static const std::vector<u8> blank = [] {
        fat32::Store store = fat32::Store::in_memory(64 * MiB);
        EXPECT_EQ(fat32::format(store, "mirlet"), std::nullopt);
        return store.memory();
    }();
    return fat32::Store::in_memory(std::vector<u8>(blank.begin(), blank.begin() + std::ptrdiff_t(keep)));
}

Volume formatted_volume(u64 keep = 8 * MiB) { return std::get<Volume>(Volume::open(formatted_store(keep))); }

const Entry* find(const std::vector<Entry>& entries, std::string_view name) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == name; });
    return it == entries.end() ? nullptr : &*it;
}

TEST(FatFileShortName, Table) {
    struct Row {
        const char* name;
        unsigned n;
        const char* expected;
    };
    for (const Row& row : {Row{"report.final.doc", 1, "REPORT~1DOC"}, Row{".profile", 1, "PROFIL~1   "},
                           Row{"a b+c.txt", 1, "ABC~1   TXT"}, Row{"readme.txt", 10, "READM~10TXT"},
                           Row{"x.jpeg", 999, "X~999   JPE"}, Row{"notes", 2, "NOTES~2    "},
                           Row{"caf\xc3\xa9.txt", 1, "CAF~1   TXT"}, Row{"verylongname.tar.gz", 3, "VERYLO~3GZ "}}) {
        EXPECT_EQ(text_of(short_name(row.name, row.n)), row.expected) << row.name;
    }
}

TEST(FatFileOpen, Refusals) {
    struct Row {
        std::size_t at;
        std::vector<u8> bytes;
        const char* message;
    };
    const u64 boot = 2048 * 512;
    for (const Row& row :
         {Row{510, {0, 0}, "no partition table"}, Row{454, {0, 0, 0, 0}, "no partition"},
          Row{boot + 510, {0, 0}, "no boot record"}, Row{boot + 11, {0, 4}, "1024-byte sectors are not supported"},
          Row{boot + 16, {0}, "this is not a FAT32 volume"}, Row{boot + 13, {0}, "this is not a FAT32 volume"},
          Row{boot + 36, {0, 0, 0, 0}, "this is not a FAT32 volume"}}) {
        fat32::Store store = formatted_store();
        store.write(row.at, row.bytes);
        auto opened = Volume::open(std::move(store));
        ASSERT_TRUE(std::holds_alternative<std::string>(opened)) << row.message;
        EXPECT_EQ(std::get<std::string>(opened), row.message);
    }
}

TEST(FatFile, CreateListReadAndReplace) {
    Volume volume = formatted_volume();
    EXPECT_TRUE(volume.list().empty());  // the label is not a file
    const std::vector<u8> big(3000, 0x5A);
    ASSERT_EQ(volume.create("Letter to Anna.txt", bytes_of("Dear Anna")), std::nullopt);
    ASSERT_EQ(volume.create("big.bin", big), std::nullopt);
    ASSERT_EQ(volume.create("empty", {}), std::nullopt);
    std::vector<Entry> entries = volume.list();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "Letter to Anna.txt");
    EXPECT_EQ(entries[0].size, 9u);
    EXPECT_EQ(volume.read_file(entries[0]), bytes_of("Dear Anna"));
    EXPECT_EQ(volume.read_file(entries[1]), big);
    EXPECT_EQ(volume.chain(entries[1].cluster).size(), 6u);  // 512-byte clusters
    // An empty file reads back empty and owns no cluster (fsck.fat would free one it owned).
    EXPECT_EQ(entries[2].size, 0u);
    EXPECT_TRUE(volume.read_file(entries[2]).empty());
    EXPECT_EQ(entries[2].cluster, 0u);

    // Writing the same name again leaves one file, with the new bytes; the old clusters are free.
    const u32 old_first = entries[0].cluster;
    ASSERT_EQ(volume.create("Letter to Anna.txt", bytes_of("Dear Anna, again")), std::nullopt);
    entries = volume.list();
    ASSERT_EQ(entries.size(), 3u);
    const Entry* letter = find(entries, "Letter to Anna.txt");
    ASSERT_NE(letter, nullptr);
    EXPECT_EQ(volume.read_file(*letter), bytes_of("Dear Anna, again"));
    EXPECT_EQ(letter->cluster, old_first);  // removed before allocating, so its cluster came back

    volume.remove(*find(entries, "big.bin"));
    entries = volume.list();
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_EQ(find(entries, "big.bin"), nullptr);
}

TEST(FatFile, LongNameEntryCounts) {
    struct Row {
        std::string name;
        std::size_t long_entries;
        u8 first_sequence;
    };
    for (const Row& row : {Row{"thirteen12345", 1, 0x41}, Row{"fourteen123456", 2, 0x42}, Row{"a", 1, 0x41},
                           Row{std::string(26, 'n'), 2, 0x42}, Row{std::string(27, 'n'), 3, 0x43}}) {
        Volume volume = formatted_volume();
        ASSERT_EQ(volume.create(row.name, bytes_of("x")), std::nullopt);
        const std::vector<Slot> slots = volume.root_slots();
        // Slot 0 is the volume label; the long entries follow, then the short entry.
        EXPECT_EQ(slots[1].bytes[0], row.first_sequence) << row.name;
        EXPECT_EQ(slots[1 + row.long_entries].bytes[11], 0x20) << row.name;
        EXPECT_EQ(slots[row.long_entries].bytes[0] & 0x1F, 0x01) << row.name;
        // A name that fills its last entry has neither terminator nor fill.
        if (row.name.size() % 13 == 0) {
            EXPECT_NE(slots[1].bytes[30] | slots[1].bytes[31] << 8, 0xFFFF) << row.name;
            EXPECT_NE(slots[1].bytes[30] | slots[1].bytes[31] << 8, 0x0000) << row.name;
        } else {
            EXPECT_EQ(slots[1].bytes[30] | slots[1].bytes[31] << 8, 0xFFFF) << row.name;
        }
        EXPECT_EQ(volume.list().at(0).name, row.name);
    }
}

TEST(FatFile, ShortNameCollisionsTakeTheNextTail) {
    Volume volume = formatted_volume();
    for (const char* name : {"Report one.txt", "Report two.txt", "REPORT~1.TXT"})
        ASSERT_EQ(volume.create(name, bytes_of(name)), std::nullopt);
    std::vector<std::string> shorts;
    for (const Slot& slot : volume.root_slots())
        if (slot.bytes[0] != 0 && slot.bytes[11] == 0x20)
            shorts.emplace_back(slot.bytes.begin(), slot.bytes.begin() + 11);
    EXPECT_EQ(shorts, (std::vector<std::string>{"REPORT~1TXT", "REPORT~2TXT", "REPORT~3TXT"}));
    for (const Entry& entry : volume.list()) EXPECT_EQ(volume.read_file(entry), bytes_of(entry.name));
}

TEST(FatFile, FullRootDirectoryGrowsByOneCluster) {
    Volume volume = formatted_volume();
    // The root is one 512-byte cluster of 16 slots: the label and 7 files of two slots each
    // leave one slot, too few for the next file.
    for (int i = 0; i < 7; ++i) ASSERT_EQ(volume.create("file" + std::to_string(i), bytes_of("x")), std::nullopt);
    ASSERT_EQ(volume.root_slots().size(), 16u);
    ASSERT_EQ(volume.create("file7", bytes_of("y")), std::nullopt);
    const std::vector<Slot> slots = volume.root_slots();
    ASSERT_EQ(slots.size(), 32u);
    EXPECT_EQ(slots[15].bytes[0], 0xE5);  // the former end marker
    EXPECT_EQ(slots[16].bytes[11], 0x0F);
    EXPECT_EQ(volume.list().size(), 8u);
    EXPECT_EQ(volume.list().back().name, "file7");
}

TEST(FatFile, LabelsAndDirectoriesAreNotListed) {
    Volume volume = formatted_volume();
    ASSERT_EQ(volume.create("kept", bytes_of("k")), std::nullopt);
    std::vector<Slot> slots = volume.root_slots();
    // A long-name entry followed by a directory entry, then a plain short entry.
    std::array<u8, 32> long_entry = slots[1].bytes;
    std::array<u8, 32> directory{};
    std::copy_n("SUBDIR     ", 11, directory.begin());
    directory[11] = 0x10;
    std::array<u8, 32> plain{};
    std::copy_n("PLAIN   TXT", 11, plain.begin());
    plain[11] = 0x20;
    volume.store().write(slots[3].offset, long_entry);
    volume.store().write(slots[4].offset, directory);
    volume.store().write(slots[5].offset, plain);
    const std::vector<Entry> entries = volume.list();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "kept");
    EXPECT_EQ(entries[1].name, "PLAIN.TXT");
}

TEST(FatFile, LoopingChainEnds) {
    Volume volume = formatted_volume();
    ASSERT_EQ(volume.create("loop", std::vector<u8>(1024, 1)), std::nullopt);
    const Entry entry = volume.list().at(0);
    const std::vector<u32> clusters = volume.chain(entry.cluster);
    ASSERT_EQ(clusters.size(), 2u);
    // Point the second cluster back at the first, in the first FAT.
    const u64 fat = (2048 + 32) * 512ull + 4 * clusters[1];
    const std::array<u8, 4> back = {u8(clusters[0]), u8(clusters[0] >> 8), u8(clusters[0] >> 16), 0};
    volume.store().write(fat, back);
    EXPECT_EQ(volume.chain(entry.cluster).size(), volume.cluster_count());
    EXPECT_EQ(volume.read_file(entry).size(), 1024u);
}

// A damaged or hostile boot sector and FAT (the guest writes them) cost bounded time and
// memory: no more clusters than the image holds, no more root entries than FAT allows.
TEST(FatFile, DamagedTablesStayBounded) {
    fat32::Store store = formatted_store(8 * MiB);
    const u64 boot = 2048 * 512;
    store.write(boot + 32, std::vector<u8>{0xFF, 0xFF, 0xFF, 0xFF});  // 2^32 - 1 sectors
    // The root's only cluster, 2, points at itself.
    const u64 fat = boot + 32 * 512;
    store.write(fat + 8, std::vector<u8>{2, 0, 0, 0});
    Volume volume = std::get<Volume>(Volume::open(std::move(store)));
    const u64 data_start = 2048 + 32 +
                           2 * u64(volume.store().read(boot + 36, 1)[0] | volume.store().read(boot + 37, 1)[0] << 8);
    EXPECT_EQ(volume.cluster_count(), (8 * MiB / 512 - data_start) / volume.sectors_per_cluster());
    EXPECT_EQ(volume.chain(2).size(), volume.cluster_count());
    EXPECT_EQ(volume.root_slots().size(), 65536u);
    EXPECT_TRUE(volume.list().empty());
    ASSERT_EQ(volume.create("still.txt", bytes_of("written")), std::nullopt);
    ASSERT_EQ(volume.list().size(), 1u);  // its entry seen once, in the loop's first round
    EXPECT_EQ(volume.read_file(volume.list().at(0)), bytes_of("written"));
}

TEST(FatFile, FullDriveIsRefused) {
    Volume volume = formatted_volume(64 * MiB);
    const std::vector<u8> too_big((u64(volume.cluster_count()) + 1) * 512, 0);
    EXPECT_EQ(volume.create("huge", too_big), "the drive is full");
    EXPECT_EQ(std::get<std::string>(volume.allocate(volume.cluster_count())), "the drive is full");
    EXPECT_TRUE(volume.list().empty());
}

TEST(FatFile, NameTooLongForAOneSectorCluster) {
    Volume volume = formatted_volume();
    // Fill the root so that the next name needs a new cluster, then ask for 21 slots.
    for (int i = 0; i < 7; ++i) ASSERT_EQ(volume.create("file" + std::to_string(i), bytes_of("x")), std::nullopt);
    const u32 free_before = u32(std::get<std::vector<u32>>(volume.allocate(1)).front());
    EXPECT_EQ(volume.create(std::string(255, 'z'), bytes_of("z")), "that name is too long for this drive");
    EXPECT_EQ(volume.list().size(), 7u);
    // The data's cluster was given back (the new root cluster stays with the root).
    EXPECT_EQ(std::get<std::vector<u32>>(volume.allocate(1)).front(), free_before);
}

// A host that fails to read or write the image: read_file_checked gives the reason rather than
// zeros, and create fails without leaving an entry, a chain or a removed old file behind.
TEST(FatFile, HostFailuresOnAFileBackedDrive) {
    TempDir dir("mirlet-fatfile");
    const auto path = dir.path / "disk.img";
    auto made = fat32::create_sparse(path.string(), 64 * MiB);
    ASSERT_EQ(fat32::format(std::get<fat32::Store>(made), "mirlet"), std::nullopt);
    Volume volume = std::get<Volume>(Volume::open(std::move(std::get<fat32::Store>(made))));
    std::vector<u8> letter(5000);
    for (std::size_t i = 0; i < letter.size(); ++i) letter[i] = u8('a' + i % 26);
    ASSERT_EQ(volume.create("letter.txt", letter), std::nullopt);
    const Entry entry = volume.list().at(0);
    EXPECT_EQ(std::get<std::vector<u8>>(volume.read_file_checked(entry)), letter);
    const int fd = quillan::testing::descriptor_of(path);
    ASSERT_GE(fd, 0);
    const int saved = ::dup(fd);

    // Writes fail (the image open for reading only), reads still work.
    const int read_only = ::open(path.c_str(), O_RDONLY);
    ASSERT_EQ(::dup2(read_only, fd), fd);
    ::close(read_only);
    const std::vector<u32> free_before = std::get<std::vector<u32>>(volume.allocate(4));
    for (const char* name : {"new.txt", "letter.txt"}) {
        const auto failed = volume.create(name, bytes_of("lost"));
        ASSERT_TRUE(failed.has_value()) << name;
        EXPECT_EQ(failed->rfind("cannot write the drive: ", 0), 0u) << *failed;
    }
    ASSERT_EQ(volume.list().size(), 1u);
    EXPECT_EQ(volume.read_file(volume.list().at(0)), letter);

    // Reads fail (a folder in the image's place): the reason, never zeros; read_file itself
    // reads zeros, as the layer below it does, and the chain ends at the first FAT entry.
    const int folder = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::dup2(folder, fd), fd);
    ::close(folder);
    const auto unread = volume.read_file_checked(entry);
    ASSERT_TRUE(std::holds_alternative<std::string>(unread));
    EXPECT_EQ(std::get<std::string>(unread).rfind("cannot read the drive: ", 0), 0u) << std::get<std::string>(unread);
    EXPECT_EQ(volume.read_file(entry), std::vector<u8>(512, 0));

    // With the image back, the failed writes left every cluster as it was.
    ASSERT_EQ(::dup2(saved, fd), fd);
    ::close(saved);
    EXPECT_EQ(std::get<std::vector<u8>>(volume.read_file_checked(entry)), letter);
    EXPECT_EQ(std::get<std::vector<u32>>(volume.allocate(4)), free_before);
}

// Files the volume writes are read by mtools and pass fsck.fat; files mtools writes are read
// by the volume.
TEST(FatFileTools, MtoolsAndDosfstoolsBothWays) {
    if (!have_program("fsck.fat") || !have_program("mcopy") || !have_program("mdir"))
        GTEST_SKIP() << "dosfstools or mtools missing";
    TempDir dir("mirlet-fatfile");
    const std::string disk = (dir.path / "disk.img").string();
    const std::string partition = (dir.path / "partition.img").string();
    const std::string mtools = "MTOOLS_SKIP_CHECK=1 ";
    const std::string drive = " -i '" + disk + "@@1M' ";
    {
        auto made = fat32::create_sparse(disk, 64 * MiB);
        ASSERT_EQ(fat32::format(std::get<fat32::Store>(made), "mirlet"), std::nullopt);
        Volume volume = std::get<Volume>(Volume::open(std::move(std::get<fat32::Store>(made))));
        std::vector<u8> big(70000);
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = u8(i * 7);
        ASSERT_EQ(volume.create("Minutes of the meeting.txt", bytes_of("minutes\n")), std::nullopt);
        ASSERT_EQ(volume.create("Minutes of the party.txt", bytes_of("party\n")), std::nullopt);
        ASSERT_EQ(volume.create("big.bin", big), std::nullopt);
        ASSERT_EQ(volume.create("d\xc3\xa9j\xc3\xa0 vu.txt", bytes_of("again\n")), std::nullopt);
        ASSERT_EQ(volume.create("empty.txt", {}), std::nullopt);
        ASSERT_EQ(volume.create("big.bin", bytes_of("small now\n")), std::nullopt);  // replaced
        std::ofstream(dir.path / "big.expected", std::ios::binary).write("small now\n", 10);
    }
    const std::string listing = output_of(mtools + "mdir" + drive + "::");
    for (const char* name : {"Minutes of the meeting.txt", "Minutes of the party.txt", "MINUTE~1 TXT", "MINUTE~2 TXT",
                             "d\xc3\xa9j\xc3\xa0 vu.txt", "empty.txt"})
        EXPECT_NE(listing.find(name), std::string::npos) << name << "\n" << listing;
    EXPECT_NE(listing.find("5 files"), std::string::npos) << listing;
    EXPECT_EQ(output_of(mtools + "mtype" + drive + "'::Minutes of the party.txt'"), "party\n");
    EXPECT_EQ(output_of(mtools + "mtype" + drive + "::big.bin"), "small now\n");
    EXPECT_EQ(output_of(mtools + "mtype" + drive + "'::d\xc3\xa9j\xc3\xa0 vu.txt'"), "again\n");
    // mcopy takes a binary file of many clusters off the drive byte for byte.
    {
        auto opened = fat32::open(disk);
        Volume volume = std::get<Volume>(Volume::open(std::move(std::get<fat32::Store>(opened))));
        std::vector<u8> pattern(200000);
        for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = u8(i * 31 + (i >> 8));
        ASSERT_EQ(volume.create("pattern.bin", pattern), std::nullopt);
        ASSERT_EQ(run(mtools + "mcopy" + drive + "::pattern.bin '" + (dir.path / "pattern.out").string() + "'"), 0);
        const std::string out = output_of("cat '" + (dir.path / "pattern.out").string() + "'");
        EXPECT_TRUE(out == std::string(pattern.begin(), pattern.end())) << out.size();
        volume.remove(*find(volume.list(), "pattern.bin"));
    }
    ASSERT_EQ(run("dd if='" + disk + "' of='" + partition + "' bs=1M skip=1 conv=sparse"), 0);
    const std::string fsck = output_of("fsck.fat -n '" + partition + "'");
    EXPECT_EQ(run("fsck.fat -n '" + partition + "'"), 0) << fsck;
    EXPECT_EQ(fsck.find("lost"), std::string::npos) << fsck;

    // The other way: mtools writes, the volume reads.
    std::string mixed;
    for (int i = 0; i < 5000; ++i) mixed += "line " + std::to_string(i) + "\n";
    std::ofstream(dir.path / "A rather long file name.text") << mixed;
    std::ofstream(dir.path / "SHORT.TXT") << "short\n";
    ASSERT_EQ(run(mtools + "mcopy" + drive + "'" + (dir.path / "A rather long file name.text").string() + "' '" +
                  (dir.path / "SHORT.TXT").string() + "' ::"),
              0);
    auto reopened = fat32::open(disk);
    Volume volume = std::get<Volume>(Volume::open(std::move(std::get<fat32::Store>(reopened))));
    const std::vector<Entry> entries = volume.list();
    const Entry* long_one = find(entries, "A rather long file name.text");
    ASSERT_NE(long_one, nullptr);
    EXPECT_EQ(volume.read_file(*long_one), bytes_of(mixed));
    const Entry* short_one = find(entries, "SHORT.TXT");
    ASSERT_NE(short_one, nullptr);
    EXPECT_EQ(volume.read_file(*short_one), bytes_of("short\n"));
    EXPECT_NE(find(entries, "Minutes of the meeting.txt"), nullptr);
    // A short name mtools gave its file is not given again: mtools wrote MINUTE~3 beside the
    // volume's MINUTE~1 and MINUTE~2, so the next name of that kind takes MINUTE~4.
    std::ofstream(dir.path / "Minutes of the board.txt") << "board\n";
    ASSERT_EQ(run(mtools + "mcopy" + drive + "'" + (dir.path / "Minutes of the board.txt").string() + "' ::"), 0);
    ASSERT_EQ(volume.create("Minutes of the staff.txt", bytes_of("staff\n")), std::nullopt);
    std::vector<std::string> shorts;
    for (const Slot& slot : volume.root_slots())
        if (slot.bytes[0] != 0 && slot.bytes[0] != 0xE5 && slot.bytes[11] == 0x20)
            shorts.emplace_back(slot.bytes.begin(), slot.bytes.begin() + 11);
    std::sort(shorts.begin(), shorts.end());
    EXPECT_EQ(
        std::count_if(shorts.begin(), shorts.end(), [](const std::string& n) { return n.starts_with("MINUTE~"); }), 4);
    EXPECT_EQ(std::adjacent_find(shorts.begin(), shorts.end()), shorts.end()) << "a short name given twice";
    const std::string both = output_of(mtools + "mdir" + drive + "::");
    EXPECT_NE(both.find("Minutes of the board.txt"), std::string::npos) << both;
    EXPECT_NE(both.find("Minutes of the staff.txt"), std::string::npos) << both;
    EXPECT_EQ(output_of(mtools + "mtype" + drive + "'::Minutes of the staff.txt'"), "staff\n");
    EXPECT_EQ(volume.read_file(*find(volume.list(), "Minutes of the board.txt")), bytes_of("board\n"));
    ASSERT_EQ(run("dd if='" + disk + "' of='" + partition + "' bs=1M skip=1 conv=sparse"), 0);
    EXPECT_EQ(run("fsck.fat -n '" + partition + "'"), 0) << output_of("fsck.fat -n '" + partition + "'");

    // Removing what mtools wrote leaves a clean volume that mdir no longer shows it in.
    volume.remove(*long_one);
    EXPECT_EQ(output_of(mtools + "mdir" + drive + "::").find("A rather long"), std::string::npos);
    ASSERT_EQ(run("dd if='" + disk + "' of='" + partition + "' bs=1M skip=1 conv=sparse"), 0);
    EXPECT_EQ(run("fsck.fat -n '" + partition + "'"), 0) << output_of("fsck.fat -n '" + partition + "'");
}

}  // namespace
}  // namespace quillan::fatfile
