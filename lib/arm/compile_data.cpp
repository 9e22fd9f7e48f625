// Data processing that a compiled block carries out itself: the Thumb and ARM forms that read
// and write only registers and flags, and multiplication.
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

namespace {

// Which flags an instruction sets, and from where: N and Z from SF and ZF; C as named from CF
// (inverted after a subtraction, whose ARM carry means no borrow) or from edx (0 or 1); V from
// OF. The others stay.
enum class Flags { Nz, Nzc, NzcvAdd, NzcvSub, NzCarryEdx };

// Folds the host's flags, as the instruction just left them, into the CPSR; clobbers eax, ecx
// and edx. LAHF puts SF, ZF and CF in bits 15, 14 and 8 of eax and SETO puts OF in bit 0; one
// multiplication moves each to its place in bits 31-28 (no two of the shifted copies land on
// the same bit, so nothing carries) and a mask drops the copies that land elsewhere.
void emit_flags(Writer& w, const InlineContext& at, Flags kind) {
    w.lahf();
    u32 changed = kFlagN | kFlagZ;
    switch (kind) {
    case Flags::Nz:
        w.alu_imm(A::and_, rax, 0xC000);
        w.shift(S::shl, rax, 16);
        break;
    case Flags::Nzc:
        w.alu_imm(A::and_, rax, 0xC100);
        w.imul_imm(rax, rax, (1u << 16) | (1u << 21));
        w.alu_imm(A::and_, rax, kFlagN | kFlagZ | kFlagC);
        changed |= kFlagC;
        break;
    case Flags::NzcvAdd:
    case Flags::NzcvSub:
        w.seto(rax);
        w.alu_imm(A::and_, rax, 0xC101);
        w.imul_imm(rax, rax, (1u << 16) | (1u << 21) | (1u << 28));
        w.alu_imm(A::and_, rax, kFlagN | kFlagZ | kFlagC | kFlagV);
        if (kind == Flags::NzcvSub) w.alu_imm(A::xor_, rax, kFlagC);
        changed |= kFlagC | kFlagV;
        break;
    case Flags::NzCarryEdx:
        w.alu_imm(A::and_, rax, 0xC000);
        w.shift(S::shl, rax, 16);
        w.shift(S::shl, rdx, 29);
        w.alu(A::or_, rax, rdx);
        changed |= kFlagC;
        break;
    }
    w.load32(rcx, rbx, at.cpsr);
    w.alu_imm(A::and_, rcx, ~changed);
    w.alu(A::or_, rcx, rax);
    w.store32(rbx, at.cpsr, rcx);
}

}  // namespace

void emit_thumb_shift_immediate(Writer& w, u32 h, u32, const InlineContext& at, Label&) {
    const u32 op = field(h, 11, 2), amount = field(h, 6, 5), rs = field(h, 3, 3), rd = field(h, 0, 3);
    w.load32(rax, rbx, at.reg(rs));
    if (amount == 0) {  // LSL #0: the value and C stay
        w.store32(rbx, at.reg(rd), rax);
        w.test32(rax, rax);
        emit_flags(w, at, Flags::Nz);
        return;
    }
    w.shift(op == 0 ? S::shl : op == 1 ? S::shr : S::sar, rax, u8(amount));
    w.store32(rbx, at.reg(rd), rax);
    emit_flags(w, at, Flags::Nzc);
}

void emit_thumb_add_sub(Writer& w, u32 h, u32, const InlineContext& at, Label&) {
    const bool subtracts = h & (1u << 9), immediate = h & (1u << 10);
    const u32 operand = field(h, 6, 3), rs = field(h, 3, 3), rd = field(h, 0, 3);
    const A op = subtracts ? A::sub : A::add;
    w.load32(rsi, rbx, at.reg(rs));
    if (immediate) w.alu_imm(op, rsi, operand);
    else w.alu_load(op, rsi, rbx, at.reg(operand));
    w.store32(rbx, at.reg(rd), rsi);
    emit_flags(w, at, subtracts ? Flags::NzcvSub : Flags::NzcvAdd);
}

void emit_thumb_immediate(Writer& w, u32 h, u32, const InlineContext& at, Label&) {
    const u32 op = field(h, 11, 2), rd = field(h, 8, 3), imm = field(h, 0, 8);
    if (op == 0) {  // MOV: N clear, Z when the value is 0
        w.store_imm32(rbx, at.reg(rd), imm);
        w.alu_mem_imm(A::and_, rbx, at.cpsr, ~(kFlagN | kFlagZ));
        if (imm == 0) w.alu_mem_imm(A::or_, rbx, at.cpsr, kFlagZ);
        return;
    }
    w.load32(rsi, rbx, at.reg(rd));
    w.alu_imm(op == 1 ? A::cmp : op == 2 ? A::add : A::sub, rsi, imm);
    if (op != 1) w.store32(rbx, at.reg(rd), rsi);
    emit_flags(w, at, op == 2 ? Flags::NzcvAdd : Flags::NzcvSub);
}

// The operations whose rows have this form (not the register shifts, nor MUL).
void emit_thumb_alu(Writer& w, u32 h, u32, const InlineContext& at, Label&) {
    enum : u32 { kAnd, kEor, kLsl, kLsr, kAsr, kAdc, kSbc, kRor, kTst, kNeg, kCmp, kCmn, kOrr, kMul, kBic, kMvn };
    const u32 op = field(h, 6, 4), rs = field(h, 3, 3), rd = field(h, 0, 3);
    // clang-format off
    switch (op) {
    case kAnd: case kEor: case kOrr: case kTst:
        w.load32(rax, rbx, at.reg(rd));
        w.alu_load(op == kEor ? A::xor_ : op == kOrr ? A::or_ : A::and_, rax, rbx, at.reg(rs));
        if (op != kTst) w.store32(rbx, at.reg(rd), rax);
        emit_flags(w, at, Flags::Nz);
        return;
    case kBic:
        w.load32(rcx, rbx, at.reg(rs));
        w.not32(rcx);
        w.load32(rax, rbx, at.reg(rd));
        w.alu(A::and_, rax, rcx);
        w.store32(rbx, at.reg(rd), rax);
        emit_flags(w, at, Flags::Nz);
        return;
    case kMvn:
        w.load32(rax, rbx, at.reg(rs));
        w.not32(rax);
        w.store32(rbx, at.reg(rd), rax);
        w.test32(rax, rax);
        emit_flags(w, at, Flags::Nz);
        return;
    case kAdc: case kSbc:
        w.load32(rsi, rbx, at.reg(rd));
        w.load32(rcx, rbx, at.reg(rs));
        w.bt_mem(rbx, at.cpsr, 29);
        if (op == kSbc) w.cmc();  // the host borrows what ARM's carry does not
        w.alu(op == kAdc ? A::adc : A::sbb, rsi, rcx);
        w.store32(rbx, at.reg(rd), rsi);
        emit_flags(w, at, op == kAdc ? Flags::NzcvAdd : Flags::NzcvSub);
        return;
    case kNeg:
        w.load32(rcx, rbx, at.reg(rs));
        w.alu(A::xor_, rsi, rsi);
        w.alu(A::sub, rsi, rcx);
        w.store32(rbx, at.reg(rd), rsi);
        emit_flags(w, at, Flags::NzcvSub);
        return;
    case kCmp: case kCmn:
        w.load32(rsi, rbx, at.reg(rd));
        w.alu_load(op == kCmp ? A::cmp : A::add, rsi, rbx, at.reg(rs));
        emit_flags(w, at, op == kCmp ? Flags::NzcvSub : Flags::NzcvAdd);
        return;
    default: return;
    }
    // clang-format on
}

// ADD, CMP and MOV with a high register, into a register other than r15.
void emit_thumb_hi_register(Writer& w, u32 h, u32 address, const InlineContext& at, Label&) {
    const u32 op = field(h, 8, 2);
    const u32 rd = (field(h, 7, 1) << 3) | field(h, 0, 3);
    const u32 rs = (field(h, 6, 1) << 3) | field(h, 3, 3);
    // r15 reads as the instruction's address plus 4.
    if (rs == 15) w.mov_imm32(rax, address + 4);
    else w.load32(rax, rbx, at.reg(rs));
    if (op == 1) {  // CMP
        w.load32(rsi, rbx, at.reg(rd));
        w.alu(A::cmp, rsi, rax);
        emit_flags(w, at, Flags::NzcvSub);
        return;
    }
    if (op == 0) w.alu_store(A::add, rbx, at.reg(rd), rax);  // no flags
    else w.store32(rbx, at.reg(rd), rax);
}

// No flags; the pc form reads r15 word-aligned.
void emit_thumb_add_to_pc_or_sp(Writer& w, u32 h, u32 address, const InlineContext& at, Label&) {
    const u32 rd = field(h, 8, 3), offset = field(h, 0, 8) << 2;
    if (h & (1u << 11)) {
        w.load32(rax, rbx, at.reg(13));
        w.alu_imm(A::add, rax, offset);
        w.store32(rbx, at.reg(rd), rax);
    } else {
        w.store_imm32(rbx, at.reg(rd), ((address + 4) & ~3u) + offset);
    }
}

void emit_thumb_adjust_sp(Writer& w, u32 h, u32, const InlineContext& at, Label&) {
    w.alu_mem_imm((h & (1u << 7)) ? A::sub : A::add, rbx, at.reg(13), field(h, 0, 7) << 2);
}

void emit_thumb_bl_prefix(Writer& w, u32 h, u32 address, const InlineContext& at, Label&) {
    w.store_imm32(rbx, at.reg(14), thumb_bl_prefix_link(h, address));
}

void emit_fcse_relocate(Writer& w, Reg va, Reg scratch, const InlineContext& at) {
    w.alu_imm(A::cmp, va, kFcseLimit);
    Label high;
    w.jump(Jump::above_or_equal, high);
    w.load32(scratch, rbx, at.process_id);
    w.alu_imm(A::and_, scratch, kFcseMask);
    w.alu(A::or_, va, scratch);
    w.bind(high);
}

void load_arm_operand(Writer& w, Reg dst, u32 r, u32 address, const InlineContext& at) {
    if (r == 15) w.mov_imm32(dst, address + 8);
    else w.load32(dst, rbx, at.reg(r));
}

// ---------------------------------------------------------------------------------------------
// ARM data processing with an immediate or an immediate-shifted register, and multiplication

// MUL and MLA into a register other than r15.
void emit_arm_multiply(Writer& w, u32 word, u32 address, const InlineContext& at, Label&) {
    load_arm_operand(w, rsi, word & 0xF, address, at);
    load_arm_operand(w, rcx, field(word, 8, 4), address, at);
    w.imul(rsi, rcx);
    if (word & (1u << 21)) {  // MLA
        load_arm_operand(w, rcx, field(word, 12, 4), address, at);
        w.alu(A::add, rsi, rcx);
    }
    w.store32(rbx, at.reg(field(word, 16, 4)), rsi);
    if (word & (1u << 20)) {
        w.test32(rsi, rsi);
        emit_flags(w, at, Flags::Nz);
    }
}

void emit_arm_data_processing(Writer& w, u32 word, u32 address, const InlineContext& at, Label&) {
    const u32 opcode = field(word, 21, 4);
    const bool set_flags = word & (1u << 20);
    const bool test_only = (opcode & 0xC) == 0x8;
    const bool flags = set_flags || test_only;
    const bool logical = !(opcode >= 0x2 && opcode <= 0x7) && opcode != 0xA && opcode != 0xB;
    const u32 rn = field(word, 16, 4), rd = field(word, 12, 4);

    // The second operand into ecx; for a flag-setting logical operation, where C comes from:
    // unchanged, a constant, or the shifter (edx).
    enum class Carry { Unchanged, Constant, Shifter } carry = Carry::Unchanged;
    u32 carry_constant = 0;
    if (word & (1u << 25)) {
        const u32 value = rotated_immediate(word);
        w.mov_imm32(rcx, value);
        if (word & 0xF00) {
            carry = Carry::Constant;
            carry_constant = value >> 31;
        }
    } else {
        const u32 type = field(word, 5, 2), amount = field(word, 7, 5);
        load_arm_operand(w, rcx, word & 0xF, address, at);
        const bool shifts = !(type == 0 && amount == 0);
        if (shifts) {
            if (amount != 0 && type != 3) {
                w.shift(type == 0 ? S::shl : type == 1 ? S::shr : S::sar, rcx, u8(amount));
            } else if (type == 3 && amount != 0) {
                w.shift(S::ror, rcx, u8(amount));
            } else if (type == 3) {  // RRX: C in at the top, bit 0 out
                w.bt_mem(rbx, at.cpsr, 29);
                w.shift(S::rcr, rcx, 1);
            } else {  // LSR #32, ASR #32: bit 31 out
                w.bt_imm(rcx, 31);
            }
            if (flags && logical) {
                w.setc(rdx);
                w.movzx8(rdx, rdx);
                carry = Carry::Shifter;
            }
            if (amount == 0 && type == 1) w.mov_imm32(rcx, 0);
            if (amount == 0 && type == 2) w.shift(S::sar, rcx, 31);
        }
    }

    load_arm_operand(w, rsi, rn, address, at);
    bool borrow = false;  // arithmetic with the host's CF inverted
    // clang-format off
    switch (opcode) {
    case 0x0: case 0x8: w.alu(A::and_, rsi, rcx); break;
    case 0x1: case 0x9: w.alu(A::xor_, rsi, rcx); break;
    case 0x2: case 0xA: w.alu(A::sub, rsi, rcx); borrow = true; break;
    case 0x3: w.alu(A::sub, rcx, rsi); w.mov32(rsi, rcx); borrow = true; break;
    case 0x4: case 0xB: w.alu(A::add, rsi, rcx); break;
    case 0x5: w.bt_mem(rbx, at.cpsr, 29); w.alu(A::adc, rsi, rcx); break;
    case 0x6: w.bt_mem(rbx, at.cpsr, 29); w.cmc(); w.alu(A::sbb, rsi, rcx); borrow = true; break;
    case 0x7: w.bt_mem(rbx, at.cpsr, 29); w.cmc(); w.alu(A::sbb, rcx, rsi); w.mov32(rsi, rcx); borrow = true; break;
    case 0xC: w.alu(A::or_, rsi, rcx); break;
    case 0xD: w.mov32(rsi, rcx); if (flags) w.test32(rsi, rsi); break;
    case 0xE: w.not32(rcx); w.alu(A::and_, rsi, rcx); break;
    default: w.mov32(rsi, rcx); w.not32(rsi); if (flags) w.test32(rsi, rsi); break;
    }
    // clang-format on
    if (!test_only) w.store32(rbx, at.reg(rd), rsi);
    if (!flags) return;
    if (!logical) {
        emit_flags(w, at, borrow ? Flags::NzcvSub : Flags::NzcvAdd);
    } else if (carry == Carry::Unchanged) {
        emit_flags(w, at, Flags::Nz);
    } else {
        if (carry == Carry::Constant) w.mov_imm32(rdx, carry_constant);
        emit_flags(w, at, Flags::NzCarryEdx);
    }
}

}  // namespace arm
