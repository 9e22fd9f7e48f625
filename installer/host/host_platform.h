// The installer's platform on Linux: the device's file system is a folder tree under a
// chosen root, the registry a file, message boxes are answered from a script and
// logged, and helper programs are recorded rather than run (they are ARM programs).
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "gravelin/platform.h"
#include "host/registry_file.h"

namespace gravelin {

struct HostConfig {
    std::filesystem::path root;        // the device's "\" (holds "Flash Disk", "Windows")
    std::filesystem::path executable;  // the installer with its package appended
    std::filesystem::path registry_file;
    std::vector<BoxAnswer> answers;  // one per message box; Escape once they run out
    int machine_kind = 1;
    LangId language = lang_english_us;
    std::optional<u64> flash_capacity;  // bytes the flash disk holds, when simulated
    std::ostream* log = nullptr;        // message boxes and started programs
};

struct ShownBox {
    std::wstring text;
    std::wstring caption;
    BoxButtons buttons;
    BoxAnswer answer;
};

class HostPlatform : public Platform {
public:
    explicit HostPlatform(HostConfig config);

    // The host file for a device path, or the reason it has none: a path that is not
    // absolute on the device, names a drive, steps up with "..", or passes a symbolic
    // link never maps outside the root.
    ErrorCode host_path(const std::wstring& device_path, std::filesystem::path& out) const;

    const std::vector<ShownBox>& boxes() const { return boxes_; }
    const std::vector<std::wstring>& started_programs() const { return started_; }
    unsigned sounds_played() const { return sounds_; }
    const RegistryFile& registry() const { return registry_; }

    std::unique_ptr<Reader> open_own_executable() override;
    std::optional<FileInfo> file_info(const std::wstring& path) override;
    ErrorCode set_read_only(const std::wstring& path, bool read_only) override;
    ErrorCode create_directory(const std::wstring& path) override;
    std::unique_ptr<WriteFile> create_file(const std::wstring& path, ErrorCode& error) override;
    ErrorCode try_open_exclusive(const std::wstring& path) override;
    ErrorCode delete_file(const std::wstring& path) override;
    std::optional<u64> free_bytes(const std::wstring& path) override;
    bool create_registry_key(const std::wstring& key) override;
    bool set_registry_dword(const std::wstring& key, const std::wstring& name, u32 value) override;
    std::optional<std::wstring> load_string(unsigned id) override;
    BoxAnswer message_box(const std::wstring& text, const std::wstring& caption, BoxButtons buttons) override;
    void play_busy_sound() override;
    LangId default_language() override { return config_.language; }
    int machine_kind() override { return config_.machine_kind; }
    std::wstring from_multibyte(std::string_view text) override;
    std::optional<std::wstring> error_text(ErrorCode code, LangId language) override;
    bool start_process(const std::wstring& path) override;
    void sleep_ms(unsigned milliseconds) override;

private:
    bool on_flash_disk(const std::filesystem::path& host) const;
    u64 flash_used() const;

    HostConfig config_;
    RegistryFile registry_;
    std::size_t next_answer_ = 0;
    std::vector<ShownBox> boxes_;
    std::vector<std::wstring> started_;
    std::atomic<unsigned> sounds_{0};
};

// FILETIME and Unix time in nanoseconds.
FileTime filetime_from_unix_ns(std::int64_t ns);
std::int64_t unix_ns_from_filetime(FileTime time);
// A file's time as the host keeps it (seconds and nanoseconds since 1970), clamped to 1601
// and to the largest FILETIME.
FileTime filetime_from_unix_time(std::int64_t seconds, long nanoseconds);

}  // namespace gravelin
