#pragma once
// ARM instruction execution.
#include "arm/bus.h"
#include "arm/cpu.h"
#include "arm/mmu.h"

namespace arm {

template <class B>
u32 execute_arm(Cpu& cpu, B& bus, u32 insn) {
    cpu.undefined();
    return 3;
}

}  // namespace arm
