#include "quillan/onewire.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quillan {

bool OneWire::trace_from_environment() { return std::getenv("KQ_1W") != nullptr; }

const char* OneWire::stage_name(Stage stage) {
    switch (stage) {
    case Stage::Command: return "Command";
    case Stage::Address: return "Address";
    default: return "Sending";
    }
}

// Takes each byte from its low bit up, the order the line carries them. The single byte 0x01 gives
// 0x5E.
u8 OneWire::crc8(std::span<const u8> bytes) {
    u8 crc = 0;
    for (u8 byte : bytes) {
        for (int bit = 0; bit < 8; ++bit) {
            const bool mix = (crc ^ byte) & 1;
            crc >>= 1;
            if (mix) crc ^= 0x8C;  // the polynomial, bit-reversed
            byte >>= 1;
        }
    }
    return crc;
}

// Pulses are measured only when the board calls: on every tick and after every GPIO write.
bool OneWire::update(bool driven_low, u32 now) {
    if (driven_low) {
        // Only the first low call stamps the start; restamping on each tick would shorten the
        // measured pulse.
        if (!master_low) low_since = now;
        master_low = true;
        return false;
    }
    if (master_low) {
        // Unsigned subtraction stays right when the counter wraps during the pulse.
        const u32 d = now - low_since;
        if (d >= kResetMin && d <= kResetMax) {
            reset_pulse(d, now);
        } else if (d >= kSlotLimit) {
            // Reached even with output pending, so a long low is a written 0 and never a read
            // slot.
            bit_in(false);
        } else if (out_bits > 0) {
            read_slot(now);
        } else {
            bit_in(true);
        }
    }
    master_low = false;
    // The signed difference works across a counter wrap: `hold_until` 0x10 and `now` 0xFFFFFFF0
    // give -32, so the line is still held.
    return !holding || static_cast<std::int32_t>(now - hold_until) >= 0;
}

// The reset restarts the protocol; the part answers with its presence pulse.
void OneWire::reset_pulse(u32 d, u32 now) {
    if (trace) std::fprintf(stderr, "[1w reset after %u ticks]\n", d);
    stage = Stage::Command;
    address = 0;
    in_byte = in_bits = out_byte = out_bits = 0;
    listening = true;
    queue.clear();
    holding = true;
    hold_until = now + kPresence;
}

// The guest's short pulse opens a slot; a 0 bit is the part holding the line low a while.
void OneWire::read_slot(u32 now) {
    const bool bit = out_byte & 1;
    out_byte >>= 1;
    --out_bits;
    if (!bit) {
        holding = true;
        hold_until = now + kZeroHold;
    }
    // After READ ROM the queue runs dry and output stops, so short pulses are written 1 bits again
    // and another command can follow. In Sending, memory bytes keep coming until a reset.
    if (out_bits == 0 && (stage == Stage::Sending || !queue.empty())) load_next_byte();
}

u8 OneWire::next_memory_byte() {
    const u8 byte = address < kMemorySize ? memory[address] : 0xFF;
    // Stops at the maximum instead of wrapping, which would start sending memory from 0 again.
    if (address != UINT32_MAX) ++address;
    return byte;
}

void OneWire::load_next_byte() {
    if (!queue.empty()) {
        out_byte = queue.front();
        queue.pop_front();
    } else {
        out_byte = next_memory_byte();
    }
    out_bits = 8;
}

void OneWire::bit_in(bool bit) {
    if (!listening) return;
    in_byte = static_cast<u8>((in_byte >> 1) | (bit ? 0x80 : 0));
    if (++in_bits < 8) return;
    const u8 b = in_byte;
    in_byte = in_bits = 0;
    if (trace) std::fprintf(stderr, "[1w byte 0x%02x stage %s]\n", b, stage_name(stage));
    switch (stage) {
    case Stage::Command:
        if (b == kReadRom) {
            for (std::size_t i = 0; i < kIdentitySize; ++i) queue.push_back(static_cast<u8>(identity >> (8 * i)));
            load_next_byte();
        } else if (b == kReadMemory) {
            stage = Stage::Address;
            address_low_seen = false;
        }
        // Anything else (SKIP ROM, MATCH ROM, ...) is passed over.
        break;
    case Stage::Address:
        if (!address_low_seen) {
            address = b;
            address_low_seen = true;
        } else {
            address = b * 256u + address;
            stage = Stage::Sending;
            load_next_byte();
        }
        break;
    case Stage::Sending: break;
    }
}

void OneWire::load(std::span<const u8> file) {
    std::span<const u8> contents = file;
    if (file.size() > kIdentitySize) {
        identity = 0;
        for (std::size_t i = 0; i < kIdentitySize; ++i) identity |= u64{file[i]} << (8 * i);
        contents = file.subspan(kIdentitySize);
    } else {
        identity = kDefaultIdentity;
    }
    const std::size_t n = std::min(contents.size(), kMemorySize);
    std::copy_n(contents.begin(), n, memory.begin());
}

std::vector<u8> new_serial_eeprom() {
    std::vector<u8> file{0x2D, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The CRC covers the seven bytes present before it is appended as the eighth.
    file.push_back(OneWire::crc8(file));
    static constexpr char kSerial[] = "MIRLET0000000001";
    file.insert(file.end(), kSerial, kSerial + std::strlen(kSerial));
    file.resize(OneWire::kIdentitySize + OneWire::kMemorySize, 0xFF);
    return file;
}

}  // namespace quillan
