// The stock Linux 6.1 kernel for the PXA27x with an SD card in the slot: its own pxamci driver
// probes for an SDIO card (which must time out), brings the memory card up (CMD8, ACMD41, CID,
// RCA, CSD, SCR, switch status, four-bit bus), reads its partition table by DMA, and the init
// script reads the first eight blocks of /dev/mmcblk0. Their digest is the digest of the image's
// first eight blocks, so the bytes went through the controller's FIFO and the DMA channels it
// paces into the kernel's memory intact, with compiled code running and with every step
// interpreted.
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

// A 16 MiB card whose first blocks hold a pattern no block repeats, under an MBR with one Linux
// partition from block 2048 to the end.
std::string card_image() {
    std::string image(16u << 20, '\0');
    for (std::size_t i = 0; i < 64 * 512; ++i) image[i] = char(i * 131 + (i >> 9) * 17 + 5);
    const unsigned char entry[16] = {0, 0, 0, 0, 0x83, 0, 0, 0, 0x00, 0x08, 0, 0, 0x00, 0x78, 0, 0};
    for (std::size_t i = 0; i < 16; ++i) image[446 + i] = char(entry[i]);
    for (std::size_t i = 446 + 16; i < 510; ++i) image[i] = 0;
    image[510] = char(0x55);
    image[511] = char(0xAA);
    return image;
}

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

class LinuxSdCard : public testing::TestWithParam<bool> {};

TEST_P(LinuxSdCard, TheKernelDetectsTheCardAndReadsIt) {
    const bool compiled = GetParam();
    if (!fs::exists(linux_image())) GTEST_SKIP() << "no Linux image at " << linux_image() << "; the boot is not tried";
    ScratchDir dir;
    const std::string image = card_image();
    std::ofstream(dir.path / "card.img", std::ios::binary) << image;
    std::vector<std::string> args{linux_image().string(), "--free-run", "--no-status", "--mute", "--cycles",
                                  "4000000000", "--input", "pxa27x\r", "--input-after", "LT: ask", "--sd-card",
                                  "card.img"};
    if (!compiled) args.push_back("--no-compile");
    const auto limit = std::chrono::seconds(900);
    const Finished run = run_mirlet(
        args, dir.path, [&](pid_t pid) { interrupt_when_done(pid, dir.path / "stdout.txt", limit); }, limit);
    ASSERT_EQ(run.status, 0) << run.err;
    for (const char* line : {
             "mmc0: new SD card at address 0001",
             "mmcblk0: mmc0:0001 VIBEn 16.0 MiB",
             " mmcblk0: p1",
             "/dev/mmcblk0p1",
             "LT: done",
             "sd card: nothing written to it, leaving card.img alone",
         }) {
        EXPECT_TRUE(contains(run.out, line)) << line << run.out;
    }
    const std::string digest = md5_of_start(dir.path / "card.img", 8 * 512);
    ASSERT_EQ(digest.size(), 35u) << digest;
    EXPECT_TRUE(contains(run.out, "LT: mmc " + digest)) << digest << run.out;
    EXPECT_EQ(slurp(dir.path / "card.img"), image);
    // Nothing in the bring-up or the reads went wrong on the way.
    for (const char* trouble : {"whilst initialising", "error -", "timeout", "timed out", "I/O error",
                                "unable to", "Unable to handle kernel", "Kernel panic"})
        EXPECT_FALSE(contains(run.out, trouble)) << trouble << run.out;
}

INSTANTIATE_TEST_SUITE_P(Engines, LinuxSdCard, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Compiled" : "Interpreted";
                         });

}  // namespace
