#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "gravelin/install.h"
#include "installer/fixture.h"

namespace gravelin::testing {
namespace {

// FILETIME counts 100 ns ticks from 1601, and the Unix epoch is tick 116444736000000000. So
// time_2010 lies 12623040000000000 ticks, or 1262304000 seconds, after 1970.
constexpr FileTime time_2010 = 129067776000000000;  // 1 January 2010
constexpr FileTime time_2020 = 132223104000000000;  // 1 January 2020

struct Seen {
    Notice notice;
    ErrorCode error;
};

// Notices stay in the order they were reported, so tests can index the first ones or look at the
// last.
struct FileRun {
    InstallOutcome outcome;
    std::vector<Seen> notices;
};

// Installs the single file record of the records given, answering newer files with reply.
FileRun install_one(Device& device, const std::vector<u8>& records, Answer reply = Answer::overwrite, int kind = 1) {
    device.install_package(records);
    HostPlatform platform(device.config);
    // The records follow the installer bytes, so read_package has to find them behind a prefix.
    // The same reader goes on to install_file, which takes the file's data from it.
    MemoryReader executable(concat({fake_installer(), records}));
    auto package = read_package(executable);
    // Throws instead of using ASSERT, which needs a function returning void. It also guards the
    // files[0] access below.
    if (!package || package->files.size() != 1) throw std::runtime_error("test package must hold one file");
    FileRun run;
    // The callback captures run by reference and appends to it during the call. The reply given by
    // the test goes only to the question about a newer file; other notices get proceed.
    run.outcome = install_file(platform, executable, package->files[0], kind, [&](const NoticeDetails& details) {
        run.notices.push_back({details.notice, details.error});
        return details.notice == Notice::existing_is_newer ? reply : Answer::proceed;
    });
    return run;
}

// The stated size defaults to the true length. A test passes stated_size to make the record
// disagree with what its stream inflates to.
std::vector<u8> compressed_file(const std::string& name, const std::vector<u8>& contents, u32 flags = 0,
                                FileTime time = time_2010, std::optional<u32> stated_size = {}) {
    std::vector<u8> packed = deflate_bytes(contents);
    return record(flags, name, packed, stated_size.value_or(static_cast<u32>(contents.size())),
                  static_cast<u32>(packed.size()), time);
}

// The sum is widened first, so the shift is done in unsigned 32-bit arithmetic. A sum of zero adds
// no bits, and records without one install whatever their bytes add up to: "new" sums to 0x14A yet
// is expected to install with flags of 0.
u32 checksum_flag(u8 sum) { return static_cast<u32>(sum) << record_flag::checksum_shift; }

TEST(InstallFile, WritesContentsTimesAndAttributes) {
    Device device;
    std::vector<u8> contents(100000);
    for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<u8>(i * 7);
    unsigned sum = 0;
    for (u8 b : contents) sum += b;
    FileRun run = install_one(device, compressed_file("\\Flash Disk\\Deep\\Er\\data.bin", contents,
                                                      record_flag::read_only | checksum_flag(static_cast<u8>(sum))));
    EXPECT_EQ(run.outcome, InstallOutcome::installed);
    ASSERT_EQ(run.notices.size(), 2u);
    EXPECT_EQ(run.notices[0].notice, Notice::about_to_install);
    EXPECT_EQ(run.notices[1].notice, Notice::installed);
    EXPECT_EQ(read_text(device.host("Flash Disk/Deep/Er/data.bin")), std::string(contents.begin(), contents.end()));
    HostPlatform platform(device.config);
    auto info = platform.file_info(L"\\flash disk\\deep\\er\\DATA.BIN");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->last_write, time_2010);
    EXPECT_TRUE(info->read_only);
}

TEST(InstallFile, StoredEmptyFileIsInstalledEmpty) {
    Device device;
    // Written now, so the old file is later than the 2020 record, and the default overwrite reply
    // lets the installation go on. Old contents left behind would show as a nonzero size.
    write_bytes(device.host("Flash Disk/empty.txt"), bytes_of("old contents"));
    FileRun run = install_one(device, record(record_flag::stored, "\\Flash Disk\\empty.txt", {}, 0, 0, time_2020));
    EXPECT_EQ(run.outcome, InstallOutcome::installed);
    EXPECT_EQ(fs::file_size(device.host("Flash Disk/empty.txt")), 0u);
}

TEST(InstallFile, ReplacesAnOlderReadOnlyFile) {
    Device device;
    write_bytes(device.host("Flash Disk/ro.txt"), bytes_of("old"));
    // Set after the contents are written, since the attribute would get in the way of writing
    // them.
    HostPlatform(device.config).set_read_only(L"\\Flash Disk\\ro.txt", true);
    FileRun run = install_one(device, stored_file("\\Flash Disk\\ro.txt", "new", 0, time_2020));
    EXPECT_EQ(run.outcome, InstallOutcome::installed);
    EXPECT_EQ(read_text(device.host("Flash Disk/ro.txt")), "new");
    // The attribute follows the new record, whose flags are 0, and is not carried over from the
    // replaced file.
    EXPECT_FALSE(HostPlatform(device.config).file_info(L"\\Flash Disk\\ro.txt")->read_only);
}

TEST(InstallFile, NewerExistingFileIsAskedAbout) {
    for (Answer reply : {Answer::skip, Answer::overwrite}) {
        // A new device for each reply, so the second pass does not meet the file left by the
        // first.
        Device device;
        write_bytes(device.host("Flash Disk/n.txt"), bytes_of("mine"));  // written now: newer than 2010
        FileRun run = install_one(device, stored_file("\\Flash Disk\\n.txt", "theirs", 0, time_2010), reply);
        // Stops before index 1 is read if the question never came. The question is the second
        // notice, not the first.
        ASSERT_GE(run.notices.size(), 2u);
        EXPECT_EQ(run.notices[1].notice, Notice::existing_is_newer);
        bool overwrite = reply == Answer::overwrite;
        EXPECT_EQ(run.outcome, overwrite ? InstallOutcome::installed : InstallOutcome::skipped);
        EXPECT_EQ(read_text(device.host("Flash Disk/n.txt")), overwrite ? "theirs" : "mine");
    }
}

// The error is the one expected in the last notice, and what labels the row in failure messages.
struct DamageCase {
    const char* what;
    std::vector<u8> records;
    ErrorCode error;
};

std::vector<DamageCase> damage_cases() {
    // The letters add up to 0x214, and only the low byte, 0x14, is compared.
    std::vector<u8> hello = bytes_of("hello");  // byte sum 0x14
    std::vector<u8> garbage = bytes_of("this is not a zlib stream");
    std::vector<u8> ten(10, 'a');
    // The wrong sums 0x15 and 0x13 sit on either side of the right 0x14. Ten bytes are stated as 9
    // and as 11 to miss by one in both directions. Sizes near 0xFFFFFFFF would wrap 32-bit
    // arithmetic: 0xFFFFFFF0 plus an offset of 16 is already 0. Data that runs out in the package
    // gives handle_eof, while a stream that is present but wrong gives invalid_data.
    return {
        {"checksum differs", stored_file("\\Flash Disk\\t.txt", "hello", checksum_flag(0x15)), error::file_corrupt},
        {"checksum of compressed bytes differs", compressed_file("\\Flash Disk\\t.txt", hello, checksum_flag(0x13)),
         error::file_corrupt},
        {"stream inflates past its stated size", compressed_file("\\Flash Disk\\t.txt", ten, 0, time_2010, 9u),
         error::invalid_data},
        {"stream ends before its stated size", compressed_file("\\Flash Disk\\t.txt", ten, 0, time_2010, 11u),
         error::invalid_data},
        {"stated size of 4 GiB", compressed_file("\\Flash Disk\\t.txt", ten, 0, time_2010, 0xFFFFFFFFu),
         error::invalid_data},
        {"not a zlib stream", record(0, "\\Flash Disk\\t.txt", garbage, 25, static_cast<u32>(garbage.size())),
         error::invalid_data},
        {"stored data cut short", record(record_flag::stored, "\\Flash Disk\\t.txt", bytes_of("abc"), 4, 4),
         error::handle_eof},
        {"stored size beyond the file", record(record_flag::stored, "\\Flash Disk\\t.txt", {}, 0xFFFFFFFF, 0),
         error::handle_eof},
        {"compressed size beyond the file", record(0, "\\Flash Disk\\t.txt", {}, 5, 0xFFFFFFF0), error::handle_eof},
    };
}

TEST(InstallFile, DamagedDataStopsWithTheSystemReasonAndLeavesTheOldFile) {
    for (const auto& c : damage_cases()) {
        Device device;
        write_bytes(device.host("Flash Disk/t.txt"), bytes_of("keep me"));
        fs::last_write_time(device.host("Flash Disk/t.txt"),
                            fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 30));
        FileRun run = install_one(device, c.records);
        EXPECT_EQ(run.outcome, InstallOutcome::aborted) << c.what;
        ASSERT_FALSE(run.notices.empty()) << c.what;
        EXPECT_EQ(run.notices.back().notice, Notice::error) << c.what;
        EXPECT_EQ(run.notices.back().error, c.error) << c.what;
        EXPECT_EQ(read_text(device.host("Flash Disk/t.txt")), "keep me") << c.what;
    }
}

// The counterpart of the 0x15 row in damage_cases: same contents, right sum. It shows that the
// failure there comes from the sum alone.
TEST(InstallFile, ChecksumThatMatchesPasses) {
    Device device;
    FileRun run = install_one(device, stored_file("\\Flash Disk\\t.txt", "hello", checksum_flag(0x14)));
    EXPECT_EQ(run.outcome, InstallOutcome::installed);
}

// One row of the condition table. With matching_times false, files under Windows are dated a day
// earlier than the others; with installs false, the record must be skipped without any notice.
struct ConditionCase {
    const char* what;
    u32 flags;
    int kind;
    std::vector<std::pair<std::string, std::size_t>> existing;  // host file, size
    bool matching_times;
    bool installs;
};

TEST(InstallFile, ConditionsDecideWhetherAFileIsInstalled) {
    using namespace record_flag;
    // clang-format off
    const ConditionCase cases[] = {
        {"plain", 0, 1, {}, false, true},
        {"withheld", withheld, 1, {}, false, false},
        {"released", withheld | released, 1, {}, false, true},
        {"other kind", kind_3, 2, {}, false, false},
        {"only kind 1 on kind 1", only_kind_1, 1, {}, false, true},
        {"only kind 1 on kind 4", only_kind_1, 4, {}, false, false},
        {"only new, absent", only_new_or_matching_windows_copy, 1, {}, false, true},
        {"only new, present without Windows copy", only_new_or_matching_windows_copy, 1,
         {{"Flash Disk/c.dll", 4}}, false, false},
        {"only new, Windows copy of other size", only_new_or_matching_windows_copy, 1,
         {{"Flash Disk/c.dll", 4}, {"Windows/c.dll", 5}}, true, false},
        {"only new, Windows copy of other time", only_new_or_matching_windows_copy, 1,
         {{"Flash Disk/c.dll", 4}, {"Windows/c.dll", 4}}, false, false},
        {"only new, matching Windows copy", only_new_or_matching_windows_copy, 1,
         {{"Flash Disk/c.dll", 4}, {"Windows/c.dll", 4}}, true, true},
        {"needs Quenrix, absent", needs_known_quenrix, 1, {}, false, false},
        {"needs Quenrix, first size", needs_known_quenrix, 1, {{"Windows/Quenrix.exe", 0xDAE00}}, false, true},
        {"needs Quenrix, second size", needs_known_quenrix, 1, {{"Windows/quenrix.EXE", 0xDC000}}, false, true},
        {"needs Quenrix, other size", needs_known_quenrix, 1, {{"Windows/Quenrix.exe", 0xDC001}}, false, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        Device device;
        const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20);
        for (const auto& [file, size] : c.existing) {
            write_bytes(device.host(file), std::vector<u8>(size, 'x'));
            bool shifted = !c.matching_times && file.find("Windows") == 0;
            fs::last_write_time(device.host(file), base - std::chrono::hours(shifted ? 24 : 0));
        }
        FileRun run = install_one(device, stored_file("\\Flash Disk\\c.dll", "new!", c.flags, time_2020),
                                  Answer::overwrite, c.kind);
        EXPECT_EQ(run.outcome, c.installs ? InstallOutcome::installed : InstallOutcome::skipped) << c.what;
        if (!c.installs) {
            EXPECT_TRUE(run.notices.empty()) << c.what;
        }
    }
}

TEST(InstallFile, DestinationsThatWouldLeaveTheRootFail) {
    // clang-format off
    const char* names[] = {
        "\\Flash Disk\\..\\..\\escape.txt", "\\..\\escape.txt", "\\Flash Disk\\.\\x.txt", "C:\\escape.txt",
        "\\Flash Disk\\C:\\x.txt", "Flash Disk\\relative.txt", "/tmp/escape.txt", "\\Flash Disk/../../escape.txt",
        "\\\\server\\share\\x.txt", "\\Flash Disk\\link\\escape.txt", "\\Flash Disk\\filelink", "\\Flash Disk\\trail.",
        "\\Flash Disk\\folder\\", "\\Flash Disk\\a\\\\b.txt",
    };
    // clang-format on
    for (const char* name : names) {
        Device device;
        fs::create_directories(device.dir.path() / "outside");
        fs::create_directory_symlink(device.dir.path() / "outside", device.host("Flash Disk/link"));
        // The target does not exist, so writing through the link would create it and the check
        // that outside is empty would fail.
        fs::create_symlink(device.dir.path() / "outside" / "target", device.host("Flash Disk/filelink"));
        FileRun run = install_one(device, stored_file(name, "evil"));
        EXPECT_EQ(run.outcome, InstallOutcome::aborted) << name;
        ASSERT_FALSE(run.notices.empty()) << name;
        EXPECT_EQ(run.notices.back().notice, Notice::error) << name;
        EXPECT_TRUE(fs::is_empty(device.dir.path() / "outside")) << name;
        EXPECT_FALSE(fs::exists(device.dir.path() / "escape.txt")) << name;
        EXPECT_FALSE(fs::exists("/tmp/escape.txt")) << name;
    }
}

TEST(HostPlatform, MapsDevicePathsInsideTheRootWithoutRegardToCase) {
    Device device;
    fs::create_directories(device.host("Flash Disk/Mixed Case"));
    HostPlatform platform(device.config);
    fs::path host;
    // Parts that exist take the spelling found on disk; the file that does not exist yet keeps the
    // spelling it was given.
    ASSERT_EQ(platform.host_path(L"\\FLASH DISK\\mixed case\\New File.txt", host), error::success);
    EXPECT_EQ(host, device.host("Flash Disk/Mixed Case/New File.txt"));
    ASSERT_EQ(platform.host_path(L"\\Flash Disk\\Mappé\\é.txt", host), error::success);
    EXPECT_EQ(host, device.host("Flash Disk/Mappé/é.txt"));
    ASSERT_EQ(platform.host_path(L"\\", host), error::success);
    EXPECT_EQ(host, device.root);
}

TEST(HostPlatform, ALockedFileIsInUse) {
    Device device;
    write_bytes(device.host("Flash Disk/quenrix.exe"), bytes_of("running"));
    HostPlatform platform(device.config);
    // The probe must not keep its own lock, because the flock below waits without a time limit.
    EXPECT_EQ(platform.try_open_exclusive(L"\\Flash Disk\\quenrix.exe"), error::success);
    EXPECT_EQ(platform.try_open_exclusive(L"\\Flash Disk\\absent.exe"), error::file_not_found);
    // An flock lock belongs to the open file, not the process, so this separate descriptor
    // conflicts with the platform's own even within one process.
    int fd = ::open(device.host("Flash Disk/quenrix.exe").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(platform.try_open_exclusive(L"\\Flash Disk\\quenrix.exe"), error::sharing_violation);
    EXPECT_EQ(platform.delete_file(L"\\Flash Disk\\quenrix.exe"), error::sharing_violation);
    // The variable hides the namespace of the same name, but a name before :: is looked up only
    // among namespaces and types, so error::success still works.
    ErrorCode error = error::success;
    EXPECT_FALSE(platform.create_file(L"\\Flash Disk\\quenrix.exe", error));
    EXPECT_EQ(error, error::sharing_violation);
    ::close(fd);
    // A refused create_file must not have truncated the file before it noticed the lock.
    EXPECT_EQ(read_text(device.host("Flash Disk/quenrix.exe")), "running");
}

TEST(HostPlatform, FileTimesConvertBothWays) {
    // The epoch itself, two whole dates with and without a fraction of a second, and a time before
    // 1970 that gives negative nanoseconds: 12345 ticks before the epoch is -1234500.
    const FileTime times[] = {116444736000000000, time_2010, time_2020 + 1234567, 116444736000000000 - 12345};
    for (FileTime time : times) {
        std::int64_t ns = unix_ns_from_filetime(time);
        EXPECT_EQ(filetime_from_unix_ns(ns), time) << time;
    }
    // Beyond what Unix nanoseconds hold (before 1678, after 2261) the times are clamped.
    EXPECT_EQ(unix_ns_from_filetime(0), unix_ns_from_filetime(1));
    // Two neighbouring inputs give the same result only when both are clamped. The sign checks
    // below make sure each end is clamped to its own side.
    EXPECT_EQ(unix_ns_from_filetime(~FileTime{0}), unix_ns_from_filetime(~FileTime{0} - 1));
    EXPECT_LT(unix_ns_from_filetime(0), 0);
    EXPECT_GT(unix_ns_from_filetime(~FileTime{0}), 0);
}

TEST(HostPlatform, FileTimesOutsideEitherRangeAreClamped) {
    struct Case {
        std::int64_t seconds;
        long nanoseconds;
        FileTime expected;
    };
    // clang-format off
    const Case cases[] = {
        {0, 0, 116444736000000000},
        {-11644473600, 0, 0},                 // 1 January 1601, the first FILETIME
        {-11644473601, 999999999, 0},         // before it
        {INT64_MIN, 0, 0},                    // as far back as the host can say
        {910692730085, 477580700, INT64_MAX},  // the last FILETIME Windows accepts
        {INT64_MAX, 999999999, INT64_MAX},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(filetime_from_unix_time(c.seconds, c.nanoseconds), c.expected) << c.seconds;

    // A package file dated 1601 (a FILETIME of 0) is installed, and the file is looked at again
    // as the next installation does: its time reads back no later than 1970, without overflow.
    Device device;
    HostPlatform platform(device.config);
    ErrorCode error = error::success;
    for (FileTime time : {FileTime{0}, ~FileTime{0}}) {
        auto file = platform.create_file(L"\\Flash Disk\\old.txt", error);
        ASSERT_TRUE(file) << error;
        ASSERT_EQ(file->write(reinterpret_cast<const u8*>("x"), 1), error::success);
        EXPECT_EQ(file->set_times(time), error::success);
        ASSERT_EQ(file->close(), error::success);
        auto info = platform.file_info(L"\\Flash Disk\\old.txt");
        ASSERT_TRUE(info);
        if (time == 0) EXPECT_LT(info->last_write, FileTime{116444736000000000});
        else EXPECT_GT(info->last_write, time_2020);
    }
}

TEST(HostPlatform, RegistryFileKeepsValuesAcrossOpenings) {
    Device device;
    {
        HostPlatform platform(device.config);
        EXPECT_TRUE(platform.create_registry_key(L"SOFTWARE\\Other"));
        EXPECT_TRUE(platform.set_registry_dword(L"SOFTWARE\\ZiruRaror Installer", L"Installed", 1));
        EXPECT_TRUE(platform.set_registry_dword(L"SOFTWARE\\Other", L"Kept", 0xDEADBEEF));
    }
    HostPlatform again(device.config);
    EXPECT_EQ(again.registry().dword(L"software\\ziruraror installer", L"Installed"), 1u);
    EXPECT_EQ(again.registry().dword(L"SOFTWARE\\Other", L"Kept"), 0xDEADBEEFu);
    EXPECT_NE(read_text(device.registry)
                  .find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZiruRaror Installer]\n\"Installed\"=dword:00000001"),
              std::string::npos);
}

}  // namespace
}  // namespace gravelin::testing
