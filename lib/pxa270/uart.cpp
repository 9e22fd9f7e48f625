/*
 * Serves the guest's register accesses on one side and the run loop's byte queues on the other. No
 * pending-interrupt flag is kept: reads, writes and incoming bytes end in refresh_interrupt, which
 * works the line out afresh from `ier` and `rx`, and iir() derives the cause the same way. The
 * DLAB bit in `lcr` switches the first two offsets to the divisor latches.
 */
#include "pxa270/uart.h"

#include <utility>

namespace pxa270 {

namespace {

constexpr u32 LSR_DR = 0x01;        // data ready
constexpr u32 LSR_TX_IDLE = 0x60;   // transmit FIFO and shifter empty: there is no line timing
constexpr u32 MSR_LINES_UP = 0xB0;  // carrier detect, data set ready, clear to send
constexpr u32 IIR_FIFOS_ON = 0xC0;
constexpr u32 IIR_RX_DATA = 0x04;
constexpr u32 IIR_TX_EMPTY = 0x02;
constexpr u32 IIR_NONE = 0x01;

}  // namespace

Uart::Uart(unsigned source) : source(source) {}

u32 Uart::read(u32 offset, Intc& intc) {
    ++reads;
    const bool dlab = (lcr & LCR_DLAB) != 0;
    u32 value = 0;
    switch (offset) {
    case RBR_THR_DLL:
        if (dlab) {
            value = dll;
        } else if (!rx.empty()) {
            // Reading consumes the byte, and taking the last one drops the receive interrupt in
            // the refresh below; an empty queue reads 0.
            value = rx.front();
            rx.pop_front();
        }
        break;
    case IER_DLH: value = dlab ? dlh : ier; break;
    case IIR_FCR: value = iir(); break;
    case LCR: value = lcr; break;
    case MCR: value = mcr; break;
    case LSR: value = lsr(); break;
    case MSR: value = MSR_LINES_UP; break;
    case SPR: value = spr; break;
    case ISR: value = isr; break;
    case FOR: value = static_cast<u32>(rx.size()); break;
    default: break;
    }
    refresh_interrupt(intc);
    return value;
}

void Uart::write(u32 offset, u32 value, Intc& intc) {
    ++writes;
    const bool dlab = (lcr & LCR_DLAB) != 0;
    switch (offset) {
    case RBR_THR_DLL:
        if (dlab) {
            dll = value;
        } else {
            tx.push_back(static_cast<u8>(value));
            ++sent;
        }
        break;
    case IER_DLH:
        if (dlab) {
            dlh = value;
        } else {
            ier = value;
        }
        break;
    case IIR_FCR:
        fcr = value;
        if (value & FCR_RESETRF) rx.clear();
        break;
    case LCR: lcr = value; break;
    case MCR: mcr = value; break;
    case SPR: spr = value; break;
    case ISR: isr = value; break;
    default: break;  // LSR, MSR, FOR are read-only
    }
    refresh_interrupt(intc);
}

bool Uart::starts_first_transmission(u32 offset) const {
    // Must be asked before the write, which raises `sent`; with DLAB set the offset reaches the
    // divisor latch instead.
    return offset == RBR_THR_DLL && !(lcr & LCR_DLAB) && sent == 0;
}

std::vector<u8> Uart::take_output() { return std::exchange(tx, {}); }

void Uart::push_input(u8 byte, Intc& intc) {
    rx.push_back(byte);
    refresh_interrupt(intc);
}

void Uart::push_input(std::string_view bytes, Intc& intc) {
    rx.insert(rx.end(), bytes.begin(), bytes.end());
    refresh_interrupt(intc);
}

// Receive data outranks the empty transmitter. With both interrupts enabled, FIFOs on and a byte
// waiting this gives 0xC4, then 0xC2 once the byte is read.
u32 Uart::iir() const {
    const u32 fifos = (fcr & FCR_TRFIFOE) ? IIR_FIFOS_ON : 0;
    if ((ier & IER_RAVIE) && !rx.empty()) return fifos | IIR_RX_DATA;
    if (ier & IER_TIE) return fifos | IIR_TX_EMPTY;
    return fifos | IIR_NONE;
}

u32 Uart::lsr() const { return LSR_TX_IDLE | (rx.empty() ? 0 : LSR_DR); }

void Uart::refresh_interrupt(Intc& intc) const {
    // The transmitter is always empty, so an enabled transmit interrupt stays pending.
    const bool wanted = ((ier & IER_RAVIE) && !rx.empty()) || (ier & IER_TIE);
    // Passes the level both ways, so the request also falls here. The unit enable gates only the
    // line, not what iir() reports.
    intc.set_source(source, (ier & IER_UUE) && wanted);
}

}  // namespace pxa270
