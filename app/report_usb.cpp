/*
 * Reports the USB path from the controller's registers through the attached device to the engine
 * that moves its transfers. The controller line is always printed; the device and engine lines
 * need an attached device, and the last table needs recorded accesses outside the register map.
 * Averages are worked out here from the board's running totals.
 */
#include "report_usb.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "report.h"
#include "run.h"

namespace app {

void report_usb(std::ostream& out, const quillan::Quillan& board, std::size_t rows) {
    const pxa270::Ohci& ohci = board.soc.ohci;
    out << "\nUSB host: HCCA " << hex(ohci.hcca, 10) << ", " << ohci.raised << " interrupts raised ("
        << ohci.raised_masked << " while masked), " << ohci.acknowledged << " acknowledged";
    for (std::size_t port = 0; port < ohci.port_status.size(); ++port)
        out << "   port " << port << " " << hex(ohci.port_status[port], 10);
    out << "\n";
    const quillan::UsbEngine& usb = board.usb;
    if (usb.device) {
        const quillan::Device& device = *usb.device;
        // A USB device answers at address 0 until the host assigns it another, so a nonzero
        // address is taken as the sign of enumeration.
        out << "  device attached, address " << unsigned(device.address()) << ", " << device.commands()
            << " storage commands (" << (device.address() != 0 ? "enumerated" : "not enumerated") << ")"
            << device.summary() << "\n";
        // The floors here and in the next two lines keep the divisors above zero: a clock of at
        // least 1 Hz, a run of at least 0.001 guest seconds and at least one busy call. 300
        // transfers over 120 busy calls give 2.5; with no busy calls the divisor is 1.
        const double clock = double(std::max<std::uint64_t>(board.soc.ost.clock_hz, 1));
        const double guest_seconds = std::max(double(board.total_cycles) / clock, 0.001);
        const double per_busy_call = double(usb.transfers) / double(std::max<std::uint64_t>(usb.busy_calls, 1));
        char per_call[32];
        std::snprintf(per_call, sizeof per_call, "%.1f", per_busy_call);
        out << "  engine: " << usb.calls << " calls, " << usb.busy_calls << " found work, " << usb.transfers
            << " transfers (" << shortest_decimal(double(usb.transfers) / guest_seconds) << " transfers/guest-second, "
            << per_call << " per busy call)\n";
    }
    // This return ends the whole section, so anything added below it is printed only when such
    // accesses exist.
    if (ohci.outside.empty()) return;
    out << "  registers outside the map:\n";
    std::size_t shown = 0;
    for (const auto& [offset, value] : ohci.outside) {
        if (shown++ == rows) break;
        out << "    " << hex(offset, 6) << "  last " << hex(value, 10) << "\n";
    }
}

}  // namespace app
