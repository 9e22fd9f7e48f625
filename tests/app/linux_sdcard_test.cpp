// The stock Linux 6.1 kernel for the PXA27x with an SD card in the slot: its own pxamci driver
// probes for an SDIO card (which must time out), brings the memory card up (CMD8, ACMD41, CID,
// RCA, CSD, SCR, switch status, four-bit bus), reads its partition table by DMA, and the init
// script reads the first eight blocks of /dev/mmcblk0. Their digest is the digest of the image's
// first eight blocks, so the bytes went through the controller's FIFO and the DMA channels it
// paces into the kernel's memory intact, with compiled code running and with every step
// interpreted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "linux_run.h"

using namespace testing_support;

namespace {

namespace fs = std::filesystem;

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

class LinuxSdCard : public testing::TestWithParam<bool> {};

TEST_P(LinuxSdCard, TheKernelDetectsTheCardAndReadsIt) {
    const bool compiled = GetParam();
    if (!fs::exists(linux_image())) GTEST_SKIP() << "no Linux image at " << linux_image() << "; the boot is not tried";
    ScratchDir dir;
    const std::string image = card_image();
    std::ofstream(dir.path / "card.img", std::ios::binary) << image;
    const Finished run = boot_linux(dir.path, {"--sd-card", "card.img"}, compiled);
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
    for (const char* trouble : {"whilst initialising", "error -", "timeout", "timed out", "I/O error", "unable to",
                                "Unable to handle kernel", "Kernel panic"})
        EXPECT_FALSE(contains(run.out, trouble)) << trouble << run.out;
}

INSTANTIATE_TEST_SUITE_P(Engines, LinuxSdCard, testing::Values(true, false), engine_name);

}  // namespace
