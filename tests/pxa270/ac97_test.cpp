#include "pxa270/ac97.h"

#include <gtest/gtest.h>

#include "pxa270/pxa270.h"

namespace pxa270 {
namespace {

// Ticks below are counted in cycles of this clock, so kClock / 10 is a tenth of a second.
constexpr u64 kClock = 63'000'000;

// Codec registers have even numbers and are 16 bits wide, and doubling the number gives each a
// 32-bit word of its own. Register 0x26 lands 0x4C past CODEC_FIRST, the offset 0x24C used below.
u32 codec_offset(u32 reg) { return Ac97::CODEC_FIRST + 2 * reg; }

struct Ac97Fixture : ::testing::Test {
    Intc intc;
    Ac97 ac97{kClock};

    void set_rate(u16 extended_control, u16 rate) {
        ac97.write(codec_offset(Ac97::REG_EXTENDED_CONTROL), extended_control, intc);
        ac97.write(codec_offset(Ac97::REG_FRONT_DAC_RATE), rate, intc);
    }
};

TEST_F(Ac97Fixture, CodecStartsWithItsResetValues) {
    EXPECT_FALSE(ac97.link);
    EXPECT_EQ(ac97.read(codec_offset(0x00), intc), 0x0400u);
    EXPECT_EQ(ac97.read(codec_offset(0x0A), intc), 0x8000u);
    EXPECT_EQ(ac97.read(codec_offset(0x26), intc), 0x000Fu);
    EXPECT_EQ(ac97.read(codec_offset(0x28), intc), 0x0001u);
    EXPECT_EQ(ac97.read(codec_offset(0x02), intc), 0u);
    EXPECT_EQ(ac97.owed, 0u);
    EXPECT_EQ(ac97.sample_rate(), 48000u);
}

TEST_F(Ac97Fixture, VendorIdentificationAndStatusDone) {
    EXPECT_EQ(ac97.read(0x2F8, intc), 0x4144u);
    EXPECT_EQ(ac97.gsr & Ac97::GSR_SDONE, Ac97::GSR_SDONE);
    ac97.write(Ac97::GSR, Ac97::GSR_SDONE, intc);
    EXPECT_EQ(ac97.gsr & Ac97::GSR_SDONE, 0u);
    EXPECT_EQ(ac97.read(0x2FC, intc), 0x5300u);
    EXPECT_EQ(ac97.gsr & Ac97::GSR_SDONE, Ac97::GSR_SDONE);
}

TEST_F(Ac97Fixture, PowerdownReadyBitsStaySet) {
    ac97.write(0x24C, 0x0000, intc);
    EXPECT_EQ(ac97.read(0x24C, intc), 0x000Fu);
    ac97.write(0x24C, 0x0300, intc);
    EXPECT_EQ(ac97.read(0x24C, intc), 0x030Fu);
    EXPECT_EQ(ac97.gsr & Ac97::GSR_CDONE, Ac97::GSR_CDONE);
    ASSERT_EQ(ac97.codec_log.size(), 2u);
    EXPECT_EQ(ac97.codec_log[0], (std::pair<u32, u16>{0x26, 0x0000}));  // logged as written
}

TEST_F(Ac97Fixture, LinkComesUpOnResetAndGoesDownWhenSwitchedOff) {
    ac97.write(Ac97::GCR, 0x00000002, intc);
    EXPECT_TRUE(ac97.link);
    EXPECT_EQ(ac97.gsr, Ac97::GSR_PCR);
    ac97.write(Ac97::GCR, 0x00000008, intc);
    EXPECT_FALSE(ac97.link);
    EXPECT_EQ(ac97.gsr, Ac97::GSR_ACOFFD);
    ac97.write(Ac97::GCR, 0x00000004, intc);  // warm reset
    EXPECT_TRUE(ac97.link);
    EXPECT_EQ(ac97.gsr, Ac97::GSR_PCR);
    ac97.write(Ac97::GCR, 0x00000000, intc);  // neither: the link stays as it was
    EXPECT_TRUE(ac97.link);
    ac97.gsr = 0xFFFFFFFF;
    ac97.write(Ac97::GSR, 0xFFFFFFFF, intc);
    EXPECT_EQ(ac97.read(Ac97::GSR, intc), Ac97::GSR_PCR);
    ASSERT_EQ(ac97.control_log.size(), 4u);
    EXPECT_EQ(ac97.control_log[1], (std::pair<u32, u32>{0x00000008, Ac97::GSR_PCR}));
}

TEST_F(Ac97Fixture, ControlLogKeepsTheFirst64WritesAndLaterOnesStillAct) {
    for (int i = 0; i < 64; ++i) ac97.write(Ac97::GCR, 0, intc);
    ac97.write(Ac97::GCR, Ac97::GCR_COLD_RST, intc);
    EXPECT_EQ(ac97.control_log.size(), 64u);
    EXPECT_TRUE(ac97.link);
    EXPECT_EQ(ac97.gcr, Ac97::GCR_COLD_RST);
}

TEST_F(Ac97Fixture, CodecLogKeepsTheFirst96Writes) {
    for (u16 i = 0; i < 100; ++i) ac97.write(codec_offset(0x02), i, intc);
    EXPECT_EQ(ac97.codec_log.size(), 96u);
    EXPECT_EQ(ac97.codec_log.back().second, 95u);
    EXPECT_EQ(ac97.read(codec_offset(0x02), intc), 99u);
}

struct InterruptCase {
    const char* name;
    u32 gcr;
    bool codec_write;
    bool codec_read;
    bool raised;
};

class Ac97Interrupts : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(Ac97Interrupts, RaisedWhenEnabledDoneBitIsSet) {
    const InterruptCase& c = GetParam();
    Intc intc;
    Ac97 ac97{kClock};
    ac97.write(Ac97::GCR, c.gcr, intc);
    if (c.codec_write) ac97.write(codec_offset(0x02), 0x0808, intc);
    if (c.codec_read) ac97.read(codec_offset(0x02), intc);
    EXPECT_EQ(intc.is_pending(source::ac97), c.raised);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Ac97Interrupts,
    ::testing::Values(InterruptCase{"command_done_enabled", 0x00080001, true, false, true},
                      InterruptCase{"command_done_without_global_enable", 0x00080000, true, false, false},
                      InterruptCase{"status_done_enabled", 0x00040001, false, true, true},
                      InterruptCase{"status_done_only_command_enabled", 0x00080001, false, true, false},
                      InterruptCase{"command_done_only_status_enabled", 0x00040001, true, false, false},
                      InterruptCase{"nothing_done", 0x000C0001, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ac97Fixture, ClearingCommandDoneLowersTheInterrupt) {
    ac97.write(Ac97::GCR, 0x00080001, intc);
    ac97.write(codec_offset(0x18), 0x0808, intc);
    EXPECT_TRUE(intc.is_pending(source::ac97));
    ac97.write(Ac97::GSR, 0x00080000, intc);
    EXPECT_FALSE(intc.is_pending(source::ac97));
}

TEST_F(Ac97Fixture, ControllerRegistersReadBack) {
    const u32 offsets[] = {Ac97::POCR, Ac97::PICR, Ac97::MCCR, Ac97::POSR, Ac97::PISR, Ac97::MCSR};
    u32 value = 0x11;
    for (u32 offset : offsets) {
        ac97.write(offset, value, intc);
        EXPECT_EQ(ac97.read(offset, intc), value);
        value += 0x11;
    }
    ac97.write(Ac97::CAR, 0xFFFFFFFF, intc);
    EXPECT_EQ(ac97.read(Ac97::CAR, intc), 0xFFFFFFFEu);
    for (u32 offset : {0x24u, 0x60u, 0x100u, 0x300u}) {
        ac97.write(offset, 0x1234, intc);
        EXPECT_EQ(ac97.read(offset, intc), 0u) << offset;
    }
}

TEST_F(Ac97Fixture, PcmWordsQueueUntilTaken) {
    ac97.write(Ac97::PCDR, 0x7FFF8000, intc);
    ac97.write(Ac97::PCDR, 0x00010002, intc);
    EXPECT_EQ(ac97.read(Ac97::PCDR, intc), 0u);
    EXPECT_EQ(ac97.take_pcm(), (std::vector<u32>{0x7FFF8000, 0x00010002}));
    EXPECT_TRUE(ac97.pcm.empty());
    EXPECT_EQ(ac97.owed, 0u);  // direct writes are not paced
}

struct RateCase {
    const char* name;
    u16 extended_control;
    u16 rate;
    u32 used;
};

class Ac97Rates : public ::testing::TestWithParam<RateCase> {};

TEST_P(Ac97Rates, VariableRateWithinRangeOr48000) {
    const RateCase& c = GetParam();
    Intc intc;
    Ac97 ac97{kClock};
    ac97.write(codec_offset(Ac97::REG_EXTENDED_CONTROL), c.extended_control, intc);
    ac97.write(codec_offset(Ac97::REG_FRONT_DAC_RATE), c.rate, intc);
    EXPECT_EQ(ac97.sample_rate(), c.used);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Ac97Rates,
    ::testing::Values(RateCase{"variable_22050", 1, 22050, 22050}, RateCase{"variable_lowest", 1, 4000, 4000},
                      RateCase{"variable_highest", 1, 48000, 48000}, RateCase{"variable_too_low", 1, 3999, 48000},
                      RateCase{"variable_3000", 1, 3000, 48000}, RateCase{"variable_too_high", 1, 48001, 48000},
                      RateCase{"fixed_rate_ignores_register", 0, 22050, 48000},
                      RateCase{"other_bits_without_variable", 0xFFFE, 8000, 48000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Ac97Fixture, OneGuestSecondOwesTheRateButNoMoreThan4096Frames) {
    set_rate(1, 22050);
    ac97.tick(kClock / 10);
    EXPECT_EQ(ac97.owed, 2205u);
    ac97.owed = 0;
    ac97.tick(kClock);
    EXPECT_EQ(ac97.owed, 4096u);
    EXPECT_EQ(ac97.owed_accumulator, 0u);
}

TEST_F(Ac97Fixture, FramesAccumulateExactlyAcrossSmallTicks) {
    set_rate(1, 22050);
    u64 total = 0;
    for (int i = 0; i < 100'000; ++i) {  // 12.8 M cycles in batches of 128
        ac97.tick(128);
        total += ac97.owed;
        ac97.owed = 0;
    }
    EXPECT_EQ(total, 12'800'000ull * 22050 / kClock);
    EXPECT_EQ(ac97.owed_accumulator, 12'800'000ull * 22050 % kClock);
}

TEST_F(Ac97Fixture, ARateChangeTakesEffectAtTheNextTick) {
    set_rate(1, 8000);
    ac97.tick(kClock / 1000);
    EXPECT_EQ(ac97.owed, 8u);
    set_rate(1, 3000);  // out of range: 48 000
    ac97.tick(kClock / 1000);
    EXPECT_EQ(ac97.owed, 56u);
}

TEST(Ac97InSoc, TheSocTickPacesTheCodecAndTheWindowReachesIt) {
    Pxa270 soc(kClock);
    soc.write32(0x40500000 + codec_offset(0x2A), 1);
    soc.write32(0x40500000 + codec_offset(0x2C), 22050);
    soc.tick(kClock / 10);
    EXPECT_EQ(soc.ac97.owed, 2205u);
    EXPECT_EQ(soc.read32(0x405002F8), 0x4144u);
    soc.write32(0x40500040, 0x12345678);
    EXPECT_EQ(soc.ac97.pcm.size(), 1u);
    EXPECT_TRUE(soc.unimplemented.empty());
    soc.ac97.reset();
    EXPECT_TRUE(soc.ac97.pcm.empty());
    EXPECT_EQ(soc.ac97.owed, 0u);
    EXPECT_EQ(soc.ac97.sample_rate(), 48000u);
    EXPECT_EQ(soc.ac97.codec[0x26 / 2], 0x000Fu);
}

}  // namespace
}  // namespace pxa270
