/*
 * Checks the processor state and single stepping by comparing registers, status words and records
 * with expected values. The first tests call Cpu methods directly: reset, bank switching,
 * exception entry and the call ring. The CpuStep tests use a Machine, which pairs a Cpu with a
 * bus: an instruction is stored at kCodeAddress or handed to exec, then run under a chosen set of
 * interrupt lines. State carries over between calls on one Cpu, so the table-driven tests build a
 * new one for each case, and the order of calls inside a test matters.
 */
#include <gtest/gtest.h>

#include "arm/cpu.h"
#include "arm/step.h"
#include "arm_machine.h"

namespace arm {
namespace {

using test::kCodeAddress;
using test::kDataAddress;
using test::Machine;

// No line raised, so the outcome comes from the instruction alone. The first member raises FIQ and
// the second IRQ; in these tests the third is true whenever either of them is.
constexpr InterruptLines kQuiet{false, false, false};

TEST(CpuState, InitialState) {
    // The pair goes in as start and length but is kept as start and end: 0x100 and 0x20 become
    // 0x100 and 0x120.
    Cpu cpu(0x1234, std::pair<u32, u32>{0x100, 0x20});
    EXPECT_EQ(cpu.regs[15], 0x1234u);
    EXPECT_EQ(cpu.regs[13], 0xA3FFF000u);
    EXPECT_EQ(cpu.regs[1], 0u);
    // 0xD3 is Supervisor mode (0x13) with I (0x80) and F (0x40) set, so both interrupts start out
    // masked.
    EXPECT_EQ(cpu.cpsr, 0xD3u);
    EXPECT_EQ(cpu.control, 0x78u);
    EXPECT_EQ(cpu.main_id, 0x69059153u);
    EXPECT_EQ(cpu.cache_type, 0x0B161B16u);
    EXPECT_EQ(cpu.watch, (std::pair<u32, u32>{0x100, 0x120}));
    for (const TlbEntry& entry : *cpu.tlb) {
        ASSERT_EQ(entry.tag, kInvalidTag);
        ASSERT_EQ(entry.ram_offset, kNotRam);
    }
}

TEST(CpuState, ResetRestoresEverythingButTheWatch) {
    Machine m;
    m.cpu.watch = std::pair<u32, u32>{0x10, 0x20};
    m.cpu.set_mode(kModeFiq);
    m.cpu.regs[8] = 5;
    m.cpu.control |= kControlMmu;
    m.cpu.mmu_on = 1;
    m.cpu.log_call(1, 2);
    // Besides adding a record and a count, this enters Undefined mode, so reset also has a bank
    // switch to undo.
    m.cpu.undefined();
    m.cpu.cycles = 99;
    (*m.cpu.tlb)[3].tag = 3;
    // Kept for comparison alone; the Cpu still owns the table. An equal pointer after reset shows
    // that the entries were overwritten without a new allocation.
    const Tlb* tlb = m.cpu.tlb.get();
    m.cpu.reset(0x40);
    EXPECT_EQ(m.cpu.regs[15], 0x40u);
    EXPECT_EQ(m.cpu.regs[8], 0u);
    EXPECT_EQ(m.cpu.cpsr, kInitialCpsr);
    EXPECT_EQ(m.cpu.control, kInitialControl);
    EXPECT_FALSE(m.cpu.mmu_on);
    EXPECT_EQ(m.cpu.call_count, 0u);
    EXPECT_EQ((*m.cpu.call_log)[0], (CallRecord{0, 0}));
    EXPECT_TRUE(m.cpu.undefined_seen.empty());
    EXPECT_EQ(m.cpu.exception_counts[kUndefinedInstruction], 0u);
    EXPECT_EQ(m.cpu.cycles, 0u);
    EXPECT_EQ((*m.cpu.tlb)[3].tag, kInvalidTag);
    EXPECT_EQ(m.cpu.tlb.get(), tlb) << "the cache is emptied in place";
    EXPECT_EQ(m.cpu.watch, (std::pair<u32, u32>{0x10, 0x20}));
}

TEST(CpuModes, FiqKeepsItsOwnHighRegisters) {
    Cpu cpu(0);
    for (u32 r = 8; r <= 12; ++r) cpu.regs[r] = r;
    cpu.set_mode(kModeFiq);
    // The FIQ copies start at zero instead of inheriting the values just written to the shared
    // r8-r12.
    for (u32 r = 8; r <= 12; ++r) EXPECT_EQ(cpu.regs[r], 0u);
    for (u32 r = 8; r <= 12; ++r) cpu.regs[r] = 0xF0 + r;
    cpu.set_mode(kModeSupervisor);
    for (u32 r = 8; r <= 12; ++r) EXPECT_EQ(cpu.regs[r], r);
    cpu.set_mode(kModeFiq);
    EXPECT_EQ(cpu.regs[8], 0xF8u);
}

TEST(CpuModes, SwitchesBetweenModes) {
    struct Case {
        u32 from;
        u32 to;
        // Whether r13, r14 and the SPSR change with the switch. User and System share one bank, so
        // nothing moves between them.
        bool sp_banked;
    };
    const Case cases[] = {
        {kModeSupervisor, kModeIrq, true},  {kModeIrq, kModeAbort, true},
        {kModeAbort, kModeUndefined, true}, {kModeSupervisor, kModeUser, true},
        {kModeUser, kModeSystem, false},    {kModeSystem, 0x10 | 0x05, false},  // not a mode: bank 5
    };
    for (const Case& c : cases) {
        Cpu cpu(0);
        // The mode is set before the registers are filled, so that the markers land in the bank of
        // `from`.
        cpu.set_mode(c.from);
        for (u32 r = 0; r < 15; ++r) cpu.regs[r] = 0x100 + r;
        cpu.spsr = 0xAB;
        cpu.set_mode(c.to);
        EXPECT_EQ(cpu.mode(), c.to);
        // r0-r12 must survive the switch, which holds because no case enters FIQ, the mode with
        // its own r8-r12. r13 and r14 (0x10D and 0x10E) are checked separately.
        for (u32 r = 0; r < 13; ++r) EXPECT_EQ(cpu.regs[r], 0x100 + r) << "r" << r;
        EXPECT_EQ(cpu.regs[13] != 0x10D, c.sp_banked);
        EXPECT_EQ(cpu.regs[14] != 0x10E, c.sp_banked);
        EXPECT_EQ(cpu.spsr != 0xAB, c.sp_banked);
        // Going back must bring out the saved copies, which shows that the first switch stored the
        // old bank as well as loading the new one.
        cpu.set_mode(c.from);
        EXPECT_EQ(cpu.regs[13], 0x10Du);
        EXPECT_EQ(cpu.spsr, 0xABu);
    }
}

TEST(CpuExceptions, EntryStateAndVectors) {
    struct Case {
        u32 kind;
        u32 mode;
        u32 vector;
        bool masks_fiq;
    };
    const Case cases[] = {
        {kReset, kModeSupervisor, 0x00, true},
        {kUndefinedInstruction, kModeUndefined, 0x04, false},
        {kSoftwareInterrupt, kModeSupervisor, 0x08, false},
        {kPrefetchAbort, kModeAbort, 0x0C, false},
        {kDataAbort, kModeAbort, 0x10, false},
        {kIrq, kModeIrq, 0x18, false},
        {kFiq, kModeFiq, 0x1C, true},
    };
    for (const Case& c : cases) {
        for (const bool high : {false, true}) {
            Cpu cpu(0);
            cpu.set_mode(kModeUser);
            cpu.cpsr = kModeUser | kFlagT | 0xF0000000;
            cpu.waiting = 1;
            if (high) cpu.control |= kControlHighVectors;
            cpu.enter_exception(c.kind, 0x1234);
            EXPECT_EQ(cpu.mode(), c.mode);
            EXPECT_EQ(cpu.spsr, kModeUser | kFlagT | 0xF0000000);
            EXPECT_EQ(cpu.regs[14], 0x1234u);
            // The high-vectors bit moves the base but keeps the offset: IRQ goes to 0x18 or to
            // 0xFFFF0018.
            EXPECT_EQ(cpu.regs[15], (high ? 0xFFFF0000u : 0u) + c.vector);
            EXPECT_FALSE(cpu.thumb());
            EXPECT_TRUE(cpu.cpsr & kFlagI);
            EXPECT_EQ(bool(cpu.cpsr & kFlagF), c.masks_fiq);
            // Entry counts as a write to r15; otherwise a step could add the instruction's width
            // to the vector.
            EXPECT_TRUE(cpu.pc_written());
            EXPECT_FALSE(cpu.waiting);
            EXPECT_EQ(cpu.exception_counts[c.kind], 1u);
        }
    }
}

TEST(CpuExceptions, UndefinedInstructionsAreRecordedOnceAndUpToTheLimit) {
    Cpu cpu(0);
    cpu.insn_addr = 0x100;
    cpu.insn = 0xE7F000F0;
    // The first call comes from Supervisor and the other 99 from Undefined mode, yet one record
    // results: unlike for aborts, the mode does not make a new record.
    for (int i = 0; i < 100; ++i) cpu.undefined();
    EXPECT_EQ(cpu.undefined_seen.size(), 1u);
    EXPECT_EQ(cpu.exception_counts[kUndefinedInstruction], 100u);
    // 70 new addresses, 0x200 to 0x314, overfill the list. Further records are dropped while the
    // counter goes on to 100 + 70.
    for (u32 i = 0; i < 70; ++i) {
        cpu.insn_addr = 0x200 + 4 * i;
        cpu.undefined();
    }
    EXPECT_EQ(cpu.undefined_seen.size(), kUndefinedSeenLimit);
    EXPECT_EQ(cpu.exception_counts[kUndefinedInstruction], 170u);
}

TEST(CpuExceptions, UndefinedReturnAddressFollowsTheState) {
    for (const bool thumb : {false, true}) {
        Cpu cpu(0);
        cpu.insn_addr = 0x100;
        if (thumb) cpu.cpsr |= kFlagT;
        cpu.undefined();
        // The address after the instruction: 0x100 + 2 in Thumb state, 0x100 + 4 in ARM state.
        EXPECT_EQ(cpu.regs[14], thumb ? 0x102u : 0x104u);
        EXPECT_EQ(cpu.regs[15], 0x04u);
    }
}

TEST(CpuExceptions, DataAbortInAbortModeOverwritesItsLinkRegister) {
    Cpu cpu(0);
    cpu.insn_addr = 0x100;
    cpu.data_abort(0x15, 0xDEAD0000);
    // The status word the first abort left behind, already in Abort mode; the second abort must
    // save exactly this one.
    const u32 abort_cpsr = cpu.cpsr;
    cpu.insn_addr = 0x10;
    cpu.data_abort(0x7, 0xBEEF0000);
    EXPECT_EQ(cpu.spsr, abort_cpsr);
    // 0x10 + 8. The first abort's return address, 0x108, is lost because both entries use the same
    // banked r14.
    EXPECT_EQ(cpu.regs[14], 0x18u);
    EXPECT_EQ(cpu.fault_status, 0x7u);
    EXPECT_EQ(cpu.fault_address, 0xBEEF0000u);
    ASSERT_EQ(cpu.aborts_seen.size(), 2u);
    // The record holds the instruction address, the fault address, the status and the mode that
    // was interrupted, not the one entered.
    EXPECT_EQ(cpu.aborts_seen[0], (AbortSeen{0x100, 0xDEAD0000, 0x15, kModeSupervisor}));
    EXPECT_EQ(cpu.aborts_seen[1], (AbortSeen{0x10, 0xBEEF0000, 0x7, kModeAbort}));
}

TEST(CpuExceptions, AbortsAreRecordedOnceAndUpToTheLimit) {
    Cpu cpu(0);
    for (int i = 0; i < 10; ++i) cpu.data_abort(5, 0x1000);
    EXPECT_EQ(cpu.aborts_seen.size(), 2u) << "the first came from Supervisor, the rest from Abort";
    // Each new fault address makes a new record, so 2 + 40 candidates exceed the limit, while the
    // counter still reaches 10 + 40.
    for (u32 i = 0; i < 40; ++i) cpu.data_abort(5, 0x2000 + i);
    EXPECT_EQ(cpu.aborts_seen.size(), kAbortsSeenLimit);
    EXPECT_EQ(cpu.exception_counts[kDataAbort], 50u);
}

TEST(CpuExceptions, PrefetchAbort) {
    Cpu cpu(0);
    cpu.insn_addr = 0x300;
    cpu.prefetch_abort(0x5);
    EXPECT_EQ(cpu.prefetch_status, 0x5u);
    // A prefetch abort returns 4 past the instruction, where a data abort returns 8 past it.
    EXPECT_EQ(cpu.regs[14], 0x304u);
    EXPECT_EQ(cpu.regs[15], 0x0Cu);
    EXPECT_EQ(cpu.mode(), kModeAbort);
}

TEST(CpuCallLog, RingKeepsTheLastCallsInOrder) {
    Cpu cpu(0);
    cpu.log_call(1, 10);
    cpu.log_call(2, 20);
    EXPECT_EQ(cpu.call_trace(), (std::vector<CallRecord>{{1, 10}, {2, 20}}));
    Cpu full(0);
    // One call more than the ring holds: the last one overwrites slot 0, so {0, 1} is lost and the
    // trace must start at slot 1 to stay in order.
    for (u32 i = 0; i < kCallLogSize + 1; ++i) full.log_call(i, i + 1);
    const std::vector<CallRecord> trace = full.call_trace();
    ASSERT_EQ(trace.size(), kCallLogSize);
    EXPECT_EQ(trace.front(), (CallRecord{1, 2}));
    EXPECT_EQ(trace.back(), (CallRecord{kCallLogSize, kCallLogSize + 1}));
    EXPECT_EQ((*full.call_log)[0], (CallRecord{kCallLogSize, kCallLogSize + 1}));
}

TEST(CpuStep, IrqFromThumbSavesTAndResumesInArm) {
    for (const bool high : {false, true}) {
        Machine m;
        m.cpu.cpsr = kModeSupervisor | kFlagT;  // interrupts enabled, Thumb
        if (high) m.cpu.control |= kControlHighVectors;
        EXPECT_EQ(step(m.cpu, m.bus, {false, true, true}), 3u);
        EXPECT_EQ(m.cpu.mode(), kModeIrq);
        EXPECT_EQ(m.cpu.spsr, kModeSupervisor | kFlagT);
        EXPECT_FALSE(m.cpu.thumb());
        EXPECT_TRUE(m.cpu.cpsr & kFlagI);
        // The offset is 4 even from Thumb state, so a handler can return with the same subtraction
        // of 4 whichever state was interrupted.
        EXPECT_EQ(m.cpu.regs[14], kCodeAddress + 4);
        EXPECT_EQ(m.cpu.regs[15], high ? 0xFFFF0018u : 0x18u);
        EXPECT_EQ(m.cpu.exception_counts[kIrq], 1u);
        // The interrupt is taken before the instruction is fetched, so that instruction has not
        // run and is the one to resume at.
        EXPECT_EQ(m.bus.fetches, 0u);
    }
}

TEST(CpuStep, InterruptPriorityAndMasks) {
    struct Case {
        const char* name;
        u32 masks;
        InterruptLines lines;
        u32 expected_mode;
    };
    const Case cases[] = {
        {"fiq before irq", 0, {true, true, true}, kModeFiq},
        {"fiq masked, irq taken", kFlagF, {true, true, true}, kModeIrq},
        {"both masked: execute", kFlagF | kFlagI, {true, true, true}, kModeSupervisor},
        {"irq masked", kFlagI, {false, true, true}, kModeSupervisor},
    };
    for (const Case& c : cases) {
        Machine m;
        m.cpu.cpsr = kModeSupervisor | c.masks;
        // Gives the masked cases something harmless to execute; staying in Supervisor then means
        // that no exception was entered.
        m.bus.store<u32>(kCodeAddress, 0xE1A00000);  // nop
        step(m.cpu, m.bus, c.lines);
        EXPECT_EQ(m.cpu.mode(), c.expected_mode) << c.name;
    }
}

TEST(CpuStep, WaitingForAnInterrupt) {
    struct Case {
        const char* name;
        bool asleep;
        InterruptLines lines;
        bool still_waiting;
        u32 cost;
    };
    const Case cases[] = {
        {"nothing pending idles", false, {false, false, false}, true, 1},
        {"masked pending wakes without the exception", false, {false, true, true}, false, 1},
        {"asleep idles even with one pending", true, {false, true, true}, true, 1},
    };
    for (const Case& c : cases) {
        Machine m;
        m.bus.store<u32>(kCodeAddress, 0xE3A00007);  // mov r0, #7
        m.cpu.waiting = 1;
        // The non-zero value lets the check below see that waking clears power_mode.
        m.cpu.power_mode = c.asleep ? 3 : 1;
        m.cpu.asleep = c.asleep;
        EXPECT_EQ(step(m.cpu, m.bus, c.lines), c.cost) << c.name;
        EXPECT_EQ(bool(m.cpu.waiting), c.still_waiting) << c.name;
        // Idling and executing the mov both cost 1, so r0 is what tells them apart. A 7 also shows
        // that waking and executing happen in the same step.
        EXPECT_EQ(m.cpu.regs[0], c.still_waiting ? 0u : 7u) << c.name;
        EXPECT_EQ(m.cpu.mode(), kModeSupervisor) << c.name;
        if (!c.still_waiting) {
            EXPECT_EQ(m.cpu.power_mode, 0u) << c.name;
        }
    }
}

TEST(CpuStep, ProgramCounterAdvancesByTheWidthOfTheExecutedInstruction) {
    Machine m;
    m.cpu.regs[0] = 0x33;               // Supervisor with T
    EXPECT_EQ(m.exec(0xE121F000), 1u);  // msr cpsr_c, r0: switches state, does not write r15
    EXPECT_TRUE(m.cpu.thumb());
    // The msr was a 4-byte ARM instruction, so r15 moves by 4 although T is already set when it
    // advances; taking the width from the new state would give 2.
    EXPECT_EQ(m.cpu.regs[15], kCodeAddress + 4);
    EXPECT_EQ(m.cpu.insn, 0xE121F000u);
    EXPECT_EQ(m.cpu.insn_addr, kCodeAddress);
}

TEST(CpuStep, ThumbUndefinedReturnsToTheNextHalfword) {
    Machine m;
    m.cpu.cpsr |= kFlagT;
    m.bus.store<u16>(kCodeAddress, 0xDE00);  // conditional branch with condition 14: undefined
    EXPECT_EQ(step(m.cpu, m.bus, kQuiet), 3u);
    EXPECT_EQ(m.cpu.insn, 0xDE00u);
    EXPECT_EQ(m.cpu.mode(), kModeUndefined);
    // Thumb instructions are 2 bytes wide, and the saved address must not depend on T after entry,
    // which has cleared it.
    EXPECT_EQ(m.cpu.regs[14], kCodeAddress + 2);
    EXPECT_FALSE(m.cpu.thumb());
}

TEST(CpuStep, PendingFlushEmptiesTheCacheFirst) {
    Machine m;
    (*m.cpu.tlb)[0].tag = 0;
    // The request is a flag that step acts on and clears, so the planted tag stays in the table
    // until the next step.
    m.cpu.tlb_flush_pending = 1;
    m.bus.store<u32>(kCodeAddress, 0xE1A00000);
    step(m.cpu, m.bus, kQuiet);
    EXPECT_FALSE(m.cpu.tlb_flush_pending);
    EXPECT_EQ((*m.cpu.tlb)[0].tag, kInvalidTag);
}

TEST(CpuStep, DataAbortReturnsEightAhead) {
    Machine m;
    // With this bit a misaligned word load faults; without it the load would return the aligned
    // word rotated.
    m.cpu.control |= kControlAlign;
    m.cpu.regs[0] = 0x55;
    m.cpu.regs[1] = kDataAddress + 2;
    EXPECT_EQ(m.exec(0xE5910000), 3u);  // ldr r0, [r1]
    EXPECT_EQ(m.cpu.mode(), kModeAbort);
    EXPECT_EQ(m.cpu.regs[14], kCodeAddress + 8);
    EXPECT_EQ(m.cpu.fault_status, 1u);
    EXPECT_EQ(m.cpu.fault_address, kDataAddress + 2);
    // The data abort vector exactly, not advanced by the width of the load that faulted.
    EXPECT_EQ(m.cpu.regs[15], 0x10u);
    EXPECT_EQ(m.cpu.regs[0], 0x55u) << "a faulted load writes no register";
}

}  // namespace
}  // namespace arm
