#pragma once
// The bring-up report's CPLD section: every CPLD register the guest touched, and what became
// of the keys typed at the machine.
#include <cstddef>
#include <ostream>

#include "quillan/cpld.h"

namespace app {

// Nothing when the guest never touched the CPLD. At most `rows` registers are listed.
void report_cpld(std::ostream& out, const quillan::Cpld& cpld, std::size_t rows);

}  // namespace app
