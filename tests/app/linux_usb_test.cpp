// The stock Linux 6.1 kernel for the PXA27x with the USB drive on the host's port 1: its own
// ohci-pxa27x driver brings the controller up, the hub driver resets the port and enumerates
// the drive, usb-storage and the SCSI disk driver read its capacity and partition table, and
// the init script reads the first eight blocks of /dev/sda. Their digest is the digest of the
// image's first eight blocks, so the bytes went through the schedule engine's transfers into
// the kernel's memory intact, with compiled code running and with every step interpreted.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "process.h"

using testing_support::Finished;
using testing_support::run_mirlet;
using testing_support::ScratchDir;
using testing_support::slurp;

namespace {

namespace fs = std::filesystem;

fs::path linux_image() { return fs::path(MIRLET_SOURCE_DIR).parent_path() / "shared" / "linux-pxa27x" / "linux.bin"; }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The md5sum line (without its line end) of the first `bytes` bytes of a file, as the init script prints it.
std::string md5_of_start(const fs::path& path, std::size_t bytes) {
    const std::string command = "head -c " + std::to_string(bytes) + " '" + path.string() + "' | md5sum";
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
        ::pclose(pipe);
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

void interrupt_when_done(pid_t pid, const fs::path& out, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (contains(slurp(out), "LT: done")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGINT);
}

class LinuxUsb : public testing::TestWithParam<bool> {};

TEST_P(LinuxUsb, TheKernelEnumeratesTheDriveAndReadsIt) {
    const bool compiled = GetParam();
    if (!fs::exists(linux_image())) GTEST_SKIP() << "no Linux image at " << linux_image() << "; the boot is not tried";
    ScratchDir dir;
    fs::create_directory(dir.path / "transfer");
    std::ofstream(dir.path / "transfer" / "letter.txt") << "Dear Anna\n";
    std::vector<std::string> args{linux_image().string(), "--free-run", "--no-status", "--mute", "--cycles",
                                  "4000000000", "--input", "pxa27x\r", "--input-after", "LT: ask", "--usb-disk",
                                  "drive.vhd", "--usb-folder", "transfer"};
    if (!compiled) args.push_back("--no-compile");
    const auto limit = std::chrono::seconds(900);
    const Finished run = run_mirlet(
        args, dir.path, [&](pid_t pid) { interrupt_when_done(pid, dir.path / "stdout.txt", limit); }, limit);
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
    for (const char* trouble : {"HC died", "not written back", "frame counter not updating", "device not accepting",
                                "device descriptor read", "unable to enumerate", "I/O error", "Unable to handle kernel"})
        EXPECT_FALSE(contains(run.out, trouble)) << trouble << run.out;
}

INSTANTIATE_TEST_SUITE_P(Engines, LinuxUsb, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Compiled" : "Interpreted";
                         });

}  // namespace
