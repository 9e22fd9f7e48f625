// Shared helpers for the installer tests: a temporary device root, a stand-in for the
// installer's executable and a host platform over them.
#pragma once

#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "gravelin/package.h"
#include "gravelin/text.h"
#include "host/host_platform.h"
#include "pack/package_writer.h"

namespace gravelin::testing {

namespace fs = std::filesystem;

// A Reader over bytes in memory.
class MemoryReader : public Reader {
public:
    explicit MemoryReader(std::vector<u8> bytes) : bytes_(std::move(bytes)) {}
    u64 size() const override { return bytes_.size(); }
    // Reads as much as there is: with 10 bytes, a request for 4 at position 8 returns 2. A
    // position at or past the end returns 0, and testing for it first keeps the subtraction below
    // from wrapping.
    std::size_t read_at(u64 pos, u8* out, std::size_t out_size) override {
        if (pos >= bytes_.size()) return 0;
        std::size_t n = std::min<u64>(out_size, bytes_.size() - pos);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos), n, out);
        return n;
    }

private:
    std::vector<u8> bytes_;
};

// An executable's worth of bytes holding the program's own copy of the magic once.
inline std::vector<u8> fake_installer(std::size_t padding = 700) {
    // Laid out in one vector of its final size: gcc 12 warns falsely about growing one here.
    const std::size_t head = std::max<std::size_t>(padding / 2, 2);
    std::vector<u8> bytes(head + sizeof package_magic + padding / 2, 0xCC);
    std::fill(bytes.begin(), bytes.begin() + std::ptrdiff_t(head), u8(0x90));
    bytes[0] = 'M';
    bytes[1] = 'Z';
    std::copy(package_magic, package_magic + sizeof package_magic, bytes.begin() + std::ptrdiff_t(head));
    return bytes;
}

// One byte for each char and no terminating zero. A literal ends at its first zero byte unless it
// comes as a string with an explicit length.
inline std::vector<u8> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

inline std::vector<u8> record(u32 flags, const std::string& name, const std::vector<u8>& data = {}, u32 size = 0,
                              u32 stored_size = 0, FileTime time = 0) {
    RecordHeader header{flags, size, stored_size, time};
    return encode_record(header, name, data);
}

// An honest uncompressed record: size and stored size are both the length of the contents. Extra
// flags are added to the stored flag, so they cannot turn it off.
inline std::vector<u8> stored_file(const std::string& name, std::string_view contents, u32 extra_flags = 0,
                                   FileTime time = 0) {
    auto data = bytes_of(contents);
    return record(extra_flags | record_flag::stored, name, data, static_cast<u32>(data.size()),
                  static_cast<u32>(data.size()), time);
}

inline std::vector<u8> concat(std::initializer_list<std::vector<u8>> parts) {
    std::vector<u8> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A file that cannot be opened reads as an empty string, so a test that cares about the difference
// must also check that the file exists.
inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the folders on the way and replaces old contents. The file's time becomes the present,
// which the tests about newer files depend on.
inline void write_bytes(const fs::path& path, const std::vector<u8>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A fresh folder holding the device root, the installer and the registry file.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "gravelin-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code error;
        // Read-only files must be writable again for their folder to go.
        for (auto it = fs::recursive_directory_iterator(path_, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow,
                            error);
        fs::remove_all(path_, error);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A device root with a host platform whose own executable is the given package.
struct Device {
    // Must stay the first member: the paths below are initialised from it in declaration order,
    // and it is destroyed last.
    TempDir dir;
    fs::path root = dir.path() / "root";
    fs::path executable = dir.path() / "install.exe";
    fs::path registry = dir.path() / "registry.reg";
    std::ostringstream log;
    HostConfig config;

    Device() {
        fs::create_directories(root / "Flash Disk");
        fs::create_directories(root / "Windows");
        config.root = root;
        config.executable = executable;
        config.registry_file = registry;
        config.log = &log;
    }
    void install_package(const std::vector<u8>& records) {
        write_bytes(executable, concat({fake_installer(), records}));
    }
    fs::path host(const std::string& relative) const { return root / relative; }
};

// A plan that the writer refuses ends the test with the writer's reason.
inline std::vector<u8> package_of(const PackagePlan& plan) {
    std::string error;
    auto bytes = build_package(plan, error);
    if (!bytes) throw std::runtime_error(error);
    return *bytes;
}

}  // namespace gravelin::testing
