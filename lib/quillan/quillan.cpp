#include "quillan/quillan.h"

#include <algorithm>
#include <cstdio>
#include <span>

namespace quillan {

namespace {

constexpr u32 kFlashWordReadLimit = 0x03FFFFFD;  // a word read from here on would pass the end
constexpr u32 kFlashFetch16Limit = 0x03FFFFFF;

u32 width_mask(unsigned width) { return width >= 4 ? 0xFFFFFFFF : (1u << (8 * width)) - 1; }

std::string hex32(u32 value) {
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

bool in_window(u32 address, u32 base) { return (address & Quillan::kWindowMask) == base; }

bool is_empty_chip_select(u32 address) {
    return in_window(address, Quillan::kChipSelect1) || in_window(address, Quillan::kChipSelect3);
}

bool is_soc(u32 address) {
    if (address >= Quillan::kSocRegsBase && address < Quillan::kSocRegsEnd) return true;
    const u32 window = address & Quillan::kWindowMask;
    return window == Quillan::kSocLcdBase || window == Quillan::kSocMemcBase || window == Quillan::kSocUsbHostBase ||
           window == Quillan::kSramBase;
}

bool is_card(u32 address) { return address >= Quillan::kCardBase && address < Quillan::kCardEnd; }

bool is_ram(u32 address) { return address - Quillan::kRamBase < Quillan::kRamSize; }

// The fixed boot-time translation that firmware images are linked against.
std::optional<u32> static_map(u32 virt) {
    if (virt >= 0x96600000 && virt <= 0x9AC00000) return virt + 0x09400000;
    if (virt >= 0x80000000 && virt <= 0x83FFFFFF) return virt & 0x03FFFFFF;
    if (virt < 0x60000000 || (virt >= 0xA0000000 && virt <= 0xA3FFFFFF)) return virt;
    return std::nullopt;
}

u32 load_le(const u8* bytes, unsigned width) {
    u32 value = 0;
    for (unsigned i = 0; i < width; ++i) value |= u32(bytes[i]) << (8 * i);
    return value;
}

void store_le(u8* bytes, u32 value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) bytes[i] = u8(value >> (8 * i));
}

}  // namespace

Quillan::Quillan(u64 clock_hz) : soc(clock_hz), sdram(kRamSize), cycles_per_ms(std::max<u64>(clock_hz / 1000, 1)) {
    // Edge detection starts disarmed, so this records no edges.
    drive_fixed_pins();
    soc.gpio.refresh_interrupts(soc.intc);
}

Quillan Quillan::with_clock(u64 clock_hz) { return Quillan(clock_hz); }

// ---- Board-driven input pins ------------------------------------------------------------

void Quillan::drive_fixed_pins() {
    soc.gpio.set_input(kPinFixedHigh0, true, soc.intc);
    soc.gpio.set_input(kPinFixedLow14, false, soc.intc);
    soc.gpio.set_input(kPinFixedHigh108, true, soc.intc);
}

void Quillan::refresh_modem_pin() { soc.gpio.set_input(kPinModemIrq, cpld.modem_interrupt(), soc.intc); }

void Quillan::refresh_chain_pin() {
    soc.gpio.set_input(kPinShiftChain, cpld.chain_present && cpld.chain_output(), soc.intc);
}

// The guest drives the 1-Wire line low by making GPIO 22 an output with its latch clear; the
// serial EEPROM times the pulse against the OS timer and may hold the line low itself.
void Quillan::update_one_wire() {
    const bool driven_low = soc.gpio.is_output(kPinOneWire) && !soc.gpio.latch_high(kPinOneWire);
    soc.gpio.set_input(kPinOneWire, one_wire.update(driven_low, soc.ost.oscr()), soc.intc);
}

// ---- Clock ------------------------------------------------------------------------------

void Quillan::tick(u32 cycles) {
    total_cycles += cycles;
    soc.tick(cycles);
    update_one_wire();
    service_dma(cycles);
    service_usb();
    const u64 since_poll = u64(poll_cycles) + cycles;
    if (since_poll > kPinPollCycles) {
        poll_cycles = 0;
        drive_fixed_pins();
    } else {
        poll_cycles = u32(since_poll);
    }
}

// ---- Devices behind the decode ----------------------------------------------------------

u32 Quillan::read_cpld(u32 address) {
    devices_touched = 1;
    const u32 offset = address & kCpldOffsetMask;
    const u16 value = cpld.read(offset, current_pc);
    if (offset <= Cpld::kModemLast) refresh_modem_pin();
    return value;
}

void Quillan::write_cpld(u32 address, u16 value) {
    devices_touched = 1;
    const u32 offset = address & kCpldOffsetMask;
    cpld.write(offset, value, current_pc);
    if (offset == Cpld::kChainControl) {
        refresh_chain_pin();
    } else if (offset <= Cpld::kModemLast) {
        refresh_modem_pin();
    }
}

// The SoC's registers are words; narrower reads pick their lane out of the word.
u32 Quillan::read_soc(u32 address, unsigned width) {
    devices_touched = 1;
    soc.current_pc = current_pc;
    // The MMC FIFOs are byte-wide underneath: a byte access moves one byte.
    if (width == 1 && (address & ~3u) == kMmcRxFifo) return soc.mmc.read_rx_byte(soc.intc);
    const u32 word = soc.read32(address & ~3u);
    switch (width) {
    case 1: return word >> (8 * (address & 3));
    case 2: return (address & 2) ? word >> 16 : word;
    default: return word;
    }
}

// Narrow stores reach the SoC's registers as zero-extended words at the word address,
// without moving into their byte lane; only the SRAM takes bytes and halfwords as such.
void Quillan::write_soc(u32 address, u32 value, unsigned width) {
    devices_touched = 1;
    soc.current_pc = current_pc;
    if (width == 4) {
        soc.write32(address, value);
        // The guest may just have changed the pin that drives the 1-Wire line.
        if (in_window(address, kGpioBlock)) update_one_wire();
        return;
    }
    if (width == 1 && (address & ~3u) == kMmcTxFifo) {
        soc.mmc.write_tx_byte(u8(value), soc.intc);
        return;
    }
    if (in_window(address, kSramBase)) {
        store_le(soc.sram.data() + (address & (pxa270::Pxa270::sram_size - 1)), value, width);
        return;
    }
    soc.write32(address & ~3u, value);
}

u32 Quillan::read_card(u32 address, unsigned width) {
    devices_touched = 1;
    return socket.read(address, width, current_pc);
}

void Quillan::write_card(u32 address, u32 value, unsigned width) {
    devices_touched = 1;
    socket.write(address, value, width, current_pc);
}

u32 Quillan::read_ram(u32 offset, unsigned width) const { return load_le(sdram.data() + offset, width); }

void Quillan::write_ram(u32 offset, u32 value, unsigned width) { store_le(sdram.data() + offset, value, width); }

// ---- Decode -----------------------------------------------------------------------------

u32 Quillan::read(u32 address, unsigned width) {
    if (is_empty_chip_select(address)) return 0xFFFFFFFF;
    if (in_window(address, kCpldBase)) return read_cpld(address);
    if (is_soc(address)) return read_soc(address, width);
    if (is_card(address)) return read_card(address, width);
    if (is_ram(address)) return read_ram(address - kRamBase, width);
    const u32 flash_limit = width == 4 ? kFlashWordReadLimit : kFlashSize;
    if (address < flash_limit) return flash.read(address, width);
    // Only word reads are recorded: narrow probes of empty space are too common to matter.
    if (width == 4) note_unmapped(address, false, 0);
    return 0;
}

void Quillan::write(u32 address, u32 value, unsigned width) {
    value &= width_mask(width);
    if (in_window(address, kCpldBase)) {
        write_cpld(address, u16(value));
    } else if (is_soc(address)) {
        write_soc(address, value, width);
    } else if (is_card(address)) {
        write_card(address, value, width);
    } else if (is_ram(address)) {
        write_ram(address - kRamBase, value, width);
    } else if (address < kFlashSize) {
        flash.write(address, value, width);
    } else {
        note_unmapped(address, true, value);
    }
}

u8 Quillan::read8(u32 address) { return u8(read(address, 1)); }
u16 Quillan::read16(u32 address) { return u16(read(address, 2)); }
u32 Quillan::read32(u32 address) { return read(address, 4); }
void Quillan::write8(u32 address, u8 value) { write(address, value, 1); }
void Quillan::write16(u32 address, u16 value) { write(address, value, 2); }
void Quillan::write32(u32 address, u32 value) { write(address, value, 4); }

// Instructions come straight from the RAM and flash arrays, whatever mode the flash's
// command logic is in: the bootloader runs from flash while it drives the flash.
u16 Quillan::fetch16(u32 address) {
    if (is_ram(address)) return u16(read_ram(address - kRamBase, 2));
    if (address < kFlashFetch16Limit) {
        if (u64(address) + 2 > flash.data.size()) return 0xFFFF;
        return u16(load_le(flash.data.data() + address, 2));
    }
    return read16(address);
}

const u8* Quillan::code_page(u32 page) const {
    if (is_ram(page) && is_ram(page + 1023)) return sdram.data() + (page - kRamBase);
    // Both fetch limits lie in the last page, past every aligned halfword and word of it.
    if (page < kFlashSize && u64(page) + 1024 <= flash.data.size()) return flash.data.data() + page;
    return nullptr;
}

u32 Quillan::fetch32(u32 address) {
    if (is_ram(address)) return read_ram(address - kRamBase, 4);
    if (address < kFlashWordReadLimit) {
        if (u64(address) + 4 > flash.data.size()) return 0xFFFFFFFF;
        return load_le(flash.data.data() + address, 4);
    }
    return read32(address);
}

// ---- Diagnostics and loading ------------------------------------------------------------

void Quillan::note_unmapped(u32 address, bool is_write, u32 value) {
    pxa270::record_access(unmapped, address, is_write, value, current_pc);
}

LoadResult Quillan::load_image(const ce_image::CeImage& image) {
    for (const ce_image::Record& record : image.records) {
        const std::optional<u32> physical = static_map(record.address);
        if (!physical) return "record at " + hex32(record.address) + " is outside the static map";
        const u32 p = *physical;
        std::span<u8> target;
        u32 offset = 0;
        if (is_ram(p)) {
            target = sdram;
            offset = p - kRamBase;
        } else if (p < kFlashSize) {
            // Straight into the array: loading is not a guest write, so the command logic
            // never sees it.
            target = flash.data;
            offset = p;
        } else {
            return "no memory at " + hex32(p);
        }
        if (u64(offset) + record.data.size() > target.size()) {
            return "block at " + hex32(p) + " runs past the end of memory";
        }
        std::copy(record.data.begin(), record.data.end(), target.begin() + offset);
    }
    const std::optional<u32> launch = static_map(image.entry);
    if (!launch) return "launch address " + hex32(image.entry) + " is outside the static map";
    return *launch;
}

}  // namespace quillan
