// Boots the project's own guest programs from RAM through the real `mirlet` program and checks
// how each run ends and what it printed.
#include <gtest/gtest.h>

#include <csignal>

#include "process.h"

using testing_support::Finished;
using testing_support::guest_image;
using testing_support::run_mirlet;
using testing_support::ScratchDir;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Boot, SpinProgramStopsSpinningWithItsRegisters) {
    ScratchDir dir;
    Finished run = run_mirlet({guest_image("spin"), "--free-run", "--no-status"}, dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "image  " + guest_image("spin") + "\n  base 0xa0000000  launch 0xa0000000"));
    EXPECT_TRUE(contains(run.out, "entering at physical 0xa0000000\n\n")) << run.out;
    // The address is cut off before its last two digits, so the program may spin at another place
    // near its start without breaking this check.
    EXPECT_TRUE(contains(run.out, "\n\n---- bring-up report ----\nstopped: spinning at 0xa00000")) << run.out;
    EXPECT_TRUE(contains(run.out, " for 2000001 instructions\n")) << run.out;
    // The values the program computes before it spins (see guest/programs/spin.S).
    EXPECT_TRUE(contains(run.out, "r3  0x0c0ffee0")) << run.out;
    EXPECT_TRUE(contains(run.out, "exceptions taken: none\n")) << run.out;
}

TEST(Boot, CycleBudgetEndsTheRun) {
    ScratchDir dir;
    // Free running and with no input, the hello program would not show by itself which limit ended
    // it; the stop reason checked below names the budget.
    Finished run = run_mirlet({guest_image("hello"), "--free-run", "--no-status", "--cycles", "1000"}, dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "stopped: cycle budget exhausted\nthe last ")) << run.out;
    EXPECT_FALSE(contains(run.out, "running until Ctrl-C")) << run.out;
    // The budget is checked before each step, so the run retires at least 1000 cycles and at
    // most one instruction more.
    const auto at = run.out.find(" cycles retired");
    ASSERT_NE(at, std::string::npos);
    // Steps back from the space before "cycles" to the one in front of the number, so the digits
    // between are cut out. If no space came before it, rfind would give npos, and npos + 1 wraps
    // to 0, the start of the text.
    const auto start = run.out.rfind(' ', at - 1) + 1;
    const unsigned long retired = std::stoul(run.out.substr(start, at - start));
    EXPECT_GE(retired, 1000u);
    EXPECT_LE(retired, 1010u);
}

TEST(Boot, AFailedWriteToStandardOutputIsNamedAndEndsTheProcess) {
    // One command line prints and exits without starting a machine, the other runs a guest, so
    // both ways out of the program must notice the failed write.
    const std::vector<std::string> command_lines = {
        "--help",
        guest_image("hello") + " --free-run --no-status --mute",
    };
    for (const std::string& arguments : command_lines) {
        ScratchDir dir;
        // Run in the scratch folder: a run makes the files it is told to keep (the serial EEPROM).
        const std::string command = "cd '" + dir.path.string() + "' && " + testing_support::mirlet_path() + " " +
                                    arguments + " > /dev/full 2> " + (dir.path / "err.txt").string();
        const int status = std::system(command.c_str());
        // std::system returns a wait status, not an exit code, so WEXITSTATUS has a meaning only
        // once WIFEXITED holds. If the shell reports a program killed by a signal, its code is 128
        // plus the signal number and the check for 1 fails.
        ASSERT_TRUE(WIFEXITED(status)) << arguments;
        EXPECT_EQ(WEXITSTATUS(status), 1) << arguments;
        // The comparison is for equality, so the failure must be reported once, with no further
        // complaint after it.
        EXPECT_EQ(testing_support::slurp(dir.path / "err.txt"),
                  "mirlet: cannot write to standard output: No space left on device\n")
            << arguments;
    }
}

TEST(Boot, ConsoleOutputReachesStandardOutput) {
    ScratchDir dir;
    Finished run = run_mirlet({guest_image("hello"), "--free-run", "--no-status"}, dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "Hello from the Mirlet guest.")) << run.out;
}

TEST(Boot, DemoAnswersItsMenuAndSleeps) {
    ScratchDir dir;
    // The input is two menu choices: 4 prints the processor line checked below, and 9 ends with
    // the farewell and the sleep.
    Finished run = run_mirlet({guest_image("demo"), "--free-run", "--no-status", "--input", "49"}, dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "Option? 4\nProcessor: main ID 0x69059153")) << run.out;
    // The last line is sent just before the guest sleeps and must not be lost with the run.
    // The run loop's listing follows at once, then the report.
    EXPECT_TRUE(contains(run.out, "Good night.\n\nFCSE slots scheduled (1 distinct):\n")) << run.out;
    // Sleep ends the run with status 0 instead of leaving it waiting, because no modelled device
    // could wake the guest.
    EXPECT_TRUE(contains(run.out,
                         "\n\n---- bring-up report ----\n"
                         "stopped: the guest entered CP14 power mode 3 (sleep).\n"
                         "                 The board powered itself down; nothing we model is a wake source.\n"))
        << run.out;
}

TEST(Boot, DebugScriptsBreakAndSummarise) {
    struct Case {
        const char* script;
        std::vector<std::string> shown;
        std::vector<std::string> not_shown;
    };
    // The first script breaks where the program spins. Its stop action ends the run at the first
    // arrival, so the summary shows 1 hit and the reason is "reached", not "spinning". The second
    // holds just a comment and must run as if no debugger were there.
    const Case cases[] = {
        {"# the spin program's last instruction\n0xa0000060 : regs, stop\n",
         {"debugger: 1 breakpoints from script.txt\n", "\n[break 0xa0000060 slot 0 hit 1]\n  r0  0x000013ba",
          "\nbreakpoints, and how often each was reached:\n  0xa0000060  1 hits\n", "stopped: reached 0xa0000060\n"},
         {}},
        // Without breakpoints there is nothing to summarise.
        {"# nothing to watch\n",
         {"debugger: 0 breakpoints from script.txt\n", "stopped: spinning at"},
         {"breakpoints, and how often each was reached"}},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        // The temporary stream is closed at the end of the statement, so the script is complete on
        // disk before the program starts.
        std::ofstream(dir.path / "script.txt") << c.script;
        Finished run = run_mirlet({guest_image("spin"), "--free-run", "--no-status", "--debug", "script.txt"},
                                  dir.path);
        ASSERT_EQ(run.status, 0) << run.err;
        for (const std::string& text : c.shown) EXPECT_TRUE(contains(run.out, text)) << c.script << run.out;
        for (const std::string& text : c.not_shown) EXPECT_FALSE(contains(run.out, text)) << c.script << run.out;
    }
}

TEST(Boot, BadDebugScriptEndsStartUp) {
    ScratchDir dir;
    std::ofstream(dir.path / "script.txt") << "\n0xa0000060 r0\n";
    Finished run = run_mirlet({guest_image("spin"), "--free-run", "--no-status", "--mute", "--debug", "script.txt"},
                              dir.path);
    EXPECT_EQ(run.status, 1);
    // Equality shows that this one line is all the program writes to standard error.
    EXPECT_EQ(run.err, "mirlet: script.txt: line 2: \"r0\" is not key=value\n");
    Finished missing = run_mirlet({guest_image("spin"), "--no-status", "--mute", "--debug", "none.txt"}, dir.path);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "mirlet: cannot read none.txt: No such file or directory\n");
}

// A program that never stops by itself: the uart_rx program waits for typed text. Held to
// real time, so a stop request must arrive while it runs.
TEST(Boot, StopFileEndsTheRunCleanly) {
    ScratchDir dir;
    const auto status = dir.path / "m.status";
    Finished run = run_mirlet({guest_image("uart_rx"), "--status", status.string()}, dir.path, [&](pid_t) {
        // Once the status file exists the run is under way, so the stop request made next meets a
        // running machine. The wait is limited to 30 seconds so that a failed start cannot hang
        // the test.
        ASSERT_TRUE(testing_support::wait_for_file(status, std::chrono::seconds(30)));
        // Writing nothing is enough: opening the stream creates the file, and its presence is the
        // request.
        std::ofstream(status.string() + ".stop") << "";
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "status in " + status.string() + "; create " + status.string() +
                                      ".stop to end the run cleanly and save the disk\n"));
    EXPECT_TRUE(contains(run.out, "stopped: interrupted\n")) << run.out;
    // The program takes the request away with it, so a later run with the same status path does
    // not find an old one.
    EXPECT_FALSE(std::filesystem::exists(status.string() + ".stop"));
    const std::string text = testing_support::slurp(status);
    EXPECT_TRUE(contains(text, "cycles ")) << text;
    EXPECT_TRUE(contains(text, "\nguest_seconds ")) << text;
    EXPECT_TRUE(contains(text, "\naudio_seconds 0.0\n")) << text;
}

TEST(Boot, CtrlCEndsTheRunCleanly) {
    ScratchDir dir;
    const auto status = dir.path / "m.status";
    Finished run = run_mirlet({guest_image("uart_rx"), "--status", status.string()}, dir.path, [&](pid_t pid) {
        ASSERT_TRUE(testing_support::wait_for_file(status, std::chrono::seconds(30)));
        // The default action of SIGINT would kill the process; status 0 and the report below show
        // that the program handles it and finishes in the ordinary way.
        kill(pid, SIGINT);
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "stopped: interrupted\n")) << run.out;
}

TEST(Boot, ResetTriggerFileRestartsTheMachine) {
    ScratchDir dir;
    const auto status = dir.path / "m.status";
    Finished run = run_mirlet({guest_image("uart_rx"), "--status", status.string()}, dir.path, [&](pid_t) {
        ASSERT_TRUE(testing_support::wait_for_file(status, std::chrono::seconds(30)));
        const auto reset = status.string() + ".reset";
        std::ofstream(reset) << "";
        // The false asks for the opposite wait, until the file is gone, which is the sign that the
        // reset request was taken up.
        testing_support::wait_for_file(reset, std::chrono::seconds(30), false);
        // Gives the restarted guest time to print its greeting before the stop request. Without
        // the pause the run could end first, and the second greeting would be missing.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::ofstream(status.string() + ".stop") << "";
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.out, "[reset]\n")) << run.out;
    // The program starts over: its greeting appears twice.
    const auto first = run.out.find("uart_rx: start");
    ASSERT_NE(first, std::string::npos) << run.out;
    EXPECT_NE(run.out.find("uart_rx: start", first + 1), std::string::npos) << run.out;
}

struct BadStart {
    // Becomes the end of the test's name, so it must be unique in the list and made of letters,
    // digits and underscores.
    const char* name;
    std::vector<std::string> args;
    std::string file_contents;  // written to "image.bin" when not empty
    int status;
    // The whole of standard error, with its newline, not just a part of it.
    std::string message;
    std::uintmax_t grow_to = 0;  // when not 0, "image.bin" is extended to this size (sparse)
};

class BadStarts : public ::testing::TestWithParam<BadStart> {};

TEST_P(BadStarts, GiveOneLineAndStatus) {
    ScratchDir dir;
    const BadStart& c = GetParam();
    if (!c.file_contents.empty()) std::ofstream(dir.path / "image.bin", std::ios::binary) << c.file_contents;
    // resize_file needs an existing file, so a case that sets grow_to must also give
    // file_contents.
    if (c.grow_to != 0) std::filesystem::resize_file(dir.path / "image.bin", c.grow_to);
    Finished run = run_mirlet(c.args, dir.path);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.message);
}

// The length 7 keeps the zero bytes; as a C string the second part would be empty. The opening
// line is complete, so the file passes the check for the image format and fails later, where the
// data breaks off.
const std::string kTruncated = std::string("B000FF\n") + std::string("\x00\x00\x00\xa0\x10\x00\x00", 7);
const std::string kNotImage = "this is not a firmware image";

// Status 1 goes with a file that cannot be used, 2 with a wrong command line. The huge file has
// the same contents as not_b000ff but a different message, so its size is refused before its
// contents are judged. In bad_option_value there is no x.bin, yet the message is about the option:
// options are checked before the image is opened.
INSTANTIATE_TEST_SUITE_P(
    Images, BadStarts,
    ::testing::Values(
        BadStart{"missing", {"nothere.bin"}, "", 1, "mirlet: cannot read nothere.bin: No such file or directory\n"},
        BadStart{"not_b000ff", {"image.bin"}, kNotImage, 1, "mirlet: image.bin: not a B000FF Windows CE image\n"},
        BadStart{
            "truncated", {"image.bin"}, kTruncated, 1, "mirlet: image.bin: image ends in the middle of a record\n"},
        BadStart{"no_image", {"--free-run"}, "", 2, "mirlet: no image given; try --help\n"},
        // Far larger than any image could be: refused without being read whole.
        BadStart{"huge_file",
                 {"image.bin"},
                 kNotImage,
                 1,
                 "mirlet: cannot read image.bin: File too large\n",
                 std::uintmax_t{4} << 30},
        BadStart{"endless_stream", {"/dev/zero"}, "", 1, "mirlet: cannot read /dev/zero: not a regular file\n"},
        BadStart{"bad_option_value", {"x.bin", "--cycles", "ten"}, "", 2, "mirlet: --cycles needs a number\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
