/*
 * Follows a firmware file from its digest to the question put to the user. Small files with known
 * digests are hashed, then compared with an expected digest, then gathered into a list of files
 * that differ from the tested build, and that list is turned into text. A file that cannot be read
 * travels the same path, with the error text in the place of the digest. The tested digests are
 * looked up when the tests run, so recording another build does not break them.
 */
#include "wizard/firmware.h"

#include <gtest/gtest.h>

#include "quillan/sha256.h"
#include "scratch.h"

namespace {

using wizard::Kind;
using wizard_test::Scratch;
using wizard_test::write_file;

// SHA-256 of "abc" (FIPS 180-4 example) and of nothing.
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(FirmwareDigest, KnownFilesAndFilesLongerThanOnePiece) {
    Scratch scratch;
    write_file(scratch.path / "abc", std::string("abc"));
    write_file(scratch.path / "empty", std::string());
    // Three pieces and a bit, so the piece boundary is crossed.
    std::string big(3 * (1 << 20) + 5, 'a');
    write_file(scratch.path / "big", big);
    EXPECT_EQ(wizard::sha256(scratch.path / "abc"), kAbc);
    EXPECT_EQ(wizard::sha256(scratch.path / "empty"), kEmpty);
    // The digest of the same bytes hashed as one piece.
    const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(big.data());
    // The file is 3145733 bytes long, so after three full pieces a last one of 5 bytes remains. A
    // reader that dropped it, or hashed a whole buffer for it, would give another digest.
    EXPECT_EQ(wizard::sha256(scratch.path / "big"), quillan::sha256::hex(quillan::sha256::digest({bytes, big.size()})));
}

TEST(FirmwareCheck, Table) {
    Scratch scratch;
    write_file(scratch.path / "abc", std::string("abc"));
    std::filesystem::create_directory(scratch.path / "folder");
    struct Case {
        const char* what;
        std::string expected;
        std::filesystem::path file;
        bool matches;
        // The file's own digest whenever it could be read, even on a mismatch, and otherwise the
        // reason it could not.
        std::string text;
    };
    // An empty expected digest matches no file, so while no build is recorded a readable file
    // still counts as different, and its digest is still reported.
    const Case cases[] = {
        {"the tested build", kAbc, scratch.path / "abc", true, kAbc},
        {"another build", kEmpty, scratch.path / "abc", false, kAbc},
        {"no tested build yet", "", scratch.path / "abc", false, kAbc},
        {"missing", kAbc, scratch.path / "missing", false, "could not be read (No such file or directory)"},
        {"a folder", kAbc, scratch.path / "folder", false, "could not be read (Is a directory)"},
    };
    for (const Case& c : cases) {
        const wizard::Check result = wizard::check_against(c.expected, c.file);
        EXPECT_EQ(result.matches, c.matches) << c.what;
        EXPECT_EQ(result.text, c.text) << c.what;
    }
}

TEST(FirmwareCheck, UnknownFilesSkipsUnnamedAndMissingAndPutsTheBootloaderFirst) {
    Scratch scratch;
    write_file(scratch.path / "EBOOT.bin", std::string("abc"));
    write_file(scratch.path / "NK.bin", std::string());
    // An empty path means that no file was named, which is not an error and adds nothing to the
    // list.
    EXPECT_TRUE(wizard::unknown_files("", "").empty());
    EXPECT_TRUE(wizard::unknown_files(scratch.path / "gone1", scratch.path / "gone2").empty());

    // Only files whose digest differs from the tested one are listed.
    const bool eboot_tested = wizard::known_digest(Kind::eboot) == kAbc;
    const bool kernel_tested = wizard::known_digest(Kind::kernel) == kEmpty;
    const wizard::Unknown both = wizard::unknown_files(scratch.path / "EBOOT.bin", scratch.path / "NK.bin");
    wizard::Unknown expected;
    if (!eboot_tested) expected.emplace_back(Kind::eboot, kAbc);
    if (!kernel_tested) expected.emplace_back(Kind::kernel, kEmpty);
    // The comparison includes the order, so the bootloader has to come before the kernel when both
    // are listed.
    EXPECT_EQ(both, expected);

    const wizard::Unknown kernel_only = wizard::unknown_files("", scratch.path / "NK.bin");
    ASSERT_EQ(kernel_only.size(), kernel_tested ? 0u : 1u);
}

TEST(FirmwareCheck, DescribeNamesEachFileWithBothDigests) {
    const std::string text = wizard::describe(
        {{Kind::eboot, kAbc}, {Kind::kernel, "could not be read (Permission denied)"}});
    // Mirrors the fallback for an empty digest, so the expected text holds whether or not a build
    // is recorded.
    const auto tested = [](Kind kind) {
        const std::string_view digest = wizard::known_digest(kind);
        return digest.empty() ? std::string("none yet; no firmware build has been verified with Mirlet")
                              : std::string(digest);
    };
    // The whole message is compared, spaces and blank lines included, so a change of wording has
    // to be made here as well.
    const std::string expected =
        "These firmware files are not the build Mirlet was tested against.\n"
        "\n"
        "bootloader (EBOOT.bin):\n"
        "    this file:  " +
        std::string(kAbc) +
        "\n"
        "    tested:     " +
        tested(Kind::eboot) +
        "\n"
        "\n"
        "operating system (NK.bin):\n"
        "    this file:  could not be read (Permission denied)\n"
        "    tested:     " +
        tested(Kind::kernel) +
        "\n"
        "\n"
        "That does not mean they are wrong. Mirlet is tested against one build, Quenrix 8.0, because that is the "
        "one available to test with. Another build may work perfectly well.\n"
        "\n"
        "It does mean nobody has tried this one, so if the machine behaves oddly, this is worth mentioning when "
        "you report it.\n"
        "\n"
        "Do you want to go on?";
    EXPECT_EQ(text, expected);
}

}  // namespace
