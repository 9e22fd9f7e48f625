#include "pxa270/i2c.h"

#include <algorithm>
#include <cstdint>

namespace pxa270 {

namespace {

std::vector<u8> word(u16 value) { return {static_cast<u8>(value), static_cast<u8>(value >> 8)}; }

std::vector<u8> block(const std::string& text) {
    std::vector<u8> bytes(text.size() + 1);
    bytes[0] = static_cast<u8>(text.size());
    std::copy(text.begin(), text.end(), bytes.begin() + 1);
    return bytes;
}

}  // namespace

std::vector<u8> SmartBattery::response(u8 command) const {
    switch (command) {
    case 0x08: return word(temperature);
    case 0x09: return word(voltage);
    case 0x0A: return word(current);
    case 0x0D:                                                               // relative state of charge
    case 0x0E: return word(charge);                                          // absolute state of charge
    case 0x0F: return word(static_cast<u16>(u32{charge} * capacity / 100));  // remaining capacity
    case 0x10:                                                               // full charge capacity
    case 0x18: return word(capacity);                                        // design capacity
    case 0x16: return word(0x0020);                                          // battery status: fully charged
    case 0x17: return word(12);                                              // cycle count
    case 0x19: return word(8400);                                            // design voltage
    case 0x20: return block(manufacturer);
    case 0x21: return block(device_name);
    case 0x22: return block(chemistry);
    default: return word(0);
    }
}

u32 I2c::register_offset(u32 offset) {
    if (offset >= pxa27x_base && offset <= pxa27x_base + ISAR) return offset - pxa27x_base;
    return offset;
}

u32 I2c::read(u32 offset) const {
    switch (register_offset(offset)) {
    case IBMR: return ibmr;
    case IDBR: return idbr;
    case ICR: return icr;
    case ISR: return isr;
    case ISAR: return isar;
    default: return 0;
    }
}

void I2c::write(u32 offset, u32 value, Intc& intc) {
    switch (register_offset(offset)) {
    case IDBR: idbr = value; break;
    case ICR:
        if (value & ICR_UR) {
            // The reset leaves the interrupt line as it was.
            unit_reset();
            return;
        }
        icr = value;
        if (value & ICR_MA) {
            end_transfer();
            icr = value & ~(ICR_MA | ICR_UR);
        } else if ((value & ICR_TB) && (value & ICR_IUE)) {
            move_byte();
        }
        break;
    case ISR: isr &= ~(value & ISR_write_clear); break;
    case ISAR: isar = value; break;
    default: break;
    }
    refresh_interrupt(intc);
}

// Back to the state after power-on; the bus statistics are the run's and stay.
void I2c::unit_reset() {
    reply.clear();
    battery = SmartBattery{};
    ibmr = ibmr_idle;
    idbr = icr = isr = isar = 0;
    have_command = false;
    command = 0;
    active = false;
    slave = 0;
    reading = false;
}

void I2c::end_transfer() {
    active = false;
    isr &= ~(ISR_UB | ISR_IBB);
}

// One byte moves on the bus: the address after a START, else a byte in the transfer's
// direction. START, STOP and TB clear themselves once it has moved.
void I2c::move_byte() {
    const u8 byte = static_cast<u8>(idbr);
    if (icr & ICR_START) {
        address_phase(byte);
    } else if (reading) {
        receive_byte();
    } else {
        transmit_byte(byte);
    }
    isr = reading ? (isr | ISR_RWM) : (isr & ~ISR_RWM);
    if ((icr & ICR_STOP) || !active) {
        end_transfer();
    } else {
        isr |= ISR_UB;
    }
    icr &= ~(ICR_START | ICR_STOP | ICR_TB);
}

void I2c::address_phase(u8 byte) {
    reading = byte & 1;
    active = true;
    slave = byte >> 1;
    u32& count = slave_counts[slave];
    if (count != UINT32_MAX) ++count;
    log_event(I2cEvent::Kind::address, reading, byte);
    if (slave != SmartBattery::address) {
        acknowledge(false);
        return;
    }
    if (reading) {
        // The answer is built now, so reading a command twice gives the same answer twice.
        reply.clear();
        if (have_command) {
            const std::vector<u8> answer = battery.response(command);
            reply.assign(answer.begin(), answer.end());
        }
    } else {
        have_command = false;
    }
    acknowledge(true);
}

void I2c::receive_byte() {
    const bool taken = !reply.empty();
    u8 byte = 0xFF;
    if (taken) {
        byte = reply.front();
        reply.pop_front();
    }
    idbr = byte;
    if (active) log_event(I2cEvent::Kind::data, true, byte);
    isr |= ISR_IRF;
    isr = taken ? (isr & ~ISR_ACKNAK) : (isr | ISR_ACKNAK);
}

void I2c::transmit_byte(u8 byte) {
    if (!active) {
        acknowledge(false);
        return;
    }
    log_event(I2cEvent::Kind::data, false, byte);
    if (slave != SmartBattery::address) {
        acknowledge(false);
        return;
    }
    if (!have_command) {  // later bytes of the same write are accepted and dropped
        command = byte;
        have_command = true;
    }
    acknowledge(true);
}

// As master transmitter the unit reports a missing acknowledge as a bus error as well, and
// gives the bus up at once: the slave is gone, and a driver (Linux's i2c-pxa among them)
// treats BED with ACKNAK as "no such device" and waits for the bus to go idle before the
// next try.
void I2c::acknowledge(bool ack) {
    isr |= ISR_ITE;
    if (ack) {
        isr &= ~ISR_ACKNAK;
        return;
    }
    isr |= ISR_ACKNAK | ISR_BED;
    active = false;
}

void I2c::log_event(I2cEvent::Kind kind, bool read, u8 byte) {
    if (transfer_log.size() < log_limit) transfer_log.push_back({kind, read, slave, byte});
}

void I2c::refresh_interrupt(Intc& intc) const {
    const bool enabled = icr & ICR_IUE;
    const bool transmit_empty = (icr & ICR_ITEIE) && (isr & ISR_ITE);
    const bool receive_full = (icr & ICR_DRFIE) && (isr & ISR_IRF);
    const bool bus_error = (icr & ICR_BEIE) && (isr & ISR_BED);
    intc.set_source(source::i2c, enabled && (transmit_empty || receive_full || bus_error));
}

}  // namespace pxa270
