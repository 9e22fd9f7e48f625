/*
 * Exercises the whole SoC through read32, write32 and tick at guest physical addresses, checking
 * that accesses reach the right block and that blocks share the interrupt controller. Accesses to
 * blocks without a model read zero and are recorded per address in unimplemented. Callers set
 * current_pc before an access, since the access record, the UARTs and the GPIO block take their
 * stamps from it. The final tests follow guest time from tick to the interrupt lines.
 */
#include "pxa270/pxa270.h"

#include <gtest/gtest.h>

namespace pxa270 {
namespace {

constexpr u64 mhz63 = 63'000'000;

struct SocFixture : ::testing::Test {
    Pxa270 soc{mhz63};
};

TEST_F(SocFixture, BlocksWithoutAModelAreRecordedAndReadZero) {
    soc.current_pc = 0x80001234;
    EXPECT_EQ(soc.read32(0x44000000), 0u);
    soc.current_pc = 0x80005678;
    soc.write32(0x40B00000, 7);
    ASSERT_EQ(soc.unimplemented.size(), 2u);
    const AccessStat& lcd = soc.unimplemented.at(0x44000000);
    EXPECT_EQ(lcd.reads, 1u);
    EXPECT_EQ(lcd.writes, 0u);
    EXPECT_EQ(lcd.first_pc, 0x80001234u);
    EXPECT_EQ(lcd.last_value, 0u);
    const AccessStat& other = soc.unimplemented.at(0x40B00000);
    EXPECT_EQ(other.reads, 0u);
    EXPECT_EQ(other.writes, 1u);
    EXPECT_EQ(other.first_pc, 0x80005678u);
    EXPECT_EQ(other.last_value, 7u);
}

// The record is bounded like the board's: a guest polling one register for hours or sweeping
// unmodelled space must not wrap a count or exhaust the host's memory.
TEST_F(SocFixture, RecordIsBoundedInCountsAndAddresses) {
    // Creates the entry first, so that its count can be preset to the maximum below. The next
    // write must hold the count there but still update last_value.
    soc.write32(0x40B00000, 1);
    soc.unimplemented.at(0x40B00000).writes = 0xFFFFFFFF;
    soc.write32(0x40B00000, 2);
    EXPECT_EQ(soc.unimplemented.at(0x40B00000).writes, 0xFFFFFFFFu);
    EXPECT_EQ(soc.unimplemented.at(0x40B00000).last_value, 2u);

    // Fills the map to its limit directly. The keys rise from 0x44000004 and lie above the entry
    // already present, so the end is the right hint and each insertion is cheap.
    for (u32 i = 1; soc.unimplemented.size() < kAccessLogLimit; ++i)
        soc.unimplemented.emplace_hint(soc.unimplemented.end(), 0x44000000 + 4 * i, AccessStat{});
    // With the map full, a new address still reads zero but gets no entry.
    EXPECT_EQ(soc.read32(0x40C00000), 0u);
    EXPECT_EQ(soc.unimplemented.count(0x40C00000), 0u);
    soc.read32(0x44000004);  // an address already recorded still counts
    EXPECT_EQ(soc.unimplemented.at(0x44000004).reads, 1u);
}

TEST_F(SocFixture, RecordKeepsFirstPcAndLastValue) {
    soc.current_pc = 0x100;
    soc.write32(0x40C00010, 1);
    soc.current_pc = 0x200;
    soc.write32(0x40C00010, 2);
    // Reads raise their own count but leave last_value at the last value written.
    soc.read32(0x40C00010);
    soc.read32(0x40C00010);
    const AccessStat& stat = soc.unimplemented.at(0x40C00010);
    EXPECT_EQ(stat.reads, 2u);
    EXPECT_EQ(stat.writes, 2u);
    EXPECT_EQ(stat.first_pc, 0x100u);
    EXPECT_EQ(stat.last_value, 2u);
}

TEST_F(SocFixture, EveryUnmodelledBlockIsRecordedAtItsFullAddress) {
    // The offsets differ from block to block, and each address is written with itself as the
    // value. A record filed under a block base or a wrong key would show up as a missing or
    // mismatched entry.
    const u32 addresses[] = {0x40400000, 0x40600004, 0x40800008, 0x40B0000C, 0x40C00010,
                             0x41000014, 0x41200018, 0x4140001C, 0x420FFFFC, 0x440FFFF0};
    for (u32 address : addresses) {
        EXPECT_EQ(soc.read32(address), 0u);
        soc.write32(address, address);
    }
    ASSERT_EQ(soc.unimplemented.size(), std::size(addresses));
    for (u32 address : addresses) {
        EXPECT_EQ(soc.unimplemented.at(address).reads, 1u) << std::hex << address;
        EXPECT_EQ(soc.unimplemented.at(address).last_value, address) << std::hex << address;
    }
}

TEST_F(SocFixture, PowerManagerResetStatusAndStorage) {
    EXPECT_EQ(soc.read32(0x40F00030), 1u);
    soc.write32(0x40F00030, 1);
    EXPECT_EQ(soc.read32(0x40F00030), 0u);
    soc.write32(0x40F00004, 0x12345678);
    EXPECT_EQ(soc.read32(0x40F00004), 0x12345678u);
    soc.write32(0x40F000FC, 0xCAFE);
    EXPECT_EQ(soc.read32(0x40F000FC), 0xCAFEu);
    // Offsets from 0x100 up do not store, unlike 0xFC above, yet they still belong to the block
    // and so leave no record in unimplemented.
    EXPECT_EQ(soc.read32(0x40F00180), 0u);
    soc.write32(0x40F00100, 5);
    EXPECT_EQ(soc.read32(0x40F00100), 0u);
    EXPECT_TRUE(soc.unimplemented.empty());
}

TEST_F(SocFixture, ResetStatusClearsOnlyTheBitsWritten) {
    // Preset directly, because a register write clears bits rather than setting them. Writing 0x5
    // over 0xF leaves 0xA.
    soc.power.rcsr = 0xF;
    soc.write32(0x40F00030, 0x5);
    EXPECT_EQ(soc.read32(0x40F00030), 0xAu);
}

TEST_F(SocFixture, ClocksManager) {
    EXPECT_EQ(soc.read32(0x41300000), 0x110u);
    EXPECT_EQ(soc.read32(0x4130000C), 0x110u);
    soc.write32(0x41300000, 0x00000161);
    EXPECT_EQ(soc.read32(0x41300000), 0x161u);
    EXPECT_EQ(soc.read32(0x4130000C), 0x161u);
    // This register mirrors the one at 0x41300000 and ignores writes of its own.
    soc.write32(0x4130000C, 0x999);
    EXPECT_EQ(soc.read32(0x4130000C), 0x161u);
    // Setting bit 1 makes bit 0 read as set at once, so a guest that polls for it does not wait.
    // Clearing bit 1 clears both.
    soc.write32(0x41300008, 0x00000002);
    EXPECT_EQ(soc.read32(0x41300008), 0x3u);
    soc.write32(0x41300008, 0x00000000);
    EXPECT_EQ(soc.read32(0x41300008), 0x0u);
    soc.write32(0x41300004, 0xFFFFFFFF);
    EXPECT_EQ(soc.read32(0x41300004), 0xFFFFFFFFu);
    soc.write32(0x41300010, 1);
    EXPECT_EQ(soc.read32(0x41300010), 0u);
    EXPECT_TRUE(soc.unimplemented.empty());
}

TEST_F(SocFixture, MemoryControllerStartsProgrammedAndStoresItsWindow) {
    struct Case {
        u32 address;
        u32 value;
    };
    for (const Case c :
         {Case{0x48000000, 0x03000AC9}, Case{0x48000004, 0x000300A3}, Case{0x48000008, 0x7FF07FF0},
          Case{0x4800000C, 0x7FF07FF0}, Case{0x48000010, 0x7FF07FF0}, Case{0x48000014, 0}, Case{0x480001FC, 0}}) {
        EXPECT_EQ(soc.read32(c.address), c.value) << std::hex << c.address;
    }
    // 0x1FC is the last word shown to store; a write to 0x200 is dropped without being recorded.
    soc.write32(0x480001FC, 0xABCD);
    EXPECT_EQ(soc.read32(0x480001FC), 0xABCDu);
    soc.write32(0x48000200, 1);
    EXPECT_EQ(soc.read32(0x48000200), 0u);
    EXPECT_TRUE(soc.unimplemented.empty());
}

TEST_F(SocFixture, SramWindowRepeatsEvery256KiBLittleEndian) {
    soc.write32(0x5C000004, 0x11223344);
    EXPECT_EQ(soc.read32(0x5C040004), 0x11223344u);
    EXPECT_EQ(soc.read32(0x5C0C0004), 0x11223344u);
    EXPECT_EQ(soc.sram[4], 0x44);
    EXPECT_EQ(soc.sram[7], 0x11);
    // The offset is taken modulo 0x40000, so 0xFFFFC lands on 0x3FFFC, the last word of the
    // memory.
    soc.write32(0x5C0FFFFC, 0xA5A5A5A5);
    EXPECT_EQ(soc.read32(0x5C03FFFC), 0xA5A5A5A5u);
    EXPECT_EQ(soc.sram.size(), 0x40000u);
}

TEST_F(SocFixture, DispatchReachesEachModelledBlock) {
    soc.write32(0x40D00004, 0x00400000);  // ICMR
    EXPECT_EQ(soc.intc.icmr, 0x00400000u);
    soc.write32(0x40A00000, 1234);  // OSMR0
    EXPECT_EQ(soc.ost.osmr[0], 1234u);
    EXPECT_EQ(soc.read32(0x40A00000), 1234u);
    soc.write32(0x40900000, 42);  // RCNR
    EXPECT_EQ(soc.read32(0x40900000), 42u);
    EXPECT_EQ(soc.rtc.writes[0], 1u);
    EXPECT_EQ(soc.rtc.reads[0], 1u);
    soc.write32(0x40E0000C, 0x3);  // GPDR0
    EXPECT_EQ(soc.read32(0x40E0000C), 0x3u);
    // Clears the divisor latch bit, so that the later write to offset 0 is a transmission. This
    // write and the 'f' make up the two counted for this UART.
    soc.write32(0x4010000C, 0x03);
    soc.write32(0x40200000, 'b');
    soc.write32(0x40700000, 's');
    soc.write32(0x40100000, 'f');
    EXPECT_EQ(soc.ffuart.take_output(), std::vector<u8>{'f'});
    EXPECT_EQ(soc.btuart.take_output(), std::vector<u8>{'b'});
    EXPECT_EQ(soc.stuart.take_output(), std::vector<u8>{'s'});
    EXPECT_EQ(soc.ffuart.writes, 2u);
    EXPECT_TRUE(soc.unimplemented.empty());
}

TEST_F(SocFixture, UartsRaiseTheirOwnSources) {
    struct Case {
        u32 base;
        unsigned source;
    };
    for (const Case c : {Case{0x40100000, 22}, Case{0x40200000, 21}, Case{0x40700000, 20}}) {
        Pxa270 fresh{mhz63};
        // Bit 1 of 0x42 enables the transmitter-empty interrupt. Nothing has been sent, so the
        // condition already holds and the source is raised by the write itself.
        fresh.write32(c.base + 0x04, 0x42);
        // Comparing the whole word also proves that no other source was raised, which is why each
        // case needs a new SoC.
        EXPECT_EQ(fresh.intc.pending[0], 1u << c.source) << std::hex << c.base;
    }
}

TEST_F(SocFixture, FirstTransmitterWriteIsStampedWithThePc) {
    soc.current_pc = 0x1000;
    // Bit 7 of 0x83 selects the divisor latch, so the next write to offset 0 sets the rate.
    // Writing 0x03 later selects the transmitter again.
    soc.write32(0x4010000C, 0x83);
    soc.write32(0x40100000, 0x08);  // divisor latch, not a transmission
    EXPECT_EQ(soc.ffuart.first_tx_pc, 0u);
    soc.write32(0x4010000C, 0x03);
    soc.current_pc = 0x2000;
    soc.write32(0x40100000, 'A');
    soc.current_pc = 0x3000;
    soc.write32(0x40100000, 'B');
    EXPECT_EQ(soc.ffuart.first_tx_pc, 0x2000u);
    EXPECT_EQ(soc.btuart.first_tx_pc, 0u);
    soc.current_pc = 0x4000;
    soc.write32(0x40200000, 'C');
    EXPECT_EQ(soc.btuart.first_tx_pc, 0x4000u);
}

// The PC has to be stored before the write is handled, because arming copies it. 0x800 is bit 11:
// its first arming sets armed_from, arming the other edge keeps it, and last_write_pc follows the
// later write.
TEST_F(SocFixture, GpioWritesAreStampedWithThePcBeforeArming) {
    soc.current_pc = 0xA0012345;
    soc.write32(0x40E0003C, 0x00000800);  // GFER0
    EXPECT_EQ(soc.gpio.armed_from[11], 0xA0012345u);
    soc.current_pc = 0xA0000010;
    soc.write32(0x40E00030, 0x00000800);  // GRER0
    EXPECT_EQ(soc.gpio.armed_from[11], 0xA0012345u);
    EXPECT_EQ(soc.gpio.last_write_pc, 0xA0000010u);
}

// A single tick call feeds the same cycles to both the timer and the real-time clock.
TEST_F(SocFixture, TickAdvancesTimerAndClockInGuestTime) {
    soc.write32(0x40900008, 0x8);  // RTSR: HZE
    soc.tick(63'000'000);
    EXPECT_EQ(soc.ost.oscr(), 3'250'000u);
    EXPECT_EQ(soc.rtc.rcnr, 1u);
    EXPECT_EQ(soc.rtc.rtsr & 0x2, 0x2u);
    EXPECT_TRUE(soc.intc.is_pending(source::rtc_hz));
}

TEST_F(SocFixture, TimerMatchReachesTheProcessorLines) {
    soc.write32(0x40D00004, 1u << 26);       // ICMR: match 0 unmasked as IRQ
    soc.write32(0x40A0001C, 1);              // OIER
    soc.write32(0x40A00000, 100);            // OSMR0
    // Integer division gives 19 cycles per count, so this is 3800 cycles, or 196 counts.
    soc.tick(63'000'000 / 3'250'000 * 200);  // well past 100 counts
    EXPECT_TRUE(soc.intc.irq_pending());
    EXPECT_FALSE(soc.intc.fiq_pending());
    // Bit 31 marks a valid IRQ and bits 16 to 21 hold its number, 0x1A or 26. A field of 0x3F
    // means none, as in the lower half for FIQ.
    EXPECT_EQ(soc.read32(0x40D00018), 0x801A003Fu);
    soc.write32(0x40A00014, 1);  // acknowledge
    EXPECT_FALSE(soc.intc.irq_pending());
    EXPECT_EQ(soc.read32(0x40D00018), 0x003F003Fu);
}

}  // namespace
}  // namespace pxa270
