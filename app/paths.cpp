/*
 * Guards the files a run writes: refuses an output that would overwrite an input or another
 * output, removes leftover control files, then handles the files used while the guest runs. Paths
 * are turned into identities and these are compared, not the spellings, so a link or a relative
 * name does not hide a match. The checks made before the run return their refusal as text, an
 * empty result meaning go ahead; StatusFile and TriggerFile report to standard error and keep a
 * flag so that a lasting failure is said once.
 */
#include "paths.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

#include "output.h"
#include "quillan/host_file.h"

namespace app {
namespace {

namespace fs = std::filesystem;

struct NamedPath {
    std::string role;  // how the message names it: the option, or "the bootloader"
    std::string path;
};

// What makes two names one file: the device and inode of an existing file, or else the
// absolute path with "." and ".." resolved as far as the folders exist.
struct Identity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;

    // A file that exists never equals one that does not, so names are compared only when both are
    // missing. Two hard links to one file match, as they share device and inode.
    bool same_as(const Identity& other) const {
        if (exists != other.exists) return false;
        if (exists) return device == other.device && inode == other.inode;
        return name == other.name;
    }
};

Identity identity_of(const std::string& path) {
    Identity identity;
    struct stat status {};
    // stat follows symbolic links, so a link to an input gets the input's own inode. When it fails
    // for whatever reason, the name has to serve instead.
    if (::stat(path.c_str(), &status) == 0) {
        identity.exists = true;
        identity.device = status.st_dev;
        identity.inode = status.st_ino;
        return identity;
    }
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
    identity.name = error ? path : resolved.string();
    return identity;
}

// An option given with an empty path is still listed, so that check_output_paths can refuse it;
// inputs_of skips empty paths instead.
std::vector<NamedPath> outputs_of(const Options& options) {
    std::vector<NamedPath> outputs;
    if (options.provision) outputs.push_back({"--provision", *options.provision});
    if (options.status) outputs.push_back({"--status", *options.status});
    if (options.wav) outputs.push_back({"--wav", *options.wav});
    return outputs;
}

std::vector<NamedPath> inputs_of(const Options& options) {
    std::vector<NamedPath> inputs;
    if (!options.bootloader.empty()) inputs.push_back({"the bootloader", options.bootloader});
    auto add = [&](const char* role, const std::optional<std::string>& path) {
        if (path && !path->empty()) inputs.push_back({role, *path});
    };
    add("--nk", options.nk);
    add("--flash-image", options.flash_image);
    add("--sd-card", options.sd_card);
    add("--cf-card", options.cf_card);
    add("--usb-disk", options.usb_disk);
    add("--serial-eeprom", options.serial_eeprom);
    add("--keys-from", options.keys_from);
    add("--debug", options.debug_script);
    if (options.patches) {
        // The patch files are what the folder's listing will find; any file of the folder
        // that could be one is kept safe.
        std::error_code error;
        // The error_code forms keep a folder that cannot be listed from throwing: the loop then
        // ends and adds no more entries.
        for (fs::directory_iterator entry(*options.patches, error), end; !error && entry != end;
             entry.increment(error)) {
            if (entry->path().extension() == ".nkp") inputs.push_back({"the patch file", entry->path().string()});
        }
    }
    return inputs;
}

}  // namespace

std::optional<std::string> check_output_paths(const Options& options) {
    const std::vector<NamedPath> outputs = outputs_of(options);
    for (const NamedPath& output : outputs) {
        if (output.path.empty()) return output.role + " needs a path";
        struct stat status {};
        // A failed stat passes, since an output need not exist yet.
        if (::stat(output.path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
            return output.role + " " + output.path + " is not a regular file; refusing to replace it";
    }
    const std::vector<NamedPath> inputs = inputs_of(options);
    std::vector<Identity> input_identities;
    for (const NamedPath& input : inputs) input_identities.push_back(identity_of(input.path));
    std::vector<Identity> output_identities;
    for (const NamedPath& output : outputs) {
        const Identity identity = identity_of(output.path);
        for (std::size_t i = 0; i < inputs.size(); ++i)
            if (identity.same_as(input_identities[i]))
                return output.role + " " + output.path + " is the same file as " + inputs[i].role + " " +
                       inputs[i].path + "; refusing to overwrite it";
        // Only earlier outputs are compared, so each pair is looked at once: the third against the
        // first and second. One identity is pushed per output, in order, which is why index i also
        // fits outputs[i].
        for (std::size_t i = 0; i < output_identities.size(); ++i)
            if (identity.same_as(output_identities[i]))
                return output.role + " " + output.path + " is the same file as " + outputs[i].role + " " +
                       outputs[i].path + "; each needs a file of its own";
        output_identities.push_back(identity);
    }
    return std::nullopt;
}

std::optional<std::string> remove_stale_control_files(const Options& options, std::string& notes) {
    if (!options.status) return std::nullopt;
    struct ControlFile {
        const char* suffix;
        const char* consequence;
    };
    static constexpr ControlFile kControlFiles[] = {
        {".stop", "it would stop the run as soon as it started"},
        {".reset", "it would reset the machine over and over"},
    };
    for (const ControlFile& control : kControlFiles) {
        const std::string path = *options.status + control.suffix;
        std::error_code error;
        // symlink_status looks at the link itself, so a dangling link counts as present and is
        // removed too.
        if (!fs::exists(fs::symlink_status(path, error))) continue;
        fs::remove(path, error);
        // A file that vanished between the two calls sets no error and does not stop the run.
        if (error)
            return "cannot remove " + path + ", left by an earlier run (" + error.message() + "); " +
                   control.consequence;
        notes += "status: removed " + path + ", left by an earlier run\n";
    }
    return std::nullopt;
}

void StatusFile::write(std::string_view text) {
    // The file is read while the run goes on and rewritten four times a guest second: it is
    // replaced whole, but not forced to the disk each time.
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto error = quillan::replace_file(path_, bytes, false);
    // A later success does not clear reported_, so a failure after it stays silent as well.
    if (!error || reported_) return;
    reported_ = true;
    write_err("status: cannot write " + path_ + ": " + *error + "\n");
}

// Removal failing does not cancel the order: this look returns true and sets stuck_. For an
// unremovable file, looks at present, present, absent, present give true, false, false, true,
// because absence clears stuck_. An empty path never fires.
bool TriggerFile::fired() {
    if (path_.empty()) return false;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(path_, error))) {
        stuck_ = false;
        return false;
    }
    if (stuck_) return false;
    fs::remove(path_, error);
    if (error) {
        stuck_ = true;
        write_err("cannot remove " + path_ + ": " + error.message() +
                  "; it is obeyed once and then passed over until it has gone\n");
    }
    return true;
}

}  // namespace app
