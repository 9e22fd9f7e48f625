#include "report_board.h"

#include <algorithm>
#include <string>

#include "report.h"

namespace app {

namespace {

constexpr std::size_t kI2cEventsShown = 24;

std::string event_text(const pxa270::I2cEvent& event) {
    if (event.kind == pxa270::I2cEvent::Kind::address)
        return "ADDRESS " + hex(event.slave, 4) + (event.read ? " read" : " write");
    return "data " + hex(event.byte, 4);
}

}  // namespace

void report_i2c(std::ostream& out, const pxa270::I2c& i2c) {
    if (i2c.slave_counts.empty()) return;
    out << "\nI2C slave addresses the guest addressed:\n";
    for (const auto& [slave, count] : i2c.slave_counts)
        out << "  " << hex(slave, 4) << " (7-bit)  " << std::to_string(count) << " transactions\n";
    const std::size_t shown = std::min(i2c.transfer_log.size(), kI2cEventsShown);
    out << "  first " << std::to_string(shown) << " transfers:\n";
    for (std::size_t i = 0; i < shown; ++i) out << "    " << event_text(i2c.transfer_log[i]) << "\n";
}

}  // namespace app
