// Branches that a compiled block carries out itself: to an address in a register (BX, BLX,
// Thumb's MOV/ADD pc and the second half of BLX), and what the block layout asks of branches
// whose target the instruction holds (B, BL, Thumb B and conditional B).
#include "arm/compile_ops.h"

#include "arm/arm.h"
#include "arm/cpu.h"
#include "arm/mmu.h"
#include "arm/thumb.h"

namespace arm {

using namespace x64;
using A = Writer::Alu;
using S = Writer::Shift;
using thumb_detail::field;

// ---------------------------------------------------------------------------------------------
// Branches to an address in a register

namespace {

// r15 written from eax, with the step's event (no other event can have been set before it in
// an inline step).
void emit_wrote_pc(Writer& w, const InlineContext& at) {
    w.store32(rbx, at.reg(15), rax);
    w.store_imm8(rbx, at.step_events, kStepWrotePc);
}

}  // namespace

void emit_write_pc_interworking(Writer& w, const InlineContext& at) {
    w.test32_imm(rax, 1);
    Label to_arm, to_store;
    w.jump(Jump::equal, to_arm);
    w.alu_mem_imm(A::or_, rbx, at.cpsr, kFlagT);
    w.alu_imm(A::and_, rax, ~1u);
    w.jump(to_store);
    w.bind(to_arm);
    w.alu_mem_imm(A::and_, rbx, at.cpsr, ~kFlagT);
    w.alu_imm(A::and_, rax, ~3u);
    w.bind(to_store);
    emit_wrote_pc(w, at);
}

// BX and BLX with a register.
void emit_arm_register_branch(Writer& w, u32 word, u32 address, const InlineContext& at, Label&) {
    const u32 rm = word & 0xF;
    if (word & (1u << 5)) {  // BLX: the call logged, then r14 (the target read before it changes)
        load_arm_operand(w, rdx, rm, address, at);
        w.mov64(rdi, rbx);
        w.mov_imm32(rsi, address);
        w.call_far(reinterpret_cast<const void*>(&log_call_from_block));
        load_arm_operand(w, rax, rm, address, at);
        w.store_imm32(rbx, at.reg(14), address + 4);
    } else {
        load_arm_operand(w, rax, rm, address, at);
    }
    emit_write_pc_interworking(w, at);
}

// ADD and MOV into r15, and the second half of BLX.
void emit_thumb_register_branch(Writer& w, u32 halfword, u32 address, const InlineContext& at, Label&) {
    if ((halfword >> 10) == 0x11) {  // ADD pc, MOV pc: r15 reads as the address plus 4; bit 0 cleared
        const u32 rs = (field(halfword, 6, 1) << 3) | field(halfword, 3, 3);
        if (rs == 15) w.mov_imm32(rax, address + 4);
        else w.load32(rax, rbx, at.reg(rs));
        if (field(halfword, 8, 2) == 0) w.alu_imm(A::add, rax, address + 4);
        w.alu_imm(A::and_, rax, ~1u);
        emit_wrote_pc(w, at);
        return;
    }
    // The second half of BLX: to ARM at r14 plus the offset, logged; r14 the next halfword.
    const u32 offset = (halfword & 0x7FF) << 1;
    w.load32(rdx, rbx, at.reg(14));
    w.alu_imm(A::add, rdx, offset);
    w.mov64(rdi, rbx);
    w.mov_imm32(rsi, address);
    w.call_far(reinterpret_cast<const void*>(&log_call_from_block));
    w.load32(rax, rbx, at.reg(14));
    w.alu_imm(A::add, rax, offset);
    w.alu_imm(A::and_, rax, ~3u);
    w.store_imm32(rbx, at.reg(14), (address + 2) | 1);
    w.alu_mem_imm(A::and_, rbx, at.cpsr, ~kFlagT);
    emit_wrote_pc(w, at);
}

u32 branch_condition(u32 word, bool thumb) {
    if (thumb) return (word >> 12) == 0xD ? (word >> 8) & 0xF : 14;
    return word >> 28;
}

u32 branch_target(u32 word, u32 address, bool thumb) {
    if (thumb) {
        using thumb_detail::sign_extend;
        if ((word >> 11) == 0x1C) return address + 4 + (sign_extend(word & 0x7FF, 11) << 1);
        return address + 4 + (sign_extend(word & 0xFF, 8) << 1);
    }
    return (address + 8 + (sign_extend_24(word & 0xFFFFFF) << 2)) & ~3u;
}

bool ends_block(u32 word, bool thumb) { return form_of(word, thumb).ends_block(word); }

}  // namespace arm
