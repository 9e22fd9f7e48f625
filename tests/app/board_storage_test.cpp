/*
 * Exercises the loading of the serial EEPROM file and the whole-file writer on real files in
 * scratch directories. A helper runs the loader on a fresh board, captures what it prints and
 * keeps a copy of the resulting 1-Wire part. The tests then compare three things: the message, the
 * contents the guest would see, and what is left on disk.
 */
#include "board_storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"

namespace app {
namespace {

using testing_support::ScratchDir;
using testing_support::slurp;

std::vector<std::uint8_t> bytes_of(const std::filesystem::path& path) {
    const std::string text = slurp(path);
    return {text.begin(), text.end()};
}

// The stream is a temporary, so the data is flushed and the file closed before the function
// returns.
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// `part` is a copy, so it stays valid after the board it came from is gone.
struct Loaded {
    std::string out;
    std::string err;
    quillan::OneWire part;
};

Loaded load(const std::filesystem::path& path) {
    quillan::Quillan board = quillan::Quillan::with_clock(63'000'000);
    // Capturing starts after the board is built, so only output from the loader is compared.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    load_serial_eeprom(path.string(), board);
    Loaded loaded;
    // Text still sitting in the stdio buffer has to be pushed out before the capture is read.
    std::fflush(stdout);
    loaded.out = testing::internal::GetCapturedStdout();
    loaded.err = testing::internal::GetCapturedStderr();
    loaded.part = board.one_wire;
    return loaded;
}

TEST(SerialEeprom, AFileThatIsThereIsLoaded) {
    ScratchDir dir;
    const auto path = dir.path / "onewire.img";
    // Eight identity bytes and a single byte of memory: a file may be shorter than the full 136
    // bytes.
    std::vector<std::uint8_t> file(9, 0x11);
    file[8] = 0x42;
    write_bytes(path, file);
    const Loaded loaded = load(path);
    EXPECT_EQ(loaded.out, "serial eeprom: 9 bytes from " + path.string() + "\n");
    EXPECT_EQ(loaded.part.identity, 0x1111111111111111ull);
    EXPECT_EQ(loaded.part.memory[0], 0x42);
    // Memory that the file does not cover reads as 0xFF.
    EXPECT_EQ(loaded.part.memory[1], 0xFF);
    EXPECT_EQ(bytes_of(path), file);  // untouched
}

TEST(SerialEeprom, AMissingFileIsMadeAndLoaded) {
    ScratchDir dir;
    const auto path = dir.path / "SerialNumber.bin";
    const Loaded loaded = load(path);
    EXPECT_EQ(loaded.out, "serial eeprom: no " + path.string() + ", so one was made there\n");
    EXPECT_EQ(loaded.err, "");
    EXPECT_EQ(bytes_of(path), quillan::new_serial_eeprom());
    EXPECT_EQ(loaded.part.identity & 0xFF, 0x2Du);
    // The first letter of the new serial number; the tests below use it to recognise freshly made
    // contents.
    EXPECT_EQ(loaded.part.memory[0], 'M');
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);
    // The next run reads it back.
    EXPECT_EQ(load(path).out, "serial eeprom: 136 bytes from " + path.string() + "\n");
}

TEST(SerialEeprom, AFileThatCannotBeMadeStillGivesNewContents) {
    ScratchDir dir;
    // The parent folder does not exist, so the file can be neither read nor created.
    const auto path = dir.path / "no-such-folder" / "onewire.img";
    const Loaded loaded = load(path);
    EXPECT_EQ(loaded.out, "");
    // Only the start is compared, as the text after the parenthesis is the reason for the failure.
    EXPECT_EQ(loaded.err.rfind("serial eeprom: no " + path.string() + " and cannot write one (", 0), 0u) << loaded.err;
    EXPECT_EQ(loaded.part.memory[0], 'M');
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(SerialEeprom, AFileThatExistsButCannotBeReadIsNeverReplaced) {
    ScratchDir dir;
    const auto path = dir.path / "onewire.img";
    std::filesystem::create_directory(path);  // there, but not readable as a file
    std::filesystem::path inside = path / "keep";
    // A file inside shows whether the directory was really left alone rather than removed and made
    // again.
    write_bytes(inside, {1, 2, 3});
    const Loaded loaded = load(path);
    EXPECT_NE(loaded.err.find("serial eeprom: cannot read " + path.string()), std::string::npos) << loaded.err;
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(bytes_of(inside), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(loaded.part.memory[0], 'M');
}

TEST(WriteFileWhole, ReplacesOnlyWhenAsked) {
    ScratchDir dir;
    const auto path = (dir.path / "card.img").string();
    const std::vector<std::uint8_t> first{1, 2, 3}, second{4, 5};
    // A result that converts to false means the write succeeded; true means it was refused or
    // failed.
    EXPECT_FALSE(write_file_whole(path, first, false));
    EXPECT_TRUE(write_file_whole(path, second, false));  // it exists now
    EXPECT_EQ(bytes_of(path), first);
    EXPECT_FALSE(write_file_whole(path, second, true));
    // The replacement is shorter than the old contents, so a leftover third byte would show here.
    EXPECT_EQ(bytes_of(path), second);
    // One entry in the folder: neither the refused write nor the successful ones leave an extra
    // file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace app
