// The USB drive from the guest's side and the user's: a guest that drives the host controller
// as a host driver does and reads and writes the drive, the files of the transfer folder on
// the drive and back, and a run killed with SIGKILL.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "quillan/fatfile.h"

namespace {

using namespace testing_support;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Goes through unsigned bytes because the tests compare with values such as 0x02 and
// std::uint8_t(i * 7 + 3); as plain char, values from 0x80 up could come out negative and never
// match.
Bytes file_bytes(const fs::path& path) {
    const std::string text = slurp(path);
    return Bytes(text.begin(), text.end());
}

// Reads the image from the host through the library, with no emulator running, so it must be
// called after the run has ended. std::get throws when either open returned an error instead, so a
// damaged image fails the test rather than looking like an empty drive.
std::vector<std::string> drive_files(const fs::path& image) {
    auto store = quillan::fat32::open(image.string());
    auto volume = quillan::fatfile::Volume::open(std::get<quillan::fat32::Store>(std::move(store)));
    std::vector<std::string> names;
    for (const auto& entry : std::get<quillan::fatfile::Volume>(volume).list()) names.push_back(entry.name);
    return names;
}

// Runs the same command twice in one directory. The second run depends on the drive and folder the
// first one left behind, so nothing may be cleaned up between them.
TEST(UsbDiskProgram, EnumeratesTheDriveAndMovesFilesBothWays) {
    ScratchDir dir;
    fs::create_directory(dir.path / "transfer");
    // 17 bytes for the first line and 12 for the second, newlines included: the 29 bytes the guest
    // reports below for REPORT~1.TXT.
    std::ofstream(dir.path / "transfer" / "report.txt") << "Quarterly report\nsecond line\n";
    // Neither this nor the folder below may reach the drive; the exact list from drive_files
    // further down would show them.
    std::ofstream(dir.path / "transfer" / ".hidden") << "not copied";
    fs::create_directory(dir.path / "transfer" / "sub");
    const std::vector<std::string> args{guest_image("usbdisk"), "--free-run", "--no-status",  "--mute",
                                        "--usb-disk",           "drive.vhd",  "--usb-folder", "transfer"};
    const Finished run = run_mirlet(args, dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    // Each line is searched for from the start of the output, so this proves presence, not order.
    // The figures hang together: 131072 blocks of 512 bytes are 64 MB, and blocks 1-2 are the 1024
    // bytes read back.
    for (const char* line : {
             "usb disk: 64 MB, formatted FAT32, drive.vhd\n",
             "  it is a fixed VHD, so Windows can mount it (needs administrator)\n",
             "usb disk: files go in transfer\n",
             "usb disk: report.txt copied to the drive.\n",
             "usbdisk: root hub descriptor A 0x00000102\n",
             "usbdisk: port 1 status 0x00010101: device connected\n",
             "usbdisk: port reset: enabled, status 0x00000103\n",
             "usbdisk: device descriptor: USB 1.10, endpoint 0 takes 64 bytes\n",
             "usbdisk: address 1, vendor 0x16c0, product 0x0001, 1 configuration\n",
             "usbdisk: interface class 0x08 subclass 0x06 protocol 0x50, endpoints 0x81 0x02\n",
             "usbdisk: manufacturer \"Velmarin\"\n",
             "usbdisk: product \"Mirlet Storage Card\"\n",
             "usbdisk: configured, max LUN 0\n",
             "usbdisk: an unknown request stalled\n",
             "usbdisk: INQUIRY: \"VelmarinMirlet Storage  1.00\"\n",
             "usbdisk: READ CAPACITY: 131072 blocks of 512 bytes (64 MB), status 0\n",
             "usbdisk: READ(10) block 0: status 0, signature 55aa, partition type 0x0c at block 2048\n",
             "usbdisk: boot sector file system \"FAT32   \"\n",
             "usbdisk: volume label \"MIRLET     \"\n",
             "usbdisk: WRITE(10) blocks 1-2: status 0\n",
             "usbdisk: read back: status 0, 1024 of 1024 bytes match\n",
             "usbdisk: READ(10) past the end: status 1, residue 1024\n",
             "usbdisk: REQUEST SENSE: key 0x05, asc 0x21\n",
             "usbdisk: before the transfer 100000 calls return 100000\n",
             "usbdisk: after reading block 3 over it 100000 calls return 200000 (status 0)\n",
             "usbdisk: file REPORT~1.TXT, 29 bytes: \"Quarterly report\"\n",
             "usbdisk: wrote GUEST.TXT in cluster 4: status 0\n",
             ", 0 failed\n",
             "usbdisk: frames moved on: yes\n",
             "usbdisk: done\n",
             "usb disk: GUEST.TXT copied from the drive.\n  in transfer\n",
         }) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out.substr(0, 6000);
    }
    EXPECT_EQ(run.err, "");
    // The image: a 64 MiB disk and its footer, with what the guest wrote.
    const Bytes image = file_bytes(dir.path / "drive.vhd");
    // 67108864 bytes of disk plus a 512-byte footer. An ASSERT, because the checks below index
    // into the image and count back from its end.
    ASSERT_EQ(image.size(), (64u << 20) + 512);
    EXPECT_EQ(std::string(image.end() - 512, image.end() - 504), "conectix");
    // Block 1 starts at byte 512. The pattern wraps at 256: i = 36 gives 255, i = 37 gives 262,
    // stored as 6. Blocks 1-2 lie between the partition table in block 0 and the partition at
    // block 2048, so the guest can overwrite them without harming the file system.
    for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(image[512 + i], std::uint8_t(i * 7 + 3)) << i;
    // The guest reads this block over code it has already called 100000 times. The sum then goes
    // from 100000 to 200000 only if the new instruction runs instead of the old one.
    EXPECT_EQ(image[3 * 512], 0x02);  // mov r0, #2
    EXPECT_EQ(slurp(dir.path / "transfer" / "GUEST.TXT"), "written by the guest over USB\n");
    EXPECT_EQ(slurp(dir.path / "transfer" / "report.txt"), "Quarterly report\nsecond line\n");
    // Compared unsorted: report.txt was copied in before the guest wrote GUEST.TXT. The host sees
    // the long name where the guest printed the short one.
    EXPECT_EQ(drive_files(dir.path / "drive.vhd"), (std::vector<std::string>{"report.txt", "GUEST.TXT"}));

    // A second start copies nothing in or out: everything is already there with the same bytes.
    const Finished again = run_mirlet(args, dir.path);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("usb disk: 64 MB, from drive.vhd\n"), std::string::npos) << again.out.substr(0, 2000);
    // With its spaces, this matches the messages for both directions, for one file or several.
    EXPECT_EQ(again.out.find(" copied "), std::string::npos) << again.out.substr(0, 2000);
    EXPECT_NE(again.out.find("usbdisk: file GUEST.TXT, 30 bytes: \"written by the guest over USB\"\n"),
              std::string::npos);
}

// A drive that cannot be used or a folder that cannot be made leaves the run going with status 0;
// only an image that cannot be created ends it with status 1.
TEST(UsbDiskProgram, BadDrivesAndSizes) {
    ScratchDir dir;
    std::ofstream(dir.path / "junk.vhd") << std::string(4096, 'x');
    const Finished junk = run_mirlet(
        {guest_image("hello"), "--free-run", "--no-status", "--mute", "--usb-disk", "junk.vhd", "--usb-folder", "t"},
        dir.path);
    EXPECT_EQ(junk.status, 0) << junk.err;
    EXPECT_NE(junk.err.find("usb disk: no partition table; leaving it alone\n"), std::string::npos) << junk.err;
    EXPECT_NE(junk.err.find("usb disk: cannot read it back: no partition table\n"), std::string::npos) << junk.err;
    // An image that is refused must stay byte for byte as it was, never formatted over.
    EXPECT_EQ(slurp(dir.path / "junk.vhd"), std::string(4096, 'x'));

    // A new drive's size is kept within 64 to 32768 MB (the files are sparse, so even the
    // largest costs nothing); an existing drive is never resized.
    struct Size {
        const char* asked;
        std::uintmax_t made_mb;
        const char* said;  // the "outside" line, or nothing
    };
    // Both limits exactly, which pass without a message, and one value beyond each, which is moved
    // to the nearest limit.
    for (const Size& size : {Size{"0", 64, "usb disk: 0 MB is outside 64-32768 MB, using 64\n"},
                             Size{"64", 64, nullptr}, Size{"32768", 32768, nullptr},
                             Size{"40000", 32768, "usb disk: 40000 MB is outside 64-32768 MB, using 32768\n"}}) {
        // The runs after the loop reopen size0.vhd and size64.vhd by these names.
        const std::string name = std::string("size") + size.asked + ".vhd";
        const Finished made = run_mirlet({guest_image("hello"), "--free-run", "--no-status", "--mute", "--usb-disk",
                                          name, "--usb-disk-mb", size.asked, "--usb-folder", "t"},
                                         dir.path);
        EXPECT_EQ(made.status, 0) << made.err;
        // Checks both ways: the warning appears when a size was changed and stays away when it was
        // not.
        EXPECT_EQ(made.out.find(" is outside ") != std::string::npos, size.said != nullptr) << made.out;
        if (size.said) {
            EXPECT_NE(made.out.find(size.said), std::string::npos) << made.out;
        }
        EXPECT_NE(made.out.find("usb disk: " + std::to_string(size.made_mb) + " MB, formatted FAT32, " + name + "\n"),
                  std::string::npos)
            << made.out;
        // The shift needs the 64-bit type: 32768 << 20 is 34359738368, too large for 32 bits.
        EXPECT_EQ(fs::file_size(dir.path / name), (size.made_mb << 20) + 512) << size.asked;
    }
    const Finished reopened = run_mirlet({guest_image("hello"), "--free-run", "--no-status", "--mute", "--usb-disk",
                                          "size0.vhd", "--usb-disk-mb", "1000", "--usb-folder", "t"},
                                         dir.path);
    EXPECT_NE(reopened.out.find("usb disk: 64 MB, from size0.vhd\n"), std::string::npos) << reopened.out;
    EXPECT_EQ(fs::file_size(dir.path / "size0.vhd"), (64u << 20) + 512);

    // A transfer folder that cannot be made: said at start, nothing copied either way, and the
    // run goes on with the drive attached.
    std::ofstream(dir.path / "a file") << "not a folder";
    const Finished no_folder = run_mirlet({guest_image("hello"), "--free-run", "--no-status", "--mute", "--usb-disk",
                                           "size64.vhd", "--usb-folder", "a file/transfer"},
                                          dir.path);
    EXPECT_EQ(no_folder.status, 0) << no_folder.err;
    EXPECT_EQ(no_folder.err, "usb disk: cannot make a file/transfer: Not a directory\n");
    EXPECT_EQ(no_folder.out.find(" copied "), std::string::npos) << no_folder.out;
    EXPECT_NE(no_folder.out.find("  device attached, address 0, 0 storage commands (not enumerated)"),
              std::string::npos)
        << no_folder.out;

    const Finished nowhere = run_mirlet(
        {guest_image("hello"), "--free-run", "--no-status", "--mute", "--usb-disk", "no/such/folder/d.vhd"}, dir.path);
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_EQ(nowhere.err, "mirlet: cannot create no/such/folder/d.vhd: No such file or directory\n");
}

// Killed in the middle of a run, nothing in the transfer folder is lost or half-written, and
// the drive still holds what was copied onto it.
TEST(UsbDiskProgram, KilledRunLosesNoHostFile) {
    ScratchDir dir;
    fs::create_directory(dir.path / "transfer");
    std::string big;
    // Makes 208890 bytes, which span 408 sectors. Numbered lines let a lost, repeated or misplaced
    // piece show up in the comparison.
    for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
    std::ofstream(dir.path / "transfer" / "big.txt") << big;
    std::ofstream(dir.path / "transfer" / "small.txt") << "small\n";
    const Finished run = run_mirlet(
        {guest_image("uart_rx"), "--mute", "--status", "st", "--usb-disk", "drive.vhd", "--usb-folder", "transfer"},
        dir.path, [&](pid_t pid) {
            // The status file shows that the run is under way. SIGKILL cannot be caught, so no
            // cleanup in the program runs afterwards.
            wait_for_file(dir.path / "st", std::chrono::seconds(60));
            kill(pid, SIGKILL);
        });
    // Also fails if the run ended by itself before the signal came.
    EXPECT_EQ(run.status, -1);
    EXPECT_EQ(slurp(dir.path / "transfer" / "big.txt"), big);
    EXPECT_EQ(slurp(dir.path / "transfer" / "small.txt"), "small\n");
    std::vector<std::string> left;
    // Lists everything in the folder, so a partial or temporary file left behind would show. The
    // iterator gives no fixed order, hence the sort.
    for (const auto& entry : fs::directory_iterator(dir.path / "transfer")) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"big.txt", "small.txt"}));
    std::vector<std::string> on_drive = drive_files(dir.path / "drive.vhd");
    std::sort(on_drive.begin(), on_drive.end());
    EXPECT_EQ(on_drive, (std::vector<std::string>{"big.txt", "small.txt"}));
}

}  // namespace
