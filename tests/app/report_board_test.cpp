/*
 * Drives the I2C and CompactFlash socket models, then compares the report text printed about them.
 * Each helper prints one report into a fresh string stream, so a test sees only that report, and
 * an untouched device must yield an empty string. The tests build state either through register
 * and window accesses or by filling the public log fields directly.
 */
#include "report_board.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace app {
namespace {

std::string i2c_text(const pxa270::I2c& i2c) {
    std::ostringstream out;
    report_i2c(out, i2c);
    return out.str();
}

TEST(ReportI2c, NothingWhenNoSlaveWasAddressed) { EXPECT_EQ(i2c_text(pxa270::I2c{}), ""); }

TEST(ReportI2c, ListsTheAddressesAndTheFirstTransfers) {
    pxa270::Intc intc;
    pxa270::I2c i2c;
    // Puts one byte on the bus. The data register is loaded before the control write that carries
    // the transfer bit, so the byte is in place when the transfer is requested.
    auto send = [&](pxa270::u32 byte, pxa270::u32 control) {
        i2c.write(pxa270::I2c::IDBR, byte, intc);
        i2c.write(pxa270::I2c::ICR, control | pxa270::I2c::ICR_TB | pxa270::I2c::ICR_IUE, intc);
    };
    // An address byte is the 7-bit address shifted left with the read flag in bit 0: 0xA0 is 0x50
    // write, 0x16 is 0x0b write and 0x17 is 0x0b read. The counts come back sorted by address, the
    // transfers in bus order.
    send(0xA0, pxa270::I2c::ICR_START);  // nobody there
    send(0x16, pxa270::I2c::ICR_START);
    send(0x09, 0);
    send(0x17, pxa270::I2c::ICR_START);
    // In the read direction the logged byte is the slave's answer, 0x08, not the 0 loaded here.
    send(0, 0);
    EXPECT_EQ(i2c_text(i2c),
              "\nI2C slave addresses the guest addressed:\n"
              "  0x0b (7-bit)  2 transactions\n"
              "  0x50 (7-bit)  1 transactions\n"
              "  first 5 transfers:\n"
              "    ADDRESS 0x50 write\n"
              "    ADDRESS 0x0b write\n"
              "    data 0x09\n"
              "    ADDRESS 0x0b read\n"
              "    data 0x08\n");
}

TEST(ReportI2c, ShowsAtMost24Transfers) {
    pxa270::I2c i2c;
    i2c.slave_counts[0x0B] = 30;
    // Thirty events are pushed straight into the log, six more than the report may list.
    for (int i = 0; i < 30; ++i) i2c.transfer_log.push_back({pxa270::I2cEvent::Kind::data, false, 0x0B, 1});
    const std::string text = i2c_text(i2c);
    EXPECT_NE(text.find("  first 24 transfers:\n"), std::string::npos);
    std::size_t lines = 0;
    for (std::size_t at = text.find("    data"); at != std::string::npos; at = text.find("    data", at + 1)) ++lines;
    EXPECT_EQ(lines, 24u);
}

}  // namespace
}  // namespace app

namespace app {
namespace {

std::string cf_text(const quillan::Socket& socket, std::size_t rows = 40) {
    std::ostringstream out;
    report_compact_flash(out, socket, rows);
    return out.str();
}

TEST(ReportCompactFlash, NothingWhenTheWindowWasNeverTouched) { EXPECT_EQ(cf_text(quillan::Socket{}), ""); }

TEST(ReportCompactFlash, RowsComeBySpaceThenOffset) {
    quillan::Socket socket;
    // The windows are touched in the reverse of the expected row order, so rows left in order of
    // arrival would fail. The later read of the same address keeps the first pc and the last value
    // 0xec.
    socket.write(0x2C000007, 0xEC, 1, 0xA0001000);
    socket.read(0x2C000007, 1, 0xA0001004);
    socket.read(0x28000000, 2, 0xA0002000);
    socket.read(0x20000010, 4, 0xA0003000);
    EXPECT_EQ(cf_text(socket),
              "\nCompactFlash socket: 3 distinct addresses touched, card absent\n"
              "  Common 0x00010      1 reads     0 writes  last 0x0000  first pc 0xa0003000\n"
              "  Attribute 0x00000      1 reads     0 writes  last 0x0000  first pc 0xa0002000\n"
              "  Io 0x00007      1 reads     1 writes  last 0x00ec  first pc 0xa0001000\n");
    socket.card = quillan::Card::with_data({});
    const std::string two_rows = cf_text(socket, 2);
    EXPECT_NE(two_rows.find("card in\n"), std::string::npos);
    EXPECT_EQ(two_rows.find("  Io "), std::string::npos);
}

}  // namespace
}  // namespace app
