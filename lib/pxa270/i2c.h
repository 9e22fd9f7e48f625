#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "pxa270/intc.h"
#include "pxa270/types.h"

namespace pxa270 {

// The smart battery on the I2C bus (7-bit address 0x0B): answers Smart Battery Data
// commands from a fixed set of readings.
struct SmartBattery {
    static constexpr u8 address = 0x0B;

    std::string manufacturer = "Tamberlyn";
    std::string device_name = "TK3090";
    std::string chemistry = "LION";
    u16 temperature = 0x0BA6;  // 0.1 K
    u16 voltage = 8200;        // mV
    u16 current = 0;           // mA
    u16 charge = 100;          // %
    u16 capacity = 2500;       // mAh

    // The bytes the battery sends for `command`: a word low byte first, or a count byte and
    // that much text.
    std::vector<u8> response(u8 command) const;
};

// One bus event the unit saw: an address byte (the whole byte, direction in bit 0) or a
// data byte moved in the transfer's direction.
struct I2cEvent {
    enum class Kind : u8 { address, data };
    Kind kind;
    bool read;
    u8 slave;  // 7-bit
    u8 byte;
    bool operator==(const I2cEvent&) const = default;
};

// The PXA270's I2C bus unit in master mode, with the smart battery as the one slave.
// Raises source 18.
struct I2c {
    // The registers, eight bytes apart. They answer at the start of the window and also at
    // 0x1680, where the PXA27x puts them, so that either layout of a driver finds them.
    static constexpr u32 IBMR = 0x00;
    static constexpr u32 IDBR = 0x08;
    static constexpr u32 ICR = 0x10;
    static constexpr u32 ISR = 0x18;
    static constexpr u32 ISAR = 0x20;
    static constexpr u32 pxa27x_base = 0x1680;

    // ICR bits.
    static constexpr u32 ICR_START = 1u << 0;
    static constexpr u32 ICR_STOP = 1u << 1;
    static constexpr u32 ICR_ACKNAK = 1u << 2;
    static constexpr u32 ICR_TB = 1u << 3;
    static constexpr u32 ICR_MA = 1u << 4;
    static constexpr u32 ICR_SCLE = 1u << 5;
    static constexpr u32 ICR_IUE = 1u << 6;
    static constexpr u32 ICR_ITEIE = 1u << 8;
    static constexpr u32 ICR_DRFIE = 1u << 9;
    static constexpr u32 ICR_BEIE = 1u << 10;
    static constexpr u32 ICR_UR = 1u << 14;
    // ISR bits.
    static constexpr u32 ISR_RWM = 1u << 0;
    static constexpr u32 ISR_ACKNAK = 1u << 1;
    static constexpr u32 ISR_UB = 1u << 2;
    static constexpr u32 ISR_IBB = 1u << 3;
    static constexpr u32 ISR_ITE = 1u << 6;
    static constexpr u32 ISR_IRF = 1u << 7;
    static constexpr u32 ISR_BED = 1u << 10;
    static constexpr u32 ISR_write_clear = 0x4F2;  // SSD, ALD, ITE, IRF, BED and ACKNAK

    static constexpr std::size_t log_limit = 256;
    static constexpr u32 ibmr_idle = 3;  // SCL and SDA both high

    std::deque<u8> reply;  // what the slave still has to send
    std::vector<I2cEvent> transfer_log;
    std::map<u8, u32> slave_counts;  // START conditions per 7-bit address
    SmartBattery battery;
    u32 ibmr = ibmr_idle;
    u32 idbr = 0;
    u32 icr = 0;
    u32 isr = 0;
    u32 isar = 0;
    bool have_command = false;
    u8 command = 0;
    bool active = false;
    u8 slave = 0;
    bool reading = false;

    u32 read(u32 offset) const;
    void write(u32 offset, u32 value, Intc& intc);

private:
    // The register an offset names, with the PXA27x layout folded onto the first.
    static u32 register_offset(u32 offset);
    void unit_reset();
    void move_byte();
    void address_phase(u8 byte);
    void receive_byte();
    void transmit_byte(u8 byte);
    void acknowledge(bool ack);
    void log_event(I2cEvent::Kind kind, bool read, u8 byte);
    void end_transfer();
    void refresh_interrupt(Intc& intc) const;
};

}  // namespace pxa270
