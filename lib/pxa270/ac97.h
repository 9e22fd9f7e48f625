#pragma once

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "pxa270/intc.h"
#include "pxa270/types.h"

namespace pxa270 {

// The AC97 controller and the one codec on its link (vendor code 0x4144 0x5300). What the
// guest writes to the PCM out data register is queued for the run loop to take after each
// batch of cycles. The codec consumes frames in guest time at its DAC rate; `owed` counts the
// frames it has consumed that DMA has not yet delivered, and DMA into the PCM out register may
// deliver no more than that, so the machine's sound comes out at its own speed.
struct Ac97 {
    static constexpr u32 POCR = 0x00;
    static constexpr u32 PICR = 0x04;
    static constexpr u32 MCCR = 0x08;
    static constexpr u32 GCR = 0x0C;
    static constexpr u32 POSR = 0x10;
    static constexpr u32 PISR = 0x14;
    static constexpr u32 MCSR = 0x18;
    static constexpr u32 GSR = 0x1C;
    static constexpr u32 CAR = 0x20;
    static constexpr u32 PCDR = 0x40;
    static constexpr u32 CODEC_FIRST = 0x200;  // primary codec registers, one per 4 bytes
    static constexpr u32 CODEC_LAST = 0x2FF;

    static constexpr u32 PCDR_ADDRESS = 0x40500040;  // where DMA delivers PCM words

    // GCR bits.
    static constexpr u32 GCR_GIE = 1u << 0;
    static constexpr u32 GCR_COLD_RST = 1u << 1;
    static constexpr u32 GCR_WARM_RST = 1u << 2;
    static constexpr u32 GCR_ACLINK_OFF = 1u << 3;
    static constexpr u32 GCR_SDONE_IE = 1u << 18;
    static constexpr u32 GCR_CDONE_IE = 1u << 19;
    // GSR bits.
    static constexpr u32 GSR_ACOFFD = 1u << 3;
    static constexpr u32 GSR_PCR = 1u << 8;  // primary codec ready
    static constexpr u32 GSR_SDONE = 1u << 18;
    static constexpr u32 GSR_CDONE = 1u << 19;

    // Codec registers (AC97 numbering).
    static constexpr u32 REG_RESET = 0x00;
    static constexpr u32 REG_MASTER_VOLUME = 0x02;
    static constexpr u32 REG_PC_BEEP = 0x0A;
    static constexpr u32 REG_PCM_OUT_VOLUME = 0x18;
    static constexpr u32 REG_POWERDOWN = 0x26;
    static constexpr u32 REG_EXTENDED_ID = 0x28;
    static constexpr u32 REG_EXTENDED_CONTROL = 0x2A;
    static constexpr u32 REG_FRONT_DAC_RATE = 0x2C;
    static constexpr u32 REG_VENDOR_ID1 = 0x7C;
    static constexpr u32 REG_VENDOR_ID2 = 0x7E;
    static constexpr u16 VENDOR_ID1 = 0x4144;
    static constexpr u16 VENDOR_ID2 = 0x5300;
    static constexpr u16 POWERDOWN_READY = 0x000F;  // ADC, DAC, analogue and reference ready
    static constexpr u16 VARIABLE_RATE = 0x0001;

    static constexpr u32 default_rate = 48000;
    static constexpr u32 lowest_rate = 4000;
    static constexpr u64 most_owed = 4096;
    static constexpr std::size_t control_log_limit = 64;
    static constexpr std::size_t codec_log_limit = 96;
    static constexpr unsigned codec_register_count = 64;

    // clock_hz is the guest clock; a clock of 0 is raised to 1 so that it can divide.
    explicit Ac97(u64 clock_hz);

    std::vector<u32> pcm;                          // PCM words not yet taken: left sample in bits 0-15, right in 16-31
    std::vector<std::pair<u32, u32>> control_log;  // (value written to GCR, GSR before the write)
    std::vector<std::pair<u32, u16>> codec_log;    // (codec register, value)
    std::array<u16, codec_register_count> codec{};
    u64 owed = 0;
    u64 owed_accumulator = 0;  // cycles x rate not yet turned into frames
    u64 clock_hz;
    u32 pocr = 0;
    u32 picr = 0;
    u32 mccr = 0;
    u32 gcr = 0;
    u32 posr = 0;
    u32 pisr = 0;
    u32 mcsr = 0;
    u32 gsr = 0;
    u32 car = 0;
    bool link = false;

    // Back to the state at power-on (the guest clock stays).
    void reset();

    u32 read(u32 offset, Intc& intc);
    void write(u32 offset, u32 value, Intc& intc);

    // Grows `owed` by the frames the codec consumed in `cycles`. Inline: the board ticks every
    // few hundred cycles and most ticks only add to the accumulator.
    void tick(u32 cycles) {
        owed_accumulator += u64{cycles} * sample_rate();
        if (owed_accumulator < clock_hz) return;
        owed = std::min(most_owed, owed + owed_accumulator / clock_hz);
        owed_accumulator %= clock_hz;
    }

    // The codec's DAC rate when variable-rate audio is on and the rate is one it can play;
    // 48 000 otherwise.
    u32 sample_rate() const {
        if (!(codec[REG_EXTENDED_CONTROL / 2] & VARIABLE_RATE)) return default_rate;
        const u32 rate = codec[REG_FRONT_DAC_RATE / 2];
        return rate >= lowest_rate && rate <= default_rate ? rate : default_rate;
    }

    // Moves the queued PCM words out, leaving the queue empty.
    std::vector<u32> take_pcm() { return std::exchange(pcm, {}); }

    u16 codec_read(u32 reg);
    void codec_write(u32 reg, u16 value);
    void refresh_interrupt(Intc& intc) const;

private:
    void write_gcr(u32 value);
};

}  // namespace pxa270
