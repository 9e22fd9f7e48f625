/*
 * Checks the FAT32 formatter and the disk store beneath it. geometry turns a disk size into a
 * layout or a refusal text, and format writes that layout to a Store, which keeps its bytes in
 * memory or in a sparse host file. The tests read raw sectors back and compare fields at their
 * on-disk offsets, then let dosfstools and mtools judge whole images. Calls that can fail return
 * either a value or a message, so a test looks at which one it got before going on.
 */
#include "quillan/fat32.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "disk_tools.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace quillan::fat32 {
namespace {

constexpr u64 MiB = 1u << 20;

// Reads a little-endian 32-bit field; at + 3 must lie inside the vector. Each byte is widened
// before the shift so that the top one cannot overflow a signed int.
u32 le32(const std::vector<u8>& bytes, std::size_t at) {
    return u32(bytes[at]) | u32(bytes[at + 1]) << 8 | u32(bytes[at + 2]) << 16 | u32(bytes[at + 3]) << 24;
}

using quillan::testing::have_program;
using quillan::testing::output_of;
using quillan::testing::run;

struct TempDir : quillan::testing::TempDir {
    TempDir() : quillan::testing::TempDir("mirlet-fat32") {}
};

TEST(Fat32Geometry, TableRows) {
    struct Row {
        u64 size;
        u32 cluster_sectors;
    };
    // Rows come in pairs, the last size below a limit and the limit itself. Limits double from
    // 71,680,000 up to 2,293,760,000 bytes, and from there on clusters stay at 64 sectors.
    for (const Row& row :
         {Row{71'679'999, 1}, Row{71'680'000, 2}, Row{143'359'999, 2}, Row{143'360'000, 4}, Row{286'719'999, 4},
          Row{286'720'000, 8}, Row{573'439'999, 8}, Row{573'440'000, 16}, Row{1'146'879'999, 16},
          Row{1'146'880'000, 32}, Row{2'293'759'999, 32}, Row{2'293'760'000, 64}, Row{32768 * MiB, 64}}) {
        EXPECT_EQ(sectors_per_cluster(row.size), row.cluster_sectors) << row.size;
    }
}

TEST(Fat32Geometry, SizesFromTheLayout) {
    struct Case {
        u64 size;
        u32 c, f, n;
    };
    // For 64 MiB: 131,072 sectors less 2048 before the partition leave 129,024; taking off 32
    // reserved sectors and two tables of 993 gives 127,006 one-sector clusters. For 256 MiB the
    // 520,176 sectors left over make 130,044 clusters of 4.
    for (const Case& c : {Case{64 * MiB, 1, 993, 127'006}, Case{256 * MiB, 4, 1016, 130'044}}) {
        const auto g = std::get<Geometry>(geometry(c.size));
        EXPECT_EQ(g.sectors_per_cluster, c.c) << c.size;
        EXPECT_EQ(g.fat_sectors, c.f) << c.size;
        EXPECT_EQ(g.clusters, c.n) << c.size;
        EXPECT_EQ(g.partition_sectors, c.size / 512 - 2048);
    }
    EXPECT_EQ(std::get<Geometry>(geometry(4096 * MiB)).sectors_per_cluster, 64u);
}

TEST(Fat32Geometry, Refusals) {
    struct Case {
        u64 size;
        const char* message;
    };
    // 0x1001FF is one byte short of a first whole sector after the 1 MiB partition start, and
    // 0x100200 has just that one sector. The 32 MiB disk has room for tables but stays under the
    // 65,525 clusters FAT32 requires.
    for (const Case& c : {Case{32 * MiB, "62478 clusters is too few for FAT32; the disk must be at least 64 MB"},
                          Case{MiB, "the disk is too small to hold a partition"},
                          Case{0x1001FF, "the disk is too small to hold a partition"},
                          Case{0x100200, "the disk is too small for a file allocation table"}}) {
        const auto result = geometry(c.size);
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.size;
        EXPECT_EQ(std::get<std::string>(result), c.message);
        Store store = Store::in_memory(c.size);
        // format must pass the refusal of geometry on word for word.
        EXPECT_EQ(format(store, "MIRLET"), std::optional<std::string>(c.message));
    }
}

TEST(Fat32, LabelBytes) {
    // The field has 11 bytes and no terminator, so the string is built from its two ends.
    auto text = [](std::array<u8, 11> field) { return std::string(field.begin(), field.end()); };
    EXPECT_EQ(text(label_bytes("mirlet")), "MIRLET     ");
    // Only a to z are raised: '{' and the byte 0xE9 pass through unchanged. Short labels are
    // padded with spaces and long ones cut at 11 bytes.
    EXPECT_EQ(text(label_bytes("a-b_z{")), "A-B_Z{     ");
    EXPECT_EQ(text(label_bytes("a very long label")), "A VERY LONG");
    EXPECT_EQ(text(label_bytes("\xe9t\xe9")), "\xe9T\xe9        ");
    EXPECT_EQ(text(label_bytes("")), "           ");
}

TEST(Fat32, FormatWritesTheLayout) {
    Store store = Store::in_memory(64 * MiB);
    ASSERT_EQ(format(store, "mirlet"), std::nullopt);
    const auto mbr = store.read(0, 512);
    // The first partition entry starts at byte 446: its type is at +4 (0x0C, FAT32 with LBA), its
    // first sector at +8 and its sector count at +12.
    EXPECT_EQ(mbr[446 + 4], 0x0C);
    EXPECT_EQ(le32(mbr, 446 + 8), 2048u);
    EXPECT_EQ(le32(mbr, 446 + 12), 129'024u);
    EXPECT_EQ(mbr[510], 0x55);
    const auto boot = store.read(2048 * 512, 512);
    // The partition's sectors 6 and 7 hold copies of its boot and information sectors, so 2054
    // must equal 2048 and 2055 must equal 2049.
    EXPECT_EQ(store.read(2054 * 512, 512), boot);
    EXPECT_EQ(std::string(boot.begin() + 3, boot.begin() + 11), "MSWIN4.1");
    EXPECT_EQ(le32(boot, 36), 993u);
    EXPECT_EQ(le32(boot, 67), kVolumeId);
    EXPECT_EQ(std::string(boot.begin() + 71, boot.begin() + 82), "MIRLET     ");
    const auto info = store.read(2049 * 512, 512);
    EXPECT_EQ(store.read(2055 * 512, 512), info);
    // The free count is the 127,006 clusters less the one the root directory uses. The root is
    // cluster 2, so the next free one is 3.
    EXPECT_EQ(le32(info, 488), 127'005u);
    EXPECT_EQ(le32(info, 492), 3u);
    // The tables begin after 32 reserved sectors and the second follows 993 later. Entries 0 and 1
    // are reserved, entry 2 ends the root's chain and entry 3 is still free.
    for (const u64 fat : {2048u + 32u, 2048u + 32u + 993u}) {
        const auto entries = store.read(fat * 512, 16);
        EXPECT_EQ(le32(entries, 0), 0x0FFFFFF8u);
        EXPECT_EQ(le32(entries, 4), 0x0FFFFFFFu);
        EXPECT_EQ(le32(entries, 8), 0x0FFFFFFFu);
        EXPECT_EQ(le32(entries, 12), 0u);
    }
    // Cluster 2 starts right behind both tables, at sector 2048 + 32 + 1986 = 4066. The first root
    // entry is the volume label, marked by attribute 0x08.
    const auto root = store.read((2048 + 32 + 2 * 993) * 512, 32);
    EXPECT_EQ(std::string(root.begin(), root.begin() + 11), "MIRLET     ");
    EXPECT_EQ(root[11], 0x08);
}

TEST(Fat32Store, ReadsPastTheEndAreZero) {
    Store store = Store::in_memory(std::vector<u8>(1024, 0x11));
    EXPECT_EQ(store.read(1020, 8), (std::vector<u8>{0x11, 0x11, 0x11, 0x11, 0, 0, 0, 0}));
    EXPECT_EQ(store.read(1024, 3), (std::vector<u8>(3, 0)));
    EXPECT_EQ(store.read(5000, 2), (std::vector<u8>(2, 0)));
    const std::vector<u8> two{7, 7};
    store.write(1023, two);  // a memory store keeps the part that fits
    EXPECT_EQ(store.read(1023, 1)[0], 7);
    EXPECT_EQ(store.size(), 1024u);
    // This write may grow the bytes behind the disk: 2000 + 2 gives 2002, with the gap filled with
    // zeros. The disk's own size stays 1024.
    ASSERT_EQ(store.write_past_end(2000, two), std::nullopt);
    EXPECT_EQ(store.memory().size(), 2002u);
    EXPECT_EQ(store.memory()[1500], 0);
    EXPECT_EQ(store.size(), 1024u);
}

TEST(Fat32Store, FileBackedSparseImage) {
    TempDir dir;
    const std::string path = (dir.path / "drive.img").string();
    {
        auto made = create_sparse(path, 64 * MiB);
        ASSERT_TRUE(std::holds_alternative<Store>(made)) << std::get<std::string>(made);
        // The reference points into the variant, so it is good only inside this block, which also
        // ends the store before the file is measured and reopened.
        Store& store = std::get<Store>(made);
        EXPECT_TRUE(store.file_backed());
        EXPECT_EQ(store.size(), 64 * MiB);
        ASSERT_EQ(format(store, "MIRLET"), std::nullopt);
        // A write running past the end of a file-backed disk is dropped whole.
        const std::vector<u8> two{9, 9};
        store.write(64 * MiB - 1, two);
        EXPECT_EQ(store.read(64 * MiB - 1, 1)[0], 0);
    }
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The file is one sector longer than the disk it was made for, which leaves room for a VHD
    // footer.
    EXPECT_EQ(u64(info.st_size), 64 * MiB + 512);
    EXPECT_LT(u64(info.st_blocks) * 512, 4 * MiB);  // sparse: only what was written
    // No footer yet: the whole file is the disk.
    auto opened = open(path);
    ASSERT_TRUE(std::holds_alternative<Store>(opened));
    EXPECT_EQ(std::get<Store>(opened).size(), 64 * MiB + 512);
    // With a VHD cookie in the last sector the footer is left out.
    {
        Store& store = std::get<Store>(opened);
        const std::string cookie = "conectix";
        // Offset 64 MiB is the start of the file's last sector. Opening the path again finds the
        // cookie there and takes 512 bytes off the size.
        ASSERT_EQ(store.write_past_end(64 * MiB, std::vector<u8>(cookie.begin(), cookie.end())), std::nullopt);
    }
    auto footered = open(path);
    EXPECT_EQ(std::get<Store>(footered).size(), 64 * MiB);
    EXPECT_EQ(std::get<Store>(footered).read(2048 * 512 + 510, 2), (std::vector<u8>{0x55, 0xAA}));
}

TEST(Fat32Store, HostErrors) {
    TempDir dir;
    const std::string missing = (dir.path / "none" / "drive.img").string();
    EXPECT_EQ(std::get<std::string>(open(missing)), "cannot open " + missing + ": No such file or directory");
    EXPECT_EQ(std::get<std::string>(create_sparse(missing, MiB)),
              "cannot create " + missing + ": No such file or directory");
    // A failed create must not leave the missing parent directory behind.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "none"));
}

TEST(Fat32Tools, DosfstoolsAndMtoolsAcceptTheFormat) {
    if (!have_program("fsck.fat") || !have_program("mdir")) GTEST_SKIP() << "dosfstools or mtools missing";
    TempDir dir;
    const std::string disk = (dir.path / "disk.img").string();
    const std::string partition = (dir.path / "partition.img").string();
    struct Case {
        u64 size;
        const char* summary;  // the volume label counts as a file using the root's cluster
    };
    for (const auto& [size, summary] :
         {Case{64 * MiB, ": 1 files, 1/127006 clusters\n"}, Case{256 * MiB, ": 1 files, 1/130044 clusters\n"}}) {
        {
            // The second pass uses the same path, so create_sparse must also cope with an image
            // that exists already.
            auto made = create_sparse(disk, size);
            ASSERT_EQ(format(std::get<Store>(made), "mirlet"), std::nullopt);
        }
        // fsck.fat looks at a file system, not a partitioned disk: check the partition alone.
        ASSERT_EQ(run("dd if='" + disk + "' of='" + partition + "' bs=1M skip=1 conv=sparse"), 0);
        const std::string fsck = output_of("fsck.fat -n '" + partition + "'");
        EXPECT_NE(fsck.find(summary), std::string::npos) << fsck;
        EXPECT_EQ(std::count(fsck.begin(), fsck.end(), '\n'), 2) << fsck;  // version and summary, no warnings
        EXPECT_EQ(run("fsck.fat -n '" + partition + "'"), 0) << fsck;
        // The @@1M suffix makes mtools look for the file system 1 MiB into the image, which is
        // sector 2048, where the partition begins.
        const std::string listing = output_of("MTOOLS_SKIP_CHECK=1 mdir -i '" + disk + "@@1M' ::");
        EXPECT_NE(listing.find("Volume in drive : is MIRLET"), std::string::npos) << listing;
        // mtools can write a file into it and read it back.
        std::ofstream(dir.path / "hello.txt") << "hello from the host\n";
        ASSERT_EQ(run("MTOOLS_SKIP_CHECK=1 mcopy -i '" + disk + "@@1M' '" + (dir.path / "hello.txt").string() + "' ::"),
                  0);
        EXPECT_EQ(output_of("MTOOLS_SKIP_CHECK=1 mtype -i '" + disk + "@@1M' ::hello.txt"), "hello from the host\n");
        // The partition copy dates from before mcopy changed the disk, so it has to be cut out
        // again before the second check.
        ASSERT_EQ(run("dd if='" + disk + "' of='" + partition + "' bs=1M skip=1 conv=sparse"), 0);
        EXPECT_EQ(run("fsck.fat -n '" + partition + "'"), 0) << output_of("fsck.fat -n '" + partition + "'");
    }
}

TEST(Fat32Tools, OpensAnImageMadeByMkfs) {
    if (!have_program("mkfs.fat")) GTEST_SKIP() << "dosfstools missing";
    TempDir dir;
    const std::string image = (dir.path / "mkfs.img").string();
    // mkfs.fat counts the size in 1024-byte blocks, so 65536 makes 64 MiB. The image has no
    // partition table, which puts the boot sector at offset 0.
    ASSERT_EQ(run("mkfs.fat -F 32 -n HOSTMADE -C '" + image + "' 65536"), 0);
    auto opened = open(image);
    ASSERT_TRUE(std::holds_alternative<Store>(opened));
    const Store& store = std::get<Store>(opened);
    // The last sector carries no footer cookie, so the whole file counts as the disk.
    EXPECT_EQ(store.size(), 64 * MiB);
    const auto boot = store.read(0, 512);
    EXPECT_EQ(std::string(boot.begin() + 82, boot.begin() + 90), "FAT32   ");
    EXPECT_EQ(std::string(boot.begin() + 71, boot.begin() + 82), "HOSTMADE   ");
    EXPECT_EQ(boot[510], 0x55);
}

}  // namespace
}  // namespace quillan::fat32
