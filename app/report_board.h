#pragma once
// The bring-up report's sections for the board's buses and sockets: which I2C slaves the
// guest addressed and what moved on the bus, and what it touched in the PC Card window.
#include <cstddef>
#include <ostream>

#include "pxa270/i2c.h"
#include "quillan/pcmcia.h"

namespace app {

// Nothing when the guest addressed no slave.
void report_i2c(std::ostream& out, const pxa270::I2c& i2c);

// Nothing when the guest never touched the card window; otherwise at most `rows` addresses.
void report_compact_flash(std::ostream& out, const quillan::Socket& socket, std::size_t rows);

}  // namespace app
