#include "quillan/pcmcia.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillan/quillan.h"

namespace quillan {
namespace {

// Bits 27 and 26 tell the three windows apart: 00 here for common memory, 10 for attribute memory
// and 11 for I/O.
constexpr u32 kCommon = 0x20000000;
constexpr u32 kAttribute = 0x28000000;
constexpr u32 kIo = 0x2C000000;
constexpr u32 kPc = 0x80012340;

// A card whose sector n is filled with the byte n + 1 (so each sector is told apart).
std::vector<u8> numbered_sectors(u32 count) {
    std::vector<u8> data(count * Card::kSectorSize);
    // The value wraps to 0 at sector 255, so contents are distinct for at most 256 sectors. Sector
    // 0 holds ones, which keeps it apart from the 0 that an idle data register returns.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i / Card::kSectorSize + 1);
    return data;
}

struct SocketFixture : ::testing::Test {
    Socket socket;

    void insert(std::vector<u8> data) { socket.card = Card::with_data(std::move(data)); }
    // A read can have side effects: on the data register it takes the next bytes of the running
    // transfer, so the number of calls matters as well as the value.
    u32 reg(u32 n, unsigned width = 1) { return socket.read(kIo + n, width, kPc); }
    void set(u32 n, u32 value, unsigned width = 1) { socket.write(kIo + n, value, width, kPc); }
    // Spreads a 28-bit sector address over four registers, 8 + 8 + 8 + 4 bits. 0xFFFF becomes
    // 0xFF, 0xFF, 0 and 0xE0, where the upper bits of the last register include the one that
    // selects LBA addressing. It has to come before the command, which starts from these
    // registers.
    void select(u32 lba, u8 count) {
        set(Card::kSectorCount, count);
        set(Card::kSectorNumber, lba & 0xFF);
        set(Card::kCylinderLow, (lba >> 8) & 0xFF);
        set(Card::kCylinderHigh, (lba >> 16) & 0xFF);
        set(Card::kDriveHead, 0xE0 | ((lba >> 24) & 0x0F));
    }
    // Dereferences the optional card, so insert must have been called first.
    Card& card() { return *socket.card; }
};

TEST_F(SocketFixture, AnEmptySocketReadsAllOnesAndRecordsTheAccess) {
    EXPECT_EQ(socket.read(kIo + 7, 4, kPc), 0xFFFFFFFFu);
    EXPECT_EQ(socket.read(kIo + 7, 4, kPc + 4), 0xFFFFFFFFu);
    socket.write(kAttribute + 0x400, 0x80, 2, kPc);
    // Accesses are grouped by space and offset: the two reads at 7 share one entry, which keeps
    // the program counter of the first although the second came from kPc + 4.
    ASSERT_EQ(socket.accesses.size(), 2u);
    const auto& io = socket.accesses.at({Space::Io, 0x7});
    EXPECT_EQ(io.reads, 2u);
    EXPECT_EQ(io.first_pc, kPc);
    const auto& attribute = socket.accesses.at({Space::Attribute, 0x400});
    EXPECT_EQ(attribute.writes, 1u);
    EXPECT_EQ(attribute.last_value, 0x80u);
}

TEST_F(SocketFixture, SpacesComeFromAddressBits27And26) {
    EXPECT_EQ(Socket::space_of(0x20000000), Space::Common);
    EXPECT_EQ(Socket::space_of(0x24000000), Space::Common);
    EXPECT_EQ(Socket::space_of(0x28000000), Space::Attribute);
    EXPECT_EQ(Socket::space_of(0x2C000000), Space::Io);
    EXPECT_EQ(Socket::space_of(0x3C000010), Space::Io);
    insert(numbered_sectors(4));
    EXPECT_EQ(socket.read(kCommon + 0x10, 4, kPc), 0xFFFFFFFFu);  // no common memory on this card
    EXPECT_EQ(socket.read(0x3C000007, 1, kPc), 0xFFFFFFFFu);      // the second socket is empty
    EXPECT_EQ(socket.read(kIo + 7, 1, kPc), Card::kReady);
    EXPECT_EQ(socket.read(kIo + 0x1007, 1, kPc), Card::kReady);  // the registers repeat
}

TEST_F(SocketFixture, TheCisSitsAtEvenAttributeOffsets) {
    insert(numbered_sectors(4));
    ASSERT_EQ(card().cis.size(), 74u);
    EXPECT_EQ(socket.read(kAttribute + 0, 2, kPc), 0x01u);
    EXPECT_EQ(socket.read(kAttribute + 2, 2, kPc), 0x02u);
    EXPECT_EQ(socket.read(kAttribute + 4, 2, kPc), 0x00u);
    EXPECT_EQ(socket.read(kAttribute + 1, 1, kPc), 0x00u);
    EXPECT_EQ(socket.read(kAttribute + 2 * 73, 2, kPc), 0xFFu);  // the end marker
    EXPECT_EQ(socket.read(kAttribute + 2 * 74, 2, kPc), 0xFFu);  // past the end
    // The version tuple names the maker and the product.
    std::string text;
    for (u32 i = 0; i < 74; ++i) text.push_back(static_cast<char>(socket.read(kAttribute + 2 * i, 1, kPc)));
    EXPECT_NE(text.find(std::string("Velmarin\0Mirlet Storage Card\0", 29)), std::string::npos);
    EXPECT_EQ(static_cast<u8>(text[5]), 0x22);   // its link
    EXPECT_EQ(static_cast<u8>(text[40]), 0x21);  // function id follows
}

TEST_F(SocketFixture, WritingTheConfigurationRegisterWithBit7SoftResets) {
    insert(numbered_sectors(4));
    select(0, 1);
    set(Card::kStatusCommand, 0x20);
    EXPECT_EQ(card().transfer, Card::Transfer::Reading);
    socket.write(kAttribute + 0x400, 0x80, 2, kPc);
    EXPECT_EQ(card().cor, 0x80);
    EXPECT_EQ(card().transfer, Card::Transfer::Idle);
    EXPECT_EQ(reg(Card::kStatusCommand), Card::kReady);
    EXPECT_EQ(socket.read(kAttribute + 0x400, 2, kPc), 0x80u);
    EXPECT_EQ(socket.read(kAttribute + 0x200, 2, kPc), 0x80u);    // where the configuration tuple says
    EXPECT_EQ(socket.read(kAttribute + 0x20400, 2, kPc), 0x80u);  // and every 128 KiB
    socket.write(kAttribute + 0x200, 0x01, 2, kPc);
    EXPECT_EQ(card().cor, 0x01);
}

TEST_F(SocketFixture, IdentifyDescribesTheCard) {
    // 32 MiB is 65 536 sectors. Divided by 16 heads * 63 sectors = 1008 and rounded down, that
    // gives the 65 cylinders expected below. The sector count does not fit in 16 bits, so it is
    // split low word first into 0 and 1.
    insert(std::vector<u8>(32u << 20));  // 65 536 sectors
    set(Card::kStatusCommand, 0xEC);
    EXPECT_EQ(reg(Card::kStatusCommand), 0x48u);
    std::vector<u16> words;
    // 256 halfwords are the whole 512-byte block, and taking the last one ends the transfer, so
    // the status falls back to 0x40.
    for (int i = 0; i < 256; ++i) words.push_back(static_cast<u16>(reg(Card::kData, 2)));
    EXPECT_EQ(reg(Card::kStatusCommand), 0x40u);
    EXPECT_EQ(words[0], 0x044A);
    EXPECT_EQ(words[1], 65);
    EXPECT_EQ(words[3], 16);
    EXPECT_EQ(words[6], 63);
    EXPECT_EQ(words[54], 65);
    EXPECT_EQ(words[57], 0);
    EXPECT_EQ(words[58], 1);
    EXPECT_EQ(words[60], 0);
    EXPECT_EQ(words[61], 1);
    EXPECT_EQ(words[49], 0x0200);
    std::string model;
    // Text is packed with the first character in the high byte of each word. Twenty words make 40
    // characters, so the 19-character name is padded with spaces.
    for (int w = 27; w <= 46; ++w) {
        model.push_back(static_cast<char>(words[w] >> 8));
        model.push_back(static_cast<char>(words[w] & 0xFF));
    }
    EXPECT_EQ(model, "Mirlet Storage Card                     ");
    EXPECT_EQ(words[10], ('M' << 8) | 'I');
}

TEST_F(SocketFixture, IdentifyOfASmallCardSaysOneCylinder) {
    insert(numbered_sectors(3));
    const std::vector<u8> block = card().identify_block();
    // 3 / 1008 rounds down to 0, so the cylinder count is raised to 1. Indexes here are in bytes:
    // word 1 starts at 2 and word 57 at 114.
    EXPECT_EQ(block[2], 1);
    EXPECT_EQ(block[114], 3);  // word 57
}

TEST_F(SocketFixture, ReadingTwoSectorsWithHalfwords) {
    insert(numbered_sectors(4));
    select(0, 2);
    set(Card::kStatusCommand, 0x20);
    EXPECT_EQ(reg(Card::kStatusCommand), 0x48u);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(reg(Card::kData, 2), 0x0101u) << i;
    // Data is still waiting because the count was 2. Finishing a sector moves the address
    // registers on to the next one.
    EXPECT_EQ(reg(Card::kStatusCommand), 0x48u);
    EXPECT_EQ(card().lba(), 1u);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(reg(Card::kData, 2), 0x0202u) << i;
    EXPECT_EQ(reg(Card::kStatusCommand), 0x40u);
    EXPECT_EQ(card().transfer, Card::Transfer::Idle);
    EXPECT_EQ(reg(Card::kData, 2), 0u);  // nothing more to read
}

struct WidthCase {
    unsigned width;
    int reads_per_sector;
    u32 first;
};

class DataWidths : public SocketFixture, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(DataWidths, MoveTheirWidthAtATime) {
    insert(numbered_sectors(2));
    select(1, 1);
    set(Card::kStatusCommand, 0x20);
    for (int i = 0; i < GetParam().reads_per_sector; ++i)
        ASSERT_EQ(reg(Card::kData, GetParam().width), GetParam().first);
    EXPECT_EQ(reg(Card::kStatusCommand), 0x40u);
}

INSTANTIATE_TEST_SUITE_P(Widths, DataWidths,
                         ::testing::Values(WidthCase{1, 512, 0x02}, WidthCase{2, 256, 0x0202},
                                           WidthCase{4, 128, 0x02020202}));

TEST_F(SocketFixture, AMultiSectorReadRunningPastTheEndStopsWithAnError) {
    insert(numbered_sectors(2));
    select(1, 2);
    set(Card::kStatusCommand, 0x20);
    // The command is accepted because sector 1 exists. The error arises after its 512 bytes, when
    // the card would move on to sector 2 of a two-sector card.
    for (int i = 0; i < 256; ++i) reg(Card::kData, 2);
    EXPECT_EQ(reg(Card::kStatusCommand), 0x41u);
    EXPECT_EQ(reg(Card::kError), 0x04u);
    EXPECT_EQ(card().transfer, Card::Transfer::Idle);
}

struct CommandCase {
    const char* what;
    u32 lba;
    u8 command;
    u8 status;
    u8 error;
};

class Commands : public SocketFixture, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(Commands, SetStatusAndError) {
    const CommandCase& c = GetParam();
    std::vector<u8> data = numbered_sectors(8);
    // 8 * 512 + 100 bytes still count as 8 sectors, so 7 is the last valid address and 8 is
    // refused.
    data.resize(data.size() + 100);  // a partial last sector, which does not count
    insert(std::move(data));
    select(c.lba, 1);
    set(Card::kStatusCommand, c.command);
    EXPECT_EQ(reg(Card::kStatusCommand), c.status) << c.what;
    EXPECT_EQ(reg(Card::kAltStatusControl), c.status) << c.what;
    EXPECT_EQ(reg(Card::kError), c.error) << c.what;
    EXPECT_EQ(reg(Card::kAltError), c.error) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Ata, Commands,
                         ::testing::Values(CommandCase{"read, last sector", 7, 0x20, 0x48, 0},
                                           CommandCase{"read, past the end", 8, 0x20, 0x41, 4},
                                           CommandCase{"read without retry, far past", 0x0FFFFFFF, 0x21, 0x41, 4},
                                           CommandCase{"write, last sector", 7, 0x30, 0x48, 0},
                                           CommandCase{"write at the sector count", 8, 0x30, 0x41, 4},
                                           CommandCase{"diagnostic", 0, 0x90, 0x40, 1},
                                           CommandCase{"set features", 0, 0xEF, 0x40, 0},
                                           CommandCase{"idle", 0, 0xE3, 0x40, 0}, CommandCase{"nop", 0, 0x00, 0x40, 0},
                                           CommandCase{"identify packet device", 0, 0xA1, 0x48, 0},
                                           CommandCase{"unknown", 0, 0xC4, 0x41, 4},
                                           CommandCase{"flush cache", 0, 0xE7, 0x41, 4}));

TEST_F(SocketFixture, WritingTwoSectorsChangesTheContents) {
    insert(numbered_sectors(4));
    select(1, 2);
    set(Card::kStatusCommand, 0x30);
    for (int i = 0; i < 128; ++i) set(Card::kData, 0xA5A5A5A5, 4);
    EXPECT_EQ(reg(Card::kStatusCommand), 0x48u);
    EXPECT_EQ(card().lba(), 2u);
    for (int i = 0; i < 512; ++i) set(Card::kData, i, 1);
    EXPECT_EQ(reg(Card::kStatusCommand), 0x40u);
    EXPECT_EQ(card().transfer, Card::Transfer::Idle);
    EXPECT_EQ(card().sectors_written, 2u);
    EXPECT_EQ(card().data[511], 1);  // sector 0 untouched
    EXPECT_EQ(card().data[512], 0xA5);
    EXPECT_EQ(card().data[1024 + 3], 3);
    EXPECT_EQ(card().data[1536], 4);  // sector 3 untouched
    set(Card::kData, 0xFFFF, 2);      // no transfer: dropped
    EXPECT_EQ(card().data[1536], 4);
}

TEST_F(SocketFixture, ACountOfZeroMovesOneSector) {
    insert(numbered_sectors(4));
    select(0, 0);
    set(Card::kStatusCommand, 0x20);
    for (int i = 0; i < 128; ++i) reg(Card::kData, 4);
    EXPECT_EQ(reg(Card::kStatusCommand), 0x40u);
    // The address stays on the last sector moved; it advances only when another one is still to
    // come.
    EXPECT_EQ(card().lba(), 0u);
}

TEST_F(SocketFixture, TheLbaCarriesThroughTheRegistersAndKeepsTheDriveBits) {
    // One sector more than 0x10000, so both 0xFFFF and 0x10000 exist and the read can cross the
    // carry into the cylinder high register.
    insert(std::vector<u8>(0x10001u * 512));
    select(0xFFFF, 2);
    set(Card::kStatusCommand, 0x20);
    for (int i = 0; i < 128; ++i) reg(Card::kData, 4);
    EXPECT_EQ(card().lba(), 0x10000u);
    EXPECT_EQ(reg(Card::kSectorNumber), 0u);
    EXPECT_EQ(reg(Card::kCylinderLow), 0u);
    EXPECT_EQ(reg(Card::kCylinderHigh), 1u);
    EXPECT_EQ(reg(Card::kDriveHead), 0xE0u);
}

TEST_F(SocketFixture, DeviceControlSoftResetKeepsTheTaskFile) {
    insert(numbered_sectors(4));
    select(2, 1);
    set(Card::kStatusCommand, 0xC4);
    set(Card::kAltStatusControl, 0x04);
    // The unknown command had left 0x41 and error 4. Bit 2 in the device control register clears
    // both but keeps the sector number selected before.
    EXPECT_EQ(reg(Card::kStatusCommand), 0x40u);
    EXPECT_EQ(reg(Card::kError), 0u);
    EXPECT_EQ(reg(Card::kSectorNumber), 2u);
    EXPECT_EQ(reg(Card::kDriveAddress), 1u);
    EXPECT_EQ(reg(9), 0u);
}

TEST(CardOnTheBoard, TheWindowReachesTheSocket) {
    Quillan board = Quillan::with_clock(63'000'000);
    board.socket.card = Card::with_data(numbered_sectors(2));
    board.current_pc = kPc;
    EXPECT_EQ(board.read16(kAttribute), 0x01u);
    board.write8(kIo + 7, 0xEC);
    EXPECT_EQ(board.read8(kIo + 7), 0x48u);
    // The 32-bit read takes two words at once, the first in the low half: 0x044A, then 1, the
    // cylinder count of a two-sector card.
    EXPECT_EQ(board.read32(kIo), 0x0001044Au);  // words 0 and 1 of IDENTIFY
    // The board passes its current_pc on to the socket, so the access record names the guest
    // instruction.
    EXPECT_EQ(board.socket.accesses.at({Space::Io, 7}).first_pc, kPc);
    EXPECT_TRUE(board.unmapped.empty());
}

}  // namespace
}  // namespace quillan
