// Builds a ready machine unattended: runs the emulator once with the user's firmware, answers
// each of the machine's first-run questions with Enter, waits until it goes quiet, stops it
// cleanly, checks its flash disk and leaves a settings file and a transfer folder behind.
// Everything it writes is inside the machine home apart from the transfer folder, so a failed
// attempt can simply be retried.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace wizard {

struct Progress {
    double fraction = 0;  // 0 to 1
    std::string message;
};

// Provisioning did not finish; what() is a one-line reason for the user.
struct Failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The waits and counts for a real machine.
inline constexpr unsigned CPU_MHZ = 63;
inline constexpr double PATIENCE_SECONDS = 1800;
inline constexpr double SETTLE_SECONDS = 2.5;
inline constexpr double QUIET_SECONDS = 60;
inline constexpr int ANSWERS = 10;
inline constexpr double BOOT_SECONDS = 95;
inline constexpr double LONG_UTTERANCE = 3.5;

// How long to wait for what. The defaults are for a real machine; tests shorten them.
struct Timing {
    unsigned cpu_mhz = CPU_MHZ;
    double patience_seconds = PATIENCE_SECONDS;  // the whole answering phase
    double settle_seconds = SETTLE_SECONDS;      // for the newest speech file to be complete
    double quiet_seconds = QUIET_SECONDS;        // of silence after the last answer before stopping
    int answers = ANSWERS;
    double boot_seconds = BOOT_SECONDS;      // machine time a first start takes, for the progress bar
    double long_utterance = LONG_UTTERANCE;  // longer speech is an announcement, not a question
    double poll_seconds = 0.5;
    double shutdown_seconds = 60;  // before a machine that does not stop is killed
    // With no new speech and no machine time passing for this long the emulator is stuck.
    double stall_seconds = 180;
};

// The default machine home: ".Mirlet" in the user's home folder (USERPROFILE, else HOME);
// empty when neither is set.
std::filesystem::path default_home();
// The user's profile folder, where Documents and the transfer folder live.
std::filesystem::path profile_folder();

// The emulator beside the wizard: in a build tree app/mirlet next to wizard/mirlet_setup, when
// installed mirlet in the same bin folder; otherwise the bare name, found on the search path.
std::filesystem::path default_emulator(const std::filesystem::path& wizard_folder);
// The same for the running wizard.
std::filesystem::path default_emulator();

// The length of a WAV file's sound in seconds; 0 when it is not a readable WAV file.
double wav_seconds(const std::filesystem::path& path);
// The machine time in a status file; 0 when the file, the line or the number is missing.
double guest_seconds(const std::filesystem::path& status);

// The settings file the wizard leaves behind, for a drive of `usb_disk_mb`.
std::string settings_text(std::uint64_t usb_disk_mb);

class Provisioner {
public:
    Provisioner(std::filesystem::path emulator, std::filesystem::path bootloader, std::filesystem::path kernel,
                std::filesystem::path home, std::uint64_t usb_disk_mb = 256, Timing timing = {});

    // Where the transfer folder goes ("Documents/Mirlet USB Drive" in it); the user's profile
    // folder unless set.
    void set_profile(std::filesystem::path profile) { profile_ = std::move(profile); }

    // Provisions, reporting as it goes (on the calling thread). Returns when the machine is
    // ready; throws Failed, or whatever else went wrong. The emulator is always stopped first.
    void run(const std::function<void(const Progress&)>& report);

    // The emulator's arguments, program name excluded.
    std::vector<std::string> emulator_arguments() const;

    std::filesystem::path system_disk() const { return home_ / "QuenrixSystemDisk.img"; }
    std::filesystem::path flash_disk() const { return home_ / "FlashDisk.img"; }
    std::filesystem::path onewire() const { return home_ / "onewire.img"; }
    std::filesystem::path status() const { return home_ / "provision.status"; }
    std::filesystem::path stop_file() const { return home_ / "provision.status.stop"; }
    std::filesystem::path keys() const { return home_ / "keys.txt"; }
    std::filesystem::path speech() const { return home_ / "speech"; }
    std::filesystem::path settings() const { return home_ / "Mirlet.ini"; }
    std::filesystem::path transfer_folder() const;

private:
    class Emulator;

    void clear_leftovers() const;
    void answer(Emulator& emulator, const std::function<void(const Progress&)>& report) const;
    void shut_down(Emulator& emulator) const;
    void press_enter() const;
    void write_settings() const;

    std::filesystem::path emulator_, bootloader_, kernel_, home_, profile_;
    std::uint64_t usb_disk_mb_;
    Timing timing_;
};

}  // namespace wizard
