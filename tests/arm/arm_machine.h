#pragma once
// A processor on the flat test bus, stepping one instruction at a time from low memory.
#include "arm/cpu.h"
#include "arm/step.h"
#include "test_bus.h"

namespace arm::test {

inline constexpr u32 kCodeAddress = 0x1000;
inline constexpr u32 kDataAddress = 0x8000;  // in the bus's low memory

struct Machine {
    TestBus bus;
    Cpu cpu{kCodeAddress};

    // Places the word at r15 and executes it; returns the cost.
    u32 exec(u32 word) {
        bus.store<u32>(cpu.regs[15], word);
        return step(cpu, bus, InterruptLines{false, false, false});
    }
    // Runs the words one after another from r15 (each at the address r15 has reached).
    u32 exec_all(std::initializer_list<u32> words) {
        u32 cost = 0;
        for (u32 word : words) cost += exec(word);
        return cost;
    }
    u32 flags() const { return cpu.cpsr >> 28; }
    void set_flags(u32 nzcv) { cpu.cpsr = (cpu.cpsr & 0x0FFFFFFF) | (nzcv << 28); }
};

// NZCV nibbles.
inline constexpr u32 N = 8, Z = 4, C = 2, V = 1;

}  // namespace arm::test
