/*
 * Turns the final state of the processor and the board into a text report on a stream. report
 * calls the section writers in a fixed order, and the last section depends on what the earlier
 * state holds: armed pins, or a line saying nothing was touched. Numbers become strings through
 * std::to_string, hex and the alignment helpers before they reach the stream, and the other report
 * sources use the same helpers. Call records are first folded into runs and only then cut to a
 * limit, so a tight loop of calls takes one line.
 */
#include "report.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <variant>

#include "report_board.h"
#include "report_cpld.h"
#include "report_faults.h"
#include "report_mmc.h"
#include "report_soc.h"
#include "report_usb.h"

namespace app {

namespace {

// Addresses below this belong to the running process's own slot (slot 0 of the FCSE map).
constexpr std::uint32_t kSlotZeroEnd = 0x02000000;
// Both call limits count collapsed runs, not single calls.
constexpr std::size_t kCallsShown = 30;
constexpr std::size_t kSlotZeroCallsShown = 40;
constexpr std::size_t kBudgetAddressesPerRow = 6;

// Indexed by the same kind number as the processor's exception_counts, so the order here has to
// follow that numbering. A kind without a name would print as an empty one.
constexpr std::array<std::string_view, arm::kExceptionKinds> kExceptionNames = {
    "reset", "undefined", "swi", "prefetch abort", "data abort", "irq", "fiq",
};

// A single call carries no count; three identical ones in a row end in "x3".
std::string call_line(const CollapsedCall& call) {
    std::string line = "  " + hex(call.from, 10) + " -> " + hex(call.to, 10);
    if (call.count >= 2) line += "   x" + std::to_string(call.count);
    return line + "\n";
}

// The last `limit` entries, oldest first.
template <typename T>
std::span<const T> last(std::span<const T> items, std::size_t limit) {
    // The min keeps the offset from wrapping below zero: 12 items with a limit of 30 start at 0,
    // 50 items start at 20. The result is a view, so the caller's container must outlive it.
    return items.subspan(items.size() - std::min(items.size(), limit));
}

// The visitor for StopReason. std::visit needs an overload for every alternative, so a new kind of
// stop does not compile until it has its text here.
struct StopWriter {
    std::ostream& out;
    std::uint64_t window;

    void operator()(const BudgetExhausted& stop) const {
        out << "stopped: cycle budget exhausted\n"
            << "the last " << std::to_string(window) << " instructions covered "
            << std::to_string(stop.addresses.size()) << " distinct addresses:\n";
        // Six addresses a row, the last row holding the rest: 14 addresses give rows of 6, 6 and
        // 2. An empty list prints no rows.
        for (std::size_t row = 0; row < stop.addresses.size(); row += kBudgetAddressesPerRow) {
            std::string line = "  ";
            const std::size_t end = std::min(stop.addresses.size(), row + kBudgetAddressesPerRow);
            for (std::size_t i = row; i < end; ++i) {
                if (i != row) line += "  ";
                line += hex(stop.addresses[i], 10);
            }
            out << line << "\n";
        }
    }
    void operator()(const Spinning& stop) const {
        out << "stopped: spinning at " << hex(stop.pc, 10) << " for " << std::to_string(stop.count)
            << " instructions\n";
    }
    void operator()(const Asleep& stop) const {
        out << "stopped: the guest entered CP14 power mode " << std::to_string(stop.power_mode) << " (sleep).\n"
            << "                 The board powered itself down; nothing we model is a wake source.\n";
    }
    void operator()(const Reached& stop) const { out << "stopped: reached " << hex(stop.pc, 10) << "\n"; }
    void operator()(const Interrupted&) const { out << "stopped: interrupted\n"; }
};

}  // namespace

std::string hex(std::uint64_t value, int width) {
    std::string digits;
    // Digits come out lowest first and are inserted at the front. The test stands at the end so
    // that zero still yields one digit.
    do {
        digits.insert(digits.begin(), "0123456789abcdef"[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    // The width includes the "0x", so two characters are taken off. Widths of 2 or less, negative
    // ones included, mean no padding; testing before the cast keeps a negative number from
    // becoming a huge size.
    const std::size_t padded = width > 2 ? static_cast<std::size_t>(width) - 2 : 0;
    if (digits.size() < padded) digits.insert(0, padded - digits.size(), '0');
    return "0x" + digits;
}

// Width is compared with the byte length, which equals the columns for the plain ASCII texts of
// the report.
std::string right_aligned(std::string text, std::size_t width) {
    if (text.size() < width) text.insert(0, width - text.size(), ' ');
    return text;
}

std::string right_aligned(std::uint64_t value, std::size_t width) {
    return right_aligned(std::to_string(value), width);
}

std::string left_aligned(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

// Merges neighbours only, which keeps the order of the trace: calls A A B A become A x2, B x1, A
// x1. An empty trace gives an empty result.
std::vector<CollapsedCall> collapse_calls(std::span<const arm::CallRecord> calls) {
    std::vector<CollapsedCall> runs;
    for (const auto& call : calls) {
        if (!runs.empty() && runs.back().from == call.from && runs.back().to == call.to) {
            ++runs.back().count;
        } else {
            runs.push_back({call.from, call.to, 1});
        }
    }
    return runs;
}

void report_stop(std::ostream& out, const StopReason& stop, std::uint64_t window) {
    std::visit(StopWriter{out, window}, stop);
}

void report_registers(std::ostream& out, const arm::Cpu& cpu) {
    out << "pc " << hex(cpu.regs[15], 10) << "  cpsr " << hex(cpu.cpsr, 10) << "  mode "
        << hex(cpu.cpsr & arm::kModeMask, 4) << "  " << std::to_string(cpu.cycles) << " cycles retired\n";

    out << "registers";
    // Four rows of four registers. Padding the number to two characters keeps r1 and r10 in line.
    for (std::size_t group = 0; group < 16; group += 4) {
        out << "\n  ";
        for (std::size_t reg = group; reg < group + 4; ++reg) {
            out << "r" << left_aligned(std::to_string(reg), 2) << " " << hex(cpu.regs[reg], 10) << "   ";
        }
    }
    out << "\n  cp15 control " << hex(cpu.control, 10) << "  ttbr " << hex(cpu.ttb, 10) << "  pid "
        << hex(cpu.process_id, 10) << "\n";
}

void report_calls(std::ostream& out, std::span<const arm::CallRecord> calls) {
    out << "\ncall trace (most recent last):\n";
    const std::vector<CollapsedCall> runs = collapse_calls(calls);
    // The span is spelled out because last deduces T from a span, and a vector argument would not
    // match.
    for (const auto& run : last(std::span<const CollapsedCall>(runs), kCallsShown)) out << call_line(run);

    std::vector<CollapsedCall> own_slot;
    // Filters all runs, not just the 30 shown above, so older calls of the process can still
    // appear here; a recent one may be listed twice. Either end below the limit is enough, which
    // keeps calls into the slot as well as out of it.
    std::copy_if(runs.begin(), runs.end(), std::back_inserter(own_slot),
                 [](const CollapsedCall& run) { return run.from < kSlotZeroEnd || run.to < kSlotZeroEnd; });
    if (own_slot.empty()) return;
    out << "\ncalls involving the running process's own code (slot 0):\n";
    for (const auto& run : last(std::span<const CollapsedCall>(own_slot), kSlotZeroCallsShown)) {
        out << call_line(run);
    }
}

// Kinds that never occurred are left out, giving for instance "swi x12, irq x3", or "none" when
// every count is zero.
void report_exceptions(std::ostream& out, const arm::Cpu& cpu) {
    std::string taken;
    for (std::size_t kind = 0; kind < arm::kExceptionKinds; ++kind) {
        if (cpu.exception_counts[kind] == 0) continue;
        if (!taken.empty()) taken += ", ";
        taken.append(kExceptionNames[kind]).append(" x").append(std::to_string(cpu.exception_counts[kind]));
    }
    out << "\nexceptions taken: " << (taken.empty() ? "none" : taken) << "\n";
}

void report_processor(std::ostream& out, const arm::Cpu& cpu, const StopReason& stop,
                      std::optional<std::uint64_t> instructions) {
    out << "\n\n---- bring-up report ----\n";
    // The addresses cover the last 512 steps, or every step of a shorter run. Every step
    // retires at least one cycle, so without the step count the cycles bound it.
    report_stop(out, stop, std::min(kRecentStepWindow, instructions.value_or(cpu.cycles)));
    report_registers(out, cpu);
    const std::vector<arm::CallRecord> calls = cpu.call_trace();
    report_calls(out, calls);
    report_exceptions(out, cpu);
}

std::vector<std::string> armed_gpios(const pxa270::Gpio& gpio) {
    std::vector<std::string> armed;
    for (unsigned pin = 0; pin < pxa270::Gpio::pin_count; ++pin) {
        // Each register word holds 32 pins: pin 35 is bit 3 of word 1. The unsigned 1u keeps the
        // shift to bit 31 well defined.
        const std::uint32_t bit = 1u << (pin % 32);
        const bool rising = gpio.grer[pin / 32] & bit;
        const bool falling = gpio.gfer[pin / 32] & bit;
        if (!rising && !falling) continue;
        const char* edges = rising && falling ? "both" : rising ? "rising" : "falling";
        armed.push_back(std::to_string(pin) + " (" + edges + ", armed from " + hex(gpio.armed_from[pin], 10) + ")");
    }
    return armed;
}

void report_armed_gpios(std::ostream& out, const pxa270::Intc& intc, const std::vector<std::string>& armed) {
    // An edge on a GPIO reaches the guest through the interrupt controller; with a programmed
    // priority table only the sources it lists are ever named by ICHP, and the USB host's
    // interrupt is the one a CE build most often leaves out.
    const std::vector<std::uint32_t> sources = intc.programmed_sources();
    if (sources.empty()) {
        out << "INTC priority table: not programmed, so ICHP scans every source\n";
    } else {
        // This search matters only for a programmed table; an empty one means every source is
        // scanned and no source can be left out.
        const bool usb_host = std::find(sources.begin(), sources.end(), pxa270::source::usb_host1) != sources.end();
        out << "INTC priority table: " << std::to_string(sources.size()) << " entries, USB host 1 "
            << (usb_host ? "present" : "MISSING -- ICHP will never report it") << "\n";
    }
    out << "\nGPIOs armed for edge detection:\n";
    for (const std::string& entry : armed) out << "  " << entry << "\n";
}

void report_board_id(std::ostream& out, const quillan::Cpld& cpld) {
    constexpr std::uint32_t kBoardIdOffset = 0x0E;
    const auto sampled = cpld.log.find(kBoardIdOffset);
    // An entry may exist through writes alone, so the read count is tested as well.
    if (sampled == cpld.log.end() || sampled->second.reads == 0) return;
    out << "\nthe guest sampled the CPLD board identification register (reported " << hex(cpld.board_id, 6) << ")\n";
}

void report(std::ostream& out, const arm::Cpu& cpu, quillan::Quillan& board, const StopReason& stop, std::uint64_t rows,
            std::optional<std::uint64_t> instructions) {
    // Limits beyond what size_t can hold are clamped, where a plain cast on a 32-bit host could
    // wrap to a small number of rows.
    const std::size_t row_limit = static_cast<std::size_t>(std::min<std::uint64_t>(rows, SIZE_MAX));
    pxa270::Pxa270& soc = board.soc;
    // Why the run stopped and where the processor was.
    report_processor(out, cpu, stop, instructions);
    // The SoC's blocks as the guest left them.
    report_intc(out, soc.intc);
    report_ost(out, soc.ost);
    report_ac97(out, soc.ac97);
    report_i2c(out, soc.i2c);
    report_serial_ports(out, soc);
    // Has to run before the unmapped addresses are listed and before `touched` is worked out
    // below, since the descriptor reads go through the board and can add to board.unmapped.
    report_data_aborts(out, cpu, [&board](std::uint32_t address) { return board.read32(address); });
    // The machine's storage: the USB drive, the CompactFlash socket and the SD card's
    // controller.
    report_usb(out, board, row_limit);
    report_compact_flash(out, board.socket, row_limit);
    report_mmc(out, soc.mmc);
    // What the guest touched that nothing models, then the board's own devices.
    report_undefined(out, cpu, row_limit);
    report_accesses(out, "\nunimplemented PXA registers touched:\n", soc.unimplemented, row_limit);
    report_accesses(out, "\nunmapped physical addresses touched:\n", board.unmapped, row_limit);
    report_board_id(out, board.cpld);
    report_rtc(out, soc.rtc);
    report_cpld(out, board.cpld, row_limit);
    // The closing lines: watched accesses, then the pins armed for edges or, when the guest
    // left nothing to look into, the line that says so.
    const std::vector<std::string> armed = armed_gpios(soc.gpio);
    report_watch_hits(out, cpu);
    // With pins armed the report ends here, so the closing "no unimplemented hardware" line is not
    // printed even if nothing else was touched.
    if (!armed.empty()) {
        report_armed_gpios(out, soc.intc, armed);
        return;
    }
    // Any logged CPLD access counts as touched, although the CPLD is a modelled device. Watch hits
    // are tested separately and also suppress the line.
    const bool touched = !cpu.undefined_seen.empty() || !soc.unimplemented.empty() || !board.unmapped.empty() ||
                         !board.cpld.log.empty();
    if (cpu.watch_hits.empty() && !touched) out << "\nno unimplemented hardware was touched\n";
}

}  // namespace app
