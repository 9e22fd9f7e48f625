/*
 * Models the GPIO block as per-bank register words. A guest access is decoded from its offset into
 * a register kind and a bank, then applied to the latch, direction, edge-enable or edge-detect
 * word. Levels from outside come in through change_input, which sets edge-detect bits for armed
 * pins. The three GPIO interrupt sources are derived from those bits alone, so code that changes
 * them has to call refresh_interrupts afterwards.
 */
#include "pxa270/gpio.h"

namespace pxa270 {

namespace {

enum class Reg { none, gplr, gpdr, gpsr, gpcr, grer, gfer, gedr, gafr };

struct Decoded {
    Reg reg;
    unsigned index;  // bank, or GAFR word
};

Decoded decode(u32 offset) {
    switch (offset) {
    case Gpio::GPLR0: return {Reg::gplr, 0};
    case Gpio::GPLR1: return {Reg::gplr, 1};
    case Gpio::GPLR2: return {Reg::gplr, 2};
    case Gpio::GPLR3: return {Reg::gplr, 3};
    case Gpio::GPDR0: return {Reg::gpdr, 0};
    case Gpio::GPDR1: return {Reg::gpdr, 1};
    case Gpio::GPDR2: return {Reg::gpdr, 2};
    case Gpio::GPDR3: return {Reg::gpdr, 3};
    case Gpio::GPSR0: return {Reg::gpsr, 0};
    case Gpio::GPSR1: return {Reg::gpsr, 1};
    case Gpio::GPSR2: return {Reg::gpsr, 2};
    case Gpio::GPSR3: return {Reg::gpsr, 3};
    case Gpio::GPCR0: return {Reg::gpcr, 0};
    case Gpio::GPCR1: return {Reg::gpcr, 1};
    case Gpio::GPCR2: return {Reg::gpcr, 2};
    case Gpio::GPCR3: return {Reg::gpcr, 3};
    case Gpio::GRER0: return {Reg::grer, 0};
    case Gpio::GRER1: return {Reg::grer, 1};
    case Gpio::GRER2: return {Reg::grer, 2};
    case Gpio::GRER3: return {Reg::grer, 3};
    case Gpio::GFER0: return {Reg::gfer, 0};
    case Gpio::GFER1: return {Reg::gfer, 1};
    case Gpio::GFER2: return {Reg::gfer, 2};
    case Gpio::GFER3: return {Reg::gfer, 3};
    case Gpio::GEDR0: return {Reg::gedr, 0};
    case Gpio::GEDR1: return {Reg::gedr, 1};
    case Gpio::GEDR2: return {Reg::gedr, 2};
    case Gpio::GEDR3: return {Reg::gedr, 3};
    default: break;
    }
    // The last word, 0x70, gives (0x70 - 0x54) / 4 = 7, the top index of the eight-word gafr. An
    // unaligned offset falls through to none.
    if (offset >= Gpio::GAFR0_L && offset <= Gpio::GAFR3_U && offset % 4 == 0) {
        return {Reg::gafr, (offset - Gpio::GAFR0_L) / 4};
    }
    return {Reg::none, 0};
}

u32 pin_mask(unsigned pin) { return 1u << (pin % 32); }

}  // namespace

u32 Gpio::read(u32 offset) const {
    const auto [reg, b] = decode(offset);
    switch (reg) {
    // Selects per bit without a branch: where gpdr is 1 the input cancels out and leaves the
    // latch. Input 0b0011, latch 0b0101 and gpdr 0b0110 give 0b0101.
    case Reg::gplr: return ((input[b] ^ latch[b]) & gpdr[b]) ^ input[b];
    case Reg::gpdr: return gpdr[b];
    case Reg::gpsr:
    case Reg::gpcr: return latch[b];
    case Reg::grer: return grer[b];
    case Reg::gfer: return gfer[b];
    case Reg::gedr: return gedr[b];
    // The alternate functions are kept only so the guest's writes go somewhere.
    case Reg::gafr:
    case Reg::none: return 0;
    }
    return 0;
}

void Gpio::write(u32 offset, u32 value, Intc& intc) {
    const auto [reg, b] = decode(offset);
    switch (reg) {
    case Reg::gpdr: gpdr[b] = value; break;
    case Reg::gpsr: latch[b] |= value; break;
    case Reg::gpcr: latch[b] &= ~value; break;
    case Reg::grer:
        // Has to run before the store: arm compares the value with the old enables, and afterwards
        // no bit would look new.
        arm(b, value);
        grer[b] = value;
        break;
    case Reg::gfer:
        arm(b, value);
        gfer[b] = value;
        break;
    // Writing a 1 clears that edge bit; zeros leave theirs alone, so the guest can acknowledge one
    // pin without losing others.
    case Reg::gedr: gedr[b] &= ~value; break;
    case Reg::gafr: gafr[b] = value; return;
    case Reg::gplr:
    case Reg::none: return;
    }
    refresh_interrupts(intc);
}

void Gpio::arm(unsigned bank, u32 value) {
    // A pin already enabled for either edge is not new, so adding the falling edge to a rising one
    // records nothing.
    const u32 newly_armed = value & ~grer[bank] & ~gfer[bank];
    for (unsigned i = 0; i < 32; ++i) {
        u32& first = armed_from[bank * 32 + i];
        // A recorded pc survives disabling and re-arming the pin, because only a zero entry is
        // filled.
        if ((newly_armed >> i) & 1 && first == 0) first = last_write_pc;
    }
}

void Gpio::change_input(unsigned pin, bool high, Intc& intc) {
    if (pin >= pin_count) return;
    const unsigned b = pin / 32;
    const u32 mask = pin_mask(pin);
    const bool was_high = (input[b] & mask) != 0;
    const u32 old_edges = gedr[b];
    if (high) {
        // Needs a real low-to-high change as well as the enable bit, so repeating a level records
        // no edge.
        if (!was_high && (grer[b] & mask)) gedr[b] |= mask;
        input[b] |= mask;
    } else {
        if (was_high && (gfer[b] & mask)) gedr[b] |= mask;
        input[b] &= ~mask;
    }
    // Every other change of the edge bits refreshes the lines itself.
    if (gedr[b] != old_edges) refresh_interrupts(intc);
}

void Gpio::refresh_interrupts(Intc& intc) const {
    constexpr u32 pin0 = 1u << 0;
    constexpr u32 pin1 = 1u << 1;
    // Pins 2 to 127 share one source, which stays active until the last of their edge bits is
    // cleared.
    const bool others = (gedr[0] & ~(pin0 | pin1)) != 0 || gedr[1] != 0 || gedr[2] != 0 || gedr[3] != 0;
    intc.set_source(source::gpio0, (gedr[0] & pin0) != 0);
    intc.set_source(source::gpio1, (gedr[0] & pin1) != 0);
    intc.set_source(source::gpio_x, others);
}

}  // namespace pxa270
