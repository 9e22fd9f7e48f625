#include "quillan/cpld.h"

#include <cstdio>

namespace quillan {

namespace {

// A register polled for hours must not see its count wrap back to a small number.
void count_up(u32& count) {
    if (count != UINT32_MAX) ++count;
}

}  // namespace

CpldAccess& Cpld::entry(u32 offset, u32 pc) {
    auto [it, inserted] = log.try_emplace(offset);
    if (inserted) it->second.first_pc = pc;
    return it->second;
}

std::vector<std::pair<u32, CpldAccess>> Cpld::report() const { return {log.begin(), log.end()}; }

bool Cpld::chain_output() const { return !chain.empty() && chain.front(); }

// The modem's registers are eight bits wide; the upper half of the bus reads 0.
u16 Cpld::modem_read(u32 offset) { return modem.read(offset); }
void Cpld::modem_write(u32 offset, u16 value) { modem.write(offset, static_cast<u8>(value)); }
bool Cpld::modem_interrupt() const { return modem.interrupt(); }

u16 Cpld::read(u32 offset, u32 pc) {
    u16 value;
    if (offset <= kModemLast) {
        value = modem_read(offset);
    } else if (offset == kKeyboardScan) {
        value = keyboard.scan_read();
    } else {
        value = regs[register_index(offset)];
    }
    count_up(entry(offset, pc).reads);
    if (trace) std::fprintf(stderr, "cpld: read  0x%04x -> 0x%04x   pc=0x%08x\n", offset, value, pc);
    return value;
}

// The chain is a delay line: each rising edge of the clock bit pushes the data bit in at
// one end and drops the oldest bit out at the other.
void Cpld::clock_chain(u16 control) {
    const bool rising = (control & kChainClock) && !(last_control & kChainClock);
    if (rising && chain_present && !chain.empty()) {
        chain.pop_front();
        chain.push_back((control & kChainData) != 0);
        ++shifts;
    }
    last_control = control;
}

void Cpld::write(u32 offset, u16 value, u32 pc) {
    // Every write lands in the register file, even where reads are answered elsewhere.
    regs[register_index(offset)] = value;
    if (offset <= kModemLast) {
        modem_write(offset, value);
    } else if (offset == kChainControl) {
        clock_chain(value);
    } else if (offset == kKeyboardScan) {
        keyboard.scan_write(value);
    }
    CpldAccess& record = entry(offset, pc);
    count_up(record.writes);
    record.last_value = value;
    if (trace) std::fprintf(stderr, "cpld: write 0x%04x <- 0x%04x   pc=0x%08x\n", offset, value, pc);
}

}  // namespace quillan
