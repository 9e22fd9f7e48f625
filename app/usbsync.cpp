#include "usbsync.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <variant>

#include "ints.h"
#include "output.h"
#include "quillan/host_file.h"
#include "quillan/usbdisk.h"
#include "quillan/vhd.h"

namespace app {

namespace fs = std::filesystem;
using quillan::fatfile::Entry;
using quillan::fatfile::Volume;

namespace {

using namespace ints;
constexpr u64 kMiB = 1'048'576;

bool valid_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
        if (length == 0 || i + length > text.size()) return false;
        std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3F);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// "usb disk: report.txt copied to the drive." or "usb disk: 3 files copied from the drive."
void report_copied(const std::vector<std::string>& copied, const char* direction) {
    if (copied.empty()) return;
    const std::string what = copied.size() == 1 ? copied.front() : std::to_string(copied.size()) + " files";
    write_out("usb disk: " + what + " copied " + direction + ".\n");
}

// A drive file's name that would write outside the folder, or somewhere other than the name
// says: the host's calls end a name at a NUL, so "NOTES\0.TXT" would replace the user's NOTES.
bool leaves_folder(const std::string& name) {
    using namespace std::string_view_literals;
    return name.find_first_of("/:\\\0"sv) != std::string::npos || name.rfind("..", 0) == 0 || name.empty();
}

bool same_bytes(const HostFile& file, const std::vector<std::uint8_t>& bytes) {
    const quillan::FileBytes host = quillan::read_regular_file(file.path, bytes.size());
    return host.error.empty() && host.bytes == bytes;
}

}  // namespace

fs::path usb_folder(const Options& options) {
    if (options.usb_folder_path) return fs::path(*options.usb_folder_path);
    const fs::path inside = fs::path("Documents") / "Mirlet USB Drive";
    // A profile variable that is not text is passed over for the home folder: the folder the
    // user is told to put files in must be one whose name can be shown.
    const char* profile = std::getenv("USERPROFILE");
    if (profile && valid_utf8(profile)) return fs::path(profile) / inside;
    if (const char* home = std::getenv("HOME")) return fs::path(home) / inside;
    return inside;
}

std::vector<HostFile> host_files(const fs::path& folder) {
    std::vector<HostFile> files;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return files;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.' || !valid_utf8(name)) continue;
        std::error_code status_error;
        if (!it->is_regular_file(status_error) || it->is_symlink(status_error) || status_error) continue;
        files.push_back({name, it->path()});
    }
    return files;
}

CopyReport copy_in(Volume& volume, const fs::path& folder) {
    CopyReport report;
    const std::vector<Entry> on_drive = volume.list();
    const std::uint64_t drive_bytes = std::uint64_t(volume.cluster_count()) * volume.sectors_per_cluster() * 512;
    const std::uint64_t largest = std::min(kLargestDriveFile, drive_bytes);
    for (const HostFile& file : host_files(folder)) {
        // A file that cannot be read is reported and left out, never written as empty; one
        // larger than the drive could hold is not read at all.
        std::error_code size_error;
        const std::uint64_t size = fs::file_size(file.path, size_error);
        if (size_error || size > largest) {
            report.failed.push_back(file.name);
            continue;
        }
        const quillan::FileBytes host = quillan::read_regular_file(file.path, largest);
        if (!host.error.empty()) {
            report.failed.push_back(file.name);
            continue;
        }
        auto same = std::find_if(on_drive.begin(), on_drive.end(), [&](const Entry& e) { return e.name == file.name; });
        if (same != on_drive.end() && same->size == host.bytes.size()) {
            const auto on_it = volume.read_file_checked(*same);
            const auto* drive_bytes = std::get_if<std::vector<std::uint8_t>>(&on_it);
            if (drive_bytes && *drive_bytes == host.bytes) continue;
        }
        if (volume.create(file.name, host.bytes)) {
            report.failed.push_back(file.name);
        } else {
            report.copied.push_back(file.name);
        }
    }
    report_copied(report.copied, "to the drive");
    for (const std::string& name : report.failed) write_err("usb disk: could not copy " + name + " to the drive\n");
    return report;
}

CopyReport copy_out(Volume& volume, const fs::path& folder) {
    CopyReport report;
    const std::vector<HostFile> in_folder = host_files(folder);
    for (const Entry& entry : volume.list()) {
        // A drive file the host cannot read is left where it is: written out as zeros, or cut
        // short, it would replace the user's copy.
        auto read = volume.read_file_checked(entry);
        if (std::holds_alternative<std::string>(read)) {
            report.failed.push_back(entry.name);
            continue;
        }
        const std::vector<std::uint8_t> bytes = std::get<std::vector<std::uint8_t>>(std::move(read));
        auto same = std::find_if(in_folder.begin(), in_folder.end(),
                                 [&](const HostFile& f) { return f.name == entry.name; });
        if (same != in_folder.end() && same_bytes(*same, bytes)) continue;
        // Only a plain file is replaced: a link or a folder of that name (which host_files
        // passes over) is not written through.
        std::error_code kind_error;
        const fs::file_status kind = fs::symlink_status(folder / entry.name, kind_error);
        const bool blocked = fs::exists(kind) && !fs::is_regular_file(kind);
        if (leaves_folder(entry.name) || blocked) {
            report.failed.push_back(entry.name);
            continue;
        }
        // Written beside the old file and renamed over it, so a crash leaves one or the other.
        if (quillan::replace_file(folder / entry.name, bytes)) {
            report.failed.push_back(entry.name);
        } else {
            report.copied.push_back(entry.name);
        }
    }
    report_copied(report.copied, "from the drive");
    if (!report.copied.empty()) write_out("  in " + folder.string() + "\n");
    for (const std::string& name : report.failed) write_err("usb disk: could not copy " + name + " out\n");
    return report;
}

namespace {

// A new drive: made sparse at the asked size (kept within the limits), formatted FAT32 and
// given a fixed-VHD footer.
std::optional<StorageFailure> make_drive(const std::string& path, u64 asked_mb) {
    const u64 mb = std::clamp(asked_mb, kUsbDiskMinMb, kUsbDiskMaxMb);
    if (mb != asked_mb) {
        write_out("usb disk: " + std::to_string(asked_mb) + " MB is outside " + std::to_string(kUsbDiskMinMb) + "-" +
                  std::to_string(kUsbDiskMaxMb) + " MB, using " + std::to_string(mb) + "\n");
    }
    auto made = quillan::fat32::create_sparse(path, mb * kMiB);
    if (auto* error = std::get_if<std::string>(&made)) return StorageFailure{*error, 1};
    quillan::fat32::Store& store = std::get<quillan::fat32::Store>(made);
    if (auto error = quillan::fat32::format(store, "MIRLET")) return StorageFailure{*error, 1};
    if (auto error = quillan::vhd::write_footer(store)) return StorageFailure{*error, 1};
    write_out("usb disk: " + std::to_string(mb) + " MB, formatted FAT32, " + path + "\n");
    write_out("  it is a fixed VHD, so Windows can mount it (needs administrator)\n");
    return std::nullopt;
}

std::variant<Volume, std::string> open_volume(const std::string& path) {
    auto opened = quillan::fat32::open(path);
    if (auto* error = std::get_if<std::string>(&opened)) return *error;
    return Volume::open(std::get<quillan::fat32::Store>(std::move(opened)));
}

}  // namespace

std::optional<StorageFailure> insert_usb_drive(const Options& options, quillan::Quillan& board) {
    if (!options.usb_disk) return std::nullopt;
    const std::string& path = *options.usb_disk;
    struct stat info {};
    const bool exists = ::stat(path.c_str(), &info) == 0;
    if (!exists) {
        if (auto failure = make_drive(path, options.usb_disk_mb)) return failure;
    }
    auto opened = quillan::fat32::open(path);
    if (auto* error = std::get_if<std::string>(&opened)) return StorageFailure{*error, 1};
    quillan::fat32::Store store = std::get<quillan::fat32::Store>(std::move(opened));
    if (exists) write_out("usb disk: " + std::to_string(u64(info.st_size) / kMiB) + " MB, from " + path + "\n");

    const fs::path folder = usb_folder(options);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        write_err("usb disk: cannot make " + folder.string() + ": " + error.message() + "\n");
    } else {
        write_out("usb disk: files go in " + folder.string() + "\n");
    }
    auto volume = open_volume(path);
    if (auto* problem = std::get_if<std::string>(&volume)) {
        write_err("usb disk: " + *problem + "; leaving it alone\n");
    } else if (!error) {
        copy_in(std::get<Volume>(volume), folder);
    }
    board.attach_usb_device(std::make_unique<quillan::UsbDisk>(std::move(store)));
    return std::nullopt;
}

void copy_back_usb_drive(const Options& options) {
    if (!options.usb_disk) return;
    auto volume = open_volume(*options.usb_disk);
    if (auto* problem = std::get_if<std::string>(&volume)) {
        write_err("usb disk: cannot read it back: " + *problem + "\n");
        return;
    }
    const fs::path folder = usb_folder(options);
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return;
    copy_out(std::get<Volume>(volume), folder);
}

}  // namespace app
