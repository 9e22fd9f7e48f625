#include "pxa270/power.h"

namespace pxa270 {

u32 PowerManager::read(u32 offset) const {
    if (offset >= window_end) return 0;
    switch (offset & ~3u) {
    case RCSR: return rcsr;
    default: return regs[offset / 4];
    }
}

void PowerManager::write(u32 offset, u32 value) {
    if (offset >= window_end) return;
    switch (offset & ~3u) {
    case RCSR: rcsr &= ~value; break;  // the reset causes are cleared by writing ones
    default: regs[offset / 4] = value; break;
    }
}

}  // namespace pxa270
