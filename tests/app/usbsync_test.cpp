// The host side of the USB drive: which files of the transfer folder take part, and the copies
// onto the drive and back with their messages.
#include "usbsync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "output.h"
#include "process.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using quillan::fatfile::Volume;
using testing_support::ScratchDir;
using testing_support::slurp;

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
    // clang-format off
    setenv("USERPROFILE", "/pro\xff" "file", 1);  // not text: the home folder instead
    // clang-format on
    EXPECT_EQ(usb_folder(options), fs::path("/home/anna/Documents/Mirlet USB Drive"));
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
    // A file deleted from the folder stays on the drive.
    fs::remove(folder / "two.txt");
    const auto fourth = capture([&] { copy_in(volume, folder); });
    EXPECT_EQ(fourth.out, "");
    EXPECT_EQ(drive_text(volume, "two.txt"), "two");
}

// Runs `body` in a child process that cannot read a file only its owner may: tests may run
// as root, who reads everything, so a root child gives up its rights first. Returns the
// child's exit status (its output goes where the parent's would).
template <typename F>
int in_unprivileged_child(F&& body) {
    flush_out();
    const pid_t pid = ::fork();
    if (pid == 0) {
        constexpr uid_t kNobody = 65534;
        if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(90);
        const int status = body();
        flush_out();
        ::_exit(status);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A host file that cannot be read is reported and left out: the drive never gets an empty
// file in its place, nor loses the copy it already has; the other files are still copied.
TEST(UsbCopy, InReportsAnUnreadableFileAndNeverWritesItEmpty) {
    ScratchDir dir;
    Volume volume = new_volume(dir.path);
    ASSERT_EQ(volume.create("locked.txt", bytes("the drive's copy")), std::nullopt);
    const fs::path folder = dir.path / "transfer";
    fs::create_directory(folder);
    std::ofstream(folder / "locked.txt") << "the host's newer copy";
    std::ofstream(folder / "open.txt") << "anyone may read this";
    ::chmod((folder / "locked.txt").c_str(), 0);
    // The child must be able to list the folder and read the readable file.
    for (const fs::path& path : {dir.path, folder}) ::chmod(path.c_str(), 0755);
    ::chmod((folder / "open.txt").c_str(), 0644);
    Captured said;
    int status = -1;
    said = capture([&] {
        status = in_unprivileged_child([&] {
            const CopyReport report = copy_in(volume, folder);
            return report.copied == std::vector<std::string>{"open.txt"} &&
                           report.failed == std::vector<std::string>{"locked.txt"}
                       ? 0
                       : 1;
        });
    });
    ASSERT_NE(status, 90) << "could not give up root's rights";
    EXPECT_EQ(status, 0) << said.out << said.err;
    EXPECT_EQ(said.out, "usb disk: open.txt copied to the drive.\n");
    EXPECT_EQ(said.err, "usb disk: could not copy locked.txt to the drive\n");
    EXPECT_EQ(drive_text(volume, "locked.txt"), "the drive's copy");
    EXPECT_EQ(drive_text(volume, "open.txt"), "anyone may read this");
    EXPECT_EQ(volume.list().size(), 2u);
}

// What does not fit on the drive is reported file by file; what fits is still copied.
TEST(UsbCopy, InReportsWhatTheDriveCannotHold) {
    ScratchDir dir;
    Volume volume = new_volume(dir.path);
    const fs::path folder = dir.path / "transfer";
    fs::create_directory(folder);
    std::ofstream(folder / "small.txt") << "small";
    const std::uint64_t drive_bytes = std::uint64_t(volume.cluster_count()) * volume.sectors_per_cluster() * 512;
    {
        const int fd = ::open((folder / "larger than the drive.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(::ftruncate(fd, off_t(drive_bytes + 1)), 0);
        ::close(fd);
    }
    const auto said = capture([&] { copy_in(volume, folder); });
    EXPECT_EQ(said.out, "usb disk: small.txt copied to the drive.\n");
    EXPECT_EQ(said.err, "usb disk: could not copy larger than the drive.bin to the drive\n");
    EXPECT_EQ(drive_text(volume, "small.txt"), "small");
    EXPECT_EQ(volume.list().size(), 1u);
}

TEST(UsbCopy, OutReplacesWholeFilesAndRefusesUnsafeNames) {
    ScratchDir dir;
    Volume volume = new_volume(dir.path);
    const fs::path folder = dir.path / "transfer";
    fs::create_directory(folder);
    std::ofstream(folder / "notes.txt") << "old notes";
    // A second name for the old file: a file rewritten in place would change under it too,
    // one written beside and renamed over the old leaves it as it was.
    fs::create_hard_link(folder / "notes.txt", dir.path / "old notes.txt");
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
    EXPECT_EQ(slurp(dir.path / "old notes.txt"), "old notes");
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

// A damaged or hostile directory entry whose name holds a NUL is refused: written out, the
// host would end its name there and replace the user's file of that shorter name.
TEST(UsbCopy, OutRefusesANameWithANulInIt) {
    ScratchDir dir;
    Volume volume = new_volume(dir.path);
    const fs::path folder = dir.path / "transfer";
    fs::create_directory(folder);
    std::ofstream(folder / "KE") << "the user's own file";
    ASSERT_EQ(volume.create("other.txt", bytes("other")), std::nullopt);
    std::array<std::uint8_t, 32> entry{};
    const char short_name[] = "KE\0PT   TXT";
    std::copy_n(short_name, 11, entry.begin());
    entry[11] = 0x20;
    entry[28] = 3;  // three bytes in the cluster of other.txt
    const auto first = volume.list().front();
    entry[26] = std::uint8_t(first.cluster);
    entry[27] = std::uint8_t(first.cluster >> 8);
    const auto slots = volume.root_slots();
    const auto free_slot = std::find_if(slots.begin(), slots.end(), [](const auto& s) { return s.bytes[0] == 0; });
    ASSERT_NE(free_slot, slots.end());
    volume.store().write(free_slot->offset, entry);
    ASSERT_EQ(volume.list().back().name, std::string("KE\0PT.TXT", 9));
    const auto result = capture([&] { copy_out(volume, folder); });
    EXPECT_EQ(result.out, "usb disk: other.txt copied from the drive.\n  in " + folder.string() + "\n");
    EXPECT_EQ(result.err, std::string("usb disk: could not copy KE\0PT.TXT out\n", 39));
    EXPECT_EQ(slurp(folder / "KE"), "the user's own file");
}

// A drive file the host fails to read is not copied out: the user's copy is never replaced by
// zeros or by a file cut short.
TEST(UsbCopy, OutLeavesTheHostFileWhenTheDriveCannotBeRead) {
    ScratchDir dir;
    Volume volume = new_volume(dir.path);
    const fs::path folder = dir.path / "transfer";
    fs::create_directory(folder);
    std::ofstream(folder / "notes.txt") << "the user's notes";
    ASSERT_EQ(volume.create("notes.txt", bytes("the guest's notes")), std::nullopt);
    // The image file cut short where the file's data begins: the tables and the directory
    // before it read, the data does not.
    const std::string image = slurp(dir.path / "drive.img");
    const std::size_t data = image.find("the guest's notes");
    ASSERT_NE(data, std::string::npos);
    fs::resize_file(dir.path / "drive.img", data);
    ASSERT_EQ(volume.list().size(), 1u);
    const auto result = capture([&] { copy_out(volume, folder); });
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "usb disk: could not copy notes.txt out\n");
    EXPECT_EQ(slurp(folder / "notes.txt"), "the user's notes");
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
