/*
 * Lists the logged CPLD registers, then follows typed keys from the window through the matrix to
 * the guest's scans, so the counts show where keys were lost.
 */
#include "report_cpld.h"

#include <algorithm>
#include <string>

#include "keys.h"
#include "report.h"

namespace app {
void report_cpld(std::ostream& out, const quillan::Cpld& cpld, std::size_t rows) {
    if (cpld.log.empty()) return;
    out << "\nCPLD registers touched:\n";
    std::size_t shown = 0;
    for (const auto& [offset, access] : cpld.log) {
        if (shown++ == rows) break;
        out << "  " << hex(offset, 6) << "  " << right_aligned(std::to_string(access.reads), 5) << " reads "
            << right_aligned(std::to_string(access.writes), 5) << " writes  last written " << hex(access.last_value, 6)
            << "  first pc " << hex(access.first_pc, 10) << "\n";
    }
    // These lines are not subject to `rows`, but an empty register log returns above and leaves
    // them out too.
    out << "  keyboard: " << std::to_string(KEYS_IN.load()) << " arrived from the window, "
        << std::to_string(KEYS_PRESSED.load()) << " pressed into the matrix\n"
        << "  keyboard: " << std::to_string(cpld.keyboard.hits) << " scans came back with a key down\n"
        << "  keyboard: " << std::to_string(cpld.keyboard.scan_reads) << " reads of the scan register in all\n";
}

}  // namespace app
