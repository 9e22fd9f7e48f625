#pragma once
// Debug scripts: breakpoints with actions, for `mirlet --debug SCRIPT`.
//
// A script is a text file with one breakpoint per line:
//
//     ADDRESS [slot=S] [rN=VALUE ...] [: ACTION, ACTION, ...]
//
// Everything from a "#" to the end of the line is a comment; blank lines are skipped.
//
// Numbers: "0x1f" (or "0X1F") is hexadecimal. Without the prefix a number is read as decimal
// when it can be, and as hexadecimal otherwise: "10" is ten, "1f" is 31, and "80001000" is
// decimal 80 001 000, so write "0x80001000" for that address. A leading "+" is allowed, "-"
// is not, and a value must fit in 32 bits.
//
// Registers: r0 to r15 (any letter case), sp, lr and pc.
//
// The breakpoint fires when the instruction at ADDRESS is about to execute and
//   slot=S     the running process's slot (the FCSE process id >> 25, 0-127) is S;
//   rN=VALUE   register N holds VALUE (all such conditions must hold).
// Breakpoints are tried in script order; of those at one address only the first that matches
// fires.
//
// Actions, run in order each time the breakpoint fires:
//   regs             print the sixteen registers, the CPSR and the process id
//   mem ADDR [LEN]   print LEN bytes (default 32) as hexadecimal and text; ADDR is a number,
//                    a register (its value) or register+offset such as sp+0x10. Bytes are read
//                    through the processor's translation with its current privilege; bytes
//                    that do not translate show as "--" and "?", and the guest is not disturbed
//   back N           print the last N calls the processor made, newest first
//   count            only count: print a line at hits 1, 2, 3 and every 1000th hit, and no
//                    "[break ...]" header
//   stop             stop the run once the other actions of this hit have run
// A breakpoint without actions prints the registers. Each hit (without count) starts with
// "[break ADDRESS slot S hit N]". When the run ends each breakpoint's hit count is listed.
//
// Example:
//
//     0x8c001234 r0=5 slot=3 : regs, mem sp+0x10 64, back 8
//     0x8c0a0000 : count
//     0x8c0b0010 r1=0x1f : regs, stop
//
// A script that cannot be read or has an error stops mirlet before the machine starts, with the
// line number and what is wrong.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "arm/cpu.h"
#include "quillan/quillan.h"

namespace app {

inline constexpr std::uint32_t kDefaultMemLength = 32;

enum class ActionKind : std::uint8_t { Regs = 0, Mem = 1, Back = 2, Count = 3, Stop = 4 };

// How a mem action forms its address from `reg` and `value`.
enum class MemAddressing : std::uint8_t { Absolute, Register, RegisterPlusOffset };

struct Action {
    ActionKind kind = ActionKind::Regs;
    // mem: the address (absolute `value`, register `reg`, or `reg` + `value`) and byte count.
    MemAddressing addressing = MemAddressing::Absolute;
    std::uint32_t reg = 0;
    std::uint32_t value = 0;
    std::uint32_t length = kDefaultMemLength;
    // back: how many calls to list.
    std::uint64_t count = 0;
    bool operator==(const Action&) const = default;
};

// Register `reg` (0-15) must hold `value`.
struct Condition {
    std::uint32_t reg = 0;
    std::uint32_t value = 0;
    bool operator==(const Condition&) const = default;
};

struct Breakpoint {
    std::uint32_t address = 0;
    std::optional<std::uint32_t> slot;
    std::vector<Condition> conditions;
    std::vector<Action> actions;  // never empty once parsed
    std::uint64_t hits = 0;
};

// "sp", "lr", "pc" or "r0".."r15" in any letter case, surrounding blanks ignored.
std::optional<std::uint32_t> parse_register(std::string_view text);

// "0x" hexadecimal, else decimal, else hexadecimal without prefix; see the format above.
std::optional<std::uint32_t> parse_u32(std::string_view text);

// The breakpoints of a script, or the first error as "line {}: {}".
std::variant<std::vector<Breakpoint>, std::string> parse_script(std::string_view text);

struct DebugScript {
    // The lookup filter is built here: add breakpoints through this constructor only.
    explicit DebugScript(std::vector<Breakpoint> breakpoints, std::string path = {});

    // Run before each instruction while a script is loaded, with r15 the instruction about to
    // execute. Fires the first matching breakpoint and prints what its actions ask for to
    // `out`; returns true when one of them was stop (after all of them ran). Costs one bit
    // test when no breakpoint is at r15.
    bool on_step(arm::Cpu& cpu, quillan::Quillan& board, std::ostream& out) {
        if (!filter_.test(filter_index(cpu.regs[15]))) [[likely]]
            return false;
        return fire(cpu, board, out);
    }

    // The end-of-run listing of every breakpoint and how often it fired.
    void print_summary(std::ostream& out) const;

    // "debugger: {} breakpoints from {}\n", printed once the script is loaded.
    std::string loaded_line() const;

    std::vector<Breakpoint> breakpoints;
    std::string path;

private:
    static constexpr std::size_t kFilterBits = 4096;
    // Instruction addresses are even: bit 0 would waste half the filter.
    static std::size_t filter_index(std::uint32_t address) { return (address >> 1) & (kFilterBits - 1); }
    bool fire(arm::Cpu& cpu, quillan::Quillan& board, std::ostream& out);

    std::bitset<kFilterBits> filter_;
};

// Reads and parses the script at `path`: the script, or the failure text for
// "mirlet: {}\n" (exit status 1): "cannot read {}: {}" (path, system error) when the file
// cannot be read, "{}: {}" (path, "line {}: {}") when it has an error.
std::variant<DebugScript, std::string> load_debug_script(const std::string& path);

}  // namespace app
