#pragma once
// The reference processor for the differential test: unicorn's PXA270 model with a RAM array of
// its own at the board's RAM address, loaded from and read back into a full architectural
// state (every mode's banked registers included).
//
// Unicorn does not vector exceptions: a software interrupt or breakpoint reaches the interrupt
// hook and execution stops after the instruction, an undefined instruction ends the run with an
// error. The harness therefore compares which exception was raised, not the entry itself.
#include <unicorn/unicorn.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "arm/cpu.h"

namespace arm::diff {

// Mode values by register bank (bank 5 is User/System).
inline constexpr std::array<u32, kBanks> kBankModes = {kModeFiq,   kModeIrq,       kModeSupervisor,
                                                       kModeAbort, kModeUndefined, kModeUser};

// Everything the two processors are compared on.
struct ArchState {
    std::array<u32, 8> low{};       // r0-r7
    std::array<u32, 5> usr_hi{};    // r8-r12 of every mode but FIQ
    std::array<u32, 5> fiq_hi{};    // r8-r12 of FIQ mode
    std::array<u32, kBanks> r13{};  // by bank
    std::array<u32, kBanks> r14{};
    std::array<u32, kBanks> spsr{};  // bank 5's slot has no architectural meaning
    u32 pc = 0;
    u32 cpsr = 0;

    bool operator==(const ArchState& other) const {
        return low == other.low && usr_hi == other.usr_hi && fiq_hi == other.fiq_hi && r13 == other.r13 &&
               r14 == other.r14 && pc == other.pc && cpsr == other.cpsr &&
               std::equal(spsr.begin(), spsr.begin() + kBankUser, other.spsr.begin());
    }
};

// Register r (0-15) as the state's current mode sees it.
inline u32& reg(ArchState& s, u32 r) {
    const u32 bank = bank_of(s.cpsr);
    if (r < 8) return s.low[r];
    if (r < 13) return bank == kBankFiq ? s.fiq_hi[r - 8] : s.usr_hi[r - 8];
    if (r == 13) return s.r13[bank];
    if (r == 14) return s.r14[bank];
    return s.pc;
}
inline u32 reg(const ArchState& s, u32 r) { return reg(const_cast<ArchState&>(s), r); }

// Our processor in the given state (translation off, nothing pending, no code page remembered:
// the state may be another mode's or another page's).
inline void load_cpu(Cpu& cpu, const ArchState& s) {
    const u32 bank = bank_of(s.cpsr);
    cpu.cpsr = s.cpsr;
    for (u32 r = 0; r < 8; ++r) cpu.regs[r] = s.low[r];
    for (u32 r = 0; r < 5; ++r) cpu.regs[8 + r] = bank == kBankFiq ? s.fiq_hi[r] : s.usr_hi[r];
    cpu.user_hi_regs = s.usr_hi;
    cpu.fiq_hi_regs = s.fiq_hi;
    for (u32 b = 0; b < kBanks; ++b) {
        cpu.banked_sp_lr[b] = {s.r13[b], s.r14[b]};
        cpu.banked_spsr[b] = s.spsr[b];
    }
    cpu.regs[13] = s.r13[bank];
    cpu.regs[14] = s.r14[bank];
    cpu.spsr = s.spsr[bank];
    cpu.regs[15] = s.pc;
    cpu.step_events = 0;
    cpu.waiting = 0;
    cpu.forget_code_page();
}

inline ArchState read_cpu(const Cpu& cpu) {
    ArchState s;
    const u32 bank = bank_of(cpu.cpsr);
    for (u32 r = 0; r < 8; ++r) s.low[r] = cpu.regs[r];
    for (u32 r = 0; r < 5; ++r) {
        s.usr_hi[r] = bank == kBankFiq ? cpu.user_hi_regs[r] : cpu.regs[8 + r];
        s.fiq_hi[r] = bank == kBankFiq ? cpu.regs[8 + r] : cpu.fiq_hi_regs[r];
    }
    for (u32 b = 0; b < kBanks; ++b) {
        s.r13[b] = b == bank ? cpu.regs[13] : cpu.banked_sp_lr[b].r13;
        s.r14[b] = b == bank ? cpu.regs[14] : cpu.banked_sp_lr[b].r14;
        s.spsr[b] = b == bank ? cpu.spsr : cpu.banked_spsr[b];
    }
    s.pc = cpu.regs[15];
    s.cpsr = cpu.cpsr;
    return s;
}

// What ended the reference's instruction.
enum class Raised : u8 { Nothing, Undefined, SoftwareInterrupt, Breakpoint, MemoryError, OtherError };

class Unicorn {
public:
    Unicorn() : ram_(static_cast<u8*>(std::calloc(kRamSize, 1))) {
        if (!ram_) throw std::runtime_error("unicorn: no memory for the RAM mirror");
        open();
    }
    ~Unicorn() { close(); }
    Unicorn(const Unicorn&) = delete;
    Unicorn& operator=(const Unicorn&) = delete;

    u8* ram() { return ram_.get(); }

    // A fresh engine forgets every translated block: code slots may then be used again.
    void reopen() {
        close();
        open();
    }

    void load(const ArchState& s) {
        for (u32 b = 0; b < kBanks; ++b) {
            write(UC_ARM_REG_CPSR, kBankModes[b] | kFlagI | kFlagF);
            write(UC_ARM_REG_R13, s.r13[b]);
            write(UC_ARM_REG_R14, s.r14[b]);
            if (b != kBankUser) write(UC_ARM_REG_SPSR, s.spsr[b]);
            if (b == kBankFiq || b == kBankUser) {
                const auto& hi = b == kBankFiq ? s.fiq_hi : s.usr_hi;
                for (u32 r = 0; r < 5; ++r) write(UC_ARM_REG_R8 + int(r), hi[r]);
            }
        }
        write(UC_ARM_REG_CPSR, s.cpsr);
        for (u32 r = 0; r < 8; ++r) write(UC_ARM_REG_R0 + int(r), s.low[r]);
    }

    ArchState read() {
        ArchState s;
        s.cpsr = read(UC_ARM_REG_CPSR);
        s.pc = read(UC_ARM_REG_PC);
        for (u32 r = 0; r < 8; ++r) s.low[r] = read(UC_ARM_REG_R0 + int(r));
        for (u32 b = 0; b < kBanks; ++b) {
            write(UC_ARM_REG_CPSR, kBankModes[b] | kFlagI | kFlagF);
            s.r13[b] = read(UC_ARM_REG_R13);
            s.r14[b] = read(UC_ARM_REG_R14);
            s.spsr[b] = b == kBankUser ? 0 : read(UC_ARM_REG_SPSR);
            if (b == kBankFiq || b == kBankUser) {
                auto& hi = b == kBankFiq ? s.fiq_hi : s.usr_hi;
                for (u32 r = 0; r < 5; ++r) hi[r] = read(UC_ARM_REG_R8 + int(r));
            }
        }
        write(UC_ARM_REG_CPSR, s.cpsr);
        return s;
    }

    u32 pc() { return read(UC_ARM_REG_PC); }

    // What the last run ended with, for reports.
    std::string last_outcome() const {
        return std::string(uc_strerror(last_error_)) + ", interrupt " + std::to_string(interrupt_);
    }

    // Empties unicorn's translation cache. Register writes through the API do not, so a TLB
    // operation is executed: MCR p15, 0, r0, c8, c7, 0 at a fixed address (in Supervisor mode)
    // whose translated block stays valid because its contents never change.
    void flush_translations(u32 at) {
        const u32 invalidate_tlb = 0xEE080F17;
        std::memcpy(ram_.get() + (at - kRamBase), &invalidate_tlb, 4);
        write(UC_ARM_REG_CPSR, kModeSupervisor | kFlagI | kFlagF);
        uc_emu_start(uc_, at, 0xFFFFFFFF, 0, 1);
    }

    // System control coprocessor registers (CP15, opcode1 0, CRm 0).
    void write_cp15(u32 crn, u32 opcode2, u32 value) {
        uc_arm_cp_reg reg{15, 0, 0, crn, 0, 0, opcode2, value};
        check(uc_reg_write(uc_, UC_ARM_REG_CP_REG, &reg), "write a CP15 register");
    }
    u32 read_cp15(u32 crn, u32 opcode2) {
        uc_arm_cp_reg reg{15, 0, 0, crn, 0, 0, opcode2, 0};
        check(uc_reg_read(uc_, UC_ARM_REG_CP_REG, &reg), "read a CP15 register");
        return u32(reg.val);
    }

    // Executes `count` instructions from `pc` in the state the CPSR's T bit selects, stopping
    // early on reaching `until`. (With a count of 1 unicorn now and then runs on past a taken
    // branch into the zero-filled memory there, up to the next 1 KiB boundary; stopping at the
    // address our side reached keeps the comparison to the one instruction.)
    Raised run(u32 pc, bool thumb, u32 count, u32 until = 0xFFFFFFFF) {
        interrupt_ = -1;
        last_error_ = UC_ERR_OK;
        const uc_err err = uc_emu_start(uc_, pc | (thumb ? 1 : 0), until, 0, count);
        if (err == UC_ERR_INSN_INVALID || err == UC_ERR_EXCEPTION) return Raised::Undefined;
        // Unicorn stops at the start of the next instruction, which it has already tried to
        // fetch: a branch to unmapped memory completed and only that fetch failed.
        // With translation on, that failed fetch is a prefetch abort at the branch target.
        if (err == UC_ERR_FETCH_UNMAPPED && interrupt_ < 0) return Raised::Nothing;
        if (err == UC_ERR_READ_UNMAPPED || err == UC_ERR_WRITE_UNMAPPED || err == UC_ERR_READ_UNALIGNED ||
            err == UC_ERR_WRITE_UNALIGNED)
            return Raised::MemoryError;
        last_error_ = err;
        if (err != UC_ERR_OK) return Raised::OtherError;
        switch (interrupt_) {
        case -1:
        case kExcpPrefetchAbort: return Raised::Nothing;
        case kExcpUndefined: return Raised::Undefined;
        case kExcpSoftwareInterrupt: return Raised::SoftwareInterrupt;
        case kExcpBreakpoint: return Raised::Breakpoint;
        case kExcpDataAbort: return Raised::MemoryError;
        default: return Raised::OtherError;
        }
    }

private:
    // The exception numbers unicorn's ARM target passes to the interrupt hook.
    static constexpr int kExcpUndefined = 1;
    static constexpr int kExcpSoftwareInterrupt = 2;
    static constexpr int kExcpPrefetchAbort = 3;
    static constexpr int kExcpDataAbort = 4;
    static constexpr int kExcpBreakpoint = 7;

    struct FreeDeleter {
        void operator()(u8* p) const { std::free(p); }
    };

    void open() {
        check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), "open");
        check(uc_ctl_set_cpu_model(uc_, int(UC_CPU_ARM_PXA270)), "select the PXA270 model");
        check(uc_mem_map_ptr(uc_, kRamBase, kRamSize, UC_PROT_ALL, ram_.get()), "map RAM");
        check(uc_hook_add(uc_, &hook_, UC_HOOK_INTR, reinterpret_cast<void*>(&on_interrupt), this, 1, 0),
              "hook interrupts");
    }
    void close() {
        if (uc_) uc_close(uc_);
        uc_ = nullptr;
    }
    static void check(uc_err err, const char* what) {
        if (err != UC_ERR_OK)
            throw std::runtime_error(std::string("unicorn: cannot ") + what + ": " + uc_strerror(err));
    }
    static void on_interrupt(uc_engine* uc, u32 number, void* self) {
        static_cast<Unicorn*>(self)->interrupt_ = int(number);
        uc_emu_stop(uc);
    }
    void write(int reg, u32 value) { uc_reg_write(uc_, reg, &value); }
    u32 read(int reg) {
        u32 value = 0;
        uc_reg_read(uc_, reg, &value);
        return value;
    }

    std::unique_ptr<u8[], FreeDeleter> ram_;
    uc_engine* uc_ = nullptr;
    uc_hook hook_{};
    int interrupt_ = -1;
    uc_err last_error_ = UC_ERR_OK;
};

}  // namespace arm::diff
