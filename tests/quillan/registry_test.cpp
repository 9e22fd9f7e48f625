/*
 * Builds small registry images byte by byte, then checks that the finder reports the right
 * records, that the setter changes only the values it matched, and that the auto-format step
 * prints the right report. The helpers make single records and join sets them between filler, so
 * each expected offset can be worked out by hand. A found value carries the start of its record,
 * the place of its data and the number itself; later reads of the image and repeated searches rely
 * on those positions.
 */
#include "quillan/registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using quillan::DwordValue;

// Low byte first: 0x1234 goes out as 34 12.
void put_u16(Bytes& out, uint16_t value) {
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

// Each char is widened as it stands, so the text must be ASCII; a byte above 0x7F would not become
// the right UTF-16 unit.
void put_utf16(Bytes& out, std::string_view ascii) {
    for (char c : ascii) put_u16(out, uint16_t(c));
}

// A ROM registry value record: size (bytes after the first four), 2, type, name length with
// terminator, data length, the name with its terminator, the data.
Bytes value_record(uint16_t type, std::string_view name, const Bytes& data) {
    Bytes out;
    // The 6 covers the type, name length and data length fields. A dword named AutoPart gives 6 +
    // 18 + 4 = 28, and its whole record takes 32 bytes.
    put_u16(out, uint16_t(6 + 2 * (name.size() + 1) + data.size()));
    put_u16(out, 2);
    put_u16(out, type);
    // Counted in UTF-16 units, while the data length that follows is in bytes.
    put_u16(out, uint16_t(name.size() + 1));
    put_u16(out, uint16_t(data.size()));
    put_utf16(out, name);
    put_u16(out, 0);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Type 4 is a Windows registry dword, held as four bytes with the lowest first.
Bytes dword_record(std::string_view name, uint32_t value) {
    return value_record(4, name, {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
}

// Type 1 is a Windows registry string, whose data includes the terminator. The text "1" therefore
// makes four bytes of data, the same length as a dword, so only the type tells the two apart.
Bytes string_record(std::string_view name, std::string_view text) {
    Bytes data;
    put_utf16(data, text);
    put_u16(data, 0);
    return value_record(1, name, data);
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Bounds are not checked: at + 3 must lie inside the image.
uint32_t u32_at(const Bytes& image, size_t at) {
    return uint32_t(image[at]) | uint32_t(image[at + 1]) << 8 | uint32_t(image[at + 2]) << 16 |
           uint32_t(image[at + 3]) << 24;
}

// Cuts its own copy, so the caller's bytes stay whole; count must not exceed their number.
Bytes without_front(Bytes bytes, size_t count) {
    bytes.erase(bytes.begin(), bytes.begin() + count);
    return bytes;
}

Bytes without_back(Bytes bytes, size_t count) {
    bytes.erase(bytes.end() - std::ptrdiff_t(count), bytes.end());
    return bytes;
}

const Bytes kPad(16, 0xEE);

TEST(Registry, FindsADwordRecordAtAnyAlignment) {
    // Leads of 10 to 13 leave remainders 2, 3, 0 and 1 when divided by 4, so every dword alignment
    // is tried.
    for (size_t lead : {10u, 11u, 12u, 13u}) {
        const Bytes image = join({Bytes(lead, 0xEE), dword_record("AutoPart", 0x12345678), kPad});
        const auto found = quillan::find_dword_from(image, "AutoPart", 0);
        ASSERT_TRUE(found) << lead;
        // The name starts 10 bytes into the record and takes 18 bytes with its terminator, so a
        // lead of 11 puts the value at 39.
        EXPECT_EQ(*found, (DwordValue{lead, lead + 10 + 18, 0x12345678})) << lead;
    }
}

TEST(Registry, RecordsThatAreNotTheNamedDwordAreSkipped) {
    struct Case {
        const char* what;
        Bytes image;
    };
    // Cutting 1 byte leaves three of the four value bytes; cutting 6 removes the value and the
    // two-byte terminator. The last case has the right type and name but eight bytes of data.
    const std::vector<Case> cases = {
        {"name inside a longer name", join({kPad, dword_record("NoAutoPart", 1), kPad})},
        {"longer name starting with it", join({kPad, dword_record("AutoPartition", 1), kPad})},
        {"string value of the same name", join({kPad, string_record("AutoPart", "1"), kPad})},
        // The record's header fields start two bytes before the image, so its name is at 8.
        {"hit in the first ten bytes", join({without_front(dword_record("AutoPart", 1), 2), kPad})},
        {"value runs past the end", without_back(join({kPad, dword_record("AutoPart", 1)}), 1)},
        {"name at the very end, no terminator", without_back(join({kPad, dword_record("AutoPart", 1)}), 6)},
        {"wrong data length", join({kPad, value_record(4, "AutoPart", {1, 0, 0, 0, 0, 0, 0, 0}), kPad})},
    };
    for (const Case& c : cases) EXPECT_FALSE(quillan::find_dword_from(c.image, "AutoPart", 0)) << c.what;
}

TEST(Registry, EmptyOrMalformedNameFindsNothing) {
    const Bytes image = join({kPad, dword_record("AutoPart", 1), kPad});
    EXPECT_FALSE(quillan::find_dword_from(image, "", 0));
    // 0xC3 opens a two-byte UTF-8 sequence whose second byte never comes.
    EXPECT_FALSE(quillan::find_dword_from(image, "Auto\xC3", 0));
}

TEST(Registry, NonAsciiNamesAreSearchedAsUtf16) {
    // Build "Größe" by hand: the helper only writes ASCII names.
    Bytes image = kPad;
    // The size is 0 here, where the helper would write 6 + 12 + 4 = 22, so the match has to come
    // from the other fields.
    put_u16(image, 0);
    put_u16(image, 2);
    put_u16(image, 4);
    put_u16(image, 6);
    put_u16(image, 4);
    for (uint16_t unit : {u'G', u'r', u'ö', u'ß', u'e', u'\0'}) put_u16(image, unit);
    image.insert(image.end(), {7, 0, 0, 0});
    // The literal is split before its last letter because e is a hex digit and would otherwise be
    // read as part of the \x9F escape.
    const auto found = quillan::find_dword_from(image,
                                                "Gr\xC3\xB6\xC3\x9F"
                                                "e",
                                                0);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->value, 7u);
}

TEST(Registry, SearchStartsAtTheGivenOffset) {
    const Bytes first = dword_record("AutoFormat", 0);
    const Bytes image = join({kPad, first, dword_record("AutoFormat", 5), kPad});
    // Starting one byte past the first record's name passes over it.
    const auto second = quillan::find_dword_from(image, "AutoFormat", kPad.size() + 11);
    ASSERT_TRUE(second);
    // The first record takes 10 + 22 + 4 = 36 bytes, so the second starts at 16 + 36 = 52.
    EXPECT_EQ(second->record, kPad.size() + first.size());
    EXPECT_EQ(second->value, 5u);
}

TEST(Registry, SetAllDwordsWritesEveryMatchAndReturnsTheOldValues) {
    const Bytes a = join({kPad, dword_record("AutoPart", 0)});
    const Bytes b = join({a, string_record("AutoPart", "x"), dword_record("AutoPart", 7)});
    // Three dwords holding 0, 7 and 1, with a string of the same name after the first that must be
    // left alone.
    Bytes image = join({b, dword_record("AutoPart", 1), kPad});
    const Bytes before = image;

    const auto found = quillan::set_all_dwords(image, "AutoPart", 1);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].value, 0u);
    EXPECT_EQ(found[1].value, 7u);
    EXPECT_EQ(found[2].value, 1u);
    for (const DwordValue& v : found) EXPECT_EQ(u32_at(image, v.value_at), 1u);

    // Nothing but the three values changed.
    Bytes expected = before;
    for (const DwordValue& v : found)
        expected[v.value_at] = 1, expected[v.value_at + 1] = 0, expected[v.value_at + 2] = 0,
        expected[v.value_at + 3] = 0;
    EXPECT_EQ(image, expected);
}

TEST(Registry, AutoFormatStepReport) {
    struct Case {
        const char* what;
        Bytes image;
        std::string out;
        std::string err;
    };
    // A value of 7 counts as already on, just as 1 does, yet the loop below expects it to be 1
    // afterwards.
    const std::vector<Case> cases = {
        {"two profiles, one already on",
         join({kPad, dword_record("AutoPart", 0), dword_record("AutoFormat", 7), kPad, dword_record("AutoPart", 1),
               dword_record("AutoFormat", 0), kPad}),
         "  AutoPart set on 2 storage profiles (1 already on), so a blank disk gets partitioned\n"
         "  AutoFormat set on 2 storage profiles (1 already on), so a blank disk gets formatted\n",
         ""},
        {"only AutoFormat", join({kPad, dword_record("AutoFormat", 0), kPad}),
         "  AutoFormat set on 1 storage profiles (0 already on), so a blank disk gets formatted\n",
         "  AutoPart not found in the registry; leaving it alone\n"},
        {"neither", kPad, "",
         "  AutoPart not found in the registry; leaving it alone\n"
         "  AutoFormat not found in the registry; leaving it alone\n"},
    };
    // Taken by value because the call changes the image and the table is const.
    for (Case c : cases) {
        std::ostringstream out, err;
        quillan::enable_auto_format(c.image, out, err);
        EXPECT_EQ(out.str(), c.out) << c.what;
        EXPECT_EQ(err.str(), c.err) << c.what;
        // Walks each match in turn, resuming just past the four value bytes of the last one.
        for (const char* name : {"AutoPart", "AutoFormat"})
            for (auto v = quillan::find_dword_from(c.image, name, 0); v;
                 v = quillan::find_dword_from(c.image, name, v->value_at + 4))
                EXPECT_EQ(v->value, 1u) << c.what << " " << name;
    }
}

}  // namespace
