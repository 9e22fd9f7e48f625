/*
 * Prints the controller's traffic first and then the card behind it, stopping early when no
 * command was sent or the slot is empty.
 */
#include "report_mmc.h"

#include <cstdio>

namespace app {

namespace {

using ull = unsigned long long;

constexpr const char* kStateNames[] = {"idle",     "ready",        "identification", "stand-by",
                                       "transfer", "sending data", "receiving data"};

}  // namespace

void report_mmc(std::ostream& out, const pxa270::Mmc& mmc) {
    if (mmc.commands == 0) return;
    char line[160];
    std::snprintf(line, sizeof line, "\nMMC/SD: %llu commands, %llu unanswered, last CMD%u arg 0x%08x\n",
                  ull(mmc.commands), ull(mmc.unanswered), mmc.last_command, mmc.last_argument);
    out << line;
    if (!mmc.slot) {
        out << "  no card in the slot\n";
        return;
    }
    const pxa270::SdCard& card = *mmc.slot;
    // The bound of 7 is the length of kStateNames and must change with it; a state of 7 or more
    // prints as "?".
    const char* state = card.state < 7 ? kStateNames[card.state] : "?";
    // Sizes are cut to whole units, so 1535 bytes read shows as 1 KB and a card under 1048576
    // bytes as 0 MB.
    std::snprintf(line, sizeof line, "  card: %llu MB, %s capacity, %s, rca %u; %llu KB read, %llu KB written\n",
                  ull(card.data.size() >> 20), card.high_capacity ? "high" : "standard", state, card.rca,
                  ull(mmc.bytes_to_host / 1024), ull(mmc.bytes_from_host / 1024));
    out << line;
}

}  // namespace app
