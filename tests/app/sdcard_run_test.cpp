// The SD card from the guest's side and the user's: a guest that brings the card up and reads
// and writes it through the FIFOs and by DMA, the image file after a clean end and after a
// SIGKILL, and `mirlet` with no arguments running the machine home.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cardfile.h"
#include "home.h"
#include "process.h"

namespace {

using namespace testing_support;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// A block number, not a byte offset: the ticks begin at byte 4096 * 512, which is 2 MiB, so an
// image must be larger than that to hold any.
constexpr std::uint32_t kTickFirstBlock = 4096;

Bytes file_bytes(const fs::path& path) {
    const std::string text = slurp(path);
    return Bytes(text.begin(), text.end());
}

// The caller must make sure that four bytes are there. Each byte is widened to 32 unsigned bits
// before its shift, because a byte promoted to int and shifted by 24 could run into the sign bit.
std::uint32_t le32(const Bytes& bytes, std::size_t at) {
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
           std::uint32_t(bytes[at + 3]) << 24;
}

// The guest's fill pattern for its test blocks.
Bytes pattern(std::uint32_t count, std::uint32_t seed) {
    Bytes bytes(count);
    // The sum is cut to 8 bits. As i * 13 alone repeats every 256 bytes, i >> 8 is added to tell
    // the stretches apart: with seed 1, byte 0 is 1, byte 1 is 14 and byte 256 is 2. Blocks stored
    // in the wrong order therefore do not compare equal.
    for (std::uint32_t i = 0; i < count; ++i) bytes[i] = std::uint8_t(seed + i * 13u + (i >> 8));
    return bytes;
}

// Takes the 512-byte blocks from first up to first + count. Nothing checks the range, so the image
// must be known to reach that far.
Bytes blocks_of(const Bytes& image, std::uint32_t first, std::uint32_t count) {
    return Bytes(image.begin() + first * 512, image.begin() + (first + count) * 512);
}

// A tick record as the guest writes it, or nothing when the block holds something else.
bool is_tick(const Bytes& image, std::uint32_t n) {
    const std::size_t at = std::size_t(kTickFirstBlock + n) * 512;
    // Running out of image counts as no tick, which also ends the counting loop in ticks_in.
    if (at + 512 > image.size()) return false;
    // Words 2 to 127 depend on both the tick number and their own place, so a half-written block
    // or the body of another tick fails here. For tick 0, word 2 must be 0x5449434B ^ 2 =
    // 0x54494349.
    for (std::uint32_t i = 2; i < 128; ++i) {
        if (le32(image, at + 4 * i) != (0x5449434Bu ^ (n * 0x9E3779B9u) ^ i)) return false;
    }
    return le32(image, at) == 0x5449434Bu && le32(image, at + 4) == n;
}

bool is_zero_block(const Bytes& image, std::uint32_t block) {
    for (std::size_t i = 0; i < 512; ++i) {
        if (image[std::size_t(block) * 512 + i] != 0) return false;
    }
    return true;
}

// The ticks present in the image: they must be 0 to count - 1, every later tick block empty.
std::uint32_t ticks_in(const Bytes& image) {
    std::uint32_t count = 0;
    while (is_tick(image, count)) ++count;
    // Looks at no more than 64 blocks after the last good tick. If ticks 0 to 4 and 6 were present
    // but 5 missing, the count would be 5 and block 6 would fail the check. The expectation does
    // not stop the function, so the caller still gets the count.
    for (std::uint32_t n = count; kTickFirstBlock + n < image.size() / 512 && n < count + 64; ++n) {
        EXPECT_TRUE(is_zero_block(image, kTickFirstBlock + n)) << "tick block " << n << " after " << count;
    }
    return count;
}

// Block 1 holds a marker word and then the boot count; the four runs of test blocks start at 100,
// 101, 200 and 201. Each run has its own seed, so data that landed in the wrong run is noticed.
// The image must reach past block 204.
void expect_self_test_blocks(const Bytes& image, std::uint32_t boots) {
    EXPECT_EQ(le32(image, 512), 0x544F4F42u);
    EXPECT_EQ(le32(image, 516), boots);
    EXPECT_EQ(blocks_of(image, 100, 1), pattern(512, 1));
    EXPECT_EQ(blocks_of(image, 101, 3), pattern(3 * 512, 2));
    EXPECT_EQ(blocks_of(image, 200, 1), pattern(512, 3));
    EXPECT_EQ(blocks_of(image, 201, 4), pattern(4 * 512, 4));
}

double guest_seconds(const fs::path& status) {
    const std::string text = slurp(status);
    const auto at = text.find("guest_seconds ");
    // A status text without the field counts as 0 seconds, so the loops that poll this simply keep
    // waiting. The 14 added below is the length of the label with its space.
    if (at == std::string::npos) return 0;
    return std::strtod(text.c_str() + at + 14, nullptr);
}

TEST(SdCardProgram, BringsTheCardUpAndMovesBlocksBothWays) {
    ScratchDir dir;
    // Both runs share these arguments and the same working folder, so the second one meets the
    // card.img that the first one left.
    const std::vector<std::string> args{
        guest_image("sdcard"), "--free-run", "--no-status", "--mute",   "--sd-card", "card.img",
        "--sd-card-mb",        "8",          "--cycles",    "400000000"};
    const Finished first = run_mirlet(args, dir.path);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("sd card: 8 MB, blank, will be saved to card.img\n"), std::string::npos) << first.out;
    for (const char* line : {"sd: CID 004b5156 4942456e 10000000 01001201 after 2 ACMD41\n",
                             "sd: rca 1, 8 MiB, standard capacity, state 4\n", "sd: boot count 1\n",
                             "sd: single block through the FIFOs: ok\n", "sd: three blocks through the FIFOs: ok\n",
                             "sd: single block by DMA: ok\n", "sd: four blocks by DMA, read through the FIFOs: ok\n",
                             "sd: four blocks by DMA both ways: ok\n",
                             "sd: code loaded by DMA returns 2 (it returned 1 before)\n", "sd: tick 20\n"}) {
        EXPECT_NE(first.out.find(line), std::string::npos) << line << first.out.substr(0, 3000);
    }
    EXPECT_NE(first.out.find("sd card: card.img wrote "), std::string::npos) << first.out;
    const Bytes image = file_bytes(dir.path / "card.img");
    // This has to stop the test on a wrong size, because the block helpers below index the image
    // without checking.
    ASSERT_EQ(image.size(), 8u << 20);
    expect_self_test_blocks(image, 1);
    // Tick 20 was printed and the numbering starts at 0, so at least 21 records must be in the
    // file.
    EXPECT_GE(ticks_in(image), 21u);

    // The next run finds the image and counts a second boot.
    const Finished second = run_mirlet(args, dir.path);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("sd card: 8 MB, from card.img\n"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("sd: boot count 2\n"), std::string::npos) << second.out;
    // A count of 2 shows the card's content made the round trip: the guest read the saved 1 and
    // wrote its successor back to the file.
    expect_self_test_blocks(file_bytes(dir.path / "card.img"), 2);
}

TEST(SdCardProgram, TracesCommandsAndRegisterWrites) {
    ScratchDir dir;
    setenv("KQ_MMC", "", 1);
    setenv("KQ_MMC_REGS", "1", 1);
    const Finished run = run_mirlet({guest_image("sdcard"), "--free-run", "--no-status", "--mute", "--sd-card",
                                     "card.img", "--sd-card-mb", "1", "--cycles", "3000000"},
                                    dir.path);
    // Cleared before the first assertion that can leave the test, or a failure would keep tracing
    // switched on for later tests in this process.
    unsetenv("KQ_MMC");
    unsetenv("KQ_MMC_REGS");
    ASSERT_EQ(run.status, 0) << run.err;
    // The reply to command 8 carries its argument 0x000001aa back in the four bytes after the
    // command number. Command 0 has no reply in the SD protocol, so TIMEOUT is its normal outcome.
    for (const char* line :
         {"[mmc W    ARGL 0x38 = 0x000001aa]\n", "[mmc W   CMDAT 0x10 = 0x00000001]\n",
          "[mmc cmd  8 arg 0x000001aa cmdat 0x0001 -> 08 00 00 01 aa 01]\n",
          "[mmc cmd  0 arg 0x00000000 cmdat 0x0040 -> TIMEOUT]\n",
          "[mmc cmd 41 arg 0x40ff8000 cmdat 0x0003 -> 3f 80 ff 80 00 ff]\n", "[mmc W  TXFIFO 0x44 = "}) {
        EXPECT_NE(run.err.find(line), std::string::npos) << line << run.err.substr(0, 2000);
    }
    EXPECT_NE(run.out.find("\nMMC/SD: "), std::string::npos);
}

TEST(SdCardProgram, CardImagesThatCannotBeReadAreNeverReplaced) {
    ScratchDir dir;
    // A folder is a path that exists but cannot be read as a file. It must end the run with status
    // 1, and not be taken for a missing image that may be created blank.
    fs::create_directory(dir.path / "folder.img");
    const Finished run = run_mirlet({guest_image("sdcard"), "--free-run", "--no-status", "--mute", "--sd-card",
                                     "folder.img", "--cycles", "1000000"},
                                    dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "mirlet: cannot read folder.img: Is a directory\n");
    EXPECT_TRUE(fs::is_directory(dir.path / "folder.img"));
}

TEST(SdCardProgram, KilledBetweenFlushesLosesAtMostTheLastTwoSeconds) {
    ScratchDir dir;
    double seen = 0;
    const Finished run = run_mirlet(
        {guest_image("sdcard"), "--mute", "--status", "st", "--sd-card", "card.img", "--sd-card-mb", "8"}, dir.path,
        [&](pid_t pid) {
            // Guest time, not host time, decides: wait until the guest is 6.5 s in.
            for (int i = 0; i < 12000 && seen < 6.5; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                seen = guest_seconds(dir.path / "st");
            }
            // SIGKILL cannot be caught, so no closing write happens and the file holds just what
            // earlier flushes put there.
            kill(pid, SIGKILL);
        });
    EXPECT_EQ(run.status, -1);
    // If the wait ran out before 6.5 guest seconds, the tick count below would prove nothing, so
    // the test stops here.
    ASSERT_GE(seen, 6.5) << run.err;
    // Killed during a flush, the journal finishes it as the next start would.
    ASSERT_EQ(app::replay_card_journal((dir.path / "card.img").string()), std::nullopt);
    const Bytes image = file_bytes(dir.path / "card.img");
    ASSERT_EQ(image.size(), 8u << 20);
    expect_self_test_blocks(image, 1);
    // Four ticks a guest second from about the start; the flush at 4 s or later is on disk.
    EXPECT_GE(ticks_in(image), 4u * 4 - 2);
}

// ---- mirlet with no arguments -------------------------------------------------------------

// Runs mirlet with no arguments and this environment (HOME, PATH, DISPLAY...), in `cwd`.
Finished run_home(const std::map<std::string, std::string>& env, const fs::path& cwd,
                  std::function<void(pid_t)> while_running = {}) {
    // The five variables are saved and cleared first, so the run sees just those given in env and
    // nothing of the tester's own desktop. A further name used in env must join this list, or its
    // value would outlive the call.
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* name : {"HOME", "USERPROFILE", "PATH", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        // The one-character mark stands for a variable that was not set, which keeps it apart from
        // one set to an empty string when the values are put back.
        saved.emplace_back(name, value ? value : std::string("\x01"));
        unsetenv(name);
    }
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    Finished result = run_mirlet({}, cwd, std::move(while_running));
    for (const auto& [name, value] : saved) {
        if (value == "\x01") {
            unsetenv(name.c_str());
        } else {
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    return result;
}

// A stand-in for a desktop dialog program: records its arguments, one a line, and succeeds
// or fails as told.
void stand_in(const fs::path& bin, const std::string& name, bool succeeds) {
    const fs::path script = bin / name;
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                          << (bin / (name + ".args")).string() << "\"\nexit " << (succeeds ? 0 : 1) << "\n";
    fs::permissions(script, fs::perms::owner_all);
}

const std::string kNotSetUp =
    "Mirlet has not been set up yet.\n\nIt could not find a machine in:\n{}\n\nRun \"Mirlet Setup\" from the Start "
    "menu first. It builds your machine from the firmware files you supply, and only needs doing once.";

std::string not_set_up(const fs::path& home) {
    std::string text = kNotSetUp;
    // The 2 is the length of the placeholder, which must stay in the text above for this
    // replacement to work.
    text.replace(text.find("{}"), 2, (home / ".Mirlet").string());
    return text;
}

TEST(MachineHome, ComplaintsReachTheDesktopByArgumentVector) {
    ScratchDir dir;
    const fs::path bin = dir.path / "bin";
    fs::create_directories(bin);
    stand_in(bin, "zenity", false);  // fails: the next one is tried
    stand_in(bin, "kdialog", true);
    stand_in(bin, "xmessage", true);

    // No home folder at all.
    Finished run = run_home({{"PATH", bin.string()}, {"DISPLAY", ":99"}}, dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Mirlet: Mirlet could not work out where your home folder is.\n");
    EXPECT_EQ(slurp(bin / "zenity.args"),
              "--error\n--no-markup\n--title\nMirlet\n--text\nMirlet could not work out where your home folder is.\n");
    EXPECT_EQ(slurp(bin / "kdialog.args"),
              "--error\nMirlet could not work out where your home folder is.\n--title\nMirlet\n");
    EXPECT_FALSE(fs::exists(bin / "xmessage.args"));  // kdialog succeeded

    // A home folder without a machine; USERPROFILE wins over HOME.
    const fs::path home = dir.path / "it's a \"home\"; $(touch x)";
    fs::create_directories(home / ".Mirlet");
    // One of the two machine files is not enough: without the other the machine counts as not set
    // up, and no settings file may be written.
    std::ofstream(home / ".Mirlet" / "QuenrixSystemDisk.img") << "x";  // no onewire.img
    run = run_home({{"PATH", bin.string()},
                    {"WAYLAND_DISPLAY", "wayland-0"},
                    {"USERPROFILE", home.string()},
                    {"HOME", (dir.path / "elsewhere").string()}},
                   dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Mirlet: " + not_set_up(home) + "\n");
    EXPECT_EQ(slurp(bin / "kdialog.args"), "--error\n" + not_set_up(home) + "\n--title\nMirlet\n");
    EXPECT_FALSE(fs::exists(dir.path / "x"));
    EXPECT_FALSE(fs::exists(home / ".Mirlet" / "Mirlet.ini"));

    // Without a display only standard error hears of it.
    fs::remove(bin / "kdialog.args");
    run = run_home({{"PATH", bin.string()}, {"HOME", home.string()}}, dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(fs::exists(bin / "kdialog.args"));
}

TEST(MachineHome, RunsTheMachineAndWritesTheCardBack) {
    ScratchDir dir;
    const fs::path home = dir.path / "home";
    const fs::path machine = home / ".Mirlet";
    fs::create_directories(machine);
    // The SD card program running in place from flash is the machine's flash image.
    fs::copy_file(fs::path(MIRLET_BINARY_DIR) / "guest" / "obj" / "sdcard_flash.raw",
                  machine / "QuenrixSystemDisk.img");
    // Both files have to be present for the folder to count as a machine.
    std::ofstream(machine / "onewire.img", std::ios::binary) << std::string(8, '\0');
    const std::map<std::string, std::string> env{{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
    const fs::path settings = machine / "Mirlet.ini";

    // First run: the default settings file is written; Ctrl-C ends the run cleanly.
    Finished run = run_home(env, dir.path, [&](pid_t pid) {
        // The card's image appearing shows that the machine is up. The two further seconds let the
        // guest run before the interrupt, which must end in status 0 and not as a death by signal.
        wait_for_file(machine / "FlashDisk.img", std::chrono::seconds(60));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        kill(pid, SIGINT);
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(slurp(settings), app::default_settings_text());
    EXPECT_NE(run.out.find("sd card: 128 MB, blank, will be saved to " + (machine / "FlashDisk.img").string() + "\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("running until Ctrl-C. Guest timers are clocked at 63 MHz, held to real time.\n"),
              std::string::npos);
    EXPECT_EQ(run.out.find("status in"), std::string::npos);
    EXPECT_FALSE(fs::exists(machine / "mirlet.status"));

    // Second run: settings of the user's, complaints on standard error, a status file.
    const std::string own = "debug = yes\nmute = yes\nspeed = 3\ncpu_mhz = fast\n";
    std::ofstream(settings) << own;
    double seen = 0;
    run = run_home(env, dir.path, [&](pid_t pid) {
        // Waits for one guest second, for at most about two minutes of host time. This also shows
        // that a status file is kept now, which the default settings did not do.
        for (int i = 0; i < 12000 && seen < 1.0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            seen = guest_seconds(machine / "mirlet.status");
        }
        kill(pid, SIGINT);
    });
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_GE(seen, 1.0);
    // A settings file that already exists must stay as the user wrote it, mistakes included.
    EXPECT_EQ(slurp(settings), own);
    EXPECT_NE(run.err.find(settings.string() + ": cpu_mhz = \"fast\" is not a whole number\n" + settings.string() +
                           ": speed is not a setting Mirlet knows\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("sd card: 128 MB, from " + (machine / "FlashDisk.img").string() + "\n"), std::string::npos);
    EXPECT_NE(run.out.find("status in " + (machine / "mirlet.status").string()), std::string::npos);
    EXPECT_EQ(run.out.find("audio:"), std::string::npos);  // muted
    EXPECT_NE(run.out.find("sd card: " + (machine / "FlashDisk.img").string() + " wrote "), std::string::npos)
        << run.out;
    const Bytes image = file_bytes(machine / "FlashDisk.img");
    EXPECT_EQ(le32(image, 512), 0x544F4F42u);
    // A lower bound is used because the first run is stopped by host time, which does not fix how
    // far the guest had got by then.
    EXPECT_GE(le32(image, 516), 1u);
}

}  // namespace
