#pragma once

#include <array>

#include "pxa270/types.h"

namespace pxa270 {

// Power manager: plain storage apart from the reset status, which the guest clears
// by writing ones.
struct PowerManager {
    static constexpr u32 PMCR = 0x00;
    static constexpr u32 PSSR = 0x04;
    static constexpr u32 PSPR = 0x08;
    static constexpr u32 PWER = 0x0C;
    static constexpr u32 PCFR = 0x1C;
    static constexpr u32 RCSR = 0x30;
    static constexpr u32 window_end = 0x100;

    static constexpr u32 RCSR_HWR = 1u << 0;  // hardware reset

    std::array<u32, window_end / 4> regs{};
    u32 rcsr = RCSR_HWR;

    u32 read(u32 offset) const;
    void write(u32 offset, u32 value);
};

}  // namespace pxa270
