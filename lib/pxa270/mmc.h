#pragma once

#include <deque>
#include <optional>
#include <string_view>

#include "pxa270/intc.h"
#include "pxa270/sdcard.h"
#include "pxa270/types.h"

namespace pxa270 {

// The MMC/SD host controller and its card slot. It has no timing: a command completes as
// soon as it is issued, and data moves through the FIFO registers as fast as the host reads
// or writes them, four bytes per word access (one per byte access, as a byte-wide DMA
// channel makes them).
struct Mmc {
    static constexpr u32 STRPCL = 0x00;
    static constexpr u32 STAT = 0x04;
    static constexpr u32 CLKRT = 0x08;
    static constexpr u32 SPI = 0x0C;
    static constexpr u32 CMDAT = 0x10;
    static constexpr u32 RESTO = 0x14;
    static constexpr u32 RDTO = 0x18;
    static constexpr u32 BLKLEN = 0x1C;
    static constexpr u32 NOB = 0x20;
    static constexpr u32 PRTBUF = 0x24;
    static constexpr u32 I_MASK = 0x28;
    static constexpr u32 I_REG = 0x2C;
    static constexpr u32 CMD = 0x30;
    static constexpr u32 ARGH = 0x34;
    static constexpr u32 ARGL = 0x38;
    static constexpr u32 RES = 0x3C;
    static constexpr u32 RXFIFO = 0x40;
    static constexpr u32 TXFIFO = 0x44;

    // The DMA request lines of the receive and transmit FIFOs, and the burst each request
    // lets a channel move: the FIFOs hold 32 bytes.
    static constexpr unsigned RX_REQUEST = 21;
    static constexpr unsigned TX_REQUEST = 22;
    static constexpr u32 FIFO_BYTES = 32;

    // STRPCL
    static constexpr u32 STOP_CLOCK = 1u << 0;
    static constexpr u32 START_CLOCK = 1u << 1;
    // STAT
    static constexpr u32 STAT_READ_TIME_OUT = 1u << 0;
    static constexpr u32 STAT_TIME_OUT_RESPONSE = 1u << 1;
    static constexpr u32 STAT_XMIT_FIFO_EMPTY = 1u << 6;
    static constexpr u32 STAT_RECV_FIFO_FULL = 1u << 7;
    static constexpr u32 STAT_CLK_EN = 1u << 8;
    static constexpr u32 STAT_DATA_TRAN_DONE = 1u << 11;
    static constexpr u32 STAT_PRG_DONE = 1u << 12;
    static constexpr u32 STAT_END_CMD_RES = 1u << 13;
    // CMDAT
    static constexpr u32 CMDAT_RESPONSE = 3u << 0;
    static constexpr u32 CMDAT_DATA_EN = 1u << 2;
    static constexpr u32 CMDAT_WRITE = 1u << 3;
    static constexpr u32 CMDAT_DMA_EN = 1u << 7;
    // I_REG and I_MASK
    static constexpr u32 DATA_TRAN_DONE = 1u << 0;
    static constexpr u32 PRG_DONE = 1u << 1;
    static constexpr u32 END_CMD_RES = 1u << 2;
    static constexpr u32 RXFIFO_RD_REQ = 1u << 5;
    static constexpr u32 TXFIFO_WR_REQ = 1u << 6;

    u32 strpcl = 0;
    u32 stat = 0;
    u32 clkrt = 0;
    u32 spi = 0;
    u32 cmdat = 0;
    u32 resto = 0;
    u32 rdto = 0;
    u32 blklen = 0;
    u32 nob = 0;
    u32 prtbuf = 0;
    u32 i_mask = 0;
    u32 i_reg = 0;
    u32 cmd = 0;
    u32 argh = 0;
    u32 argl = 0;
    bool clock_on = false;
    // A command written while the clock was stopped, sent when the clock starts (the order in
    // which Linux's pxamci driver issues every command).
    bool command_waiting = false;
    u32 remaining = 0;
    std::deque<u8> response;
    std::optional<SdCard> slot;

    // For the bring-up report.
    u64 commands = 0;
    u64 unanswered = 0;  // commands that expected a response and got none
    u32 last_command = 0;
    u32 last_argument = 0;
    u64 bytes_to_host = 0;    // data bytes read from the FIFO
    u64 bytes_from_host = 0;  // data bytes written to the FIFO

    // The traces, switched on by KQ_MMC (commands) and KQ_MMC_REGS (register writes).
    bool trace_commands = false;
    bool trace_registers = false;

    Mmc();

    void insert(SdCard card) { slot = std::move(card); }

    u32 read(u32 offset, Intc& intc);
    void write(u32 offset, u32 value, Intc& intc);
    // Byte accesses to the FIFOs move one byte; elsewhere the owner uses the word registers.
    u8 read_rx_byte(Intc& intc);
    void write_tx_byte(u8 byte, Intc& intc);

    // The DMA requests of the receive and transmit FIFOs: asserted while a transfer in that
    // direction has bytes left and CMDAT asks for DMA.
    bool rx_dma_request() const;
    bool tx_dma_request() const;

    u32 status() const;
    void refresh_interrupt(Intc& intc) const;

private:
    void run_command();
    void advance(u32 bytes);
    u32 read_response();
    u32 read_rx_word();
    void write_tx_word(u32 value);
};

// The name the register trace gives a register offset ("?" for none).
std::string_view mmc_register_name(u32 offset);

}  // namespace pxa270
