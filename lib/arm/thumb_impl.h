#pragma once
// The Thumb handlers: the formats' bodies and one handler per top byte, gathered into the
// handler table that thumb.h declares. Included only where the table is instantiated for a
// bus type (see arm.h).
#include <array>
#include <bit>
#include <utility>

#include "arm/arm_impl.h"
#include "arm/bus.h"
#include "arm/cpu.h"
#include "arm/forms.h"
#include "arm/mmu.h"
#include "arm/thumb.h"

namespace arm {

namespace thumb_detail {

// The word-aligned value of r15 that PC-relative addressing uses.
inline u32 aligned_pc(const Cpu& cpu) { return (cpu.insn_addr + 4) & ~3u; }

inline u32 take_data_abort(Cpu& cpu, u32 status, u32 address) {
    cpu.data_abort(status, address);
    return kThumbCostAbort;
}

// Second halves of BL and BLX: the target is the prefix's r14 plus the low offset; the link
// register then points at the next halfword with bit 0 set, so a BX lr returns to Thumb.
[[gnu::always_inline]] inline u32 finish_long_branch(Cpu& cpu, u32 halfword, bool to_arm) {
    const u32 target = cpu.regs[14] + (field(halfword, 0, 11) << 1);
    cpu.log_call(cpu.insn_addr, target);
    cpu.regs[14] = (cpu.insn_addr + 2) | 1;
    if (to_arm) {
        cpu.cpsr &= ~kFlagT;
        cpu.write_pc_arm_state(target);
    } else {
        cpu.write_pc_thumb_state(target);
    }
    return kThumbCostBranch;
}

}  // namespace thumb_detail

// ---------------------------------------------------------------------------------------------
// Formats 1-5: register arithmetic

[[gnu::always_inline]] inline u32 thumb_shift_add_sub(Cpu& cpu, u32 halfword) {
    using namespace thumb_detail;
    const u32 op = field(halfword, 11, 2);
    const u32 rs = field(halfword, 3, 3);
    const u32 rd = field(halfword, 0, 3);
    if (op == 3) {
        const bool subtracts = halfword & (1u << 9);
        const bool immediate = halfword & (1u << 10);
        const u32 operand = immediate ? field(halfword, 6, 3) : cpu.regs[field(halfword, 6, 3)];
        const Sum sum = subtracts ? subtract(cpu.regs[rs], operand) : add(cpu.regs[rs], operand);
        cpu.regs[rd] = sum.value;
        cpu.cpsr = with_nzcv(cpu.cpsr, sum.value, sum.carry, sum.overflow);
        return kThumbCostSimple;
    }
    const u32 amount = field(halfword, 6, 5);
    const u32 value = cpu.regs[rs];
    if (op == 0 && amount == 0) {
        // LSL #0 (the encoding of MOVS between low registers) keeps the value and C, so C
        // need not be read and put back.
        cpu.regs[rd] = value;
        cpu.cpsr = with_nz(cpu.cpsr, value);
        return kThumbCostSimple;
    }
    // LSR #0 and ASR #0 shift by 32, as in ARM state.
    const Shifted shifted = shift_by_immediate(value, op, amount, carry_flag(cpu.cpsr));
    cpu.regs[rd] = shifted.value;
    cpu.cpsr = with_nzc(cpu.cpsr, shifted.value, shifted.carry);
    return kThumbCostSimple;
}

[[gnu::always_inline]] inline u32 thumb_immediate(Cpu& cpu, u32 halfword) {
    using namespace thumb_detail;
    enum : u32 { kMov, kCmp, kAdd, kSub };
    const u32 op = field(halfword, 11, 2);
    const u32 rd = field(halfword, 8, 3);
    const u32 imm = field(halfword, 0, 8);
    if (op == kMov) {
        cpu.regs[rd] = imm;
        cpu.cpsr = with_nz(cpu.cpsr, imm);
        return kThumbCostSimple;
    }
    const Sum sum = op == kAdd ? add(cpu.regs[rd], imm) : subtract(cpu.regs[rd], imm);
    if (op != kCmp) cpu.regs[rd] = sum.value;
    cpu.cpsr = with_nzcv(cpu.cpsr, sum.value, sum.carry, sum.overflow);
    return kThumbCostSimple;
}

[[gnu::always_inline]] inline u32 thumb_alu(Cpu& cpu, u32 halfword) {
    using namespace thumb_detail;
    enum : u32 { kAnd, kEor, kLsl, kLsr, kAsr, kAdc, kSbc, kRor, kTst, kNeg, kCmp, kCmn, kOrr, kMul, kBic, kMvn };
    const u32 op = field(halfword, 6, 4);
    const u32 rd = field(halfword, 0, 3);
    const u32 a = cpu.regs[rd];
    const u32 b = cpu.regs[field(halfword, 3, 3)];
    const u32 carry = carry_flag(cpu.cpsr);

    auto logical = [&](u32 result, bool write) {
        if (write) cpu.regs[rd] = result;
        cpu.cpsr = with_nz(cpu.cpsr, result);
        return kThumbCostSimple;
    };
    auto arithmetic = [&](Sum sum, bool write) {
        if (write) cpu.regs[rd] = sum.value;
        cpu.cpsr = with_nzcv(cpu.cpsr, sum.value, sum.carry, sum.overflow);
        return kThumbCostSimple;
    };
    auto register_shift = [&](u32 type) {
        // Only the low byte of the amount counts; 0 leaves both the value and C alone.
        const Shifted shifted = shift_by_register(a, type, b, carry);
        cpu.regs[rd] = shifted.value;
        cpu.cpsr = with_nzc(cpu.cpsr, shifted.value, shifted.carry);
        return kThumbCostRegisterShift;
    };

    switch (op) {
    case kAnd: return logical(a & b, true);
    case kEor: return logical(a ^ b, true);
    case kLsl: return register_shift(0);
    case kLsr: return register_shift(1);
    case kAsr: return register_shift(2);
    case kAdc: return arithmetic(add_with_carry(a, b, carry), true);
    case kSbc: return arithmetic(add_with_carry(a, ~b, carry), true);
    case kRor: return register_shift(3);
    case kTst: return logical(a & b, false);
    case kNeg: return arithmetic(subtract(0, b), true);
    case kCmp: return arithmetic(subtract(a, b), false);
    case kCmn: return arithmetic(add(a, b), false);
    case kOrr: return logical(a | b, true);
    case kMul: logical(a * b, true); return kThumbCostMultiply;
    case kBic: return logical(a & ~b, true);
    default: return logical(~b, true);  // kMvn
    }
}

[[gnu::always_inline]] inline u32 thumb_hi_register(Cpu& cpu, u32 halfword) {
    using namespace thumb_detail;
    enum : u32 { kAdd, kCmp, kMov, kBranchExchange };
    const u32 op = field(halfword, 8, 2);
    const u32 rd = (field(halfword, 7, 1) << 3) | field(halfword, 0, 3);
    const u32 rs = (field(halfword, 6, 1) << 3) | field(halfword, 3, 3);
    const u32 source = cpu.regs[rs];  // read before a BLX changes r14

    switch (op) {
    case kCmp: {
        const Sum sum = subtract(cpu.regs[rd], source);
        cpu.cpsr = with_nzcv(cpu.cpsr, sum.value, sum.carry, sum.overflow);
        return kThumbCostSimple;
    }
    case kAdd:
    case kMov: {
        const u32 result = op == kAdd ? cpu.regs[rd] + source : source;
        if (rd != 15) {
            cpu.regs[rd] = result;
            return kThumbCostSimple;
        }
        cpu.write_pc_thumb_state(result);  // bit 0 is cleared
        return kThumbCostBranch;
    }
    default:  // kBranchExchange; bit 7 (H1) selects BLX
        if (halfword & (1u << 7)) {
            cpu.log_call(cpu.insn_addr, source);
            cpu.regs[14] = (cpu.insn_addr + 2) | 1;
        }
        cpu.write_pc_interworking(source);
        return kThumbCostBranch;
    }
}

// ---------------------------------------------------------------------------------------------
// Single-register loads and stores

namespace thumb_detail {

template <class B>
[[gnu::always_inline]] inline u32 load_register(Cpu& cpu, B& bus, u32 rd, u32 address, Width width) {
    Loaded loaded{};
    switch (width) {
    case Width::Byte:
    case Width::SignedByte: loaded = read_u8(cpu, bus, address); break;
    case Width::Halfword:
    case Width::SignedHalfword: loaded = read_u16(cpu, bus, address); break;
    case Width::Word: loaded = read_u32(cpu, bus, address); break;
    }
    if (loaded.faulted()) return take_data_abort(cpu, loaded.status, loaded.address);
    cpu.regs[rd] = as_loaded(loaded.value, width);
    return kThumbCostTransfer;
}

template <class B>
[[gnu::always_inline]] inline u32 store_register(Cpu& cpu, B& bus, u32 rd, u32 address, Width width) {
    const u32 value = cpu.regs[rd];
    Stored stored{};
    switch (width) {
    case Width::Byte: stored = write_u8(cpu, bus, address, u8(value)); break;
    case Width::Halfword: stored = write_u16(cpu, bus, address, u16(value)); break;
    default: stored = write_u32(cpu, bus, address, value); break;
    }
    if (stored.faulted()) return take_data_abort(cpu, stored.status, stored.address);
    return kThumbCostTransfer;
}

// A load or store of one register done straight on RAM when cached_ram allows, with exactly
// the effects of load_register or store_register; 0 (no cost is 0) when it needs the whole
// path, before anything has changed.
template <class B>
[[gnu::always_inline]] inline u32 transfer_in_ram(Cpu& cpu, B& bus, u32 rd, u32 address, Width width, bool load) {
    static_assert(kThumbCostTransfer != 0);
    const u32 bytes = width_bytes(width);
    u8* const host = cached_ram(cpu, bus, address, bytes, !load);
    if (!host) return 0;
    if (load) {
        const u32 value = bytes == 1   ? u32(*host)
                          : bytes == 2 ? u32(detail::ram_load<u16>(host, 0))
                                       : detail::ram_load<u32>(host, 0);
        cpu.regs[rd] = as_loaded(value, width);
    } else {
        const u32 value = cpu.regs[rd];
        if (bytes == 1) *host = u8(value);
        else if (bytes == 2) detail::ram_store<u16>(host, 0, u16(value));
        else detail::ram_store<u32>(host, 0, value);
    }
    return kThumbCostTransfer;
}

template <class B>
[[gnu::noinline]] u32 transfer_by_memory_path(Cpu& cpu, B& bus, u32 rd, u32 address, Width width, bool load) {
    return load ? load_register(cpu, bus, rd, address, width) : store_register(cpu, bus, rd, address, width);
}

// Straight on RAM when it can be; otherwise the whole memory path, out of line, so that the
// common case needs no registers saved.
template <class B>
[[gnu::always_inline]] inline u32 transfer(Cpu& cpu, B& bus, u32 rd, u32 address, Width width, bool load) {
    if (const u32 cost = transfer_in_ram(cpu, bus, rd, address, width, load)) return cost;
    return transfer_by_memory_path(cpu, bus, rd, address, width, load);
}

template <class B>
[[gnu::always_inline]] inline u32 load_pc_relative(Cpu& cpu, B& bus, u32 halfword) {
    const u32 address = aligned_pc(cpu) + (field(halfword, 0, 8) << 2);
    return transfer(cpu, bus, field(halfword, 8, 3), address, Width::Word, true);
}

template <class B>
[[gnu::always_inline]] inline u32 transfer_register_offset(Cpu& cpu, B& bus, u32 halfword) {
    const u32 rd = field(halfword, 0, 3);
    const u32 address = cpu.regs[field(halfword, 3, 3)] + cpu.regs[field(halfword, 6, 3)];
    switch (field(halfword, 9, 3)) {                                               // bits 11-10 : bit 9
    case 0b000: return transfer(cpu, bus, rd, address, Width::Word, false);        // STR
    case 0b010: return transfer(cpu, bus, rd, address, Width::Byte, false);        // STRB
    case 0b100: return transfer(cpu, bus, rd, address, Width::Word, true);         // LDR
    case 0b110: return transfer(cpu, bus, rd, address, Width::Byte, true);         // LDRB
    case 0b001: return transfer(cpu, bus, rd, address, Width::Halfword, false);    // STRH
    case 0b011: return transfer(cpu, bus, rd, address, Width::SignedByte, true);   // LDRSB
    case 0b101: return transfer(cpu, bus, rd, address, Width::Halfword, true);     // LDRH
    default: return transfer(cpu, bus, rd, address, Width::SignedHalfword, true);  // LDRSH
    }
}

template <class B>
[[gnu::always_inline]] inline u32 transfer_word_byte_immediate(Cpu& cpu, B& bus, u32 halfword) {
    const bool byte = halfword & (1u << 12);
    const bool load = halfword & (1u << 11);
    const u32 offset = field(halfword, 6, 5) << (byte ? 0 : 2);
    const u32 address = cpu.regs[field(halfword, 3, 3)] + offset;
    const u32 rd = field(halfword, 0, 3);
    const Width width = byte ? Width::Byte : Width::Word;
    return transfer(cpu, bus, rd, address, width, load);
}

template <class B>
[[gnu::always_inline]] inline u32 transfer_halfword_immediate(Cpu& cpu, B& bus, u32 halfword) {
    const u32 address = cpu.regs[field(halfword, 3, 3)] + (field(halfword, 6, 5) << 1);
    const u32 rd = field(halfword, 0, 3);
    return transfer(cpu, bus, rd, address, Width::Halfword, halfword & (1u << 11));
}

template <class B>
[[gnu::always_inline]] inline u32 transfer_sp_relative(Cpu& cpu, B& bus, u32 halfword) {
    const u32 address = cpu.regs[13] + (field(halfword, 0, 8) << 2);
    const u32 rd = field(halfword, 8, 3);
    return transfer(cpu, bus, rd, address, Width::Word, halfword & (1u << 11));
}

// ---------------------------------------------------------------------------------------------
// Address arithmetic and the stack

inline u32 add_to_pc_or_sp(Cpu& cpu, u32 halfword) {
    const u32 base = halfword & (1u << 11) ? cpu.regs[13] : aligned_pc(cpu);
    cpu.regs[field(halfword, 8, 3)] = base + (field(halfword, 0, 8) << 2);
    return kThumbCostSimple;
}

inline u32 adjust_sp(Cpu& cpu, u32 halfword) {
    const u32 amount = field(halfword, 0, 7) << 2;
    cpu.regs[13] = halfword & (1u << 7) ? cpu.regs[13] - amount : cpu.regs[13] + amount;
    return kThumbCostSimple;
}

// PUSH stores r0-r7 and then lr upwards from sp - 4n; sp moves only once every store has
// succeeded, so that an abort handler can simply restart the instruction.
template <class B>
[[gnu::noinline]] u32 push(Cpu& cpu, B& bus, u32 halfword) {
    const auto [list, with_lr, count] = stack_list(halfword);
    const u32 start = cpu.regs[13] - 4 * count;
    u32 address = start;
    for (u32 r = 0; r < 16; ++r) {
        const bool listed = r < 8 ? (list >> r) & 1 : (r == 14 && with_lr);
        if (!listed) continue;
        const Stored stored = write_u32(cpu, bus, address, cpu.regs[r]);
        if (stored.faulted()) return take_data_abort(cpu, stored.status, stored.address);
        address += 4;
    }
    cpu.regs[13] = start;
    return block_transfer_cost(count);
}

// POP writes each register as soon as it is read; on a fault those keep their new values but
// sp stays, again so that the instruction can be restarted.
template <class B>
[[gnu::noinline]] u32 pop(Cpu& cpu, B& bus, u32 halfword) {
    const auto [list, with_pc, count] = stack_list(halfword);
    u32 address = cpu.regs[13];
    for (u32 r = 0; r < 8; ++r) {
        if (!((list >> r) & 1)) continue;
        const Loaded loaded = read_u32_aligned(cpu, bus, address);
        if (loaded.faulted()) return take_data_abort(cpu, loaded.status, loaded.address);
        cpu.regs[r] = loaded.value;
        address += 4;
    }
    u32 new_pc = 0;
    if (with_pc) {
        const Loaded loaded = read_u32_aligned(cpu, bus, address);
        if (loaded.faulted()) return take_data_abort(cpu, loaded.status, loaded.address);
        new_pc = loaded.value;
    }
    cpu.regs[13] += 4 * count;
    if (with_pc) cpu.write_pc_interworking(new_pc);
    return block_transfer_cost(count);
}

// LDMIA/STMIA Rb!: ascending addresses from Rb. A store of a list holding Rb stores Rb's old
// value (registers change only afterwards); a load of such a list keeps the loaded value.
template <class B>
[[gnu::noinline]] u32 transfer_multiple(Cpu& cpu, B& bus, u32 halfword) {
    const bool load = halfword & (1u << 11);
    const u32 rb = field(halfword, 8, 3);
    const u32 list = field(halfword, 0, 8);
    const u32 count = count_registers(list);
    u32 address = cpu.regs[rb];
    const u32 final_base = address + 4 * count;
    for (u32 r = 0; r < 8; ++r) {
        if (!((list >> r) & 1)) continue;
        if (load) {
            const Loaded loaded = read_u32_aligned(cpu, bus, address);
            if (loaded.faulted()) return take_data_abort(cpu, loaded.status, loaded.address);
            cpu.regs[r] = loaded.value;
        } else {
            const Stored stored = write_u32(cpu, bus, address, cpu.regs[r]);
            if (stored.faulted()) return take_data_abort(cpu, stored.status, stored.address);
        }
        address += 4;
    }
    if (!(load && ((list >> rb) & 1))) cpu.regs[rb] = final_base;
    return block_transfer_cost(count);
}

// The three multiple transfers done straight on RAM when every word lies in one page that
// cached_ram allows, with exactly the effects of push, pop and transfer_multiple; 0 when the
// instruction needs the whole path, before anything has changed.
template <class B>
[[gnu::always_inline]] inline u32 push_in_ram(Cpu& cpu, B& bus, u32 halfword) {
    const auto [list, with_lr, count] = stack_list(halfword);
    const u32 start = cpu.regs[13] - 4 * count;
    u8* const host = cached_ram_words(cpu, bus, start, count, true);
    if (!host) return 0;
    u8* const last = store_listed_registers(cpu, host, list);
    if (with_lr) detail::ram_store<u32>(last, 0, cpu.regs[14]);
    cpu.regs[13] = start;
    return block_transfer_cost(count);
}

template <class B>
[[gnu::always_inline]] inline u32 pop_in_ram(Cpu& cpu, B& bus, u32 halfword) {
    const auto [list, with_pc, count] = stack_list(halfword);
    const u32 start = cpu.regs[13];
    u8* const host = cached_ram_words(cpu, bus, start, count, false);
    if (!host) return 0;
    u8* const last = load_listed_registers(cpu, host, list);
    cpu.regs[13] = start + 4 * count;
    if (with_pc) cpu.write_pc_interworking(detail::ram_load<u32>(last, 0));
    return block_transfer_cost(count);
}

template <class B>
[[gnu::always_inline]] inline u32 transfer_multiple_in_ram(Cpu& cpu, B& bus, u32 halfword) {
    const bool load = halfword & (1u << 11);
    const u32 rb = field(halfword, 8, 3);
    const u32 list = field(halfword, 0, 8);
    const u32 count = count_registers(list);
    const u32 start = cpu.regs[rb];
    u8* const host = cached_ram_words(cpu, bus, start, count, !load);
    if (!host) return 0;
    if (load) load_listed_registers(cpu, host, list);
    else store_listed_registers(cpu, host, list);
    if (!(load && ((list >> rb) & 1))) cpu.regs[rb] = start + 4 * count;
    return block_transfer_cost(count);
}

// ---------------------------------------------------------------------------------------------
// Branches and exceptions

inline u32 conditional_branch(Cpu& cpu, u32 halfword) {
    if (!condition_passed(cpu.cpsr, field(halfword, 8, 4))) return kThumbCostSimple;
    cpu.write_pc_thumb_state(cpu.regs[15] + (sign_extend(field(halfword, 0, 8), 8) << 1));
    return kThumbCostBranch;
}

inline u32 branch(Cpu& cpu, u32 halfword) {
    cpu.write_pc_thumb_state(cpu.regs[15] + (sign_extend(field(halfword, 0, 11), 11) << 1));
    return kThumbCostBranch;
}

inline u32 long_branch_prefix(Cpu& cpu, u32 halfword) {
    cpu.regs[14] = cpu.regs[15] + (sign_extend(field(halfword, 0, 11), 11) << 12);
    return kThumbCostSimple;
}

inline u32 software_interrupt(Cpu& cpu) {
    cpu.enter_exception(kSoftwareInterrupt, cpu.insn_addr + 2);
    return kThumbCostBranch;
}

// BKPT is taken as a prefetch abort that returns past the instruction.
inline u32 breakpoint(Cpu& cpu) {
    cpu.enter_exception(kPrefetchAbort, cpu.insn_addr + 4);
    return kThumbCostBranch;
}

}  // namespace thumb_detail

// One handler per top byte: the bits that name the format and its operation are fixed at
// compile time, so the format's tests of them cost nothing at run time.
template <class B, u32 Top>
u32 thumb_handler(Cpu& cpu, B& bus, u32 halfword) {
    using namespace thumb_detail;
    const u32 h = (Top << 8) | (halfword & 0xFF);
    constexpr ThumbClass cls = kThumbDecodeTable[Top];
    if constexpr (cls == ThumbClass::ShiftAddSub) return thumb_shift_add_sub(cpu, h);
    else if constexpr (cls == ThumbClass::Immediate) return thumb_immediate(cpu, h);
    else if constexpr (cls == ThumbClass::Alu) return thumb_alu(cpu, h);
    else if constexpr (cls == ThumbClass::HiRegister) return thumb_hi_register(cpu, h);
    else if constexpr (cls == ThumbClass::LoadPcRelative) return load_pc_relative(cpu, bus, h);
    else if constexpr (cls == ThumbClass::RegisterOffset) return transfer_register_offset(cpu, bus, h);
    else if constexpr (cls == ThumbClass::WordByteImmediate) return transfer_word_byte_immediate(cpu, bus, h);
    else if constexpr (cls == ThumbClass::HalfwordImmediate) return transfer_halfword_immediate(cpu, bus, h);
    else if constexpr (cls == ThumbClass::SpRelative) return transfer_sp_relative(cpu, bus, h);
    else if constexpr (cls == ThumbClass::AddToPcOrSp) return add_to_pc_or_sp(cpu, h);
    else if constexpr (cls == ThumbClass::AdjustSp) return adjust_sp(cpu, h);
    // Multiple transfers that can be done straight on RAM are; the others take the whole
    // memory path out of line, so that the common case needs no registers saved.
    else if constexpr (cls == ThumbClass::Push) {
        if (const u32 cost = push_in_ram(cpu, bus, h)) return cost;
        return push(cpu, bus, h);
    } else if constexpr (cls == ThumbClass::Pop) {
        if (const u32 cost = pop_in_ram(cpu, bus, h)) return cost;
        return pop(cpu, bus, h);
    } else if constexpr (cls == ThumbClass::Breakpoint) return breakpoint(cpu);
    else if constexpr (cls == ThumbClass::MultipleTransfer) {
        if (const u32 cost = transfer_multiple_in_ram(cpu, bus, h)) return cost;
        return transfer_multiple(cpu, bus, h);
    } else if constexpr (cls == ThumbClass::ConditionalBranch) return conditional_branch(cpu, h);
    else if constexpr (cls == ThumbClass::SoftwareInterrupt) return software_interrupt(cpu);
    else if constexpr (cls == ThumbClass::Branch) return branch(cpu, h);
    else if constexpr (cls == ThumbClass::BlxSuffix) return finish_long_branch(cpu, h, true);
    else if constexpr (cls == ThumbClass::BlPrefix) return long_branch_prefix(cpu, h);
    else if constexpr (cls == ThumbClass::BlSuffix) return finish_long_branch(cpu, h, false);
    else {
        cpu.undefined();
        return kThumbCostUndefined;
    }
}

template <class B, std::size_t... Top>
constexpr std::array<ThumbHandler<B>, 256> make_thumb_handlers(std::index_sequence<Top...>) {
    return {&thumb_handler<B, u32(Top)>...};
}

template <class B>
constinit const std::array<ThumbHandler<B>, 256> ThumbHandlerTable<B>::entries =
    make_thumb_handlers<B>(std::make_index_sequence<256>{});

}  // namespace arm
