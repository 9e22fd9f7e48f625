#include "board_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "output.h"
#include "startup.h"

namespace app {

namespace {

// Only the first 136 bytes of an EEPROM file matter; a larger one is read no further.
constexpr std::uint64_t kEepromFileLimit = 1 << 20;

std::string error_text(int error) { return std::strerror(error); }

// Writes all of `bytes` to `fd`, retrying interrupted and short writes.
bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Makes the rename itself durable.
void sync_folder_of(const std::string& path) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::optional<std::string> write_file_whole(const std::string& path, std::span<const std::uint8_t> bytes,
                                            bool replace) {
    // A name of its own, so that no file of the user's is ever truncated on the way.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return error_text(errno);
    struct stat existing {};
    int error = 0;
    if (replace && ::stat(path.c_str(), &existing) == 0) {
        error = ::fchmod(fd, existing.st_mode & 07777) == 0 ? 0 : errno;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        error = ::fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
    }
    if (error == 0 && (!write_all(fd, bytes) || ::fsync(fd) != 0)) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0) {
        // link() refuses to replace a file that appeared meanwhile; rename() replaces.
        const int moved = replace ? ::rename(temporary.c_str(), path.c_str()) : ::link(temporary.c_str(), path.c_str());
        if (moved != 0) error = errno;
    }
    if (error != 0 || !replace) ::unlink(temporary.c_str());
    if (error != 0) return error_text(error);
    sync_folder_of(path);
    return std::nullopt;
}

void load_serial_eeprom(const std::string& path, quillan::Quillan& board) {
    FileBytes file = read_file(path, kEepromFileLimit);
    if (file.error.empty() || file.too_large) {
        write_out("serial eeprom: " + std::to_string(file.size) + " bytes from " + path + "\n");
        board.one_wire.load(file.bytes);
        return;
    }
    const std::vector<std::uint8_t> contents = quillan::new_serial_eeprom();
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 || errno != ENOENT) {
        // It is there (or may be) but cannot be read: the user's file is never replaced.
        write_err("serial eeprom: cannot read " + path + ": " + file.error +
                  "; leaving it alone and using new contents for this run\n");
    } else if (auto error = write_file_whole(path, contents, false)) {
        write_err("serial eeprom: no " + path + " and cannot write one (" + *error + ")\n");
    } else {
        write_out("serial eeprom: no " + path + ", so one was made there\n");
    }
    board.one_wire.load(contents);
}

}  // namespace app
