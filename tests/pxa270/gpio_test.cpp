/*
 * Checks the GPIO register model together with an interrupt controller that each test supplies.
 * Register writes and set_input calls change the pin state, recorded edges collect in gedr, and
 * those bits drive the controller's gpio0, gpio1 and gpio_x sources. The Intc is passed into write
 * and set_input because an edge or an acknowledgement can change what is pending. Tests reach the
 * state both through register reads and through the public arrays, so a case can be set up on one
 * side and checked on the other.
 */
#include "pxa270/gpio.h"

#include <gtest/gtest.h>

#include <vector>

namespace pxa270 {
namespace {

// GoogleTest builds a new fixture object for each test, so no pin state or pending source carries
// over from one test to the next.
struct GpioFixture : ::testing::Test {
    Intc intc;
    Gpio gpio;

    bool source8() const { return intc.is_pending(source::gpio0); }
    bool source9() const { return intc.is_pending(source::gpio1); }
    bool source10() const { return intc.is_pending(source::gpio_x); }
};

struct EdgeCase {
    const char* name;
    bool start_high;
    bool rising;
    bool falling;
    std::vector<bool> levels;  // driven in order after arming
    bool edge_recorded;
};

class GpioEdgeTable : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(GpioEdgeTable, OnlyArmedInputChangesMakeEdges) {
    const EdgeCase& c = GetParam();
    Intc intc;
    Gpio gpio;
    // The starting level is driven before either enable is set, so reaching it cannot record an
    // edge.
    gpio.set_input(22, c.start_high, intc);
    if (c.rising) gpio.write(Gpio::GRER0, 1u << 22, intc);
    if (c.falling) gpio.write(Gpio::GFER0, 1u << 22, intc);
    for (bool level : c.levels) gpio.set_input(22, level, intc);
    // Pin 22 has no source of its own, so its edge has to show up on the shared gpio_x source.
    EXPECT_EQ(gpio.gedr[0], c.edge_recorded ? 1u << 22 : 0u);
    EXPECT_EQ(intc.is_pending(source::gpio_x), c.edge_recorded);
    // The pin stays an input, so GPLR0 follows the last level driven, or the starting level if the
    // list is empty.
    EXPECT_EQ(gpio.read(Gpio::GPLR0),
              c.levels.empty() ? (c.start_high ? 1u << 22 : 0u) : (c.levels.back() ? 1u << 22 : 0u));
}

INSTANTIATE_TEST_SUITE_P(Cases, GpioEdgeTable,
                         ::testing::Values(EdgeCase{"same_level_high", true, true, false, {true}, false},
                                           EdgeCase{"low_then_high_rising", true, true, false, {false, true}, true},
                                           EdgeCase{"fall_without_falling_enable", true, true, false, {false}, false},
                                           EdgeCase{"fall_with_falling_enable", true, false, true, {false}, true},
                                           EdgeCase{"same_level_low", false, false, true, {false, false}, false},
                                           EdgeCase{"rise_with_only_falling_enable", false, false, true, {true}, false},
                                           EdgeCase{"disarmed_pin", false, false, false, {true, false, true}, false},
                                           EdgeCase{"both_edges", false, true, true, {true}, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(GpioFixture, OutputLatchShowsOnOutputPinsAndMakesNoEdge) {
    gpio.set_input(5, false, intc);
    // Both edges are armed so that a latch change mistaken for an input change would show up in
    // gedr.
    gpio.write(Gpio::GRER0, 1u << 5, intc);
    gpio.write(Gpio::GFER0, 1u << 5, intc);
    gpio.write(Gpio::GPDR0, 1u << 5, intc);
    gpio.write(Gpio::GPSR0, 1u << 5, intc);
    EXPECT_EQ(gpio.read(Gpio::GPLR0), 1u << 5);
    EXPECT_TRUE(gpio.level(5));
    gpio.write(Gpio::GPCR0, 1u << 5, intc);
    EXPECT_EQ(gpio.read(Gpio::GPLR0), 0u);
    gpio.set_input(5, true, intc);  // the input level is hidden while the pin drives
    EXPECT_EQ(gpio.read(Gpio::GPLR0), 0u);
    EXPECT_EQ(gpio.gedr[0], 1u << 5);  // ...but it still changed, and was armed
    // The input's edge is acknowledged first, so the zero at the end shows that the latch going
    // high and low again recorded nothing.
    gpio.write(Gpio::GEDR0, 1u << 5, intc);
    gpio.write(Gpio::GPSR0, 1u << 5, intc);
    gpio.write(Gpio::GPCR0, 1u << 5, intc);
    EXPECT_EQ(gpio.gedr[0], 0u);
}

TEST_F(GpioFixture, GplrMixesLatchAndInputByDirection) {
    gpio.input[1] = 0xFF00FF00;
    gpio.latch[1] = 0x0F0F0F0F;
    gpio.gpdr[1] = 0xFFFF0000;
    // A direction bit of 1 selects the latch and 0 the input: the upper half gives 0x0F0F from the
    // latch, the lower half 0xFF00 from the input.
    EXPECT_EQ(gpio.read(Gpio::GPLR1), 0x0F0FFF00u);
}

TEST_F(GpioFixture, AcknowledgingOneEdgeClearsOnlyIt) {
    gpio.gedr[0] = (1u << 3) | 1u;
    // Setting gedr directly bypasses write and set_input, so the sources must be brought in line
    // by hand.
    gpio.refresh_interrupts(intc);
    EXPECT_TRUE(source8());
    EXPECT_TRUE(source10());
    // Writing a one clears that edge bit. Bit 3 was the last one feeding gpio_x, so that source
    // drops while bit 0 keeps gpio0 pending.
    gpio.write(Gpio::GEDR0, 1u << 3, intc);
    EXPECT_EQ(gpio.gedr[0], 1u);
    EXPECT_FALSE(source10());
    EXPECT_TRUE(source8());
}

TEST_F(GpioFixture, EdgeBitsMapOntoTheThreeSources) {
    struct Case {
        unsigned pin;
        bool s8, s9, s10;
    };
    for (const Case c : {Case{0, true, false, false}, Case{1, false, true, false}, Case{2, false, false, true},
                         Case{31, false, false, true}, Case{32, false, false, true}, Case{127, false, false, true}}) {
        Intc fresh_intc;
        Gpio fresh;
        // Banks 0 to 2 sit four bytes apart but bank 3 sits 0x100 above bank 0. Pin 32 arms bit 0
        // at +4 and pin 127 arms bit 31 at +0x100. Pin 32 shows that bit 0 of a later bank does
        // not count as pin 0.
        fresh.write(Gpio::GRER0 + (c.pin / 32 == 3 ? 0x100 : 4 * (c.pin / 32)), 1u << (c.pin % 32), fresh_intc);
        fresh.set_input(c.pin, true, fresh_intc);
        EXPECT_EQ(fresh_intc.is_pending(8), c.s8) << c.pin;
        EXPECT_EQ(fresh_intc.is_pending(9), c.s9) << c.pin;
        EXPECT_EQ(fresh_intc.is_pending(10), c.s10) << c.pin;
    }
}

TEST_F(GpioFixture, ArmedFromKeepsTheFirstArmingPc) {
    gpio.last_write_pc = 0xA0012345;
    // 0x800 is bit 11, so this write arms pin 11.
    gpio.write(Gpio::GFER0, 0x00000800, intc);
    EXPECT_EQ(gpio.armed_from[11], 0xA0012345u);
    gpio.last_write_pc = 0xA0020000;
    gpio.write(Gpio::GRER0, 0x00000800, intc);
    EXPECT_EQ(gpio.armed_from[11], 0xA0012345u);
    gpio.write(Gpio::GRER0, 0, intc);
    gpio.write(Gpio::GFER0, 0, intc);
    // last_write_pc is still 0xA0020000 here, yet the first recorded address must survive a full
    // disarm.
    gpio.write(Gpio::GRER0, 0x00000800, intc);  // disarmed and armed again
    EXPECT_EQ(gpio.armed_from[11], 0xA0012345u);
    // Bit 2 of bank 3 is pin 3 * 32 + 2 = 98, which had no record yet and so takes the current
    // address.
    gpio.write(Gpio::GRER3, 0x00000004, intc);
    EXPECT_EQ(gpio.armed_from[98], 0xA0020000u);
    for (unsigned pin = 0; pin < Gpio::pin_count; ++pin) {
        if (pin == 11 || pin == 98) continue;
        EXPECT_EQ(gpio.armed_from[pin], 0u) << pin;
    }
}

TEST_F(GpioFixture, BankedRegistersSitAtTheirOffsets) {
    struct Case {
        u32 offset;
        // A pointer to member lets one table name the array behind each register.
        std::array<u32, 4> Gpio::*field;
        unsigned bank;
    };
    for (const Case c :
         {Case{Gpio::GPDR0, &Gpio::gpdr, 0}, Case{Gpio::GPDR2, &Gpio::gpdr, 2}, Case{Gpio::GPDR3, &Gpio::gpdr, 3},
          Case{Gpio::GRER1, &Gpio::grer, 1}, Case{Gpio::GRER3, &Gpio::grer, 3}, Case{Gpio::GFER2, &Gpio::gfer, 2},
          Case{Gpio::GFER3, &Gpio::gfer, 3}, Case{Gpio::GPSR3, &Gpio::latch, 3}, Case{Gpio::GPSR1, &Gpio::latch, 1}}) {
        Intc fresh_intc;
        Gpio fresh;
        // The top and bottom bits catch a shifted or truncated value. The latch starts at zero, so
        // a set through GPSR reads back as exactly the value written.
        fresh.write(c.offset, 0x80000001, fresh_intc);
        EXPECT_EQ((fresh.*c.field)[c.bank], 0x80000001u) << std::hex << c.offset;
        EXPECT_EQ(fresh.read(c.offset), 0x80000001u) << std::hex << c.offset;
    }
    gpio.latch[3] = 0xFF;
    gpio.write(Gpio::GPCR3, 0x0F, intc);
    EXPECT_EQ(gpio.read(Gpio::GPCR3), 0xF0u);
    gpio.gedr[2] = 0xF;
    gpio.write(Gpio::GEDR2, 0x5, intc);
    EXPECT_EQ(gpio.read(Gpio::GEDR2), 0xAu);
    gpio.gedr[3] = 0x1;
    EXPECT_EQ(gpio.read(Gpio::GEDR3), 0x1u);
    gpio.input[3] = 0x10;
    EXPECT_EQ(gpio.read(Gpio::GPLR3), 0x10u);
}

TEST_F(GpioFixture, DroppedAndStorageOnlyOffsets) {
    gpio.write(Gpio::GPLR0, 0xFFFFFFFF, intc);
    EXPECT_EQ(gpio.input[0] | gpio.latch[0], 0u);
    gpio.write(Gpio::GAFR0_L, 0xFFFFFFFF, intc);
    // Each bank has a lower and an upper word in gafr, so the upper word of bank 3 lands at index
    // 3 * 2 + 1 = 7.
    gpio.write(Gpio::GAFR3_U, 0x12345678, intc);
    EXPECT_EQ(gpio.read(Gpio::GAFR0_L), 0u);
    EXPECT_EQ(gpio.gafr[0], 0xFFFFFFFFu);
    EXPECT_EQ(gpio.gafr[7], 0x12345678u);
    gpio.write(0x200, 0xFFFFFFFF, intc);
    EXPECT_EQ(gpio.read(0x200), 0u);
}

TEST_F(GpioFixture, PinsBeyondTheBlockAreIgnored) {
    // Every pin is armed for rising edges, so an out-of-range pin that wrapped onto a real one
    // would leave a bit in gedr. Pin 128 is the first past the four banks of 32.
    gpio.grer = {~0u, ~0u, ~0u, ~0u};
    gpio.set_input(200, true, intc);
    gpio.set_input(128, true, intc);
    EXPECT_EQ(gpio.input, (std::array<u32, 4>{}));
    EXPECT_EQ(gpio.gedr, (std::array<u32, 4>{}));
    EXPECT_FALSE(gpio.is_output(200));
    EXPECT_FALSE(gpio.level(200));
}

TEST_F(GpioFixture, BoardSeesDirectionAndLatchOfAPin) {
    EXPECT_FALSE(gpio.is_output(22));
    gpio.write(Gpio::GPDR0, 1u << 22, intc);
    gpio.write(Gpio::GPSR0, 1u << 22, intc);
    EXPECT_TRUE(gpio.is_output(22));
    EXPECT_TRUE(gpio.latch_high(22));
    gpio.write(Gpio::GPCR0, 1u << 22, intc);
    EXPECT_FALSE(gpio.latch_high(22));
    // Bit 7 of bank 3 is pin 96 + 7 = 103.
    gpio.write(Gpio::GPDR3, 1u << 7, intc);
    EXPECT_TRUE(gpio.is_output(103));
}

}  // namespace
}  // namespace pxa270
