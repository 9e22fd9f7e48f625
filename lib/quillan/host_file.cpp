#include "quillan/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

namespace quillan {

namespace {

// Closes the descriptor when it goes out of scope.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int d) : fd(d) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

std::string reason(int error) { return std::strerror(error); }

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return false;
        if (put == 0) {
            errno = ENOSPC;  // a write that writes nothing would never finish
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// A new file beside `target` that no one else has: its name is the target's with a dot in
// front and a random part and ".tmp" added, so that it can never be a file the user already
// has. The dot hides one that a killed run left behind from listings, and from the USB
// drive's folder sync, which passes over names that begin with a dot.
int create_beside(const std::filesystem::path& target, std::filesystem::path& temporary) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::minstd_rand pick(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix = ".";
        for (int i = 0; i < 6; ++i) suffix += kLetters[pick() % (sizeof kLetters - 1)];
        std::string name(1, '.');
        name.append(target.filename().string()).append(suffix).append(".tmp");
        temporary = target.parent_path() / name;
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

FileBytes read_regular_file(const std::filesystem::path& path, std::uint64_t limit) {
    FileBytes result;
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd < 0) {
        result.error = reason(errno);
        return result;
    }
    struct stat status {};
    if (::fstat(file.fd, &status) != 0) {
        result.error = reason(errno);
        return result;
    }
    if (S_ISDIR(status.st_mode)) {
        result.error = reason(EISDIR);
        return result;
    }
    if (!S_ISREG(status.st_mode)) {
        result.error = kNotRegularFile;
        return result;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
    const std::uint64_t most = std::min(size, limit) + 1;  // one byte more shows a file that grew
    result.bytes.resize(static_cast<std::size_t>(most));
    std::size_t done = 0;
    while (done < result.bytes.size()) {
        const ssize_t got = ::read(file.fd, result.bytes.data() + done, result.bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            result.error = reason(errno);
            break;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    result.bytes.resize(done);
    result.size = std::max<std::uint64_t>(done, size);
    if (result.error.empty() && result.size > limit) {
        result.too_large = true;
        result.error = reason(EFBIG);
    }
    return result;
}

std::optional<std::string> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                        bool durable) {
    std::error_code ignored;
    std::filesystem::path target = path;
    // Renaming over a link would put a file in the link's place and leave the file the user
    // keeps elsewhere behind, stale: the new contents go where the link leads.
    if (std::filesystem::is_symlink(path, ignored)) {
        std::error_code error;
        std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
        if (!error) target = resolved;
    }
    std::filesystem::path temporary;
    Descriptor file(create_beside(target, temporary));
    if (file.fd < 0) return reason(errno);
    bool done = write_all(file.fd, bytes) && (!durable || ::fsync(file.fd) == 0);
    int error = done ? 0 : errno;
    const int descriptor = file.fd;
    file.fd = -1;
    if (::close(descriptor) != 0 && done) {
        done = false;
        error = errno;
    }
    if (done && ::rename(temporary.c_str(), target.c_str()) != 0) {
        done = false;
        error = errno;
    }
    if (!done) {
        ::unlink(temporary.c_str());
        return reason(error);
    }
    return std::nullopt;
}

}  // namespace quillan
