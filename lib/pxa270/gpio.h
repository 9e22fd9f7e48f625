#pragma once

#include <array>

#include "pxa270/intc.h"
#include "pxa270/types.h"

namespace pxa270 {

// General-purpose I/O: 128 pins in four banks of 32, with edge detection raising
// sources 8, 9 and 10.
struct Gpio {
    static constexpr unsigned bank_count = 4;
    static constexpr unsigned pin_count = 128;

    // Banks 0-2 sit at consecutive words; bank 3 was added later at 0x100 above bank 0.
    static constexpr u32 GPLR0 = 0x00, GPLR1 = 0x04, GPLR2 = 0x08, GPLR3 = 0x100;
    static constexpr u32 GPDR0 = 0x0C, GPDR1 = 0x10, GPDR2 = 0x14, GPDR3 = 0x10C;
    static constexpr u32 GPSR0 = 0x18, GPSR1 = 0x1C, GPSR2 = 0x20, GPSR3 = 0x118;
    static constexpr u32 GPCR0 = 0x24, GPCR1 = 0x28, GPCR2 = 0x2C, GPCR3 = 0x124;
    static constexpr u32 GRER0 = 0x30, GRER1 = 0x34, GRER2 = 0x38, GRER3 = 0x130;
    static constexpr u32 GFER0 = 0x3C, GFER1 = 0x40, GFER2 = 0x44, GFER3 = 0x13C;
    static constexpr u32 GEDR0 = 0x48, GEDR1 = 0x4C, GEDR2 = 0x50, GEDR3 = 0x148;
    static constexpr u32 GAFR0_L = 0x54;  // eight words up to GAFR3_U
    static constexpr u32 GAFR3_U = 0x70;

    std::array<u32, bank_count> latch{};  // output latch (GPSR sets, GPCR clears)
    std::array<u32, bank_count> gpdr{};   // direction, 1 = output
    std::array<u32, bank_count> input{};  // level applied from outside
    std::array<u32, bank_count> grer{};
    std::array<u32, bank_count> gfer{};
    std::array<u32, bank_count> gedr{};
    std::array<u32, 8> gafr{};  // written and never used
    // Per pin: pc of the guest write that first enabled an edge on it, 0 if never armed.
    std::array<u32, pin_count> armed_from{};
    u32 last_write_pc = 0;  // set by the owner before each write

    u32 read(u32 offset) const;
    void write(u32 offset, u32 value, Intc& intc);

    // Drives an input pin from outside; records an edge when armed. Pins >= 128 are ignored.
    // The board re-drives some pins every tick, mostly to the level they already have, which
    // changes nothing: that test stays inline.
    void set_input(unsigned pin, bool high, Intc& intc) {
        if (input_high(pin) == high) return;  // pins past the last read low and change nothing
        change_input(pin, high, intc);
    }
    // The level applied from outside, whatever the pin's direction.
    bool input_high(unsigned pin) const { return pin_bit(input, pin); }
    // set_input without the inline test: applies the level, recording an edge when armed.
    void change_input(unsigned pin, bool high, Intc& intc);
    void refresh_interrupts(Intc& intc) const;
    // Remembers where each pin of the bank that `value` enables, and that had no edge
    // enabled, was first armed.
    void arm(unsigned bank, u32 value);

    // For the board (e.g. the 1-Wire pin, asked every tick): a pin's direction and output latch.
    bool is_output(unsigned pin) const { return pin_bit(gpdr, pin); }
    bool latch_high(unsigned pin) const { return pin_bit(latch, pin); }
    // What GPLR shows for the pin: the latch for outputs, the input level otherwise.
    bool level(unsigned pin) const {
        if (pin >= pin_count) return false;
        return is_output(pin) ? latch_high(pin) : input_high(pin);
    }

private:
    // A pin's bit in one of the per-bank registers; false for pins past the last.
    static bool pin_bit(const std::array<u32, bank_count>& banks, unsigned pin) {
        return pin < pin_count && ((banks[pin / 32] >> (pin % 32)) & 1);
    }
};

}  // namespace pxa270
