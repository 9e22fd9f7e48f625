#include "pxa270/clocks.h"

namespace pxa270 {

u32 ClocksManager::read(u32 offset) const {
    switch (offset) {
    case CCCR: return cccr;
    case CKEN: return cken;
    case OSCC: return oscc;
    case CCSR: return ccsr;
    default: return 0;
    }
}

void ClocksManager::write(u32 offset, u32 value) {
    switch (offset) {
    case CCCR:
        // The frequency change completes at once, so the status follows the request.
        cccr = value;
        ccsr = value;
        break;
    case CKEN: cken = value; break;
    case OSCC:
        // The 32.768 kHz oscillator is reported stable as soon as it is switched on.
        oscc = (value & OSCC_OON) ? (value | OSCC_OOK) : value;
        break;
    default: break;  // CCSR is read-only
    }
}

}  // namespace pxa270
