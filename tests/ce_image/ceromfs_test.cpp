/*
 * Checks the reader of B000FF images by building small files in memory and comparing the parsed
 * records, launch address or error text. ImageFile writes the header and appends records, either
 * consistent ones or ones with a deliberately wrong length or checksum. parsed and error_of then
 * run the parser and unpack the result for the tests that expect success or refusal. The last test
 * checks the text summary made from an image, without parsing a file.
 */
#include "ce_image/ceromfs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the lowest byte first, the byte order of the numbers in the header and in the records.
void put_u32(Bytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// The record checksum is the plain sum of the data bytes: 1, 2, 3 gives 6, and an empty record
// gives 0.
uint32_t sum_of(const Bytes& data) {
    uint32_t sum = 0;
    for (uint8_t b : data) sum += b;
    return sum;
}

// Builds B000FF files piece by piece, so each case shows exactly what its file holds.
struct ImageFile {
    Bytes bytes;

    // Makes a 15-byte header: seven signature bytes, then the start address and the length. The
    // start address matters to the tests because it is the launch address when no closing record
    // gives one.
    explicit ImageFile(uint32_t start = 0x80001000, uint32_t length = 0x2000) {
        bytes = {'B', '0', '0', '0', 'F', 'F', '\n'};
        put_u32(bytes, start);
        put_u32(bytes, length);
    }
    // The methods return a reference so that calls can be chained on a temporary. Callers take a
    // copy of bytes within the same expression, because the temporary is gone after it.
    ImageFile& record(uint32_t address, const Bytes& data) {
        return raw_record(address, uint32_t(data.size()), sum_of(data), data);
    }
    // Length and checksum are written as given and need not match the data. That makes damaged
    // records possible, and also closing records, which have address 0 and no data.
    ImageFile& raw_record(uint32_t address, uint32_t length, uint32_t checksum, const Bytes& data = {}) {
        put_u32(bytes, address);
        put_u32(bytes, length);
        put_u32(bytes, checksum);
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    // Appends bytes without a record header, for stray or missing data at the end of a file.
    ImageFile& tail(const Bytes& extra) {
        bytes.insert(bytes.end(), extra.begin(), extra.end());
        return *this;
    }
};

ce_image::CeImage parsed(const Bytes& file) {
    auto result = ce_image::parse(file);
    if (auto* error = std::get_if<ce_image::Error>(&result)) {
        // ADD_FAILURE does not stop the test. The empty image returned here lets the caller go on,
        // so tests assert the number of records before they index them.
        ADD_FAILURE() << "unexpected error: " << error->message();
        return {};
    }
    return std::get<ce_image::CeImage>(result);
}

std::string error_of(const Bytes& file) {
    auto result = ce_image::parse(file);
    if (auto* error = std::get_if<ce_image::Error>(&result)) return error->message();
    // A file that is accepted by mistake yields this text, which matches no expected message and
    // so fails the comparison.
    return "(parsed)";
}

Bytes cut(Bytes bytes, size_t length) {
    bytes.resize(length);
    return bytes;
}

// Messages are compared whole, so a change of wording in the parser has to be made here too.
const std::string kNotCe = "not a B000FF Windows CE image";
const std::string kTruncated = "image ends in the middle of a record";

TEST(CeRomFs, RefusedFiles) {
    struct Case {
        const char* what;
        Bytes file;
        // The truncated cases miss by a single byte: a header cut at 14 of its 15 bytes, and a
        // record that claims 4 bytes but has 3. That record's checksum of 6 is right for the 3
        // bytes present, so only the length is at fault.
        std::string message;
    };
    const Bytes data = {1, 2, 3};
    const std::vector<Case> cases = {
        {"empty file", {}, kNotCe},
        {"six signature bytes", {'B', '0', '0', '0', 'F', 'F'}, kNotCe},
        {"wrong signature", {'B', '0', '0', '0', 'F', 'F', '\r', 0, 0, 0, 0, 0, 0, 0, 0}, kNotCe},
        {"lower-case signature", {'b', '0', '0', '0', 'f', 'f', '\n', 0, 0, 0, 0, 0, 0, 0, 0}, kNotCe},
        {"signature only", {'B', '0', '0', '0', 'F', 'F', '\n'}, kTruncated},
        {"header cut after start", cut(ImageFile().bytes, 14), kTruncated},
        {"data one byte short", ImageFile().raw_record(0x1000, 4, 6, data).bytes, kTruncated},
        {"bad checksum", ImageFile().raw_record(0x80001000, 3, 7, data).bytes,
         "record at 0x80001000 has checksum 0x6, expected 0x7"},
        {"empty record with a checksum", ImageFile().raw_record(0x2000, 0, 0x10).bytes,
         "record at 0x00002000 has checksum 0x0, expected 0x10"},
        {"second record damaged", ImageFile().record(0x1000, data).raw_record(0x2000, 3, 0, data).bytes,
         "record at 0x00002000 has checksum 0x6, expected 0x0"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.file), c.message) << c.what;
}

TEST(CeRomFs, HeaderWithoutRoomForARecordLaunchesAtStart) {
    // A record header takes 12 bytes, so up to 11 left over cannot hold one and are ignored. With
    // 12 they would be read as a record.
    for (size_t extra = 0; extra <= 11; ++extra) {
        ImageFile file(0x80002000, 0x1234);
        file.tail(Bytes(extra, 0xAB));
        const auto image = parsed(file.bytes);
        EXPECT_TRUE(image.records.empty()) << extra;
        EXPECT_EQ(image.start, 0x80002000u);
        EXPECT_EQ(image.length, 0x1234u);
        EXPECT_EQ(image.entry, 0x80002000u) << extra;
    }
}

TEST(CeRomFs, LaunchAddressComesFromTheClosingRecord) {
    struct Case {
        const char* what;
        Bytes file;
        // A closing record has address 0. With length 0 its checksum field is the launch address;
        // with a length beyond the end of the file, the length is. In the third case 13 is claimed
        // and 12 bytes follow, so the result is 13 and the checksum field is ignored.
        uint32_t entry;
        // The closing record is not counted, and anything after it is not read.
        size_t records;
    };
    const Bytes data = {0x10, 0x20, 0x30, 0x40};
    const std::vector<Case> cases = {
        {"(0, 0, S) closing record", ImageFile().record(0x80001000, data).raw_record(0, 0, 0x80001234).bytes,
         0x80001234, 1},
        {"(0, L, 0) with L past the end", ImageFile().record(0x80001000, data).raw_record(0, 0x80005678, 0).bytes,
         0x80005678, 1},
        {"(0, L, S) with L past the end", ImageFile().raw_record(0, 13, 0xDEAD).tail(Bytes(12, 0)).bytes, 13, 0},
        {"no closing record", ImageFile(0x9000).record(0x80001000, data).bytes, 0x9000, 1},
        {"up to 11 stray bytes after the last record",
         ImageFile(0x9000).record(0x1000, data).tail(Bytes(11, 0xEE)).bytes, 0x9000, 1},
        {"closing record stops the reading", ImageFile().raw_record(0, 0, 0x42).record(0x1000, data).bytes, 0x42, 0},
    };
    for (const Case& c : cases) {
        const auto image = parsed(c.file);
        EXPECT_EQ(image.entry, c.entry) << c.what;
        EXPECT_EQ(image.records.size(), c.records) << c.what;
    }
}

TEST(CeRomFs, RecordsAreCopiedInFileOrder) {
    const Bytes first = {0xFF, 0xFE, 0x00, 0x7F};
    const Bytes at_zero = {9, 8, 7};
    // Address 0 alone does not end the reading: a record there whose data fits in the file is kept
    // as data. An empty record at another address is kept too.
    auto file = ImageFile(0x80001000, 0x3000)
                    .record(0x80002000, first)
                    .record(0, at_zero)            // fits in the file: ordinary data at address 0
                    .raw_record(0x80003000, 0, 0)  // empty record is kept
                    .raw_record(0, 0, 0x80001004)
                    .bytes;
    const auto image = parsed(file);
    ASSERT_EQ(image.records.size(), 3u);
    EXPECT_EQ(image.records[0].address, 0x80002000u);
    EXPECT_EQ(image.records[0].data, first);
    EXPECT_EQ(image.records[1].address, 0u);
    EXPECT_EQ(image.records[1].data, at_zero);
    EXPECT_EQ(image.records[2].address, 0x80003000u);
    EXPECT_TRUE(image.records[2].data.empty());
    EXPECT_EQ(image.entry, 0x80001004u);

    // The result owns its bytes: damaging the file afterwards changes nothing.
    std::fill(file.begin(), file.end(), 0);
    EXPECT_EQ(image.records[0].data, first);
}

TEST(CeRomFs, RecordEndingOnTheLastByteIsWhole) {
    const Bytes data = {1, 2, 3, 4, 5};
    auto exact = ImageFile(0x7000).record(0x1000, data).bytes;
    const auto image = parsed(exact);
    ASSERT_EQ(image.records.size(), 1u);
    EXPECT_EQ(image.entry, 0x7000u);

    // One byte more in the length than the file holds is a cut record, unless the address is 0.
    EXPECT_EQ(error_of(ImageFile().raw_record(0x1000, 6, sum_of(data), data).bytes), kTruncated);
    // The same five bytes under a claimed length of 6 are an error at 0x1000, but at address 0
    // they make a closing record whose length, 6, is the launch address.
    EXPECT_EQ(parsed(ImageFile().raw_record(0, 6, sum_of(data), data).bytes).entry, 6u);
}

TEST(CeRomFs, HugeLengthDoesNotOverflowTheBoundsCheck) {
    // Adding this length to a position in 32 bits would wrap to a small number and pass for a
    // record that fits.
    EXPECT_EQ(error_of(ImageFile().raw_record(0x1000, 0xFFFFFFFF, 0).tail(Bytes(8, 0)).bytes), kTruncated);
    EXPECT_EQ(parsed(ImageFile().raw_record(0, 0xFFFFFFFF, 0).bytes).entry, 0xFFFFFFFFu);
}

TEST(CeRomFs, ChecksumWrapsAt32Bits) {
    const size_t length = (size_t{1} << 24) + 1;
    const uint32_t wrapped = uint32_t((uint64_t(length) * 255) & 0xFFFFFFFF);
    ImageFile file;
    file.raw_record(0x80001000, uint32_t(length), wrapped);
    // The record header is already in place, so growing the file by the same length fills in the
    // data without a second 16 MiB buffer.
    file.bytes.resize(file.bytes.size() + length, 0xFF);
    const auto image = parsed(file.bytes);
    ASSERT_EQ(image.records.size(), 1u);
    EXPECT_EQ(image.records[0].data.size(), length);
}

TEST(CeRomFs, Summary) {
    // An image without records must print a span of zeros, not the starting values of a search for
    // the lowest and highest address.
    ce_image::CeImage none{{}, 0xA0000000, 0, 0xA0001000};
    EXPECT_EQ(ce_image::summary(none, "EBOOT.bin"),
              "image  EBOOT.bin\n  base 0xa0000000  launch 0xa0001000  0 records, 0 KB payload, "
              "spans 0x00000000..0x00000000\n");

    ce_image::CeImage some;
    some.start = 0x00040000;
    some.entry = 0x00041000;
    // The records are out of address order on purpose: the lowest address comes from the second,
    // and the highest end from the first, 0x00050000 + 1500 = 0x000505dc. The payload is 1500 +
    // 600 + 32 = 2132 bytes, shown as 2 KB.
    some.records.push_back({0x00050000, Bytes(1500, 0)});
    some.records.push_back({0x00041000, Bytes(600, 0)});
    some.records.push_back({0xFFFFFFF0, Bytes(0x20, 0)});  // its end wraps to 0x10
    EXPECT_EQ(ce_image::summary(some, "/tmp/x.bin"),
              "image  /tmp/x.bin\n  base 0x00040000  launch 0x00041000  3 records, 2 KB payload, "
              "spans 0x00041000..0x000505dc\n");
}

}  // namespace
