#pragma once
// Thumb instruction execution. Until the Thumb decoder lands every halfword is an undefined
// instruction, so that a guest entering Thumb state sees a clean exception.
#include "arm/bus.h"
#include "arm/cpu.h"
#include "arm/mmu.h"

namespace arm {

inline constexpr u32 kThumbUndefinedCost = 3;

template <class B>
u32 execute_thumb(Cpu& cpu, B& bus, u32 halfword) {
    cpu.undefined();
    return kThumbUndefinedCost;
}

}  // namespace arm
