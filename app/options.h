#pragma once
// The settings of one run of `mirlet`, as the command line gives them.
//
// `parse_args` turns the arguments after the program name into an `Options` record, a
// request for the usage text, or a one-line error text. It prints nothing and never ends
// the process: `main` prints the usage (exit 0) or "mirlet: <error>" (exit 2).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace app {

// A register and the value it must hold for the `--break-at` breakpoint to stop.
struct BreakCondition {
    std::uint32_t reg = 0;  // 0 to 15
    std::uint32_t value = 0;

    bool operator==(const BreakCondition&) const = default;
};

// The virtual range whose accesses are recorded: [address, address + length), wrapping.
struct WatchRange {
    std::uint32_t address = 0;
    std::uint32_t length = 0;

    bool operator==(const WatchRange&) const = default;
};

struct Options {
    // Running it.
    std::string bootloader;                  // the positional argument; empty when none
    bool flash = false;                      // provision the NOR flash and reset at physical 0
    std::optional<std::string> nk;           // the Windows CE image to provision alongside
    std::uint64_t cycles = 0;                // cycle budget; 0 runs until stopped
    std::uint64_t cpu_hz = 63'000'000;       // guest clock
    bool real_time = true;                   // hold guest time to host time
    bool compile = true;                     // run hot code as compiled host code
    std::uint32_t tick_batch = 128;          // cycles between device ticks
    std::uint16_t board_id = 0;              // board revision the CPLD reports
    bool start_va = false;                   // enter at the image's virtual address
    std::optional<std::string> provision;    // save the provisioned flash image here
    std::optional<std::string> flash_image;  // boot a saved flash image instead
    std::optional<std::string> status = std::string("mirlet.status");

    // Storage.
    bool auto_format = true;
    std::optional<std::string> sd_card = std::string("FlashCard.img");
    std::uint64_t sd_card_mb = 128;
    std::optional<std::string> cf_card;
    std::uint64_t cf_card_mb = 64;
    std::optional<std::string> usb_disk;
    std::uint64_t usb_disk_mb = 64;
    std::optional<std::string> usb_folder_path;

    // Getting the firmware to start.
    bool sd_flash_disk = true;
    std::optional<std::string> patches;  // directory of .nkp files replacing the built-in ones
    std::optional<std::string> serial_eeprom = std::string("SerialNumber.bin");

    // Typing at it.
    bool keyboard = false;
    std::optional<std::string> type_text;
    double type_after = 120.0;               // guest seconds
    std::optional<double> type_after_sound;  // guest seconds after the first sound
    std::optional<std::string> keys_from;
    std::uint32_t key_gpio = 11;
    std::uint64_t key_hold_ms = 800;
    std::uint32_t function_key = 165;  // virtual-key code of the FUNCTION key (right Alt)
    std::optional<std::string> input;  // text for the bootloader console
    std::string input_after = "Option?";

    // Audio.
    std::optional<std::string> wav;
    std::optional<std::string> utterances;
    double utterance_gap = 0.0;  // guest seconds; not above 0 means the run loop's own gap
    bool mute = false;

    // Looking inside.
    std::optional<std::string> debug_script;
    std::optional<std::uint32_t> debug_byte_hook;
    bool scan_processes = false;
    std::optional<std::uint32_t> break_at;
    std::optional<std::uint32_t> break_slot;
    std::optional<BreakCondition> break_if;
    std::optional<WatchRange> watch_read;
    bool stop_on_watch = false;
    std::optional<std::uint32_t> trace_at;
    bool trace_pc = false;
    bool sample_pc = false;
    bool trace_cpld = false;

    std::uint64_t report_rows = 40;  // longest table of the bring-up report
    bool no_arguments = false;       // the process got no arguments: run the machine home

    bool operator==(const Options&) const = default;
};

// `-h` or `--help` was given before any problem: print `usage_text()` and exit 0.
struct HelpRequested {};

// `--version` was given before any problem: print the version line and exit 0.
struct VersionRequested {};

// A bad command line: one line, no prefix, no newline.
struct ParseError {
    std::string message;
};

using ParseResult = std::variant<Options, HelpRequested, VersionRequested, ParseError>;

// Parses the arguments that follow the program name.
ParseResult parse_args(std::span<const std::string> args);

// The usage text printed for `-h`/`--help`, ending in a newline.
std::string_view usage_text();

// The virtual-key code of a key that may serve as FUNCTION, by its name (any ASCII case),
// or nothing for a key that cannot. Shared with the settings file.
std::optional<std::uint32_t> function_key_named(std::string_view name);

}  // namespace app
