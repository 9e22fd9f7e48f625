// The services Gravelin Install needs from the operating system. On the device these
// are ordinary Windows CE calls; the host layer (host/host_platform.h) answers them
// from a folder tree, a registry file and a script so the installer runs on Linux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace gravelin {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Windows FILETIME: 100-nanosecond units since 1 January 1601.
using FileTime = u64;

// System error codes as GetLastError reports them; their texts come from the system.
using ErrorCode = u32;
namespace error {
constexpr ErrorCode success = 0;
constexpr ErrorCode file_not_found = 2;
constexpr ErrorCode path_not_found = 3;
constexpr ErrorCode access_denied = 5;
constexpr ErrorCode not_enough_memory = 8;
constexpr ErrorCode invalid_data = 13;
constexpr ErrorCode write_fault = 29;
constexpr ErrorCode read_fault = 30;
constexpr ErrorCode sharing_violation = 32;
constexpr ErrorCode handle_eof = 38;
constexpr ErrorCode disk_full = 112;
constexpr ErrorCode invalid_name = 123;
constexpr ErrorCode already_exists = 183;
constexpr ErrorCode file_corrupt = 1392;
}  // namespace error

// Windows language identifiers: the primary language is the low ten bits.
using LangId = u16;
constexpr LangId lang_english_us = 0x0409;
constexpr LangId lang_french = 0x040C;
constexpr LangId lang_german = 0x0407;
constexpr u16 primary_language(LangId id) { return id & 0x3FF; }

enum class BoxButtons { ok, ok_cancel };
enum class BoxAnswer { ok, cancel };

struct FileInfo {
    u64 size = 0;
    FileTime last_write = 0;
    bool read_only = false;
    bool directory = false;
};

// Random-access reading of the installer's own executable.
class Reader {
public:
    virtual ~Reader() = default;
    virtual u64 size() const = 0;
    // Reads up to out_size bytes at pos; returns how many were read (fewer only at the end).
    virtual std::size_t read_at(u64 pos, u8* out, std::size_t out_size) = 0;
};

// A destination file opened for writing; closed when destroyed.
class WriteFile {
public:
    virtual ~WriteFile() = default;
    virtual ErrorCode write(const u8* data, std::size_t size) = 0;
    // Creation, last-access and last-write times.
    virtual ErrorCode set_times(FileTime time) = 0;
    virtual ErrorCode close() = 0;
};

// Paths are device paths ("\Flash Disk\Folder\File.ext"), compared without regard to case.
class Platform {
public:
    virtual ~Platform() = default;

    // Files and folders.
    virtual std::unique_ptr<Reader> open_own_executable() = 0;
    virtual std::optional<FileInfo> file_info(const std::wstring& path) = 0;
    virtual ErrorCode set_read_only(const std::wstring& path, bool read_only) = 0;
    virtual ErrorCode create_directory(const std::wstring& path) = 0;
    // Creates or truncates; on failure returns null and sets error.
    virtual std::unique_ptr<WriteFile> create_file(const std::wstring& path, ErrorCode& error) = 0;
    // Opens for writing with no sharing and closes again: success, file_not_found,
    // sharing_violation (in use) or another failure.
    virtual ErrorCode try_open_exclusive(const std::wstring& path) = 0;
    virtual ErrorCode delete_file(const std::wstring& path) = 0;
    // Bytes free to the user on the volume holding path, or none when unknown.
    virtual std::optional<u64> free_bytes(const std::wstring& path) = 0;

    // The registry, under HKEY_LOCAL_MACHINE.
    virtual bool create_registry_key(const std::wstring& key) = 0;
    virtual bool set_registry_dword(const std::wstring& key, const std::wstring& name, u32 value) = 0;

    // The program's string table; none when the id has no string.
    virtual std::optional<std::wstring> load_string(unsigned id) = 0;
    virtual BoxAnswer message_box(const std::wstring& text, const std::wstring& caption, BoxButtons buttons) = 0;
    // Starts the busy sound (the program's own short WAVE resource) without waiting.
    // Called from the busy thread.
    virtual void play_busy_sound() = 0;
    virtual LangId default_language() = 0;
    // Which of the four machine kinds (1 to 4) this device is.
    virtual int machine_kind() = 0;
    // The device's multibyte (ANSI code page) conversion of package texts.
    virtual std::wstring from_multibyte(std::string_view text) = 0;
    // The system's message text for an error, or none.
    virtual std::optional<std::wstring> error_text(ErrorCode code, LangId language) = 0;

    // Processes.
    virtual bool start_process(const std::wstring& path) = 0;
    virtual void sleep_ms(unsigned milliseconds) = 0;
};

}  // namespace gravelin
