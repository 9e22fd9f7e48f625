#pragma once
// The bring-up report's sections for the PXA270's own blocks: the interrupt controller, the
// OS timer, the AC97 link and codec, the serial ports, the real-time clock, and the registers
// the guest touched that nothing models.
#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string_view>

#include "pxa270/pxa270.h"

namespace app {

void report_intc(std::ostream& out, const pxa270::Intc& intc);
void report_ost(std::ostream& out, const pxa270::Ost& ost);
void report_ac97(std::ostream& out, const pxa270::Ac97& ac97);
void report_serial_ports(std::ostream& out, const pxa270::Pxa270& soc);
void report_rtc(std::ostream& out, const pxa270::Rtc& rtc);

// A table of accesses to addresses nothing answers, under `heading` (which carries its own
// leading blank line); nothing at all when `log` is empty. At most `rows` rows, lowest
// address first.
void report_accesses(std::ostream& out, std::string_view heading,
                     const std::map<std::uint32_t, pxa270::AccessStat>& log, std::size_t rows);

// The names of the GCR bits a value sets, as the AC97 control log shows them.
std::string ac97_control_flags(std::uint32_t value);

}  // namespace app
