#include "startup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <variant>

#include "arm/cpu.h"
#include "board_storage.h"
#include "ce_image/ceromfs.h"
#include "debug.h"
#include "home.h"
#include "ints.h"
#include "output.h"
#include "paths.h"
#include "quillan/patch.h"
#include "quillan/provision.h"
#include "quillan/quillan.h"
#include "quillan/registry.h"
#include "quillan/tested_firmware.h"
#include "report.h"
#include "run.h"
#include "scan.h"
#include "sound.h"
#include "storage.h"
#include "usbsync.h"

namespace app {
namespace {

using namespace ints;

// A start-up failure: the message (without the "mirlet: " prefix) and the exit status.
struct Failure {
    std::string message;
    // In this code 2 marks options that cannot be used or patches that cannot be gathered, and 1
    // marks files or images that fail to read, parse, load or build.
    int status;
};

struct Booted {
    BootSource boot;
    std::optional<ce_image::CeImage> bootloader;
};

// `unreadable` starts the message for a file that cannot be read: the bootloader says
// "cannot read PATH: ...", the kernel just "PATH: ..." like a malformed one.
std::variant<ce_image::CeImage, Failure> read_image(const std::string& path, std::string_view unreadable) {
    FileBytes file = read_file(path, kImageFileLimit);
    if (!file.error.empty()) return Failure{std::string(unreadable) + path + ": " + file.error, 1};
    auto parsed = ce_image::parse(file.bytes);
    if (const auto* error = std::get_if<ce_image::Error>(&parsed)) return Failure{path + ": " + error->message(), 1};
    return std::get<ce_image::CeImage>(std::move(parsed));
}

// Boots a flash image saved earlier: the header is described, the contents copied to flash.
std::variant<BootSource, Failure> boot_flash_image(const std::string& path, quillan::Quillan& board) {
    // Past the device's size only the header and the size count: the size check refuses it.
    FileBytes file = read_file(path, quillan::kFlashDeviceSize);
    if (!file.error.empty() && !file.too_large) return Failure{"cannot read " + path + ": " + file.error, 1};
    std::ostringstream lines;
    // The header is printed before the size is checked, so a file of the wrong size is still
    // described before it is refused.
    quillan::print_saved_image_header(lines, file.bytes);
    write_out(lines.str());
    if (auto error = quillan::check_flash_image_size(file.size)) return Failure{*error, 1};
    if (auto error = board.flash.fill(file.bytes)) return Failure{*error, 1};
    // The bytes are moved only after flash has been filled from them. The boot source then owns
    // them, and execution starts at address 0.
    return BootSource{std::move(file.bytes), 0};
}

// Builds the 64 MiB flash contents from the bootloader and the kernel, with the registry
// values and patches that let the firmware start on this machine.
std::variant<BootSource, Failure> provision_flash(const Options& options, quillan::Quillan& board,
                                                  const ce_image::CeImage& bootloader) {
    std::optional<ce_image::CeImage> kernel;
    if (options.nk) {
        auto image = read_image(*options.nk, "");
        if (const auto* failure = std::get_if<Failure>(&image)) return *failure;
        kernel = std::get<ce_image::CeImage>(std::move(image));
    }
    std::ostringstream out;
    std::ostringstream err;
    auto flush_lines = [&] {
        write_out(out.str());
        write_err(err.str());
        out.str("");
        err.str("");
    };
    out << "\nprovisioning flash...\n";
    quillan::firmware_note(out, "EBOOT.bin", std::filesystem::path(options.bootloader), quillan::kTestedEbootSha256);
    if (options.nk)
        quillan::firmware_note(out, "NK.bin", std::filesystem::path(*options.nk), quillan::kTestedKernelSha256);
    auto built = quillan::build_flash_image(quillan::kFlashDeviceSize, bootloader, kernel ? &*kernel : nullptr,
                                            options.start_va);
    if (const auto* error = std::get_if<std::string>(&built)) {
        flush_lines();
        return Failure{"provisioning failed: " + *error, 1};
    }
    quillan::FlashImage image = std::get<quillan::FlashImage>(std::move(built));
    quillan::print_flash_layout(out, image);
    if (options.auto_format) quillan::enable_auto_format(image.data, out, err);
    if (options.patches || options.sd_flash_disk) {
        std::optional<std::filesystem::path> folder;
        if (options.patches) folder = *options.patches;
        auto patches = quillan::patch::provisioning_patches(folder, options.sd_flash_disk, out);
        if (const auto* error = std::get_if<std::string>(&patches)) {
            flush_lines();
            return Failure{*error, 2};
        }
        quillan::patch::apply_all(image.data, std::get<std::vector<quillan::Patch>>(patches), out, err);
    }
    flush_lines();
    if (options.provision) {
        if (auto error = quillan::save_flash_image(image, *options.provision))
            write_err("mirlet: could not write " + *options.provision + ": " + *error + "\n");
        else write_out("  saved to " + *options.provision + "\n");
    }
    if (auto error = board.flash.fill(image.data)) return Failure{*error, 1};
    return BootSource{std::move(image.data), 0};
}

std::variant<BootSource, Failure> choose_boot_source(const Options& options, quillan::Quillan& board,
                                                     const std::optional<ce_image::CeImage>& bootloader) {
    // A saved flash image wins over --flash, and --flash wins over loading the bootloader straight
    // into memory. With a saved image, a bootloader given as well is parsed and summarised but not
    // booted.
    if (options.flash_image) return boot_flash_image(*options.flash_image, board);
    if (options.flash) {
        if (!bootloader) return Failure{"--flash needs a bootloader; try --help", 2};
        return provision_flash(options, board, *bootloader);
    }
    if (!bootloader) return Failure{"nothing to boot; try --help", 2};
    auto loaded = board.load_image(*bootloader);
    if (const auto* error = std::get_if<std::string>(&loaded)) return Failure{*error, 1};
    // The entry address comes from loading the image, unlike the flash cases, which start at 0.
    // The image is copied because the caller keeps its own.
    return BootSource{*bootloader, std::get<u32>(loaded)};
}

// Returns the status so that callers can print and leave in one statement.
int fail(const Failure& failure) {
    write_err("mirlet: " + failure.message + "\n");
    return failure.status;
}

}  // namespace

FileBytes read_file(const std::string& path, std::uint64_t limit) { return quillan::read_regular_file(path, limit); }

// Gives the host's local wall-clock time as seconds since the start of 1980, or nothing when the
// local time cannot be worked out. 1 March 2000 at midnight gives 7365 days, or 636336000.
std::optional<u32> seconds_since_1980(std::time_t now) {
    std::tm local{};
    if (!localtime_r(&now, &local)) return std::nullopt;
    // Count days from the civil date itself, so the host's time zone offset is already applied.
    const long long year = local.tm_year + 1900;
    const long long month = local.tm_mon + 1;
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end.
    const long long y = year - (month <= 2);
    // Division truncates toward zero, so negative years are shifted first to round down to the
    // right 400-year era.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    // March becomes month 0 and February month 11. The formula gives the days before each month:
    // for 1 April, (153 * 1 + 2) / 5 = 31.
    const long long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + local.tm_mday - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 days lie between 1 March of year 0 and 1
    // January 1970.
    const long long days_since_1970 = era * 146097 + doe - 719468;
    // Ten years of 365 days plus the leap days of 1972 and 1976.
    constexpr long long kDays1970To1980 = 3652;
    const long long seconds = (days_since_1970 - kDays1970To1980) * 86400 + local.tm_hour * 3600LL +
                              local.tm_min * 60LL + local.tm_sec;
    // Dates outside the 32-bit range are pinned to its ends instead of wrapping: anything before
    // 1980 gives 0, and the top is reached in February 2116.
    if (seconds < 0) return 0u;
    if (seconds > 0xFFFFFFFFLL) return 0xFFFFFFFFu;
    return static_cast<u32>(seconds);
}

int start_up_and_run(Options& options) {
    if (options.no_arguments) {
        auto home = open_machine_home();
        if (const int* status = std::get_if<int>(&home)) return *status;
        apply_machine_home(std::get<MachineHome>(home), options);
    }
    if (options.cpu_hz == 0) return fail({"--cpu-mhz needs a clock of at least 1 MHz", 2});
    if (auto refusal = check_output_paths(options)) return fail({*refusal, 2});

    std::optional<ce_image::CeImage> bootloader;
    if (!options.bootloader.empty()) {
        auto image = read_image(options.bootloader, "cannot read ");
        if (const auto* failure = std::get_if<Failure>(&image)) return fail(*failure);
        bootloader = std::get<ce_image::CeImage>(std::move(image));
        write_out(ce_image::summary(*bootloader, options.bootloader));
    }

    quillan::Quillan board = quillan::Quillan::with_clock(options.cpu_hz);
    board.cpld.trace = options.trace_cpld;
    board.cpld.board_id = options.board_id;
    if (auto rtc = seconds_since_1980(std::time(nullptr))) board.soc.rtc.set_rcnr(*rtc);

    // Storage, in this order: SD card, CompactFlash card, USB drive, serial EEPROM.
    if (auto failure = insert_sd_card(options, board)) return fail({failure->message, failure->status});
    std::optional<CfCardFile> cf_card;
    if (options.cf_card) cf_card = insert_cf_card(*options.cf_card, options.cf_card_mb, board);
    if (auto failure = insert_usb_drive(options, board)) return fail({failure->message, failure->status});
    if (options.serial_eeprom) load_serial_eeprom(*options.serial_eeprom, board);

    auto chosen = choose_boot_source(options, board, bootloader);
    if (const auto* failure = std::get_if<Failure>(&chosen)) return fail(*failure);
    BootSource boot = std::get<BootSource>(std::move(chosen));

    write_out("entering at physical " + hex(boot.entry, 10) + "\n\n");
    std::optional<std::pair<u32, u32>> watch;
    if (options.watch_read) watch = std::make_pair(options.watch_read->address, options.watch_read->length);
    arm::Cpu cpu(boot.entry, watch);

    std::string notes;
    if (auto stuck = remove_stale_control_files(options, notes)) return fail({*stuck, 1});
    write_out(notes);

    std::optional<AudioOut> audio;
    if (!options.mute) audio.emplace(AudioOut::open());
    WavRecorder capture;
    if (options.status)
        write_out("status in " + *options.status + "; create " + *options.status +
                  ".stop to end the run cleanly and save the disk\n");
    if (options.cycles == 0)
        write_out("running until Ctrl-C. Guest timers are clocked at " + std::to_string(options.cpu_hz / 1000000) +
                  " MHz" + (options.real_time ? ", held to real time" : ", free-running") + ".\n");
    std::optional<CardFile> card_file = open_card_file(options, board);
    flush_out();

    std::optional<DebugScript> script;
    if (options.debug_script) {
        auto loaded = load_debug_script(*options.debug_script);
        if (const auto* error = std::get_if<std::string>(&loaded)) return fail({*error, 1});
        script = std::get<DebugScript>(std::move(loaded));
        write_out(script->loaded_line());
        flush_out();
    }

    RunResult result = run(cpu, board, options, boot, script ? &*script : nullptr,
                           SoundOutputs{audio ? &*audio : nullptr, options.wav ? &capture : nullptr},
                           card_file ? &*card_file : nullptr);
    if (options.wav) write_capture(*options.wav, capture);

    std::ostringstream text;
    if (options.scan_processes) scan_processes(text, board.sdram, board.flash.data, cpu.process_id);
    report(text, cpu, board, result.stop, options.report_rows, result.instructions);
    write_out(text.str());
    if (cf_card) save_cf_card(*cf_card, board);
    copy_back_usb_drive(options);
    write_back_card(card_file, board);
    flush_out();
    return 0;
}

}  // namespace app
