/*
 * Drives the USB host register model through reads, writes and events, then checks port status,
 * interrupt state and the source it holds in the interrupt controller. Calls that can change the
 * interrupt take the Intc as an argument, so their effect on the source can be checked right after
 * them, while raised, raised_masked and acknowledged count the events. The last test reaches the
 * same model through the SoC's address window.
 */
#include "pxa270/ohci.h"

#include <gtest/gtest.h>

#include "pxa270/pxa270.h"

namespace pxa270 {
namespace {

struct OhciFixture : ::testing::Test {
    Intc intc;
    Ohci ohci;
    // Pending state is taken before masking, so this can be true while the ICMR bit is clear.
    bool source3() const { return intc.is_pending(source::usb_host1); }
};

TEST_F(OhciFixture, FixedRegistersAtStart) {
    EXPECT_EQ(ohci.read(Ohci::HcRhDescriptorA), 0x00000102u);
    EXPECT_EQ(ohci.read(Ohci::HcFmRemaining), 0x2EDFu);
    EXPECT_EQ(ohci.read(Ohci::HcRevision), 0x10u);
    EXPECT_EQ(ohci.read(Ohci::HcLSThreshold), 0x628u);
    EXPECT_EQ(ohci.read(Ohci::UHCHR), 0x62u);
    EXPECT_TRUE(ohci.outside.empty());
}

TEST_F(OhciFixture, AttachRaisesRootHubChangeUntilAcknowledged) {
    // Bit 31 is the master enable and 0x40 the root hub change. The source needs both of them as
    // well as the status bit.
    ohci.write(Ohci::HcInterruptEnable, 0x80000040, intc);
    ohci.attach(0, intc);
    EXPECT_EQ(ohci.read(Ohci::HcRhPortStatus1), 0x00010001u);
    EXPECT_EQ(ohci.read(Ohci::HcInterruptStatus) & 0x40, 0x40u);
    EXPECT_TRUE(source3());
    EXPECT_EQ(ohci.raised, 1u);
    EXPECT_EQ(ohci.raised_masked, 1u);  // ICMR bit 3 clear
    ohci.attach(0, intc);               // already connected: nothing
    EXPECT_EQ(ohci.raised, 1u);
    // Writing 1 to bit 16 clears the connect change and leaves bit 0, the connection. The source
    // stays up because HcInterruptStatus still holds 0x40, which needs its own acknowledge.
    ohci.write(Ohci::HcRhPortStatus1, 0x00010000, intc);
    EXPECT_EQ(ohci.read(Ohci::HcRhPortStatus1), 0x00000001u);
    EXPECT_TRUE(source3());
    ohci.write(Ohci::HcInterruptStatus, 0x40, intc);
    EXPECT_FALSE(source3());
    EXPECT_EQ(ohci.acknowledged, 1u);
    // Without the master enable nothing is asserted.
    ohci.write(Ohci::HcInterruptDisable, 0x80000000, intc);
    intc.write(Intc::ICMR, 1u << source::usb_host1);
    ohci.raise(Ohci::ROOT_HUB_STATUS_CHANGE, intc);
    EXPECT_FALSE(source3());
    EXPECT_EQ(ohci.raised, 2u);
    EXPECT_EQ(ohci.raised_masked, 1u);
}

TEST_F(OhciFixture, PortWrites) {
    struct Row {
        // Must agree with bit 0 of before; it decides whether a reset is expected to raise an
        // event.
        bool connected;
        u32 before;
        u32 value;
        u32 after;
    };
    for (const Row& row : {
             Row{true, 0x00010001, 0x10, 0x00110003},   // reset: enabled, reset change
             Row{false, 0x00000000, 0x10, 0x00000000},  // reset of an empty port
             Row{true, 0x00000001, 0x02, 0x00000003},   // set enable
             Row{false, 0x00000000, 0x02, 0x00000000},  // cannot enable an empty port
             Row{true, 0x00000003, 0x01, 0x00000001},   // clear enable
             Row{true, 0x00000003, 0x04, 0x00000007},   // suspend
             Row{true, 0x00000007, 0x08, 0x00000003},   // resume
             Row{true, 0x00000001, 0x100, 0x00000101},  // power
             Row{true, 0x00000101, 0x200, 0x00000001},  // power off
             Row{true, 0x001F0001, 0x00050000, 0x001A0001},
         }) {
        // A new controller per row keeps raised at 0 or 1. Writing ones to the upper half clears
        // those change bits: in the last row 0x1F with 0x05 written becomes 0x1A.
        Ohci fresh;
        fresh.port_status[1] = row.before;
        fresh.write(Ohci::HcRhPortStatus2, row.value, intc);
        EXPECT_EQ(fresh.read(Ohci::HcRhPortStatus2), row.after) << std::hex << row.before << " " << row.value;
        EXPECT_EQ(fresh.raised, row.value == 0x10 && row.connected ? 1u : 0u);
    }
}

TEST_F(OhciFixture, GlobalPowerAndReset) {
    ohci.write(Ohci::HcRhStatus, 0x00010000, intc);
    EXPECT_EQ(ohci.port_status[0] & 0x100, 0x100u);
    EXPECT_EQ(ohci.port_status[1] & 0x100, 0x100u);
    ohci.write(Ohci::HcRhStatus, 1, intc);
    EXPECT_EQ(ohci.port_status[0] & 0x100, 0u);
    EXPECT_EQ(ohci.port_status[1] & 0x100, 0u);
    EXPECT_EQ(ohci.read(Ohci::HcRhStatus), 0u);

    ohci.write(Ohci::HcControl, 0xBF, intc);
    ohci.write(Ohci::HcInterruptEnable, 0x80000042, intc);
    ohci.write(Ohci::HcDoneHead, 0xA0001000, intc);
    ohci.raise(Ohci::WRITEBACK_DONE_HEAD, intc);
    ASSERT_TRUE(source3());
    // Bit 0 resets the controller within the write: the registers filled above go to zero and the
    // source drops. Of the 0x7 written, 0x4 still reads back.
    ohci.write(Ohci::HcCommandStatus, 0x7, intc);
    EXPECT_EQ(ohci.read(Ohci::HcControl), 0u);
    EXPECT_EQ(ohci.read(Ohci::HcInterruptStatus), 0u);
    EXPECT_EQ(ohci.read(Ohci::HcInterruptEnable), 0u);
    EXPECT_EQ(ohci.read(Ohci::HcDoneHead), 0u);
    EXPECT_EQ(ohci.read(Ohci::HcCommandStatus), 0x4u);
    EXPECT_FALSE(source3());
}

TEST_F(OhciFixture, StoredRegistersAndOutside) {
    // The low eight bits are dropped, which keeps the address on a 256-byte boundary.
    ohci.write(Ohci::HcHCCA, 0xA0012345, intc);
    EXPECT_EQ(ohci.read(Ohci::HcHCCA), 0xA0012300u);
    ohci.write(Ohci::UHCHR, 0x63, intc);  // bus reset while the controller is held: kept
    EXPECT_EQ(ohci.read(Ohci::UHCHR), 0x63u);
    ohci.write(Ohci::UHCHR, 0x61, intc);  // bus reset alone finishes at once
    EXPECT_EQ(ohci.read(Ohci::UHCHR), 0x60u);
    // Reading an undecoded offset also leaves an entry in outside, with value 0; a later write
    // replaces that value.
    EXPECT_EQ(ohci.read(0x80), 0u);
    ASSERT_EQ(ohci.outside.count(0x80), 1u);
    EXPECT_EQ(ohci.outside.at(0x80), 0u);
    ohci.write(0x80, 5, intc);
    EXPECT_EQ(ohci.outside.at(0x80), 5u);
    ohci.write(Ohci::HcRevision, 9, intc);
    EXPECT_EQ(ohci.read(Ohci::HcRevision), 0x10u);
    EXPECT_EQ(ohci.outside.at(Ohci::HcRevision), 9u);
}

TEST(OhciSoc, ReachedThroughTheSocWindow) {
    Pxa270 soc(63'000'000);
    EXPECT_EQ(soc.read32(0x4C000048), 0x102u);
    soc.write32(0x4C000018, 0xA0100000);
    EXPECT_EQ(soc.ohci.hcca, 0xA0100000u);
    EXPECT_TRUE(soc.unimplemented.empty());
}

}  // namespace
}  // namespace pxa270
