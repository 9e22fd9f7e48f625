#pragma once
// The bring-up report's section for the MMC controller and the SD card in its slot.
#include <ostream>

#include "pxa270/mmc.h"

namespace app {

// Nothing when the guest sent no command.
void report_mmc(std::ostream& out, const pxa270::Mmc& mmc);

}  // namespace app
