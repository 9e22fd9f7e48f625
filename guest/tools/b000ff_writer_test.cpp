/*
 * Checks the image writer from two sides. The first tests compare its output with fixed byte
 * offsets and exact refusal messages; a later one passes the output to ce_image::parse and
 * compares the fields that come back. When GUEST_IMAGES_BUILT is defined, image files from
 * GUEST_IMAGE_DIR go through the same parser. The offsets rest on a 15-byte file header (7
 * signature, 4 start, 4 length) and 12 bytes (address, length, checksum) ahead of each record's
 * data.
 */
#include "b000ff_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ce_image/ceromfs.h"

#include <cstdint>
#include <string>
#include <vector>

namespace guest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian read without a bounds check, so the caller must know the file is long enough. The
// top byte is widened to unsigned first because shifting a promoted int by 24 could reach its sign
// bit.
std::uint32_t u32_at(const Bytes& bytes, std::size_t offset) {
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 | std::uint32_t{bytes[offset + 3]} << 24;
}

// For layouts that must be accepted. The streamed std::get runs just on failure, when the variant
// does hold the message; EXPECT_TRUE doesn't stop, so the last line then throws and ends the test.
Bytes build(const ImageLayout& layout) {
    auto result = build_b000ff(layout);
    EXPECT_TRUE(std::holds_alternative<Bytes>(result)) << std::get<std::string>(result);
    return std::get<Bytes>(result);
}

TEST(B000ffWriter, OneSegmentHasHeaderRecordAndClosingRecord) {
    ImageLayout layout;
    layout.segments.push_back({0xA0000000, {0x01, 0x02, 0xFF}, "a"});
    layout.launch = 0xA0000000;
    const Bytes file = build(layout);

    // Signature, start and length, record header, data, closing record: 42 bytes. ASSERT, because
    // the reads below index up to the last of them.
    ASSERT_EQ(file.size(), 7u + 8u + 12u + 3u + 12u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 7), "B000FF\n");
    EXPECT_EQ(u32_at(file, 7), 0xA0000000u);   // image start
    EXPECT_EQ(u32_at(file, 11), 3u);           // image length
    EXPECT_EQ(u32_at(file, 15), 0xA0000000u);  // record address
    EXPECT_EQ(u32_at(file, 19), 3u);           // record length
    EXPECT_EQ(u32_at(file, 23), 0x102u);       // byte sum 1 + 2 + 255
    EXPECT_EQ(file[27], 0x01);
    EXPECT_EQ(u32_at(file, 30), 0u);           // closing record: address 0,
    EXPECT_EQ(u32_at(file, 34), 0xA0000000u);  // launch address as length,
    EXPECT_EQ(u32_at(file, 38), 0u);           // checksum 0
}

TEST(B000ffWriter, SplitsLongSegmentsIntoRecordsOfTheChosenSize) {
    ImageLayout layout;
    layout.segments.push_back({0xA0001000, Bytes(10, 0x80), "a"});
    // Inside the second record, so the closing record has to carry the launch address itself and
    // not the image start.
    layout.launch = 0xA0001004;
    layout.max_record = 4;
    const Bytes file = build(layout);

    struct Expected {
        std::uint32_t address, length, sum;
    };
    // Ten bytes in steps of 4 leave a short last record of 2; four bytes of 0x80 sum to 0x200 and
    // two to 0x100.
    const Expected records[] = {{0xA0001000, 4, 0x200}, {0xA0001004, 4, 0x200}, {0xA0001008, 2, 0x100}};
    // The first record follows the 15-byte file header.
    std::size_t p = 15;
    for (const Expected& record : records) {
        EXPECT_EQ(u32_at(file, p), record.address);
        EXPECT_EQ(u32_at(file, p + 4), record.length);
        EXPECT_EQ(u32_at(file, p + 8), record.sum);
        p += 12 + record.length;
    }
    EXPECT_EQ(u32_at(file, p + 4), 0xA0001004u);
    // p now stands at the closing record, so nothing may follow its 12 bytes.
    EXPECT_EQ(p + 12, file.size());
}

// The higher segment comes first on purpose: start and length must come from the sorted addresses,
// 0xA0100000 + 16 - 0xA0000000 = 0x100010, while the records stay unsorted.
TEST(B000ffWriter, SeveralSegmentsSpanFromLowestToHighestEnd) {
    ImageLayout layout;
    layout.segments.push_back({0xA0100000, Bytes(16, 1), "high"});
    layout.segments.push_back({0xA0000000, Bytes(8, 2), "low"});
    layout.launch = 0xA0000000;
    const Bytes file = build(layout);
    EXPECT_EQ(u32_at(file, 7), 0xA0000000u);
    EXPECT_EQ(u32_at(file, 11), 0x100010u);
    EXPECT_EQ(u32_at(file, 15), 0xA0100000u);  // records keep the given order
}

TEST(B000ffWriter, ChecksumWrapsAt32Bits) {
    ImageLayout layout;
    layout.segments.push_back({0xA0000000, Bytes((1u << 24) + 1, 0xFF), "big"});
    layout.launch = 0xA0000000;
    // One record holds the whole segment, so the checksum at offset 23 covers all its bytes.
    layout.max_record = (1u << 24) + 1;
    const Bytes file = build(layout);
    EXPECT_EQ(u32_at(file, 23), static_cast<std::uint32_t>(((1ull << 24) + 1) * 255));
}

TEST(B000ffWriter, RefusesBadLayoutsWithAMessage) {
    struct Case {
        std::vector<Segment> segments;
        std::uint32_t launch;
        std::uint32_t max_record;
        const char* message;
    };
    // The messages are compared in full, so rewording one in the writer means changing it here.
    // The last row launches one past a one-byte segment, which shows that a segment's end is
    // exclusive.
    const Case cases[] = {
        {{}, 0, 64, "nothing to wrap: no input files"},
        {{{0xA0000000, {}, "empty.raw"}}, 0xA0000000, 64, "empty.raw is empty"},
        {{{0xA0000000, {1}, "a"}}, 0xA0000000, 0, "the record size must be at least 1 byte"},
        {{{0xA0000000, {1, 2}, "a"}, {0xA0000001, {3}, "b"}}, 0xA0000000, 64, "a and b overlap"},
        {{{0xFFFFFFFF, {1, 2}, "top"}}, 0xFFFFFFFF, 64, "top at 0xffffffff runs past the end of the address space"},
        {{{0, {1}, "zero"}}, 0, 64, "zero cannot be loaded at address 0"},
        {{{0xA0000000, {1}, "a"}}, 0xA0000001, 64, "launch address 0xa0000001 is outside every input file"},
    };
    for (const Case& c : cases) {
        // Filled by position: launch and max_record share a type, so swapping them in ImageLayout
        // would still compile here.
        ImageLayout layout{c.segments, c.launch, c.max_record};
        auto result = build_b000ff(layout);
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.message;
        EXPECT_EQ(std::get<std::string>(result), c.message);
    }
}

}  // namespace
}  // namespace guest

// What the writer produces must read back through the emulator's own reader.
namespace guest {
namespace {

TEST(B000ffWriter, ReadsBackThroughTheImageReader) {
    ImageLayout layout;
    layout.segments.push_back({0xA0000000, Bytes(70000, 0x5A), "code"});
    layout.segments.push_back({0xA0200000, {1, 2, 3}, "data"});
    // Differs from the image start, so a reader that took the start as the entry would fail below.
    layout.launch = 0xA0000010;
    const Bytes file = build(layout);

    auto parsed = ce_image::parse(file);
    ASSERT_TRUE(std::holds_alternative<ce_image::CeImage>(parsed)) << std::get<ce_image::Error>(parsed).message();
    const auto& image = std::get<ce_image::CeImage>(parsed);
    EXPECT_EQ(image.start, 0xA0000000u);
    EXPECT_EQ(image.length, 0x200003u);
    EXPECT_EQ(image.entry, 0xA0000010u);
    ASSERT_EQ(image.records.size(), 3u);  // 65536 + 4464 bytes, then the data file
    EXPECT_EQ(image.records[0].address, 0xA0000000u);
    EXPECT_EQ(image.records[0].data.size(), 65536u);
    EXPECT_EQ(image.records[1].address, 0xA0010000u);
    EXPECT_EQ(image.records[1].data.size(), 70000u - 65536u);
    EXPECT_EQ(image.records[2].address, 0xA0200000u);
    EXPECT_EQ(image.records[2].data, (Bytes{1, 2, 3}));
}

#ifdef GUEST_IMAGES_BUILT
// A file that can't be opened gives an empty vector, which the caller's ASSERT_FALSE reports with
// the path.
Bytes slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every program is one run of bytes loaded and launched at the start of RAM.
TEST(GuestImages, LoadAndLaunchAtTheStartOfRam) {
    const char* names[] = {"spin", "hello", "timer_irq", "gpio_irq", "uart_rx", "flash", "cpld", "keys", "demo"};
    for (const char* name : names) {
        const std::string path = std::string(GUEST_IMAGE_DIR) + "/" + name + ".bin";
        const Bytes file = slurp(path);
        ASSERT_FALSE(file.empty()) << path;
        auto parsed = ce_image::parse(file);
        ASSERT_TRUE(std::holds_alternative<ce_image::CeImage>(parsed)) << path;
        const auto& image = std::get<ce_image::CeImage>(parsed);
        EXPECT_EQ(image.start, 0xA0000000u) << name;
        EXPECT_EQ(image.entry, 0xA0000000u) << name;
        // The address the next record must have. Each record has to begin where the one before
        // ended, so a gap, an overlap or a change of order fails.
        std::uint32_t next = 0xA0000000;
        for (const auto& record : image.records) {
            EXPECT_EQ(record.address, next) << name;
            next += static_cast<std::uint32_t>(record.data.size());
        }
        // The records together must fill exactly the length the header declares.
        EXPECT_EQ(next - 0xA0000000u, image.length) << name;
        EXPECT_LT(next, 0xA3E00000u) << name << " reaches the section kept for the vectors";
    }
}
#endif

}  // namespace
}  // namespace guest
