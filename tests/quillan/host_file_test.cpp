#include "quillan/host_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Scratch {
    fs::path path;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "mirlet-host-file-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~Scratch() { fs::remove_all(path); }
};

std::string text_of(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Only regular files are read, and only up to the limit; anything else is refused at once.
TEST(HostFile, ReadsRegularFilesWithinTheLimit) {
    Scratch dir;
    std::ofstream(dir.path / "small") << "abcd";
    std::ofstream(dir.path / "large") << "abcdefgh";
    fs::create_directory(dir.path / "folder");
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0644), 0);
    fs::create_symlink(dir.path / "small", dir.path / "link");
    struct Case {
        fs::path path;
        Bytes bytes;
        std::uint64_t size;
        bool too_large;
        std::string error;
    };
    const Case cases[] = {
        {dir.path / "small", {'a', 'b', 'c', 'd'}, 4, false, ""},
        {dir.path / "link", {'a', 'b', 'c', 'd'}, 4, false, ""},
        // The first bytes past the limit are kept, so a header can still be described.
        {dir.path / "large", {'a', 'b', 'c', 'd', 'e', 'f', 'g'}, 8, true, "File too large"},
        {dir.path / "folder", {}, 0, false, "Is a directory"},
        {dir.path / "fifo", {}, 0, false, "not a regular file"},
        {"/dev/zero", {}, 0, false, "not a regular file"},
        {dir.path / "missing", {}, 0, false, "No such file or directory"},
    };
    for (const Case& c : cases) {
        const quillan::FileBytes file = quillan::read_regular_file(c.path, 6);
        EXPECT_EQ(file.bytes, c.bytes) << c.path;
        EXPECT_EQ(file.size, c.size) << c.path;
        EXPECT_EQ(file.too_large, c.too_large) << c.path;
        EXPECT_EQ(file.error, c.error) << c.path;
    }
}

// A file reached through a link is replaced where it lies; the link stays a link.
TEST(HostFile, ReplacesTheFileALinkLeadsTo) {
    Scratch dir;
    fs::create_directory(dir.path / "elsewhere");
    std::ofstream(dir.path / "elsewhere" / "flash.img") << "old";
    fs::create_symlink(dir.path / "elsewhere" / "flash.img", dir.path / "flash.img");
    const Bytes bytes = {'n', 'e', 'w'};
    EXPECT_EQ(quillan::replace_file(dir.path / "flash.img", bytes), std::nullopt);
    EXPECT_TRUE(fs::is_symlink(dir.path / "flash.img"));
    EXPECT_EQ(text_of(dir.path / "elsewhere" / "flash.img"), "new");
    // Nothing is left beside either.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "elsewhere"), fs::directory_iterator()), 1);
    // A folder that does not exist gives the reason and makes nothing.
    EXPECT_EQ(quillan::replace_file(dir.path / "none" / "x", bytes), "No such file or directory");
}

}  // namespace
