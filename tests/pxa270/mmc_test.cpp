/*
 * Tests an SD card model first by itself and then behind the MMC controller. The card takes a
 * command index and argument, moves between protocol states and returns response bytes; data then
 * flows a byte at a time through read_byte and write_byte. The controller collects a command from
 * several registers, sends it once the card clock runs, and hands the response and data out
 * through its FIFOs while updating status and interrupt bits. Its tests need a card inserted and
 * the clock started, which the fixture does, and often set the card's state directly to skip the
 * identification sequence.
 */
#include "pxa270/mmc.h"

#include <gtest/gtest.h>

#include <vector>

namespace pxa270 {
namespace {

using Bytes = std::vector<u8>;

// The u64 type makes products such as 1024 * MiB compute in 64 bits.
constexpr u64 MiB = 1u << 20;

// Turns "no response" into an empty vector so that it can be compared in a table. A response with
// no bytes would look the same.
Bytes response_of(const std::optional<SdCard::Response>& response) { return response ? *response : Bytes{}; }

// ---- The card on its own ------------------------------------------------------------------

TEST(SdCard, SizeIsCutToWholeBlocks) {
    SdCard card{Bytes(100'000, 0)};
    // 100,000 / 512 is 195.3, so 195 * 512 = 99,840 bytes remain.
    EXPECT_EQ(card.data.size(), 99'840u);  // 195 blocks
}

TEST(SdCard, OpConditionIsPoweredUpFromTheSecondCall) {
    // CMD1 and the application command 41 must behave alike, so the same checks run for both.
    for (const bool application : {false, true}) {
        SdCard card{Bytes(MiB)};
        auto ask = [&] {
            // The CMD55 prefix covers a single command, so it is sent again before each request.
            if (application) card.command(55, 0);
            return response_of(card.command(application ? 41 : 1, 0));
        };
        EXPECT_EQ(ask(), (Bytes{0x3F, 0x00, 0xFF, 0x80, 0x00, 0xFF})) << application;
        EXPECT_EQ(card.state, SdCard::IDLE);
        // The top bit of the first register byte (0x80) reports that power-up is finished. It
        // appears in the same call that moves the card to READY.
        EXPECT_EQ(ask(), (Bytes{0x3F, 0x80, 0xFF, 0x80, 0x00, 0xFF})) << application;
        EXPECT_EQ(card.state, SdCard::READY);
    }
}

// Every command, with the state it leaves and the response it gives, from one starting state.
struct CommandCase {
    u32 index;
    u32 argument;
    u8 state_before;
    Bytes response;  // empty: no response
    u8 state_after;
    u8 mode_after;
};

class SdCommands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(SdCommands, StateAndResponse) {
    const CommandCase& c = GetParam();
    SdCard card{Bytes(MiB)};
    // The table's addressed commands carry 0x0001 in the upper half of the argument, so the card
    // is given that address.
    card.rca = 1;
    // Setting the state directly lets each case begin in the middle of the protocol.
    card.state = c.state_before;
    EXPECT_EQ(response_of(card.command(c.index, c.argument)), c.response);
    EXPECT_EQ(card.state, c.state_after);
    EXPECT_EQ(card.mode, c.mode_after);
}

// A short response is the command index, four bytes and a closing 0x01. In a status response the
// third of the four holds the new state shifted up by one plus a ready bit, so tran gives 0x09 and
// data 0x0B. CMD3 with a zero argument answers with address 0x0001, otherwise with plain status.
// CMD7 selects on a matching address and deselects on another. CMD8 echoes just the low 12 bits,
// so 0xF1AA returns 0x01AA. The final case shows that index bits above the low six are ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, SdCommands,
    ::testing::Values(
        CommandCase{0, 0, SdCard::TRAN, {}, SdCard::IDLE, SdCard::NO_DATA},
        CommandCase{
            2,
            0,
            SdCard::READY,
            {0x3F, 0x00, 0x4B, 0x51, 0x56, 0x49, 0x42, 0x45, 0x6E, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x12, 0x01},
            SdCard::IDENT,
            0},
        CommandCase{3, 0, SdCard::IDENT, {0x03, 0x00, 0x01, 0x07, 0x00, 0x01}, SdCard::STBY, 0},
        CommandCase{3, 0x00450000, SdCard::IDENT, {0x03, 0x00, 0x00, 0x07, 0x00, 0x01}, SdCard::STBY, 0},
        CommandCase{7, 0x00010000, SdCard::STBY, {0x07, 0x00, 0x00, 0x09, 0x00, 0x01}, SdCard::TRAN, 0},
        CommandCase{7, 0x00020000, SdCard::TRAN, {0x07, 0x00, 0x00, 0x07, 0x00, 0x01}, SdCard::STBY, 0},
        CommandCase{8, 0x1AA, SdCard::IDLE, {0x08, 0x00, 0x00, 0x01, 0xAA, 0x01}, SdCard::IDLE, 0},
        CommandCase{8, 0xF1AA, SdCard::IDLE, {0x08, 0x00, 0x00, 0x01, 0xAA, 0x01}, SdCard::IDLE, 0},
        CommandCase{
            9,
            0x10000,
            SdCard::STBY,
            {0x3F, 0x00, 0x26, 0x00, 0x32, 0x5B, 0x59, 0x00, 0x00, 0xED, 0xB7, 0xFF, 0x80, 0x0A, 0x40, 0x00, 0x01},
            SdCard::STBY,
            0},
        CommandCase{
            10,
            0x10000,
            SdCard::STBY,
            {0x3F, 0x00, 0x4B, 0x51, 0x56, 0x49, 0x42, 0x45, 0x6E, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x12, 0x01},
            SdCard::STBY,
            0},
        CommandCase{12, 0, SdCard::DATA, {0x0C, 0x00, 0x00, 0x09, 0x00, 0x01}, SdCard::TRAN, SdCard::NO_DATA},
        CommandCase{13, 0x10000, SdCard::TRAN, {0x0D, 0x00, 0x00, 0x09, 0x00, 0x01}, SdCard::TRAN, 0},
        CommandCase{16, 512, SdCard::TRAN, {0x10, 0x00, 0x00, 0x09, 0x00, 0x01}, SdCard::TRAN, 0},
        CommandCase{17, 0x200, SdCard::TRAN, {0x11, 0x00, 0x00, 0x0B, 0x00, 0x01}, SdCard::DATA, SdCard::READING},
        CommandCase{18, 0x200, SdCard::TRAN, {0x12, 0x00, 0x00, 0x0B, 0x00, 0x01}, SdCard::DATA, SdCard::READING},
        CommandCase{24, 0x200, SdCard::TRAN, {0x18, 0x00, 0x00, 0x0D, 0x00, 0x01}, SdCard::RCV, SdCard::WRITING},
        CommandCase{25, 0x200, SdCard::TRAN, {0x19, 0x00, 0x00, 0x0D, 0x00, 0x01}, SdCard::RCV, SdCard::WRITING},
        CommandCase{55, 0x10000, SdCard::TRAN, {0x37, 0x00, 0x00, 0x09, 0x20, 0x01}, SdCard::TRAN, 0},
        // SDIO's commands: a memory card lets them time out.
        CommandCase{5, 0, SdCard::IDLE, {}, SdCard::IDLE, 0},
        CommandCase{52, 0x80000C08, SdCard::IDLE, {}, SdCard::IDLE, 0},
        CommandCase{53, 0, SdCard::TRAN, {}, SdCard::TRAN, 0},
        CommandCase{42, 0, SdCard::STBY, {0x2A, 0x00, 0x00, 0x07, 0x00, 0x01}, SdCard::STBY, 0},
        CommandCase{0x40 | 13, 0, SdCard::TRAN, {0x0D, 0x00, 0x00, 0x09, 0x00, 0x01}, SdCard::TRAN, 0}));

TEST(SdCard, ApplicationCommandsFollowCmd55Once) {
    SdCard card{Bytes(MiB)};
    card.state = SdCard::TRAN;
    card.command(55, 0);
    EXPECT_TRUE(card.app);
    EXPECT_EQ(response_of(card.command(6, 2)), (Bytes{0x06, 0x00, 0x00, 0x09, 0x00, 0x01}));
    EXPECT_FALSE(card.app);
    EXPECT_TRUE(card.pending.empty());  // ACMD6 sets the bus width and has no data
    card.command(55, 0);
    card.command(51, 0);
    // Command 51 queues an eight-byte register to be read like block data, which is why the mode
    // changes to READING.
    EXPECT_EQ(Bytes(card.pending.begin(), card.pending.end()), (Bytes{0x02, 0x05, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(card.mode, SdCard::READING);
    // Emptying the queue makes the next count cover the bytes of the following command alone.
    card.pending.clear();
    card.command(55, 0);
    card.command(13, 0);
    EXPECT_EQ(card.pending.size(), 64u);
    // Without CMD55, 13 is SEND_STATUS again and queues nothing.
    card.pending.clear();
    card.command(13, 0);
    EXPECT_TRUE(card.pending.empty());
}

TEST(SdCard, CsdDescribesTheSize) {
    struct Case {
        u64 size;
        u8 b6, b7, b8;
    };
    // The size field is spread over the low bits of byte 6, byte 7 and the top two bits of byte 8,
    // and counts units of 256 KiB minus one. 128 MiB gives 511: 0x7F in byte 7 and binary 11 at
    // the top of 0xED. A card smaller than one unit is still described as one, so 100,000 bytes
    // match 256 KiB.
    for (const Case& c : {Case{128 * MiB, 0x00, 0x7F, 0xED}, Case{100'000, 0x00, 0x00, 0x2D},
                          Case{256 * 1024, 0x00, 0x00, 0x2D}, Case{512 * 1024, 0x00, 0x00, 0x6D}}) {
        SdCard card{Bytes(c.size)};
        const auto csd = card.csd();
        EXPECT_EQ(csd[6], c.b6) << c.size;
        EXPECT_EQ(csd[7], c.b7) << c.size;
        EXPECT_EQ(csd[8], c.b8) << c.size;
    }
}

TEST(SdCard, LargerThanOneGibibyteIsHighCapacity) {
    // Exactly 1 GiB still counts as standard capacity; one block more does not.
    EXPECT_FALSE(SdCard::needs_high_capacity(1024 * MiB));
    EXPECT_TRUE(SdCard::needs_high_capacity(1024 * MiB + 512));
    // A small card made high-capacity stands in for a big one.
    SdCard card{Bytes(2 * MiB)};
    // The flag is set by hand so that the test need not allocate more than a gigabyte.
    card.high_capacity = true;
    // CSD 2.0, C_SIZE = 2 MiB / 512 KiB - 1 = 3.
    const auto csd = card.csd();
    EXPECT_EQ(csd[0], 0x40);
    EXPECT_EQ(csd[7], 0x00);
    EXPECT_EQ(csd[8], 0x00);
    EXPECT_EQ(csd[9], 0x03);
    card.command(55, 0);
    card.command(41, 0x40FF8000);
    card.command(55, 0);
    // 0xC0 is the power-up bit 0x80 plus 0x40, which marks the card as block-addressed.
    EXPECT_EQ(response_of(card.command(41, 0x40FF8000)), (Bytes{0x3F, 0xC0, 0xFF, 0x80, 0x00, 0xFF}));
    // Addresses count blocks.
    card.data[3 * 512] = 0x5A;
    card.command(17, 3);
    EXPECT_EQ(card.pos, 3u * 512);
    EXPECT_EQ(card.read_byte(), 0x5A);
    card.command(24, 0x200000);  // block 2 Mi: 1 GiB in
    // 0x200000 * 512 = 2^30. The position must be computed in 64 bits, since larger block numbers
    // would overflow 32.
    EXPECT_EQ(card.pos, u64{1} << 30);
    card.write_byte(1);  // past the end: dropped
    EXPECT_TRUE(card.dirty.empty());
    card.write_byte(1);  // past the end: dropped
    EXPECT_TRUE(card.dirty.empty());
    card.write_byte(1);  // past the end: dropped
    EXPECT_TRUE(card.dirty.empty());
    // A standard card at the same argument is byte-addressed.
    SdCard small{Bytes(MiB)};
    // 0x200 is used as it stands here; read as a block number it would have given 0x40000.
    small.command(17, 0x200);
    EXPECT_EQ(small.pos, 0x200u);
}

TEST(SdCard, WritesMarkBlocksAndRunsComeOutMerged) {
    SdCard card{Bytes(MiB)};
    card.state = SdCard::TRAN;
    // The blocks are written out of order so that the merged result cannot come from writing order
    // alone.
    for (const u64 block : {9u, 5u, 7u, 6u}) {
        card.command(24, static_cast<u32>(block * 512));
        card.write_byte(0xAB);
        card.end_transfer();
    }
    // A run is a first block and a count: 5, 6 and 7 join into {5, 3} and 9 stays separate. Taking
    // the runs also clears them, so the second call finds none.
    EXPECT_EQ(card.take_dirty_runs(), (std::vector<SdCard::Run>{{5, 3}, {9, 1}}));
    EXPECT_TRUE(card.take_dirty_runs().empty());
    EXPECT_EQ(card.data[5 * 512], 0xAB);
}

TEST(SdCard, BytesPastTheEndAreDroppedAndReadAsZero) {
    SdCard card{Bytes(1024, 0x11)};
    // Of the four bytes from 1022 on, two fit in the 1024-byte card. The position still advances
    // to 1026, and block 1 is the one marked dirty.
    card.command(25, 1022);
    for (int i = 0; i < 4; ++i) card.write_byte(0x77);
    EXPECT_EQ(card.pos, 1026u);
    EXPECT_EQ(card.data[1023], 0x77);
    EXPECT_EQ(card.take_dirty_runs(), (std::vector<SdCard::Run>{{1, 1}}));
    card.command(18, 1023);
    EXPECT_EQ(card.read_byte(), 0x77);
    EXPECT_EQ(card.read_byte(), 0x00);
}

TEST(SdCard, NewTransferDropsUncollectedRegisterData) {
    SdCard card{Bytes(1024, 0x42)};
    card.command(55, 0);
    card.command(51, 0);
    card.command(17, 0);
    // The queued register starts with 0x02, so reading 0x42 shows that the leftover bytes were
    // discarded and not served ahead of the block.
    EXPECT_EQ(card.read_byte(), 0x42);
}

// ---- The controller -----------------------------------------------------------------------

struct MmcFixture : ::testing::Test {
    Intc intc;
    Mmc mmc;

    void SetUp() override {
        SdCard card{Bytes(MiB)};
        // Multiplying by 7 gives 256 different values before the pattern repeats, so bytes that
        // are swapped or shifted within a block show up.
        for (u32 i = 0; i < 4096; ++i) card.data[i] = static_cast<u8>(i * 7);
        mmc.insert(std::move(card));
        // The clock has to run before a test sends a command, or the command would be held back.
        mmc.write(Mmc::STRPCL, Mmc::START_CLOCK, intc);
    }
    void command(u32 index, u32 argument, u32 cmdat) {
        mmc.write(Mmc::CMD, index, intc);
        mmc.write(Mmc::ARGH, argument >> 16, intc);
        mmc.write(Mmc::ARGL, argument & 0xFFFF, intc);
        // CMDAT comes last because writing it issues the command with the index and argument
        // already stored. Its low bits give the expected response: 0 for none, 1 for a short one,
        // 2 for the long one.
        mmc.write(Mmc::CMDAT, cmdat, intc);
    }
    std::vector<u32> response_words(int count) {
        std::vector<u32> words;
        for (int i = 0; i < count; ++i) words.push_back(mmc.read(Mmc::RES, intc));
        return words;
    }
};

TEST_F(MmcFixture, ResponseComesOutTwoBytesAtATime) {
    command(3, 0, 1);
    // Pairs are packed high byte first: 03 00, 01 07, 00 01. Reading past the end gives zero.
    EXPECT_EQ(response_words(4), (std::vector<u32>{0x0300, 0x0107, 0x0001, 0}));
    command(7, 0x00010000, 1);
    EXPECT_EQ(response_words(3), (std::vector<u32>{0x0700, 0x0009, 0x0001}));
    // R2 has an odd length: the last word has only its high byte.
    command(2, 0, 2);
    const auto words = response_words(9);
    EXPECT_EQ(words[0], 0x3F00u);
    // 17 bytes make eight full words and leave a single 0x01 for the ninth.
    EXPECT_EQ(words[8], 0x0100u);
}

TEST_F(MmcFixture, CommandWithoutDataEndsEverything) {
    command(13, 0x10000, 1);
    const u32 done = Mmc::STAT_DATA_TRAN_DONE | Mmc::STAT_PRG_DONE | Mmc::STAT_END_CMD_RES;
    EXPECT_EQ(mmc.read(Mmc::STAT, intc) & done, done);
    EXPECT_EQ(mmc.i_reg, Mmc::DATA_TRAN_DONE | Mmc::PRG_DONE | Mmc::END_CMD_RES);
    // Reading acknowledges the unmasked bits only; the next command starts with the masked
    // ones clear.
    mmc.write(Mmc::I_MASK, Mmc::DATA_TRAN_DONE | Mmc::PRG_DONE, intc);
    // The first read returns masked bits as well but acknowledges just END_CMD_RES, which is why
    // the second read still shows the other two.
    EXPECT_EQ(mmc.read(Mmc::I_REG, intc), 7u);
    EXPECT_EQ(mmc.read(Mmc::I_REG, intc), Mmc::DATA_TRAN_DONE | Mmc::PRG_DONE);
    mmc.write(Mmc::BLKLEN, 512, intc);
    mmc.slot->state = SdCard::TRAN;
    command(17, 0, 1 | Mmc::CMDAT_DATA_EN);
    // With data enabled the response ends the command phase only; the two completion bits wait
    // until the bytes have moved.
    EXPECT_EQ(mmc.read(Mmc::STAT, intc) & done, Mmc::STAT_END_CMD_RES);
    EXPECT_EQ(mmc.i_reg & 7u, Mmc::END_CMD_RES);
}

TEST_F(MmcFixture, StatShowsClockAndFifos) {
    EXPECT_EQ(mmc.read(Mmc::STAT, intc), Mmc::STAT_CLK_EN | Mmc::STAT_XMIT_FIFO_EMPTY);
    mmc.write(Mmc::STRPCL, Mmc::STOP_CLOCK, intc);
    EXPECT_EQ(mmc.read(Mmc::STAT, intc), Mmc::STAT_XMIT_FIFO_EMPTY);
    mmc.slot->mode = SdCard::READING;
    // The bit is worked out from the card's mode at the time of the read, so setting the mode is
    // enough to show it.
    EXPECT_TRUE(mmc.read(Mmc::STAT, intc) & Mmc::STAT_RECV_FIFO_FULL);
    mmc.write(Mmc::STAT, 0xFFFFFFFF, intc);  // dropped
    EXPECT_EQ(mmc.stat, 0u);
}

TEST_F(MmcFixture, CommandWithClockStoppedWaitsForTheClock) {
    mmc.write(Mmc::STRPCL, Mmc::STOP_CLOCK, intc);
    command(3, 0, 1);
    EXPECT_EQ(mmc.slot->state, SdCard::IDLE);
    EXPECT_TRUE(mmc.response.empty());
    EXPECT_EQ(mmc.i_reg, 0u);
    mmc.write(Mmc::STRPCL, Mmc::START_CLOCK, intc);
    EXPECT_EQ(mmc.slot->state, SdCard::STBY);
    EXPECT_EQ(response_words(1)[0], 0x0300u);
    // Starting the clock again sends nothing more.
    const u64 sent = mmc.commands;
    mmc.write(Mmc::STRPCL, Mmc::START_CLOCK, intc);
    // The held command was used up by the first start, so a driver that restarts the clock does
    // not send it twice.
    EXPECT_EQ(mmc.commands, sent);
}

TEST_F(MmcFixture, SingleBlockReadTakes128FifoReads) {
    mmc.slot->state = SdCard::TRAN;
    mmc.write(Mmc::BLKLEN, 512, intc);
    mmc.write(Mmc::NOB, 1, intc);
    command(17, 1024, 1 | Mmc::CMDAT_DATA_EN);
    EXPECT_EQ(mmc.i_reg & Mmc::RXFIFO_RD_REQ, Mmc::RXFIFO_RD_REQ);
    // The length is BLKLEN * NOB, here 512 * 1. Each FIFO read takes four bytes off it, hence 128
    // reads.
    EXPECT_EQ(mmc.remaining, 512u);
    std::vector<u8> got;
    for (int i = 0; i < 128; ++i) {
        EXPECT_EQ(mmc.stat & Mmc::STAT_DATA_TRAN_DONE, 0u) << i;
        const u32 word = mmc.read(Mmc::RXFIFO, intc);
        // The first byte from the card sits in the lowest eight bits of the word.
        for (int b = 0; b < 4; ++b) got.push_back(static_cast<u8>(word >> (8 * b)));
    }
    EXPECT_TRUE(mmc.stat & Mmc::STAT_DATA_TRAN_DONE);
    EXPECT_TRUE(mmc.i_reg & Mmc::DATA_TRAN_DONE);
    EXPECT_FALSE(mmc.i_reg & Mmc::PRG_DONE);
    EXPECT_EQ(mmc.slot->state, SdCard::TRAN);
    // A single-block read finishes by itself, so the card is back in TRAN without a CMD12.
    EXPECT_EQ(mmc.slot->mode, SdCard::NO_DATA);
    EXPECT_EQ(got, std::vector<u8>(mmc.slot->data.begin() + 1024, mmc.slot->data.begin() + 1536));
    // Past the transfer, with nothing to send, the FIFO gives all ones.
    EXPECT_EQ(mmc.read(Mmc::RXFIFO, intc), 0xFFFFFFFFu);
}

TEST_F(MmcFixture, MultiBlockWriteRunsUntilStop) {
    mmc.slot->state = SdCard::TRAN;
    mmc.write(Mmc::BLKLEN, 512, intc);
    mmc.write(Mmc::NOB, 2, intc);
    command(25, 2048, 1 | Mmc::CMDAT_DATA_EN | Mmc::CMDAT_WRITE);
    EXPECT_TRUE(mmc.i_reg & Mmc::TXFIFO_WR_REQ);
    // 256 words of four bytes fill the two blocks exactly. The counter in the low half makes each
    // word different.
    for (u32 i = 0; i < 256; ++i) mmc.write(Mmc::TXFIFO, 0xA5A50000 | i, intc);
    EXPECT_TRUE(mmc.stat & Mmc::STAT_PRG_DONE);
    EXPECT_TRUE(mmc.i_reg & Mmc::PRG_DONE);
    EXPECT_EQ(mmc.slot->mode, SdCard::WRITING);  // a multi-block write waits for CMD12
    EXPECT_EQ(mmc.slot->state, SdCard::RCV);
    command(12, 0, 1);
    EXPECT_EQ(mmc.slot->mode, SdCard::NO_DATA);
    EXPECT_EQ(mmc.slot->state, SdCard::TRAN);
    // Word 255 is stored low byte first, so its 0xFF lands on the first of its four bytes.
    EXPECT_EQ(mmc.slot->data[2048 + 4 * 255], 0xFF);
    // Byte 2048 / 512 is block 4, and 1024 bytes cover two blocks.
    EXPECT_EQ(mmc.slot->take_dirty_runs(), (std::vector<SdCard::Run>{{4, 2}}));
}

TEST_F(MmcFixture, ByteAccessesMoveOneByte) {
    mmc.slot->state = SdCard::TRAN;
    mmc.write(Mmc::BLKLEN, 8, intc);
    mmc.write(Mmc::NOB, 1, intc);
    command(17, 0, 1 | Mmc::CMDAT_DATA_EN | Mmc::CMDAT_DMA_EN);
    EXPECT_TRUE(mmc.rx_dma_request());
    // The request follows the transfer's direction, so a read must not ask for transmit data.
    EXPECT_FALSE(mmc.tx_dma_request());
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(mmc.read_rx_byte(intc), static_cast<u8>(i * 7));
    // The eighth byte completes the transfer, and the request drops with it so that a DMA channel
    // stops asking.
    EXPECT_FALSE(mmc.rx_dma_request());
    EXPECT_TRUE(mmc.i_reg & Mmc::DATA_TRAN_DONE);
}

TEST_F(MmcFixture, InterruptFollowsUnmaskedBits) {
    // A set mask bit blocks an interrupt, so the inverted value leaves just END_CMD_RES able to
    // interrupt.
    mmc.write(Mmc::I_MASK, ~Mmc::END_CMD_RES, intc);
    EXPECT_FALSE(intc.is_pending(source::mmc));
    command(13, 0, 1);
    EXPECT_TRUE(intc.is_pending(source::mmc));
    // Reading I_REG acknowledges what interrupted; a bit that was masked stays, and interrupts
    // once the driver unmasks it.
    mmc.write(Mmc::I_MASK, Mmc::DATA_TRAN_DONE, intc);
    mmc.read(Mmc::I_REG, intc);
    EXPECT_FALSE(intc.is_pending(source::mmc));
    mmc.write(Mmc::I_MASK, 0, intc);
    EXPECT_TRUE(intc.is_pending(source::mmc));
    EXPECT_EQ(mmc.read(Mmc::I_REG, intc), Mmc::DATA_TRAN_DONE);
    EXPECT_FALSE(intc.is_pending(source::mmc));
    mmc.write(Mmc::I_MASK, 0xFFFFFFFF, intc);
    command(13, 0, 1);
    EXPECT_FALSE(intc.is_pending(source::mmc));
}

TEST_F(MmcFixture, CardThatDoesNotAnswerTimesOut) {
    // A response is expected (1) but none comes, which counts as a timeout; the same command sent
    // with 0 below does not.
    command(0, 0, 1);  // CMD0 has no response
    EXPECT_TRUE(mmc.stat & Mmc::STAT_TIME_OUT_RESPONSE);
    EXPECT_FALSE(mmc.stat & Mmc::STAT_READ_TIME_OUT);
    command(0, 0, 0);
    EXPECT_FALSE(mmc.stat & Mmc::STAT_TIME_OUT_RESPONSE);
}

TEST(Mmc, EmptySlot) {
    Intc intc;
    Mmc mmc;
    mmc.write(Mmc::STRPCL, Mmc::START_CLOCK, intc);
    // Writing CMDAT alone is enough to issue a command, here with the index and argument at their
    // starting values.
    mmc.write(Mmc::CMDAT, 0x01, intc);
    EXPECT_EQ(mmc.stat & 3, 3u);
    EXPECT_EQ(mmc.read(Mmc::RES, intc), 0u);
    // With no card the FIFO reads as zero, unlike the all ones an idle card gives once its
    // transfer is over.
    EXPECT_EQ(mmc.read(Mmc::RXFIFO, intc), 0u);
    EXPECT_FALSE(mmc.read(Mmc::STAT, intc) & Mmc::STAT_RECV_FIFO_FULL);
}

TEST(Mmc, UndecodedOffsetsReadZero) {
    Intc intc;
    Mmc mmc;
    mmc.write(0x48, 0x1234, intc);
    EXPECT_EQ(mmc.read(0x48, intc), 0u);
    // TXFIFO is for writing, so reading it gives zero like an offset that is not decoded.
    EXPECT_EQ(mmc.read(Mmc::TXFIFO, intc), 0u);
    EXPECT_EQ(mmc_register_name(Mmc::I_MASK), "I_MASK");
    EXPECT_EQ(mmc_register_name(Mmc::STAT), "?");
}

}  // namespace
}  // namespace pxa270
