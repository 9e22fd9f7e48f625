/*
 * Takes a machine through its first start by running the emulator as a child process and talking
 * to it only through files in the machine home. Provisioner::run clears what an earlier attempt
 * left, starts the child, and lets answer poll the speech folder and the status file, replacing
 * the key file with a newline when new speech appears. shut_down then asks for an exit through a
 * stop file and kills the child if that takes too long. Clearing has to come before the start, and
 * stopping before the flash disk image is checked. Failures travel as exceptions, and the child is
 * stopped before one leaves run.
 */
#include "wizard/provision.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "wizard/flashdisk.h"

// Passed to the spawn calls so that the emulator inherits the wizard's environment.
extern char** environ;

namespace wizard {

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so changing the system time during a long run neither triggers nor delays
// a timeout.
double seconds_since(Clock::time_point then) { return std::chrono::duration<double>(Clock::now() - then).count(); }

void sleep_for(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

std::string one_decimal(double value) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.1f", value);
    return text.data();
}

// Cuts the fraction off instead of rounding, so 59.9 gives "59" and a waiting period is not shown
// as complete early. Negative values become "0".
std::string whole(double value) { return std::to_string(static_cast<long long>(std::max(0.0, value))); }

// Writes `text` beside `path`, flushes it to the disk and renames it into place, so nobody ever
// reads a half-written file. False when any step failed (nothing is left behind then).
bool write_whole(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::path part = path;
    // Appends to the whole file name, so keys.txt is written as keys.txt.part. Staying in the same
    // folder keeps both names on one file system, which the rename needs in order to replace the
    // target in a single step.
    part += ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    // A write may take only part of the text, so the loop continues from what has been accepted.
    // An interrupted call is retried; any other error, or a write of nothing, ends the loop as a
    // failure.
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        ok = wrote > 0;
        if (ok) done += static_cast<std::size_t>(wrote);
    }
    // The system call stands before `&& ok` here and on the close, so both run even after a failed
    // write and the descriptor is not leaked.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    std::error_code error;
    if (ok) std::filesystem::rename(part, path, error);
    if (!ok || error) {
        std::filesystem::remove(part, error);
        return false;
    }
    return true;
}

// Compares the last extension without regard to case: a.WAV counts, while a.wav.part has the
// extension .part and does not.
bool is_wav(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".wav";
}

// The files in a folder, sorted by name (for speech, the order it was spoken); an unreadable
// folder counts as empty.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        files.push_back(it->path());
    // An error halfway through drops the names gathered so far, so callers get a complete listing
    // or an empty one. In answer an empty listing is harmless, because only a count above the one
    // already seen means new speech.
    if (error) return {};
    // Names are compared character by character, so "10.wav" sorts before "9.wav". answer takes
    // the last one as the newest.
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.filename().string() < b.filename().string(); });
    return files;
}

// The finished speech files: a file still being written under a temporary name is not one.
std::vector<std::filesystem::path> speech_files(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files = files_in(folder);
    std::erase_if(files, [](const std::filesystem::path& file) { return !is_wav(file); });
    return files;
}

// Both tests are needed: a folder called mirlet can pass the execute check as well, and it is the
// regular file test that rules it out.
bool is_executable_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

std::filesystem::path environment_folder(std::initializer_list<const char*> names) {
    // The first name with a non-empty value wins. With USERPROFILE set to nothing and HOME set to
    // /home/user, the result is /home/user.
    for (const char* name : names)
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return value;
    return {};
}

}  // namespace

std::filesystem::path profile_folder() { return environment_folder({"USERPROFILE", "HOME"}); }

// Passes an empty profile on as empty. Appending to it would give the relative path ".Mirlet", and
// the caller could no longer tell that no home folder was found.
std::filesystem::path default_home() {
    const std::filesystem::path profile = profile_folder();
    return profile.empty() ? profile : profile / ".Mirlet";
}

// Tries the shared folder first, so an installed emulator wins over one in a build tree.
// Normalising turns /build/wizard/../app/mirlet into /build/app/mirlet. The bare name returned at
// the end has no slash, which is what makes Emulator search for it.
std::filesystem::path default_emulator(const std::filesystem::path& wizard_folder) {
    // Installed, the two programs share a folder; in a build tree the emulator is in app/.
    for (const std::filesystem::path& candidate : {wizard_folder / "mirlet", wizard_folder / ".." / "app" / "mirlet"})
        if (is_executable_file(candidate)) return candidate.lexically_normal();
    return "mirlet";
}

std::filesystem::path default_emulator() {
    std::error_code error;
    // On Linux this link names the running program's own file, so the result does not depend on
    // the working directory or on how the wizard was started.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return "mirlet";
    return default_emulator(self.parent_path());
}

// Works from the first 44 bytes alone and expects the plain layout, with the byte rate at offset
// 28 and the size of the sound data at offset 40. A byte rate of 22050 and a size of 77175 give
// 3.5 seconds. A shorter file, another signature or a zero byte rate gives 0.
double wav_seconds(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::array<unsigned char, 44> header{};
    if (!file.read(reinterpret_cast<char*>(header.data()), header.size())) return 0;
    if (std::memcmp(header.data(), "RIFF", 4) != 0) return 0;
    const auto u32 = [&](std::size_t at) {
        // WAV numbers are little-endian. Each byte is widened to unsigned before shifting, so a
        // high top byte cannot run into the sign bit of an int.
        return static_cast<std::uint32_t>(header[at]) | static_cast<std::uint32_t>(header[at + 1]) << 8 |
               static_cast<std::uint32_t>(header[at + 2]) << 16 | static_cast<std::uint32_t>(header[at + 3]) << 24;
    };
    const std::uint32_t byte_rate = u32(28);
    if (byte_rate == 0) return 0;
    return static_cast<double>(u32(40)) / byte_rate;
}

double guest_seconds(const std::filesystem::path& status) {
    std::ifstream file(status);
    std::string line;
    while (std::getline(file, line)) {
        // The first line with this prefix decides the result. "guest_seconds 12.5" gives 12.5,
        // while a line whose second field is missing, not a number or not finite gives 0 without
        // looking further.
        if (line.rfind("guest_seconds", 0) != 0) continue;
        std::istringstream fields(line);
        std::string name;
        double value = 0;
        if (fields >> name >> value && std::isfinite(value)) return value;
        return 0;
    }
    return 0;
}

// Only the drive size is filled in. The cpu_mhz value is part of the text and does not follow
// CPU_MHZ or Timing, so a change there has to be made here too.
std::string settings_text(std::uint64_t usb_disk_mb) {
    return "# Mirlet settings.\n"
           "#\n"
           "# One setting per line, as `name = value`. Lines starting with # or ; are\n"
           "# comments. Delete this file to get it back with the defaults.\n"
           "\n"
           "# How fast the emulated processor is clocked, in MHz.\n"
           "#\n"
           "# This is not a speed dial. It is how much work the emulator promises to do\n"
           "# per second of the machine's time, and promising more than this computer can\n"
           "# deliver does not make the machine faster -- it makes it stutter, because the\n"
           "# machine produces its speech in its own time and the sound card drains it in\n"
           "# real time. 63 is measured to keep up on an ordinary machine. If speech\n"
           "# breaks up, lower it. Raising it is unlikely to help.\n"
           "cpu_mhz = 63\n"
           "\n"
           "# Longest a key is held down, in milliseconds, if the machine does not look at\n"
           "# the keyboard in the meantime. Only a backstop; keys are normally released as\n"
           "# soon as the machine has seen them.\n"
           "key_hold_ms = 800\n"
           "\n"
           "# Turn the sound off entirely. yes or no.\n"
           "mute = no\n"
           "\n"
           "# Show a terminal window with a running commentary, and write a status file\n"
           "# beside this one. Useful when reporting a problem; off otherwise, because a\n"
           "# terminal nobody asked for is one more window to get lost in. yes or no.\n"
           "debug = no\n"
           "\n"
           "# How big to make the removable drive, in megabytes, the\n"
           "# first time it is made. Delete UsbDrive.vhd to have a new\n"
           "# one made at a new size.\n"
           "usb_disk_mb = " +
           std::to_string(usb_disk_mb) + "\n";
}

// The emulator as a child process, started directly from an argument vector (no shell sees the
// paths). Its output goes to the null device, so it can never block on a pipe nobody reads.
class Provisioner::Emulator {
public:
    Emulator(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
        std::vector<std::string> strings;
        strings.push_back(program.string());
        strings.insert(strings.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        // argv points into `strings`, so that vector must be complete before this loop and must
        // stay unchanged until the spawn call has returned.
        for (std::string& s : strings) argv.push_back(s.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // A bare name is looked up on the search path; a path is used as it is.
        // The emulator starts with a clean signal state, whatever the wizard's toolkit set up for
        // its own threads: nothing blocked, and the signals that end a program ending it (its own
        // Ctrl-C handling is its business).
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // The mask and the default signals take effect only when their flags are set here. Both
        // matter because blocked and ignored signals are otherwise inherited by the new program.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const bool search = program.string().find('/') == std::string::npos;
        // The spawn functions return the error number directly instead of setting errno, which is
        // why the message is built from `error`.
        const int error = search ? posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ)
                                 : posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            pid_ = -1;
            throw Failed("the emulator " + program.string() + " could not be started (" + std::strerror(error) + ")");
        }
    }

    // A copy would hold the same process id, and both objects would try to wait for and kill one
    // child.
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // Never leaves a child behind, whatever way the provisioner ends.
    ~Emulator() {
        if (running()) kill();
    }

    bool running() {
        if (pid_ < 0) return false;
        int status = 0;
        // WNOHANG makes this a poll: 0 means the child is still alive. Any other result means it
        // has been collected or cannot be waited for, so the id is forgotten; the system may give
        // that number to another process, which kill must not hit.
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == 0) return true;
        pid_ = -1;
        return false;
    }

    void kill() {
        if (pid_ < 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        // Waits for the killed child to be collected, so no zombie remains and its files are
        // closed by the time this returns. A wait interrupted by a signal is repeated.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The profile folder is read from the environment here, so set_profile has to be called before run
// to have an effect.
Provisioner::Provisioner(std::filesystem::path emulator, std::filesystem::path bootloader, std::filesystem::path kernel,
                         std::filesystem::path home, std::uint64_t usb_disk_mb, Timing timing)
    : emulator_(std::move(emulator)),
      bootloader_(std::move(bootloader)),
      kernel_(std::move(kernel)),
      home_(std::move(home)),
      profile_(profile_folder()),
      usb_disk_mb_(usb_disk_mb),
      timing_(timing) {}

std::filesystem::path Provisioner::transfer_folder() const { return profile_ / "Documents" / "Mirlet USB Drive"; }

std::vector<std::string> Provisioner::emulator_arguments() const {
    // Each element reaches the emulator as one argument, so paths with spaces need no quoting. The
    // status, key and speech paths come from the same accessors that answer and press_enter use,
    // which keeps both sides on the same files.
    std::vector<std::string> args = {bootloader_.string(),
                                     "--flash",
                                     "--nk",
                                     kernel_.string(),
                                     "--provision",
                                     system_disk().string(),
                                     "--sd-card",
                                     flash_disk().string(),
                                     "--serial-eeprom",
                                     onewire().string(),
                                     "--cpu-mhz",
                                     std::to_string(timing_.cpu_mhz),
                                     "--mute",
                                     "--keys-from",
                                     keys().string(),
                                     "--utterances",
                                     speech().string(),
                                     "--utterance-gap",
                                     "2.5",
                                     "--status",
                                     status().string()};
    return args;
}

// Old speech files would be counted as new speech and answered at once, an old status file would
// report stale machine time, and an old stop file would stand as a request to quit. The disk
// images are left alone. Removal errors are ignored, so a missing file is no problem.
void Provisioner::clear_leftovers() const {
    std::error_code ignored;
    std::filesystem::remove(status(), ignored);
    std::filesystem::remove(stop_file(), ignored);
    std::filesystem::remove(keys(), ignored);
    for (const std::filesystem::path& file : files_in(speech())) std::filesystem::remove(file, ignored);
    std::filesystem::create_directories(speech(), ignored);
}

void Provisioner::press_enter() const {
    // Written beside and renamed over, so the emulator never types from a half-written file.
    write_whole(keys(), "\n");
}

// One pass checks the child and the time limits, looks for new speech, reports progress and
// presses Enter at most once. It returns after a full quiet period following speech, and throws
// Failed when the child exits, the total time runs out or nothing moves any more.
void Provisioner::answer(Emulator& emulator, const std::function<void(const Progress&)>& report) const {
    const Clock::time_point start = Clock::now();
    std::size_t seen = 0;
    int answered = 0;
    std::optional<Clock::time_point> last_speech;
    // An answer is owed for speech seen and not answered yet; it is given on the same pass.
    bool answer_due = false;
    std::string last_description;
    // Machine time that does not move and no new speech: the emulator is stuck.
    double last_guest = -1;
    Clock::time_point last_sign_of_life = start;

    for (;;) {
        if (!emulator.running()) throw Failed("the machine stopped before it had finished");
        if (seconds_since(start) > timing_.patience_seconds) throw Failed("the machine took too long");

        const std::vector<std::filesystem::path> files = speech_files(speech());
        if (files.size() > seen) {
            // Gives the newest file time to be completed before its length is read. Files that
            // arrive during this sleep are not in `files` and are picked up on the next pass.
            sleep_for(timing_.settle_seconds);
            const std::string length = one_decimal(wav_seconds(files.back()));
            if (seen == 0) last_description = "The machine started up and played its chime (" + length + " seconds)";
            else if (wav_seconds(files.back()) >= timing_.long_utterance)
                last_description = "The machine made an announcement (" + length + " seconds)";
            else last_description = "The machine asked a question (" + length + " seconds)";
            // Jumps to the full count, so several files found together earn a single Enter: going
            // from 1 to 3 files makes one answer due, not two.
            seen = files.size();
            last_speech = Clock::now();
            last_sign_of_life = *last_speech;
            // Once all answers are used up, further speech only restarts the quiet period.
            if (answered < timing_.answers) answer_due = true;
        }

        const double guest = guest_seconds(status());
        // Any change counts as life. last_guest starts at -1, a value unlike the 0 of a missing
        // status file, so the first pass registers as a change and the stall period runs from
        // there.
        if (guest != last_guest) {
            last_guest = guest;
            last_sign_of_life = Clock::now();
        } else if (seconds_since(last_sign_of_life) > timing_.stall_seconds) {
            throw Failed("the machine stopped responding: no speech and no machine time for " +
                         whole(timing_.stall_seconds) + " seconds");
        }

        if (seen == 0) {
            // Starting up fills the bar from 0.05 to 0.35. With a boot time of 95, 47.5 seconds of
            // machine time gives 0.2, and a slower start stays at 0.35.
            report({0.05 + 0.3 * std::min(1.0, guest / timing_.boot_seconds),
                    "Starting the machine for the first time (" + whole(guest) + " seconds of machine time so far)"});
        } else if (answered < timing_.answers) {
            // Answering covers 0.35 to 0.85, so 2 of 10 answers given shows 0.45. The cast keeps
            // the division from being done in integers, which would give 0.
            report({0.35 + 0.5 * (static_cast<double>(answered) / timing_.answers),
                    last_description + ". Answering it, " + std::to_string(answered + 1) + " of " +
                        std::to_string(timing_.answers)});
            if (answer_due) {
                answer_due = false;
                ++answered;
                press_enter();
            } else if (seconds_since(*last_speech) >= timing_.quiet_seconds) {
                // Every question so far is answered and no new one came for a full quiet
                // period: the machine has stopped asking, fewer than the fixed number of
                // answers notwithstanding.
                return;
            }
        } else {
            // last_speech is set together with `seen`, so it holds a value whenever this branch is
            // reached. Silence is measured from the last speech: 30 of 60 seconds puts the bar at
            // 0.9.
            const double quiet = seconds_since(*last_speech);
            report({0.85 + 0.1 * std::min(1.0, quiet / timing_.quiet_seconds),
                    "Finished answering. Waiting for the machine to go quiet (" + whole(quiet) + " of " +
                        whole(timing_.quiet_seconds) + " seconds)"});
            if (quiet >= timing_.quiet_seconds) return;
        }
        sleep_for(timing_.poll_seconds);
    }
}

void Provisioner::shut_down(Emulator& emulator) const {
    // A child that has already exited needs no stop file.
    if (!emulator.running()) return;
    { std::ofstream stop(stop_file(), std::ios::binary); }
    const Clock::time_point asked = Clock::now();
    while (emulator.running()) {
        if (seconds_since(asked) >= timing_.shutdown_seconds) {
            emulator.kill();
            return;
        }
        // Polls at least ten times a second or so, even with a longer poll interval, so a machine
        // that stops promptly does not hold up the wizard.
        sleep_for(std::min(0.1, timing_.poll_seconds));
    }
}

void Provisioner::write_settings() const {
    std::error_code error;
    // An existing settings file keeps the user's changes, and nothing further is done then. If its
    // presence cannot be determined, it is treated as existing, so it is not overwritten.
    if (std::filesystem::exists(settings(), error) || error) return;
    // A settings file that cannot be written only leaves the emulator on its defaults.
    write_whole(settings(), settings_text(usb_disk_mb_));
    // With no profile the transfer folder would be a relative path and end up in the working
    // directory.
    if (!profile_.empty()) std::filesystem::create_directories(transfer_folder(), error);
}

void Provisioner::run(const std::function<void(const Progress&)>& report) {
    std::filesystem::create_directories(home_);
    clear_leftovers();
    report({0.02, "Preparing"});
    {
        Emulator emulator(emulator_, emulator_arguments());
        try {
            answer(emulator, report);
        } catch (...) {
            // Also reached when the report callback throws. The child gets the same orderly stop
            // as after success, and the original exception then goes on to the caller.
            shut_down(emulator);
            throw;
        }
        shut_down(emulator);
    }
    // Reaching the quiet period does not prove that setup worked, so the image decides. Settings
    // are written only after this check, and a failed attempt therefore creates none.
    if (!is_ready(flash_disk())) throw Failed("the machine did not finish setting up its flash disk");
    write_settings();
    report({1.0, "Ready"});
}

}  // namespace wizard
