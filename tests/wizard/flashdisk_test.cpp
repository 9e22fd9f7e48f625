/*
 * Builds small card images in memory, writes each to a scratch file and asks whether the wizard
 * takes it for a finished flash disk. A card counts as ready when its root directory holds a
 * folder called General, in capitals or not; a file of that name is not enough. The path to the
 * root runs from the partition table, through an extended partition if there is one, to the boot
 * sector, and from its fields to the directory. The second test breaks one step of that path at a
 * time and checks the reason given.
 */
#include "wizard/flashdisk.h"

#include <gtest/gtest.h>

#include <cstring>

#include "scratch.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using wizard_test::Scratch;
using wizard_test::write_file;

// Writes the low byte first, as the on-disk fields need: 512 becomes 00 02. The caller makes sure
// both bytes lie inside the image.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = v & 0xFF;
    b[at + 1] = v >> 8;
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
void sign(Bytes& image, std::size_t sector) {
    image[sector * 512 + 510] = 0x55;
    image[sector * 512 + 511] = 0xAA;
}
// Fills in one 16-byte entry of the table that starts at byte 446 of its sector, so slot 1 of
// sector 0 begins at byte 462. Only the type and the first sector are written; the length stays
// zero.
void partition(Bytes& image, std::size_t table_sector, int slot, std::uint8_t type, std::uint32_t first) {
    const std::size_t entry = table_sector * 512 + 446 + 16 * slot;
    image[entry + 4] = type;
    put32(image, entry + 8, first);
}

enum class Fat { none, fat16, fat32 };
enum class Layout { primary, extended, extended_then_primary };

struct Entry {
    const char* name;  // 11 characters, padded
    std::uint8_t attributes;
};

// The long-name value contains the label bit, 0x08, and lacks the folder bit, 0x10.
constexpr std::uint8_t kDir = 0x10, kFile = 0x20, kLabel = 0x08, kLongName = 0x0F;

// A small card image laid out as the machine does it: a partition table (the volume inside an
// extended partition, or a plain primary one), one FAT volume at sector 64 of the card, and a
// root directory holding `entries`.
Bytes card(Layout layout, Fat fat, const std::vector<Entry>& entries) {
    constexpr std::uint8_t sectors_per_cluster = 4;
    constexpr std::size_t kVolume = 64, kReserved = 4, kFatSectors = 8, kFats = 2;
    Bytes image(512 * 512, 0);
    sign(image, 0);
    switch (layout) {
    case Layout::primary: partition(image, 0, 0, 0x0B, kVolume); break;
    case Layout::extended:
        partition(image, 0, 0, 0x0F, 16);
        sign(image, 16);
        // A volume inside an extended partition is placed relative to the sector of its own table:
        // 16 + 48 = 64.
        partition(image, 16, 0, fat == Fat::fat16 ? 0x06 : 0x0B, kVolume - 16);
        break;
    case Layout::extended_then_primary:
        // An extended partition with nothing inside, then the volume as a primary one.
        partition(image, 0, 0, 0x05, 16);
        // Signed but without entries, so the search must give up here and go on to slot 1 of the
        // first table.
        sign(image, 16);
        partition(image, 0, 1, 0x0B, kVolume);
        break;
    }
    // Leaves the partition pointing at a sector of zeros, as on a card that was divided but never
    // formatted.
    if (fat == Fat::none) return image;
    const std::size_t boot = kVolume * 512;
    sign(image, kVolume);
    put16(image, boot + 11, 512);
    image[boot + 13] = sectors_per_cluster;
    put16(image, boot + 14, kReserved);
    image[boot + 16] = kFats;
    // The first sector after the FATs: 64 + 4 + 2 * 8 = 84. On FAT16 the root directory starts
    // here; on FAT32 this is cluster 2.
    std::size_t root = boot + (kReserved + kFats * kFatSectors) * 512;
    if (fat == Fat::fat16) {
        // The count of root entries. FAT32 leaves this field and the 16-bit FAT size at zero, and
        // has its FAT size at offset 36 instead.
        put16(image, boot + 17, 64);
        put16(image, boot + 22, kFatSectors);
    } else {
        put32(image, boot + 36, kFatSectors);
        put32(image, boot + 44, 3);  // the root is in cluster 3, after a cluster of something else
        // Clusters are numbered from 2, so cluster 3 lies one cluster, 4 sectors, further on, at
        // sector 88. A reader that ignored the root cluster field would look at sector 84 and find
        // nothing.
        root += 1 * sectors_per_cluster * 512;
    }
    for (const Entry& e : entries) {
        // Copies exactly 11 bytes instead of stopping at a zero, because some of the names below
        // contain zero bytes.
        std::memcpy(&image[root], e.name, 11);
        image[root + 11] = e.attributes;
        // The image began as zeros, so the slot after the last entry acts as the end mark.
        root += 32;
    }
    return image;
}

struct Case {
    const char* what;
    Bytes image;
    bool ready;
    std::vector<std::string> names;  // empty when the root cannot be read
};

TEST(FlashDisk, Table) {
    // The literal is split because the E after the escape is itself a hex digit and would be read
    // as part of it. A first byte of 0xE5 marks a deleted entry.
    const std::vector<Entry> deleted_general = {
        {"\xE5"
         "ENERAL    ",
         kDir}};
    const Case cases[] = {
        {"an all-zero card", Bytes(512 * 512, 0), false, {}},
        {"a card shorter than a sector", Bytes(100, 0), false, {}},
        {"an empty file", Bytes(), false, {}},
        {"an unformatted extended partition", card(Layout::extended, Fat::none, {}), false, {}},
        {"a FAT32 card with General", card(Layout::extended, Fat::fat32, {{"GENERAL    ", kDir}}), true, {"GENERAL"}},
        {"a FAT16 card with General", card(Layout::extended, Fat::fat16, {{"General    ", kDir}}), true, {"General"}},
        {"a primary FAT32 partition",
         card(Layout::primary, Fat::fat32, {{"MYDISK     ", kLabel}, {"GENERAL    ", kDir}}),
         true,
         {"GENERAL"}},
        {"an empty extended partition before the volume",
         card(Layout::extended_then_primary, Fat::fat32, {{"GENERAL    ", kDir}}),
         true,
         {"GENERAL"}},
        {"General as a file with an extension",
         card(Layout::extended, Fat::fat32, {{"GENERAL TXT", kFile}}),
         false,
         {"GENERAL.TXT"}},
        {"General as a file", card(Layout::extended, Fat::fat32, {{"GENERAL    ", kFile}}), false, {"GENERAL"}},
        {"a deleted General", card(Layout::extended, Fat::fat32, deleted_general), false, {}},
        {"entries after the end mark are not read",
         card(Layout::extended, Fat::fat32, {{"DOCS       ", kDir}, {"\0          ", 0}, {"GENERAL    ", kDir}}),
         false,
         {"DOCS"}},
        {"long names and labels are skipped",
         card(
             Layout::extended, Fat::fat16,
             {{"AG\0E\0N\0E\0R\0", kLongName}, {"CARD       ", kLabel}, {"MY FILE DOC", kFile}, {"GENERAL    ", kDir}}),
         true,
         {"MY FILE.DOC", "GENERAL"}},
    };
    Scratch scratch;
    for (const Case& c : cases) {
        const auto path = scratch.path / "FlashDisk.img";
        write_file(path, c.image);
        EXPECT_EQ(wizard::is_ready(path), c.ready) << c.what;
        // Reading the root of a card without a usable volume throws, so rows with no names end
        // with the readiness check.
        if (c.names.empty()) continue;
        EXPECT_EQ(wizard::RootDirectory(path).names(), c.names) << c.what;
    }
    EXPECT_FALSE(wizard::is_ready(scratch.path / "missing.img"));
}

// The reasons a card is not ready yet, for the cases that have one.
TEST(FlashDisk, NotReadyReasons) {
    struct Reason {
        const char* what;
        Bytes image;
        const char* reason;
    };
    Bytes no_volume = card(Layout::primary, Fat::none, {});
    // Overwrites the only entry with zeros, which leaves a signed table that lists nothing.
    partition(no_volume, 0, 0, 0, 0);
    Bytes cut_short = card(Layout::extended, Fat::fat32, {});
    // Cluster 1000 would start at sector 84 + 998 * 4 = 4076, while the image has 512 sectors.
    put32(cut_short, 64 * 512 + 44, 1000);  // a root cluster past the end of the image
    Bytes bad_root = card(Layout::extended, Fat::fat32, {});
    // The first data cluster is number 2, so 1 would point in front of the data area.
    put32(bad_root, 64 * 512 + 44, 1);
    Bytes no_sectors = card(Layout::extended, Fat::fat32, {});
    // Zero bytes per sector, with the boot sector's signature left in place, so the failure comes
    // from the geometry.
    put16(no_sectors, 64 * 512 + 11, 0);
    const Reason reasons[] = {
        {"an all-zero card", Bytes(512 * 512, 0), "no boot signature"},
        {"an empty partition table", no_volume, "no volume in the partition table"},
        {"an unformatted volume", card(Layout::extended, Fat::none, {}), "no volume where the partition says"},
        {"a boot sector without its geometry", no_sectors, "not formatted yet"},
        {"a root past the end of the image", cut_short, "the root directory is cut short"},
        {"a root cluster below 2", bad_root, "the root directory is not where a root can be"},
    };
    Scratch scratch;
    for (const Reason& r : reasons) {
        const auto path = scratch.path / "card.img";
        write_file(path, r.image);
        try {
            wizard::RootDirectory root(path);
            // Reached only when the constructor does not throw. The failure is recorded and the
            // remaining rows still run.
            ADD_FAILURE() << r.what << ": read as a volume";
        } catch (const wizard::NotReady& error) {
            EXPECT_STREQ(error.what(), r.reason) << r.what;
        }
    }
}

}  // namespace
