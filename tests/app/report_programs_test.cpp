// The end of a run as a person bringing up firmware reads it: the process scan and the
// bring-up report of guest programs that exercise every section, compared whole with the
// texts kept in tests/app/golden. Each program runs twice, once with hot code compiled and
// once interpreting every instruction, and both runs must print the very same text.
//
// After a deliberate change to a program or to the report, run the tests with
// MIRLET_UPDATE_GOLDEN=1 to write the texts anew, and read the difference before committing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "process.h"

namespace {

using testing_support::Finished;
using testing_support::guest_image;
using testing_support::run_mirlet;
using testing_support::ScratchDir;
using testing_support::slurp;

struct GoldenProgram {
    const char* name;
    std::vector<std::string> args;
};

std::filesystem::path golden_path(const std::string& name) {
    return std::filesystem::path(MIRLET_SOURCE_DIR) / "tests" / "app" / "golden" / (name + ".txt");
}

// From the process scan, when there is one, or from the report's banner, to the end.
std::string end_of_run(const std::string& out) {
    std::size_t start = out.find("\nexecutable names resident in RAM (");
    if (start == std::string::npos) start = out.find("\n\n---- bring-up report ----\n");
    return start == std::string::npos ? std::string() : out.substr(start);
}

std::string run_program(const GoldenProgram& program, bool compile) {
    ScratchDir dir;
    std::vector<std::string> args{guest_image(program.name), "--free-run", "--no-status", "--no-sd-card",
                                  "--no-serial-eeprom",      "--mute"};
    args.insert(args.end(), program.args.begin(), program.args.end());
    if (!compile) args.push_back("--no-compile");
    Finished run = run_mirlet(args, dir.path);
    EXPECT_EQ(run.status, 0) << run.err;
    return end_of_run(run.out);
}

class GoldenReports : public ::testing::TestWithParam<GoldenProgram> {};

TEST_P(GoldenReports, CompiledAndInterpretedRunsPrintTheKeptText) {
    const GoldenProgram& program = GetParam();
    const std::string compiled = run_program(program, true);
    const std::string interpreted = run_program(program, false);
    ASSERT_FALSE(compiled.empty());
    EXPECT_EQ(compiled, interpreted);
    const std::filesystem::path path = golden_path(program.name);
    if (std::getenv("MIRLET_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << compiled;
        GTEST_SKIP() << "wrote " << path;
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(compiled, slurp(path)) << "the end of the run differs from " << path;
}

// After the run: the WAV capture, then the process scan, then the report.
TEST(EndOfRun, TheScanComesAfterTheCaptureAndBeforeTheReport) {
    ScratchDir dir;
    Finished run = run_mirlet({guest_image("processes"), "--free-run", "--no-status", "--no-sd-card",
                               "--no-serial-eeprom", "--mute", "--wav", "out.wav", "--scan-processes"},
                              dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::size_t capture = run.out.find("audio: the guest played nothing, so out.wav was not written\n");
    const std::size_t scan = run.out.find("\nexecutable names resident in RAM (5):\n");
    const std::size_t report = run.out.find("\n\n---- bring-up report ----\n");
    ASSERT_NE(capture, std::string::npos) << run.out;
    ASSERT_NE(scan, std::string::npos) << run.out;
    ASSERT_NE(report, std::string::npos) << run.out;
    EXPECT_LT(capture, scan);
    EXPECT_LT(scan, report);
}

INSTANTIATE_TEST_SUITE_P(Programs, GoldenReports,
                         ::testing::Values(
                             // Calls, every exception, aborts under each kind of descriptor, the watched range,
                             // armed GPIOs, unimplemented registers, unmapped addresses, the board id.
                             GoldenProgram{"bringup", {"--watch-read", "0xa0300000", "16", "--board-id", "1a2"}},
                             // Five process slots and their names as the kernel keeps them, one name in flash.
                             GoldenProgram{"processes", {"--scan-processes"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
