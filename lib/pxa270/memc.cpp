/*
 * Plain register storage: reads return the last word written or the constructor's preset, while
 * offsets from 0x200 up read zero and drop writes.
 */
#include "pxa270/memc.h"

namespace pxa270 {

MemoryController::MemoryController() {
    regs[MDCNFG / 4] = 0x03000AC9;
    regs[MDREFR / 4] = 0x000300A3;
    regs[MSC0 / 4] = 0x7FF07FF0;
    regs[MSC1 / 4] = 0x7FF07FF0;
    regs[MSC2 / 4] = 0x7FF07FF0;
}

u32 MemoryController::read(u32 offset) const { return offset < window_end ? regs[offset / 4] : 0; }

void MemoryController::write(u32 offset, u32 value) {
    if (offset < window_end) regs[offset / 4] = value;
}

}  // namespace pxa270
