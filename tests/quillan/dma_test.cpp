// The board's DMA engine: descriptor fetch through the bus, chains, stop and end interrupts,
// widths, the codec's pace on transfers into the PCM out register, and the MMC controller's
// FIFO requests.
#include <gtest/gtest.h>

#include <vector>

#include "quillan/quillan.h"

namespace quillan {
namespace {

using pxa270::Ac97;
using pxa270::Dma;
using pxa270::Mmc;
using pxa270::SdCard;

constexpr u32 kRam = 0xA0000000;
constexpr u32 kDmaRegs = 0x40000000;
// Both addresses advance and width field 3 moves 4-byte units. Callers OR in the length, which is
// in bytes.
constexpr u32 kWordsBoth = Dma::DCMD_INCSRCADDR | Dma::DCMD_INCTRGADDR | (3u << Dma::DCMD_WIDTH_SHIFT);

class DmaEngine : public ::testing::Test {
protected:
    // The clock rate ties ticks to guest time: at 63 MHz, 3,150,000 cycles are a twentieth of a
    // second. The pacing test below depends on this number.
    Quillan board = Quillan::with_clock(63'000'000);

    u32 dcsr(unsigned n) { return board.read32(kDmaRegs + 4 * n); }
    void set_dcsr(unsigned n, u32 value) { board.write32(kDmaRegs + 4 * n, value); }
    // Loads a channel's registers by hand, as needed for a transfer that fetches no descriptor.
    // Each channel has a 16-byte block, and nothing moves until set_dcsr sets the run bit, so call
    // this first.
    void set_channel(unsigned n, u32 ddadr, u32 dsadr, u32 dtadr, u32 dcmd) {
        const u32 base = kDmaRegs + Dma::DDADR0 + 16 * n;
        board.write32(base + Dma::DDADR, ddadr);
        board.write32(base + Dma::DSADR, dsadr);
        board.write32(base + Dma::DTADR, dtadr);
        board.write32(base + Dma::DCMD, dcmd);
    }
    // Writes a descriptor into memory in the order the engine fetches it: next address, source,
    // target, command. The target therefore sits at offset 8, which the updater descriptor further
    // down relies on.
    void put_descriptor(u32 at, u32 ddadr, u32 dsadr, u32 dtadr, u32 dcmd) {
        board.write32(at, ddadr);
        board.write32(at + 4, dsadr);
        board.write32(at + 8, dtadr);
        board.write32(at + 12, dcmd);
    }
    void fill_words(u32 at, u32 count, u32 first) {
        for (u32 i = 0; i < count; ++i) board.write32(at + 4 * i, first + i);
    }
};

TEST_F(DmaEngine, NoFetchChannelCopiesItsDescriptorInOneCallAndStops) {
    fill_words(kRam + 0x100, 4, 0x11110000);
    // 0xC000C010 is both increment bits (0xC0000000), width field 3 (0xC000) and a length of 0x10,
    // so 16 bytes move as four words.
    set_channel(0, 0, kRam + 0x100, kRam + 0x200, 0xC000C010);
    // Run together with the no-fetch bit: the engine must use the registers just written and not
    // load anything from address 0.
    set_dcsr(0, 0xC0000000);
    EXPECT_TRUE(board.service_dma_channel(0));
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(board.read32(kRam + 0x200 + 4 * i), 0x11110000 + i);
    const Dma::Channel& channel = board.soc.dma.channels[0];
    EXPECT_EQ(channel.dcmd & Dma::DCMD_LENGTH, 0u);
    // The registers are live: by the end the length has counted down to 0 and both addresses have
    // moved on by the 16 bytes copied.
    EXPECT_EQ(channel.dsadr, kRam + 0x110);
    EXPECT_EQ(channel.dtadr, kRam + 0x210);
    EXPECT_EQ(dcsr(0), 0x40000008u);  // stopped, no end interrupt (not enabled)
    EXPECT_FALSE(board.soc.intc.is_pending(pxa270::source::dma));
    EXPECT_FALSE(board.soc.dma.next_runnable());
}

TEST_F(DmaEngine, ChainRunsUntilTheStopBitAndRaisesEndInterrupts) {
    fill_words(kRam + 0x1000, 8, 0xA0);
    put_descriptor(kRam + 0x800, kRam + 0x810, kRam + 0x1000, kRam + 0x2000, kWordsBoth | 8);
    // The stop bit shares the word with the next address. It ends the chain after this descriptor
    // even though the address is a valid one, so the 32-byte copy at 0x820 must never be fetched.
    put_descriptor(kRam + 0x810, (kRam + 0x820) | Dma::DDADR_STOP, kRam + 0x1008, kRam + 0x3000,
                   kWordsBoth | Dma::DCMD_ENDIRQEN | 24);
    put_descriptor(kRam + 0x820, 0, kRam + 0x1000, kRam + 0x4000, kWordsBoth | 32);  // never reached
    // Only the first descriptor's address is set. With the no-fetch bit clear, setting run makes
    // the engine load source, target and command from memory.
    board.write32(kDmaRegs + Dma::DDADR0 + 16 * 3, kRam + 0x800);
    set_dcsr(3, Dma::DCSR_RUN);

    // One call serves one descriptor for a plain memory copy and returns true when the channel was
    // served. The first moves the words 0xA0 and 0xA1, the second the remaining six from 0xA2 on.
    EXPECT_TRUE(board.service_dma_channel(3));  // first descriptor
    EXPECT_EQ(dcsr(3), Dma::DCSR_RUN);
    EXPECT_TRUE(board.service_dma_channel(3));  // second, which ends the chain
    EXPECT_EQ(dcsr(3), Dma::DCSR_STOPSTATE | Dma::DCSR_ENDINTR);
    EXPECT_EQ(board.read32(kRam + 0x2000), 0xA0u);
    EXPECT_EQ(board.read32(kRam + 0x2004), 0xA1u);
    for (u32 i = 0; i < 6; ++i) EXPECT_EQ(board.read32(kRam + 0x3000 + 4 * i), 0xA2 + i);
    EXPECT_EQ(board.read32(kRam + 0x4000), 0u);
    // dint has one bit per channel with an active interrupt, so channel 3 shows as 1 << 3.
    EXPECT_EQ(board.soc.dma.dint(), 1u << 3);
    EXPECT_TRUE(board.soc.intc.is_pending(pxa270::source::dma));
    // The write also carries a 0 in the run bit, which is harmless here because the channel has
    // already stopped.
    set_dcsr(3, Dma::DCSR_ENDINTR);  // write one to clear
    EXPECT_FALSE(board.soc.intc.is_pending(pxa270::source::dma));
}

// The way Linux's pxa_dma driver runs a transfer: its chain ends in an "updater" descriptor
// that copies one word of itself (its stop-bit DDADR) over its own DTADR field, which is how
// the driver later sees the transfer complete; it starts the channel with the stop interrupt
// enabled and, in the handler, writes the status back and then clears the enable.
TEST_F(DmaEngine, ALinuxStyleChainCompletesItsUpdaterAndInterruptsOnStopping) {
    fill_words(kRam + 0x1000, 4, 0x50);
    const u32 updater = kRam + 0x810;
    put_descriptor(kRam + 0x800, updater, kRam + 0x1000, kRam + 0x2000, kWordsBoth | 16);
    // Source is the descriptor's own first word and target its third. The 4-byte copy puts
    // DDADR_STOP where the value updater + 8 was, after the engine has already loaded that target.
    put_descriptor(updater, Dma::DDADR_STOP, updater, updater + 8, (3u << 14) | 4);  // word, no increments
    board.write32(kDmaRegs + Dma::DDADR0 + 16 * 4, kRam + 0x800);
    set_dcsr(4, Dma::DCSR_RUN | Dma::DCSR_STOPIRQEN);
    board.tick(64);
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(board.read32(kRam + 0x2000 + 4 * i), 0x50 + i);
    EXPECT_EQ(board.read32(updater + 8), Dma::DDADR_STOP);  // no longer its own address + 8: done
    const u32 status = dcsr(4);
    // The stop interrupt is a level made of two bits, the enable and the stopped state. No end
    // interrupt was enabled, so nothing else shows.
    EXPECT_EQ(status, Dma::DCSR_STOPIRQEN | Dma::DCSR_STOPSTATE);
    EXPECT_EQ(board.soc.dma.dint(), 1u << 4);
    EXPECT_TRUE(board.soc.intc.is_pending(pxa270::source::dma));
    set_dcsr(4, status);  // the handler's write-back clears the other bits and keeps it stopped
    // Writing the status back cannot clear the stopped state, so the request stays up. It falls
    // when the next write removes the enable.
    EXPECT_TRUE(board.soc.intc.is_pending(pxa270::source::dma));
    set_dcsr(4, status & ~Dma::DCSR_STOPIRQEN);
    EXPECT_EQ(dcsr(4), Dma::DCSR_STOPSTATE);
    EXPECT_FALSE(board.soc.intc.is_pending(pxa270::source::dma));
}

TEST_F(DmaEngine, TickRunsAChainToItsEnd) {
    fill_words(kRam + 0x1000, 4, 7);
    put_descriptor(kRam + 0x800, kRam + 0x810, kRam + 0x1000, kRam + 0x2000, kWordsBoth | 8);
    // This descriptor asks for a start interrupt and no end interrupt, so the final status shows
    // STARTINTR without ENDINTR.
    put_descriptor(kRam + 0x810, Dma::DDADR_STOP, kRam + 0x1008, kRam + 0x2008, kWordsBoth | Dma::DCMD_STARTIRQEN | 8);
    board.write32(kDmaRegs + Dma::DDADR0, kRam + 0x800);
    set_dcsr(0, Dma::DCSR_RUN);
    board.tick(128);
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(board.read32(kRam + 0x2000 + 4 * i), 7 + i);
    EXPECT_EQ(dcsr(0), Dma::DCSR_STOPSTATE | Dma::DCSR_STARTINTR);
}

// width_field 1 moves bytes, 2 halfwords, and both 3 and 0 words. bytes_changed is the length
// rounded down to whole units: 7 bytes as halfwords move 6 and leave the last one alone.
struct WidthCase {
    const char* name;
    u32 width_field;
    u32 length;
    u32 bytes_changed;
};

// DmaEngine already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class DmaWidths : public DmaEngine, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(DmaWidths, WholeUnitsOnly) {
    const WidthCase& c = GetParam();
    for (u32 i = 0; i < 16; ++i) board.write8(kRam + 0x100 + i, u8(0x41 + i));
    set_channel(1, 0, kRam + 0x100, kRam + 0x200,
                Dma::DCMD_INCSRCADDR | Dma::DCMD_INCTRGADDR | (c.width_field << Dma::DCMD_WIDTH_SHIFT) | c.length);
    set_dcsr(1, Dma::DCSR_RUN | Dma::DCSR_NODESCFETCH);
    board.service_dma_channel(1);
    // All 16 bytes are compared, more than the longest row moves, so a copy that ran past its
    // length would show up as a nonzero byte.
    for (u32 i = 0; i < 16; ++i) EXPECT_EQ(board.read8(kRam + 0x200 + i), i < c.bytes_changed ? 0x41 + i : 0) << i;
}

INSTANTIATE_TEST_SUITE_P(Table, DmaWidths,
                         ::testing::Values(WidthCase{"bytes", 1, 5, 5}, WidthCase{"halfwords", 2, 6, 6},
                                           WidthCase{"words", 3, 12, 12}, WidthCase{"width_zero_is_word", 0, 8, 8},
                                           WidthCase{"odd_halfword_tail_left", 2, 7, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DmaEngine, WordDescriptorShorterThanAWordNeverCompletes) {
    set_channel(2, 0, kRam, kRam + 0x100, kWordsBoth | 2);
    set_dcsr(2, Dma::DCSR_RUN | Dma::DCSR_NODESCFETCH);
    // Two bytes are left and a unit takes four, so nothing can move. The call still returns true
    // and the channel stays runnable, so a caller must not loop until this result turns false.
    EXPECT_TRUE(board.service_dma_channel(2));
    EXPECT_TRUE(board.service_dma_channel(2));
    EXPECT_EQ(board.soc.dma.channels[2].dcmd & Dma::DCMD_LENGTH, 2u);
    EXPECT_EQ(board.soc.dma.next_runnable(), 2u);
}

TEST_F(DmaEngine, FixedSourceAndTargetRepeatTheSameAddress) {
    board.write32(kRam + 0x100, 0x5A5A5A5A);
    // With neither increment bit set, the four words of this 16-byte transfer all go from 0x100 to
    // 0x200, and the source register does not move.
    set_channel(0, 0, kRam + 0x100, kRam + 0x200, (3u << Dma::DCMD_WIDTH_SHIFT) | 16);
    set_dcsr(0, Dma::DCSR_RUN | Dma::DCSR_NODESCFETCH);
    board.service_dma_channel(0);
    EXPECT_EQ(board.read32(kRam + 0x200), 0x5A5A5A5Au);
    EXPECT_EQ(board.read32(kRam + 0x204), 0u);
    EXPECT_EQ(board.soc.dma.channels[0].dsadr, kRam + 0x100);
}

TEST_F(DmaEngine, TransfersIntoPcmOutWaitForTheCodec) {
    fill_words(kRam + 0x100, 16, 0x00010000);
    set_channel(0, 0, kRam + 0x100, Ac97::PCDR_ADDRESS,
                Dma::DCMD_INCSRCADDR | (3u << Dma::DCMD_WIDTH_SHIFT) | Dma::DCMD_ENDIRQEN | 64);
    set_dcsr(0, Dma::DCSR_RUN | Dma::DCSR_NODESCFETCH);
    // owed is the number of frames the codec will take now. Three frames are three words, so 12 of
    // the 64 bytes go and 52 remain.
    board.soc.ac97.owed = 3;
    EXPECT_TRUE(board.service_dma_channel(0));
    EXPECT_EQ(board.soc.ac97.pcm, (std::vector<u32>{0x00010000, 0x00010001, 0x00010002}));
    EXPECT_EQ(board.soc.dma.channels[0].dcmd & Dma::DCMD_LENGTH, 52u);
    EXPECT_EQ(board.soc.ac97.owed, 0u);
    // With nothing owed the call returns false and leaves length and status alone: the channel is
    // waiting, not stopped.
    EXPECT_FALSE(board.service_dma_channel(0));
    EXPECT_EQ(board.soc.dma.channels[0].dcmd & Dma::DCMD_LENGTH, 52u);
    EXPECT_EQ(dcsr(0), Dma::DCSR_RUN | Dma::DCSR_NODESCFETCH);
    board.soc.ac97.owed = 100;
    EXPECT_TRUE(board.service_dma_channel(0));
    EXPECT_EQ(board.soc.ac97.pcm.size(), 16u);
    // The 52 bytes left are 13 words, so 13 of the 100 frames are used and the other 87 stay owed.
    EXPECT_EQ(board.soc.ac97.owed, 87u);
    EXPECT_EQ(dcsr(0), Dma::DCSR_NODESCFETCH | Dma::DCSR_STOPSTATE | Dma::DCSR_ENDINTR);
}

TEST_F(DmaEngine, PcmOutPlaysAtTheCodecRateInGuestTime) {
    // 22 050 Hz: a twentieth of a guest second lets 1 102 frames through, however the ticks fall.
    board.write32(0x40500000 + 0x200 + 2 * 0x2A, 1);
    // AC'97 register 0x2C takes the sample rate in Hz, and bit 0 of register 0x2A, set just
    // before, turns variable rate on.
    board.write32(0x40500000 + 0x200 + 2 * 0x2C, 22050);
    // 8188 bytes are 2047 words, more than the 1102 expected, so the codec's rate and not the
    // length limits the result.
    set_channel(0, 0, kRam, Ac97::PCDR_ADDRESS, Dma::DCMD_INCSRCADDR | (3u << Dma::DCMD_WIDTH_SHIFT) | 8188);
    set_dcsr(0, Dma::DCSR_RUN | Dma::DCSR_NODESCFETCH);
    // A frame lasts about 2857 cycles, so a tick of 128 earns only part of one. The fraction has
    // to be carried between ticks, or the count would fall short. 24,609 such ticks plus the last
    // 48 cycles make 3,150,000.
    for (int i = 0; i < 3'150'000 / 128; ++i) board.tick(128);
    board.tick(3'150'000 % 128);
    EXPECT_EQ(board.soc.ac97.pcm.size(), 1102u);
}

TEST_F(DmaEngine, AChannelWaitingForTheCodecDoesNotHoldUpTheOthers) {
    // No frames are owed on a fresh board, so this lower-numbered channel waits from its first
    // step and must not keep channel 1 from being served.
    set_channel(0, 0, kRam, Ac97::PCDR_ADDRESS, Dma::DCMD_INCSRCADDR | (3u << Dma::DCMD_WIDTH_SHIFT) | 64);
    set_dcsr(0, Dma::DCSR_RUN | Dma::DCSR_NODESCFETCH);
    fill_words(kRam + 0x100, 4, 0xC0DE);
    set_channel(1, 0, kRam + 0x100, kRam + 0x200, kWordsBoth | 16);
    set_dcsr(1, Dma::DCSR_RUN | Dma::DCSR_NODESCFETCH);
    board.tick(2);  // one step finds channel 0 waiting, the next serves channel 1
    EXPECT_EQ(board.read32(kRam + 0x20C), 0xC0DEu + 3);
    EXPECT_EQ(dcsr(1), Dma::DCSR_NODESCFETCH | Dma::DCSR_STOPSTATE);
    EXPECT_EQ(dcsr(0), Dma::DCSR_RUN | Dma::DCSR_NODESCFETCH);
}

TEST_F(DmaEngine, OneStepPerCycleTicked) {
    // Four single-word descriptors in a chain: a tick of 2 cycles finishes two of them.
    for (u32 d = 0; d < 4; ++d) {
        // Links each descriptor to the one 16 bytes on; the last carries the stop bit instead.
        const u32 next = d == 3 ? Dma::DDADR_STOP : kRam + 0x800 + 16 * (d + 1);
        put_descriptor(kRam + 0x800 + 16 * d, next, kRam + 0x100 + 4 * d, kRam + 0x200 + 4 * d, kWordsBoth | 4);
    }
    fill_words(kRam + 0x100, 4, 1);
    board.write32(kDmaRegs + Dma::DDADR0, kRam + 0x800);
    set_dcsr(0, Dma::DCSR_RUN);
    board.tick(2);
    EXPECT_EQ(board.read32(kRam + 0x204), 2u);
    EXPECT_EQ(board.read32(kRam + 0x208), 0u);
    // Two descriptors are left and five cycles are given; the spare steps find nothing to run and
    // must change nothing.
    board.tick(5);
    EXPECT_EQ(board.read32(kRam + 0x20C), 4u);
    EXPECT_EQ(dcsr(0), Dma::DCSR_STOPSTATE);
}

TEST_F(DmaEngine, ReadsFromNowhereAreRecordedLikeTheProcessors) {
    // Nothing is mapped at the source address. One word is read from it, so the bus must note
    // exactly one unmapped read.
    set_channel(0, 0, 0x08000000, kRam, kWordsBoth | 4);
    set_dcsr(0, Dma::DCSR_RUN | Dma::DCSR_NODESCFETCH);
    board.service_dma_channel(0);
    ASSERT_EQ(board.unmapped.count(0x08000000), 1u);
    EXPECT_EQ(board.unmapped.at(0x08000000).reads, 1u);
}

// The MMC FIFOs' requests pace the channels they are mapped to, as pxamci programs them: byte
// wide, one FIFO of 32 bytes per step, nothing before the command or past the transfer's end.
class MmcDma : public DmaEngine {
protected:
    static constexpr u32 kMmc = 0x41100000;
    static constexpr u32 kByteWide = 1u << Dma::DCMD_WIDTH_SHIFT;

    void SetUp() override {
        std::vector<u8> card(1 << 20);
        // i * 7 alone repeats every 256 bytes, so all 512-byte blocks would look alike. Adding the
        // block number i >> 9 makes a transfer from the wrong block visible.
        for (std::size_t i = 0; i < card.size(); ++i) card[i] = u8(i * 7 + (i >> 9));
        board.soc.mmc.insert(SdCard(std::move(card)));
        // The card is put straight into its transfer state, which data commands need, so the tests
        // can skip the identification sequence.
        board.soc.mmc.slot->state = SdCard::TRAN;
        board.write32(kMmc + Mmc::STRPCL, Mmc::START_CLOCK);
    }
    void map(unsigned request, unsigned channel) {
        // Routes a controller request line to a channel. The valid bit is what makes the mapping
        // count, since channel number 0 is a legal target.
        board.write32(kDmaRegs + Dma::DRCMR0 + 4 * request, Dma::DRCMR_MAPVLD | channel);
    }
    // Sets up a data command: 512-byte blocks, their count, and the argument split into two 16-bit
    // halves. CMDAT goes last, when the other registers already hold their values.
    void command(u32 index, u32 argument, u32 cmdat, u32 blocks) {
        board.write32(kMmc + Mmc::BLKLEN, 512);
        board.write32(kMmc + Mmc::NOB, blocks);
        board.write32(kMmc + Mmc::CMD, index);
        board.write32(kMmc + Mmc::ARGH, argument >> 16);
        board.write32(kMmc + Mmc::ARGL, argument & 0xFFFF);
        board.write32(kMmc + Mmc::CMDAT, 1 | Mmc::CMDAT_DATA_EN | Mmc::CMDAT_DMA_EN | cmdat);
    }
    u32 length(unsigned n) { return board.soc.dma.channels[n].dcmd & Dma::DCMD_LENGTH; }
};

TEST_F(MmcDma, AReadChannelWaitsForTheCommandThenMovesAFifoPerStep) {
    map(Mmc::RX_REQUEST, 2);
    set_channel(2, 0, kMmc + Mmc::RXFIFO, kRam + 0x1000,
                Dma::DCMD_INCTRGADDR | Dma::DCMD_FLOWSRC | kByteWide | Dma::DCMD_ENDIRQEN | 1024);
    set_dcsr(2, Dma::DCSR_RUN | Dma::DCSR_NODESCFETCH);
    EXPECT_FALSE(board.service_dma_channel(2));  // no command yet: nothing to take
    EXPECT_EQ(length(2), 1024u);
    command(18, 0x400, 0, 2);
    // Two blocks of 512 bytes at 32 bytes per step take 32 steps, so the length falls from 1024 to
    // 0 and the last step also ends the channel.
    for (u32 step = 1; step <= 32; ++step) {
        EXPECT_TRUE(board.service_dma_channel(2)) << step;
        EXPECT_EQ(length(2), 1024 - 32 * step) << step;
    }
    EXPECT_EQ(dcsr(2), Dma::DCSR_NODESCFETCH | Dma::DCSR_STOPSTATE | Dma::DCSR_ENDINTR);
    EXPECT_TRUE(board.soc.mmc.i_reg & Mmc::DATA_TRAN_DONE);
    // The argument 0x400 is used as a byte address, so the data comes from that offset in the
    // card.
    for (u32 i = 0; i < 1024; ++i) ASSERT_EQ(board.read8(kRam + 0x1000 + i), board.soc.mmc.slot->data[0x400 + i]) << i;
}

TEST_F(MmcDma, AChannelLongerThanTheTransferStopsWhereTheDataEnds) {
    map(Mmc::RX_REQUEST, 0);
    command(17, 0, 0, 1);
    // The length is 8 bytes more than the single 512-byte block. Sixteen steps of 32 drain the
    // card's data; the rest of the 100 cycles must leave those 8 bytes pending and RAM past 511
    // untouched.
    set_channel(0, 0, kMmc + Mmc::RXFIFO, kRam, Dma::DCMD_INCTRGADDR | Dma::DCMD_FLOWSRC | kByteWide | 520);
    set_dcsr(0, Dma::DCSR_RUN | Dma::DCSR_NODESCFETCH);
    board.tick(100);
    EXPECT_EQ(length(0), 8u);
    EXPECT_EQ(dcsr(0), Dma::DCSR_RUN | Dma::DCSR_NODESCFETCH);  // still waiting for more
    EXPECT_EQ(board.read8(kRam + 511), board.soc.mmc.slot->data[511]);
    EXPECT_EQ(board.read8(kRam + 512), 0u);
}

TEST_F(MmcDma, AWriteChannelFeedsTheCardAndAnUnmappedOneRunsFree) {
    fill_words(kRam, 256, 0x5A000000);
    set_channel(1, 0, kRam, kMmc + Mmc::TXFIFO, Dma::DCMD_INCSRCADDR | Dma::DCMD_FLOWTRG | kByteWide | 1024);
    map(Mmc::TX_REQUEST, 1);
    set_dcsr(1, Dma::DCSR_RUN | Dma::DCSR_NODESCFETCH);
    // The channel is mapped and running, but no write command has been given, so the FIFO asks for
    // nothing.
    EXPECT_FALSE(board.service_dma_channel(1));
    command(25, 0x800, Mmc::CMDAT_WRITE, 2);
    board.tick(31);
    // After 31 steps of 32 bytes, 992 of the 1024 are gone. The next step delivers the last 32,
    // which stops the channel and lets the card finish programming.
    EXPECT_EQ(length(1), 32u);
    board.tick(1);
    EXPECT_EQ(dcsr(1), Dma::DCSR_NODESCFETCH | Dma::DCSR_STOPSTATE);
    EXPECT_TRUE(board.soc.mmc.i_reg & Mmc::PRG_DONE);
    for (u32 i = 0; i < 1024; ++i) ASSERT_EQ(board.soc.mmc.slot->data[0x800 + i], board.read8(kRam + i)) << i;
    // The same flow bit on a channel no MMC request drives does not wait.
    set_channel(3, 0, kRam, kRam + 0x2000, Dma::DCMD_INCSRCADDR | Dma::DCMD_INCTRGADDR | Dma::DCMD_FLOWTRG | 64);
    set_dcsr(3, Dma::DCSR_RUN | Dma::DCSR_NODESCFETCH);
    // All 64 bytes go in one call, not 32 per step, because FLOWTRG has effect only when a mapped
    // request drives the channel.
    EXPECT_TRUE(board.service_dma_channel(3));
    EXPECT_EQ(length(3), 0u);
}

}  // namespace
}  // namespace quillan
