#pragma once
// The bring-up report's section for the USB host controller, its root hub, the schedule
// engine and the device on port 1.
#include <cstddef>
#include <ostream>

#include "quillan/quillan.h"

namespace app {

void report_usb(std::ostream& out, const quillan::Quillan& board, std::size_t rows);

}  // namespace app
