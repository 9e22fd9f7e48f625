/*
 * Runs the installer's whole flow in the test process, over a host platform that keeps the device
 * in a temporary folder and answers message boxes from a prepared list. A test describes a package
 * as a plan or as raw records, which are written behind a fake executable; the installer then
 * reads them from there as its own package. What it did is judged by its status, the boxes shown,
 * the programs started, two registry values and the files left in the root. The device's settings,
 * answers included, must be complete before the platform is built from them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "gravelin/busy.h"
#include "gravelin/installer.h"
#include "installer/fixture.h"

namespace gravelin::testing {
namespace {

// In units of 100 nanoseconds since 1601: 12906777600 seconds, less the 11644473600 between 1601
// and 1970, is 1262304000, the start of 2010 in UTC. A file that a test has just written is
// therefore newer than the packed one.
constexpr FileTime time_2010 = 129067776000000000;

// Taken from the platform before it goes away. The registry values are optional because a value
// that was not written differs from a written 0, and some tests check for exactly that.
struct Outcome {
    int status = 0;
    std::vector<ShownBox> boxes;
    std::vector<std::wstring> started;
    std::optional<u32> installed;
    std::optional<u32> no_reset_required;
};

// Writes the package, builds the platform and runs the installer, in that order, since the
// platform reads the package from the executable on disk. Tests that need another platform or no
// executable do these steps themselves.
Outcome run(Device& device, const std::vector<u8>& records, const std::wstring& command_line = L"") {
    device.install_package(records);
    HostPlatform platform(device.config);
    Outcome outcome;
    outcome.status = run_installer(platform, command_line);
    outcome.boxes = platform.boxes();
    outcome.started = platform.started_programs();
    outcome.installed = platform.registry().dword(registry_key, registry_installed);
    outcome.no_reset_required = platform.registry().dword(registry_key, registry_no_reset_required);
    return outcome;
}

// Gives the file the 2010 time, so whether the installer asks about an existing file depends on
// the age of the file the test puts on disk.
PackFile file(const std::string& destination, std::string_view contents, u32 flags = 0) {
    PackFile f;
    f.destination = destination;
    f.contents = bytes_of(contents);
    f.time = time_2010;
    f.flags = flags;
    return f;
}

// The smallest plan that installs: a title and one file, with a reset required and no captions of
// its own.
PackagePlan simple_plan() {
    PackagePlan plan;
    plan.title = "Notes";
    plan.files = {file("\\Flash Disk\\Notes\\readme.txt", "read me")};
    return plan;
}

struct Box {
    std::wstring caption;
    std::wstring text;
};

std::vector<Box> shown(const Outcome& outcome) {
    std::vector<Box> boxes;
    for (const auto& box : outcome.boxes) boxes.push_back({box.caption, box.text});
    return boxes;
}

// The count is checked first and ends this function on a mismatch, so the loop cannot read past
// the shorter list.
void expect_boxes(const Outcome& outcome, const std::vector<Box>& expected, const char* what) {
    auto boxes = shown(outcome);
    ASSERT_EQ(boxes.size(), expected.size()) << what;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ(boxes[i].caption, expected[i].caption) << what << " box " << i;
        EXPECT_EQ(boxes[i].text, expected[i].text) << what << " box " << i;
    }
}

// One row changes the simple plan, the command line, the machine kind and the language, then names
// the boxes expected in order. An empty list means that nothing may be shown.
struct DialogueCase {
    const char* what;
    std::function<void(PackagePlan&)> change_plan;
    std::wstring command_line;
    int kind;
    LangId language;
    std::vector<Box> boxes;
    u32 no_reset_required;
};

// Kinds 1 and 3 are told to cancel with SPACE and E, kinds 2 and 4 with ESCAPE. A caption of none,
// in upper or lower case, drops its box. A remote run has its own closing text whether or not a
// reset is required, and a silent run shows nothing. In own captions %s becomes the title and %Esc
// the key's name, so "Setup of %s (%Esc)" reads "Setup of Notes (ESCAPE)" on kind 2.
std::vector<DialogueCase> dialogue_cases() {
    const std::wstring welcome = L"Welcome to Notes installation";
    const std::wstring start_braille = L"To start the installation, press ENTER.  To cancel, press SPACE with E.";
    const std::wstring start_qwerty = L"To start the installation, press ENTER.  To cancel, press ESCAPE.";
    const std::wstring complete = L"Notes. Installation complete.";
    auto none = [](PackagePlan&) {};
    // clang-format off
    return {
        {"braille machine, reset required", none, L"", 1, lang_english_us,
         {{welcome, start_braille}, {complete, L"To continue, press reset with no keys held down."}}, 0},
        {"QWERTY machine, no reset required", [](PackagePlan& s) { s.no_reset_required = true; }, L"", 4, lang_english_us,
         {{welcome, start_qwerty}, {complete, L"To continue, press ENTER."}}, 1},
        {"remote, reset required", none, L"RemoteExecuted", 2, lang_english_us,
         {{welcome, start_qwerty},
          {complete, L"The ActiveSync Installation program will give the next instruction.  To continue, press ENTER."}}, 0},
        {"remote, no reset required", [](PackagePlan& s) { s.no_reset_required = true; }, L"x remoteexecuted y", 1,
         lang_english_us,
         {{welcome, start_braille},
          {complete, L"The ActiveSync Installation program will give the next instruction.  To continue, press ENTER."}}, 1},
        {"silent", none, L"/S", 1, lang_english_us, {}, 0},
        {"silent and remote", [](PackagePlan& s) { s.no_reset_required = true; }, L"/s remoteexecuted", 1, lang_english_us,
         {}, 1},
        {"start caption none", [](PackagePlan& s) { s.start_caption = "None"; }, L"", 1, lang_english_us,
         {{complete, L"To continue, press reset with no keys held down."}}, 0},
        {"finish caption none", [](PackagePlan& s) { s.finish_caption = "NONE"; }, L"", 1, lang_english_us,
         {{welcome, start_braille}}, 0},
        {"both captions none", [](PackagePlan& s) { s.start_caption = "none"; s.finish_caption = "none"; }, L"", 1,
         lang_english_us, {}, 0},
        {"own captions filled with the title",
         [](PackagePlan& s) { s.start_caption = "Setup of %s (%Esc)"; s.finish_caption = "%s is ready"; }, L"", 2,
         lang_english_us,
         {{L"Setup of Notes (ESCAPE)", start_qwerty}, {L"Notes is ready", L"To continue, press reset with no keys held down."}},
         0},
        {"German braille machine", none, L"", 1, lang_german,
         {{L"Willkommen bei der Installation von Notes",
           L"Um die Installation zu starten, drücken Sie ENTER.  Zum Verlassen, drücken Sie LEERTASTE mit E."},
          {L"Notes. Installation abgeschlossen.", L"Um fortzufahren, Reset drücken, ohne die Tasten zu halten."}}, 0},
        {"German QWERTY machine, no reset", [](PackagePlan& s) { s.no_reset_required = true; }, L"", 2, lang_german,
         {{L"Willkommen bei der Installation von Notes",
           L"Um die Installation zu starten, drücken Sie ENTER.  Zum Verlassen, drücken Sie ESCAPE."},
          {L"Notes. Installation abgeschlossen.", L"Um fortzufahren, ENTER drücken."}}, 1},
        {"French QWERTY machine", none, L"", 4, lang_french,
         {{L"Bienvenue dans l'installation de Notes",
           L"Pour démarrer l'installation, appuyez sur ENTRÉE.  Pour annuler, appuyez sur ECHAPPEMENT."},
          {L"Notes. Installation achevée.",
           L"Pour continuer, appuyez sur le bouton de réinitialisation 'reset' sans aucune touche maintenue enfoncée."}}, 0},
        {"French remote", none, L"REMOTEEXECUTED", 3, lang_french,
         {{L"Bienvenue dans l'installation de Notes",
           L"Pour démarrer l'installation, appuyez sur ENTRÉE.  Pour annuler, appuyez sur ESPACE avec E."},
          {L"Notes. Installation achevée.",
           L"Le programme d'installation d'ActiveSync vous donnera les prochaines instructions.  Pour continuer, "
           L"appuyez sur ENTRÉE."}}, 0},
    };
    // clang-format on
}

TEST(InstallerFlow, DialogueByModeLanguageAndKeyboard) {
    for (const auto& c : dialogue_cases()) {
        Device device;
        device.config.machine_kind = c.kind;
        device.config.language = c.language;
        // Enough for the longest dialogue; rows that show fewer boxes leave answers over.
        device.config.answers = {BoxAnswer::ok, BoxAnswer::ok};
        PackagePlan plan = simple_plan();
        c.change_plan(plan);
        Outcome outcome = run(device, package_of(plan), c.command_line);
        EXPECT_EQ(outcome.status, status_done) << c.what;
        expect_boxes(outcome, c.boxes, c.what);
        EXPECT_EQ(read_text(device.host("Flash Disk/Notes/readme.txt")), "read me") << c.what;
        // Installed is 1 even where a reset is still required; that need is recorded separately in
        // the other value.
        EXPECT_EQ(outcome.installed, 1u) << c.what;
        EXPECT_EQ(outcome.no_reset_required, c.no_reset_required) << c.what;
    }
}

// Cancelling is a normal end, not an error: the status is the same as after a full installation,
// and just the Installed value of 0 tells them apart.
TEST(InstallerFlow, CancellingTheOpeningPromptInstallsNothing) {
    Device device;
    device.config.answers = {BoxAnswer::cancel};
    Outcome outcome = run(device, package_of(simple_plan()));
    EXPECT_EQ(outcome.status, status_done);
    EXPECT_EQ(outcome.boxes.size(), 1u);
    EXPECT_FALSE(fs::exists(device.host("Flash Disk/Notes")));
    EXPECT_EQ(outcome.installed, 0u);
}

// The packages have no file record, the same name twice, and no records at all. A silent run
// returns the same status without the box. The box is in German although no package could be read,
// so its language comes from the device.
TEST(InstallerFlow, PackagesThatDoNotLoadEndWithStatusMinusNine) {
    const std::vector<u8> packages[] = {
        concat({record(record_flag::title, "T"), record(record_flag::start_caption, "S")}),
        concat({stored_file("\\Flash Disk\\a", "1"), stored_file("\\Flash Disk\\a", "2")}),
        {},
    };
    for (const auto& records : packages) {
        for (bool silent : {false, true}) {
            Device device;
            device.config.language = lang_german;
            Outcome outcome = run(device, records, silent ? L"/s" : L"");
            EXPECT_EQ(outcome.status, status_load_failed);
            // The value must exist and be 0, so the registry is written even when the package does
            // not load.
            EXPECT_EQ(outcome.installed, 0u);
            if (silent) {
                EXPECT_TRUE(outcome.boxes.empty());
            } else {
                expect_boxes(outcome,
                             {{L"", L"Die Daten zur Installation wurden nicht geladen. Zum Verlassen, ENTER drücken."}},
                             "load failure");
            }
        }
    }
}

// Does not use run, which would write the executable that has to be absent here.
TEST(InstallerFlow, AMissingExecutableIsALoadFailure) {
    Device device;
    HostConfig config = device.config;
    config.executable = device.dir.path() / "absent.exe";
    HostPlatform platform(config);
    EXPECT_EQ(run_installer(platform, L""), status_load_failed);
    ASSERT_EQ(platform.boxes().size(), 1u);
    EXPECT_EQ(platform.boxes()[0].text, L"Failed to load the installation zip data. To exit, press ENTER.");
}

// The files need 7 + 101 = 108 bytes and the disk holds 100. The user still sees the opening
// prompt first, then the refusal under the package's title.
TEST(InstallerFlow, NotEnoughSpaceEndsWithStatusMinusTen) {
    Device device;
    device.config.flash_capacity = 100;
    device.config.answers = {BoxAnswer::ok};
    PackagePlan plan = simple_plan();
    plan.files.push_back(file("\\Flash Disk\\big.bin", std::string(101, 'b')));
    Outcome outcome = run(device, package_of(plan));
    EXPECT_EQ(outcome.status, status_not_enough_space);
    expect_boxes(
        outcome,
        {{L"Welcome to Notes installation", L"To start the installation, press ENTER.  To cancel, press SPACE with E."},
         {L"Notes", L"There is not enough free disk space to complete this installation. To exit, press ENTER."}},
        "no space");
    EXPECT_FALSE(fs::exists(device.host("Flash Disk/big.bin")));
    EXPECT_EQ(outcome.installed, 0u);
}

// big.bin needs 100 bytes: 40 are free and 60 come back from the old copy, so it fits exactly. The
// 1000 bytes of other.bin are meant for another machine kind and must not be counted, or the
// installation would be refused.
TEST(InstallerFlow, SpaceOfReplacedFilesCounts) {
    Device device;
    write_bytes(device.host("Flash Disk/big.bin"), std::vector<u8>(60, 'o'));
    device.config.flash_capacity = 100;  // 40 free, 60 more come back when big.bin is replaced
    PackagePlan plan;
    plan.title = "T";
    plan.files = {file("\\Flash Disk\\big.bin", std::string(100, 'n')),
                  file("\\Flash Disk\\other.bin", std::string(1000, 'x'), record_flag::kind_3)};
    Outcome outcome = run(device, package_of(plan), L"/s");
    EXPECT_EQ(outcome.status, status_done);
    EXPECT_EQ(read_text(device.host("Flash Disk/big.bin")), std::string(100, 'n'));
}

// The folder decides, compared without regard to case: a file directly in \Flash Disk\Windows
// becomes read-only, one in a subfolder of it or in \Windows does not. Elsewhere the file's own
// flag is needed.
TEST(InstallerFlow, FilesDirectlyInTheFlashDiskWindowsFolderBecomeReadOnly) {
    Device device;
    PackagePlan plan;
    plan.title = "T";
    plan.files = {file("\\Flash Disk\\Windows\\direct.dll", "d"),
                  file("\\flash disk\\WINDOWS\\case.dll", "c"),
                  file("\\Flash Disk\\Windows\\Sub\\deeper.dll", "s"),
                  file("\\Flash Disk\\other.dll", "o"),
                  file("\\Windows\\ram.dll", "r"),
                  file("\\Flash Disk\\flagged.dll", "f", record_flag::read_only)};
    run(device, package_of(plan), L"/s");
    // run has already dropped its platform, so a second one over the same root reads the
    // attributes back from disk.
    HostPlatform platform(device.config);
    struct Expect {
        const wchar_t* path;
        bool read_only;
    };
    const Expect expected[] = {{L"\\Flash Disk\\Windows\\direct.dll", true},
                               {L"\\Flash Disk\\Windows\\case.dll", true},
                               {L"\\Flash Disk\\Windows\\Sub\\deeper.dll", false},
                               {L"\\Flash Disk\\other.dll", false},
                               {L"\\Windows\\ram.dll", false},
                               {L"\\Flash Disk\\flagged.dll", true}};
    for (const auto& e : expected) {
        auto info = platform.file_info(e.path);
        ASSERT_TRUE(info) << to_utf8(e.path);
        EXPECT_EQ(info->read_only, e.read_only) << to_utf8(e.path);
    }
}

// Programs are started in package order. kept.exe is flagged for another machine kind, so it is
// neither installed nor started, and the file already on disk under that name must survive.
// second.exe is read-only twice over, by flag and by folder, and must still be deleted.
TEST(InstallerFlow, RunAndDeleteFilesRunAfterInstallingAndAreRemoved) {
    Device device;
    write_bytes(device.host("Flash Disk/kept.exe"), bytes_of("from another package"));
    PackagePlan plan;
    plan.title = "T";
    plan.files = {file("\\Flash Disk\\first.exe", "1", record_flag::run_and_delete),
                  file("\\Flash Disk\\plain.txt", "p"),
                  file("\\Flash Disk\\kept.exe", "k", record_flag::run_and_delete | record_flag::kind_2),
                  file("\\Flash Disk\\Windows\\second.exe", "2", record_flag::run_and_delete | record_flag::read_only)};
    Outcome outcome = run(device, package_of(plan), L"/s");
    EXPECT_EQ(outcome.status, status_done);
    EXPECT_EQ(outcome.started,
              (std::vector<std::wstring>{L"\\Flash Disk\\first.exe", L"\\Flash Disk\\Windows\\second.exe"}));
    EXPECT_FALSE(fs::exists(device.host("Flash Disk/first.exe")));
    EXPECT_FALSE(fs::exists(device.host("Flash Disk/Windows/second.exe")));
    EXPECT_TRUE(fs::exists(device.host("Flash Disk/plain.txt")));
    EXPECT_EQ(read_text(device.host("Flash Disk/kept.exe")), "from another package");
}

// The host platform, except that deleting one program answers from a script of errors (the
// last repeated for ever) and waiting takes no time but is counted.
class UndeletablePlatform : public HostPlatform {
public:
    // The list of answers must not be empty, since delete_file takes the last one by its index.
    UndeletablePlatform(HostConfig config, std::wstring program, std::vector<ErrorCode> answers)
        : HostPlatform(std::move(config)), program_(std::move(program)), answers_(std::move(answers)) {}
    // Other paths are deleted as usual. The program's path must be spelled exactly as the
    // installer passes it, because the comparison respects case.
    ErrorCode delete_file(const std::wstring& path) override {
        if (path != program_) return HostPlatform::delete_file(path);
        // With the answers denied, denied, success, the calls use entries 0, 1 and 2, and later
        // calls stay at 2.
        const ErrorCode answer = answers_[std::min(next_, answers_.size() - 1)];
        ++next_;
        // A scripted success really deletes the file; an error is returned without touching it.
        return answer == error::success ? HostPlatform::delete_file(path) : answer;
    }
    void sleep_ms(unsigned milliseconds) override { slept_ms += milliseconds; }
    unsigned slept_ms = 0;

private:
    std::wstring program_;
    std::vector<ErrorCode> answers_;
    std::size_t next_ = 0;
};

// A run-and-delete program that cannot be deleted holds the installer only while it is in use;
// any other refusal is retried for five seconds, then told to the user with the system's
// reason, and the installation ends as it would have.
TEST(InstallerFlow, RunAndDeleteGivesUpOnALastingRefusal) {
    // The waits come in steps of 100 milliseconds: three refusals cost 300, and a lasting one
    // costs 4900, which is 49 waits. A file reported as already gone needs no wait and raises no
    // warning.
    struct Case {
        const char* what;
        std::vector<ErrorCode> answers;
        std::wstring command_line;
        unsigned slept_ms;
        std::vector<Box> boxes;  // after the opening prompt, before the closing message
        // Whether the real file went away. It is false for "already gone", because that answer is
        // scripted and the file is still on disk.
        bool deleted;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"deleted at once", {error::success}, L"", 0, {}, true},
        {"in use a while", {error::sharing_violation, error::sharing_violation, error::sharing_violation, error::success},
         L"", 300, {}, true},
        {"permission denied for good", {error::access_denied}, L"", 4900,
         {{L"Warning", L"helper.exe.  Access is denied."}}, false},
        {"denied a while, then deleted", {error::access_denied, error::access_denied, error::success}, L"", 200, {},
         true},
        {"a device fault for good", {error::write_fault}, L"", 4900,
         {{L"Warning", L"helper.exe.  The system cannot write to the specified device."}}, false},
        {"denied for good, silently", {error::access_denied}, L"/s", 4900, {}, false},
        {"already gone", {error::file_not_found}, L"", 0, {}, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        Device device;
        PackagePlan plan;
        plan.title = "T";
        plan.files = {file("\\Flash Disk\\helper.exe", "h", record_flag::run_and_delete)};
        // Repeats the first steps of run by hand, because run builds a plain HostPlatform.
        device.install_package(package_of(plan));
        // One answer each for the opening prompt, a possible warning and the closing message.
        device.config.answers = {BoxAnswer::ok, BoxAnswer::ok, BoxAnswer::ok};
        UndeletablePlatform platform(device.config, L"\\Flash Disk\\helper.exe", c.answers);
        EXPECT_EQ(run_installer(platform, c.command_line), status_done) << c.what;
        EXPECT_EQ(platform.slept_ms, c.slept_ms) << c.what;
        std::vector<Box> boxes;
        for (const auto& box : platform.boxes()) boxes.push_back({box.caption, box.text});
        // A silent run shows neither of the two outer boxes, so there is nothing to strip and the
        // list must be empty as it stands.
        if (c.command_line.empty()) {
            // The opening prompt first and the closing message last.
            ASSERT_EQ(boxes.size(), c.boxes.size() + 2) << c.what;
            boxes = std::vector<Box>(boxes.begin() + 1, boxes.end() - 1);
        }
        ASSERT_EQ(boxes.size(), c.boxes.size()) << c.what;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            EXPECT_EQ(boxes[i].caption, c.boxes[i].caption) << c.what;
            EXPECT_EQ(boxes[i].text, c.boxes[i].text) << c.what;
        }
        // A helper that cannot be deleted does not make the installation count as failed.
        EXPECT_EQ(platform.registry().dword(registry_key, registry_installed), 1u) << c.what;
        EXPECT_EQ(fs::exists(device.host("Flash Disk/helper.exe")), !c.deleted) << c.what;
    }
}

// The file on disk has just been written and the packed one dates from 2010. Skipping it still
// counts as a complete installation, with Installed at 1, while a silent run overwrites it without
// asking.
TEST(InstallerFlow, NewerExistingFileIsAskedAboutUnlessSilent) {
    struct Case {
        const char* what;
        std::wstring command_line;
        std::vector<BoxAnswer> answers;
        const char* contents;
    };
    const Case cases[] = {
        {"overwrite", L"", {BoxAnswer::ok, BoxAnswer::ok, BoxAnswer::ok}, "read me"},
        {"skip", L"", {BoxAnswer::ok, BoxAnswer::cancel, BoxAnswer::ok}, "newer"},
        {"silent", L"/s", {}, "read me"},
    };
    for (const auto& c : cases) {
        Device device;
        device.config.answers = c.answers;
        write_bytes(device.host("Flash Disk/Notes/readme.txt"), bytes_of("newer"));
        Outcome outcome = run(device, package_of(simple_plan()), c.command_line);
        EXPECT_EQ(outcome.status, status_done) << c.what;
        EXPECT_EQ(read_text(device.host("Flash Disk/Notes/readme.txt")), c.contents) << c.what;
        EXPECT_EQ(outcome.installed, 1u) << c.what;
        if (c.command_line.empty()) {
            ASSERT_EQ(outcome.boxes.size(), 3u) << c.what;
            EXPECT_EQ(outcome.boxes[1].caption, L"Warning");
            EXPECT_EQ(outcome.boxes[1].text,
                      L"The file readme.txt already exists and is newer than the installation copy. To copy over the "
                      L"existing file, press ENTER.  To skip this file, press SPACE with E");
            EXPECT_EQ(outcome.boxes[1].buttons, BoxButtons::ok_cancel);
        } else {
            EXPECT_TRUE(outcome.boxes.empty());
        }
    }
}

// The file on disk is newer than the packed one, yet the boxes are just the opening prompt and the
// request to reset, so no question about its age is asked. The names differ in case and must still
// match. Each machine kind has its own keys to hold.
TEST(InstallerFlow, ApplicationInUseSendsTheUserToReset) {
    struct Case {
        int kind;
        std::wstring text;
    };
    // clang-format off
    const Case cases[] = {
        {1, L"Please reset your ZiruRaror with dots 1 2 and 3 held down until it speaks and then run this installation again."},
        {2, L"Please reset your ZiruRaror with F D and S held down until it speaks and then run this installation again."},
    };
    // clang-format on
    for (const auto& c : cases) {
        Device device;
        device.config.machine_kind = c.kind;
        device.config.answers = {BoxAnswer::ok, BoxAnswer::ok};
        write_bytes(device.host("Flash Disk/Quenrix.exe"), bytes_of("running"));
        int fd = ::open(device.host("Flash Disk/Quenrix.exe").c_str(), O_RDONLY);
        // flock locks belong to the open file, not to the process, so this one also blocks an
        // attempt made through another open in the same test process. It must be held until run
        // returns.
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        PackagePlan plan = simple_plan();
        // Put first in the package on purpose, so that the readme below proves the application was
        // moved to the end.
        plan.files.insert(plan.files.begin(), file("\\Flash Disk\\quenrix.exe", "new application"));
        plan.files.push_back(file("\\Flash Disk\\helper.exe", "h", record_flag::run_and_delete));
        Outcome outcome = run(device, package_of(plan));
        ::close(fd);
        EXPECT_EQ(outcome.status, status_done);
        ASSERT_EQ(outcome.boxes.size(), 2u);
        EXPECT_EQ(outcome.boxes[1].caption, L"Notes");
        EXPECT_EQ(outcome.boxes[1].text, c.text);
        EXPECT_EQ(read_text(device.host("Flash Disk/Quenrix.exe")), "running");
        // The application goes last, so the other files are already in place.
        EXPECT_TRUE(fs::exists(device.host("Flash Disk/Notes/readme.txt")));
        // Helpers still run when the application could not be replaced.
        EXPECT_EQ(outcome.started, (std::vector<std::wstring>{L"\\Flash Disk\\helper.exe"}));
        EXPECT_EQ(outcome.installed, 0u);
    }
}

// Both a read-only file and one in use refuse to be overwritten, but just the second calls for a
// reset. The old file is dated thirty years back so that no question about a newer file adds a
// box.
TEST(InstallerFlow, AReadOnlyApplicationIsNotTakenForARunningOne) {
    Device device;
    write_bytes(device.host("Flash Disk/quenrix.exe"), bytes_of("old"));
    fs::last_write_time(device.host("Flash Disk/quenrix.exe"),
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 30));
    HostPlatform(device.config).set_read_only(L"\\Flash Disk\\quenrix.exe", true);
    device.config.answers = {BoxAnswer::ok, BoxAnswer::ok};
    PackagePlan plan = simple_plan();
    plan.files.push_back(file("\\Flash Disk\\quenrix.exe", "new"));
    Outcome outcome = run(device, package_of(plan));
    EXPECT_EQ(outcome.boxes.size(), 2u);
    EXPECT_EQ(read_text(device.host("Flash Disk/quenrix.exe")), "new");
    EXPECT_EQ(outcome.installed, 1u);
}

// Files before the damaged one stay, those after it are not installed, and the helper that was
// already in place still runs. The failure is told in a box, not in the status, which is the
// normal one. The German message leaves out the system's reason.
TEST(InstallerFlow, AFileThatCannotBeInstalledStopsTheInstallation) {
    struct Case {
        const char* what;
        LangId language;
        std::wstring command_line;
        std::vector<Box> error_box;
    };
    // clang-format off
    const Case cases[] = {
        {"English", lang_english_us, L"",
         {{L"bad.txt.  The file or directory is corrupted and unreadable.",
           L"Could not install bad.txt.  The file or directory is corrupted and unreadable.  To exit, press ENTER."}}},
        {"German, no system text", lang_german, L"",
         {{L"bad.txt.", L"Installation von bad.txt. nicht erfolgt. Zum Verlassen, ENTER drücken."}}},
        {"silent", lang_english_us, L"/s", {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        Device device;
        device.config.language = c.language;
        device.config.answers = {BoxAnswer::ok, BoxAnswer::ok};
        auto good = stored_file("\\Flash Disk\\good.txt", "g");
        // The bytes of hello add up to 532, or 0x214, and the low byte is 0x14. The flags carry
        // 0x15 in bits 16 to 23, so the contents are complete but fail the check.
        auto bad = stored_file("\\Flash Disk\\Sub\\bad.txt", "hello", 0x150000);  // checksum should be 0x14
        auto after = stored_file("\\Flash Disk\\after.txt", "a");
        auto helper = stored_file("\\Flash Disk\\helper.exe", "h", record_flag::run_and_delete);
        Outcome outcome = run(device, concat({record(record_flag::title, "T"), good, helper, bad, after}),
                              c.command_line);
        EXPECT_EQ(outcome.status, status_done) << c.what;
        std::vector<Box> expected = c.error_box;
        if (!c.command_line.empty()) {
            EXPECT_TRUE(outcome.boxes.empty()) << c.what;
        } else {
            ASSERT_EQ(outcome.boxes.size(), 2u) << c.what;
            EXPECT_EQ(outcome.boxes[1].caption, expected[0].caption) << c.what;
            EXPECT_EQ(outcome.boxes[1].text, expected[0].text) << c.what;
        }
        EXPECT_TRUE(fs::exists(device.host("Flash Disk/good.txt"))) << c.what;
        EXPECT_FALSE(fs::exists(device.host("Flash Disk/Sub/bad.txt"))) << c.what;
        EXPECT_FALSE(fs::exists(device.host("Flash Disk/after.txt"))) << c.what;
        EXPECT_EQ(outcome.started, (std::vector<std::wstring>{L"\\Flash Disk\\helper.exe"})) << c.what;
        EXPECT_EQ(outcome.installed, 0u) << c.what;
        // Tests that the value is absent, not that it is 0: a stopped installation does not write
        // it.
        EXPECT_FALSE(outcome.no_reset_required) << c.what;
    }
}

// The text may stand anywhere in the line: /silent counts as silent because it contains /s, while
// -s does not, and a space inside the remote word breaks the match.
TEST(InstallerFlow, ModesAreSubstringsOfTheLowerCasedCommandLine) {
    struct Case {
        const wchar_t* line;
        bool silent;
        bool remote;
    };
    const Case cases[] = {{L"", false, false},
                          {L"/S", true, false},
                          {L"/silent", true, false},
                          {L"-s", false, false},
                          {L"RemoteExecuted", false, true},
                          {L"/s remoteexecuted", true, true},
                          {L"remote executed", false, false}};
    for (const auto& c : cases) {
        Modes modes = read_modes(c.line);
        EXPECT_EQ(modes.silent, c.silent) << to_utf8(c.line);
        EXPECT_EQ(modes.remote, c.remote) << to_utf8(c.line);
    }
}

}  // namespace
}  // namespace gravelin::testing

namespace gravelin::testing {
namespace {

// Cuts the package at every third byte, from nothing up to its end. The run may load or not, but
// it must finish with one of two statuses and leave no half-written file. One file is stored and
// the others are not, so the cuts fall in both kinds of data.
TEST(InstallerFlow, APackageCutAnywhereNeverCrashes) {
    PackagePlan plan;
    plan.title = "T";
    plan.start_caption = "S";
    plan.files = {file("\\Flash Disk\\a.txt", "first file"), file("\\Flash Disk\\Sub\\b.txt", std::string(300, 'b')),
                  file("\\Flash Disk\\c.txt", "third", record_flag::run_and_delete)};
    plan.files[1].stored = true;
    std::vector<u8> records = package_of(plan);
    Device device;
    for (std::size_t cut = 0; cut <= records.size(); cut += 3) {
        std::vector<u8> part(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(cut));
        // Clears what the previous cut installed; otherwise an old whole file would hide a missing
        // or partial one. The installer has to create the folder again.
        fs::remove_all(device.host("Flash Disk"));
        Outcome outcome = run(device, part, L"/s");
        EXPECT_TRUE(outcome.status == status_done || outcome.status == status_load_failed) << cut;
        // A file is there whole or not at all.
        if (fs::exists(device.host("Flash Disk/a.txt"))) {
            EXPECT_EQ(read_text(device.host("Flash Disk/a.txt")), "first file") << cut;
        }
        if (fs::exists(device.host("Flash Disk/Sub/b.txt"))) {
            EXPECT_EQ(read_text(device.host("Flash Disk/Sub/b.txt")), std::string(300, 'b')) << cut;
        }
        // Absent at each cut: either the record was incomplete, or the file was installed, run and
        // deleted.
        EXPECT_FALSE(fs::exists(device.host("Flash Disk/c.txt"))) << cut;
    }
    // The last cut is at most two bytes short of the whole package, which can touch just the final
    // record, so b.txt must have been installed. This guards against a loop in which nothing ever
    // loads.
    EXPECT_TRUE(fs::exists(device.host("Flash Disk/Sub/b.txt")));
}

TEST(InstallerFlow, BusySoundPlaysWhileBusyAndStopsOnRequest) {
    Device device;
    HostPlatform platform(device.config);
    {
        BusySound busy(platform);
        busy.set_busy(true);
        // The sound comes from another thread, so the test polls for up to 1000 times 10
        // milliseconds, about ten seconds, and leaves the loop at the first sound.
        for (int i = 0; i < 1000 && platform.sounds_played() == 0; ++i) platform.sleep_ms(10);
        EXPECT_GE(platform.sounds_played(), 1u);
        EXPECT_TRUE(busy.busy());
    }  // leaving the scope stops and joins the thread even while busy
    // Read after the scope has joined the thread; before that the count could still grow and the
    // comparison below would be unreliable.
    unsigned played = platform.sounds_played();
    BusySound quiet(platform);
    EXPECT_FALSE(quiet.busy());
    EXPECT_EQ(platform.sounds_played(), played);
}

}  // namespace
}  // namespace gravelin::testing

namespace gravelin::testing {
namespace {

TEST(InstallerFlow, ADiskThatFillsUpWhileInstallingStopsWithTheSystemReason) {
    Device device;
    write_bytes(device.host("Flash Disk/old.bin"), std::vector<u8>(60, 'o'));
    fs::last_write_time(device.host("Flash Disk/old.bin"),
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 30));
    device.config.flash_capacity = 100;  // 40 free; the 60 of old.bin only come back once it is replaced
    device.config.answers = {BoxAnswer::ok, BoxAnswer::ok};
    PackagePlan plan;
    plan.title = "T";
    // The order matters: with old.bin first, its replacement would leave 95 bytes free and new.bin
    // would fit.
    plan.files = {file("\\Flash Disk\\new.bin", std::string(50, 'n')), file("\\Flash Disk\\old.bin", "small")};
    Outcome outcome = run(device, package_of(plan));
    EXPECT_EQ(outcome.status, status_done);
    ASSERT_EQ(outcome.boxes.size(), 2u);
    EXPECT_EQ(outcome.boxes[1].text,
              L"Could not install new.bin.  There is not enough space on the disk.  To exit, press ENTER.");
    EXPECT_FALSE(fs::exists(device.host("Flash Disk/new.bin")));
    // The installation stops at new.bin, so the old file keeps its 60 bytes.
    EXPECT_EQ(read_text(device.host("Flash Disk/old.bin")), std::string(60, 'o'));
    EXPECT_EQ(outcome.installed, 0u);
}

}  // namespace
}  // namespace gravelin::testing
