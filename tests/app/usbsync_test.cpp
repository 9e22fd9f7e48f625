// The host side of the USB drive: which files of the transfer folder take part, and the copies
// onto the drive and back with their messages.
#include "usbsync.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "output.h"
#include "process.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::slurp;
using quillan::fatfile::Volume;

Volume new_volume(const fs::path& dir) {
    auto made = quillan::fat32::create_sparse((dir / "drive.img").string(), 64u << 20);
    auto& store = std::get<quillan::fat32::Store>(made);
    EXPECT_EQ(quillan::fat32::format(store, "MIRLET"), std::nullopt);
    return std::get<Volume>(Volume::open(std::move(store)));
}

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string drive_text(Volume& volume, const std::string& name) {
    for (const auto& entry : volume.list()) {
        if (entry.name == name) {
            const auto data = volume.read_file(entry);
            return std::string(data.begin(), data.end());
        }
    }
    return "<missing>";
}

struct Captured {
    std::string out, err;
};

template <typename F>
Captured capture(F&& f) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    f();
    flush_out();
    return {::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
}

TEST(UsbFolder, FromOptionsOrHome) {
    Options options;
    options.usb_folder_path = "/tmp/here";
    EXPECT_EQ(usb_folder(options), fs::path("/tmp/here"));
    options.usb_folder_path.reset();
    const char* home = std::getenv("HOME");
    const std::string saved_home = home ? home : "";
    unsetenv("USERPROFILE");
    setenv("HOME", "/home/anna", 1);
    EXPECT_EQ(usb_folder(options), fs::path("/home/anna/Documents/Mirlet USB Drive"));
    setenv("USERPROFILE", "/profile", 1);
    EXPECT_EQ(usb_folder(options), fs::path("/profile/Documents/Mirlet USB Drive"));
    unsetenv("USERPROFILE");
    unsetenv("HOME");
    EXPECT_EQ(usb_folder(options), fs::path("Documents/Mirlet USB Drive"));
    if (home) setenv("HOME", saved_home.c_str(), 1);
}

TEST(UsbFolder, HostFilesAreThePlainVisibleOnes) {
    ScratchDir dir;
    std::ofstream(dir.path / "report.txt") << "r";
    std::ofstream(dir.path / ".hidden") << "h";
    std::ofstream(dir.path / "bad\xff.txt") << "b";
    fs::create_directory(dir.path / "sub");
    fs::create_symlink(dir.path / "report.txt", dir.path / "link.txt");
    ::mkfifo((dir.path / "pipe").c_str(), 0600);
    const auto files = host_files(dir.path);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "report.txt");
    EXPECT_EQ(files[0].path, dir.path / "report.txt");
    EXPECT_TRUE(host_files(dir.path / "none").empty());
}

TEST(UsbCopy, InSkipsWhatIsThereAndReportsWhatCannotBeRead) {
    ScratchDir dir;
    Volume volume = new_volume(dir.path);
    const fs::path folder = dir.path / "transfer";
    fs::create_directory(folder);
    std::ofstream(folder / "one.txt") << "one";
    auto first = capture([&] { copy_in(volume, folder); });
    EXPECT_EQ(first.out, "usb disk: one.txt copied to the drive.\n");
    EXPECT_EQ(first.err, "");

    // Unchanged: nothing. Changed and new: copied. Too large to read: reported, not written.
    std::ofstream(folder / "one.txt") << "one, changed";
    std::ofstream(folder / "two.txt") << "two";
    {
        const int fd = ::open((folder / "huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(::ftruncate(fd, off_t(5) << 30), 0);  // sparse, 5 GiB: no FAT32 file can hold it
        ::close(fd);
    }
    const auto second = capture([&] { copy_in(volume, folder); });
    EXPECT_EQ(second.out, "usb disk: 2 files copied to the drive.\n");
    EXPECT_EQ(second.err, "usb disk: could not copy huge.bin to the drive\n");
    EXPECT_EQ(drive_text(volume, "one.txt"), "one, changed");
    EXPECT_EQ(drive_text(volume, "two.txt"), "two");
    EXPECT_EQ(drive_text(volume, "huge.bin"), "<missing>");
    const auto third = capture([&] { copy_in(volume, folder); });
    EXPECT_EQ(third.out, "");
}

TEST(UsbCopy, OutReplacesWholeFilesAndRefusesUnsafeNames) {
    ScratchDir dir;
    Volume volume = new_volume(dir.path);
    const fs::path folder = dir.path / "transfer";
    fs::create_directory(folder);
    std::ofstream(folder / "notes.txt") << "old notes";
    std::ofstream(folder / "kept.txt") << "kept";
    std::ofstream(dir.path / "outside.txt") << "outside";
    fs::create_symlink(dir.path / "outside.txt", folder / "linked.txt");
    ASSERT_EQ(volume.create("notes.txt", bytes("new notes")), std::nullopt);
    ASSERT_EQ(volume.create("NOTES.TXT", bytes("upper")), std::nullopt);
    ASSERT_EQ(volume.create("..notes", bytes("up")), std::nullopt);
    ASSERT_EQ(volume.create("kept.txt", bytes("kept")), std::nullopt);
    ASSERT_EQ(volume.create("linked.txt", bytes("through the link")), std::nullopt);
    const auto result = capture([&] { copy_out(volume, folder); });
    EXPECT_EQ(result.out, "usb disk: 2 files copied from the drive.\n  in " + folder.string() + "\n");
    EXPECT_EQ(result.err, "usb disk: could not copy ..notes out\nusb disk: could not copy linked.txt out\n");
    EXPECT_EQ(slurp(folder / "notes.txt"), "new notes");
    EXPECT_EQ(slurp(folder / "NOTES.TXT"), "upper");
    EXPECT_EQ(slurp(dir.path / "outside.txt"), "outside");
    EXPECT_FALSE(fs::exists(dir.path / "..notes"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 4u);  // notes, NOTES, kept and the link: nothing left beside them

    // The guest deleting a file deletes nothing on the host.
    volume.remove(volume.list().front());
    const auto again = capture([&] { copy_out(volume, folder); });
    EXPECT_EQ(again.out, "");
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
}

TEST(UsbCopy, OneFileOutNamesIt) {
    ScratchDir dir;
    Volume volume = new_volume(dir.path);
    ASSERT_EQ(volume.create("letter.txt", bytes("Dear Anna")), std::nullopt);
    fs::create_directory(dir.path / "out");
    const auto made = capture([&] { copy_out(volume, dir.path / "out"); });
    EXPECT_EQ(made.out, "usb disk: letter.txt copied from the drive.\n  in " + (dir.path / "out").string() + "\n");
}

}  // namespace
}  // namespace app
