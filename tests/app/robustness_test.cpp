// What a careless or unlucky user can point `mirlet` at: outputs that are devices, folders or
// the user's own inputs, control files that cannot be removed, a status file that cannot be
// written, FIFOs and devices and huge files given as inputs. Each is run through the real
// program; none may destroy anything but the named output, hang, or end without a message.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

using testing_support::Finished;
using testing_support::guest_image;
using testing_support::run_mirlet;
using testing_support::ScratchDir;
using testing_support::slurp;

namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Everything in a folder: each entry's kind and, for files, contents. The program's own
// captured output files are left out.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (name == "stdout.txt" || name == "stderr.txt") continue;
        const auto status = entry.symlink_status();
        if (fs::is_symlink(status)) entries[name] = "link to " + fs::read_symlink(entry.path()).string();
        else if (fs::is_regular_file(status)) entries[name] = "file " + slurp(entry.path());
        else if (fs::is_directory(status)) entries[name] = "folder";
        else entries[name] = "other";
    }
    return entries;
}

bool is_character_device(const char* path) {
    struct stat status {};
    return ::stat(path, &status) == 0 && S_ISCHR(status.st_mode);
}

// The names in a folder that end in ".tmp", sorted.
std::vector<std::string> temporary_files(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().ends_with(".tmp")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void copy_guest(const std::string& name, const fs::path& to) { fs::copy_file(guest_image(name), to); }

// Outputs that would destroy something are refused before anything is read or written: the
// run does not start, and the folder (holding the user's inputs) is as it was.
struct RefusedOutput {
    const char* name;
    std::vector<std::string> args;  // run in a folder holding boot.bin, nk.bin, patches/p.nkp
    std::string message;
};

class RefusedOutputs : public testing::TestWithParam<RefusedOutput> {};

TEST_P(RefusedOutputs, EndWithStatusTwoAndTouchNothing) {
    ScratchDir dir;
    copy_guest("flashboot", dir.path / "boot.bin");
    copy_guest("kernel", dir.path / "nk.bin");
    fs::create_directory(dir.path / "patches");
    std::ofstream(dir.path / "patches" / "p.nkp") << "name: p\nbecause: b\nsignature: 00\nreplacement: 01\n";
    fs::create_directory(dir.path / "folder");
    fs::create_symlink("boot.bin", dir.path / "boot-link.bin");
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0644), 0);
    const auto before = snapshot(dir.path);

    Finished run = run_mirlet(GetParam().args, dir.path, {}, std::chrono::seconds(60));
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_EQ(run.err, "mirlet: " + GetParam().message + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(snapshot(dir.path), before);
    EXPECT_TRUE(is_character_device("/dev/null"));
    EXPECT_TRUE(is_character_device("/dev/full"));
}

const std::vector<std::string> kProvision = {"boot.bin", "--flash", "--nk", "nk.bin", "--free-run", "--cycles", "1000"};

std::vector<std::string> with(std::vector<std::string> args, std::initializer_list<std::string> more) {
    args.insert(args.end(), more);
    return args;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, RefusedOutputs,
    testing::Values(
        RefusedOutput{"status_is_a_device", with(kProvision, {"--status", "/dev/null"}),
                      "--status /dev/null is not a regular file; refusing to replace it"},
        RefusedOutput{"provision_is_a_device", with(kProvision, {"--no-status", "--provision", "/dev/full"}),
                      "--provision /dev/full is not a regular file; refusing to replace it"},
        RefusedOutput{"status_is_a_folder", with(kProvision, {"--status", "folder"}),
                      "--status folder is not a regular file; refusing to replace it"},
        RefusedOutput{"status_is_a_fifo", with(kProvision, {"--status", "fifo"}),
                      "--status fifo is not a regular file; refusing to replace it"},
        RefusedOutput{"provision_is_the_bootloader", with(kProvision, {"--no-status", "--provision", "boot.bin"}),
                      "--provision boot.bin is the same file as the bootloader boot.bin; refusing to overwrite it"},
        RefusedOutput{"provision_is_the_bootloader_by_another_name",
                      with(kProvision, {"--no-status", "--provision", "./folder/../boot-link.bin"}),
                      "--provision ./folder/../boot-link.bin is the same file as the bootloader boot.bin; refusing "
                      "to overwrite it"},
        RefusedOutput{"provision_is_the_kernel", with(kProvision, {"--no-status", "--provision", "nk.bin"}),
                      "--provision nk.bin is the same file as --nk nk.bin; refusing to overwrite it"},
        RefusedOutput{"status_is_a_patch_file", with(kProvision, {"--patches", "patches", "--status", "patches/p.nkp"}),
                      "--status patches/p.nkp is the same file as the patch file patches/p.nkp; refusing to "
                      "overwrite it"},
        RefusedOutput{"status_is_the_saved_flash_image",
                      with(kProvision, {"--provision", "out.img", "--status", "./out.img"}),
                      "--status ./out.img is the same file as --provision out.img; each needs a file of its own"},
        RefusedOutput{"status_is_the_flash_image_booted",
                      {"--flash-image", "nk.bin", "--status", "nk.bin"},
                      "--status nk.bin is the same file as --flash-image nk.bin; refusing to overwrite it"},
        RefusedOutput{"empty_status_path", with(kProvision, {"--status", ""}), "--status needs a path"}),
    [](const auto& info) { return std::string(info.param.name); });

// A regular file as the output is still replaced whole, and an existing file named like the
// program's temporary file is not the program's to touch.
TEST(Outputs, RegularFilesAreReplacedAndNothingIsLeftBeside) {
    ScratchDir dir;
    std::ofstream(dir.path / "out.img") << "an old image";
    std::ofstream(dir.path / "out.img.tmp") << "the user's";
    Finished run = run_mirlet({guest_image("flashboot"), "--flash", "--nk", guest_image("kernel"), "--provision",
                               "out.img", "--status", "m.status", "--free-run", "--cycles", "100000"},
                              dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(fs::file_size(dir.path / "out.img"), std::uintmax_t{64} << 20);
    EXPECT_EQ(slurp(dir.path / "out.img.tmp"), "the user's");
    EXPECT_EQ(temporary_files(dir.path), (std::vector<std::string>{"out.img.tmp"}));
}

// A stop or reset file left by an earlier run is removed at start-up, so that it cannot stop
// the new run at once or reset its machine for ever; one that cannot be removed (here a folder
// with something in it) ends the start-up with the reason.
struct StaleControlFile {
    const char* name;
    const char* suffix;
    std::string consequence;
};

class StaleControlFiles : public testing::TestWithParam<StaleControlFile> {};

TEST_P(StaleControlFiles, AreRemovedOrEndTheStartUp) {
    const StaleControlFile& c = GetParam();
    ScratchDir dir;
    const std::string control = "m.status" + std::string(c.suffix);
    std::ofstream(dir.path / control) << "";
    Finished removed = run_mirlet({guest_image("spin"), "--status", "m.status", "--free-run"}, dir.path);
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_TRUE(contains(removed.out, "status: removed " + control + ", left by an earlier run\n")) << removed.out;
    EXPECT_TRUE(contains(removed.out, "stopped: spinning at")) << removed.out;
    EXPECT_FALSE(contains(removed.out, "[reset]")) << removed.out;
    EXPECT_FALSE(fs::exists(dir.path / control));

    fs::create_directories(dir.path / control / "inside");
    Finished stuck = run_mirlet({guest_image("spin"), "--status", "m.status", "--free-run"}, dir.path);
    EXPECT_EQ(stuck.status, 1);
    EXPECT_EQ(stuck.err, "mirlet: cannot remove " + control + ", left by an earlier run (Directory not empty); " +
                             c.consequence + "\n");
    EXPECT_FALSE(contains(stuck.out, "stopped:")) << stuck.out;
    EXPECT_TRUE(fs::exists(dir.path / control / "inside"));
}

INSTANTIATE_TEST_SUITE_P(
    ControlFiles, StaleControlFiles,
    testing::Values(StaleControlFile{"stop", ".stop", "it would stop the run as soon as it started"},
                    StaleControlFile{"reset", ".reset", "it would reset the machine over and over"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reset file that appears during the run and cannot be removed resets the machine once,
// says why it is passed over, and the run goes on until it is stopped.
TEST(ControlFiles, AResetFileThatCannotBeRemovedResetsOnce) {
    ScratchDir dir;
    const auto status = dir.path / "m.status";
    Finished run = run_mirlet({guest_image("uart_rx"), "--mute", "--status", status.string()}, dir.path, [&](pid_t) {
        ASSERT_TRUE(testing_support::wait_for_file(status, std::chrono::seconds(30)));
        fs::create_directories(status.string() + ".reset/inside");
        // Long enough for several polls (four a guest second).
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        std::ofstream(status.string() + ".stop") << "";
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(count_of(run.out, "[reset]\n"), 1u) << run.out;
    EXPECT_EQ(run.err, "cannot remove " + status.string() +
                           ".reset: Directory not empty; it is obeyed once and then passed over until it has gone\n");
    EXPECT_TRUE(contains(run.out, "stopped: interrupted\n")) << run.out;
}

// A status file that cannot be written is reported once, with the reason, and the run goes on
// to its end; nothing is left behind.
TEST(ControlFiles, AStatusFileThatCannotBeWrittenIsReportedOnce) {
    ScratchDir dir;
    Finished run = run_mirlet(
        {guest_image("spin"), "--mute", "--status", "gone/m.status", "--free-run", "--cpu-mhz", "1"}, dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "status: cannot write gone/m.status: No such file or directory\n");
    EXPECT_TRUE(contains(run.out, "stopped: spinning at")) << run.out;
    // Written four times a guest second of 1 MHz, it failed several times, and said so once.
    EXPECT_EQ(temporary_files(dir.path), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir.path / "gone"));
}

// Inputs that are not regular files, or far larger than their kind can be, are refused at once
// with a message: never waited on, never read whole.
struct RefusedInput {
    const char* name;
    std::vector<std::string> args;  // run in a folder holding boot.bin, fifo, zero.nkp and big.nkp
    int status;
    std::string message;
};

class RefusedInputs : public testing::TestWithParam<RefusedInput> {};

TEST_P(RefusedInputs, EndWithAMessageAndNeverBlock) {
    ScratchDir dir;
    copy_guest("flashboot", dir.path / "boot.bin");
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0644), 0);
    for (const char* folder : {"fifo-patches", "zero-patches", "big-patches"}) fs::create_directory(dir.path / folder);
    ASSERT_EQ(::mkfifo((dir.path / "fifo-patches" / "a.nkp").c_str(), 0644), 0);
    fs::create_symlink("/dev/zero", dir.path / "zero-patches" / "a.nkp");
    std::ofstream(dir.path / "big-patches" / "a.nkp") << "name: big\n";
    fs::resize_file(dir.path / "big-patches" / "a.nkp", std::uintmax_t{3} << 30);  // sparse

    Finished run = run_mirlet(GetParam().args, dir.path, {}, std::chrono::seconds(60));
    EXPECT_EQ(run.status, GetParam().status) << run.out;
    // The registry step may have spoken before the patch step; the message is the last line.
    const std::string message = "mirlet: " + GetParam().message + "\n";
    ASSERT_GE(run.err.size(), message.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - message.size()), message) << run.err;
    EXPECT_FALSE(contains(run.out, "stopped:")) << run.out;
}

const std::vector<std::string> kFlash = {"boot.bin", "--flash", "--no-status", "--free-run", "--cycles", "1000"};

INSTANTIATE_TEST_SUITE_P(
    Inputs, RefusedInputs,
    testing::Values(RefusedInput{"fifo_bootloader", {"fifo", "--no-status"}, 1, "cannot read fifo: not a regular file"},
                    RefusedInput{"fifo_kernel", with(kFlash, {"--nk", "fifo"}), 1, "fifo: not a regular file"},
                    RefusedInput{"fifo_flash_image",
                                 {"--flash-image", "fifo", "--no-status"},
                                 1,
                                 "cannot read fifo: not a regular file"},
                    RefusedInput{"fifo_debug_script",
                                 {"boot.bin", "--no-status", "--debug", "fifo"},
                                 1,
                                 "cannot read fifo: not a regular file"},
                    RefusedInput{"device_flash_image",
                                 {"--flash-image", "/dev/zero", "--no-status"},
                                 1,
                                 "cannot read /dev/zero: not a regular file"},
                    RefusedInput{"fifo_patch_file", with(kFlash, {"--patches", "fifo-patches"}), 2,
                                 "cannot read fifo-patches/a.nkp: not a regular file"},
                    RefusedInput{"patch_file_leading_to_dev_zero", with(kFlash, {"--patches", "zero-patches"}), 2,
                                 "cannot read zero-patches/a.nkp: not a regular file"},
                    RefusedInput{"huge_patch_file", with(kFlash, {"--patches", "big-patches"}), 2,
                                 "cannot read big-patches/a.nkp: the file is larger than 1048576 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// A patch whose one-byte signature matches most of an erased flash is applied everywhere, and
// its report line lists a few places and counts the rest.
TEST(Inputs, APatchMatchingMillionsOfPlacesGetsAShortReportLine) {
    ScratchDir dir;
    fs::create_directory(dir.path / "patches");
    std::ofstream(dir.path / "patches" / "erased.nkp") << "name: erased\nbecause: it can\nreach: every\n"
                                                          "signature: ff\nreplacement: ff\n";
    Finished run = run_mirlet(
        {guest_image("flashboot"), "--flash", "--patches", "patches", "--no-status", "--free-run", "--cycles", "1000"},
        dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto at = run.out.find("  patched erased at 0x");
    ASSERT_NE(at, std::string::npos) << run.out;
    const std::string line = run.out.substr(at, run.out.find('\n', at) - at);
    EXPECT_LT(line.size(), 400u) << line;
    EXPECT_EQ(count_of(line, " and "), 16u) << line;
    EXPECT_TRUE(line.ends_with(" more, it can")) << line;
}

}  // namespace
