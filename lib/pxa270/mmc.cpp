/*
 * Turns guest register accesses into commands and data bytes for an optional SD card. A write to
 * CMDAT starts the command held in CMD, ARGH and ARGL, or leaves it waiting until the clock
 * starts. The answer is queued for RES, and `remaining` counts the data bytes still due, which
 * move through the FIFO registers a word at a time or through the byte methods. Progress is
 * recorded in stat and i_reg, and the interrupt line is recomputed from i_reg and i_mask after
 * each access.
 */
#include "pxa270/mmc.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace pxa270 {

namespace {

// Only the variable's presence counts: setting it to 0 or to nothing still turns the trace on.
bool environment_set(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace

std::string_view mmc_register_name(u32 offset) {
    switch (offset) {
    case Mmc::STRPCL: return "STRPCL";
    case Mmc::CLKRT: return "CLKRT";
    case Mmc::SPI: return "SPI";
    case Mmc::CMDAT: return "CMDAT";
    case Mmc::RESTO: return "RESTO";
    case Mmc::RDTO: return "RDTO";
    case Mmc::BLKLEN: return "BLKLEN";
    case Mmc::NOB: return "NOB";
    case Mmc::PRTBUF: return "PRTBUF";
    case Mmc::I_MASK: return "I_MASK";
    case Mmc::CMD: return "CMD";
    case Mmc::ARGH: return "ARGH";
    case Mmc::ARGL: return "ARGL";
    case Mmc::TXFIFO: return "TXFIFO";
    default: return "?";
    }
}

// The environment is consulted once, at construction, so changing a variable later does not affect
// an existing unit.
Mmc::Mmc() : trace_commands(environment_set("KQ_MMC")), trace_registers(environment_set("KQ_MMC_REGS")) {}

u32 Mmc::status() const {
    // The transmit FIFO reports empty at all times, because written bytes go straight to the card
    // and are not buffered here.
    u32 value = stat | STAT_XMIT_FIFO_EMPTY;
    if (clock_on) value |= STAT_CLK_EN;
    if (slot && (!slot->pending.empty() || slot->mode == SdCard::READING)) value |= STAT_RECV_FIFO_FULL;
    return value;
}

// Not const, because some reads consume state: RES pops response bytes, RXFIFO takes bytes from
// the card, and I_REG drops acknowledged bits.
u32 Mmc::read(u32 offset, Intc& intc) {
    u32 value = 0;
    switch (offset) {
    case STRPCL: value = strpcl; break;
    case STAT: value = status(); break;
    case CLKRT: value = clkrt; break;
    case SPI: value = spi; break;
    case CMDAT: value = cmdat; break;
    case RESTO: value = resto; break;
    case RDTO: value = rdto; break;
    case BLKLEN: value = blklen; break;
    case NOB: value = nob; break;
    case PRTBUF: value = prtbuf; break;
    case I_MASK: value = i_mask; break;
    case I_REG:
        // Reading acknowledges the bits that are interrupting (unmasked); masked ones stay set
        // until the driver unmasks them or the next command starts. A driver that acknowledges
        // by reading sees its interrupt go; pxamci, which reads I_REG when a command ends and
        // only then unmasks DATA_TRAN_DONE, still finds a transfer that DMA finished meanwhile.
        value = i_reg;
        // With i_reg 0b101 and i_mask 0b100 the guest reads 0b101, and 0b100 stays set.
        i_reg &= i_mask;
        break;
    case CMD: value = cmd; break;
    case ARGH: value = argh; break;
    case ARGL: value = argl; break;
    case RES: value = read_response(); break;
    case RXFIFO: value = read_rx_word(); break;
    default: break;
    }
    refresh_interrupt(intc);
    return value;
}

void Mmc::write(u32 offset, u32 value, Intc& intc) {
    if (trace_registers) {
        std::fprintf(stderr, "[mmc W %7s 0x%02x = 0x%08x]\n", std::string(mmc_register_name(offset)).c_str(), offset,
                     value);
    }
    switch (offset) {
    case STRPCL:
        strpcl = value;
        // Stop is handled before start, so a value with both bits leaves the clock running and
        // releases a waiting command.
        if (value & STOP_CLOCK) clock_on = false;
        if (value & START_CLOCK) {
            clock_on = true;
            if (command_waiting) run_command();
        }
        break;
    case CLKRT: clkrt = value; break;
    case SPI: spi = value; break;
    case CMDAT:
        cmdat = value;
        // With the clock off the command is only marked as waiting. CMD and the argument are read
        // when it runs, so they may still change until then, and another CMDAT write replaces the
        // waiting command instead of queueing a second. With the clock on, they must be in place
        // before this write.
        command_waiting = !clock_on;
        if (clock_on) run_command();
        break;
    case RESTO: resto = value; break;
    case RDTO: rdto = value; break;
    case BLKLEN: blklen = value; break;
    case NOB: nob = value; break;
    case PRTBUF: prtbuf = value; break;
    case I_MASK: i_mask = value; break;
    case CMD: cmd = value; break;
    case ARGH: argh = value; break;
    case ARGL: argl = value; break;
    case TXFIFO: write_tx_word(value); break;
    default: break;
    }
    refresh_interrupt(intc);
}

// Carries out the whole command in one call: clears the previous outcome, asks the card, queues
// its answer, then either opens a data transfer or reports everything finished. The caller
// refreshes the interrupt line.
void Mmc::run_command() {
    command_waiting = false;
    // The end-of-command and end-of-data bits of the last command (those a read of I_REG left,
    // being masked) belong to it alone.
    stat &= ~(STAT_READ_TIME_OUT | STAT_TIME_OUT_RESPONSE | STAT_DATA_TRAN_DONE | STAT_PRG_DONE | STAT_END_CMD_RES);
    i_reg &= ~(DATA_TRAN_DONE | PRG_DONE | END_CMD_RES);
    response.clear();
    const u32 index = cmd & 0x3F;
    // Each register supplies 16 bits: ARGH 0x0012 and ARGL 0x3456 make 0x00123456.
    const u32 argument = (argl & 0xFFFF) | argh << 16;
    const bool expects_response = (cmdat & CMDAT_RESPONSE) != 0;
    ++commands;
    last_command = index;
    last_argument = argument;
    if (slot) {
        if (auto answer = slot->command(index, argument)) {
            response.assign(answer->begin(), answer->end());
        } else if (expects_response) {
            stat |= STAT_TIME_OUT_RESPONSE;
            ++unanswered;
        }
    } else if (expects_response) {
        stat |= STAT_READ_TIME_OUT | STAT_TIME_OUT_RESPONSE;
        ++unanswered;
    }
    if (trace_commands) {
        std::string answer;
        if (response.empty()) {
            answer = "TIMEOUT";
        } else {
            const std::size_t shown = std::min<std::size_t>(response.size(), 6);
            for (std::size_t i = 0; i < shown; ++i) {
                char byte[4];
                std::snprintf(byte, sizeof byte, "%02x", response[i]);
                if (i) answer += ' ';
                answer += byte;
            }
        }
        std::fprintf(stderr, "[mmc cmd %2u arg 0x%08x cmdat 0x%04x -> %s]\n", index, argument, cmdat, answer.c_str());
    }
    stat |= STAT_END_CMD_RES;
    i_reg |= END_CMD_RES;
    if (cmdat & CMDAT_DATA_EN) {
        // A block count of zero is taken as one. Eight blocks of 512 bytes give 4096, or 1024 word
        // accesses.
        remaining = std::max<u32>(nob, 1) * blklen;
        if (remaining != 0) i_reg |= (cmdat & CMDAT_WRITE) ? TXFIFO_WR_REQ : RXFIFO_RD_REQ;
    } else {
        // Without a data phase nothing will call advance to completion, so the data and
        // programming bits are set here.
        stat |= STAT_DATA_TRAN_DONE | STAT_PRG_DONE | STAT_END_CMD_RES;
        i_reg |= DATA_TRAN_DONE | PRG_DONE | END_CMD_RES;
        remaining = 0;
    }
}

// Hands out two response bytes per read, the first in the high half. The bytes 00 00 01 AA read as
// 0x0000, then 0x01AA. An odd last byte lands in the high half, and an empty queue reads 0.
u32 Mmc::read_response() {
    u32 value = 0;
    for (unsigned half = 0; half < 2 && !response.empty(); ++half) {
        value |= u32{response.front()} << (half == 0 ? 8 : 0);
        response.pop_front();
    }
    return value;
}

// Accounts for bytes just moved and ends the transfer when none remain. The count stops at zero,
// so an access larger than the rest still completes it: 6 bytes take two words, 6 to 2 to 0.
// Outside a transfer it does nothing.
void Mmc::advance(u32 bytes) {
    if (remaining == 0) return;
    const bool more = remaining > bytes;
    remaining = more ? remaining - bytes : 0;
    const bool writing = (cmdat & CMDAT_WRITE) != 0;
    if (more) {
        // Asks for the next access. The callers clear the request bit before calling advance;
        // clearing it afterwards would erase this new request.
        i_reg |= writing ? TXFIFO_WR_REQ : RXFIFO_RD_REQ;
        return;
    }
    stat |= STAT_DATA_TRAN_DONE;
    i_reg |= DATA_TRAN_DONE;
    if (writing) {
        // Programming takes no time in this model, so a write reports it done together with the
        // last data.
        stat |= STAT_PRG_DONE;
        i_reg |= PRG_DONE;
    }
    if (slot) slot->end_transfer();
}

u32 Mmc::read_rx_word() {
    u32 value = 0;
    if (slot) {
        // The first byte from the card goes into the lowest bits: 11 22 33 44 becomes 0x44332211.
        // write_tx_word sends bytes in the same order.
        for (unsigned i = 0; i < 4; ++i) value |= u32{slot->read_byte()} << (8 * i);
    }
    bytes_to_host += 4;
    i_reg &= ~RXFIFO_RD_REQ;
    advance(4);
    return value;
}

void Mmc::write_tx_word(u32 value) {
    if (slot) {
        for (unsigned i = 0; i < 4; ++i) slot->write_byte(static_cast<u8>(value >> (8 * i)));
    }
    bytes_from_host += 4;
    i_reg &= ~TXFIFO_WR_REQ;
    advance(4);
}

// Refreshes the interrupt line itself, as write_tx_byte does, since it does not go through the
// register read that does so for whole words.
u8 Mmc::read_rx_byte(Intc& intc) {
    const u8 byte = slot ? slot->read_byte() : 0;
    ++bytes_to_host;
    i_reg &= ~RXFIFO_RD_REQ;
    advance(1);
    refresh_interrupt(intc);
    return byte;
}

void Mmc::write_tx_byte(u8 byte, Intc& intc) {
    // This path bypasses write, so it prints its own trace line in the same format.
    if (trace_registers) std::fprintf(stderr, "[mmc W %7s 0x%02x = 0x%08x]\n", "TXFIFO", TXFIFO, u32{byte});
    if (slot) slot->write_byte(byte);
    ++bytes_from_host;
    i_reg &= ~TXFIFO_WR_REQ;
    advance(1);
    refresh_interrupt(intc);
}

// A level computed from the current state: it holds while bytes are due and drops once advance
// brings `remaining` to zero. The direction bit keeps it from being true together with
// tx_dma_request.
bool Mmc::rx_dma_request() const {
    return remaining != 0 && (cmdat & CMDAT_DMA_EN) && (cmdat & CMDAT_DATA_EN) && !(cmdat & CMDAT_WRITE);
}

bool Mmc::tx_dma_request() const {
    return remaining != 0 && (cmdat & CMDAT_DMA_EN) && (cmdat & CMDAT_DATA_EN) && (cmdat & CMDAT_WRITE);
}

// A 1 in i_mask blocks its bit. The line stays active while an unblocked bit is set, so it must be
// recomputed whenever i_reg or i_mask changes.
void Mmc::refresh_interrupt(Intc& intc) const { intc.set_source(source::mmc, (i_reg & ~i_mask) != 0); }

}  // namespace pxa270
