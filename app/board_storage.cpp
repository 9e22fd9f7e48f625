/*
 * Brings the CompactFlash image and the serial EEPROM contents from host files into the board, and
 * writes a changed card back. insert_cf_card comes first: the CfCardFile it returns carries the
 * save flag that save_cf_card later obeys, so an image that could not be read is not overwritten.
 * New files go through write_beside, which fills a temporary file and then moves it into place.
 */
#include "board_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "output.h"
#include "quillan/host_file.h"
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
            // A write of zero bytes sets no errno, so EIO is put there; the caller reads errno and
            // would otherwise pick up a stale value.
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

namespace {

// Fills a new file beside `path` with `fill` (the file descriptor), syncs it and moves it to
// `path`: with `replace` by rename, otherwise by link, which never replaces a file.
std::optional<std::string> write_beside(const std::string& path, bool replace, const std::function<bool(int)>& fill) {
    // A name of its own, so that no file of the user's is ever truncated on the way.
    std::string temporary = path + ".XXXXXX";
    // mkstemp rewrites the X's in place, so `temporary` holds the real name from here on. Being in
    // the target's folder keeps it on the same file system, which rename and link need.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return error_text(errno);
    struct stat existing {};
    int error = 0;
    // mkstemp makes the file with mode 0600, so the permissions are set by hand: a replaced file
    // passes on its own mode bits, without the file type.
    if (replace && ::stat(path.c_str(), &existing) == 0) {
        error = ::fchmod(fd, existing.st_mode & 07777) == 0 ? 0 : errno;
    } else {
        // umask() tells the old mask only while setting a new one, hence the set and restore. With
        // a mask of 022 the new file gets 0666 & ~022 = 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        error = ::fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
    }
    // fsync must come before the move, or a crash could leave the final name on incomplete data.
    // `fill` has to leave its reason in errno when it returns false.
    if (error == 0 && (!fill(fd) || ::fsync(fd) != 0)) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0) {
        const int moved = replace ? ::rename(temporary.c_str(), path.c_str()) : ::link(temporary.c_str(), path.c_str());
        if (moved != 0) error = errno;
    }
    // After a link the file has two names and the temporary one must go; after a successful rename
    // it is already gone. The reason for a failure sits in `error` because unlink may change
    // errno.
    if (error != 0 || !replace) ::unlink(temporary.c_str());
    if (error != 0) return error_text(error);
    sync_folder_of(path);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> write_file_whole(const std::string& path, std::span<const std::uint8_t> bytes,
                                            bool replace) {
    return write_beside(path, replace, [&](int fd) { return write_all(fd, bytes); });
}

std::optional<std::string> make_zero_file(const std::string& path, std::uint64_t size) {
    return write_beside(path, false, [&](int fd) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; });
}

namespace {

// Counts every stat failure but ENOENT as existing, for example a folder that may not be searched,
// so that callers hold back from making a file when they cannot tell.
bool exists_or_unknown(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 || errno != ENOENT;
}

}  // namespace

CfCardFile insert_cf_card(const std::string& path, std::uint64_t size_mb, quillan::Quillan& board) {
    constexpr std::uint64_t kMiB = 1 << 20;
    CfCardFile card_file{path, false};
    FileBytes file = read_file(path, kCfCardMaxMb * kMiB);
    if (file.error.empty()) {
        write_out("cf card: " + std::to_string(file.size / kMiB) + " MB, from " + path + "\n");
        board.socket.card = quillan::Card::with_data(std::move(file.bytes));
        card_file.save = true;
        return card_file;
    }
    // Reached only when no image was read; an image's own size wins over size_mb. A request of 0
    // becomes 1 MB and 5000 becomes 2048.
    const std::uint64_t used = std::clamp<std::uint64_t>(size_mb, 1, kCfCardMaxMb);
    if (exists_or_unknown(path)) {
        // There, but not readable (or larger than a card can be): the file is the user's.
        write_err("cf card: cannot read " + path + ": " + file.error + "; leaving it alone\n");
    } else if (used != size_mb) {
        write_out("cf card: " + std::to_string(size_mb) + " MB is outside 1-" + std::to_string(kCfCardMaxMb) +
                  " MB, using " + std::to_string(used) + "\n");
    }
    write_out("cf card: " + std::to_string(used) + " MB, blank\n");
    board.socket.card = quillan::Card::with_data(std::vector<std::uint8_t>(used * kMiB, 0));
    // An unreadable file ends here with `save` still false: the blank card works for this run, but
    // its contents are not written back.
    if (exists_or_unknown(path)) return card_file;
    if (auto error = make_zero_file(path, used * kMiB)) {
        write_err("cf card: cannot make " + path + ": " + *error + "; what the machine writes to it is lost\n");
        return card_file;
    }
    write_out("cf card: made " + path + "; what the machine writes to it is saved there\n");
    card_file.save = true;
    return card_file;
}

void save_cf_card(const CfCardFile& file, const quillan::Quillan& board) {
    if (!board.socket.card) return;
    const quillan::Card& card = *board.socket.card;
    if (card.sectors_written == 0) {
        if (file.save) write_out("cf card: nothing written to it, leaving " + file.path + " alone\n");
        return;
    }
    if (!file.save) {
        write_err("cf card: " + std::to_string(card.sectors_written) + " sectors written to it are lost; " + file.path +
                  " was left alone\n");
        return;
    }
    if (auto error = quillan::replace_file(file.path, card.data)) {
        write_err("cf card: cannot write " + file.path + ": " + *error + "\n");
        return;
    }
    write_out("cf card: " + file.path + " saved, " + std::to_string(card.sectors_written) + " sectors written\n");
}

void load_serial_eeprom(const std::string& path, quillan::Quillan& board) {
    FileBytes file = read_file(path, kEepromFileLimit);
    if (file.error.empty() || file.too_large) {
        write_out("serial eeprom: " + std::to_string(file.size) + " bytes from " + path + "\n");
        board.one_wire.load(file.bytes);
        return;
    }
    const std::vector<std::uint8_t> contents = quillan::new_serial_eeprom();
    // If a file appears after this check, the write below fails on it instead of replacing it,
    // because it passes `replace` as false.
    if (exists_or_unknown(path)) {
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
