/*
 * Drives the I2C unit as a bus master talking to its built-in battery slave. A byte goes into
 * IDBR, a write to ICR with TB moves it, and ISR then tells whether it was acknowledged and which
 * events are waiting; START marks the byte as an address and STOP closes the transfer. The
 * fixture's helpers wrap that sequence, and the tests build SMBus style reads from them: write a
 * command byte, start again in the read direction, collect the answer. The unit also keeps a
 * transfer log and address counts per slave, which a unit reset leaves alone. The last test
 * repeats a word read through the SoC's memory map.
 */
#include "pxa270/i2c.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pxa270/pxa270.h"

namespace pxa270 {
namespace {

constexpr u32 START = I2c::ICR_START;
constexpr u32 STOP = I2c::ICR_STOP;
constexpr u32 TB = I2c::ICR_TB;
constexpr u32 IUE = I2c::ICR_IUE;
constexpr u32 battery_write = 0x16;  // 0x0B << 1
// The low bit of an address byte is the direction, so 0x17 is slave 0x0B again, this time for
// reading.
constexpr u32 battery_read = 0x17;

struct I2cFixture : ::testing::Test {
    Intc intc;
    I2c i2c;

    // Puts `byte` in IDBR and moves it with the control bits given (TB and IUE always set).
    void send(u32 byte, u32 control = 0) {
        // IDBR has to be loaded first, because the ICR write with TB moves the byte at once.
        i2c.write(I2c::IDBR, byte, intc);
        i2c.write(I2c::ICR, control | TB | IUE, intc);
    }
    u32 receive(u32 control = 0) {
        // No byte is loaded here: the earlier address byte set the direction to read, so TB
        // fetches one from the slave into IDBR.
        i2c.write(I2c::ICR, control | TB | IUE, intc);
        return i2c.read(I2c::IDBR);
    }
    // The status bit is set for a missing acknowledge, so zero means the byte was accepted.
    bool acked() const { return (i2c.read(I2c::ISR) & I2c::ISR_ACKNAK) == 0; }
    // Writes the command and reads `count` bytes back, as an SMBus read does.
    std::vector<u32> read_command(u32 command, int count) {
        send(battery_write, START);
        send(command);
        // A second START without a STOP turns the bus round for reading while the command stays in
        // force.
        send(battery_read, START);
        std::vector<u32> bytes;
        // STOP goes with the last byte only. With a count of zero the loop does not run and the
        // transfer stays open.
        for (int i = 0; i < count; ++i) bytes.push_back(receive(i + 1 == count ? STOP : 0));
        return bytes;
    }
};

TEST_F(I2cFixture, ReadingTheVoltageWordLowByteFirst) {
    send(battery_write, START);
    EXPECT_TRUE(acked());
    EXPECT_TRUE(i2c.read(I2c::ISR) & I2c::ISR_ITE);
    send(0x09);
    EXPECT_TRUE(acked());
    send(battery_read, START);
    EXPECT_TRUE(acked());
    EXPECT_TRUE(i2c.read(I2c::ISR) & I2c::ISR_RWM);
    // The word arrives low byte first, so 0x08 comes before 0x20.
    EXPECT_EQ(receive(), 0x08u);  // 8200 = 0x2008
    EXPECT_TRUE(acked());
    EXPECT_TRUE(i2c.read(I2c::ISR) & I2c::ISR_IRF);
    EXPECT_EQ(receive(), 0x20u);
    EXPECT_TRUE(acked());
    EXPECT_EQ(receive(), 0xFFu);  // nothing left to send
    EXPECT_FALSE(acked());
}

struct BatteryCase {
    u8 command;
    std::vector<u32> bytes;
};

class BatteryAnswers : public I2cFixture, public ::testing::WithParamInterface<BatteryCase> {};

TEST_P(BatteryAnswers, EachCommandGetsItsAnswer) {
    const BatteryCase& c = GetParam();
    EXPECT_EQ(read_command(c.command, static_cast<int>(c.bytes.size())), c.bytes);
}

// Builds a block answer: the length first, then the characters, so "LION" becomes 4, 'L', 'I',
// 'O', 'N'. The cast to u8 keeps a negative char from being sign-extended to 32 bits.
std::vector<u32> block(const std::string& text) {
    std::vector<u32> bytes{static_cast<u32>(text.size())};
    for (char ch : text) bytes.push_back(static_cast<u8>(ch));
    return bytes;
}

// Word answers are listed low byte first: {0xC4, 0x09} is 0x09C4 = 2500 and {0xD0, 0x20} is 0x20D0
// = 8400. Command 0x55 shows that a command can answer with a zero word and still be acknowledged
// as a write.
INSTANTIATE_TEST_SUITE_P(SmartBatteryData, BatteryAnswers,
                         ::testing::Values(BatteryCase{0x08, {0xA6, 0x0B}}, BatteryCase{0x09, {0x08, 0x20}},
                                           BatteryCase{0x0A, {0x00, 0x00}}, BatteryCase{0x0D, {100, 0}},
                                           BatteryCase{0x0E, {100, 0}}, BatteryCase{0x0F, {0xC4, 0x09}},
                                           BatteryCase{0x10, {0xC4, 0x09}}, BatteryCase{0x18, {0xC4, 0x09}},
                                           BatteryCase{0x16, {0x20, 0x00}}, BatteryCase{0x17, {12, 0}},
                                           BatteryCase{0x19, {0xD0, 0x20}}, BatteryCase{0x20, block("Tamberlyn")},
                                           BatteryCase{0x21, block("TK3090")}, BatteryCase{0x22, block("LION")},
                                           BatteryCase{0x55, {0, 0}}));

TEST_F(I2cFixture, AReadWithoutACommandSendsNothing) {
    send(battery_read, START);
    // The address itself is accepted; it is the data byte that finds nothing to send and comes
    // back as 0xFF without an acknowledge.
    EXPECT_TRUE(acked());
    EXPECT_EQ(receive(STOP), 0xFFu);
    EXPECT_FALSE(acked());
}

TEST_F(I2cFixture, TheAnswerIsKeptForASecondRead) {
    EXPECT_EQ(read_command(0x09, 2), (std::vector<u32>{0x08, 0x20}));
    // No command is written this time, so the answer has to come from the one sent before the
    // STOP, starting at its first byte again.
    send(battery_read, START);
    EXPECT_EQ(receive(), 0x08u);
    EXPECT_EQ(receive(STOP), 0x20u);
}

TEST_F(I2cFixture, OnlyTheFirstByteOfAWriteIsTheCommand) {
    send(battery_write, START);
    send(0x21);
    send(0x09);  // accepted and dropped
    EXPECT_TRUE(acked());
    send(battery_read, START);
    EXPECT_EQ(receive(), 6u);  // the device name's count
}

TEST_F(I2cFixture, AnUnknownAddressIsNotAcknowledgedButCounted) {
    send(0xA0, START);
    const u32 status = i2c.read(I2c::ISR);
    EXPECT_TRUE(status & I2c::ISR_ITE);
    EXPECT_TRUE(status & I2c::ISR_ACKNAK);
    EXPECT_TRUE(status & I2c::ISR_BED);
    EXPECT_FALSE(status & I2c::ISR_UB);  // the unit gave the bus up
    // The count is keyed by the seven-bit address: 0xA0 >> 1 = 0x50.
    EXPECT_EQ(i2c.slave_counts.at(0x50), 1u);
    send(0x00);  // no transfer is active any more
    EXPECT_FALSE(acked());
    // The refused address was logged, but the byte sent after it was not.
    EXPECT_EQ(i2c.transfer_log.size(), 1u);
}

TEST_F(I2cFixture, StopInTheSameWriteEndsTheTransfer) {
    send(battery_write, START);
    EXPECT_TRUE(i2c.read(I2c::ISR) & I2c::ISR_UB);
    send(0x09, STOP);
    EXPECT_EQ(i2c.read(I2c::ISR) & (I2c::ISR_UB | I2c::ISR_IBB), 0u);
    // The control bits clear themselves once the byte has moved, while the enable stays. A driver
    // can therefore read ICR back and build its next write from it.
    EXPECT_EQ(i2c.read(I2c::ICR) & (START | STOP | TB), 0u);
    EXPECT_EQ(i2c.read(I2c::ICR) & IUE, IUE);
    EXPECT_FALSE(i2c.active);
}

TEST_F(I2cFixture, MasterAbortEndsTheTransfer) {
    send(battery_write, START);
    // The abort is written without TB, so no byte moves. The ICR check below shows that the MA bit
    // clears itself too.
    i2c.write(I2c::ICR, I2c::ICR_MA | IUE, intc);
    EXPECT_FALSE(i2c.active);
    EXPECT_EQ(i2c.read(I2c::ISR) & I2c::ISR_UB, 0u);
    EXPECT_EQ(i2c.read(I2c::ICR), IUE);
}

TEST_F(I2cFixture, TransmitEmptyRaisesTheInterruptUntilCleared) {
    i2c.write(I2c::ICR, IUE | I2c::ICR_ITEIE, intc);
    EXPECT_FALSE(intc.is_pending(source::i2c));
    // ICR is replaced as a whole by each write, so the interrupt enable must be passed again here
    // or it would be lost.
    send(battery_write, START | I2c::ICR_ITEIE);
    EXPECT_TRUE(intc.is_pending(source::i2c));
    i2c.write(I2c::ISR, I2c::ISR_ITE, intc);
    EXPECT_FALSE(intc.is_pending(source::i2c));
    EXPECT_EQ(i2c.read(I2c::ISR) & I2c::ISR_ITE, 0u);
}

struct InterruptCase {
    // This text contains spaces and commas, which GoogleTest does not allow in test names, so it
    // is only printed on failure.
    const char* what;
    u32 enables;
    bool address_nak;  // address a missing slave instead of the battery
    bool pending;
};

class I2cInterrupts : public I2cFixture, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(I2cInterrupts, FollowTheEnables) {
    const InterruptCase& c = GetParam();
    // Addressing 0xA0 gets no acknowledge and so sets the bus error bit, along with the
    // transmit-empty bit.
    send(c.address_nak ? 0xA0 : battery_read, START | c.enables);
    if (!c.address_nak) receive(c.enables);  // a received byte sets IRF
    // Leave only the status bit the case is about.
    if (c.address_nak) i2c.write(I2c::ISR, I2c::ISR_ITE, intc);
    EXPECT_EQ(intc.is_pending(source::i2c), c.pending) << c.what;
}

// The last case enables the transmit interrupt, which has just been acknowledged, so the remaining
// bus error must not raise anything by itself.
INSTANTIATE_TEST_SUITE_P(Enables, I2cInterrupts,
                         ::testing::Values(InterruptCase{"receive full, enabled", I2c::ICR_DRFIE, false, true},
                                           InterruptCase{"receive full, not enabled", 0, false, false},
                                           InterruptCase{"bus error, enabled", I2c::ICR_BEIE, true, true},
                                           InterruptCase{"bus error, not enabled", I2c::ICR_ITEIE, true, false}));

TEST_F(I2cFixture, NothingIsRaisedWhileTheUnitIsDisabled) {
    i2c.write(I2c::IDBR, battery_write, intc);
    i2c.write(I2c::ICR, START | TB | I2c::ICR_ITEIE, intc);  // no IUE: nothing moves
    EXPECT_EQ(i2c.read(I2c::ISR), 0u);
    EXPECT_TRUE(i2c.slave_counts.empty());
    EXPECT_FALSE(intc.is_pending(source::i2c));
}

TEST_F(I2cFixture, UnitResetKeepsTheStatistics) {
    read_command(0x09, 2);
    // The voltage is changed so that reading 8200 afterwards shows the reset restoring the
    // battery's defaults.
    i2c.battery.voltage = 7000;
    i2c.write(I2c::ISAR, 0x42, intc);
    i2c.write(I2c::ICR, I2c::ICR_UR, intc);
    EXPECT_EQ(i2c.read(I2c::ICR), 0u);
    EXPECT_EQ(i2c.read(I2c::ISR), 0u);
    EXPECT_EQ(i2c.read(I2c::IDBR), 0u);
    EXPECT_EQ(i2c.read(I2c::ISAR), 0u);
    EXPECT_EQ(i2c.read(I2c::IBMR), 3u);
    EXPECT_EQ(i2c.battery.voltage, 8200u);
    EXPECT_FALSE(i2c.have_command);
    // One word read addresses the slave twice and moves three more bytes, giving a count of 2 and
    // 5 log entries.
    EXPECT_EQ(i2c.slave_counts.at(0x0B), 2u);
    EXPECT_EQ(i2c.transfer_log.size(), 5u);
}

TEST_F(I2cFixture, TheLogRecordsEveryEventOfATransfer) {
    read_command(0x09, 2);
    // Each entry holds the kind, whether the direction is read, the seven-bit address and the byte
    // as it went over the bus.
    const std::vector<I2cEvent> expected{
        {I2cEvent::Kind::address, false, 0x0B, 0x16}, {I2cEvent::Kind::data, false, 0x0B, 0x09},
        {I2cEvent::Kind::address, true, 0x0B, 0x17},  {I2cEvent::Kind::data, true, 0x0B, 0x08},
        {I2cEvent::Kind::data, true, 0x0B, 0x20},
    };
    EXPECT_EQ(i2c.transfer_log, expected);
}

TEST_F(I2cFixture, TheLogStopsAt256EventsButTransfersGoOn) {
    // Each round logs an address and a command, so 128 rounds fill the log exactly.
    for (int i = 0; i < 128; ++i) {
        send(battery_write, START);
        send(0x09, STOP);
    }
    EXPECT_EQ(i2c.transfer_log.size(), 256u);
    EXPECT_EQ(read_command(0x21, 2), (std::vector<u32>{6, 'T'}));
    EXPECT_EQ(i2c.transfer_log.size(), 256u);
    // Counting goes on after the log is full: 128 rounds plus the two addresses of the final read.
    EXPECT_EQ(i2c.slave_counts.at(0x0B), 130u);
}

TEST_F(I2cFixture, ISRClearsOnlyItsWriteOneToClearBits) {
    send(battery_read, START);
    receive();  // IRF, RWM, UB, ITE set
    i2c.write(I2c::ISR, 0xFFFFFFFF, intc);
    // RWM and UB describe the transfer still in progress, so writing ones must leave them
    // standing.
    EXPECT_EQ(i2c.read(I2c::ISR), I2c::ISR_RWM | I2c::ISR_UB);
}

TEST_F(I2cFixture, RegistersAlsoAnswerInThePxa27xLayout) {
    i2c.write(I2c::pxa27x_base + I2c::IDBR, battery_write, intc);
    i2c.write(I2c::pxa27x_base + I2c::ICR, START | TB | IUE, intc);
    EXPECT_EQ(i2c.read(I2c::pxa27x_base + I2c::ISR), i2c.read(I2c::ISR));
    EXPECT_EQ(i2c.read(I2c::pxa27x_base + I2c::IBMR), 3u);
    EXPECT_EQ(i2c.slave_counts.at(0x0B), 1u);
    // Offsets that belong to neither layout read as zero.
    EXPECT_EQ(i2c.read(0x04), 0u);
    EXPECT_EQ(i2c.read(0x1000), 0u);
}

// The same unit as the SoC decodes it, and as Linux's i2c-pxa drives it for an SMBus word
// read: reset, enable, then each step answered from the interrupt.
TEST(I2cOnTheSoc, LinuxStyleWordRead) {
    Pxa270 soc{63'000'000};
    const u32 base = Pxa270::I2C_BASE;
    const u32 init = I2c::ICR_BEIE | I2c::ICR_DRFIE | I2c::ICR_ITEIE | I2c::ICR_SCLE | (1u << 7);  // GCD
    soc.write32(base + I2c::ICR, I2c::ICR_UR);
    soc.write32(base + I2c::ISR, 0x7FF);
    soc.write32(base + I2c::ICR, 0);
    soc.write32(base + I2c::ICR, init);
    soc.write32(base + I2c::ICR, init | IUE);
    EXPECT_TRUE(soc.unimplemented.empty());

    auto step = [&](u32 control) {
        // Reading ICR first keeps the interrupt enables and IUE. The one-shot bits are masked out
        // so that a START or STOP from an earlier step is not repeated.
        soc.write32(base + I2c::ICR, (soc.read32(base + I2c::ICR) & ~(START | STOP | I2c::ICR_ACKNAK | TB)) | control);
        EXPECT_TRUE(soc.intc.is_pending(source::i2c));
        const u32 isr = soc.read32(base + I2c::ISR);
        soc.write32(base + I2c::ISR, isr & 0x6F0);  // what the handler acknowledges
        // The line must drop here, or the check for a pending interrupt in the next step would
        // prove nothing.
        EXPECT_FALSE(soc.intc.is_pending(source::i2c));
        return isr;
    };
    soc.write32(base + I2c::IDBR, battery_write);
    EXPECT_EQ(step(START | TB) & (I2c::ISR_ACKNAK | I2c::ISR_BED), 0u);
    soc.write32(base + I2c::IDBR, 0x09);
    step(TB);
    soc.write32(base + I2c::IDBR, battery_read);
    EXPECT_TRUE(step(START | TB) & I2c::ISR_RWM);
    step(TB);
    const u32 low = soc.read32(base + I2c::IDBR);
    // The last byte carries STOP together with a refused acknowledge, which is how a master tells
    // the slave to send no more.
    step(TB | STOP | I2c::ICR_ACKNAK);
    const u32 high = soc.read32(base + I2c::IDBR);
    EXPECT_EQ(high << 8 | low, 8200u);
    EXPECT_EQ(soc.read32(base + I2c::ISR) & (I2c::ISR_UB | I2c::ISR_IBB), 0u);  // the bus is free again
}

}  // namespace
}  // namespace pxa270
