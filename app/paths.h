#pragma once
// The files a run writes, checked before anything is read or written, and the control files
// that an earlier run may have left behind.
#include <optional>
#include <string>
#include <string_view>

#include "options.h"

namespace app {

// Why the run must not start with these outputs, or nothing. An output (the saved flash image,
// the status file, the WAV capture) is only ever a regular file, replaced whole: a path that
// exists and is something else (a device such as /dev/null, a directory, a FIFO) is refused,
// as is one that is the same file as an input (the bootloader, the kernel, a flash image, a
// patch file, a card or drive image, a script) or as another output.
std::optional<std::string> check_output_paths(const Options& options);

// The stop and reset files beside the status file are orders for the run now starting; one
// left by an earlier run is removed, with a line on `notes`. One that cannot be removed would
// stop the run at once or reset the machine for ever, so the reason is returned instead.
std::optional<std::string> remove_stale_control_files(const Options& options, std::string& notes);

// The status file, written whole (created or replaced) each time. The run goes on when it cannot
// be written; the first failure is reported on standard error with the reason, the later ones
// are not, so that a full disk does not fill the terminal four times a second.
class StatusFile {
public:
    explicit StatusFile(std::string path) : path_(std::move(path)) {}
    void write(std::string_view text);

private:
    std::string path_;
    bool reported_ = false;
};

// A file whose appearance orders something (the reset trigger). It is removed when seen, so
// that it orders once; one that cannot be removed orders once and is then passed over, with
// the reason on standard error, until it has gone.
class TriggerFile {
public:
    TriggerFile() = default;
    explicit TriggerFile(std::string path) : path_(std::move(path)) {}
    // Whether the file has appeared since the last look.
    bool fired();

private:
    std::string path_;
    bool stuck_ = false;
};

}  // namespace app
