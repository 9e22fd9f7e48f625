#pragma once
// The processor record: register file with its banks, program status registers, the system
// control coprocessor's registers, the translation cache, the call log, counters and the
// diagnostic lists that the reports read after a run.
#include <array>
#include <bit>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "arm/bus.h"

namespace arm {

// Program status register bits.
inline constexpr u32 kFlagN = 1u << 31;
inline constexpr u32 kFlagZ = 1u << 30;
inline constexpr u32 kFlagC = 1u << 29;
inline constexpr u32 kFlagV = 1u << 28;
inline constexpr u32 kFlagQ = 1u << 27;
inline constexpr u32 kFlagI = 1u << 7;
inline constexpr u32 kFlagF = 1u << 6;
inline constexpr u32 kFlagT = 1u << 5;
inline constexpr u32 kModeMask = 0x1F;

// Processor modes (the low five bits of the CPSR).
inline constexpr u32 kModeUser = 0x10;
inline constexpr u32 kModeFiq = 0x11;
inline constexpr u32 kModeIrq = 0x12;
inline constexpr u32 kModeSupervisor = 0x13;
inline constexpr u32 kModeAbort = 0x17;
inline constexpr u32 kModeUndefined = 0x1B;
inline constexpr u32 kModeSystem = 0x1F;

// Exception kinds: index into exception_counts and argument of enter_exception.
inline constexpr u32 kReset = 0;
inline constexpr u32 kUndefinedInstruction = 1;
inline constexpr u32 kSoftwareInterrupt = 2;
inline constexpr u32 kPrefetchAbort = 3;
inline constexpr u32 kDataAbort = 4;
inline constexpr u32 kIrq = 5;
inline constexpr u32 kFiq = 6;
inline constexpr u32 kExceptionKinds = 7;

// CP15 control register bits that the emulation acts on.
inline constexpr u32 kControlMmu = 1u << 0;
inline constexpr u32 kControlAlign = 1u << 1;
inline constexpr u32 kControlSystem = 1u << 8;
inline constexpr u32 kControlRom = 1u << 9;
inline constexpr u32 kControlHighVectors = 1u << 13;

// Register bank of each mode value: User/System and every value that is no real mode share
// bank 5.
inline constexpr u32 kBankUser = 5;
inline constexpr u32 kBankFiq = 0;
inline constexpr u32 kBanks = 6;
constexpr u32 bank_of(u32 mode) {
    switch (mode & kModeMask) {
    case kModeFiq: return 0;
    case kModeIrq: return 1;
    case kModeSupervisor: return 2;
    case kModeAbort: return 3;
    case kModeUndefined: return 4;
    default: return kBankUser;
    }
}

// Condition codes 0-14 by the NZCV nibble: bit n of entry c says whether condition c passes
// when the CPSR's top four bits equal n. Condition 15 is never "passed": both instruction sets
// decode it as something else before asking.
inline constexpr std::array<u16, 16> kConditionTable = [] {
    std::array<u16, 16> table{};
    for (u32 cond = 0; cond < 16; ++cond) {
        for (u32 flags = 0; flags < 16; ++flags) {
            const bool n = flags & 8, z = flags & 4, c = flags & 2, v = flags & 1;
            bool pass = false;
            switch (cond) {
            case 0: pass = z; break;
            case 1: pass = !z; break;
            case 2: pass = c; break;
            case 3: pass = !c; break;
            case 4: pass = n; break;
            case 5: pass = !n; break;
            case 6: pass = v; break;
            case 7: pass = !v; break;
            case 8: pass = c && !z; break;
            case 9: pass = !c || z; break;
            case 10: pass = n == v; break;
            case 11: pass = n != v; break;
            case 12: pass = !z && n == v; break;
            case 13: pass = z || n != v; break;
            case 14: pass = true; break;
            default: pass = false; break;
            }
            if (pass) table[cond] |= u16(1u << flags);
        }
    }
    return table;
}();

inline bool condition_passed(u32 cpsr, u32 cond) { return (kConditionTable[cond & 15] >> (cpsr >> 28)) & 1; }

// One entry of the translation cache, describing one 1 KiB page.
inline constexpr u32 kTlbEntries = 8192;
inline constexpr u32 kInvalidTag = 0xFFFFFFFF;
inline constexpr u32 kNotRam = 0xFFFFFFFF;
struct TlbEntry {
    u32 tag = kInvalidTag;     // virtual address >> 10
    u32 page = 0;              // physical address of the page (low 10 bits 0)
    u32 ram_offset = kNotRam;  // page - kRamBase when the page lies wholly in RAM
    u8 ap = 0;                 // the access-permission bits that applied
    u8 allowed = 0;            // bit 0 User read, 1 User write, 2 privileged read, 3 privileged write
    u8 domain = 0;
    u8 manager = 0;
    u8 section = 0;
    // The modes that may reach the page straight in RAM, one bit per mode number: reads in
    // bits 0-31, writes in bits 32-63; none when the page is not wholly in RAM. The
    // permissions above folded with the page's place, so that a load or store on RAM tests
    // one bit instead of working out the privilege.
    u64 ram_modes = 0;
};
// The translation cache's entries, and a record of those that may have been filled since it was
// last emptied: a kernel empties it at every switch of process and after every change of its
// page tables, thousands of times a second, and most of the 8192 entries are still empty then,
// so emptying rewrites only the recorded ones. Whatever reaches an entry through operator[]
// counts as filling it; the memory path reads through `slot` and records its fills itself.
// Aligned so that no entry straddles two cache lines.
class alignas(64) Tlb {
public:
    TlbEntry& operator[](std::size_t i) {
        note_filled(i);
        return entries_[i];
    }
    const TlbEntry& operator[](std::size_t i) const { return entries_[i]; }
    TlbEntry& slot(std::size_t i) { return entries_[i]; }
    void note_filled(std::size_t i) { filled_[i / 64] |= u64{1} << (i % 64); }
    // Every entry invalid again.
    void invalidate() {
        for (std::size_t word = 0; word < filled_.size(); ++word) {
            for (u64 bits = filled_[word]; bits != 0; bits &= bits - 1)
                entries_[word * 64 + std::size_t(std::countr_zero(bits))] = TlbEntry{};
            filled_[word] = 0;
        }
    }
    std::size_t size() const { return entries_.size(); }
    const TlbEntry* data() const { return entries_.data(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::array<TlbEntry, kTlbEntries> entries_{};
    std::array<u64, kTlbEntries / 64> filled_{};
};

// Bits of Cpu::step_events. Writing r15 adds the first to whatever the step set before: a
// step that went out and then wrote r15 (a load into r15 from a device or a watched address)
// keeps both, so that only a step whose events are exactly kStepWrotePc counts as a branch
// that stayed within the processor and RAM.
inline constexpr u8 kStepWrotePc = 1;
// The code page was forgotten (see forget_code_page), a data access went out to the bus, where
// a device may have been touched, or a watched access was recorded (mmu.h).
inline constexpr u8 kStepWentOut = 2;

inline constexpr u32 kCallLogSize = 65536;
struct CallRecord {
    u32 from;
    u32 to;
    bool operator==(const CallRecord&) const = default;
};
using CallLog = std::array<CallRecord, kCallLogSize>;

struct BankedSpLr {
    u32 r13;
    u32 r14;
};

inline constexpr std::size_t kUndefinedSeenLimit = 64;
inline constexpr std::size_t kAbortsSeenLimit = 32;
inline constexpr std::size_t kWatchHitsLimit = 64;

struct UndefinedSeen {
    u32 address;
    u32 insn;
    bool operator==(const UndefinedSeen&) const = default;
};
struct AbortSeen {
    u32 pc;
    u32 fault_address;
    u32 status;
    u32 mode;
    bool operator==(const AbortSeen&) const = default;
};
inline constexpr u8 kWatchRead = 0;
inline constexpr u8 kWatchWrite = 1;
struct WatchHit {
    u32 address;
    u32 r15;
    u32 process_id;
    u8 kind;
    bool operator==(const WatchHit&) const = default;
};

inline constexpr u32 kInitialSp = 0xA3FFF000;
inline constexpr u32 kInitialCpsr = 0xD3;
inline constexpr u32 kMainId = 0x69059153;
inline constexpr u32 kCacheType = 0x0B161B16;
inline constexpr u32 kInitialControl = 0x78;

struct Cpu {
    // watch_address_length: the watched virtual range as (address, length).
    explicit Cpu(u32 entry, std::optional<std::pair<u32, u32>> watch_address_length = {});

    // Back to the initial state with a new entry address; the watched range stays. The
    // translation cache and call log are emptied in place, never reallocated.
    void reset(u32 entry);

    bool thumb() const { return cpsr & kFlagT; }
    u32 mode() const { return cpsr & kModeMask; }
    // Privileged for translation: any mode but User, unless an LDRT-style access is running.
    bool privileged() const { return !user_access && mode() != kModeUser; }

    // Write r15 with the value as it is (multiplies, MRS, CLZ and the like). Every write of r15
    // comes here, so that the step knows not to move r15 on.
    void write_pc_unmasked(u32 value) {
        regs[15] = value;
        step_events |= kStepWrotePc;
    }
    // Write r15 masked for ARM or for Thumb state. A handler of one instruction set runs only
    // in that state, so it knows the mask without reading the T bit.
    void write_pc_arm_state(u32 value) { write_pc_unmasked(value & ~3u); }
    void write_pc_thumb_state(u32 value) { write_pc_unmasked(value & ~1u); }
    // Write r15 from an instruction that stays in its state: masked to the current state.
    void write_pc(u32 value) {
        if (thumb()) write_pc_thumb_state(value);
        else write_pc_arm_state(value);
    }
    // Write r15 from a load or register branch: bit 0 selects the state.
    void write_pc_interworking(u32 value) {
        if (value & 1) {
            cpsr |= kFlagT;
            write_pc_thumb_state(value);
        } else {
            cpsr &= ~kFlagT;
            write_pc_arm_state(value);
        }
    }
    // Copy the current SPSR into the CPSR (exception return), switching banks when the mode
    // changes; bit 4 of the mode is forced so that the result is always a 32-bit mode.
    void restore_cpsr_from_spsr();

    void set_mode(u32 new_mode);
    void forget_code_page() {
        code_page_key = kInvalidTag;
        other_code_page_key = kInvalidTag;
        step_events |= kStepWentOut;
    }
    // Before the CPSR becomes `value`: clearing the I or F bit lets a pending interrupt in
    // before the next instruction, so a straight run, which only looks at the interrupt lines
    // after a step that forgot the code page, must look then.
    void unmask_interrupts(u32 value) {
        if (cpsr & ~value & (kFlagI | kFlagF)) forget_code_page();
    }
    // Whether the instruction being executed wrote r15.
    bool pc_written() const { return step_events & kStepWrotePc; }
    // A CP15 write that changes translation: the cache is emptied before the next instruction.
    void request_tlb_flush() {
        tlb_flush_pending = 1;
        forget_code_page();
    }
    void enter_exception(u32 kind, u32 return_address);
    u32 vector_address(u32 kind) const;
    void undefined();
    void data_abort(u32 status, u32 address);
    void prefetch_abort(u32 status);
    void log_call(u32 from, u32 to) {
        (*call_log)[call_count & (kCallLogSize - 1)] = CallRecord{from, to};
        ++call_count;
    }
    // The logged calls in the order they were made, oldest first (at most the last 65536).
    std::vector<CallRecord> call_trace() const;

    std::array<u32, 16> regs{};
    u32 cpsr = kInitialCpsr;
    u32 spsr = 0;
    std::array<BankedSpLr, kBanks> banked_sp_lr{};
    std::array<u32, kBanks> banked_spsr{};
    std::array<u32, 5> user_hi_regs{};
    std::array<u32, 5> fiq_hi_regs{};

    // System control coprocessor (CP15) and the CP14 power-mode register.
    u32 main_id = kMainId;
    u32 cache_type = kCacheType;
    u32 control = kInitialControl;
    u32 aux_control = 0;
    u32 ttb = 0;
    u32 domains = 0;
    u32 fault_status = 0;
    u32 prefetch_status = 0;
    u32 fault_address = 0;
    u32 process_id = 0;
    u32 coproc_access = 0;
    u8 power_mode = 0;
    u8 waiting = 0;
    u8 asleep = 0;
    u8 user_access = 0;
    u8 mmu_on = 0;
    u8 mmu_switch_pending = 0;
    u8 mmu_switch_countdown = 0;
    u8 tlb_flush_pending = 0;

    std::unique_ptr<Tlb> tlb;
    // The code page the last instructions came from, so that fetching on from it can skip the
    // translation: the key is the relocated virtual page with the fetch context in its low bits
    // (see code_page_key_of in step.h), kInvalidTag when nothing is remembered, and the page's
    // bytes in the board's memory (the RAM array, or another page the board lets fetches read
    // directly, such as its flash; used only while the key stands). A table walk (which may
    // evict the page's cache slot) and every emptying of the translation cache forget it.
    // A straight run (step.h) goes on fetching from the page for as long as the key stands,
    // so everything that changes how the next instruction is fetched, or whether one is
    // fetched at all, forgets it too: a change of mode or of the Thumb bit outside a branch,
    // a requested emptying of the cache, and a wait for an interrupt.
    // The page remembered before it is kept too, under the same rule (both are forgotten
    // together): calls and returns between ARM and Thumb code, or between two pages, go back
    // and forth between two pages.
    u32 code_page_key = kInvalidTag;
    const u8* code_page_host = nullptr;
    u32 other_code_page_key = kInvalidTag;
    const u8* other_code_page_host = nullptr;
    std::unique_ptr<CallLog> call_log;
    u64 call_count = 0;
    std::array<u64, kExceptionKinds> exception_counts{};
    u64 cycles = 0;

    u32 insn_addr = 0;
    // What the instruction being executed did that a run of instructions must look at
    // (kStepWrotePc, kStepWentOut); cleared before each instruction.
    u8 step_events = 0;
    // Not next to insn_addr: the compiler packs the two neighbouring stores of every step into
    // one through a vector register, which takes more instructions than two plain stores.
    u32 insn = 0;

    std::vector<UndefinedSeen> undefined_seen;
    std::vector<AbortSeen> aborts_seen;
    std::optional<std::pair<u32, u32>> watch;  // (start, end), end exclusive
    std::vector<WatchHit> watch_hits;

    // Whether an (aligned, not yet relocated) address lies in the watched range. The range may
    // wrap past the top of the address space, so the test is made relative to its start.
    bool watched(u32 address) const { return watch && address - watch->first < watch->second - watch->first; }
};

}  // namespace arm
