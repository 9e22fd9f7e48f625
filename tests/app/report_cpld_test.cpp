/*
 * Checks the text printed for the CPLD model: touched registers by offset, then the keyboard
 * totals. One sequence of accesses feeds both halves, because reads of register 0x402 are also
 * keyboard scans.
 */
#include "report_cpld.h"

#include <gtest/gtest.h>

#include <sstream>

#include "keys.h"

namespace app {
namespace {

std::string section(const quillan::Cpld& cpld, std::size_t rows) {
    std::ostringstream out;
    report_cpld(out, cpld, rows);
    return out.str();
}

TEST(ReportCpld, RegistersInOffsetOrderThenTheKeyboard) {
    quillan::Cpld cpld;
    EXPECT_EQ(section(cpld, 40), "");  // never touched: no section

    // The key must be down before the scans. Two reads follow the write of 1 and one follows the
    // write of 12; the report expects three reads but two with a key down, so the value last
    // written decides what a scan sees.
    cpld.keyboard.set_key(0x5A, true);
    cpld.write(0x402, 1, 0xA0001000);
    cpld.read(0x402, 0xA0001004);
    cpld.read(0x402, 0xA0001004);
    cpld.write(0x402, 12, 0xA0001008);
    cpld.read(0x402, 0xA000100C);
    cpld.read(0x20, 0x80001000);
    cpld.write(0x20, 7, 0x80002000);
    // These counters are global to the process, so other tests may have raised them. The expected
    // line takes their current values instead of assuming zero.
    const std::uint64_t in = KEYS_IN.load();
    const std::uint64_t pressed = KEYS_PRESSED.load();
    const std::string keys_line = "  keyboard: " + std::to_string(in) + " arrived from the window, " +
                                  std::to_string(pressed) + " pressed into the matrix\n";
    EXPECT_EQ(section(cpld, 40),
              "\nCPLD registers touched:\n"
              "  0x0020      1 reads     1 writes  last written 0x0007  first pc 0x80001000\n"
              "  0x0402      3 reads     2 writes  last written 0x000c  first pc 0xa0001000\n" +
                  keys_line +
                  "  keyboard: 2 scans came back with a key down\n"
                  "  keyboard: 3 reads of the scan register in all\n");
    // The row limit applies to registers alone: 0x0402 drops out, while the keyboard lines stay.
    EXPECT_EQ(section(cpld, 1),
              "\nCPLD registers touched:\n"
              "  0x0020      1 reads     1 writes  last written 0x0007  first pc 0x80001000\n" +
                  keys_line +
                  "  keyboard: 2 scans came back with a key down\n"
                  "  keyboard: 3 reads of the scan register in all\n");
}

}  // namespace
}  // namespace app
