/*
 * Writes the I2C and CompactFlash sections from logs gathered during the run, each left out
 * entirely when its log is empty. Both give totals before a shortened list, so a reader can tell
 * how much was cut.
 */
#include "report_board.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "report.h"

namespace app {

namespace {

constexpr std::size_t kI2cEventsShown = 24;

// The read flag and slave belong to address events and the byte to data events, so only the fields
// of the event's own kind are printed.
std::string event_text(const pxa270::I2cEvent& event) {
    if (event.kind == pxa270::I2cEvent::Kind::address)
        return "ADDRESS " + hex(event.slave, 4) + (event.read ? " read" : " write");
    return "data " + hex(event.byte, 4);
}

const char* space_name(quillan::Space space) {
    // Whatever is neither Common nor Attribute prints as Io.
    switch (space) {
    case quillan::Space::Common: return "Common";
    case quillan::Space::Attribute: return "Attribute";
    default: return "Io";
    }
}

}  // namespace

void report_i2c(std::ostream& out, const pxa270::I2c& i2c) {
    if (i2c.slave_counts.empty()) return;
    out << "\nI2C slave addresses the guest addressed:\n";
    for (const auto& [slave, count] : i2c.slave_counts)
        out << "  " << hex(slave, 4) << " (7-bit)  " << std::to_string(count) << " transactions\n";
    // Keeps the start of the log, unlike the call trace, which keeps its end.
    const std::size_t shown = std::min(i2c.transfer_log.size(), kI2cEventsShown);
    out << "  first " << std::to_string(shown) << " transfers:\n";
    for (std::size_t i = 0; i < shown; ++i) out << "    " << event_text(i2c.transfer_log[i]) << "\n";
}

}  // namespace app

namespace app {

void report_compact_flash(std::ostream& out, const quillan::Socket& socket, std::size_t rows) {
    if (socket.accesses.empty()) return;
    out << "\nCompactFlash socket: " << std::to_string(socket.accesses.size()) << " distinct addresses touched, card "
        << (socket.card ? "in" : "absent") << "\n";
    std::size_t shown = 0;
    for (const auto& [key, stat] : socket.accesses) {
        // Tested before printing, so a limit of 0 leaves just the heading with its total.
        if (shown++ == rows) break;
        out << "  " << space_name(key.first) << " " << hex(key.second, 7) << "  " << right_aligned(stat.reads, 5)
            << " reads " << right_aligned(stat.writes, 5) << " writes  last " << hex(stat.last_value, 6)
            << "  first pc " << hex(stat.first_pc, 10) << "\n";
    }
}

}  // namespace app
