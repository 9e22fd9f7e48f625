#pragma once
// The ARM handlers: the instructions' bodies and one handler per decode index, gathered into
// the handler table that arm.h declares. Included only where the table is instantiated for a
// bus type (see arm.h); everything else dispatches through the table.
#include <array>
#include <bit>
#include <utility>

#include "arm/arm.h"
#include "arm/bus.h"
#include "arm/cpu.h"
#include "arm/forms.h"
#include "arm/mmu.h"

namespace arm {

// ---------------------------------------------------------------------------------------------
// Register writes

// Register writes of results that are not branches (multiplies, MRS, CLZ, saturating
// arithmetic): r15 takes the value as it is and the step must not advance it.
inline void write_result(Cpu& cpu, u32 rd, u32 value) {
    if (rd == 15) cpu.write_pc_unmasked(value);
    else cpu.regs[rd] = value;
}

// A transfer's base write-back. Into r15 it is a write of r15 like any other: masked, and the
// step then does not move r15 on.
inline void write_back_base(Cpu& cpu, u32 rn, u32 value) {
    if (rn == 15) cpu.write_pc_arm_state(value);
    else cpu.regs[rn] = value;
}

// ---------------------------------------------------------------------------------------------
// Data processing, PSR transfers, multiplies

// A flag-setting data-processing result written to r15: an exception return, where the saved
// status comes back before the jump and the jump is masked for the state it restores. Out of
// line, so that the handlers' common path makes no call and needs no registers saved.
[[gnu::noinline, gnu::cold]] inline u32 return_from_exception(Cpu& cpu, u32 result) {
    cpu.restore_cpsr_from_spsr();
    cpu.write_pc(result);
    return kCostAluWritesPc;
}

[[gnu::always_inline]] inline u32 exec_data_processing(Cpu& cpu, u32 word) {
    const u32 opcode = (word >> 21) & 0xF;
    const bool set_flags = word & (1u << 20);
    const u32 rn = (word >> 16) & 0xF;
    const u32 rd = (word >> 12) & 0xF;
    const u32 carry_in = carry_flag(cpu.cpsr);

    Shifted operand;
    u32 first = cpu.regs[rn];
    if (word & (1u << 25)) {
        const u32 value = rotated_immediate(word);
        operand = {value, (word & 0xF00) ? value >> 31 : carry_in};
    } else if (!(word & (1u << 4))) {
        operand = shift_by_immediate(cpu.regs[word & 0xF], word >> 5, (word >> 7) & 31, carry_in);
    } else {
        // A register-specified shift takes an extra internal cycle, so r15 reads one
        // instruction further on.
        auto read = [&](u32 r) { return r == 15 ? cpu.insn_addr + 12 : cpu.regs[r]; };
        first = read(rn);
        operand = shift_by_register(read(word & 0xF), word >> 5, read((word >> 8) & 0xF), carry_in);
    }

    const u32 second = operand.value;
    u32 result = 0;
    Sum sum{0, 0, 0};
    bool arithmetic = false;
    // clang-format off
    switch (opcode) {
    case 0x0: case 0x8: result = first & second; break;  // AND, TST
    case 0x1: case 0x9: result = first ^ second; break;  // EOR, TEQ
    case 0x2: case 0xA: sum = subtract(first, second); arithmetic = true; break;            // SUB, CMP
    case 0x3: sum = subtract(second, first); arithmetic = true; break;                      // RSB
    case 0x4: case 0xB: sum = add(first, second); arithmetic = true; break;                 // ADD, CMN
    case 0x5: sum = add_with_carry(first, second, carry_in); arithmetic = true; break;      // ADC
    case 0x6: sum = add_with_carry(first, ~second, carry_in); arithmetic = true; break;     // SBC
    case 0x7: sum = add_with_carry(second, ~first, carry_in); arithmetic = true; break;     // RSC
    case 0xC: result = first | second; break;   // ORR
    case 0xD: result = second; break;           // MOV
    case 0xE: result = first & ~second; break;  // BIC
    default: result = ~second; break;           // MVN
    }
    // clang-format on
    if (arithmetic) result = sum.value;

    const bool test_only = (opcode & 0xC) == 0x8;
    if (!test_only && rd == 15) {
        if (set_flags) return return_from_exception(cpu, result);
        cpu.write_pc_arm_state(result);
        return kCostAluWritesPc;
    }
    if (!test_only) cpu.regs[rd] = result;
    if (set_flags || test_only) {
        // Logical operations take C from the shifter and leave V.
        cpu.cpsr = arithmetic ? with_nzcv(cpu.cpsr, result, sum.carry, sum.overflow)
                              : with_nzc(cpu.cpsr, result, operand.carry);
    }
    return kCostAlu;
}

inline u32 exec_mrs(Cpu& cpu, u32 word) {
    const u32 value = (word & (1u << 22)) ? cpu.spsr : cpu.cpsr;
    write_result(cpu, (word >> 12) & 0xF, value);
    return kCostAlu;
}

inline u32 exec_msr(Cpu& cpu, u32 word) {
    const u32 operand = (word & (1u << 25)) ? rotated_immediate(word) : cpu.regs[word & 0xF];
    u32 mask = 0;
    if (word & (1u << 16)) mask |= 0x000000FF;
    if (word & (1u << 17)) mask |= 0x0000FF00;
    if (word & (1u << 18)) mask |= 0x00FF0000;
    if (word & (1u << 19)) mask |= 0xFF000000;
    if (word & (1u << 22)) {
        cpu.spsr = (operand & mask) | (cpu.spsr & ~mask);
        return kCostAlu;
    }
    if (cpu.mode() == kModeUser) mask &= 0xF8000000;
    // Bit 4 is forced before the banks are switched, so that the registers in use always
    // belong to the mode the CPSR names.
    const u32 value = ((operand & mask) | (cpu.cpsr & ~mask)) | 0x10;
    // A Thumb bit changed here switches the instruction set without a branch.
    if ((value ^ cpu.cpsr) & kFlagT) cpu.forget_code_page();
    cpu.unmask_interrupts(value);
    cpu.set_mode(value & kModeMask);
    cpu.cpsr = value;
    return kCostAlu;
}

inline void exec_multiply(Cpu& cpu, u32 word) {
    const u32 rd = (word >> 16) & 0xF;
    u32 result = cpu.regs[word & 0xF] * cpu.regs[(word >> 8) & 0xF];
    if (word & (1u << 21)) result += cpu.regs[(word >> 12) & 0xF];
    if (word & (1u << 20)) cpu.cpsr = with_nz(cpu.cpsr, result);
    write_result(cpu, rd, result);
}

inline void exec_multiply_long(Cpu& cpu, u32 word) {
    const u32 rd_hi = (word >> 16) & 0xF;
    const u32 rd_lo = (word >> 12) & 0xF;
    const u32 rm = cpu.regs[word & 0xF];
    const u32 rs = cpu.regs[(word >> 8) & 0xF];
    u64 result = (word & (1u << 22)) ? u64(i64(i32(rm)) * i64(i32(rs))) : u64(rm) * u64(rs);
    if (word & (1u << 21)) result += (u64(cpu.regs[rd_hi]) << 32) | cpu.regs[rd_lo];
    if (word & (1u << 20)) {
        cpu.cpsr = (cpu.cpsr & ~(kFlagN | kFlagZ)) | (u32(result >> 32) & kFlagN) | (result == 0 ? kFlagZ : 0);
    }
    write_result(cpu, rd_lo, u32(result));
    write_result(cpu, rd_hi, u32(result >> 32));
}

constexpr i32 half_of(u32 value, bool top) { return i16(top ? value >> 16 : value); }

inline u32 exec_signed_multiply(Cpu& cpu, u32 word) {
    const u32 rd = (word >> 16) & 0xF;  // RdHi for SMLAL
    const u32 rn = (word >> 12) & 0xF;  // RdLo for SMLAL
    const u32 rm = cpu.regs[word & 0xF];
    const u32 rs = cpu.regs[(word >> 8) & 0xF];
    const bool x = word & (1u << 5);
    const bool y = word & (1u << 6);
    const i64 product = i64(half_of(rm, x)) * half_of(rs, y);

    // Accumulation into 32 bits wraps and records the overflow in the sticky Q flag.
    auto accumulate = [&](i64 value) {
        const i64 sum = value + i64(i32(cpu.regs[rn]));
        if (sum != i64(i32(sum))) cpu.cpsr |= kFlagQ;
        return u32(sum);
    };
    switch ((word >> 21) & 3) {
    case 0:  // SMLAxy
        write_result(cpu, rd, accumulate(product));
        break;
    case 1: {  // SMULWy / SMLAWy: 32 x 16 bits, top 32 of the 48-bit product
        const i64 wide = (i64(i32(rm)) * half_of(rs, y)) >> 16;
        write_result(cpu, rd, x ? u32(wide) : accumulate(wide));
        break;
    }
    case 2: {  // SMLALxy
        const u64 sum = ((u64(cpu.regs[rd]) << 32) | cpu.regs[rn]) + u64(product);
        write_result(cpu, rn, u32(sum));
        write_result(cpu, rd, u32(sum >> 32));
        break;
    }
    default:  // SMULxy
        write_result(cpu, rd, u32(product));
        break;
    }
    return kCostSignedMultiply;
}

inline u32 exec_saturating(Cpu& cpu, u32 word) {
    const i64 rm = i32(cpu.regs[word & 0xF]);
    i64 rn = i32(cpu.regs[(word >> 16) & 0xF]);
    const u32 op = (word >> 21) & 3;
    bool saturated = false;
    if (op & 2) rn = saturate(2 * rn, saturated);  // QDADD, QDSUB double first
    const i32 result = saturate((op & 1) ? rm - rn : rm + rn, saturated);
    if (saturated) cpu.cpsr |= kFlagQ;
    write_result(cpu, (word >> 12) & 0xF, u32(result));
    return kCostAlu;
}

inline u32 exec_count_leading_zeros(Cpu& cpu, u32 word) {
    write_result(cpu, (word >> 12) & 0xF, u32(std::countl_zero(cpu.regs[word & 0xF])));
    return kCostAlu;
}

// ---------------------------------------------------------------------------------------------
// Branches and exceptions

[[gnu::always_inline]] inline u32 exec_branch(Cpu& cpu, u32 word) {
    const u32 target = cpu.regs[15] + (sign_extend_24(word & 0xFFFFFF) << 2);
    if (word & (1u << 24)) {
        cpu.regs[14] = cpu.insn_addr + 4;
        cpu.log_call(cpu.insn_addr, target);
    }
    cpu.write_pc_arm_state(target);
    return kCostBranch;
}

inline u32 exec_branch_exchange(Cpu& cpu, u32 word) {
    cpu.write_pc_interworking(cpu.regs[word & 0xF]);
    return kCostBranch;
}

inline u32 exec_branch_link_exchange(Cpu& cpu, u32 word) {
    const u32 target = cpu.regs[word & 0xF];  // read before r14 changes (BLX lr)
    cpu.log_call(cpu.insn_addr, target);
    cpu.regs[14] = cpu.insn_addr + 4;
    cpu.write_pc_interworking(target);
    return kCostBranch;
}

inline u32 exec_software_interrupt(Cpu& cpu) {
    cpu.enter_exception(kSoftwareInterrupt, cpu.insn_addr + 4);
    return kCostBranch;
}

// ---------------------------------------------------------------------------------------------
// Loads and stores

// The fields and addresses of LDR, STR, LDRB or STRB (a register offset with bit 4 set is
// undefined and is not decoded here).
struct SingleTransferOperands {
    bool pre;
    bool byte;
    bool write_back;
    bool load;
    u32 rn;
    u32 rd;
    u32 offset_address;  // base plus or minus the offset
    u32 address;         // the address accessed
};

[[gnu::always_inline]] inline bool single_transfer_undefined(u32 word) {
    return (word & (1u << 25)) && (word & (1u << 4));
}

[[gnu::always_inline]] inline SingleTransferOperands single_transfer_operands(const Cpu& cpu, u32 word) {
    SingleTransferOperands o{};
    o.pre = word & (1u << 24);
    const bool up = word & (1u << 23);
    o.byte = word & (1u << 22);
    o.write_back = word & (1u << 21);
    o.load = word & (1u << 20);
    o.rn = (word >> 16) & 0xF;
    o.rd = (word >> 12) & 0xF;
    u32 offset = word & 0xFFF;
    if (word & (1u << 25)) {
        offset = shift_by_immediate(cpu.regs[word & 0xF], word >> 5, (word >> 7) & 31, carry_flag(cpu.cpsr)).value;
    }
    const u32 base = cpu.regs[o.rn];
    o.offset_address = up ? base + offset : base - offset;
    o.address = o.pre ? o.offset_address : base;
    return o;
}

template <class B>
[[gnu::noinline]] u32 exec_single_transfer(Cpu& cpu, B& bus, u32 word) {
    if (single_transfer_undefined(word)) return exec_undefined(cpu);
    const auto [pre, byte, write_back, load, rn, rd, offset_address, address] = single_transfer_operands(cpu, word);

    // LDRT, STRT, LDRBT, STRBT: translated with User permissions.
    if (!pre && write_back) cpu.user_access = 1;
    u32 status = 0;
    u32 fault_address = 0;
    u32 loaded_value = 0;
    if (load) {
        const Loaded loaded = byte ? read_u8(cpu, bus, address) : read_u32(cpu, bus, address);
        status = loaded.status;
        fault_address = loaded.address;
        loaded_value = loaded.value;
    } else {
        const u32 value = rd == 15 ? cpu.insn_addr + 12 : cpu.regs[rd];
        const Stored stored = byte ? write_u8(cpu, bus, address, u8(value)) : write_u32(cpu, bus, address, value);
        status = stored.status;
        fault_address = stored.address;
    }
    cpu.user_access = 0;
    // The base is written back before the loaded value, so that a load into the base wins; on
    // a fault neither is written.
    if (status) {
        cpu.data_abort(status, fault_address);
        return kCostAbort;
    }
    if ((!pre || write_back) && rd != rn) write_back_base(cpu, rn, offset_address);
    if (load) {
        if (rd == 15) cpu.write_pc_interworking(loaded_value);
        else cpu.regs[rd] = loaded_value;
    }
    return load ? kCostLoad : kCostStore;
}

// LDR, STR, LDRB, STRB done straight on RAM when cached_ram allows, with exactly the effects
// of exec_single_transfer; 0 (no cost is 0) when the instruction needs the whole path, before
// anything has changed.
template <class B>
[[gnu::always_inline]] inline u32 single_transfer_in_ram(Cpu& cpu, B& bus, u32 word) {
    static_assert(kCostLoad != 0 && kCostStore != 0);
    if (single_transfer_undefined(word)) return 0;
    const auto [pre, byte, write_back, load, rn, rd, offset_address, address] = single_transfer_operands(cpu, word);
    if (!pre && write_back) return 0;  // the User-permission forms
    u8* const host = cached_ram(cpu, bus, address, byte ? 1 : 4, !load);
    if (!host) return 0;
    if (load) {
        const u32 value = byte ? u32(*host) : detail::ram_load<u32>(host, 0);
        if ((!pre || write_back) && rd != rn) write_back_base(cpu, rn, offset_address);
        if (rd == 15) cpu.write_pc_interworking(value);
        else cpu.regs[rd] = value;
        return kCostLoad;
    }
    const u32 value = rd == 15 ? cpu.insn_addr + 12 : cpu.regs[rd];
    if (byte) *host = u8(value);
    else detail::ram_store<u32>(host, 0, value);
    if ((!pre || write_back) && rd != rn) write_back_base(cpu, rn, offset_address);
    return kCostStore;
}

template <class B>
[[gnu::always_inline]] inline u32 exec_extra_transfer(Cpu& cpu, B& bus, u32 word) {
    const bool pre = word & (1u << 24);
    const bool up = word & (1u << 23);
    const bool immediate = word & (1u << 22);
    const bool write_back = word & (1u << 21);
    const bool load = word & (1u << 20);
    const u32 rn = (word >> 16) & 0xF;
    const u32 rd = (word >> 12) & 0xF;
    const u32 kind = (word >> 5) & 3;

    // LDRD and STRD name a register pair; a pair starting at r15 does not exist.
    const bool doubleword = !load && kind >= 2;
    if (doubleword && rd == 15) return exec_undefined(cpu);

    const u32 offset = immediate ? ((word >> 4) & 0xF0) | (word & 0xF) : cpu.regs[word & 0xF];
    const u32 base = cpu.regs[rn];
    const u32 offset_address = up ? base + offset : base - offset;
    const u32 address = pre ? offset_address : base;

    auto abort = [&](u32 status, u32 at) {
        cpu.data_abort(status, at);
        return kCostAbort;
    };

    if (load) {
        Loaded loaded{};
        switch (kind) {
        case 1: loaded = read_u16(cpu, bus, address); break;  // LDRH
        case 2:                                               // LDRSB
            loaded = read_u8(cpu, bus, address);
            loaded.value = u32(i32(i8(loaded.value)));
            break;
        default:  // LDRSH
            loaded = read_u16(cpu, bus, address);
            loaded.value = u32(i32(i16(loaded.value)));
            break;
        }
        if (loaded.faulted()) return abort(loaded.status, loaded.address);
        // Loaded at once, and into r15 without masking or a change of state.
        write_result(cpu, rd, loaded.value);
    } else if (kind == 1) {  // STRH
        const Stored stored = write_u16(cpu, bus, address, u16(cpu.regs[rd]));
        if (stored.faulted()) return abort(stored.status, stored.address);
    } else if (kind == 2) {  // LDRD
        const Loaded first = read_u32(cpu, bus, address);
        if (first.faulted()) return abort(first.status, first.address);
        const Loaded second = read_u32(cpu, bus, address + 4);
        if (second.faulted()) return abort(second.status, second.address);
        write_result(cpu, rd, first.value);
        write_result(cpu, rd + 1, second.value);
    } else {  // STRD
        const Stored first = write_u32(cpu, bus, address, cpu.regs[rd]);
        if (first.faulted()) return abort(first.status, first.address);
        const Stored second = write_u32(cpu, bus, address + 4, cpu.regs[rd + 1]);
        if (second.faulted()) return abort(second.status, second.address);
    }
    if ((!pre || write_back) && rn != 15) cpu.regs[rn] = offset_address;
    return (load || kind == 2) ? kCostLoad : kCostStore;
}

// Registers as LDM/STM with the S bit and no r15 load see them: the User bank.
inline u32& user_bank_register(Cpu& cpu, u32 r) {
    if (r >= 8 && r <= 12 && cpu.mode() == kModeFiq) return cpu.user_hi_regs[r - 8];
    if (r == 13 && bank_of(cpu.mode()) != kBankUser) return cpu.banked_sp_lr[kBankUser].r13;
    if (r == 14 && bank_of(cpu.mode()) != kBankUser) return cpu.banked_sp_lr[kBankUser].r14;
    return cpu.regs[r];
}

// The fields of LDM or STM, the lowest address accessed and the base's final value.
struct BlockTransferOperands {
    bool psr_or_user;
    bool write_back;
    bool load;
    u32 rn;
    u32 list;
    u32 count;
    u32 start;
    u32 final_base;
};

[[gnu::always_inline]] inline BlockTransferOperands block_transfer_operands(const Cpu& cpu, u32 word) {
    BlockTransferOperands o{};
    const bool pre = word & (1u << 24);
    const bool up = word & (1u << 23);
    o.psr_or_user = word & (1u << 22);
    o.write_back = word & (1u << 21);
    o.load = word & (1u << 20);
    o.rn = (word >> 16) & 0xF;
    o.list = word & 0xFFFF;
    o.count = count_registers(o.list);
    const u32 base = cpu.regs[o.rn];
    o.start = up ? (pre ? base + 4 : base) : (pre ? base - 4 * o.count : base - 4 * o.count + 4);
    o.final_base = up ? base + 4 * o.count : base - 4 * o.count;
    return o;
}

template <class B>
[[gnu::noinline]] u32 exec_block_transfer(Cpu& cpu, B& bus, u32 word) {
    const auto [psr_or_user, write_back, load, rn, list, count, start, final_base] = block_transfer_operands(cpu, word);
    const bool loads_pc = load && (list & 0x8000);
    const bool user_bank = psr_or_user && !loads_pc;
    u32 address = start;

    u32 loaded_pc = 0;
    // Lowest register first, visiting only the listed ones.
    for (u32 remaining = list; remaining != 0; remaining &= remaining - 1) {
        const u32 r = u32(std::countr_zero(remaining));
        if (load) {
            const Loaded loaded = read_u32_aligned(cpu, bus, address);
            if (loaded.faulted()) {
                cpu.data_abort(loaded.status, loaded.address);
                return kCostAbort;
            }
            if (r == 15) loaded_pc = loaded.value;
            else if (user_bank) user_bank_register(cpu, r) = loaded.value;
            else cpu.regs[r] = loaded.value;
        } else {
            const u32 value = r == 15 ? cpu.insn_addr + 12 : (user_bank ? user_bank_register(cpu, r) : cpu.regs[r]);
            const Stored stored = write_u32(cpu, bus, address, value);
            if (stored.faulted()) {
                cpu.data_abort(stored.status, stored.address);
                return kCostAbort;
            }
        }
        address += 4;
    }
    if (write_back && !(load && (list & (1u << rn)))) write_back_base(cpu, rn, final_base);
    if (loads_pc) {
        if (psr_or_user) {
            cpu.restore_cpsr_from_spsr();
            cpu.write_pc(loaded_pc);
        } else {
            cpu.write_pc_interworking(loaded_pc);
        }
    }
    return block_transfer_cost(count);
}

// The listed registers, lowest first, from or into consecutive words of RAM. The list must
// not name r15, whose value as a transfer sees it differs: callers move it themselves, last,
// as the highest register. Returns the address past the last word moved.
inline u8* load_listed_registers(Cpu& cpu, u8* words, u32 list) {
    for (; list != 0; list &= list - 1, words += 4)
        cpu.regs[u32(std::countr_zero(list))] = detail::ram_load<u32>(words, 0);
    return words;
}

inline u8* store_listed_registers(const Cpu& cpu, u8* words, u32 list) {
    for (; list != 0; list &= list - 1, words += 4)
        detail::ram_store<u32>(words, 0, cpu.regs[u32(std::countr_zero(list))]);
    return words;
}

// LDM and STM without the S bit done straight on RAM when every word lies in one page that
// cached_ram allows, with exactly the effects of exec_block_transfer; 0 when the instruction
// needs the whole path, before anything has changed.
template <class B>
[[gnu::always_inline]] inline u32 block_transfer_in_ram(Cpu& cpu, B& bus, u32 word) {
    const auto [psr_or_user, write_back, load, rn, list, count, start, final_base] = block_transfer_operands(cpu, word);
    if (psr_or_user) return 0;
    u8* const host = cached_ram_words(cpu, bus, start, count, !load);
    if (!host) return 0;

    constexpr u32 kPcBit = 1u << 15;
    if (load) {
        u8* const last = load_listed_registers(cpu, host, list & ~kPcBit);
        if (write_back && !(list & (1u << rn))) write_back_base(cpu, rn, final_base);
        if (list & kPcBit) cpu.write_pc_interworking(detail::ram_load<u32>(last, 0));
    } else {
        u8* const last = store_listed_registers(cpu, host, list & ~kPcBit);
        if (list & kPcBit) detail::ram_store<u32>(last, 0, cpu.insn_addr + 12);
        if (write_back) write_back_base(cpu, rn, final_base);
    }
    return block_transfer_cost(count);
}

template <class B>
u32 exec_swap(Cpu& cpu, B& bus, u32 word) {
    const bool byte = word & (1u << 22);
    const u32 address = cpu.regs[(word >> 16) & 0xF];
    const u32 source = cpu.regs[word & 0xF];
    const Loaded old = byte ? read_u8(cpu, bus, address) : read_u32(cpu, bus, address);
    if (old.faulted()) {
        cpu.data_abort(old.status, old.address);
        return kCostAbort;
    }
    const Stored stored = byte ? write_u8(cpu, bus, address, u8(source)) : write_u32(cpu, bus, address, source);
    if (stored.faulted()) {
        cpu.data_abort(stored.status, stored.address);
        return kCostAbort;
    }
    write_result(cpu, (word >> 12) & 0xF, old.value);
    return kCostSwap;
}

// ---------------------------------------------------------------------------------------------
// Coprocessor register transfers: CP15 (system control), CP14 (power mode), CP0/CP1 (read 0)

inline constexpr u32 kCp14PowerMode = 7;

inline u32 read_cp15(const Cpu& cpu, u32 crn, u32 crm, u32 opcode2) {
    switch (crn) {
    case 0:
        if (crm != 0) return 0;
        return opcode2 == 1 ? cpu.cache_type : cpu.main_id;
    case 1:
        if (crm != 0) return 0;
        return opcode2 == 0 ? cpu.control : opcode2 == 1 ? cpu.aux_control : 0;
    case 2: return crm == 0 ? cpu.ttb : 0;
    case 3: return crm == 0 ? cpu.domains : 0;
    case 5:
        if (crm != 0) return 0;
        return opcode2 == 0 ? cpu.fault_status : opcode2 == 1 ? cpu.prefetch_status : 0;
    case 6: return crm == 0 ? cpu.fault_address : 0;
    case 13: return crm == 0 ? cpu.process_id : 0;
    case 15: return crm == 1 ? cpu.coproc_access : 0;
    default: return 0;
    }
}

inline void write_cp15_control(Cpu& cpu, u32 value) {
    const u32 changed = cpu.control ^ value;
    cpu.control = value;
    if (changed & (kControlMmu | kControlSystem | kControlRom)) cpu.request_tlb_flush();
    if (changed & kControlMmu) {
        // Translation follows after a few instructions (or at the next branch), the way the
        // core's pipeline lets the instructions already fetched finish untranslated.
        cpu.mmu_switch_pending = 1;
        cpu.mmu_switch_countdown = kMmuSwitchDelay;
    }
}

inline void write_cp15(Cpu& cpu, u32 crn, u32 crm, u32 opcode2, u32 value) {
    switch (crn) {
    case 1:
        if (crm == 0 && opcode2 == 0) write_cp15_control(cpu, value);
        else if (crm == 0 && opcode2 == 1) cpu.aux_control = value;
        break;
    case 2:
        if (crm == 0) {
            cpu.ttb = value;
            cpu.request_tlb_flush();
        }
        break;
    case 3:
        if (crm == 0) {
            cpu.domains = value;
            cpu.request_tlb_flush();
        }
        break;
    case 5:
        if (crm == 0 && opcode2 == 0) cpu.fault_status = value;
        else if (crm == 0 && opcode2 == 1) cpu.prefetch_status = value;
        break;
    case 6:
        if (crm == 0) cpu.fault_address = value;
        break;
    case 8:  // every TLB operation empties the whole cache
        cpu.request_tlb_flush();
        break;
    case 13:
        if (crm == 0) {
            cpu.process_id = value;
            cpu.request_tlb_flush();
        }
        break;
    case 15:
        if (crm == 1) cpu.coproc_access = value;
        break;
    default:  // ID registers are read-only; cache and buffer operations are no-ops
        break;
    }
}

inline void write_power_mode(Cpu& cpu, u32 value) {
    cpu.power_mode = u8(value & 7);
    if (cpu.power_mode != 0) {
        cpu.waiting = 1;
        cpu.forget_code_page();  // no instruction is fetched until an interrupt arrives
    }
    cpu.asleep = cpu.power_mode > 2 ? 1 : 0;
}

inline u32 exec_coprocessor_reg(Cpu& cpu, u32 word) {
    const u32 coprocessor = (word >> 8) & 0xF;
    const u32 crn = (word >> 16) & 0xF;
    const u32 rd = (word >> 12) & 0xF;
    const u32 opcode2 = (word >> 5) & 7;
    const u32 crm = word & 0xF;
    const bool to_arm = word & (1u << 20);  // MRC
    if (coprocessor != 0 && coprocessor != 1 && coprocessor != 14 && coprocessor != 15) {
        return exec_undefined(cpu);
    }
    if (!to_arm) {
        const u32 value = cpu.regs[rd];
        if (coprocessor == 15 && crn != 0) write_cp15(cpu, crn, crm, opcode2, value);
        else if (coprocessor == 14 && crn == kCp14PowerMode) write_power_mode(cpu, value);
        return kCostCoprocessor;
    }
    u32 value = 0;
    if (coprocessor == 15) value = read_cp15(cpu, crn, crm, opcode2);
    else if (coprocessor == 14 && crn == kCp14PowerMode) value = cpu.power_mode;
    if (rd != 15) {
        cpu.regs[rd] = value;
    } else if (coprocessor == 15) {
        cpu.cpsr = (cpu.cpsr & 0x0FFFFFFF) | (value & 0xF0000000);
    } else {
        cpu.write_pc_arm_state(value);  // masked, as writes of r15 are unless they are data results
    }
    return kCostCoprocessor;
}

// ---------------------------------------------------------------------------------------------
// The handlers

// Executes an instruction of a class the table could not decide by its index alone.
// Inlined wherever the class is a constant, so that the switch folds away.
template <class B>
[[gnu::always_inline]] inline u32 execute_arm_class(Cpu& cpu, B& bus, u32 word, ArmClass cls) {
    switch (cls) {
    case ArmClass::DataProcessing: return exec_data_processing(cpu, word);
    case ArmClass::Mrs: return exec_mrs(cpu, word);
    case ArmClass::Msr: return exec_msr(cpu, word);
    case ArmClass::Multiply: exec_multiply(cpu, word); return kCostMultiply;
    case ArmClass::MultiplyLong: exec_multiply_long(cpu, word); return kCostMultiplyLong;
    case ArmClass::SignedMultiply: return exec_signed_multiply(cpu, word);
    case ArmClass::Saturating: return exec_saturating(cpu, word);
    case ArmClass::CountLeadingZeros: return exec_count_leading_zeros(cpu, word);
    case ArmClass::SingleTransfer: return exec_single_transfer(cpu, bus, word);
    case ArmClass::ExtraTransfer: return exec_extra_transfer(cpu, bus, word);
    case ArmClass::BlockTransfer: return exec_block_transfer(cpu, bus, word);
    case ArmClass::Swap: return exec_swap(cpu, bus, word);
    case ArmClass::Branch: return exec_branch(cpu, word);
    case ArmClass::BranchExchange: return exec_branch_exchange(cpu, word);
    case ArmClass::BranchLinkExchange: return exec_branch_link_exchange(cpu, word);
    case ArmClass::SoftwareInterrupt: return exec_software_interrupt(cpu);
    case ArmClass::CoprocessorReg: return exec_coprocessor_reg(cpu, word);
    case ArmClass::Unconditional: return execute_unconditional(cpu, word);
    case ArmClass::Undefined:
    case ArmClass::NeedsFullWord: break;
    }
    return exec_undefined(cpu);
}

// Which of the index's bits the handler of an index's class reads as fields of its own (the
// others are operands: immediate bits, shift amounts, register lists).
constexpr u32 arm_index_bits_read(u32 index) {
    const u32 word = arm_index_word(index);
    switch (kArmDecodeTable[index]) {
    case ArmClass::DataProcessing:
        return (word & (1u << 25)) ? 0x0FF00000u : 0x0FF00070u;  // bit 7 is part of a shift amount
    case ArmClass::SingleTransfer: return (word & (1u << 25)) ? 0x0FF00070u : 0x0FF00000u;
    case ArmClass::ExtraTransfer:
    case ArmClass::Multiply:
    case ArmClass::MultiplyLong:
    case ArmClass::SignedMultiply: return kArmIndexBits;
    case ArmClass::BlockTransfer:
    case ArmClass::Branch: return 0x0FF00000u;
    default: return 0;  // decided at run time from the whole word
    }
}

// One handler per decode index: the bits the class reads are fixed at compile time, so the
// handler's tests of them (operation, S bit, addressing mode, shift type) cost nothing at run
// time. Indices whose class ignores some bits share a handler.
template <class B, u32 Index>
u32 arm_handler(Cpu& cpu, B& bus, u32 word) {
    constexpr ArmClass cls = kArmDecodeTable[Index];
    constexpr u32 fixed = arm_index_bits_read(Index);
    const u32 w = (word & ~fixed) | (arm_index_word(Index) & fixed);
    if constexpr (cls == ArmClass::DataProcessing) return exec_data_processing(cpu, w);
    // Transfers that can be done straight on RAM are; the others take the whole memory path
    // out of line, so that the common case needs no registers saved.
    else if constexpr (cls == ArmClass::SingleTransfer) {
        if (const u32 cost = single_transfer_in_ram(cpu, bus, w)) return cost;
        return exec_single_transfer(cpu, bus, w);
    } else if constexpr (cls == ArmClass::ExtraTransfer) return exec_extra_transfer(cpu, bus, w);
    else if constexpr (cls == ArmClass::BlockTransfer) {
        if (const u32 cost = block_transfer_in_ram(cpu, bus, w)) return cost;
        return exec_block_transfer(cpu, bus, w);
    } else if constexpr (cls == ArmClass::Branch) return exec_branch(cpu, w);
    else return execute_arm_class(cpu, bus, word, cls);
}

// The index a handler is instantiated for: the bits its class does not read are cleared, so
// that indices differing only in operand bits share one instantiation. kRuntimeClassIndex
// marks a class that reads its fields at run time.
inline constexpr u32 kRuntimeClassIndex = 4096;
constexpr u32 arm_handler_index(u32 index) {
    const u32 read = arm_index_bits_read(index);
    const u32 kept = ((read >> 16) & 0xFF0) | ((read >> 4) & 0xF);
    if (read == 0) return kRuntimeClassIndex;
    // Cleared operand bits must not land in another class's index.
    return kArmDecodeTable[index & kept] == kArmDecodeTable[index] ? index & kept : index;
}

// The handler of the indices whose class reads its fields at run time: one per class.
template <class B, ArmClass Class>
u32 arm_class_handler(Cpu& cpu, B& bus, u32 word) {
    return execute_arm_class(cpu, bus, word, Class);
}

// Walks, from rule `Rule` on, only the rules of the decoding order that a word with this index
// can match (for BX, say: BX itself, then data processing), instead of the whole order.
template <class B, u32 Index, std::size_t Rule = 0>
[[gnu::always_inline]] inline u32 execute_arm_candidates(Cpu& cpu, B& bus, u32 word) {
    constexpr ArmCandidateRules candidates = arm_candidate_rules(Index);
    if constexpr (Rule == candidates.count) {
        return exec_undefined(cpu);
    } else {
        constexpr ArmDecodeRule rule = candidates.rules[Rule];
        if (rule.pattern.matches(word & 0x0FFFFFFF)) return execute_arm_class(cpu, bus, word, rule.cls);
        return execute_arm_candidates<B, Index, Rule + 1>(cpu, bus, word);
    }
}

// The handler of an index whose class the decoding order decides only from the whole word.
template <class B, u32 Index>
u32 arm_full_word_handler(Cpu& cpu, B& bus, u32 word) {
    return execute_arm_candidates<B, Index>(cpu, bus, word);
}

template <class B, u32 Index>
constexpr ArmHandler<B> arm_handler_for() {
    constexpr u32 canonical = arm_handler_index(Index);
    if constexpr (kArmDecodeTable[Index] == ArmClass::NeedsFullWord) return &arm_full_word_handler<B, Index>;
    else if constexpr (canonical == kRuntimeClassIndex) return &arm_class_handler<B, kArmDecodeTable[Index]>;
    else return &arm_handler<B, canonical>;
}

template <class B, std::size_t... Index>
constexpr std::array<ArmHandler<B>, 4096> make_arm_handlers(std::index_sequence<Index...>) {
    return {arm_handler_for<B, u32(Index)>()...};
}

template <class B>
constinit const std::array<ArmHandler<B>, 4096> ArmHandlerTable<B>::entries =
    make_arm_handlers<B>(std::make_index_sequence<4096>{});

}  // namespace arm
