/*
 * Compares the USB part of the report that report_usb prints with exact expected text. The tests
 * build a board on a 63 MHz clock, plant counters in its public fields or drive its host
 * controller registers, and capture the output through one helper. No guest code runs, so guest
 * time is whatever a test puts in total_cycles.
 */
#include "report_usb.h"

#include <gtest/gtest.h>

#include <sstream>

#include "quillan/usbdisk.h"

namespace app {
namespace {

// The rows limit cuts the list of registers outside the map but not the opcode table: with 2,
// three opcodes still print.
std::string section(const quillan::Quillan& board, std::size_t rows = 40) {
    std::ostringstream out;
    report_usb(out, board, rows);
    return out.str();
}

TEST(ReportUsb, NoDeviceGivesTheControllerLineOnly) {
    quillan::Quillan board = quillan::Quillan::with_clock(63'000'000);
    EXPECT_EQ(section(board),
              "\nUSB host: HCCA 0x00000000, 0 interrupts raised (0 while masked), 0 acknowledged"
              "   port 0 0x00000000   port 1 0x00000000\n");
}

TEST(ReportUsb, DeviceEngineAndRegistersOutside) {
    quillan::Quillan board = quillan::Quillan::with_clock(63'000'000);
    auto disk = std::make_unique<quillan::UsbDisk>(quillan::fat32::Store::in_memory(1 << 20));
    // Planting these does not raise the storage command total, which stays 0 in the expected text.
    disk->opcode_counts = {{0x00, 2}, {0x23, 1}, {0x28, 40}};
    disk->highest_read_lba = 2048;
    disk->repeat_reads = 3;
    disk->control({0x00, 5, 1, 0, 0, 0, 0, 0}, {});  // SET_ADDRESS 1
    board.attach_usb_device(std::move(disk));
    board.soc.ohci.write(pxa270::Ohci::HcHCCA, 0xA0100000, board.soc.intc);
    // Writing a one to bit 6 acknowledges the root hub change raised by attaching the disk, so the
    // attach must come first.
    board.soc.ohci.write(pxa270::Ohci::HcInterruptStatus, 0x40, board.soc.intc);
    board.soc.ohci.read(0x80);
    board.soc.ohci.write(0x84, 7, board.soc.intc);
    board.soc.ohci.write(0x88, 8, board.soc.intc);
    // Two guest seconds at 63 MHz, so 50 transfers give 25 a second, and 50 / 20 busy calls gives
    // 2.5.
    board.total_cycles = 126'000'000;
    board.usb.calls = 1000;
    board.usb.busy_calls = 20;
    board.usb.transfers = 50;
    EXPECT_EQ(section(board, 2),
              "\nUSB host: HCCA 0xa0100000, 1 interrupts raised (1 while masked), 1 acknowledged"
              "   port 0 0x00010001   port 1 0x00000000\n"
              "  device attached, address 1, 0 storage commands (enumerated)\n"
              "    0x00 TEST UNIT READY        x2\n"
              "    0x23 READ FORMAT CAPACITIES x1\n"
              "    0x28 READ(10)               x40\n"
              "    reads: highest block 2048, 3 asked for twice running\n"
              "  engine: 1000 calls, 20 found work, 50 transfers (25 transfers/guest-second, 2.5 per busy call)\n"
              "  registers outside the map:\n"
              "    0x0080  last 0x00000000\n"
              "    0x0084  last 0x00000007\n");
}

TEST(ReportUsb, IdleEngineAndFractionalRate) {
    quillan::Quillan board = quillan::Quillan::with_clock(63'000'000);
    board.attach_usb_device(std::make_unique<quillan::UsbDisk>(quillan::fat32::Store::in_memory(1 << 20)));
    const std::string idle = section(board);
    EXPECT_NE(idle.find("(not enumerated)\n    reads: highest block 0, 0 asked for twice running\n"), std::string::npos)
        << idle;
    // Zero cycles and zero busy calls must print as zero rates, not as the result of dividing by
    // zero.
    EXPECT_NE(idle.find("0 transfers (0 transfers/guest-second, 0.0 per busy call)\n"), std::string::npos) << idle;
    // Four guest seconds: 10 / 4 = 2.5, and 10 / 3 is rounded to 3.3.
    board.total_cycles = 63'000'000 * 4;
    board.usb.transfers = 10;
    board.usb.busy_calls = 3;
    EXPECT_NE(section(board).find("10 transfers (2.5 transfers/guest-second, 3.3 per busy call)\n"), std::string::npos);
}

}  // namespace
}  // namespace app
