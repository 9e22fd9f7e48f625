// The process scanner: which UTF-16 names it takes for executables, and its listing for
// kernel structures laid out in a small RAM.
#include "scan.h"
#include "ints.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

namespace app {
namespace {

using namespace ints;
using Bytes = std::vector<std::uint8_t>;

// Stores the text as little-endian UTF-16: character i goes to offset + 2 * i with a zero byte
// after it. The buffer grows when the text would not fit, but no ending 0 unit is written, so a
// terminator comes from the zeros already around the text or from the text itself.
void put_units(Bytes& bytes, std::size_t offset, const std::string& text) {
    if (bytes.size() < offset + 2 * text.size()) bytes.resize(offset + 2 * text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        bytes[offset + 2 * i] = std::uint8_t(text[i]);
        bytes[offset + 2 * i + 1] = 0;
    }
}

// Stores the value low byte first. Unlike put_units this does not grow the buffer, so offset + 4
// must not pass its end.
void put_word(Bytes& bytes, std::size_t offset, u32 value) {
    for (unsigned i = 0; i < 4; ++i) bytes[offset + i] = std::uint8_t(value >> (8 * i));
}

// With the default base a name at byte offset 8 is expected under 0x1008, so each expected key
// reads as 0x1000 plus the offset.
NameMap names_in(const Bytes& bytes, u32 base = 0x1000) {
    NameMap names;
    collect_names(bytes, base, names);
    return names;
}

TEST(CollectNames, WhatCountsAsAnExecutableName) {
    struct Case {
        const char* what;
        std::size_t offset;
        std::string text;
        NameMap expected;
    };
    const Case cases[] = {
        {"a name at an even offset, letter case kept", 8, "NK.EXE", {{0x1008, "NK.EXE"}}},
        {"mixed case suffix", 8, "Quenrix.ExE", {{0x1008, "Quenrix.ExE"}}},
        {"the suffix alone", 8, ".exe", {}},
        {"a name that goes on after the suffix", 8, "nk.exe.old", {}},
        {"another suffix", 8, "coredll.dll", {}},
        {"a space and punctuation are printable", 8, "My App (1).exe", {{0x1008, "My App (1).exe"}}},
    };
    for (const Case& c : cases) {
        // The longest text, 14 units from offset 8, ends at byte 36, so zeros follow each name and
        // end it. That makes the rejected cases depend on their text and not on where the data
        // stops.
        Bytes bytes(64, 0);
        put_units(bytes, c.offset, c.text);
        EXPECT_EQ(names_in(bytes), c.expected) << c.what;
    }
}

TEST(CollectNames, OddOffsetsAreNeverTried) {
    Bytes bytes(64, 0);
    // From offset 9 the letters land in the high bytes: the unit at offset 8 reads as 0x4E00 and
    // the next as 0x4B00, neither of them printable. A scan that stepped by single bytes would
    // find the name at 0x1009.
    put_units(bytes, 9, "NK.EXE");
    EXPECT_EQ(names_in(bytes), NameMap{});
}

TEST(CollectNames, AUnitOutsideThePrintableRangeRejectsTheCandidate) {
    Bytes bytes(64, 0);
    // The units start at byte 8, so the second x is at 10, the N at 12 and the K at 14. Spoiling
    // the unit at 10 therefore leaves a name at 0x100C, and spoiling the N as well leaves one at
    // 0x100E. Both bytes of a unit have to be looked at, since the low byte of 0x014E alone is
    // still a printable N.
    put_units(bytes, 8, "xxNK.EXE");
    bytes[10] = 0x01;  // the second unit; the name after it is found on its own
    bytes[11] = 0x01;
    EXPECT_EQ(names_in(bytes), (NameMap{{0x100C, "NK.EXE"}}));
    bytes[13] = 0x01;  // the N becomes 0x014E: what follows it is the name now
    EXPECT_EQ(names_in(bytes), (NameMap{{0x100E, "K.EXE"}}));
}

TEST(CollectNames, ALongRunIsFoundOnceUnderItsLast64Units) {
    const std::string run = std::string(66, 'a') + ".exe";  // 70 units
    // One zero unit on each side isolates the run. Of its 70 units the last 64 begin at unit 6,
    // which is byte 2 + 12 = 14, so the key is 0x100E and the text is 60 letters plus the suffix.
    // The starts before that are too long, and the later ones must not be listed as names of their
    // own.
    Bytes bytes(2 + 2 * run.size() + 2, 0);
    put_units(bytes, 2, run);
    EXPECT_EQ(names_in(bytes), (NameMap{{0x1000 + 2 + 12, run.substr(6)}}));
}

TEST(CollectNames, ANameRightAtTheEndOfTheData) {
    // The buffer starts empty and grows to exactly 12 bytes, so no 0 unit follows the name: the
    // end of the data has to end it just as well.
    Bytes bytes;
    put_units(bytes, 0, "NK.EXE");
    EXPECT_EQ(names_in(bytes), (NameMap{{0x1000, "NK.EXE"}}));
    EXPECT_EQ(names_in(Bytes{'a', 0}), NameMap{});  // shorter than three bytes
}

TEST(CollectNames, AddressesWrapRoundTheTop) {
    Bytes bytes(32, 0);
    put_units(bytes, 16, "NK.EXE");
    // 0xFFFFFFF8 + 16 is 0x100000008, which 32-bit address arithmetic cuts to 0x00000008.
    EXPECT_EQ(names_in(bytes, 0xFFFFFFF8), (NameMap{{0x00000008, "NK.EXE"}}));
}

std::string listing(const Bytes& ram, const Bytes& flash, u32 process_id) {
    std::ostringstream out;
    scan_processes(out, ram, flash, process_id);
    return out.str();
}

TEST(ScanProcesses, NoNamesAnywhere) {
    // The flash is filled with 0xFF, as erased flash reads, and must yield no names either. The
    // second listing has a RAM shorter than one 32-bit word and no flash at all, so loops over
    // words must cope with sizes below four. Its process id is not 0, which adds the closing
    // section; the slot is the id shifted right by 25, so 0x02000000 gives 1.
    EXPECT_EQ(listing(Bytes(256, 0), Bytes(256, 0xFF), 0),
              "\nexecutable names resident in RAM (0):\n"
              "\nWindows CE processes found in memory (0 name strings known):\n"
              "  no process structure referenced any of them\n"
              "  current FCSE pid 0x00000000 -> slot 0\n");
    EXPECT_EQ(listing(Bytes(2, 0), Bytes{}, 0x02000000),
              "\nexecutable names resident in RAM (0):\n"
              "\nWindows CE processes found in memory (0 name strings known):\n"
              "  no process structure referenced any of them\n"
              "  current FCSE pid 0x02000000 -> slot 1\n"
              "\nstructures containing the current slot base 0x02000000:\n"
              "  none found with a name pointer nearby\n");
}

// A RAM laid out as a Windows CE kernel keeps its process table: each process record holds
// its slot base at +0x0C and a pointer to its name at +0x20.
struct KernelRam {
    Bytes ram = Bytes(0x1000, 0);
    Bytes flash = Bytes(0x100, 0xFF);
    // Names fill the upper half of the RAM and records belong below 0x800, so that neither
    // overwrites the other.
    static constexpr u32 kNames = 0x800;

    // Returns the address under which the kernel would see the name, ready to be stored in a
    // record. Offsets must leave a 0 unit between names: filesys.exe takes 22 bytes, so the tests'
    // steps of 0x20 are enough.
    u32 name(std::size_t offset, const std::string& text) {
        put_units(ram, kNames + offset, text);
        return kRamViewBase + kNames + u32(offset);
    }
    // The pointer lies 0x20 - 0x0C = 0x14 bytes after the slot base, which is the distance the
    // listing prints as +0x14.
    void process(std::size_t record, u32 slot_base, u32 name_address) {
        put_word(ram, record + 0x0C, slot_base);
        put_word(ram, record + 0x20, name_address);
    }
};

TEST(ScanProcesses, ProcessRecordsTheirSlotsAndTheCurrentOne) {
    KernelRam kernel;
    const u32 nk = kernel.name(0x00, "NK.EXE");
    const u32 filesys = kernel.name(0x20, "filesys.exe");
    const u32 device = kernel.name(0x40, "device.exe");
    // A name in the ROM image, ended by a 0 unit: erased flash after it would reject it.
    put_units(kernel.flash, 0x10, std::string("shell.exe") + '\0');
    // The listing names the word that holds the pointer, not the start of the record: 0x100 + 0x20
    // gives struct field 0x96c00120, and 0x02000000 >> 25 gives slot 1.
    kernel.process(0x100, 0x02000000, nk);
    kernel.process(0x200, 0x04000000, filesys);
    kernel.process(0x300, 0x06000000, device);
    // Dropping the repeated pair applies to the process list alone. The closing section still
    // shows this record, at 0x96c0040c, next to the one at 0x96c0030c.
    kernel.process(0x400, 0x06000000, device);           // the same pair again: listed once
    kernel.process(0x500, 0x08000000, device);           // a different slot: listed
    // The nearest slot base is more than 64 bytes away, so the entry appears with base 0. The
    // flash name is counted among the 4 known strings but not among the 3 resident in RAM.
    put_word(kernel.ram, 0x620, kFlashViewBase + 0x10);  // a name in flash, no slot base near
    EXPECT_EQ(
        listing(kernel.ram, kernel.flash, 0x06000000),
        "\nexecutable names resident in RAM (3):\n"
        "  0x96c00800  NK.EXE\n"
        "  0x96c00820  filesys.exe\n"
        "  0x96c00840  device.exe\n"
        "\nWindows CE processes found in memory (4 name strings known):\n"
        "  NK.EXE                         struct field 0x96c00120  slot 1 (base 0x02000000)\n"
        "  filesys.exe                    struct field 0x96c00220  slot 2 (base 0x04000000)\n"
        "  device.exe                     struct field 0x96c00320  slot 3 (base 0x06000000)   <== current process\n"
        "  device.exe                     struct field 0x96c00520  slot 4 (base 0x08000000)\n"
        "  shell.exe                      struct field 0x96c00620  slot 0 (base 0x00000000)\n"
        "  current FCSE pid 0x06000000 -> slot 3\n"
        "\nstructures containing the current slot base 0x06000000:\n"
        "  0x96c0030c  slot base at +0x14, name \"device.exe\" via 0x96c00840\n"
        "  0x96c0040c  slot base at +0x14, name \"device.exe\" via 0x96c00840\n");
}

TEST(ScanProcesses, WithoutACurrentProcessOnlyItsLineFollows) {
    KernelRam kernel;
    kernel.process(0x100, 0x02000000, kernel.name(0, "NK.EXE"));
    const std::string text = listing(kernel.ram, kernel.flash, 0);
    // Matching the end of the text proves that the section on the current slot base is left out
    // when the process id is 0.
    EXPECT_TRUE(text.ends_with("(base 0x02000000)\n  current FCSE pid 0x00000000 -> slot 0\n")) << text;
}

TEST(ScanProcesses, TheSlotBaseWindowAndTheWordsThatQualify) {
    struct Case {
        const char* what;
        int at;  // offset of the candidate word from the name pointer at 0x100
        u32 value;
        u32 slot_base;
    };
    // The window runs from 64 bytes before the pointer up to, but not including, 64 bytes after
    // it. A word in it qualifies if it is a multiple of 0x02000000 and at most 0x42000000, which
    // is slot 33. A slot_base of 0 means that nothing qualified.
    const Case cases[] = {
        {"64 bytes before", -64, 0x0A000000, 0x0A000000},
        {"68 bytes before is outside", -68, 0x0A000000, 0},
        {"60 bytes after", 60, 0x0A000000, 0x0A000000},
        {"64 bytes after is outside", 64, 0x0A000000, 0},
        {"low bits set", -4, 0x0A000004, 0},
        {"the highest slot", -4, 0x42000000, 0x42000000},
        {"past the highest slot", -4, 0x44000000, 0},
    };
    for (const Case& c : cases) {
        KernelRam kernel;
        const u32 nk = kernel.name(0, "NK.EXE");
        put_word(kernel.ram, 0x100, nk);
        put_word(kernel.ram, 0x100 + c.at, c.value);
        // A candidate that fails does not drop the process: its line is still expected, with slot
        // 0 and base 0x00000000.
        const std::string line = "  NK.EXE                         struct field 0x96c00100  slot " +
                                 std::to_string(c.slot_base >> 25) + " (base 0x" +
                                 (std::ostringstream() << std::hex << std::setw(8) << std::setfill('0') << c.slot_base)
                                     .str() +
                                 ")\n";
        EXPECT_NE(listing(kernel.ram, kernel.flash, 0).find(line), std::string::npos) << c.what;
    }
}

TEST(ScanProcesses, ANameBeforeTheSlotBaseShowsANegativeDistanceAndIsQuoted) {
    KernelRam kernel;
    const u32 odd = kernel.name(0, "a\"b\\c.exe");
    put_word(kernel.ram, 0x100, odd);
    // The pointer at 0x100 lies 0x60 bytes before this word, and the distance -0x60 prints as a
    // 64-bit value, 0xffffffffffffffa0. This search reaches further than the 64 bytes of the
    // process list.
    put_word(kernel.ram, 0x160, 0x06000000);
    const std::string text = listing(kernel.ram, kernel.flash, 0x06000000);
    EXPECT_TRUE(
        text.ends_with("\nstructures containing the current slot base 0x06000000:\n"
                       "  0x96c00160  slot base at +0xffffffffffffffa0, name \"a\\\"b\\\\c.exe\" via 0x96c00800\n"))
        << text;
    // The old pointer has to go, or it would still match at 0x60 and hide the result for the one
    // at 0x64.
    put_word(kernel.ram, 0x100, 0);
    put_word(kernel.ram, 0xFC, odd);  // 0x64 before: outside the window
    EXPECT_TRUE(listing(kernel.ram, kernel.flash, 0x06000000).ends_with("  none found with a name pointer nearby\n"));
}

}  // namespace
}  // namespace app
