#pragma once

#include <array>
#include <vector>

#include "pxa270/types.h"

namespace pxa270 {

// Interrupt source numbers (bit numbers in the pending words).
namespace source {
inline constexpr unsigned usb_host1 = 3;
inline constexpr unsigned gpio0 = 8;
inline constexpr unsigned gpio1 = 9;
inline constexpr unsigned gpio_x = 10;  // GPIO 2-127
inline constexpr unsigned ac97 = 14;
inline constexpr unsigned i2c = 18;
inline constexpr unsigned stuart = 20;
inline constexpr unsigned btuart = 21;
inline constexpr unsigned ffuart = 22;
inline constexpr unsigned mmc = 23;
inline constexpr unsigned dma = 25;
inline constexpr unsigned ost_match0 = 26;  // matches 1-3 follow
inline constexpr unsigned rtc_hz = 30;
inline constexpr unsigned rtc_alarm = 31;
inline constexpr unsigned count = 64;
}  // namespace source

// The interrupt controller. Devices set and clear their own pending bits; the controller
// only masks, classifies (IRQ or FIQ) and prioritises.
struct Intc {
    static constexpr u32 ICIP = 0x00;
    static constexpr u32 ICMR = 0x04;
    static constexpr u32 ICLR = 0x08;
    static constexpr u32 ICFP = 0x0C;
    static constexpr u32 ICPR = 0x10;
    static constexpr u32 ICCR = 0x14;
    static constexpr u32 ICHP = 0x18;
    static constexpr u32 IPR0 = 0x1C;  // IPR0-IPR31 up to 0x98
    static constexpr u32 IPR31 = 0x98;
    static constexpr u32 ICIP2 = 0x9C;
    static constexpr u32 ICMR2 = 0xA0;
    static constexpr u32 ICLR2 = 0xA4;
    static constexpr u32 ICFP2 = 0xA8;
    static constexpr u32 ICPR2 = 0xAC;
    static constexpr u32 IPR32 = 0xB0;  // IPR32-IPR39 up to 0xCC
    static constexpr u32 IPR39 = 0xCC;

    static constexpr unsigned priority_count = 40;
    static constexpr u32 priority_valid = 0x80000000;

    std::array<u32, priority_count> ipr{};
    std::array<u32, 2> pending{};  // ICPR, ICPR2
    u32 icmr = 0;
    u32 icmr2 = 0;
    u32 iclr = 0;
    u32 iclr2 = 0;
    u32 iccr = 0;

    u32 read(u32 offset) const;
    void write(u32 offset, u32 value);

    // Devices raise or drop their source; numbers of 64 and above are ignored.
    void set_source(unsigned source, bool active);
    void raise(unsigned source) { set_source(source, true); }
    void clear(unsigned source) { set_source(source, false); }
    bool is_pending(unsigned source) const;

    // The lines the processor samples before each instruction.
    // The run loop asks these before every instruction, so they stay inline.
    bool fiq_pending() const { return (icfp() | icfp2()) != 0; }  // ICFP | ICFP2 non-zero
    bool irq_pending() const { return (icip() | icip2()) != 0; }  // ICIP | ICIP2 non-zero
    // pending & mask non-zero in either bank, IRQ or FIQ
    bool any_pending() const { return ((pending[0] & icmr) | (pending[1] & icmr2)) != 0; }

    u32 icip() const { return icmr & pending[0] & ~iclr; }
    u32 icfp() const { return icmr & pending[0] & iclr; }
    u32 icip2() const { return icmr2 & pending[1] & ~iclr2; }
    u32 icfp2() const { return icmr2 & pending[1] & iclr2; }
    u32 ichp() const;

    // Source numbers of the valid priority entries, in table order.
    std::vector<u32> programmed_sources() const;
};

}  // namespace pxa270
