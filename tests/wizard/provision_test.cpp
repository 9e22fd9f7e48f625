/*
 * Runs the provisioner from start to end against a fake emulator, a real child process whose
 * behaviour is set by fake.conf and which records what it was given in fake.log. Machine lays out
 * a home folder in a scratch directory, and its run() gathers the progress reports, the failure
 * text and the logged events into an Outcome for the tests to examine. The provisioner and the
 * emulator meet through files in that home folder: recorded speech, a status file, a keys file and
 * a stop file. The tests at the end check the defaults and the small helpers by themselves, with
 * no emulator.
 */
#include "wizard/provision.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "scratch.h"

namespace {

using wizard_test::read_file;
using wizard_test::Scratch;
using wizard_test::write_file;
namespace fs = std::filesystem;

// Short waits, so a whole provisioning takes a second or two against the stand-in.
wizard::Timing quick() {
    // Fields not set here keep their defaults, among them the limit of 10 answers and the 3.5
    // seconds that part a question from an announcement.
    wizard::Timing t;
    t.patience_seconds = 30;
    t.settle_seconds = 0.05;
    // Has to stay above the 0.4 second pause used in a test below, or a machine that is only
    // thinking would be taken for one that has finished.
    t.quiet_seconds = 1;
    t.poll_seconds = 0.02;
    t.shutdown_seconds = 2;
    t.stall_seconds = 5;
    return t;
}

// What one run left behind, joined from two sources: the provisioner's own reports and the fake
// emulator's log.
struct Outcome {
    std::string failure;  // empty on success
    std::vector<wizard::Progress> progress;
    int enters = 0;
    bool stopped_cleanly = false;
};

// The scratch directory has to be declared first, because the paths after it are built from it. It
// is also destroyed last.
struct Machine {
    Scratch scratch;
    fs::path home = scratch.path / "home" / ".Mirlet";
    fs::path profile = scratch.path / "home";
    fs::path emulator = FAKE_MIRLET;

    Machine(const std::string& conf = "") {
        fs::create_directories(home);
        // The fake's settings live in the home folder, so a test that points home elsewhere must
        // write the file there too.
        write_file(home / "fake.conf", conf);
        write_file(scratch.path / "EBOOT.bin", std::string("boot"));
        write_file(scratch.path / "NK.bin", std::string("kernel"));
    }

    // Uses the fields as they are at the time of the call, so a test may change home or emulator
    // after building the Machine.
    wizard::Provisioner provisioner(wizard::Timing timing = quick(), std::uint64_t usb_mb = 256) {
        wizard::Provisioner p(emulator, scratch.path / "EBOOT.bin", scratch.path / "NK.bin", home, usb_mb, timing);
        // Keeps the shared Documents folder inside the scratch directory instead of the real home
        // of whoever runs the tests.
        p.set_profile(profile);
        return p;
    }

    // Turns an expected failure into text, so tests can compare it like any other result. Other
    // exceptions pass through and fail the test.
    Outcome run(wizard::Timing timing = quick(), std::uint64_t usb_mb = 256) {
        Outcome outcome;
        try {
            provisioner(timing, usb_mb).run([&](const wizard::Progress& p) { outcome.progress.push_back(p); });
        } catch (const wizard::Failed& error) {
            outcome.failure = error.what();
        }
        // Read after success and failure alike, since several tests check how the emulator was
        // stopped after a failed run.
        std::istringstream log(read_file(home / "fake.log"));
        std::string line;
        while (std::getline(log, line)) {
            // Whole lines are compared, so the same word inside the logged command line is not
            // counted.
            outcome.enters += line == "enter";
            outcome.stopped_cleanly |= line == "stopped";
        }
        return outcome;
    }
};

// Looks for the exact text anywhere in the run; the order of messages is not checked.
bool said(const Outcome& outcome, const std::string& message) {
    return std::any_of(outcome.progress.begin(), outcome.progress.end(),
                       [&](const wizard::Progress& p) { return p.message == message; });
}

TEST(Provisioner, OneUtteranceGetsOneAnswerAndLeavesAReadyMachine) {
    Machine machine("speak 1\n");
    // A drive size other than the default 256 shows that the value really reaches the settings
    // file.
    const Outcome outcome = machine.run(quick(), 1024);
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.enters, 1);
    EXPECT_TRUE(outcome.stopped_cleanly);
    ASSERT_FALSE(outcome.progress.empty());
    EXPECT_EQ(outcome.progress.front().message, "Preparing");
    EXPECT_DOUBLE_EQ(outcome.progress.front().fraction, 0.02);
    EXPECT_EQ(outcome.progress.back().message, "Ready");
    EXPECT_DOUBLE_EQ(outcome.progress.back().fraction, 1.0);
    EXPECT_TRUE(said(outcome, "The machine started up and played its chime (1.0 seconds). Answering it, 1 of 10"));
    for (const auto& p : outcome.progress) {
        EXPECT_GE(p.fraction, 0.0);
        EXPECT_LE(p.fraction, 1.0);
    }
    EXPECT_EQ(read_file(machine.home / "Mirlet.ini"), wizard::settings_text(1024));
    EXPECT_TRUE(fs::is_directory(machine.profile / "Documents" / "Mirlet USB Drive"));
    // The name with .part must not remain once the settings are in place.
    EXPECT_FALSE(fs::exists(machine.home / "Mirlet.ini.part"));
}

TEST(Provisioner, EmulatorCommandLine) {
    Machine machine("speak 1\n");
    machine.run();
    const std::string h = machine.home.string();
    const std::string s = machine.scratch.path.string();
    // The gap stays at 2.5 although quick() sets settle_seconds to 0.05, so shorter waits in the
    // wizard do not change what the emulator is told.
    const std::string expected = "args " + s + "/EBOOT.bin --flash --nk " + s + "/NK.bin --provision " + h +
                                 "/QuenrixSystemDisk.img --sd-card " + h + "/FlashDisk.img --serial-eeprom " + h +
                                 "/onewire.img --cpu-mhz 63 --mute --keys-from " + h + "/keys.txt --utterances " + h +
                                 "/speech --utterance-gap 2.5 --status " + h + "/provision.status";
    // The extra character is the line break, so an argument added at the end fails the comparison
    // too.
    EXPECT_EQ(read_file(machine.home / "fake.log").substr(0, expected.size() + 1), expected + "\n");
}

TEST(Provisioner, AMachineThatKeepsTalkingGetsExactlyTenAnswers) {
    // Five utterances more than the limit of 10. After the tenth answer the wizard only waits for
    // quiet, even if the machine speaks on. At 4.0 seconds the later ones are above 3.5 and count
    // as announcements.
    Machine machine("speak 15\nfirst 1\nseconds 4\n");
    const Outcome outcome = machine.run();
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.enters, 10);
    EXPECT_TRUE(said(outcome, "The machine made an announcement (4.0 seconds). Answering it, 10 of 10"));
    EXPECT_TRUE(said(outcome, "Finished answering. Waiting for the machine to go quiet (0 of 1 seconds)"));
}

TEST(Provisioner, QuestionsAndAnnouncementsAreToldApart) {
    // The first utterance is the chime whatever its length. The later ones, at 3.4 seconds, fall
    // just below the 3.5 limit and count as questions.
    Machine machine("speak 3\nfirst 2\nseconds 3.4\n");
    const Outcome outcome = machine.run();
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.enters, 3);
    EXPECT_TRUE(said(outcome, "The machine started up and played its chime (2.0 seconds). Answering it, 1 of 10"));
    EXPECT_TRUE(said(outcome, "The machine asked a question (3.4 seconds). Answering it, 2 of 10"));
}

TEST(Provisioner, FailuresEndTheWaitWithAReason) {
    struct Case {
        const char* what;
        const char* conf;
        const char* failure;
        // False where the emulator ended by itself, since then nobody is left to be asked to stop.
        bool stop_file_written;
    };
    wizard::Timing timing = quick();
    timing.stall_seconds = 1;
    // Limits the wait for the emulator that ignores the request to stop.
    timing.shutdown_seconds = 0.5;
    // Longer than the stall limit, so a machine that freezes between questions is caught as
    // stuck rather than taken for one that has finished asking.
    timing.quiet_seconds = 2;
    const Case cases[] = {
        {"exits early", "speak 3\nexit_after 1\n", "the machine stopped before it had finished", false},
        {"crashes", "speak 3\ncrash_after 2\n", "the machine stopped before it had finished", false},
        {"hangs", "hang 1\n", "the machine stopped responding: no speech and no machine time for 1 seconds", true},
        {"freezes after an answer", "speak 3\nhang_after 2\n",
         "the machine stopped responding: no speech and no machine time for 1 seconds", true},
        {"never makes its folder", "speak 1\nno_general 1\n", "the machine did not finish setting up its flash disk",
         true},
        {"does not stop when asked", "speak 1\nignore_stop 1\n", "the machine did not finish setting up its flash disk",
         true},
    };
    for (const Case& c : cases) {
        // A fresh home for each case, so a stop file from one cannot satisfy the check in the
        // next.
        Machine machine(c.conf);
        const Outcome outcome = machine.run(timing);
        EXPECT_EQ(outcome.failure, c.failure) << c.what;
        EXPECT_EQ(fs::exists(machine.home / "provision.status.stop"), c.stop_file_written) << c.what;
        // Settings are written only after a complete setup, so a failed run must not leave a file
        // that looks like one.
        EXPECT_FALSE(fs::exists(machine.home / "Mirlet.ini")) << c.what;
        EXPECT_NE(outcome.progress.back().message, "Ready") << c.what;
    }
}

TEST(Provisioner, AMachineThatThinksBetweenQuestionsIsWaitedFor) {
    // Each answer is followed by a pause shorter than the quiet period before the next question.
    Machine machine("speak 4\npause 0.4\n");
    const Outcome outcome = machine.run();
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.enters, 4);
    EXPECT_TRUE(said(outcome, "The machine asked a question (1.0 seconds). Answering it, 4 of 10"));
    // The bar only ever moves forward: starting, answering, waiting for quiet, ready.
    for (std::size_t i = 1; i < outcome.progress.size(); ++i)
        EXPECT_GE(outcome.progress[i].fraction, outcome.progress[i - 1].fraction)
            << outcome.progress[i - 1].message << " -> " << outcome.progress[i].message;
}

TEST(Provisioner, AnEmulatorThatPrintsALotNeverBlocks) {
    // Far more than a pipe holds, on both streams, before it does anything else.
    Machine machine("speak 1\nchatter 4\n");
    // If either stream were left unread, the fake would block while writing, never speak, and the
    // run would end in a failure.
    const Outcome outcome = machine.run();
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.enters, 1);
    EXPECT_TRUE(outcome.stopped_cleanly);
}

TEST(Provisioner, PathsReachTheEmulatorAsTheyAreWithNoShellBetween) {
    Machine machine;
    // One folder name with spaces, both kinds of quotes, a command separator, a command
    // substitution and an ampersand. A shell would act on these; a direct start passes them on as
    // plain characters.
    const fs::path odd = machine.scratch.path / "my files; $(touch pwned) 'x' \"y\" &" / ".Mirlet";
    fs::create_directories(odd);
    write_file(odd / "fake.conf", std::string("speak 1\n"));
    machine.home = odd;
    const Outcome outcome = machine.run();
    EXPECT_EQ(outcome.failure, "");
    const std::string log = read_file(odd / "fake.log");
    // The program name plus 21 arguments. Splitting the path at its spaces would raise the count.
    EXPECT_NE(log.find("\nargc 22\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" --status " + (odd / "provision.status").string() + "\n"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(odd / "FlashDisk.img"));
    // A substituted command would leave its file in the working directory of the test, so that is
    // checked as well as the scratch directory.
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(machine.scratch.path / "pwned"));
}

TEST(Provisioner, PatienceRunsOut) {
    // With no speech at all there is nothing to answer. The stall limit of 5 seconds is longer
    // than the patience set below, so patience ends the run.
    Machine machine("speak 0\n");
    wizard::Timing timing = quick();
    timing.patience_seconds = 0.5;
    const Outcome outcome = machine.run(timing);
    EXPECT_EQ(outcome.failure, "the machine took too long");
    // Running out of time still goes through the orderly stop, not just a kill.
    EXPECT_TRUE(outcome.stopped_cleanly);
    EXPECT_TRUE(said(outcome, "Starting the machine for the first time (1 seconds of machine time so far)"));
}

TEST(Provisioner, AnEmulatorThatCannotBeStarted) {
    Machine machine;
    machine.emulator = machine.scratch.path / "no-such-mirlet";
    const Outcome outcome = machine.run();
    EXPECT_EQ(outcome.failure,
              "the emulator " + machine.emulator.string() + " could not be started (No such file or directory)");
}

TEST(Provisioner, ASecondRunClearsTheLeftoversOfTheFirst) {
    Machine machine("speak 1\n");
    // Each leftover could mislead a new run: old speech could be answered again, an old status
    // could give a false machine time, and an old stop file could end the emulator at once.
    fs::create_directories(machine.home / "speech");
    write_file(machine.home / "speech" / "old.wav", std::string("RIFF"));
    write_file(machine.home / "provision.status", std::string("guest_seconds 5000\n"));
    write_file(machine.home / "provision.status.stop", std::string());
    // Three line breaks stand for three answers, so if they survived, the count of one below would
    // not hold.
    write_file(machine.home / "keys.txt", std::string("\n\n\n"));
    const Outcome outcome = machine.run();
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.enters, 1);
    EXPECT_FALSE(fs::exists(machine.home / "speech" / "old.wav"));
}

TEST(Provisioner, AnExistingSettingsFileIsLeftAlone) {
    Machine machine("speak 1\n");
    write_file(machine.home / "Mirlet.ini", std::string("cpu_mhz = 40\n"));
    const Outcome outcome = machine.run();
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(read_file(machine.home / "Mirlet.ini"), "cpu_mhz = 40\n");
    // The folder for the drive belongs to the new settings, so it is not made when the user's own
    // are kept.
    EXPECT_FALSE(fs::exists(machine.profile / "Documents" / "Mirlet USB Drive"));
}

TEST(ProvisionerFiles, ARealMachinesTiming) {
    // The values used outside the tests. The rest of this file shortens the waits, so a change to
    // a default would otherwise go unnoticed.
    const wizard::Timing t;
    EXPECT_EQ(t.cpu_mhz, 63u);
    EXPECT_EQ(t.patience_seconds, 1800);
    EXPECT_EQ(t.settle_seconds, 2.5);
    EXPECT_EQ(t.quiet_seconds, 60);
    EXPECT_EQ(t.answers, 10);
    EXPECT_EQ(t.boot_seconds, 95);
    EXPECT_EQ(t.long_utterance, 3.5);
    EXPECT_EQ(t.poll_seconds, 0.5);
    EXPECT_EQ(t.shutdown_seconds, 60);
}

TEST(ProvisionerFiles, WavLengths) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        double seconds;
    };
    // A bare 44-byte header with no sound after it, so the length has to come from the header's
    // fields and not from the size of the file.
    std::vector<std::uint8_t> wav(44, 0);
    std::copy_n("RIFF", 4, wav.begin());
    wav[28] = 0x80;  // 16000 bytes a second
    wav[29] = 0x3E;
    // 40000 bytes of sound
    wav[41] = 0x9C;
    // Low byte first, 0x9C40 is 40000, and 40000 bytes at 16000 a second last 2.5 seconds.
    wav[40] = 0x40;
    std::vector<std::uint8_t> no_rate = wav;
    // A rate of zero would be a division by zero, so the length is given as 0 instead.
    no_rate[28] = no_rate[29] = 0;
    std::vector<std::uint8_t> not_riff = wav;
    not_riff[0] = 'X';
    const Case cases[] = {
        {"a header", wav, 2.5},
        {"no byte rate", no_rate, 0},
        {"not RIFF", not_riff, 0},
        {"short", std::vector<std::uint8_t>(wav.begin(), wav.begin() + 43), 0},
    };
    Scratch scratch;
    for (const Case& c : cases) {
        write_file(scratch.path / "a.wav", c.bytes);
        EXPECT_DOUBLE_EQ(wizard::wav_seconds(scratch.path / "a.wav"), c.seconds) << c.what;
    }
    EXPECT_EQ(wizard::wav_seconds(scratch.path / "missing.wav"), 0);
}

TEST(ProvisionerFiles, GuestSeconds) {
    struct Case {
        const char* text;
        double seconds;
    };
    // The first matching line wins, so 12.75 is taken and not 99. The name must start the line and
    // may be followed by spaces or a tab; a missing or unreadable number gives 0.
    const Case cases[] = {
        {"pc 0x1\nguest_seconds  12.75\nguest_seconds 99\n", 12.75},
        {"guest_seconds\t3\n", 3},
        {"guest_seconds\n", 0},
        {"guest_seconds many\n", 0},
        {"seconds 5\n", 0},
        {"", 0},
    };
    Scratch scratch;
    for (const Case& c : cases) {
        write_file(scratch.path / "s", std::string(c.text));
        EXPECT_DOUBLE_EQ(wizard::guest_seconds(scratch.path / "s"), c.seconds) << c.text;
    }
    EXPECT_EQ(wizard::guest_seconds(scratch.path / "missing"), 0);
}

TEST(ProvisionerFiles, DefaultEmulatorBesideTheWizard) {
    Scratch scratch;
    // The execute permission matters, since the search looks for a program and not just for a file
    // of the right name.
    const auto make_program = [](const fs::path& path) {
        fs::create_directories(path.parent_path());
        write_file(path, std::string("#!/bin/sh\n"));
        ::chmod(path.c_str(), 0755);
    };
    // A build tree: the wizard in wizard/, the emulator in app/.
    EXPECT_EQ(wizard::default_emulator(scratch.path / "build" / "wizard"), "mirlet");
    fs::create_directories(scratch.path / "build" / "app" / "mirlet");  // a folder is not a program
    EXPECT_EQ(wizard::default_emulator(scratch.path / "build" / "wizard"), "mirlet");
    // Frees the name, so that the program can be written where the folder was.
    fs::remove(scratch.path / "build" / "app" / "mirlet");
    make_program(scratch.path / "build" / "app" / "mirlet");
    fs::create_directories(scratch.path / "build" / "wizard");
    EXPECT_EQ(wizard::default_emulator(scratch.path / "build" / "wizard"), scratch.path / "build" / "app" / "mirlet");
    // Installed: both in bin/.
    make_program(scratch.path / "usr" / "bin" / "mirlet");
    EXPECT_EQ(wizard::default_emulator(scratch.path / "usr" / "bin"), scratch.path / "usr" / "bin" / "mirlet");
    // And this very build tree.
    const fs::path build = MIRLET_BINARY_DIR;
    // Depends on the emulator having been built in this tree before the test runs.
    EXPECT_EQ(wizard::default_emulator(build / "wizard"), build / "app" / "mirlet");
}

TEST(ProvisionerFiles, SettingsTextEndsWithTheDriveSize) {
    const std::string text = wizard::settings_text(4096);
    // Searching backwards from position 0 can only match at the very start, so this asks whether
    // the text begins with the heading.
    EXPECT_EQ(text.rfind("# Mirlet settings.\n", 0), 0u);
    const std::string tail =
        "debug = no\n\n# How big to make the removable drive, in megabytes, the\n"
        "# first time it is made. Delete UsbDrive.vhd to have a new\n# one made at a new size.\nusb_disk_mb = 4096\n";
    // Stops the test here if the text is too short, because the unsigned subtraction below would
    // wrap around.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(text.find("function_key"), std::string::npos);
}

}  // namespace
