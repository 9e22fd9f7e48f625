#pragma once

#include "pxa270/types.h"

namespace pxa270 {

// Clocks manager. Frequency changes are stored and reported back but never change the
// guest clock.
struct ClocksManager {
    static constexpr u32 CCCR = 0x00;
    static constexpr u32 CKEN = 0x04;
    static constexpr u32 OSCC = 0x08;
    static constexpr u32 CCSR = 0x0C;

    static constexpr u32 OSCC_OOK = 1u << 0;  // oscillator OK
    static constexpr u32 OSCC_OON = 1u << 1;  // oscillator on

    u32 cccr = 0x00000110;
    u32 cken = 0;
    u32 oscc = 0;
    u32 ccsr = 0x00000110;

    u32 read(u32 offset) const;
    void write(u32 offset, u32 value);
};

}  // namespace pxa270
