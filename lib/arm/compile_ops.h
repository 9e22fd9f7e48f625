#pragma once
// Inside the compiler (not for its users, who include compile.h): what the block layout
// (compile_block.cpp) and the forms' emitters (forms.h: data processing and multiplication in
// compile_data.cpp, branches in compile_branches.cpp, loads and stores whose memory lies
// straight in RAM in compile_transfers.cpp) share. Each emitter does exactly what its form's
// handler does (the differential test holds both to unicorn).
#include <array>
#include <cstddef>

#include "arm/bus.h"
#include "arm/cpu.h"
#include "arm/thumb.h"
#include "arm/x64.h"

namespace arm {

// Where a field of the processor lies in it, for code that reaches it from the processor's
// address.
inline i32 offset_in(const Cpu& cpu, const void* field) {
    return i32(static_cast<const u8*>(field) - reinterpret_cast<const u8*>(&cpu));
}

// Where the code finds the processor's fields (rbx holds the processor).
struct InlineContext {
    i32 regs = 0;
    i32 cpsr = 0;
    i32 step_events = 0;
    i32 process_id = 0;
    i32 insn_addr = 0;
    i32 insn = 0;
    i32 code_page_key = 0;
    i32 other_code_page_key = 0;
    i32 code_page_host = 0;
    i32 other_code_page_host = 0;
    i32 user_access = 0;
    i32 mmu_on = 0;
    // Where the run's code (rbp holds the run) finds the translation cache, the RAM array and
    // the bit of the current mode in TlbEntry::ram_modes' halves: 0 when no access may go
    // straight to RAM (translation off, a watched range, an LDRT-style access).
    i32 run_tlb = 0;
    i32 run_ram = 0;
    i32 run_mode_bit = 0;

    static InlineContext of(const Cpu& cpu);
    // Where register r lies.
    i32 reg(u32 r) const { return regs + i32(4 * r); }
};

// Loads an ARM instruction's register operand: r15 reads as the instruction's address plus 8.
void load_arm_operand(x64::Writer& w, x64::Reg dst, u32 r, u32 address, const InlineContext& at);

// Relocates the virtual address in `va` as fcse_relocate does; clobbers `scratch`.
void emit_fcse_relocate(x64::Writer& w, x64::Reg va, x64::Reg scratch, const InlineContext& at);

// What the first half of a Thumb BL pair at `address` leaves in r14: its r15 plus the high
// part of the offset.
inline u32 thumb_bl_prefix_link(u32 prefix, u32 address) {
    return address + 4 + (thumb_detail::sign_extend(prefix & 0x7FF, 11) << 12);
}

// A word's row of the forms' table (forms.h): what the block does with it.
inline const FormUse& form_of(u32 word, bool thumb) {
    if (thumb) return thumb_form_of(word);
    return arm_form_of(word);
}

// r15 written from eax as Cpu::write_pc_interworking does, with the step's event (no other
// event can have been set before it in an inline step).
void emit_write_pc_interworking(x64::Writer& w, const InlineContext& at);

// A call carried out inline logs it through this.
void log_call_from_block(Cpu* cpu, u32 from, u32 to);

// Branches whose target the instruction holds (the rows with kDirectBranch): ARM B and BL (any
// condition but 15), Thumb B and conditional B.
u32 branch_condition(u32 word, bool thumb);
u32 branch_target(u32 word, u32 address, bool thumb);
// Whether a block ends after this instruction (its row's flags): an unconditional change of
// flow or a call, after which the code that follows is seldom the next to run (a conditional
// branch does not end it). Only a matter of block length: any step that writes r15 leaves the
// block anyway.
bool ends_block(u32 word, bool thumb);

}  // namespace arm
