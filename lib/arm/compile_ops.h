#pragma once
// Instructions that a compiled block carries out itself instead of calling their handler: the
// Thumb and ARM data-processing forms that read and write only registers and flags. Each is
// emitted to do exactly what its handler does (the differential test holds both to unicorn).
#include "arm/bus.h"
#include "arm/thumb.h"
#include "arm/x64.h"

namespace arm {

// Where the code finds the processor's fields (rbx holds the processor) and the shared
// routines that fold the host's flags into the CPSR: each reads the flags as the instruction
// left them (SF, ZF and, as named, CF and OF; the last takes C from edx, 0 or 1) and clobbers
// eax, ecx, edx and edi.
struct InlineContext {
    i32 regs = 0;
    i32 cpsr = 0;
    const u8* set_nz = nullptr;
    const u8* set_nzc = nullptr;
    const u8* set_nzcv_add = nullptr;
    const u8* set_nzcv_sub = nullptr;  // C is the host's CF inverted (no borrow)
    const u8* set_nz_c_edx = nullptr;
};

// What the first half of a Thumb BL pair at `address` leaves in r14: its r15 plus the high
// part of the offset.
inline u32 thumb_bl_prefix_link(u32 prefix, u32 address) {
    return address + 4 + (thumb_detail::sign_extend(prefix & 0x7FF, 11) << 12);
}

// The cost of the instruction when it has an inline form, 0 when it has none.
u32 inline_thumb_cost(u32 halfword);
u32 inline_arm_cost(u32 word);

// Emits the instruction's work (not its cost, nor its condition).
void emit_inline_thumb(x64::Writer& w, u32 halfword, u32 address, const InlineContext& at);
void emit_inline_arm(x64::Writer& w, u32 word, u32 address, const InlineContext& at);

// Writes the flag routines at `w`; the context's pointers receive their addresses.
void emit_flag_routines(x64::Writer& w, InlineContext& at);

}  // namespace arm
