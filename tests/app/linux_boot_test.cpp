// Boots a stock Linux 6.1 kernel for the PXA27x (its own drivers, a device tree for this board
// and a busybox init script that prints lines starting with "LT:") through the real `mirlet`
// program, with hot code compiled and with every instruction interpreted. The kernel's page
// tables, exceptions, timers and console exercise the processor and the SoC the way any
// operating system written for the chip does, and the script's two digests (the same as on
// qemu-system-arm) show that its computations came out right.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "process.h"

using testing_support::Finished;
using testing_support::run_mirlet;
using testing_support::ScratchDir;
using testing_support::slurp;

namespace {

std::filesystem::path linux_image() {
    return std::filesystem::path(MIRLET_SOURCE_DIR).parent_path() / "shared" / "linux-pxa27x" / "linux.bin";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Ctrl-C once the script has said it is done: after that the kernel only halts.
void interrupt_when_done(pid_t pid, const std::filesystem::path& out, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (contains(slurp(out), "LT: done")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGINT);
}

class LinuxBoot : public testing::TestWithParam<bool> {};

TEST_P(LinuxBoot, RunsTheInitScriptToTheEnd) {
    const bool compiled = GetParam();
    if (!std::filesystem::exists(linux_image()))
        GTEST_SKIP() << "no Linux image at " << linux_image() << "; the boot is not tried";
    ScratchDir dir;
    std::vector<std::string> args{linux_image().string(), "--free-run", "--no-status", "--mute",
                                  // far more than the boot needs: the run is ended at "LT: done"
                                  "--cycles", "4000000000", "--input", "pxa27x\r", "--input-after", "LT: ask"};
    if (!compiled) args.push_back("--no-compile");
    const auto limit = std::chrono::seconds(900);
    const Finished run = run_mirlet(
        args, dir.path, [&](pid_t pid) { interrupt_when_done(pid, dir.path / "stdout.txt", limit); }, limit);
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

INSTANTIATE_TEST_SUITE_P(Engines, LinuxBoot, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Compiled" : "Interpreted";
                         });

}  // namespace
