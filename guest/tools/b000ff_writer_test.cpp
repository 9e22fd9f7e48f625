#include "b000ff_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace guest {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t u32_at(const Bytes& bytes, std::size_t offset) {
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 | std::uint32_t{bytes[offset + 3]} << 24;
}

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

  ASSERT_EQ(file.size(), 7u + 8u + 12u + 3u + 12u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 7), "B000FF\n");
  EXPECT_EQ(u32_at(file, 7), 0xA0000000u);   // image start
  EXPECT_EQ(u32_at(file, 11), 3u);           // image length
  EXPECT_EQ(u32_at(file, 15), 0xA0000000u);  // record address
  EXPECT_EQ(u32_at(file, 19), 3u);           // record length
  EXPECT_EQ(u32_at(file, 23), 0x102u);       // byte sum 1 + 2 + 255
  EXPECT_EQ(file[27], 0x01);
  EXPECT_EQ(u32_at(file, 30), 0u);  // closing record: address 0,
  EXPECT_EQ(u32_at(file, 34), 0xA0000000u);  // launch address as length,
  EXPECT_EQ(u32_at(file, 38), 0u);           // checksum 0
}

TEST(B000ffWriter, SplitsLongSegmentsIntoRecordsOfTheChosenSize) {
  ImageLayout layout;
  layout.segments.push_back({0xA0001000, Bytes(10, 0x80), "a"});
  layout.launch = 0xA0001004;
  layout.max_record = 4;
  const Bytes file = build(layout);

  struct Expected { std::uint32_t address, length, sum; };
  const Expected records[] = {{0xA0001000, 4, 0x200}, {0xA0001004, 4, 0x200}, {0xA0001008, 2, 0x100}};
  std::size_t p = 15;
  for (const Expected& record : records) {
    EXPECT_EQ(u32_at(file, p), record.address);
    EXPECT_EQ(u32_at(file, p + 4), record.length);
    EXPECT_EQ(u32_at(file, p + 8), record.sum);
    p += 12 + record.length;
  }
  EXPECT_EQ(u32_at(file, p + 4), 0xA0001004u);
  EXPECT_EQ(p + 12, file.size());
}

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
  layout.max_record = (1u << 24) + 1;
  const Bytes file = build(layout);
  EXPECT_EQ(u32_at(file, 23), static_cast<std::uint32_t>(((1ull << 24) + 1) * 255));
}

TEST(B000ffWriter, RefusesBadLayoutsWithAMessage) {
  struct Case { std::vector<Segment> segments; std::uint32_t launch; std::uint32_t max_record; const char* message; };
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
    ImageLayout layout{c.segments, c.launch, c.max_record};
    auto result = build_b000ff(layout);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.message;
    EXPECT_EQ(std::get<std::string>(result), c.message);
  }
}

}  // namespace
}  // namespace guest
