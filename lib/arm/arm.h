#pragma once
// ARM (32-bit) instruction execution for the ARMv5TE core with the XScale DSP additions: the
// decode, the arithmetic the handlers and the compiler share, and the dispatch.
//
// The decoder is derived from the ARM forms' rows (forms.h): a 4096-entry table indexed by
// bits 27-20 and 7-4 is computed from them at compile time, so the hot path is one
// condition-table lookup and one call through the handler table. The few indices where the
// class depends on other bits (BX, CLZ, SWP, MRS, MSR, QADD...) fall back to walking the rows
// on the full word.
//
// The handlers themselves are in arm_impl.h, which only the file that fills the handler table
// for a bus type includes (lib/quillan/processor.cpp for the board's bus, a test's own file
// for its bus): there are about eight hundred of them per bus type, and compiling them in
// every file that steps the processor made each of those files one of the slowest to build.
//
// Every handler returns the instruction's cost in cycles; the caller adds it to the cycle
// count. While an instruction executes r15 holds insn_addr + 8 (set by the step).
#include <array>
#include <bit>
#include <limits>

#include "arm/bus.h"
#include "arm/cpu.h"
#include "arm/forms.h"

namespace arm {

// The decode, derived from the forms' rows (forms.h) at compile time. A word's class is its
// first matching row's handler; the rows a decode index can match mostly all have one class,
// which a table of the index then holds. The few indices where classes differ by bits outside
// the index (BX, CLZ, SWP, MRS, MSR, QADD...) fall back to walking those rows on the full word.
struct ArmDecodeRule {
    BitPattern pattern;
    ArmClass cls;
};

// Walks the rows on the whole word (condition bits ignored).
constexpr ArmClass decode_arm_full(u32 word) { return arm_form_of(word & 0x0FFFFFFF).handler; }

// Whether a row looks at no bits outside the index (besides the condition), so that the index
// alone says whether it matches.
constexpr bool decided_by_index(const BitPattern& pattern) { return (pattern.mask & 0x0FFFFFFF & ~kArmIndexBits) == 0; }

// The rows that a word with this decode index can match, in order, up to the first one the
// index alone decides: all the rows that walking the table on the whole word can reach.
struct ArmCandidateRules {
    std::array<ArmDecodeRule, kArmForms.size()> rules{};
    std::size_t count = 0;
};

constexpr ArmCandidateRules arm_candidate_rules(u32 index) {
    ArmCandidateRules candidates;
    for (u64 rows = kArmRowsByIndex[index]; rows != 0; rows &= rows - 1) {
        const ArmForm& row = kArmForms[std::size_t(std::countr_zero(rows))];
        candidates.rules[candidates.count++] = {row.pattern, row.handler};
        if (decided_by_index(row.pattern)) break;
    }
    return candidates;
}

// The class of every index: the class of all the rows it can match when they agree,
// NeedsFullWord when they do not.
inline constexpr std::array<ArmClass, 4096> kArmDecodeTable = [] {
    std::array<ArmClass, 4096> table{};
    for (u32 index = 0; index < 4096; ++index) {
        const ArmCandidateRules candidates = arm_candidate_rules(index);
        if (candidates.count == 0) throw "every index has rows";
        table[index] = candidates.rules[0].cls;
        for (std::size_t r = 1; r < candidates.count; ++r) {
            if (candidates.rules[r].cls != table[index]) table[index] = ArmClass::NeedsFullWord;
        }
    }
    return table;
}();

// ---------------------------------------------------------------------------------------------
// Shared arithmetic

struct Shifted {
    u32 value;
    u32 carry;  // 0 or 1
};

constexpr u32 carry_flag(u32 cpsr) { return (cpsr >> 29) & 1; }

// Shift by an immediate amount: LSR #0 and ASR #0 mean 32, ROR #0 is RRX.
constexpr Shifted shift_by_immediate(u32 value, u32 type, u32 amount, u32 carry_in) {
    switch (type & 3) {
    case 0:  // LSL
        if (amount == 0) return {value, carry_in};
        return {value << amount, (value >> (32 - amount)) & 1};
    case 1:  // LSR
        if (amount == 0) return {0, value >> 31};
        return {value >> amount, (value >> (amount - 1)) & 1};
    case 2:  // ASR
        if (amount == 0) return {u32(i32(value) >> 31), value >> 31};
        return {u32(i32(value) >> amount), (value >> (amount - 1)) & 1};
    default:  // ROR, or RRX for 0
        if (amount == 0) return {(carry_in << 31) | (value >> 1), value & 1};
        return {std::rotr(value, int(amount)), (value >> (amount - 1)) & 1};
    }
}

// Shift by the low byte of a register. Forced inline: the callers know the shift type, and
// out of line the call alone costs more than the shift.
[[gnu::always_inline]] constexpr Shifted shift_by_register(u32 value, u32 type, u32 amount, u32 carry_in) {
    amount &= 0xFF;
    if (amount == 0) return {value, carry_in};
    switch (type & 3) {
    case 0:  // LSL
        if (amount < 32) return {value << amount, (value >> (32 - amount)) & 1};
        return {0, amount == 32 ? value & 1 : 0};
    case 1:  // LSR
        if (amount < 32) return {value >> amount, (value >> (amount - 1)) & 1};
        return {0, amount == 32 ? value >> 31 : 0};
    case 2:  // ASR
        if (amount < 32) return {u32(i32(value) >> amount), (value >> (amount - 1)) & 1};
        return {u32(i32(value) >> 31), value >> 31};
    default: {  // ROR
        const u32 rotate = amount & 31;
        if (rotate == 0) return {value, value >> 31};
        return {std::rotr(value, int(rotate)), (value >> (rotate - 1)) & 1};
    }
    }
}

struct Sum {
    u32 value;
    u32 carry;     // 0 or 1
    u32 overflow;  // 0 or 1
};

// a + b + carry_in with the carry out and signed overflow (ADC, SBC and RSC, where the
// carry comes from the CPSR).
constexpr Sum add_with_carry(u32 a, u32 b, u32 carry_in) {
    const u64 wide = u64(a) + u64(b) + carry_in;
    const u32 value = u32(wide);
    return {value, u32(wide >> 32), ((a ^ value) & (b ^ value)) >> 31};
}

// a + b and a - b (the latter's carry is "no borrow"), written so that the compiler takes
// the carry and overflow straight from the host's own flags.
constexpr Sum add(u32 a, u32 b) {
    u32 value = 0;
    const bool carry = __builtin_add_overflow(a, b, &value);
    i32 signed_value = 0;
    const bool overflow = __builtin_add_overflow(i32(a), i32(b), &signed_value);
    return {value, u32(carry), u32(overflow)};
}

constexpr Sum subtract(u32 a, u32 b) {
    i32 signed_value = 0;
    const bool overflow = __builtin_sub_overflow(i32(a), i32(b), &signed_value);
    return {a - b, u32(a >= b), u32(overflow)};
}

inline constexpr u32 kFlagsNzcv = kFlagN | kFlagZ | kFlagC | kFlagV;

// N and Z of a result in place. They never both hold, so one select gives both.
constexpr u32 nz_flags(u32 result) { return result == 0 ? kFlagZ : result & kFlagN; }

constexpr u32 with_nz(u32 cpsr, u32 result) { return (cpsr & ~(kFlagN | kFlagZ)) | nz_flags(result); }

// Written out rather than built on with_nz, so that the old flags are masked off only once.
constexpr u32 with_nzc(u32 cpsr, u32 result, u32 carry) {
    return (cpsr & ~(kFlagN | kFlagZ | kFlagC)) | nz_flags(result) | (carry << 29);
}

// C and V placed together, as one two-bit number.
constexpr u32 with_nzcv(u32 cpsr, u32 result, u32 carry, u32 overflow) {
    return (cpsr & ~kFlagsNzcv) | nz_flags(result) | ((carry * 2 + overflow) << 28);
}

constexpr u32 rotated_immediate(u32 word) { return std::rotr(word & 0xFF, int(((word >> 8) & 0xF) * 2)); }

constexpr u32 sign_extend_24(u32 value) { return u32(i32(value << 8) >> 8); }

constexpr i32 saturate(i64 value, bool& saturated) {
    constexpr i64 lo = std::numeric_limits<i32>::min();
    constexpr i64 hi = std::numeric_limits<i32>::max();
    if (value > hi) {
        saturated = true;
        return i32(hi);
    }
    if (value < lo) {
        saturated = true;
        return i32(lo);
    }
    return i32(value);
}

// ---------------------------------------------------------------------------------------------
// Undefined instructions

inline u32 exec_undefined(Cpu& cpu) {
    cpu.undefined();
    return kCostUndefined;
}

// ---------------------------------------------------------------------------------------------
// The unconditional space (condition 15)

// The unconditional space's first rows (forms.h); anything else there is undefined.
inline constexpr BitPattern kBlxImmediate = kArmForms[0].pattern;
inline constexpr BitPattern kPreload = kArmForms[1].pattern;

inline u32 execute_unconditional(Cpu& cpu, u32 word) {
    if (kBlxImmediate.matches(word)) {
        const u32 target = cpu.insn_addr + 8 + (sign_extend_24(word & 0xFFFFFF) << 2) + ((word >> 24) & 1) * 2;
        cpu.regs[14] = cpu.insn_addr + 4;
        cpu.log_call(cpu.insn_addr, target);
        cpu.cpsr |= kFlagT;
        cpu.write_pc(target);
        return kCostBranch;
    }
    if (kPreload.matches(word)) return kCostAlu;  // PLD: no caches to warm
    return exec_undefined(cpu);
}

// ---------------------------------------------------------------------------------------------
// The dispatch

template <class B>
using ArmHandler = u32 (*)(Cpu&, B&, u32);

// The handler of every decode index for bus type B, filled in arm_impl.h. Only the files that
// include it see the definition, so a file that merely dispatches instantiates none of the
// handlers: each bus type's table is instantiated in one file (for the board's bus,
// explicitly, in lib/quillan/processor.cpp).
template <class B>
struct ArmHandlerTable {
    static const std::array<ArmHandler<B>, 4096> entries;
};

// The table under the name the dispatch and the compiler use. A reference to an object of
// static storage is a constant: the call through it loads the entry straight from the table's
// symbol, as when the table was defined here. (clang warns of every use of a template's static
// member whose definition it cannot see, even when another file instantiates it.)
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wundefined-var-template"
#endif
template <class B>
inline constexpr const std::array<ArmHandler<B>, 4096>& kArmHandlers = ArmHandlerTable<B>::entries;
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

template <class B>
[[gnu::always_inline]] inline u32 execute_arm(Cpu& cpu, B& bus, u32 word) {
    const u32 condition = word >> 28;
    // Most instructions are unconditional (AL); only the others need the flags.
    if (condition != 14) {
        if (condition == 15) [[unlikely]]
            return execute_unconditional(cpu, word);
        if (!condition_passed(cpu.cpsr, condition)) return kCostConditionFailed;
    }
    return kArmHandlers<B>[arm_decode_index(word)](cpu, bus, word);
}

}  // namespace arm
