// Boots a stock Linux 6.1 kernel for the PXA27x (its own drivers, a device tree for this board
// and a busybox init script that prints lines starting with "LT:") through the real `mirlet`
// program, with hot code compiled and with every instruction interpreted. The kernel's page
// tables, exceptions, timers and console exercise the processor and the SoC the way any
// operating system written for the chip does, and the script's two digests (the same as on
// qemu-system-arm) show that its computations came out right.
#include <gtest/gtest.h>

#include <filesystem>

#include "linux_run.h"

using namespace testing_support;

namespace {

class LinuxBoot : public testing::TestWithParam<bool> {};

TEST_P(LinuxBoot, RunsTheInitScriptToTheEnd) {
    const bool compiled = GetParam();
    if (!std::filesystem::exists(linux_image()))
        GTEST_SKIP() << "no Linux image at " << linux_image() << "; the boot is not tried";
    ScratchDir dir;
    const Finished run = boot_linux(dir.path, {}, compiled);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "Booting Linux on physical CPU 0x0")) << run.out;
    // The stock pxa_dma driver found the controller it expects.
    EXPECT_TRUE(contains(run.out, "pxa-dma 40000000.dma-controller: initialized 32 channels on 75 requestors"))
        << run.out;
    EXPECT_TRUE(contains(run.out, "LT: init started")) << run.out;
    EXPECT_TRUE(contains(run.out, "LT: work a4f61d77592625a65d8260b2b5bc9623  -")) << run.out;
    EXPECT_TRUE(contains(run.out, "LT: sort ae8dab360b20988887fe2c48f37d81aa  -")) << run.out;
    EXPECT_TRUE(contains(run.out, "LT: got pxa27x")) << run.out;
    EXPECT_TRUE(contains(run.out, "LT: done")) << run.out;
    EXPECT_FALSE(contains(run.out, "Unable to handle kernel")) << run.out;
    EXPECT_FALSE(contains(run.out, "Kernel panic")) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Engines, LinuxBoot, testing::Values(true, false), engine_name);

}  // namespace
