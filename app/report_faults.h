#pragma once
// The bring-up report's sections for what went wrong inside the guest: the distinct data
// aborts with a walk of the page tables behind each, the undefined instructions executed,
// and the accesses to the watched range.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "arm/cpu.h"

namespace app {

// Reads one descriptor word at a physical address, as the processor's table walk does.
using DescriptorReader = std::function<std::uint32_t(std::uint32_t)>;

// Nothing when the guest took no data abort.
void report_data_aborts(std::ostream& out, const arm::Cpu& cpu, const DescriptorReader& read32);
// Nothing when the guest executed no undefined instruction; otherwise at most `rows` of them.
void report_undefined(std::ostream& out, const arm::Cpu& cpu, std::size_t rows);
// Nothing when no watched access was recorded.
void report_watch_hits(std::ostream& out, const arm::Cpu& cpu);

// The name of a fault status by its low four bits ("page permission", "other", ...).
std::string_view fault_name(std::uint32_t status);
// The walk of the translation tables for `va` as the MMU registers stand, lines joined by
// "\n" with the continuation lines indented four columns of their own.
std::string page_walk_text(std::uint32_t va, std::uint32_t control, std::uint32_t ttb, std::uint32_t domains,
                           const DescriptorReader& read32);

}  // namespace app
