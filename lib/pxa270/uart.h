#pragma once

#include <deque>
#include <string_view>
#include <vector>

#include "pxa270/intc.h"
#include "pxa270/types.h"

namespace pxa270 {

// A 16550-style serial port without line timing: transmitted bytes collect in `tx` at
// once, received bytes wait in an unbounded queue.
struct Uart {
    static constexpr u32 RBR_THR_DLL = 0x00;
    static constexpr u32 IER_DLH = 0x04;
    static constexpr u32 IIR_FCR = 0x08;
    static constexpr u32 LCR = 0x0C;
    static constexpr u32 MCR = 0x10;
    static constexpr u32 LSR = 0x14;
    static constexpr u32 MSR = 0x18;
    static constexpr u32 SPR = 0x1C;
    static constexpr u32 ISR = 0x20;
    static constexpr u32 FOR = 0x24;

    static constexpr u32 LCR_DLAB = 1u << 7;
    static constexpr u32 IER_RAVIE = 1u << 0;  // receive data available
    static constexpr u32 IER_TIE = 1u << 1;    // transmit empty
    static constexpr u32 IER_UUE = 1u << 6;    // unit enable
    static constexpr u32 FCR_TRFIFOE = 1u << 0;
    static constexpr u32 FCR_RESETRF = 1u << 1;

    explicit Uart(unsigned source);

    std::vector<u8> tx;  // transmitted, not yet taken by the run loop
    std::deque<u8> rx;   // received, not yet read by the guest
    u64 reads = 0;
    u64 writes = 0;
    u64 sent = 0;
    unsigned source;
    u32 ier = 0;
    u32 fcr = 0;
    u32 lcr = 0;
    u32 mcr = 0;
    u32 spr = 0;
    u32 isr = 0;
    u32 dll = 0;
    u32 dlh = 0;
    u32 first_tx_pc = 0;  // pc of the first transmit write, stamped by the owner

    u32 read(u32 offset, Intc& intc);
    void write(u32 offset, u32 value, Intc& intc);

    // True when a write to this offset would send the port's very first byte.
    bool starts_first_transmission(u32 offset) const;

    // For the run loop: moves the transmitted bytes out, and queues received bytes.
    std::vector<u8> take_output();
    void push_input(u8 byte, Intc& intc);
    void push_input(std::string_view bytes, Intc& intc);

    u32 iir() const;
    u32 lsr() const;
    void refresh_interrupt(Intc& intc) const;
};

}  // namespace pxa270
