#include "host/host_platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "gravelin/messages.h"
#include "gravelin/paths.h"
#include "gravelin/text.h"

namespace gravelin {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t filetime_unix_epoch = 116444736000000000;  // 1970 in FILETIME units
constexpr std::wstring_view forbidden_in_names = L"<>:\"/|?*";

ErrorCode from_errno(int code, bool missing_means_path = false) {
    switch (code) {
    case ENOENT: return missing_means_path ? error::path_not_found : error::file_not_found;
    case ENOTDIR: return error::path_not_found;
    case EACCES:
    case EPERM:
    case EROFS:
    case ELOOP:
    case EISDIR: return error::access_denied;
    case ENOSPC:
    case EDQUOT: return error::disk_full;
    case EEXIST: return error::already_exists;
    case ENAMETOOLONG: return error::invalid_name;
    case ENOMEM: return error::not_enough_memory;
    case EWOULDBLOCK: return error::sharing_violation;
    default: return error::write_fault;
    }
}

bool valid_component(std::wstring_view name) {
    // host_path appends accepted names to the root, so refusing ".." keeps the result from
    // climbing out of it.
    if (name.empty() || name == L"." || name == L"..") return false;
    // Windows drops trailing dots and spaces, which would let two names reach one file.
    if (name.back() == L'.' || name.back() == L' ') return false;
    for (wchar_t c : name)
        if (c < 0x20 || forbidden_in_names.find(c) != std::wstring_view::npos) return false;
    return true;
}

// The entry of folder whose name matches without regard to case, preferring an exact match.
std::optional<fs::path> find_entry(const fs::path& folder, const std::wstring& name) {
    std::error_code error;
    fs::path exact = folder / to_utf8(name);
    // Tried first because the host may hold two names that differ only in case. symlink_status
    // also sees a dangling link, which host_path then refuses.
    if (fs::symlink_status(exact, error).type() != fs::file_type::not_found && !error) return exact;
    std::optional<fs::path> found;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (equals_ignoring_case(from_utf8(it->path().filename().string()), name)) {
            found = it->path();
            break;
        }
    }
    return found;
}

bool read_only_mode(mode_t mode) { return (mode & S_IWUSR) == 0; }

// Whether another open file holds the file: the host's stand-in for a file in use.
bool locked_by_other(int fd) {
    // flock locks belong to the open file description, so a lock taken through a separate open
    // conflicts even within this process. LOCK_NB turns waiting into failure, and any failure
    // counts as in use.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return true;
    flock(fd, LOCK_UN);
    return false;
}

class HostReader : public Reader {
public:
    HostReader(int fd, u64 size) : fd_(fd), size_(size) {}
    ~HostReader() override { ::close(fd_); }
    u64 size() const override { return size_; }
    // pread leaves the descriptor's own offset alone, so reads may come in any order. Short reads
    // are continued; a count below out_size means end of file or an error, without telling which.
    std::size_t read_at(u64 pos, u8* out, std::size_t out_size) override {
        std::size_t done = 0;
        while (done < out_size) {
            ssize_t got = ::pread(fd_, out + done, out_size - done, static_cast<off_t>(pos + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    }

private:
    int fd_;
    u64 size_;
};

class HostWriteFile : public WriteFile {
public:
    HostWriteFile(int fd, std::optional<u64> room) : fd_(fd), room_(room) {}
    ~HostWriteFile() override { close(); }

    ErrorCode write(const u8* data, std::size_t size) override {
        if (fd_ < 0) return error::write_fault;
        // Checked for the whole block before a byte goes out: with 100 left, a block of 60 leaves
        // 40, and a following block of 50 gets disk_full with nothing written.
        if (room_ && size > *room_) return error::disk_full;
        std::size_t done = 0;
        while (done < size) {
            ssize_t put = ::write(fd_, data + done, size - done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return from_errno(put < 0 ? errno : ENOSPC);
            done += static_cast<std::size_t>(put);
        }
        if (room_) *room_ -= size;
        return error::success;
    }

    ErrorCode set_times(FileTime time) override {
        std::int64_t ns = unix_ns_from_filetime(time);
        std::int64_t seconds = ns / 1'000'000'000, rest = ns % 1'000'000'000;
        if (rest < 0) {
            rest += 1'000'000'000;
            --seconds;
        }
        timespec times[2] = {{static_cast<time_t>(seconds), static_cast<long>(rest)},
                             {static_cast<time_t>(seconds), static_cast<long>(rest)}};
        return ::futimens(fd_, times) == 0 ? error::success : from_errno(errno);
    }

    ErrorCode close() override {
        if (fd_ < 0) return error::success;
        int result = ::close(fd_);
        // Cleared even if closing failed, so the destructor cannot close a number that may since
        // belong to another file.
        fd_ = -1;
        return result == 0 ? error::success : from_errno(errno);
    }

private:
    int fd_;
    std::optional<u64> room_;
};

struct SystemText {
    ErrorCode code;
    const wchar_t* text;
};

// The host system only has its messages in English.
constexpr SystemText system_texts[] = {
    {error::file_not_found, L"The system cannot find the file specified."},
    {error::path_not_found, L"The system cannot find the path specified."},
    {error::access_denied, L"Access is denied."},
    {error::not_enough_memory, L"Not enough storage is available to process this command."},
    {error::invalid_data, L"The data is invalid."},
    {error::write_fault, L"The system cannot write to the specified device."},
    {error::read_fault, L"The system cannot read from the specified device."},
    {error::sharing_violation, L"The process cannot access the file because it is being used by another process."},
    {error::handle_eof, L"Reached the end of the file."},
    {error::disk_full, L"There is not enough space on the disk."},
    {error::invalid_name, L"The filename, directory name, or volume label syntax is incorrect."},
    {error::already_exists, L"Cannot create a file when that file already exists."},
    {error::file_corrupt, L"The file or directory is corrupted and unreadable."},
};

}  // namespace

FileTime filetime_from_unix_ns(std::int64_t ns) {
    // Rounds down rather than toward zero: -150 ns divides to -1 with a remainder, so it becomes
    // -2 units.
    std::int64_t units = ns / 100 - (ns % 100 < 0 ? 1 : 0);
    std::int64_t time = units + filetime_unix_epoch;
    return time < 0 ? 0 : static_cast<FileTime>(time);
}

FileTime filetime_from_unix_time(std::int64_t seconds, long nanoseconds) {
    // A file's time can lie anywhere a 64-bit count of seconds reaches (an earlier
    // installation may have set 1601, another program the year 30000): the sum is made in 128
    // bits and clamped to what a FILETIME holds, 1601 to the year 30828.
    constexpr __int128 latest = INT64_MAX;
    const __int128 units = static_cast<__int128>(seconds) * 10'000'000 + nanoseconds / 100 + filetime_unix_epoch;
    return static_cast<FileTime>(std::clamp<__int128>(units, 0, latest));
}

std::int64_t unix_ns_from_filetime(FileTime time) {
    // Times beyond what Unix nanoseconds can hold (before 1678, after 2261) are clamped.
    constexpr FileTime latest = static_cast<FileTime>(INT64_MAX / 100) + filetime_unix_epoch;
    constexpr FileTime earliest = filetime_unix_epoch - static_cast<FileTime>(INT64_MAX / 100);
    // Clamping has to precede the multiplication: the distance from 1970 is then at most INT64_MAX
    // / 100 either way, so a hundred times it still fits in 64 bits.
    time = std::clamp(time, earliest, latest);
    return (static_cast<std::int64_t>(time) - filetime_unix_epoch) * 100;
}

HostPlatform::HostPlatform(HostConfig config) : config_(std::move(config)), registry_(config_.registry_file) {
    std::error_code error;
    fs::create_directories(config_.root, error);
}

// Existing components take the host's spelling. After the first missing one the rest are appended
// as given, without lookup, so paths still to be created map too: if only "Flash Disk" exists,
// "\flash disk\New\a.txt" becomes Flash Disk/New/a.txt under the root. out is set only on success.
ErrorCode HostPlatform::host_path(const std::wstring& device_path, fs::path& out) const {
    if (device_path.empty() || device_path[0] != L'\\') return error::invalid_name;
    fs::path current = config_.root;
    bool exists = true;
    std::size_t start = 1;
    while (start <= device_path.size()) {
        std::size_t end = device_path.find(L'\\', start);
        if (end == std::wstring::npos) end = device_path.size();
        std::wstring name = device_path.substr(start, end - start);
        start = end + 1;
        if (name.empty() && device_path.size() == 1) break;  // "\" alone is the root
        // An empty name fails here as well, so doubled or trailing backslashes make a path
        // invalid.
        if (!valid_component(name)) return error::invalid_name;
        std::optional<fs::path> entry = exists ? find_entry(current, name) : std::nullopt;
        if (!entry) {
            exists = false;
            current /= to_utf8(name);
            continue;
        }
        std::error_code error;
        // Examined without following it, since a link could lead out of the root.
        if (fs::symlink_status(*entry, error).type() == fs::file_type::symlink) return error::access_denied;
        current = *entry;
    }
    out = current;
    return error::success;
}

bool HostPlatform::on_flash_disk(const fs::path& host) const {
    fs::path flash;
    if (host_path(flash_disk, flash) != error::success) return false;
    // Compared by component, not by character, so a sibling called "Flash Disk 2" does not count
    // as inside.
    auto mismatch = std::mismatch(flash.begin(), flash.end(), host.begin(), host.end());
    return mismatch.first == flash.end();
}

// Adds up file lengths afresh on each call; folders and symbolic links count nothing, and a
// missing flash folder gives 0.
u64 HostPlatform::flash_used() const {
    fs::path flash;
    if (host_path(flash_disk, flash) != error::success) return 0;
    u64 used = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(flash, error), end; !error && it != end; it.increment(error)) {
        std::error_code status_error;
        if (it->is_regular_file(status_error) && !it->is_symlink(status_error)) used += it->file_size(status_error);
    }
    return used;
}

std::unique_ptr<Reader> HostPlatform::open_own_executable() {
    int fd = ::open(config_.executable.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<HostReader>(fd, static_cast<u64>(info.st_size));
}

std::optional<FileInfo> HostPlatform::file_info(const std::wstring& path) {
    fs::path host;
    struct stat info {};
    if (host_path(path, host) != error::success || ::lstat(host.c_str(), &info) != 0) return std::nullopt;
    FileInfo result;
    result.directory = S_ISDIR(info.st_mode);
    result.size = result.directory ? 0 : static_cast<u64>(info.st_size);
    result.read_only = read_only_mode(info.st_mode);
    result.last_write = filetime_from_unix_time(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    return result;
}

ErrorCode HostPlatform::set_read_only(const std::wstring& path, bool read_only) {
    fs::path host;
    if (ErrorCode error = host_path(path, host); error != error::success) return error;
    struct stat info {};
    if (::lstat(host.c_str(), &info) != 0) return from_errno(errno);
    // Read-only clears all three write bits, but lifting it restores just the owner's: 0666
    // becomes 0444 and then 0644. read_only_mode tests the owner's bit alone, so the two agree.
    mode_t mode = read_only ? (info.st_mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH)) : (info.st_mode | S_IWUSR);
    return ::chmod(host.c_str(), mode & 07777) == 0 ? error::success : from_errno(errno);
}

ErrorCode HostPlatform::create_directory(const std::wstring& path) {
    fs::path host;
    if (ErrorCode error = host_path(path, host); error != error::success) return error;
    // Makes one level only: a missing parent gives path_not_found, an existing entry
    // already_exists.
    return ::mkdir(host.c_str(), 0755) == 0 ? error::success : from_errno(errno, true);
}

// The returned file starts empty. On failure the result is null and error holds the reason;
// error:: still names the namespace, since lookup before :: ignores the parameter.
std::unique_ptr<WriteFile> HostPlatform::create_file(const std::wstring& path, ErrorCode& error) {
    fs::path host;
    if ((error = host_path(path, host)) != error::success) return nullptr;
    struct stat info {};
    // Tested by mode bits because a process running as root could open a read-only file anyway.
    if (::lstat(host.c_str(), &info) == 0 && (S_ISDIR(info.st_mode) || read_only_mode(info.st_mode))) {
        error = error::access_denied;  // as Windows answers for folders and read-only files
        return nullptr;
    }
    int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = from_errno(errno, true);
        return nullptr;
    }
    // Truncate only once it is clear nobody else has the file open.
    if (locked_by_other(fd)) {
        error = error::sharing_violation;
        ::close(fd);
        return nullptr;
    }
    if (::ftruncate(fd, 0) != 0) {
        error = from_errno(errno);
        ::close(fd);
        return nullptr;
    }
    // Measured after truncation, so the bytes of a replaced file count as free again. used may
    // exceed the capacity, and the comparison keeps the unsigned subtraction from wrapping.
    std::optional<u64> room;
    if (config_.flash_capacity && on_flash_disk(host)) {
        u64 used = flash_used();
        room = used < *config_.flash_capacity ? *config_.flash_capacity - used : 0;
    }
    error = error::success;
    return std::make_unique<HostWriteFile>(fd, room);
}

// A probe only: it opens for writing, tests the lock and closes, so the caller holds nothing
// afterwards.
ErrorCode HostPlatform::try_open_exclusive(const std::wstring& path) {
    fs::path host;
    if (ErrorCode error = host_path(path, host); error != error::success) return error;
    struct stat info {};
    if (::lstat(host.c_str(), &info) != 0) return from_errno(errno);
    if (S_ISDIR(info.st_mode) || read_only_mode(info.st_mode)) return error::access_denied;
    int fd = ::open(host.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return from_errno(errno);
    bool in_use = locked_by_other(fd);
    ::close(fd);
    return in_use ? error::sharing_violation : error::success;
}

ErrorCode HostPlatform::delete_file(const std::wstring& path) {
    fs::path host;
    if (ErrorCode error = host_path(path, host); error != error::success) return error;
    struct stat info {};
    if (::lstat(host.c_str(), &info) != 0) return from_errno(errno);
    // unlink asks for write permission on the folder, not the file, and works on open files, so
    // the Windows refusals for read-only files and files in use have to be made here. A caller
    // must lift read-only with set_read_only first.
    if (S_ISDIR(info.st_mode) || read_only_mode(info.st_mode)) return error::access_denied;
    int fd = ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return from_errno(errno);
    bool in_use = locked_by_other(fd);
    ::close(fd);
    if (in_use) return error::sharing_violation;
    return ::unlink(host.c_str()) == 0 ? error::success : from_errno(errno);
}

std::optional<u64> HostPlatform::free_bytes(const std::wstring& path) {
    fs::path host;
    if (host_path(path, host) != error::success) return std::nullopt;
    if (config_.flash_capacity && on_flash_disk(host)) {
        u64 used = flash_used();
        return used < *config_.flash_capacity ? *config_.flash_capacity - used : 0;
    }
    // The folder may not exist yet: ask about the nearest one that does.
    std::error_code error;
    while (!fs::exists(host, error) && host.has_parent_path() && host != host.parent_path()) host = host.parent_path();
    struct statvfs info {};
    if (::statvfs(host.c_str(), &info) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 give 4096000 bytes.
    return static_cast<u64>(info.f_bavail) * info.f_frsize;
}

bool HostPlatform::create_registry_key(const std::wstring& key) { return registry_.create_key(key); }

bool HostPlatform::set_registry_dword(const std::wstring& key, const std::wstring& name, u32 value) {
    return registry_.set_dword(key, name, value);
}

std::optional<std::wstring> HostPlatform::load_string(unsigned id) { return program_string(id); }

BoxAnswer HostPlatform::message_box(const std::wstring& text, const std::wstring& caption, BoxButtons buttons) {
    // A script that has run out presses Escape, which answers OK on an OK-only box.
    BoxAnswer answer = next_answer_ < config_.answers.size() ? config_.answers[next_answer_++]
                       : buttons == BoxButtons::ok           ? BoxAnswer::ok
                                                             : BoxAnswer::cancel;
    boxes_.push_back({text, caption, buttons, answer});
    if (config_.log)
        *config_.log << "message: [" << to_utf8(caption) << "] " << to_utf8(text) << " -> "
                     << (answer == BoxAnswer::ok ? "OK" : "Cancel") << '\n';
    return answer;
}

void HostPlatform::play_busy_sound() { ++sounds_; }

std::wstring HostPlatform::from_multibyte(std::string_view text) { return from_cp1252(text); }

std::optional<std::wstring> HostPlatform::error_text(ErrorCode code, LangId language) {
    // Texts exist only for a language whose offset is 0; otherwise, and for a code not in the
    // table, the caller gets nothing and needs its own fallback.
    if (language_offset(language) != 0) return std::nullopt;
    for (const auto& entry : system_texts)
        if (entry.code == code) return std::wstring(entry.text);
    return std::nullopt;
}

// Succeeds for an existing file without checking that it is a program. A missing path or a folder
// gives false and leaves no record.
bool HostPlatform::start_process(const std::wstring& path) {
    auto info = file_info(path);
    if (!info || info->directory) return false;
    started_.push_back(path);
    if (config_.log) *config_.log << "started: " << to_utf8(path) << '\n';
    return true;
}

void HostPlatform::sleep_ms(unsigned milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace gravelin
