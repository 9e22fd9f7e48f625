/*
 * Checks the SHA-256 code against known digests, then the note that compares a firmware file with
 * a tested build. The hash tests cover published examples, lengths where the padding changes the
 * number of blocks, and messages fed in pieces. The note tests write a tiny file into a temporary
 * folder, pass its path with a digest to compare, and match the printed text exactly. The last
 * test checks the form of the built-in digests.
 */
#include "quillan/sha256.h"
#include "quillan/tested_firmware.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using quillan::sha256::digest;
using quillan::sha256::hex;

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string hex_digest(const std::vector<uint8_t>& bytes) { return hex(digest(bytes)); }

// Bytes count up and wrap after 255, so byte 256 is 0 again.
std::vector<uint8_t> counting(size_t length) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t(i);
    return bytes;
}

TEST(Sha256, FipsExamples) {
    EXPECT_EQ(hex_digest(bytes_of("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // This message is 56 bytes long, so its padding needs a second block.
    EXPECT_EQ(hex_digest(bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hex_digest({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // A million bytes fill exactly 15625 blocks of 64, which leaves the padding a block of its
    // own.
    EXPECT_EQ(hex_digest(std::vector<uint8_t>(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Lengths around the 56-byte point where the padding spills into a second block.
TEST(Sha256, PaddingBoundaries) {
    struct Case {
        size_t length;
        const char* digest;
    };
    // Padding adds at least nine bytes: a marker byte and an eight-byte length. So 55 + 9 = 64
    // still fits one block and 56 needs two; likewise 119 + 9 = 128 fits two blocks and 120 needs
    // three.
    const Case cases[] = {
        {55, "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
        {56, "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
        {63, "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
        {64, "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
        {65, "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
        {119, "da18797ed7c3a777f0847f429724a2d8cd5138e6ed2895c3fa1a6d39d18f7ec6"},
        {120, "f52b23db1fbb6ded89ef42a23ce0c8922c45f25c50b568a93bf1c075420bbb7c"},
    };
    for (const Case& c : cases) EXPECT_EQ(hex_digest(counting(c.length)), c.digest) << c.length;
}

TEST(Sha256, PiecewiseUpdatesGiveTheSameDigest) {
    const auto message = counting(1000);
    const auto whole = digest(message);
    // Pieces of 1, 7 and 63 bytes have to be gathered into blocks, 64 matches a block, 65 leaves
    // one byte over each time and 500 spans several blocks in one call.
    for (size_t piece : {1u, 7u, 63u, 64u, 65u, 500u}) {
        // The hasher carries its state from one update to the next, so each piece size starts with
        // a new one.
        quillan::sha256::Hasher hasher;
        for (size_t at = 0; at < message.size(); at += piece)
            hasher.update(std::span(message).subspan(at, std::min(piece, message.size() - at)));
        EXPECT_EQ(hasher.finish(), whole) << piece;
    }
}

TEST(Sha256, HexIsLowerCaseTwoDigitsPerByte) {
    // 0x00 and 0x0A show that a leading zero digit is kept.
    const std::vector<uint8_t> bytes = {0x00, 0x0A, 0xF0, 0xFF};
    EXPECT_EQ(hex(bytes), "000af0ff");
}

// Gives each test its own folder holding a five-byte EBOOT.bin, and turns the printed note into a
// string.
class FirmwareNote : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the path, so tests of one run do not share or delete each
        // other's folder.
        dir = std::filesystem::temp_directory_path() /
              ("mirlet_firmware_note_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the test body reads it. No newline is written; it would change the digest.
        std::ofstream(dir / "EBOOT.bin", std::ios::binary) << "EBOOT";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The printed name is fixed, so an absent or wrong path changes only whether and how the file
    // can be read.
    std::string note(std::optional<std::filesystem::path> path, std::string_view tested) {
        std::ostringstream out;
        quillan::firmware_note(out, "EBOOT.bin", path, tested);
        return out.str();
    }

    std::filesystem::path dir;
    // Belongs to the exact text SetUp writes; change one and the other must follow.
    const std::string eboot_digest = "fcc768d7bf13d7f6e3118681551ca79fcacd6ba57cb378897c89c1a963102270";
};

TEST_F(FirmwareNote, TestedBuild) {
    EXPECT_EQ(note(dir / "EBOOT.bin", eboot_digest), "  EBOOT.bin is the build Mirlet is tested against\n");
}

TEST_F(FirmwareNote, OtherBuild) {
    // Well formed, but not the digest of the file, so both digests have to be printed for
    // comparison.
    const std::string other(64, 'a');
    EXPECT_EQ(note(dir / "EBOOT.bin", other),
              "  EBOOT.bin is NOT the build Mirlet is tested against\n"
              "    this file  " +
                  eboot_digest +
                  "\n"
                  "    tested     " +
                  other +
                  "\n"
                  "    It may work perfectly. Nobody has tried it.\n");
}

TEST_F(FirmwareNote, NoTestedBuildClaimsNone) {
    // The file is still hashed and its digest shown, though there is no tested digest to set
    // beside it.
    EXPECT_EQ(note(dir / "EBOOT.bin", ""),
              "  EBOOT.bin is NOT the build Mirlet is tested against\n"
              "    this file  " +
                  eboot_digest +
                  "\n"
                  "    tested     none yet; no firmware build has been verified with Mirlet\n"
                  "    It may work perfectly. Nobody has tried it.\n");
}

TEST_F(FirmwareNote, SilentWithoutAReadableFile) {
    EXPECT_EQ(note(std::nullopt, eboot_digest), "");
    EXPECT_EQ(note(dir / "missing.bin", eboot_digest), "");
    EXPECT_EQ(note(dir, eboot_digest), "");  // a folder is not a readable file
}

TEST(TestedFirmware, DigestsAreEmptyOrSixtyFourLowerCaseHexDigits) {
    for (std::string_view digest : {quillan::kTestedEbootSha256, quillan::kTestedKernelSha256}) {
        if (digest.empty()) continue;
        // The form that hex produces for a 32-byte digest, which lets the two be compared as text.
        EXPECT_EQ(digest.size(), 64u);
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string_view::npos);
    }
}

}  // namespace
