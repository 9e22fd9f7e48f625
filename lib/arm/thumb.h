#pragma once
// Thumb (16-bit) instruction execution for the ARMv5T core: the decode and the dispatch.
//
// Every Thumb format is told apart by the halfword's top eight bits, so the decoder is a
// 256-entry table computed at compile time from the Thumb forms' rows (forms.h); the hot path
// is one table lookup and one call through the handler table. The handlers are in
// thumb_impl.h, included only where the table is instantiated for a bus type (as arm.h says of
// the ARM handlers).
//
// While a Thumb instruction executes r15 holds insn_addr + 4 (set by the step). Every handler
// returns the instruction's cost in cycles; the caller adds it to the cycle count.
#include <array>
#include <bit>

#include "arm/arm.h"
#include "arm/bus.h"
#include "arm/cpu.h"
#include "arm/forms.h"

namespace arm {

// The class of every top byte, derived from the Thumb forms' rows (forms.h): the rows a top
// byte can match must all have one class.
inline constexpr std::array<ThumbClass, 256> kThumbDecodeTable = [] {
    std::array<ThumbClass, 256> table{};
    for (u32 top = 0; top < 256; ++top) {
        u64 rows = kThumbRowsByTop[top];
        if (rows == 0) throw "every top byte has rows";
        table[top] = kThumbForms[std::size_t(std::countr_zero(rows))].handler;
        for (; rows != 0; rows &= rows - 1) {
            const ThumbForm& row = kThumbForms[std::size_t(std::countr_zero(rows))];
            if (row.handler != table[top]) throw "a Thumb class must be told by the top byte";
            if ((row.pattern.mask & 0xFF) == 0) break;  // the top byte alone decides this row
        }
    }
    return table;
}();

constexpr ThumbClass decode_thumb_full(u32 halfword) { return thumb_form_of(halfword).handler; }

namespace thumb_detail {

// The widths of single-register loads and stores (thumb_impl.h, compile_transfers.cpp).
enum class Width : u8 { Byte, SignedByte, Halfword, SignedHalfword, Word };

// What the register receives of a loaded value: the signed widths are sign-extended.
constexpr u32 as_loaded(u32 value, Width width) {
    if (width == Width::SignedByte) return sign_extend(value, 8);
    if (width == Width::SignedHalfword) return sign_extend(value, 16);
    return value;
}

constexpr u32 width_bytes(Width width) {
    switch (width) {
    case Width::Byte:
    case Width::SignedByte: return 1;
    case Width::Halfword:
    case Width::SignedHalfword: return 2;
    default: return 4;
    }
}

}  // namespace thumb_detail

// ---------------------------------------------------------------------------------------------
// The dispatch

template <class B>
using ThumbHandler = u32 (*)(Cpu&, B&, u32);

// The handler of every top byte for bus type B, filled in thumb_impl.h (see ArmHandlerTable).
template <class B>
struct ThumbHandlerTable {
    static const std::array<ThumbHandler<B>, 256> entries;
};

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wundefined-var-template"
#endif
template <class B>
inline constexpr const std::array<ThumbHandler<B>, 256>& kThumbHandlers = ThumbHandlerTable<B>::entries;
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

template <class B>
[[gnu::always_inline]] inline u32 execute_thumb(Cpu& cpu, B& bus, u32 halfword) {
    return kThumbHandlers<B>[(halfword >> 8) & 0xFF](cpu, bus, halfword);
}

}  // namespace arm
