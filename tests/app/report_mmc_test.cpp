/*
 * Issues commands to the MMC controller model through its registers and checks the summary printed
 * afterwards, first with an empty slot and then with a card that sends data.
 */
#include "report_mmc.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace app {
namespace {

std::string report_of(const pxa270::Mmc& mmc) {
    std::ostringstream out;
    report_mmc(out, mmc);
    return out.str();
}

// The 32-bit argument goes in as two 16-bit halves, and CMDAT is written last, when the number and
// argument are already in place.
void command(pxa270::Mmc& mmc, pxa270::Intc& intc, std::uint32_t index, std::uint32_t argument, std::uint32_t cmdat) {
    mmc.write(pxa270::Mmc::CMD, index, intc);
    mmc.write(pxa270::Mmc::ARGH, argument >> 16, intc);
    mmc.write(pxa270::Mmc::ARGL, argument & 0xFFFF, intc);
    mmc.write(pxa270::Mmc::CMDAT, cmdat, intc);
}

TEST(ReportMmc, SaysNothingWithoutCommands) {
    pxa270::Mmc mmc;
    EXPECT_EQ(report_of(mmc), "");
}

TEST(ReportMmc, CountsCommandsAndData) {
    pxa270::Intc intc;
    pxa270::Mmc mmc;
    mmc.write(pxa270::Mmc::STRPCL, pxa270::Mmc::START_CLOCK, intc);
    command(mmc, intc, 8, 0x1AA, 1);
    EXPECT_EQ(report_of(mmc), "\nMMC/SD: 1 commands, 1 unanswered, last CMD8 arg 0x000001aa\n  no card in the slot\n");

    mmc.insert(pxa270::SdCard{std::vector<std::uint8_t>(2u << 20)});
    // Setting the state and address by hand skips the card identification sequence, so CMD18 can
    // be answered at once.
    mmc.slot->state = pxa270::SdCard::TRAN;
    mmc.slot->rca = 1;
    mmc.write(pxa270::Mmc::BLKLEN, 512, intc);
    mmc.write(pxa270::Mmc::NOB, 2, intc);
    command(mmc, intc, 18, 0, 1 | pxa270::Mmc::CMDAT_DATA_EN);
    // 256 reads of four bytes drain both 512-byte blocks, which gives the 1 KB in the report.
    // CMD18 runs until it is stopped, so the card still counts as sending.
    for (int i = 0; i < 256; ++i) mmc.read(pxa270::Mmc::RXFIFO, intc);
    EXPECT_EQ(report_of(mmc),
              "\nMMC/SD: 2 commands, 1 unanswered, last CMD18 arg 0x00000000\n"
              "  card: 2 MB, standard capacity, sending data, rca 1; 1 KB read, 0 KB written\n");
}

}  // namespace
}  // namespace app
