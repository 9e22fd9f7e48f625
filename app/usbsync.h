#pragma once
// The USB drive around a run: the drive image made or opened and put on the USB host's port
// before the run, the host transfer folder copied onto it, and what the machine left on it
// copied back to the folder afterwards. The copy is flat (the folder's own files and the
// drive's root directory) and never deletes anything on either side.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "quillan/fatfile.h"
#include "quillan/quillan.h"
#include "storage.h"

namespace app {

// The transfer folder: --usb-folder, else "Documents/Mirlet USB Drive" in the home folder
// (relative to the current folder when there is no home folder).
std::filesystem::path usb_folder(const Options& options);

struct HostFile {
    std::string name;
    std::filesystem::path path;
};
// The folder's regular files (not followed through links) whose names are UTF-8 and do not
// start with a dot, in the order the file system lists them.
std::vector<HostFile> host_files(const std::filesystem::path& folder);

// The names a copy moved and the names it could not, each in the order met.
struct CopyReport {
    std::vector<std::string> copied;
    std::vector<std::string> failed;
};
// Host files not already on the drive with the same bytes are written to it. Prints the
// outcome.
CopyReport copy_in(quillan::fatfile::Volume& volume, const std::filesystem::path& folder);
// Drive files not already in the folder with the same bytes are written there, each replacing
// the host file in one step (written beside it, synced, renamed). Prints the outcome.
CopyReport copy_out(quillan::fatfile::Volume& volume, const std::filesystem::path& folder);

// Start-up, when `usb_disk` is set: the drive made (sparse, FAT32, VHD footer) or opened, the
// folder made and copied onto it, and the drive attached to port 1.
std::optional<StorageFailure> insert_usb_drive(const Options& options, quillan::Quillan& board);
// Shut-down: what the machine left on the drive goes back to the folder.
void copy_back_usb_drive(const Options& options);

// The sizes a new drive may be made at, in MB.
inline constexpr std::uint64_t kUsbDiskMinMb = 64;
inline constexpr std::uint64_t kUsbDiskMaxMb = 32768;
// A host file larger than this is not read whole to be copied: the drive's files stop at 4 GiB.
inline constexpr std::uint64_t kLargestDriveFile = 0xFFFFFFFFu;

}  // namespace app
