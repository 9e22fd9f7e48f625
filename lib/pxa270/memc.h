#pragma once

#include <array>

#include "pxa270/types.h"

namespace pxa270 {

// Memory controller: the bootloader programs it, nothing here acts on it.
struct MemoryController {
    static constexpr u32 MDCNFG = 0x00;
    static constexpr u32 MDREFR = 0x04;
    static constexpr u32 MSC0 = 0x08;
    static constexpr u32 MSC1 = 0x0C;
    static constexpr u32 MSC2 = 0x10;
    static constexpr u32 window_end = 0x200;

    MemoryController();

    std::array<u32, window_end / 4> regs{};

    u32 read(u32 offset) const;
    void write(u32 offset, u32 value);
};

}  // namespace pxa270
