#pragma once
// The machine home: the folder ".Mirlet" in the user's home folder where the setup wizard
// leaves a ready machine, and the settings file "Mirlet.ini" beside it. `mirlet` with no
// arguments runs that machine.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "options.h"

namespace app {

inline constexpr std::string_view kMachineHomeName = ".Mirlet";
inline constexpr std::string_view kSettingsName = "Mirlet.ini";
inline constexpr std::string_view kFlashImageName = "QuenrixSystemDisk.img";
inline constexpr std::string_view kSdCardName = "FlashDisk.img";
inline constexpr std::string_view kOneWireName = "onewire.img";
inline constexpr std::string_view kUsbDriveName = "UsbDrive.vhd";
inline constexpr std::string_view kStatusName = "mirlet.status";

struct Settings {
    std::uint64_t cpu_mhz = 63;
    std::uint64_t key_hold_ms = 800;
    std::uint32_t function_key = 165;  // right Alt
    std::uint64_t usb_disk_mb = 256;
    bool mute = false;
    bool debug = false;

    bool operator==(const Settings&) const = default;
};

struct ParsedSettings {
    Settings settings;
    std::vector<std::string> complaints;  // in the order they are shown
};

// The text written when there is no settings file.
std::string_view default_settings_text();

// Reads the settings from the file's text.
ParsedSettings parse_settings(std::string_view text);

// Reads the settings file at `path`: writes the default text there when it does not exist,
// and prints each complaint on standard error as "PATH: COMPLAINT". A file that exists but
// cannot be read as text is left as it is and the defaults are used.
Settings read_settings_file(const std::filesystem::path& path);

// One setting's value, adding a complaint when it is refused.
std::optional<std::uint64_t> number(std::string_view value, std::string_view key, std::vector<std::string>& complaints);
std::optional<bool> yes_no(std::string_view value, std::string_view key, std::vector<std::string>& complaints);

// Tells the user about a problem: on standard error as "Mirlet: MESSAGE", and, when there is
// a desktop, in a dialog from the first of zenity, kdialog, notify-send and xmessage that
// shows it. The programs are started directly with their arguments, never through a shell.
void complain(const std::string& message);

// The programs `complain` tries, with their arguments, in order.
std::vector<std::vector<std::string>> dialog_commands(const std::string& title, const std::string& message);

// The user's home folder: USERPROFILE, or else HOME.
std::optional<std::filesystem::path> home_folder();

struct MachineHome {
    std::filesystem::path folder;
    Settings settings;
};

// Finds the machine home and reads its settings; on failure complains and gives the exit
// status (1).
std::variant<MachineHome, int> open_machine_home();

// Fills the options of a no-arguments run from the machine home.
void apply_machine_home(const MachineHome& home, Options& options);

// The text as a quoted string literal: in double quotes, with backslash escapes.
std::string string_literal(std::string_view text);

}  // namespace app
