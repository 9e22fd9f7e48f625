#include <gtest/gtest.h>

#include "gravelin/text.h"

namespace gravelin {
namespace {

TEST(Text, Windows1252BothWays) {
    struct Case {
        std::string bytes;
        std::wstring wide;
    };
    const Case cases[] = {
        {"\\Flash Disk\\a.txt", L"\\Flash Disk\\a.txt"},
        {"caf\xE9", L"café"},
        {"\x80 \x9F \x8A", L"€ Ÿ Š"},
        {"\xFF\xA0", L"ÿ\u00A0"},
    };
    for (const auto& c : cases) {
        // Both directions are checked from the same row, so the two mappings must be exact
        // inverses for these characters.
        EXPECT_EQ(from_cp1252(c.bytes), c.wide) << c.bytes;
        EXPECT_EQ(to_cp1252(c.wide), c.bytes) << c.bytes;
    }
    // Bytes the code page leaves undefined come through as the control of that number.
    EXPECT_EQ(from_cp1252("\x81"), std::wstring(1, wchar_t(0x81)));
    // A character outside the code page makes the whole conversion fail; no substitute character
    // is put in its place.
    EXPECT_FALSE(to_cp1252(L"ł"));
    EXPECT_FALSE(to_cp1252(L"日本"));
}

TEST(Text, Utf8BothWaysAndDamagedInput) {
    const std::wstring samples[] = {L"", L"plain", L"drücken Sie ENTRÉE €", L"\U0001F600"};
    for (const auto& sample : samples) EXPECT_EQ(from_utf8(to_utf8(sample)), sample);
    EXPECT_EQ(to_utf8(L"é€"), "\xC3\xA9\xE2\x82\xAC");
    struct Case {
        std::string bytes;
        std::wstring wide;
    };
    const Case damaged[] = {
        {"a\xC3", L"a\uFFFD"},                    // cut sequence
        {"\xC0\xAF", L"\uFFFD\uFFFD"},            // overlong
        {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"\xFF"
         "b",
         L"\uFFFDb"},
    };
    for (const auto& c : damaged) EXPECT_EQ(from_utf8(c.bytes), c.wide);
}

TEST(Text, CaseFoldingAndPaths) {
    EXPECT_TRUE(equals_ignoring_case(L"\\FLASH DISK\\Quenrix.EXE", L"\\Flash Disk\\quenrix.exe"));
    EXPECT_TRUE(equals_ignoring_case(L"ÉTÉ", L"été"));
    EXPECT_FALSE(equals_ignoring_case(L"a", L"ab"));
    EXPECT_TRUE(starts_with_ignoring_case(L"\\flash disk\\windows\\x", L"\\Flash Disk\\Windows\\"));
    EXPECT_FALSE(starts_with_ignoring_case(L"\\Flash", L"\\Flash Disk\\"));
    EXPECT_EQ(last_component(L"\\Flash Disk\\Sub\\file.txt"), L"file.txt");
    EXPECT_EQ(last_component(L"file.txt"), L"file.txt");
    // A path ending in a backslash has an empty last component, not the name of the directory.
    EXPECT_EQ(last_component(L"\\Flash Disk\\"), L"");
}

}  // namespace
}  // namespace gravelin
