/*
 * Checks the disk footer in stages: first the cylinder, head and sector counts worked out from a
 * size, then the footer bytes that carry them, then the footer as stored behind a disk. The first
 * two tests hold their expected values as plain numbers, apart from the checksum, which is summed
 * again from the bytes. The later tests compare a stored footer with what footer() builds, and let
 * an outside program read it where one is installed.
 */
#include "quillan/vhd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "disk_tools.h"

namespace quillan::vhd {
namespace {

constexpr u64 MiB = 1u << 20;

// Reads a big-endian field, most significant byte first. At offset 56 the bytes 02 08 give 2 * 256
// + 8 = 520. A width above 8 would shift the leading bytes out of the result.
u64 be(const std::array<u8, kFooterSize>& f, std::size_t at, unsigned width) {
    u64 value = 0;
    for (unsigned i = 0; i < width; ++i) value = value << 8 | f[at + i];
    return value;
}

TEST(VhdGeometry, Table) {
    struct Row {
        u64 size;
        u16 cylinders;
        u8 heads;
        u8 sectors;
    };
    // Counts round down to whole cylinders, so a geometry can cover less than the disk: 256 MiB is
    // 524288 sectors, while 520 * 16 * 63 is 524160.
    for (const Row& row : {Row{256 * MiB, 520, 16, 63}, Row{64 * MiB, 963, 8, 17}, Row{10 * MiB, 301, 4, 17},
                           Row{32768 * MiB, 16448, 16, 255},  // past 65535x16x63 sectors
                           Row{4096 * MiB, 8322, 16, 63}, Row{1 * MiB, 30, 4, 17},
                           Row{200000 * MiB, 65535, 16, 255}}) {  // capped at 65535x16x255
        const Chs chs = geometry(row.size);
        EXPECT_EQ(chs.cylinders, row.cylinders) << row.size;
        EXPECT_EQ(chs.heads, row.heads) << row.size;
        EXPECT_EQ(chs.sectors_per_track, row.sectors) << row.size;
    }
}

TEST(VhdFooter, PublishedFixedDiskLayout) {
    const auto f = footer(256 * MiB);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 8), "conectix");
    EXPECT_EQ(be(f, 8, 4), 2u);
    EXPECT_EQ(be(f, 12, 4), 0x00010000u);
    EXPECT_EQ(be(f, 16, 8), ~u64{0});
    EXPECT_EQ(be(f, 24, 4), 0u);
    EXPECT_EQ(std::string(f.begin() + 28, f.begin() + 32), "mirl");
    EXPECT_EQ(be(f, 32, 4), 0x00010000u);
    EXPECT_EQ(std::string(f.begin() + 36, f.begin() + 40), "Wi2k");
    EXPECT_EQ(be(f, 40, 8), 256 * MiB);
    EXPECT_EQ(be(f, 48, 8), 256 * MiB);
    EXPECT_EQ(be(f, 56, 2), 520u);
    EXPECT_EQ(f[58], 16);
    EXPECT_EQ(f[59], 63);
    EXPECT_EQ(be(f, 60, 4), 2u);
    EXPECT_EQ(std::string(f.begin() + 68, f.begin() + 76), "MirletHD");
    EXPECT_EQ(be(f, 76, 8), 256 * MiB);
    EXPECT_TRUE(std::all_of(f.begin() + 84, f.end(), [](u8 b) { return b == 0; }));
    // The checksum: one's complement of the byte sum with the field itself zeroed.
    auto zeroed = f;
    std::fill(zeroed.begin() + 64, zeroed.begin() + 68, 0);
    u32 sum = 0;
    for (u8 b : zeroed) sum += b;
    EXPECT_EQ(be(f, 64, 4), u32(~sum));
}

TEST(VhdFooter, WrittenPastTheDiskAndHiddenOnReopen) {
    quillan::testing::TempDir dir("mirlet-vhd");
    const std::string path = (dir.path / "drive.vhd").string();
    {
        // The inner block ends the store's life before the file is measured and opened again
        // below.
        auto made = fat32::create_sparse(path, 64 * MiB);
        fat32::Store& store = std::get<fat32::Store>(made);
        ASSERT_EQ(fat32::format(store, "mirlet"), std::nullopt);
        ASSERT_EQ(write_footer(store), std::nullopt);
    }
    EXPECT_EQ(std::filesystem::file_size(path), 64 * MiB + 512);
    auto reopened = fat32::open(path);
    const fat32::Store& store = std::get<fat32::Store>(reopened);
    EXPECT_EQ(store.size(), 64 * MiB);
    std::ifstream in(path, std::ios::binary);
    // Reads straight from the file, since the store does not count these bytes as part of the
    // disk.
    in.seekg(std::streamoff(64 * MiB));
    std::array<char, 512> tail{};
    in.read(tail.data(), tail.size());
    const auto expected = footer(64 * MiB);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reinterpret_cast<const u8*>(tail.data())));

    // A memory store grows to take it.
    fat32::Store memory = fat32::Store::in_memory(10 * MiB);
    ASSERT_EQ(write_footer(memory), std::nullopt);
    EXPECT_EQ(memory.memory().size(), 10 * MiB + 512);
    EXPECT_EQ(memory.size(), 10 * MiB);
}

// QEMU's disk tool, a reader of the published format written by others, takes the image for a
// fixed VHD: it checks the footer's checksum (and refuses the file when one byte is off) and
// sizes the disk from the footer's cylinders, heads and sectors.
TEST(VhdFooter, QemuImgReadsItAsAFixedVhd) {
    if (!quillan::testing::have_program("qemu-img")) GTEST_SKIP() << "qemu-img missing";
    quillan::testing::TempDir dir("mirlet-vhd");
    struct Row {
        u64 size;
        u64 chs_bytes;
    };
    // The size by geometry is below the real one: 963 * 8 * 17 * 512 is 67055616 bytes, against
    // 67108864 for 64 MiB.
    for (const Row& row : {Row{64 * MiB, 963ull * 8 * 17 * 512}, Row{256 * MiB, 520ull * 16 * 63 * 512}}) {
        const std::string path = (dir.path / "drive.vhd").string();
        {
            auto made = fat32::create_sparse(path, row.size);
            ASSERT_EQ(write_footer(std::get<fat32::Store>(made)), std::nullopt);
        }
        const std::string info = quillan::testing::output_of("qemu-img info --output=json -f vpc '" + path + "'");
        // The comma closes the number, so a longer one starting with the same digits does not
        // match.
        EXPECT_NE(info.find("\"virtual-size\": " + std::to_string(row.chs_bytes) + ","), std::string::npos) << info;
        EXPECT_NE(info.find("\"format\": \"vpc\""), std::string::npos) << info;
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(std::streamoff(row.size + 59));  // sectors per track
        // Adding one to a single byte, 17 to 18 in the first row, changes the byte sum while the
        // stored checksum stays as it was.
        file.put(char(footer(row.size)[59] + 1));
        // Closing flushes the changed byte before the program reads the file again.
        file.close();
        EXPECT_NE(quillan::testing::run("qemu-img info -f vpc '" + path + "'"), 0) << "a bad checksum was accepted";
    }
}

}  // namespace
}  // namespace quillan::vhd
