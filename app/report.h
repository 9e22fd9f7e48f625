#pragma once
// The bring-up report printed at the end of every run: why the run stopped, the processor's
// last state, the calls that led there and the exceptions taken, then what the guest did to
// the board's devices.
#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "arm/cpu.h"
#include "quillan/quillan.h"
#include "stop_reason.h"

namespace app {

// How many of the most recent steps the run loop keeps the addresses of; a budget stop
// lists the distinct ones.
inline constexpr std::uint64_t kRecentStepWindow = 512;

// The whole report, every section in its order, at most `rows` rows in each of its long
// tables. It changes nothing in the machine but what the page-table walks of the data aborts
// do: they read the descriptors through the board, as the processor's own walk does, so that
// a table the guest left pointing at nothing shows up among the unmapped addresses too.
void report(std::ostream& out, const arm::Cpu& cpu, quillan::Quillan& board, const StopReason& stop, std::uint64_t rows,
            std::optional<std::uint64_t> instructions = std::nullopt);

// The processor half of the report: the banner, why the run stopped, the processor line,
// the registers, the calls and the exceptions taken. Writes to `out` and changes nothing;
// numbers never go through the stream's own formatting, so its flags do not matter. The
// caller checks `out` for a write error. `instructions` is the number of steps the run took;
// without it a budget stop can only bound the steps by the cycles retired.
void report_processor(std::ostream& out, const arm::Cpu& cpu, const StopReason& stop,
                      std::optional<std::uint64_t> instructions = std::nullopt);

// The pieces, for the sections that follow and for tests.
void report_stop(std::ostream& out, const StopReason& stop, std::uint64_t window);
void report_registers(std::ostream& out, const arm::Cpu& cpu);
void report_calls(std::ostream& out, std::span<const arm::CallRecord> calls);
void report_exceptions(std::ostream& out, const arm::Cpu& cpu);

// The pins armed for edge detection, in pin order, each as "11 (both, armed from 0x...)".
std::vector<std::string> armed_gpios(const pxa270::Gpio& gpio);
// The priority-table line and the armed pins that close a report.
void report_armed_gpios(std::ostream& out, const pxa270::Intc& intc, const std::vector<std::string>& armed);
// Nothing unless the guest read the CPLD's board identification register.
void report_board_id(std::ostream& out, const quillan::Cpld& cpld);

// A run of identical consecutive calls.
struct CollapsedCall {
    std::uint32_t from;
    std::uint32_t to;
    std::uint64_t count;
    bool operator==(const CollapsedCall&) const = default;
};
std::vector<CollapsedCall> collapse_calls(std::span<const arm::CallRecord> calls);

// "0x" and lower-case hexadecimal digits, zero-padded to `width` characters in all (more
// digits when the value needs them): hex(0x1f, 10) is "0x0000001f", hex(0x1f, 4) "0x1f".
std::string hex(std::uint64_t value, int width);

// A count or a text padded with spaces to `width` columns: right-aligned ("{:>5}") or
// left-aligned ("{:<7}"); longer texts are never cut.
std::string right_aligned(std::string text, std::size_t width);
std::string right_aligned(std::uint64_t value, std::size_t width);
std::string left_aligned(std::string text, std::size_t width);

}  // namespace app
