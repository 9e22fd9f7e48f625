// The 1-Wire bus on GPIO 22 with its serial EEPROM. The guest bit-bangs the protocol: it
// drives the pin low for a while, releases it and samples the level. `OneWire` is the slave
// end: it times the guest's low pulses against the OS timer count (3.25 MHz), decodes reset
// pulses and write slots, answers with presence pulses and read-slot bits, and implements
// READ ROM (the 64-bit identity) and READ MEMORY (128 bytes). Its memory is read-only.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <span>
#include <vector>

#include "quillan/types.h"

namespace quillan {

struct OneWire {
    enum class Stage : u8 { Command, Address, Sending };

    // Pulse lengths in OS timer counts (about 0.31 us each).
    static constexpr u32 kSlotLimit = 100;  // shorter: a 1 bit or a read slot (~31 us)
    static constexpr u32 kResetMin = 1400;  // ~431 us
    static constexpr u32 kResetMax = 2400;  // ~738 us
    static constexpr u32 kPresence = 600;   // the part's presence pulse (~185 us)
    static constexpr u32 kZeroHold = 100;   // how long it holds the line for a 0 bit

    static constexpr u8 kReadRom = 0x33;
    static constexpr u8 kReadMemory = 0xF0;
    static constexpr std::size_t kMemorySize = 128;
    static constexpr std::size_t kIdentitySize = 8;
    // Family 0x2D, device number 0, CRC 0xD7: the bytes 2D 00 00 00 00 00 00 D7.
    static constexpr u64 kDefaultIdentity = 0xD70000000000002Dull;

    std::deque<u8> queue;  // bytes to send before memory (the identity after READ ROM)
    u64 identity = kDefaultIdentity;
    std::array<u8, kMemorySize> memory = filled(0xFF);
    u32 address = 0;  // next memory address to send
    u32 low_since = 0;
    u32 hold_until = 0;
    Stage stage = Stage::Command;
    bool address_low_seen = false;
    bool master_low = false;
    bool holding = false;
    bool listening = false;
    u8 in_byte = 0;
    u8 in_bits = 0;
    u8 out_byte = 0;
    u8 out_bits = 0;
    // Traces resets and bytes on standard error; on when KQ_1W is set in the environment.
    bool trace = trace_from_environment();

    // Called with whether the guest drives the line low and the current OSCR; returns the
    // line level (true = high).
    bool update(bool driven_low, u32 now);
    // One bit written by the guest.
    void bit_in(bool bit);

    // Contents as the serial EEPROM file holds them: more than 8 bytes give the identity
    // (little-endian) and then up to 128 bytes of memory; 8 bytes or fewer are all memory.
    void load(std::span<const u8> file);

    static const char* stage_name(Stage stage);
    // The Dallas/Maxim CRC-8 (polynomial x^8 + x^5 + x^4 + 1) that ends a 1-Wire identity.
    static u8 crc8(std::span<const u8> bytes);

private:
    static std::array<u8, kMemorySize> filled(u8 value) {
        std::array<u8, kMemorySize> bytes;
        bytes.fill(value);
        return bytes;
    }
    static bool trace_from_environment();
    void reset_pulse(u32 d, u32 now);
    void read_slot(u32 now);
    void load_next_byte();
    u8 next_memory_byte();
};

// What start-up writes when the serial EEPROM file is missing: the identity 2D 01 00 00 00
// 00 00 and its CRC (family 0x2D, device number 1), then 128 bytes of memory holding the
// machine's serial number as 16 ASCII characters, "MIRLET0000000001", followed by erased
// bytes (0xFF). 136 bytes in all, in the file's own layout.
std::vector<u8> new_serial_eeprom();

}  // namespace quillan
