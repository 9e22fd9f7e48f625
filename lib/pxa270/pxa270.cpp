/*
 * Routes word accesses to the on-chip devices. The top twelve bits of the address choose the block
 * and the low twenty become the offset handed to it, so 0x40A00010 reaches the OS timer at offset
 * 0x10. Devices that can change an interrupt line receive the shared intc with the access.
 * Addresses that match no block are logged together with current_pc, which the run loop has to
 * keep up to date for the log to be useful.
 */
#include "pxa270/pxa270.h"

namespace pxa270 {

namespace {

// Builds the word byte by byte, so the result doesn't depend on the host's byte order. The caller
// must keep at + 3 inside the vector. Widening to u32 before the shift keeps the top byte out of a
// signed int's sign bit.
u32 load_le32(const std::vector<u8>& bytes, u32 at) {
    return u32{bytes[at]} | u32{bytes[at + 1]} << 8 | u32{bytes[at + 2]} << 16 | u32{bytes[at + 3]} << 24;
}

void store_le32(std::vector<u8>& bytes, u32 at, u32 value) {
    for (unsigned i = 0; i < 4; ++i) bytes[at + i] = static_cast<u8>(value >> (8 * i));
}

// Word accesses see the SRAM through its whole window, repeating every 256 KiB; the low
// two bits are ignored as a word access does.
u32 sram_word_offset(u32 offset) { return offset & (Pxa270::sram_size - 4); }

}  // namespace

Pxa270::Pxa270(u64 clock_hz)
    : ost(clock_hz),
      rtc(clock_hz),
      ffuart(source::ffuart),
      btuart(source::btuart),
      stuart(source::stuart),
      ac97(clock_hz),
      sram(sram_size, 0) {}

u32 Pxa270::read32(u32 address) {
    const u32 offset = address & offset_mask;
    switch (address & block_mask) {
    case DMA_BASE: return dma.read(offset);
    case AC97_BASE: return ac97.read(offset, intc);
    case FFUART_BASE: return ffuart.read(offset, intc);
    case BTUART_BASE: return btuart.read(offset, intc);
    case STUART_BASE: return stuart.read(offset, intc);
    case I2C_BASE: return i2c.read(offset);
    case RTC_BASE: return rtc.read(offset);
    case OST_BASE: return ost.read(offset);
    case INTC_BASE: return intc.read(offset);
    case GPIO_BASE: return gpio.read(offset);
    case POWER_BASE: return power.read(offset);
    case CLOCKS_BASE: return clocks.read(offset);
    case MMC_BASE: return mmc.read(offset, intc);
    case MEMC_BASE: return memc.read(offset);
    case USB_HOST_BASE: return ohci.read(offset);
    // The masked offset is at most 0x3FFFC, so all four bytes lie within the SRAM; offset 0x40007
    // wraps to 0x4.
    case SRAM_BASE: return load_le32(sram, sram_word_offset(offset));
    default: note(address, false, 0); return 0;
    }
}

void Pxa270::write32(u32 address, u32 value) {
    const u32 offset = address & offset_mask;
    switch (address & block_mask) {
    case DMA_BASE: dma.write(offset, value, intc); break;
    case AC97_BASE: ac97.write(offset, value, intc); break;
    case FFUART_BASE: write_uart(ffuart, offset, value); break;
    case BTUART_BASE: write_uart(btuart, offset, value); break;
    case STUART_BASE: write_uart(stuart, offset, value); break;
    case I2C_BASE: i2c.write(offset, value, intc); break;
    case RTC_BASE: rtc.write(offset, value, intc); break;
    case OST_BASE: ost.write(offset, value, intc); break;
    case INTC_BASE: intc.write(offset, value); break;
    case GPIO_BASE:
        // Stored before the write runs, so the pc is already in place while the write takes
        // effect.
        gpio.last_write_pc = current_pc;
        gpio.write(offset, value, intc);
        break;
    case POWER_BASE: power.write(offset, value); break;
    case CLOCKS_BASE: clocks.write(offset, value); break;
    case MMC_BASE: mmc.write(offset, value, intc); break;
    case MEMC_BASE: memc.write(offset, value); break;
    case USB_HOST_BASE: ohci.write(offset, value, intc); break;
    case SRAM_BASE: store_le32(sram, sram_word_offset(offset), value); break;
    default: note(address, true, value); break;
    }
}

void Pxa270::write_uart(Uart& port, u32 offset, u32 value) {
    // Asked before the write, while the port is still in the state this access found it in.
    if (port.starts_first_transmission(offset)) port.first_tx_pc = current_pc;
    port.write(offset, value, intc);
}

void record_access(std::map<u32, AccessStat>& log, u32 address, bool is_write, u32 value, u32 pc) {
    auto it = log.find(address);
    if (it == log.end()) {
        // A full log turns away new addresses only; those already in it go on being counted.
        if (log.size() >= kAccessLogLimit) return;
        it = log.emplace(address, AccessStat{}).first;
        it->second.first_pc = pc;
    }
    AccessStat& stat = it->second;
    u32& count = is_write ? stat.writes : stat.reads;
    if (count != UINT32_MAX) ++count;
    // Reads leave the last written value alone, since note gets a placeholder 0 for them.
    if (is_write) stat.last_value = value;
}

void Pxa270::note(u32 address, bool is_write, u32 value) {
    record_access(unimplemented, address, is_write, value, current_pc);
}

}  // namespace pxa270
