// The stock Linux 6.1 kernel for the PXA27x with the USB drive on the host's port 1: its own
// ohci-pxa27x driver brings the controller up, the hub driver resets the port and enumerates
// the drive, usb-storage and the SCSI disk driver read its capacity and partition table, and
// the init script reads the first eight blocks of /dev/sda. Their digest is the digest of the
// image's first eight blocks, so the bytes went through the schedule engine's transfers into
// the kernel's memory intact, with compiled code running and with every step interpreted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "linux_run.h"

using namespace testing_support;

namespace {

namespace fs = std::filesystem;

class LinuxUsb : public testing::TestWithParam<bool> {};

TEST_P(LinuxUsb, TheKernelEnumeratesTheDriveAndReadsIt) {
    const bool compiled = GetParam();
    if (!fs::exists(linux_image())) GTEST_SKIP() << "no Linux image at " << linux_image() << "; the boot is not tried";
    ScratchDir dir;
    fs::create_directory(dir.path / "transfer");
    std::ofstream(dir.path / "transfer" / "letter.txt") << "Dear Anna\n";
    const Finished run = boot_linux(dir.path, {"--usb-disk", "drive.vhd", "--usb-folder", "transfer"}, compiled);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "usb disk: letter.txt copied to the drive.\n")) << run.out;
    // The console's lines end in CR LF.
    for (const char* line : {
             "pxa27x-ohci 4c000000.usb: irq 19, io mem 0x4c000000",
             "usb 1-1: new full-speed USB device number 2 using pxa27x-ohci",
             "usb-storage 1-1:1.0: USB Mass Storage device detected",
             "scsi 0:0:0:0: Direct-Access     Velmarin Mirlet Storage   1.00 PQ: 0 ANSI: 2",
             "sd 0:0:0:0: [sda] 131072 512-byte logical blocks: (67.1 MB/64.0 MiB)",
             "sd 0:0:0:0: [sda] Write Protect is off",
             " sda: sda1",
             "sd 0:0:0:0: [sda] Attached SCSI removable disk",
             // busybox's ls of /dev/mmcblk* /dev/sd*: the default SD card is there too
             "/dev/mmcblk0  /dev/sda      /dev/sda1",
             "LT: done",
             "  device attached, address 2, ",
         }) {
        EXPECT_TRUE(contains(run.out, line)) << line << run.out;
    }
    const std::string digest = md5_of_start(dir.path / "drive.vhd", 8 * 512);
    ASSERT_EQ(digest.size(), 35u) << digest;
    EXPECT_TRUE(contains(run.out, "LT: usb " + digest)) << digest << run.out;
    // The driver's watchdog finds nothing amiss with the controller.
    for (const char* trouble :
         {"HC died", "not written back", "frame counter not updating", "device not accepting", "device descriptor read",
          "unable to enumerate", "I/O error", "Unable to handle kernel"})
        EXPECT_FALSE(contains(run.out, trouble)) << trouble << run.out;
}

INSTANTIATE_TEST_SUITE_P(Engines, LinuxUsb, testing::Values(true, false), engine_name);

}  // namespace
