// The packager and the host build of the installer, run as the programs they are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "host/install_cli.h"
#include "installer/fixture.h"
#include "pack/pack_cli.h"

namespace gravelin::testing {
namespace {

// Both programs are looked up here. MIRLET_BINARY_DIR is a macro that has to be defined when the
// tests are compiled.
const fs::path programs = fs::path(MIRLET_BINARY_DIR) / "installer";

// Wraps text in single quotes so the shell takes spaces, backslashes and dollar signs literally. A
// quote inside closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. Device paths such as \Flash Disk\a need this, having both a space and backslashes.
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The status stays -1 when the program could not be started through the pipe or did not exit
// normally, so such a run cannot pass for one that returned 0 to 255.
struct Result {
    int status = -1;
    std::string output;
};

// Builds one shell command from the quoted program and arguments, reads its output until end of
// file, then collects the exit status. The pipe must be drained before pclose, which waits for the
// program to end.
Result run_program(const fs::path& program, const std::vector<std::string>& args) {
    std::string command = quote(program.string());
    for (const auto& arg : args) {
        command += ' ';
        command += quote(arg);
    }
    // Error output joins standard output, so the tests can compare messages from either stream in
    // one string.
    command += " 2>&1";
    Result result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) result.output.append(buffer, got);
    int status = ::pclose(pipe);
    // pclose gives a wait status, not an exit code. An exit code keeps its low 8 bits, so a
    // program returning -10 is seen here as 246, which the tests write as 256 - 10.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Each test gets its own temporary folder with the sources, the packed installer and the device
// root beside each other. A test calls pack first, which writes the installer, and then install,
// which runs it.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so a build without the two
        // programs reports skips instead of failures.
        if (!fs::exists(programs / "gravelin_pack") || !fs::exists(programs / "gravelin_install"))
            GTEST_SKIP() << "the installer programs are not built";
        sources = dir.path() / "sources";
        root = dir.path() / "root";
        fs::create_directories(sources);
        write_bytes(sources / "readme.txt", bytes_of("Read me first.\n"));
        std::vector<u8> data(200000);
        // A fixed pattern that looks irregular, so misplaced blocks would show up in the
        // comparison. For i = 1 the product 2654435761 shifted right by 13 is 324027, whose low
        // byte is 187.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>((i * 2654435761u) >> 13);
        write_bytes(sources / "data.bin", data);
        write_bytes(sources / "empty.txt", {});
        write_bytes(sources / "setup.exe", bytes_of("helper"));
        write_bytes(sources / "quenrix.exe", bytes_of("application v2"));
        // Whole seconds, which the package's 100-nanosecond times hold exactly.
        fs::last_write_time(
            sources / "readme.txt",
            std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now() - std::chrono::hours(24 * 400)));
    }

    // Packs the standard set of files onto the host installer.
    void pack(const std::vector<std::string>& more = {}) {
        // clang-format off
        std::vector<std::string> args = {
            "--installer", (programs / "gravelin_install").string(), "--output", installer().string(),
            "--title", "Notes Plus", "--no-reset-required",
            "--file", (sources / "readme.txt").string(), "\\Flash Disk\\Notes\\Readme.txt",
            "--file", (sources / "data.bin").string(), "\\Flash Disk\\Windows\\data.bin",
            "--file", (sources / "empty.txt").string(), "\\Flash Disk\\Notes\\empty.txt", "--stored",
            "--file", (sources / "quenrix.exe").string(), "\\Flash Disk\\quenrix.exe",
            "--file", (sources / "setup.exe").string(), "\\Flash Disk\\setup.exe", "--run-and-delete"};
        // clang-format on
        args.insert(args.end(), more.begin(), more.end());
        // The extra arguments come after the last --file, so an option that belongs to a file
        // would apply to setup.exe.
        Result packed = run_program(programs / "gravelin_pack", args);
        ASSERT_EQ(packed.status, 0) << packed.output;
    }

    // Writes one answer per line for the boxes in the order they appear, replacing the answers of
    // an earlier call. The root is not cleared between calls, so a second installation meets the
    // files of the first.
    Result install(const std::vector<std::string>& answers, const std::vector<std::string>& more = {}) {
        std::string answer_text;
        for (const auto& answer : answers) answer_text += answer + "\n";
        write_bytes(dir.path() / "answers.txt", bytes_of(answer_text));
        std::vector<std::string> args = {"--root", root.string(), "--answers", (dir.path() / "answers.txt").string()};
        args.insert(args.end(), more.begin(), more.end());
        return run_program(installer(), args);
    }

    // The packager's output and the program that install runs are the same file, so install needs
    // pack, or a test's own write, to come first.
    fs::path installer() const { return dir.path() / "install.exe"; }

    TempDir dir;
    fs::path sources;
    fs::path root;
};

// Covers the whole path from source files to installed files, including the closing words that
// --no-reset-required selects: press ENTER instead of a reset.
TEST_F(EndToEnd, PackedInstallerInstallsEverything) {
    pack();
    Result result = install({"ok", "ok"});
    EXPECT_EQ(result.status, 0) << result.output;
    // Compares the full output, so an unexpected extra box or a changed order fails too. The
    // helper is started after the opening prompt and before the closing message.
    EXPECT_EQ(result.output,
              "message: [Welcome to Notes Plus installation] To start the installation, press ENTER.  To cancel, "
              "press SPACE with E. -> OK\n"
              "started: \\Flash Disk\\setup.exe\n"
              "message: [Notes Plus. Installation complete.] To continue, press ENTER. -> OK\n"
              "status: 0\n");
    EXPECT_EQ(read_text(root / "Flash Disk/Notes/Readme.txt"), "Read me first.\n");
    EXPECT_EQ(read_text(root / "Flash Disk/Windows/data.bin"), read_text(sources / "data.bin"));
    EXPECT_EQ(fs::file_size(root / "Flash Disk/Notes/empty.txt"), 0u);
    EXPECT_EQ(read_text(root / "Flash Disk/quenrix.exe"), "application v2");
    // Marked --run-and-delete, so it was installed and started, and must be gone at the end.
    EXPECT_FALSE(fs::exists(root / "Flash Disk/setup.exe"));
    // Exact equality works because SetUp gave the source a time in whole seconds. A finer time
    // could lose its last digits in the package.
    EXPECT_EQ(fs::last_write_time(root / "Flash Disk/Notes/Readme.txt"), fs::last_write_time(sources / "readme.txt"));
    // The file was packed without a read-only option. It loses its write permission because it
    // lies directly in the flash disk's Windows folder.
    EXPECT_EQ(fs::status(root / "Flash Disk/Windows/data.bin").permissions() & fs::perms::owner_write, fs::perms::none);
    // The registry file lies beside the root, not inside it: its name is the root's path with .reg
    // added.
    std::string registry = read_text(fs::path(root.string() + ".reg"));
    EXPECT_NE(registry.find("\"Installed\"=dword:00000001"), std::string::npos) << registry;
    EXPECT_NE(registry.find("\"NoResetRequired\"=dword:00000001"), std::string::npos) << registry;
}

TEST_F(EndToEnd, NewerExistingFileAnsweredBothWays) {
    pack();
    for (const std::string answer : {"cancel", "ok"}) {
        // Written now, while the packed copy is 400 days old, so the installed file counts as
        // newer. Rewriting it in each pass restores the same start for the other answer.
        write_bytes(root / "Flash Disk/Notes/Readme.txt", bytes_of("my own notes"));
        // The middle answer goes to the question about Readme.txt; the outer two go to the opening
        // prompt and the closing message.
        Result result = install({"ok", answer, "ok"});
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_NE(result.output.find("message: [Warning] The file Readme.txt already exists and is newer than the "
                                     "installation copy. To copy over the existing file, press ENTER.  To skip this "
                                     "file, press SPACE with E -> " +
                                     std::string(answer == "ok" ? "OK" : "Cancel")),
                  std::string::npos)
            << result.output;
        EXPECT_EQ(read_text(root / "Flash Disk/Notes/Readme.txt"),
                  answer == "ok" ? "Read me first.\n" : "my own notes");
    }
}

TEST_F(EndToEnd, ApplicationInUse) {
    pack();
    write_bytes(root / "Flash Disk/quenrix.exe", bytes_of("application v1"));
    // Ten years old, so the existing file is older than the packed one and cannot raise the
    // question about newer files.
    fs::last_write_time(root / "Flash Disk/quenrix.exe",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 3650));
    int fd = ::open((root / "Flash Disk/quenrix.exe").c_str(), O_RDONLY);
    // The lock makes the file look like a running application to the installer process. A failed
    // open is caught here as well, since flock on -1 fails.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    Result result = install({"ok", "ok"}, {"--kind", "2"});
    ::close(fd);
    // The program exits with 0 although the application was not replaced. The difference shows in
    // the message, the old contents and an Installed value of 0.
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("message: [Notes Plus] Please reset your ZiruRaror with F D and S held down until it "
                                 "speaks and then run this installation again. -> OK"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(read_text(root / "Flash Disk/quenrix.exe"), "application v1");
    EXPECT_NE(read_text(fs::path(root.string() + ".reg")).find("\"Installed\"=dword:00000000"), std::string::npos);
}

TEST_F(EndToEnd, DiskTooSmall) {
    pack();
    // data.bin alone has 200000 bytes, twice the size given here. French also checks that accented
    // text gets through to the output.
    Result result = install({"ok"}, {"--flash-size", "100000", "--language", "fr"});
    EXPECT_EQ(result.status, 256 - 10) << result.output;
    EXPECT_NE(result.output.find("message: [Notes Plus] Il n'y a pas assez d'espace disponible sur le disque pour "
                                 "achever cette installation. Pour quitter, appuyez sur ENTRÉE. -> OK"),
              std::string::npos)
        << result.output;
    // The small files would have fitted, so a missing Notes folder shows that the space check came
    // before any of them was written.
    EXPECT_FALSE(fs::exists(root / "Flash Disk/Notes"));
}

TEST_F(EndToEnd, PackingTwiceIsRefused) {
    pack();
    // The input is an installer that already carries a package. The packager refuses it with
    // status 1, which the tests also expect for other unsuitable input; wrong command lines give
    // 2.
    Result again = run_program(programs / "gravelin_pack",
                               {"--installer", installer().string(), "--output", (dir.path() / "twice.exe").string(),
                                "--title", "T", "--file", (sources / "readme.txt").string(), "\\Flash Disk\\r.txt"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.output,
              "gravelin_pack: the executable already holds a package or more than one copy of the magic\n");
}

// Records to append to the bare installer, with the exit status as the shell sees it and a piece
// of text the output must contain.
struct HostileCase {
    const char* what;
    std::vector<u8> records;
    int status;
    std::string message;
};

// The first three packages fail to load: status -9, seen as 247, and a box with no caption. The
// others load, then fail on a file, which is told to the user while the status stays 0. In the
// stream case ten bytes are packed under a declared size of 4. The cut header gives its length of
// 13 explicitly because the text holds zero bytes.
std::vector<HostileCase> hostile_cases() {
    std::vector<u8> ten(10, 'a');
    std::vector<u8> packed = deflate_bytes(ten);
    const std::string load_failed =
        "message: [] Failed to load the installation zip data. To exit, press ENTER. -> OK\n";
    // clang-format off
    return {
        {"a cut header only", bytes_of(std::string("QNIZIP\0\0\1\0\0\0\0", 13)), 256 - 9, load_failed},
        {"a title and nothing else", record(record_flag::title, "T"), 256 - 9, load_failed},
        {"a repeated name", concat({stored_file("\\Flash Disk\\a", "1"), stored_file("\\Flash Disk\\a", "1")}), 256 - 9,
         load_failed},
        {"sizes past the end", concat({record(record_flag::title, "T"), record(0, "\\Flash Disk\\big.bin", ten, 10, 0xFFFFFFFF)}),
         0, "message: [big.bin.  Reached the end of the file.] Could not install big.bin.  Reached the end of the file.  To exit, press ENTER. -> OK\n"},
        {"stream longer than its size",
         concat({record(record_flag::title, "T"), record(0, "\\Flash Disk\\z.bin", packed, 4, static_cast<u32>(packed.size()))}),
         0, "message: [z.bin.  The data is invalid.] Could not install z.bin.  The data is invalid.  To exit, press ENTER. -> OK\n"},
        {"leaving the root", concat({record(record_flag::title, "T"), stored_file("\\Flash Disk\\..\\..\\..\\escape.txt", "x")}),
         0, "message: [escape.txt.  The filename, directory name, or volume label syntax is incorrect.] Could not install "
            "escape.txt.  The filename, directory name, or volume label syntax is incorrect.  To exit, press ENTER. -> OK\n"},
    };
    // clang-format on
}

TEST_F(EndToEnd, CorruptAndHostilePackagesFailWithTheirMessages) {
    std::ifstream in(programs / "gravelin_install", std::ios::binary);
    std::vector<u8> program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The bare program must hold the magic exactly once. An installer that already carried a
    // package would make the appended records mean something else.
    ASSERT_EQ(count_magic(program), 1u);
    for (const auto& c : hostile_cases()) {
        write_bytes(installer(), concat({program, c.records}));
        // A file written through a stream is not executable, so the permission has to be added
        // before the installer can run.
        fs::permissions(installer(), fs::perms::owner_all);
        Result result = install({"ok", "ok"});
        EXPECT_EQ(result.status, c.status) << c.what << "\n" << result.output;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << c.what << "\n" << result.output;
        // From root/Flash Disk, the first .. leads to root, the second to the test folder and the
        // third to the folder above it. Both outer places are checked, in case a step is dropped
        // on the way.
        EXPECT_FALSE(fs::exists(dir.path() / "escape.txt")) << c.what;
        EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape.txt")) << c.what;
    }
}

// Calls both command lines in the test's own process, so no built programs are needed. Status 2
// means a wrong command line and 1 a refused input. The last packing case repeats a destination
// but expects the complaint about the magic, which fixes the order of those two checks.
TEST(CommandLines, UsageErrorsAndRefusals) {
    TempDir dir;
    write_bytes(dir.path() / "plain.exe", bytes_of("no magic here"));
    write_bytes(dir.path() / "a.txt", bytes_of("a"));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string first_line;
    };
    const std::string a = (dir.path() / "a.txt").string();
    const std::string plain = (dir.path() / "plain.exe").string();
    const std::string out = (dir.path() / "out.exe").string();
    // clang-format off
    const Case pack_cases[] = {
        {{}, 2, "gravelin_pack: --installer, --output and --title are required"},
        {{"--stored"}, 2, "gravelin_pack: --stored must follow a --file"},
        {{"--installer", plain, "--output", out, "--title", "T"}, 2, "gravelin_pack: at least one --file is required"},
        {{"--installer", plain, "--output", out, "--title", "T", "--file", a, "\\Flash Disk\\a", "--kinds", "5"}, 2,
         "gravelin_pack: machine kinds are 1 to 4"},
        {{"--installer", plain, "--output", out, "--title", "T", "--file", a, "\\Flash Disk\\€ ok", "--file", a,
          "\\Flash Disk\\ł"}, 2, "gravelin_pack: the destination \"\\Flash Disk\\ł\" has characters the device cannot show"},
        {{"--installer", plain, "--output", out, "--title", "T", "--file", a, "\\Flash Disk\\a"}, 1,
         "gravelin_pack: the executable is not Gravelin Install: it holds no package magic"},
        {{"--installer", plain, "--output", out, "--title", "T", "--file", a, "\\Flash Disk\\a", "--file", a,
          "\\Flash Disk\\a"}, 1, "gravelin_pack: the executable is not Gravelin Install: it holds no package magic"},
    };
    // clang-format on
    for (const auto& c : pack_cases) {
        std::ostringstream output, errors;
        EXPECT_EQ(pack_cli(c.args, output, errors), c.status) << c.first_line;
        // Compares the first line alone, so further text after the message does not matter.
        EXPECT_EQ(errors.str().substr(0, errors.str().find('\n')), c.first_line);
        // A refused command must leave no output file behind.
        EXPECT_FALSE(fs::exists(out));
    }
    const Case install_cases[] = {
        {{}, 2, "gravelin_install: --root is required"},
        {{"--root"}, 2, "gravelin_install: missing value after --root"},
        {{"--root", "r", "--kind", "5"}, 2, "gravelin_install: the machine kind must be 1, 2, 3 or 4"},
        {{"--root", "r", "--language", "it"}, 2, "gravelin_install: unknown language it (en, fr or de)"},
        {{"--root", "r", "--bogus", "1"}, 2, "gravelin_install: unknown option --bogus"},
    };
    for (const auto& c : install_cases) {
        std::ostringstream output, errors;
        EXPECT_EQ(install_cli(c.args, plain, output, errors), c.status) << c.first_line;
        EXPECT_EQ(errors.str().substr(0, errors.str().find('\n')), c.first_line);
    }
}

// Repeats are found regardless of case, accented letters included: Été and éTÉ name the same file.
// The message shows the second destination as it was typed. The fake installer holds the magic
// once, so these cases get past the check that stops plain.exe.
TEST(CommandLines, PackagerRefusesRepeatedDestinations) {
    TempDir dir;
    write_bytes(dir.path() / "installer.exe", fake_installer());
    write_bytes(dir.path() / "a.txt", bytes_of("a"));
    std::ostringstream output, errors;
    const std::string a = (dir.path() / "a.txt").string();
    struct Case {
        std::string first, second, message;
    };
    const Case cases[] = {
        {"\\Flash Disk\\a", "\\Flash Disk\\a", "gravelin_pack: the destination \\Flash Disk\\a appears twice\n"},
        {"\\Flash Disk\\Été", "\\FLASH DISK\\éTÉ", "gravelin_pack: the destination \\FLASH DISK\\éTÉ appears twice\n"},
        {"\\Flash Disk\\a", "Flash Disk\\b",
         "gravelin_pack: the destination Flash Disk\\b is not a full device path (start it with \\)\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream output, errors;
        int status = pack_cli(
            {"--installer", (dir.path() / "installer.exe").string(), "--output", (dir.path() / "out.exe").string(),
             "--title", "T", "--file", a, c.first, "--file", a, c.second},
            output, errors);
        EXPECT_EQ(status, 1) << c.second;
        EXPECT_EQ(errors.str(), c.message);
        EXPECT_FALSE(fs::exists(dir.path() / "out.exe"));
    }
}

}  // namespace
}  // namespace gravelin::testing
