// The board's CPLD in the first MiB of chip select 4: the modem's UART registers at offsets
// 0-15, the keyboard scan register at 0x402, a 256-stage shift chain clocked through 0x400,
// and a plain file of 16-bit registers for everything else. Accesses are 16 bits wide.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "quillan/keyboard.h"
#include "quillan/modem.h"
#include "quillan/types.h"

namespace quillan {

// What the guest did with one CPLD offset, for the bring-up report.
struct CpldAccess {
    u32 reads = 0;
    u32 writes = 0;
    u32 first_pc = 0;
    u16 last_value = 0;
};

struct Cpld {
    static constexpr u32 kModemLast = 0x0F;      // offsets 0-15: the modem's UART
    static constexpr u32 kChainControl = 0x400;  // shift chain: bit 5 clock, bit 4 data
    static constexpr u32 kKeyboardScan = 0x402;  // row select (write) and row bits (read)
    static constexpr u16 kChainClock = 1u << 5;
    static constexpr u16 kChainData = 1u << 4;
    static constexpr unsigned kChainLength = 256;

    Keyboard keyboard;
    std::array<u16, 256> regs{};
    std::deque<bool> chain = std::deque<bool>(kChainLength, false);  // front is the oldest bit
    bool chain_present = true;
    u16 last_control = 0;
    u64 shifts = 0;
    Modem modem;
    std::map<u32, CpldAccess> log;
    u16 board_id = 0;
    bool trace = false;

    u16 read(u32 offset, u32 pc);
    void write(u32 offset, u16 value, u32 pc);

    // The log record of `offset`, created on first use with `pc` as its first pc.
    CpldAccess& entry(u32 offset, u32 pc);
    // Every offset the guest touched, in ascending order.
    std::vector<std::pair<u32, CpldAccess>> report() const;
    // The oldest bit of the shift chain, which the board shows on GPIO 103.
    bool chain_output() const;
    // The modem's interrupt request, which the board shows on GPIO 16.
    bool modem_interrupt() const;

private:
    static unsigned register_index(u32 offset) { return (offset & 0x1FE) / 2; }
    void clock_chain(u16 control);
    u16 modem_read(u32 offset);
    void modem_write(u32 offset, u16 value);
};

}  // namespace quillan
