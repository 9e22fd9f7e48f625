// Gravelin Install's package reader and the whole installation, over a platform whose device
// is a folder tree under a temporary root made once per process: the input is the package
// appended to an executable, and its first byte chooses the mode and the machine.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gravelin/installer.h"
#include "gravelin/package.h"
#include "host/host_platform.h"

namespace {

namespace fs = std::filesystem;
using gravelin::u8;

// The installer's own executable, from memory.
class MemoryReader : public gravelin::Reader {
public:
    explicit MemoryReader(std::vector<u8> bytes) : bytes_(std::move(bytes)) {}
    gravelin::u64 size() const override { return bytes_.size(); }
    std::size_t read_at(gravelin::u64 pos, u8* out, std::size_t out_size) override {
        if (pos >= bytes_.size()) return 0;
        const std::size_t n = static_cast<std::size_t>(std::min<gravelin::u64>(out_size, bytes_.size() - pos));
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos), n, out);
        return n;
    }

private:
    std::vector<u8> bytes_;
};

// The host platform with the executable in memory and no time spent waiting.
class FuzzPlatform : public gravelin::HostPlatform {
public:
    FuzzPlatform(gravelin::HostConfig config, std::vector<u8> executable)
        : HostPlatform(std::move(config)), executable_(std::move(executable)) {}
    std::unique_ptr<gravelin::Reader> open_own_executable() override {
        return std::make_unique<MemoryReader>(executable_);
    }
    void sleep_ms(unsigned) override {}

private:
    std::vector<u8> executable_;
};

// Removed when the process ends.
struct Scratch {
    fs::path path;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "gravelin-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~Scratch() {
        std::error_code error;
        fs::remove_all(path, error);
    }
};

// A device as the machine has it: the flash disk and the Windows folder, nothing else.
void fresh_device(const fs::path& root) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, error);
    fs::remove_all(root, error);
    fs::create_directories(root / "Flash Disk", error);
    fs::create_directories(root / "Windows", error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Scratch scratch;
    if (scratch.path.empty() || size == 0) return 0;
    const u8 choice = data[0];
    // An executable holding the program's own copy of the magic, then the package.
    std::vector<u8> executable = {'M', 'Z'};
    executable.resize(64, 0x90);
    executable.insert(executable.end(), gravelin::package_magic, gravelin::package_magic + 8);
    executable.resize(128, 0xCC);
    executable.insert(executable.end(), data + 1, data + size);

    fresh_device(scratch.path / "root");
    gravelin::HostConfig config;
    config.root = scratch.path / "root";
    config.executable = scratch.path / "unused.exe";
    config.registry_file = scratch.path / "registry.reg";
    config.machine_kind = 1 + (choice & 3);
    config.answers.assign(8, (choice & 4) ? gravelin::BoxAnswer::cancel : gravelin::BoxAnswer::ok);
    config.flash_capacity = (choice & 8) ? std::optional<gravelin::u64>(4096) : std::nullopt;
    config.language = (choice & 16) ? gravelin::lang_german : gravelin::lang_english_us;
    FuzzPlatform platform(config, std::move(executable));
    (void)gravelin::run_installer(platform, (choice & 32) ? L"/s" : L"");
    return 0;
}
