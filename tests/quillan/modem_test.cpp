#include "quillan/modem.h"

#include <gtest/gtest.h>

#include <string>

#include "quillan/cpld.h"

namespace quillan {
namespace {

// Register offsets in the CPLD window: register n sits at 2n (and 2n + 1).
constexpr u32 kData = 0, kIer = 2, kIir = 4, kLcr = 6, kLsr = 10, kMsr = 12, kScr = 14;

void type(Modem& modem, const std::string& text) {
    for (char c : text) modem.write(kData, static_cast<u8>(c));
}

// Each data read takes one waiting byte, and the status bit drops after the last. DLAB must be
// clear, or kData would give the divisor's low byte instead.
std::string drain(Modem& modem) {
    std::string text;
    while (modem.read(kLsr) & Modem::kLsrDataReady) text.push_back(static_cast<char>(modem.read(kData)));
    return text;
}

struct AtCase {
    std::string typed;
    std::string answer;  // what the guest can read back
    u64 lines;
};

class AtCommands : public ::testing::TestWithParam<AtCase> {};

TEST_P(AtCommands, AreAnsweredAsTheFirmwareExpects) {
    const AtCase& c = GetParam();
    Modem modem;
    type(modem, c.typed);
    EXPECT_EQ(drain(modem), c.answer) << c.typed;
    EXPECT_EQ(modem.lines, c.lines) << c.typed;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, AtCommands,
    ::testing::Values(AtCase{"ati3\r", "\r\nTL16C V.90\r\n", 1}, AtCase{"ATI0\n", "\r\nTL16C V.90\r\n", 1},
                      AtCase{"AT&F\r", "\r\nOK\r\n", 1}, AtCase{"AT\r", "\r\nOK\r\n", 1},
                      AtCase{"  at e0 v1  \r", "\r\nOK\r\n", 1}, AtCase{"ATZ\r\n", "\r\nOK\r\n", 1},
                      AtCase{"\r", "", 0}, AtCase{"\r\n\r\n", "", 0}, AtCase{"HELLO\r", "", 1}, AtCase{"A\r", "", 1},
                      AtCase{"xAT\r", "", 1},
                      AtCase{"AT\xff\xfeI3\r", "\r\nTL16C V.90\r\n", 1},  // bad UTF-8 is replaced, not fatal
                      AtCase{"AT\rATI3\r", "\r\nOK\r\n\r\nTL16C V.90\r\n", 2},
                      AtCase{"AT", "", 0}));  // no end of line yet

TEST(Modem, LineStatusShowsDataUntilTheAnswerIsRead) {
    Modem modem;
    type(modem, "ati3\r");
    // The answer is 14 bytes: ten of text and a CR LF pair on each side. 0x61 is the idle 0x60
    // plus the data ready bit.
    for (int i = 0; i < 14; ++i) {
        EXPECT_EQ(modem.read(kLsr), 0x61) << i;
        modem.read(kData);
    }
    EXPECT_EQ(modem.read(kLsr), 0x60);
    EXPECT_EQ(modem.read(kData), 0);  // nothing left
    EXPECT_EQ(modem.read(kMsr), 0xB0);
}

TEST(Modem, ReceiveInterruptWhileAnAnswerWaits) {
    Modem modem;
    modem.write(kIer, 0x01);
    EXPECT_FALSE(modem.interrupt());
    EXPECT_EQ(modem.read(kIir), 0x01);
    type(modem, "AT\r");
    EXPECT_TRUE(modem.interrupt());
    // Reading kIir does not clear a receive interrupt; it stays until the data is drained. With
    // FIFOs on, 0xC0 is added to the same cause, giving 0xC4.
    EXPECT_EQ(modem.read(kIir), 0x04);
    modem.write(kIir, 0x01);  // FIFOs on
    EXPECT_EQ(modem.read(kIir), 0xC4);
    drain(modem);
    EXPECT_FALSE(modem.interrupt());
    EXPECT_EQ(modem.read(kIir), 0xC1);
}

TEST(Modem, TransmitEmptyIsReportedOnce) {
    Modem modem;
    modem.write(kIer, 0x02);
    EXPECT_TRUE(modem.thre_pending);
    EXPECT_TRUE(modem.interrupt());
    // Unlike the receive cause, this one is acknowledged by reading kIir, so the request is gone
    // right after.
    EXPECT_EQ(modem.read(kIir), 0x02);
    EXPECT_FALSE(modem.interrupt());
    EXPECT_EQ(modem.read(kIir), 0x01);
    modem.write(kIer, 0x02);  // already enabled: no new event
    EXPECT_EQ(modem.read(kIir), 0x01);
    modem.write(kData, 'A');  // every byte sent empties the transmitter again
    EXPECT_EQ(modem.read(kIir), 0x02);
}

TEST(Modem, DivisorLatchReplacesDataAndEnableWhileDlabIsSet) {
    Modem modem;
    modem.write(kLcr, 0x83);
    modem.write(kData, 0x0C);
    modem.write(kIer, 0x00);
    modem.write(kIer + 1, 0x01);  // the odd address is the same register
    EXPECT_EQ(modem.read(kData), 0x0C);
    EXPECT_EQ(modem.read(kIer), 0x01);
    EXPECT_FALSE(modem.thre_pending);
    EXPECT_TRUE(modem.line.empty());
    modem.write(kLcr, 0x03);
    // Once 0x80 is cleared in LCR, this offset is the enable register again, still 0 because the
    // earlier writes went to dlm.
    EXPECT_EQ(modem.read(kIer), 0x00);
    EXPECT_EQ(modem.dll, 0x0C);
    EXPECT_EQ(modem.dlm, 0x01);
}

TEST(Modem, ScratchAndControlRegistersHoldTheirValues) {
    Modem modem;
    modem.write(kScr, 0x5A);
    modem.write(8, 0x0B);     // MCR
    modem.write(kLsr, 0x00);  // read-only
    EXPECT_EQ(modem.read(kScr + 1), 0x5A);
    EXPECT_EQ(modem.read(8), 0x0B);
    EXPECT_EQ(modem.read(kLsr), 0x60);
    EXPECT_EQ(modem.read(16), 0);
}

TEST(Modem, AGuestThatNeverReadsCannotFillTheHost) {
    Modem modem;
    // Each answer is six bytes, so keeping them all would take 120000 bytes. Commands are still
    // counted while their answers go unread.
    for (int i = 0; i < 20000; ++i) type(modem, "AT\r");
    EXPECT_EQ(modem.lines, 20000u);
    EXPECT_LE(modem.incoming.size(), Modem::kIncomingLimit);
    std::string endless(2 * Modem::kLineLimit, 'A');
    // No line end arrives, so line grows to the limit and stops there.
    type(modem, endless);
    EXPECT_EQ(modem.line.size(), Modem::kLineLimit);
}

TEST(Modem, SitsBehindTheCpldAndDrivesItsRequest) {
    Cpld cpld;
    cpld.write(kIer, 0x01, 0);
    for (char c : std::string("ATI3\r")) cpld.write(kData, static_cast<u8>(c), 0);
    EXPECT_TRUE(cpld.modem_interrupt());
    EXPECT_EQ(cpld.read(kData, 0), '\r');
    EXPECT_EQ(cpld.modem.lines, 1u);
}

}  // namespace
}  // namespace quillan
