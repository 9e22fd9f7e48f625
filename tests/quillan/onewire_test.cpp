#include "quillan/onewire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillan {
namespace {

// Drives the part the way a guest does: low for a number of OS timer counts, then released.
struct Bus {
    OneWire part;
    u32 now = 1000;

    // With trace on the part writes to standard error, so it is turned off for tests that do not
    // look at it.
    Bus() { part.trace = false; }
    // Low for `length` counts; returns the level right at the release.
    bool pulse(u32 length) {
        part.update(true, now);
        now += length;
        return part.update(false, now);
    }
    // The default of 700 outlasts the 600-count presence pulse, so after a reset the line is high
    // again before the first bit.
    void recover(u32 counts = 700) {
        now += counts;
        part.update(false, now);
    }
    void reset() {
        pulse(1500);
        recover();
    }
    // Bits go out lowest first: 10 counts low reads as a 1 and 200 as a 0. For 0xF0 that is four
    // long pulses and then four short ones.
    void write_byte(u8 byte) {
        for (int i = 0; i < 8; ++i) {
            pulse((byte >> i) & 1 ? 10 : 200);
            recover(20);
        }
    }
    // A read slot: a short low pulse, then the level sampled at once.
    bool read_bit() {
        // At the release a part sending 0 still holds the line low, while for a 1 it lets it rise.
        // The 150 counts that follow outlast the 100-count hold, so the next slot starts on a high
        // line.
        const bool level = pulse(5);
        recover(150);
        return level;
    }
    u8 read_byte() {
        u8 byte = 0;
        for (int i = 0; i < 8; ++i) byte |= static_cast<u8>(read_bit()) << i;
        return byte;
    }
    std::vector<u8> read_bytes(int count) {
        std::vector<u8> bytes;
        for (int i = 0; i < count; ++i) bytes.push_back(read_byte());
        return bytes;
    }
};

struct PulseCase {
    u32 length;
    const char* meaning;  // "reset", "0" or "1"
};

class PulseLengths : public ::testing::TestWithParam<PulseCase> {};

TEST_P(PulseLengths, AreDecodedByTheirWindow) {
    const PulseCase& c = GetParam();
    Bus bus;
    bus.reset();
    bus.write_byte(0x00);  // a harmless command byte, so the next bits start a fresh byte
    // Bits enter at the top and move down, so a single 1 shows as 0x80. Clearing the byte first
    // keeps old bits out of the comparison.
    bus.part.in_byte = 0;
    // Taken before the pulse, since pulse moves now forward to the release.
    const u32 released = bus.now + c.length;
    bus.pulse(c.length);
    if (std::string(c.meaning) == "reset") {
        EXPECT_TRUE(bus.part.holding);
        EXPECT_EQ(bus.part.hold_until, released + OneWire::kPresence);
        EXPECT_EQ(bus.part.in_bits, 0);
    } else {
        EXPECT_EQ(bus.part.in_bits, 1) << c.length;
        EXPECT_EQ(bus.part.in_byte, std::string(c.meaning) == "1" ? 0x80 : 0x00) << c.length;
    }
}

// The cases sit on both sides of each limit: below 100 is a 1, 1400 to 2400 is a reset, and
// anything else is a 0, even when longer than a reset. 0x80000000 shows that the length is treated
// as unsigned, because as a negative number it would fall below 100.
INSTANTIATE_TEST_SUITE_P(Windows, PulseLengths,
                         ::testing::Values(PulseCase{0, "1"}, PulseCase{99, "1"}, PulseCase{100, "0"},
                                           PulseCase{1399, "0"}, PulseCase{1400, "reset"}, PulseCase{2000, "reset"},
                                           PulseCase{2400, "reset"}, PulseCase{2401, "0"},
                                           PulseCase{0x80000000u, "0"}));

TEST(OneWire, PresencePulseLastsSixHundredCounts) {
    Bus bus;
    bus.pulse(2000);
    const u32 released = bus.now;
    // The hold ends exactly at 600: the line is low at 599 and high at 600.
    for (u32 t : {0u, 1u, 300u, 599u}) EXPECT_FALSE(bus.part.update(false, released + t)) << t;
    for (u32 t : {600u, 601u, 5000u}) EXPECT_TRUE(bus.part.update(false, released + t)) << t;
}

TEST(OneWire, PresenceIsSeenAcrossTheTimerWrapping) {
    Bus bus;
    bus.now = 0xFFFFFF00u;
    // The length comes out right only when subtracted modulo 2^32: 0x4DC - 0xFFFFFF00 gives 0x5DC,
    // which is 1500 and so a reset.
    bus.pulse(1500);  // released at 0x000004DC, after OSCR wrapped
    EXPECT_FALSE(bus.part.update(false, bus.now + 10));
    EXPECT_TRUE(bus.part.update(false, bus.now + 600));
}

TEST(OneWire, NothingHappensBeforeTheFirstReset) {
    Bus bus;
    bus.write_byte(OneWire::kReadRom);
    EXPECT_EQ(bus.part.in_bits, 0);
    EXPECT_EQ(bus.part.out_bits, 0);
    // The ones come from a line that nothing pulls low, not from data being sent.
    EXPECT_EQ(bus.read_bytes(2), (std::vector<u8>{0xFF, 0xFF}));
}

TEST(OneWire, ReadRomSendsTheIdentityThenOnes) {
    Bus bus;
    bus.reset();
    bus.write_byte(OneWire::kReadRom);
    const std::vector<u8> rom = bus.read_bytes(8);
    EXPECT_EQ(rom, (std::vector<u8>{0x2D, 0, 0, 0, 0, 0, 0, 0xD7}));
    // The eighth byte is the CRC of the seven before it.
    EXPECT_EQ(OneWire::crc8(std::span(rom).first(7)), rom[7]);
    EXPECT_EQ(OneWire::crc8(rom), 0);  // the whole identity checks to zero
    EXPECT_EQ(bus.read_bytes(2), (std::vector<u8>{0xFF, 0xFF}));
}

TEST(OneWire, AZeroBitHoldsTheLineForOneHundredCounts) {
    Bus bus;
    bus.reset();
    bus.write_byte(OneWire::kReadRom);  // first bit out is 1 (0x2D), then 0
    EXPECT_TRUE(bus.read_bit());
    // The slot is made by hand because read_bit would wait past the end of the hold.
    bus.pulse(5);
    const u32 released = bus.now;
    EXPECT_FALSE(bus.part.update(false, released + 99));
    EXPECT_TRUE(bus.part.update(false, released + 100));
}

struct MemoryCase {
    std::vector<u8> command;  // after the reset
    std::vector<u8> expected;
};

class ReadMemory : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(ReadMemory, SendsFromTheAddressOn) {
    Bus bus;
    // The fill runs from 0x40 to 0xBF, so 0xFF in an answer can only mean that nothing was sent
    // from memory.
    for (int i = 0; i < 128; ++i) bus.part.memory[i] = static_cast<u8>(i + 0x40);
    bus.reset();
    for (u8 byte : GetParam().command) bus.write_byte(byte);
    EXPECT_EQ(bus.read_bytes(static_cast<int>(GetParam().expected.size())), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Addresses, ReadMemory,
    ::testing::Values(MemoryCase{{0xCC, 0xF0, 0x7E, 0x00}, {0xBE, 0xBF, 0xFF, 0xFF}},  // SKIP ROM passed over
                      MemoryCase{{0xF0, 0x00, 0x00}, {0x40, 0x41, 0x42}},
                      MemoryCase{{0xF0, 0x10, 0x00}, {0x50, 0x51}},
                      MemoryCase{{0xF0, 0x10, 0x01}, {0xFF, 0xFF}},  // 0x110 is past the end
                      MemoryCase{{0x55, 0xF0, 0x05, 0x00}, {0x45}},  // an unknown command byte is skipped
                      MemoryCase{{0xF0, 0x00, 0x00, 0x00}, {0x40}}));  // a byte written while sending is ignored
// clang-format on

TEST(OneWire, AResetRestartsTheProtocol) {
    Bus bus;
    bus.reset();
    bus.write_byte(OneWire::kReadMemory);
    bus.write_byte(0x00);
    // The reset arrives with half an address received. If that state survived, the next command
    // byte would be taken as the address's high byte.
    bus.reset();
    EXPECT_EQ(bus.part.stage, OneWire::Stage::Command);
    bus.write_byte(OneWire::kReadRom);
    EXPECT_EQ(bus.read_byte(), 0x2D);
}

TEST(OneWire, TraceGoesToStandardErrorOnlyWhenAsked) {
    Bus bus;
    testing::internal::CaptureStderr();
    bus.reset();
    bus.write_byte(OneWire::kReadRom);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    bus.part.trace = true;
    // Fetching the captured text ends the capture, so a new one has to be started. The stage in
    // each trace line is the one in which the byte arrived.
    testing::internal::CaptureStderr();
    bus.pulse(1500);
    bus.recover();
    bus.write_byte(OneWire::kReadMemory);
    bus.write_byte(0x07);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[1w reset after 1500 ticks]\n[1w byte 0xf0 stage Command]\n[1w byte 0x07 stage Address]\n");
}

struct FileCase {
    std::size_t length;
    u64 identity;
    std::size_t memory_bytes;  // how many memory bytes came from the file
};

class EepromFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(EepromFiles, LoadIdentityAndMemory) {
    const FileCase& c = GetParam();
    std::vector<u8> file(c.length);
    // Bytes count up from 1, so the first eight, read low byte first, form 0x0807060504030201.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<u8>(i + 1);
    OneWire part;
    part.load(file);
    EXPECT_EQ(part.identity, c.identity);
    // A file of more than 8 bytes starts with the identity and memory follows it. A shorter one is
    // all memory and leaves the default identity in place.
    const std::size_t first = c.length > 8 ? 8 : 0;
    for (std::size_t i = 0; i < OneWire::kMemorySize; ++i) {
        const u8 expected = i < c.memory_bytes ? file[first + i] : 0xFF;
        EXPECT_EQ(part.memory[i], expected) << i;
    }
}

// 8 and 9 lie on either side of that rule. 136 is 8 identity bytes plus a full memory of 128, and
// what a 200-byte file holds beyond that is ignored.
INSTANTIATE_TEST_SUITE_P(Lengths, EepromFiles,
                         ::testing::Values(FileCase{0, OneWire::kDefaultIdentity, 0},
                                           FileCase{8, OneWire::kDefaultIdentity, 8},
                                           FileCase{9, 0x0807060504030201ull, 1},
                                           FileCase{136, 0x0807060504030201ull, 128},
                                           FileCase{200, 0x0807060504030201ull, 128}));

TEST(OneWire, NewContentsHaveAValidIdentityAndTheSerialNumber) {
    const std::vector<u8> file = new_serial_eeprom();
    // At 136 bytes, load would take the first 8 as the identity, so the 16-character serial number
    // lands at memory address 0.
    ASSERT_EQ(file.size(), 136u);
    EXPECT_EQ(file[0], 0x2D);
    EXPECT_EQ(OneWire::crc8(std::span(file).first(8)), 0);
    EXPECT_EQ(std::string(file.begin() + 8, file.begin() + 24), "MIRLET0000000001");
    EXPECT_EQ(file[24], 0xFF);
    EXPECT_EQ(file.back(), 0xFF);
}

}  // namespace
}  // namespace quillan
