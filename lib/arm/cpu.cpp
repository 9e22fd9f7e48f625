/*
 * Starts and resets the emulated processor, switches its register banks when the mode changes, and
 * takes exceptions. The undefined-instruction and abort entry points note what happened, then go
 * through enter_exception, which relies on set_mode to bring in the new mode's stack pointer, link
 * register and SPSR. The live values sit in regs and spsr, so the banked slot of the current mode
 * is stale until the next switch. restore_cpsr_from_spsr is the way back.
 */
#include "arm/cpu.h"

#include <algorithm>

namespace arm {

namespace {

struct ExceptionKind {
    u32 mode;
    u32 vector_offset;
    bool masks_fiq;
};

// Indexed by exception kind, so the rows must keep the order of the kReset to kFiq constants.
constexpr std::array<ExceptionKind, kExceptionKinds> kExceptionTable = {{
    {kModeSupervisor, 0x00, true},   // reset
    {kModeUndefined, 0x04, false},   // undefined instruction
    {kModeSupervisor, 0x08, false},  // software interrupt
    {kModeAbort, 0x0C, false},       // prefetch abort
    {kModeAbort, 0x10, false},       // data abort
    {kModeIrq, 0x18, false},         // IRQ
    {kModeFiq, 0x1C, true},          // FIQ
}};

constexpr u32 kHighVectorBase = 0xFFFF0000;

}  // namespace

Cpu::Cpu(u32 entry, std::optional<std::pair<u32, u32>> watch_address_length)
    : tlb(std::make_unique<Tlb>()), call_log(std::make_unique<CallLog>()) {
    undefined_seen.reserve(kUndefinedSeenLimit);
    aborts_seen.reserve(kAbortsSeenLimit);
    watch_hits.reserve(kWatchHitsLimit);
    if (watch_address_length) {
        const auto [address, length] = *watch_address_length;
        // The end may wrap past 2^32; watched() compares offsets from the start, so the pair still
        // works.
        watch = std::pair<u32, u32>{address, address + length};
    }
    reset(entry);
}

void Cpu::reset(u32 entry) {
    regs.fill(0);
    regs[13] = kInitialSp;
    regs[15] = entry;
    // 0xD3 is Supervisor mode in ARM state with IRQ and FIQ masked, so the stack pointer set above
    // belongs to the Supervisor bank; the other banks start at 0.
    cpsr = kInitialCpsr;
    spsr = 0;
    banked_sp_lr.fill(BankedSpLr{0, 0});
    banked_spsr.fill(0);
    user_hi_regs.fill(0);
    fiq_hi_regs.fill(0);

    main_id = kMainId;
    cache_type = kCacheType;
    control = kInitialControl;
    aux_control = 0;
    ttb = 0;
    domains = 0;
    fault_status = 0;
    prefetch_status = 0;
    fault_address = 0;
    process_id = 0;
    coproc_access = 0;
    power_mode = 0;
    waiting = 0;
    asleep = 0;
    user_access = 0;
    mmu_on = 0;
    mmu_switch_pending = 0;
    mmu_switch_countdown = 0;
    tlb_flush_pending = 0;

    tlb->invalidate();
    forget_code_page();
    call_log->fill(CallRecord{0, 0});
    call_count = 0;
    exception_counts.fill(0);
    cycles = 0;

    insn_addr = 0;
    insn = 0;
    // Cleared after forget_code_page, which sets kStepWentOut.
    step_events = 0;

    undefined_seen.clear();
    aborts_seen.clear();
    watch_hits.clear();
}

void Cpu::set_mode(u32 new_mode) {
    new_mode &= kModeMask;
    const u32 old_mode = mode();
    if (new_mode == old_mode) return;
    forget_code_page();  // fetch permissions follow the privilege

    // r8-r12 are banked only between FIQ and everything else.
    if (new_mode == kModeFiq) {
        std::copy_n(regs.begin() + 8, 5, user_hi_regs.begin());
        std::copy_n(fiq_hi_regs.begin(), 5, regs.begin() + 8);
    } else if (old_mode == kModeFiq) {
        std::copy_n(regs.begin() + 8, 5, fiq_hi_regs.begin());
        std::copy_n(user_hi_regs.begin(), 5, regs.begin() + 8);
    }

    const u32 old_bank = bank_of(old_mode);
    const u32 new_bank = bank_of(new_mode);
    // User and System share a bank, so moving between them leaves r13, r14 and spsr alone.
    if (old_bank != new_bank) {
        banked_sp_lr[old_bank] = BankedSpLr{regs[13], regs[14]};
        banked_spsr[old_bank] = spsr;
        regs[13] = banked_sp_lr[new_bank].r13;
        regs[14] = banked_sp_lr[new_bank].r14;
        spsr = banked_spsr[new_bank];
    }
    cpsr = (cpsr & ~kModeMask) | new_mode;
}

void Cpu::restore_cpsr_from_spsr() {
    // Bit 4 is forced before the banks are switched, so that the registers in use always
    // belong to the mode the CPSR names.
    const u32 value = spsr | 0x10;
    unmask_interrupts(value);
    // set_mode replaces spsr with the new bank's copy, so the CPSR is completed from the saved
    // value: an SPSR of 0x60000003 gives 0x60000013.
    set_mode(value & kModeMask);
    cpsr = value;
}

u32 Cpu::vector_address(u32 kind) const {
    const u32 offset = kExceptionTable[kind].vector_offset;
    return (control & kControlHighVectors) ? kHighVectorBase + offset : offset;
}

void Cpu::enter_exception(u32 kind, u32 return_address) {
    const ExceptionKind& entry = kExceptionTable[kind];
    ++exception_counts[kind];
    const u32 saved = cpsr;
    set_mode(entry.mode);
    // Must follow set_mode, which would otherwise file this value under the old bank. From User
    // mode with CPSR 0x60000010, an IRQ leaves spsr 0x60000010 and CPSR 0x60000092.
    spsr = saved;
    regs[14] = return_address;
    cpsr = (cpsr & ~kFlagT) | kFlagI;
    if (entry.masks_fiq) cpsr |= kFlagF;
    write_pc_unmasked(vector_address(kind));
    waiting = 0;
}

void Cpu::undefined() {
    const UndefinedSeen seen{insn_addr, insn};
    // Duplicates and entries past the limit are dropped, but the exception is still taken.
    if (undefined_seen.size() < kUndefinedSeenLimit &&
        std::find(undefined_seen.begin(), undefined_seen.end(), seen) == undefined_seen.end()) {
        undefined_seen.push_back(seen);
    }
    enter_exception(kUndefinedInstruction, insn_addr + (thumb() ? 2 : 4));
}

void Cpu::data_abort(u32 status, u32 address) {
    // Built before enter_exception changes the mode, so it records the mode that faulted.
    const AbortSeen seen{insn_addr, address, status, mode()};
    if (aborts_seen.size() < kAbortsSeenLimit &&
        std::find(aborts_seen.begin(), aborts_seen.end(), seen) == aborts_seen.end()) {
        aborts_seen.push_back(seen);
    }
    fault_status = status;
    fault_address = address;
    enter_exception(kDataAbort, insn_addr + 8);
}

void Cpu::prefetch_abort(u32 status) {
    prefetch_status = status;
    enter_exception(kPrefetchAbort, insn_addr + 4);
}

std::vector<CallRecord> Cpu::call_trace() const {
    const u64 n = call_count;
    const u64 k = std::min<u64>(n, kCallLogSize);
    std::vector<CallRecord> trace;
    trace.reserve(k);
    // The log is a ring whose size is a power of two. After 65540 calls, i runs from 4 to 65539:
    // slot 4 is the oldest and slots 0 to 3 come last.
    for (u64 i = n - k; i < n; ++i) trace.push_back((*call_log)[i & (kCallLogSize - 1)]);
    return trace;
}

}  // namespace arm
