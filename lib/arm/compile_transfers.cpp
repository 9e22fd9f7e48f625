// Loads and stores that a compiled block carries out itself when their memory lies straight in
// RAM: the same test as cached_ram (mmu.h) made in host code, then exactly the effects of the
// handler's own RAM path (single_transfer_in_ram, block_transfer_in_ram, transfer_in_ram,
// push_in_ram, pop_in_ram, transfer_multiple_in_ram). Everything else jumps, before anything
// has changed, to the handler.
#include "arm/arm.h"
#include "arm/compile_ops.h"
#include "arm/cpu.h"
#include "arm/mmu.h"
#include "arm/thumb.h"

namespace arm {

using namespace x64;
using A = Writer::Alu;
using S = Writer::Shift;
using thumb_detail::field;

namespace {

static_assert(sizeof(TlbEntry) == 32 && offsetof(TlbEntry, ram_modes) % 8 == 0,
              "the slot's address is worked out as index * 32");
constexpr i32 kTagAt = i32(offsetof(TlbEntry, tag));
constexpr i32 kRamOffsetAt = i32(offsetof(TlbEntry, ram_offset));
constexpr i32 kRamModesAt = i32(offsetof(TlbEntry, ram_modes));

// esi holds the address of an access of `bytes` bytes (`words` words from it for a block
// transfer). When cached_ram would find it in RAM, rdi is left pointing at its bytes in the
// RAM array; otherwise the code jumps to `slow`. Clobbers ecx, edx and edi.
void emit_ram_pointer(Writer& w, const InlineContext& at, u32 bytes, bool write, Label& slow, u32 words = 1) {
    if (bytes > 1) {
        w.test32_imm(rsi, bytes - 1);
        w.jump(Jump::not_equal, slow);
    }
    if (words > 1) {  // all of them in the page of the first (which is aligned)
        w.mov32(rcx, rsi);
        w.alu_imm(A::and_, rcx, 0x3FF);
        w.alu_imm(A::cmp, rcx, 0x400 - 4 * words);
        w.jump(Jump::above, slow);
    }
    w.mov32(rdi, rsi);
    emit_fcse_relocate(w, rdi, rcx, at);
    // The translation cache's slot, index (va >> 10) % kTlbEntries, 32 bytes each.
    w.mov32(rdx, rdi);
    w.shift(S::shr, rdx, 5);
    w.alu_imm(A::and_, rdx, (kTlbEntries - 1) << 5);
    w.add64_mem(rdx, rbp, at.run_tlb);
    w.mov32(rcx, rdi);
    w.shift(S::shr, rcx, 10);
    w.alu_store(A::cmp, rdx, kTagAt, rcx);
    w.jump(Jump::not_equal, slow);
    // The mode's bit among those that may reach the page straight in RAM.
    w.load32(rcx, rbp, at.run_mode_bit);
    w.test_mem32_reg(rdx, kRamModesAt + (write ? 4 : 0), rcx);
    w.jump(Jump::equal, slow);
    w.alu_imm(A::and_, rdi, 0x3FF);
    w.alu_load(A::add, rdi, rdx, kRamOffsetAt);
    w.add64_mem(rdi, rbp, at.run_ram);
}

// The listed registers (r15 excluded), lowest first, from or into the words at rdi.
void emit_listed_registers(Writer& w, const InlineContext& at, u32 list, bool load) {
    // The offset advances only for listed registers, so the words stay packed: for list 0x12, r1
    // uses offset 0 and r4 offset 4. Values pass through eax, which leaves esi, rdi and r8d for
    // the caller to use afterwards.
    i32 offset = 0;
    for (u32 r = 0; r < 15; ++r) {
        if (!((list >> r) & 1)) continue;
        if (load) {
            w.load32(rax, rdi, offset);
            w.store32(rbx, at.reg(r), rax);
        } else {
            w.load32(rax, rbx, at.reg(r));
            w.store32(rdi, offset, rax);
        }
        offset += 4;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ARM

void emit_arm_single_transfer(Writer& w, u32 word, u32 address, const InlineContext& at, Label& slow) {
    const bool pre = word & (1u << 24), up = word & (1u << 23), byte = word & (1u << 22);
    const bool write_back = word & (1u << 21), load = word & (1u << 20);
    const u32 rn = field(word, 16, 4), rd = field(word, 12, 4);
    const A add_or_sub = up ? A::add : A::sub;

    // esi the address accessed, r8d the base's new value.
    load_arm_operand(w, rsi, rn, address, at);
    if (word & (1u << 25)) {
        const u32 type = field(word, 5, 2), amount = field(word, 7, 5);
        load_arm_operand(w, rcx, word & 0xF, address, at);
        if (amount == 0 && type == 1) w.mov_imm32(rcx, 0);            // LSR #32
        else if (amount == 0 && type == 2) w.shift(S::sar, rcx, 31);  // ASR #32
        else if (amount != 0)
            w.shift(type == 0 ? S::shl : type == 1 ? S::shr : type == 2 ? S::sar : S::ror, rcx, u8(amount));
        if (pre) {
            w.alu(add_or_sub, rsi, rcx);
            w.mov32(r8, rsi);
        } else {
            w.mov32(r8, rsi);
            w.alu(add_or_sub, r8, rcx);
        }
    } else {
        const u32 offset = word & 0xFFF;
        if (pre) {
            if (offset) w.alu_imm(add_or_sub, rsi, offset);
            w.mov32(r8, rsi);
        } else {
            w.mov32(r8, rsi);
            if (offset) w.alu_imm(add_or_sub, r8, offset);
        }
    }
    const bool writes_base = (!pre || write_back) && rd != rn;
    if (!load) load_arm_operand(w, rax, rd, address + 4, at);  // r15 is stored as the address plus 12
    emit_ram_pointer(w, at, byte ? 1 : 4, !load, slow);
    if (load) {
        if (byte) w.load8(rax, rdi, 0);
        else w.load32(rax, rdi, 0);
        if (writes_base) w.store32(rbx, at.reg(rn), r8);
        w.store32(rbx, at.reg(rd), rax);
    } else {
        if (byte) w.store8(rdi, 0, rax);
        else w.store32(rdi, 0, rax);
        if (writes_base) w.store32(rbx, at.reg(rn), r8);
    }
}

// r15 reads as the address plus 8 here, as the offset, the base and the value stored; a load
// writes its register before the base, so that a base loaded and written back ends as the
// offset address.
void emit_arm_extra_transfer(Writer& w, u32 word, u32 address, const InlineContext& at, Label& slow) {
    const bool pre = word & (1u << 24), up = word & (1u << 23), immediate = word & (1u << 22);
    const bool write_back = word & (1u << 21), load = word & (1u << 20);
    const u32 rn = field(word, 16, 4), rd = field(word, 12, 4), kind = field(word, 5, 2);
    const A add_or_sub = up ? A::add : A::sub;

    // esi the address accessed, r8d the offset address (the base's new value).
    load_arm_operand(w, rsi, rn, address, at);
    w.mov32(r8, rsi);
    if (immediate) {
        if (const u32 offset = ((word >> 4) & 0xF0) | (word & 0xF)) w.alu_imm(add_or_sub, r8, offset);
    } else {
        load_arm_operand(w, rcx, word & 0xF, address, at);
        w.alu(add_or_sub, r8, rcx);
    }
    if (pre) w.mov32(rsi, r8);
    const bool writes_base = !pre || write_back;
    if (!load) load_arm_operand(w, rax, rd, address, at);
    emit_ram_pointer(w, at, load && kind == 2 ? 1 : 2, !load, slow);
    if (load) {
        if (kind == 1) w.load16(rax, rdi, 0);
        else if (kind == 2) w.load8_signed(rax, rdi, 0);
        else w.load16_signed(rax, rdi, 0);
        w.store32(rbx, at.reg(rd), rax);
    } else {
        w.store16(rdi, 0, rax);
    }
    if (writes_base) w.store32(rbx, at.reg(rn), r8);
}

void emit_arm_block_transfer(Writer& w, u32 word, u32 address, const InlineContext& at, Label& slow) {
    const bool pre = word & (1u << 24), up = word & (1u << 23);
    const bool write_back = word & (1u << 21), load = word & (1u << 20);
    const u32 rn = field(word, 16, 4), list = word & 0xFFFF;
    const u32 count = count_registers(list);
    constexpr u32 kPcBit = 1u << 15;

    // esi the lowest address, r8d the base's final value.
    load_arm_operand(w, rsi, rn, address, at);
    w.mov32(r8, rsi);
    w.alu_imm(up ? A::add : A::sub, r8, 4 * count);
    const u32 start_offset = up ? (pre ? 4 : 0) : (pre ? 0u - 4 * count : 4 - 4 * count);
    if (start_offset) w.alu_imm(A::add, rsi, start_offset);
    emit_ram_pointer(w, at, 4, !load, slow, count);
    if (load) {
        emit_listed_registers(w, at, list & ~kPcBit, true);
        if (write_back && !(list & (1u << rn))) w.store32(rbx, at.reg(rn), r8);
        if (list & kPcBit) {
            w.load32(rax, rdi, i32(4 * (count - 1)));
            emit_write_pc_interworking(w, at);
        }
    } else {
        emit_listed_registers(w, at, list & ~kPcBit, false);
        if (list & kPcBit) w.store_imm32(rdi, i32(4 * (count - 1)), address + 12);
        if (write_back) w.store32(rbx, at.reg(rn), r8);
    }
}

// ---------------------------------------------------------------------------------------------
// Thumb

using thumb_detail::Width;

namespace {

struct ThumbSingle {
    bool load;
    Width width;
};

// A single-register transfer's direction and width.
ThumbSingle thumb_single_access(u32 h) {
    switch (kThumbDecodeTable[(h >> 8) & 0xFF]) {
    case ThumbClass::RegisterOffset: {
        // By bits 11-9: STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH.
        constexpr ThumbSingle kForms[8] = {
            {false, Width::Word}, {false, Width::Halfword}, {false, Width::Byte}, {true, Width::SignedByte},
            {true, Width::Word},  {true, Width::Halfword},  {true, Width::Byte},  {true, Width::SignedHalfword},
        };
        return kForms[field(h, 9, 3)];
    }
    case ThumbClass::WordByteImmediate:
        return ThumbSingle{(h & (1u << 11)) != 0, (h & (1u << 12)) ? Width::Byte : Width::Word};
    case ThumbClass::HalfwordImmediate: return ThumbSingle{(h & (1u << 11)) != 0, Width::Halfword};
    case ThumbClass::SpRelative: return ThumbSingle{(h & (1u << 11)) != 0, Width::Word};
    default: return ThumbSingle{true, Width::Word};  // LoadPcRelative
    }
}

}  // namespace

void emit_thumb_single(Writer& w, u32 h, u32 address, const InlineContext& at, Label& slow) {
    const ThumbSingle form = thumb_single_access(h);
    u32 rd = field(h, 0, 3);
    switch (kThumbDecodeTable[(h >> 8) & 0xFF]) {
    case ThumbClass::LoadPcRelative:
        rd = field(h, 8, 3);
        w.mov_imm32(rsi, ((address + 4) & ~3u) + (field(h, 0, 8) << 2));
        break;
    case ThumbClass::RegisterOffset:
        w.load32(rsi, rbx, at.reg(field(h, 3, 3)));
        w.alu_load(A::add, rsi, rbx, at.reg(field(h, 6, 3)));
        break;
    case ThumbClass::WordByteImmediate:
    case ThumbClass::HalfwordImmediate: {
        const u32 scale = form.width == Width::Byte ? 0 : form.width == Width::Halfword ? 1 : 2;
        w.load32(rsi, rbx, at.reg(field(h, 3, 3)));
        if (const u32 offset = field(h, 6, 5) << scale) w.alu_imm(A::add, rsi, offset);
        break;
    }
    default:  // SpRelative
        rd = field(h, 8, 3);
        w.load32(rsi, rbx, at.reg(13));
        if (const u32 offset = field(h, 0, 8) << 2) w.alu_imm(A::add, rsi, offset);
        break;
    }
    if (!form.load) w.load32(rax, rbx, at.reg(rd));
    const u32 bytes = thumb_detail::width_bytes(form.width);
    emit_ram_pointer(w, at, bytes, !form.load, slow);
    if (form.load) {
        switch (form.width) {
        case Width::Byte: w.load8(rax, rdi, 0); break;
        case Width::SignedByte: w.load8_signed(rax, rdi, 0); break;
        case Width::Halfword: w.load16(rax, rdi, 0); break;
        case Width::SignedHalfword: w.load16_signed(rax, rdi, 0); break;
        case Width::Word: w.load32(rax, rdi, 0); break;
        }
        w.store32(rbx, at.reg(rd), rax);
    } else if (bytes == 1) {
        w.store8(rdi, 0, rax);
    } else if (bytes == 2) {
        w.store16(rdi, 0, rax);
    } else {
        w.store32(rdi, 0, rax);
    }
}

void emit_thumb_multiple(Writer& w, u32 h, u32, const InlineContext& at, Label& slow) {
    const ThumbClass cls = kThumbDecodeTable[(h >> 8) & 0xFF];
    if (cls == ThumbClass::MultipleTransfer) {
        const bool load = h & (1u << 11);
        const u32 rb = field(h, 8, 3), list = h & 0xFF, count = count_registers(list);
        w.load32(rsi, rbx, at.reg(rb));
        emit_ram_pointer(w, at, 4, !load, slow, count);
        emit_listed_registers(w, at, list, load);
        if (!(load && ((list >> rb) & 1))) {
            w.mov32(rcx, rsi);
            w.alu_imm(A::add, rcx, 4 * count);
            w.store32(rbx, at.reg(rb), rcx);
        }
        return;
    }
    const auto [list, with_extra, count] = thumb_detail::stack_list(h);
    w.load32(rsi, rbx, at.reg(13));
    if (cls == ThumbClass::Push) {
        w.alu_imm(A::sub, rsi, 4 * count);
        emit_ram_pointer(w, at, 4, true, slow, count);
        emit_listed_registers(w, at, list, false);
        if (with_extra) {
            w.load32(rax, rbx, at.reg(14));
            w.store32(rdi, i32(4 * (count - 1)), rax);
        }
        w.store32(rbx, at.reg(13), rsi);
        return;
    }
    emit_ram_pointer(w, at, 4, false, slow, count);
    emit_listed_registers(w, at, list, true);
    w.alu_imm(A::add, rsi, 4 * count);
    w.store32(rbx, at.reg(13), rsi);
    if (with_extra) {
        w.load32(rax, rdi, i32(4 * (count - 1)));
        emit_write_pc_interworking(w, at);
    }
}

}  // namespace arm
