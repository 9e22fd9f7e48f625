#include "quillan/nkp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using quillan::Patch;
using quillan::Reach;

// ADD_FAILURE is used because the ASSERT macros return void and cannot sit in a function that
// returns a Patch. After a refusal the test goes on with an empty Patch.
Patch parsed(std::string_view text) {
    auto result = quillan::nkp::parse(text, "t.nkp");
    if (auto* message = std::get_if<std::string>(&result)) {
        ADD_FAILURE() << "refused: " << *message;
        return {};
    }
    return std::get<Patch>(result);
}

// "(parsed)" matches none of the expected messages, so text that is wrongly accepted shows up as a
// plain mismatch.
std::string refusal(std::string_view text) {
    auto result = quillan::nkp::parse(text, "t.nkp");
    if (auto* message = std::get_if<std::string>(&result)) return *message;
    return "(parsed)";
}

// Joined, the two strings make a minimal valid patch. The signature has 4 bytes and the
// replacement 1, so an added "at" line is accepted from 0 to 3.
const std::string kHead = "name: n\nbecause: b\n";
const std::string kBody = "signature: 00 11 22 33\nreplacement: 44\n";

// Field names and the reach value ignore case, lines may end in CR LF, and a byte block runs on
// over the lines below its field. The replacement just fits: offset 2 plus 2 bytes is the
// signature's length of 4.
TEST(Nkp, WholePatch) {
    const Patch patch = parsed(
        "# A patch file\r\n"
        "NAME:  Some patch  \r\n"
        "Because: it is needed # not this part\r\n"
        "Reach: EVERY\r\n"
        "at: 0x+2\r\n"
        "signature: 53 00\r\n"
        "  44 00   # more bytes\r\n"
        "\r\n"
        "replacement:\r\n"
        "0A0b\r\n");
    EXPECT_EQ(patch, (Patch{"Some patch", "it is needed", {0x53, 0x00, 0x44, 0x00}, {0x0A, 0x0B}, 2, Reach::Every}));
}

TEST(Nkp, Defaults) {
    const Patch patch = parsed(kHead + kBody);
    EXPECT_EQ(patch.at, 0u);
    EXPECT_EQ(patch.reach, Reach::Sole);
}

// A repeated text field or reach takes the last value, but a repeated byte field adds to its
// block: 01, then 03, then 04 from the line below.
TEST(Nkp, LaterLinesReplaceOrAppend) {
    const Patch patch = parsed(
        "name: first\nname: second\nbecause: x\nbecause: y\n"
        "signature: 01\nreplacement: 02\nsignature: 03\n04\nreach: every\nreach: sole\n");
    EXPECT_EQ(patch.name, "second");
    EXPECT_EQ(patch.because, "y");
    EXPECT_EQ(patch.signature, (Bytes{0x01, 0x03, 0x04}));
    EXPECT_EQ(patch.replacement, (Bytes{0x02}));
    EXPECT_EQ(patch.reach, Reach::Sole);
}

TEST(Nkp, ValuesMayHoldColonsAndUnicodeSpace) {
    // Only the first colon splits; no-break spaces around a value are white space too.
    const Patch patch = parsed(
        "name:\xC2\xA0"
        "a: b\xC2\xA0\nbecause: \n" +
        kBody);
    EXPECT_EQ(patch.name, "a: b");
    EXPECT_EQ(patch.because, "");
}

TEST(Nkp, AtValues) {
    struct Case {
        const char* value;
        uint64_t at;
    };
    const Case cases[] = {{"12", 12},
                          {"+12", 12},
                          {"0X0c", 12},
                          {"0x+c", 12},
                          {"0", 0},
                          {"18446744073709551615", UINT64_MAX},
                          {"0xffffffffffffffff", UINT64_MAX}};
    for (const Case& c : cases) {
        auto result = quillan::nkp::parse(kHead + "at: " + c.value + "\n" + kBody, "t.nkp");
        // The values are far past the 4-byte signature, except the small ones.
        if (c.at <= 3) EXPECT_EQ(std::get<Patch>(result).at, c.at) << c.value;
        else
            EXPECT_EQ(
                std::get<std::string>(result),
                "t.nkp: the replacement runs past the signature: 1 bytes at offset " + std::to_string(c.at) + " of 4")
                << c.value;
    }
}

TEST(Nkp, LineErrors) {
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"name: n\nat: 0x\n", "t.nkp: line 2: at needs a number"},
        {"at: +\n", "t.nkp: line 1: at needs a number"},
        {"at:\n", "t.nkp: line 1: at needs a number"},
        {"at: ++1\n", "t.nkp: line 1: at needs a number"},
        {"at: +0x1\n", "t.nkp: line 1: at needs a number"},
        {"at: -1\n", "t.nkp: line 1: at needs a number"},
        {"at: 1f\n", "t.nkp: line 1: at needs a number"},
        {"at: 18446744073709551616\n", "t.nkp: line 1: at needs a number"},
        {"at: 0x10000000000000000\n", "t.nkp: line 1: at needs a number"},
        {"\n\n  # nothing\nWHERE: x\n", "t.nkp: line 4: \"where\" is not a field"},
        {": x\n", "t.nkp: line 1: \"\" is not a field"},
        {"Sig\"x: 00\n", "t.nkp: line 1: \"sig\\\"x\" is not a field"},
        {"\xEF\xBB\xBFname: x\n", "t.nkp: line 1: \"\\u{feff}name\" is not a field"},
        {"reach: Both\n", "t.nkp: line 1: \"both\" is not sole or every"},
        {"00 11\n", "t.nkp: line 1: bytes outside a signature or replacement block"},
        {"signature: 53 00\nname: n\n44 00\n", "t.nkp: line 3: bytes outside a signature or replacement block"},
        {"signature: 5\n", "t.nkp: line 1: \"5\" is not whole bytes"},
        {"replacement:\n00 abc\n", "t.nkp: line 2: \"abc\" is not whole bytes"},
        {"signature: zz\n", "t.nkp: line 1: \"zz\" is not hex"},
        {"signature: 00x1\n", "t.nkp: line 1: \"x1\" is not hex"},
        {"signature: +f\n", "t.nkp: line 1: \"+f\" is not hex"},
        {"a\r\nb\r\nsignature: 0g\r\n", "t.nkp: line 1: bytes outside a signature or replacement block"},
        {"name: x\r\n\r\nsignature: 0g\r\n", "t.nkp: line 3: \"0g\" is not hex"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

TEST(Nkp, WholeFileErrorsInOrder) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The checks run in the order name, because, signature, replacement, then bounds, and the
    // first failure is reported: empty text lacks everything but names only the name. In the last
    // case offset 2^64 - 1 plus 1 byte would wrap to 0 in 64 bits and seem to fit, so it has to be
    // refused without relying on that sum.
    const std::vector<Case> cases = {
        {"", "t.nkp: no name"},
        {"because: b\n" + kBody, "t.nkp: no name"},
        {"name: n\nsignature: 00\n", "t.nkp: no because"},
        {"name: n\nbecause: b # see: below\n", "t.nkp: no signature, so it would match everywhere"},
        {kHead + "signature:\nreplacement: 00\n", "t.nkp: no signature, so it would match everywhere"},
        {kHead + "signature: 00 11\n", "t.nkp: no replacement, so it would change nothing"},
        {kHead + "at: 1\nsignature: 00 11\nreplacement: 22 33\n",
         "t.nkp: the replacement runs past the signature: 2 bytes at offset 1 of 2"},
        {kHead + "signature: 00\nreplacement: 11 22\n",
         "t.nkp: the replacement runs past the signature: 2 bytes at offset 0 of 1"},
        {kHead + "at: 0xffffffffffffffff\nsignature: 00\nreplacement: 11\n",
         "t.nkp: the replacement runs past the signature: 1 bytes at offset 18446744073709551615 of 1"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;

    // The replacement may end exactly at the end of the signature.
    EXPECT_EQ(parsed(kHead + "at: 1\nsignature: 00 11 22\nreplacement: 33 44\n").at, 1u);
}

TEST(Nkp, CommentCutsAReason) {
    EXPECT_EQ(parsed("name: n\nbecause: keep this # drop this\n" + kBody).because, "keep this");
}

TEST(Nkp, HexBytes) {
    EXPECT_EQ(std::get<Bytes>(quillan::nkp::hex("0A0b  ff\t00")), (Bytes{0x0A, 0x0B, 0xFF, 0x00}));
    // Blank text is no error here; parse is what refuses an empty signature or replacement.
    EXPECT_EQ(std::get<Bytes>(quillan::nkp::hex("   ")), Bytes{});
    EXPECT_EQ(std::get<std::string>(quillan::nkp::hex("0")), "\"0\" is not whole bytes");
    EXPECT_EQ(std::get<std::string>(quillan::nkp::hex("00 g0")), "\"g0\" is not hex");
    // Characters, not bytes, are counted and paired.
    EXPECT_EQ(std::get<std::string>(quillan::nkp::hex("\u00e9")), "\"\u00e9\" is not whole bytes");
    EXPECT_EQ(std::get<std::string>(quillan::nkp::hex("\u00e9\u00e9")), "\"\u00e9\u00e9\" is not hex");
    EXPECT_EQ(std::get<std::string>(quillan::nkp::hex("x\u00e9y0")), "\"x\u00e9\" is not hex");
}

}  // namespace
