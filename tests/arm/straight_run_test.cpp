// A straight run fetches on through the current code page without looking at the fetch context
// again; every step must still be exactly the one step() takes. Each program below changes,
// in the middle of a page, something the next fetch depends on; the run and the same number
// of single steps must leave the same machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "arm/step.h"
#include "mapped_code.h"
#include "test_bus.h"

namespace arm {
namespace {

using namespace test;

constexpr u32 kVectorRam = 0xA0300000;  // VA 0: every vector branches to itself
constexpr u32 kAliasVa = kCodeVa + 0x800000;  // shares kCodeVa's translation-cache slot
constexpr u32 kPrivilegedVa = kCodeVa + 0x100000;  // the section after the code's
constexpr u32 kPrivilegedRam = 0xA0400000;
constexpr u32 kPrivilegedAliasVa = kPrivilegedVa + 0x800000;  // shares kPrivilegedVa's translation-cache slot
constexpr u32 kRemappedRam = 0xA0500000;

constexpr u32 kBranchToSelf = 0xEAFFFFFE;
constexpr u32 kNop = 0xE1A00000;

struct Placement {
    u32 address;
    std::vector<u32> words;
};

struct StraightCase {
    const char* name;
    u32 code_ap;       // access permission of the code section
    bool mmu_on;
    u32 entry;
    std::vector<Placement> memory;
    std::vector<std::pair<u32, u32>> registers;  // (index, value) before the run
    u64 steps;         // steps the straight run is expected to take before it stops
};

struct Machine {
    TestBus bus;
    Cpu cpu;

    explicit Machine(const StraightCase& c) : cpu(c.entry) {
        cpu.ttb = kTtb;
        cpu.domains = 1;
        map(0, section(kVectorRam, 3));
        map(kTtb, section(kTtb, 3));  // the tables, so that the guest can rewrite them
        map(kCodeVa, section(kCodeRam, c.code_ap));
        map(kAliasVa, section(kOtherRam, 3));
        map(kPrivilegedVa, section(kPrivilegedRam, 1));
        map(kPrivilegedAliasVa, section(kOtherRam, 3));
        map(kCodeRam, section(kOtherRam, 3));  // code at kCodeRam runs from kOtherRam once translated
        for (u32 vector = 0; vector < 0x20; vector += 4) bus.store<u32>(kVectorRam + vector, kBranchToSelf);
        for (const Placement& p : c.memory) {
            for (std::size_t i = 0; i < p.words.size(); ++i) bus.store<u32>(p.address + 4 * u32(i), p.words[i]);
        }
        for (auto [index, value] : c.registers) cpu.regs[index] = value;
        if (c.mmu_on) {
            cpu.control |= kControlMmu;
            cpu.mmu_on = 1;
        }
    }
    void map(u32 va, u32 descriptor) { map_section(bus, va, descriptor); }
};

void expect_same(const Cpu& run, const Cpu& stepped) {
    EXPECT_EQ(run.regs, stepped.regs);
    EXPECT_EQ(run.cpsr, stepped.cpsr);
    EXPECT_EQ(run.spsr, stepped.spsr);
    EXPECT_EQ(run.exception_counts, stepped.exception_counts);
    EXPECT_EQ(run.mmu_on, stepped.mmu_on);
    EXPECT_EQ(run.mmu_switch_pending, stepped.mmu_switch_pending);
    EXPECT_EQ(run.waiting, stepped.waiting);
    EXPECT_EQ(run.power_mode, stepped.power_mode);
    EXPECT_EQ(run.prefetch_status, stepped.prefetch_status);
    EXPECT_EQ(run.insn_addr, stepped.insn_addr);
    EXPECT_EQ(run.insn, stepped.insn);
}

TEST(StraightRun, EveryStepIsTheStepTakenAlone) {
    const StraightCase cases[] = {
        {"a mode change without a branch: User mode loses a privileged-only page", 1, true, kCodeVa,
         {{kCodeRam, {0xE3A00010,     // mov r0, #0x10
                      0xE121F000,     // msr cpsr_c, r0
                      kNop}}},
         {}, 4},  // the nop aborts, the abort vector branches to itself
        {"the Thumb bit set by MSR: the next fetch is a halfword", 3, true, kCodeVa,
         {{kCodeRam, {0xE10F0000,     // mrs r0, cpsr
                      0xE3800020,     // orr r0, r0, #0x20
                      0xE121F000,     // msr cpsr_c, r0
                      0xE7FE2105}}},  // movs r1, #5; b .
         {}, 5},
        {"a wait for an interrupt ends the run", 3, true, kCodeVa,
         {{kCodeRam, {0xE3A00001,     // mov r0, #1
                      0xEE070E10,     // mcr p14, 0, r0, c7, c0, 0: idle
                      0xE3A01001}}},  // mov r1, #1 (not reached)
         {}, 2},
        {"tables rewritten, then the translation cache emptied", 3, true, kCodeVa,
         {{kCodeRam, {0xE5821000,     // str r1, [r2]: kCodeVa now maps kOtherRam
                      0xEE080F17,     // mcr p15, 0, r0, c8, c7, 0: invalidate TLBs
                      0xE3A00001,     // mov r0, #1 (the old mapping)
                      kBranchToSelf}},
          {kOtherRam + 8, {0xE3A00002, kBranchToSelf}}},  // mov r0, #2
         {{1, section(kOtherRam, 3)}, {2, kTtb + (kCodeVa >> 20) * 4}}, 4},
        {"tables rewritten, then a data walk evicts the code page's slot", 3, true, kCodeVa,
         {{kCodeRam, {0xE5821000,     // str r1, [r2]: kCodeVa now maps kOtherRam
                      0xE5943000,     // ldr r3, [r4]: a walk into the same slot
                      0xE3A00001,     // mov r0, #1 (the old mapping)
                      kBranchToSelf}},
          {kOtherRam + 8, {0xE3A00002, kBranchToSelf}}},  // mov r0, #2
         {{1, section(kOtherRam, 3)}, {2, kTtb + (kCodeVa >> 20) * 4}, {4, kAliasVa}}, 4},
        {"translation switched off: the delayed switch counts the steps", 3, true, kCodeRam,
         {{kOtherRam, {0xEE110F10,    // mrc p15, 0, r0, c1, c0, 0
                       0xE3C00001,    // bic r0, r0, #1
                       0xEE010F10,    // mcr p15, 0, r0, c1, c0, 0
                       0xE2811001, 0xE2811001, 0xE2811001, 0xE2811001, 0xE2811001,
                       0xE2811001, 0xE2811001, 0xE2811001, 0xE2811001, kBranchToSelf}},
          {kCodeRam + 12, {0xE2811010, 0xE2811010, 0xE2811010, 0xE2811010, 0xE2811010,
                           0xE2811010, 0xE2811010, 0xE2811010, 0xE2811010, kBranchToSelf}}},
         {}, 13},
        {"an instruction rewritten just before it runs", 3, true, kCodeVa,
         {{kCodeRam, {0xE5821000,     // str r1, [r2]
                      0xE3A00001,     // mov r0, #1, rewritten as mov r0, #3
                      kBranchToSelf}}},
         {{1, 0xE3A00003}, {2, kCodeVa + 4}}, 3},
        {"a software interrupt enters Supervisor mode at the vector", 3, true, kCodeVa,
         {{kCodeRam, {0xE3A00010,     // mov r0, #0x10
                      0xE121F000,     // msr cpsr_c, r0: User mode
                      0xEF000000}}},  // swi 0
         {}, 4},
        {"on into the next page and back to ARM from Thumb", 3, true, kCodeVa + 0x3F8,
         {{kCodeRam + 0x3F8, {0xE28F0001,     // add r0, pc, #1: the Thumb code, bit 0 set
                              0xE12FFF10,     // bx r0
                              0x46C04778,     // bx pc; nop: back to ARM at the next word
                              0xE3A01007,     // mov r1, #7
                              kBranchToSelf}}},
         {}, 5},
        {"on into a page whose translation a load has cached", 3, true, kCodeVa + 0x3F8,
         {{kCodeRam + 0x3F8, {0xE59F0000,     // ldr r0, [pc]: reads the next page
                              kNop,
                              0xE3A01007,     // mov r1, #7
                              kBranchToSelf}}},
         {}, 4},
        {"back on into a page run before, after a walk took its cache slot", 3, true, kPrivilegedVa - 0x18,
         {{kCodeRam + 0xFFFE8, {0xE5925000,   // ldr r5, [r2]: caches the tables' translation
                                0xEA000003,   // b kPrivilegedVa
                                0xE5821000,   // str r1, [r2]: kPrivilegedVa now maps kRemappedRam
                                kNop,
                                kNop,
                                0xE5943000}}, // ldr r3, [r4]: a walk into kPrivilegedVa's slot,
                                              // then on into the next section: the new mapping
          {kPrivilegedRam, {0xEAFFFFFA}},     // b kPrivilegedVa - 0x10
          {kRemappedRam, {0xE3A00002,         // mov r0, #2
                          kBranchToSelf}}},
         {{1, section(kRemappedRam, 1)}, {2, kTtb + (kPrivilegedVa >> 20) * 4}, {4, kPrivilegedAliasVa}}, 9},
        {"on into a cached page that User mode may not fetch from", 3, true, kPrivilegedVa - 0x10,
         {{kCodeRam + 0xFFFF0, {0xE59F2008,   // ldr r2, [pc, #8]: caches the next section's page
                                0xE3A00010,   // mov r0, #0x10
                                0xE121F000,   // msr cpsr_c, r0: User mode
                                kNop}}},      // then the next page aborts
         {}, 6},
    };
    for (const StraightCase& c : cases) {
        SCOPED_TRACE(c.name);
        Machine straight(c);
        const StraightRun run = run_straight(straight.cpu, straight.bus, u64{1} << 20, ~0u,
                                             [](TestBus&, u32, bool) { return false; });
        EXPECT_EQ(run.steps, c.steps);

        Machine stepped(c);
        u64 cycles = 0;
        u32 last_pc = ~0u;
        for (u64 i = 0; i < run.steps; ++i) {
            last_pc = stepped.cpu.regs[15];
            cycles += step(stepped.cpu, stepped.bus, InterruptLines{false, false, false});
        }
        EXPECT_EQ(run.cycles, cycles);
        EXPECT_EQ(run.last_pc, last_pc);
        expect_same(straight.cpu, stepped.cpu);
    }
}

// The caller's check before every step: the run stops before the step it refuses.
TEST(StraightRun, StopsBeforeTheStepTheCallerRefuses) {
    const StraightCase c{"", 3, true, kCodeVa,
                         {{kCodeRam, {0xE2811001, 0xE2811001, 0xE2811001, 0xE2811001, kBranchToSelf}}},
                         {}, 0};
    Machine m(c);
    std::vector<u32> asked;
    const StraightRun run = run_straight(m.cpu, m.bus, u64{1} << 20, ~0u, [&](TestBus&, u32 pc, bool) {
        asked.push_back(pc);
        return pc == kCodeVa + 12;
    });
    EXPECT_EQ(run.steps, 3u);
    EXPECT_EQ(m.cpu.regs[1], 3u);
    EXPECT_EQ(m.cpu.regs[15], kCodeVa + 12);
    EXPECT_EQ(asked, (std::vector<u32>{kCodeVa, kCodeVa + 4, kCodeVa + 8, kCodeVa + 12}));
}

// A caller that watches for device accesses is told, before the next step, of every step whose
// data access went out to the bus, the translation of its address cached or not.
TEST(StraightRun, TellsTheCallerOfStepsThatWentOutToTheBus) {
    constexpr u32 kDeviceVa = 0xD0004000;  // the test bus's device memory; not the code's cache slot
    const StraightCase c{"", 3, true, kCodeVa,
                         {{kCodeRam, {0xE5920000,     // ldr r0, [r2]: a walk, then the bus
                                      0xE5820004,     // str r0, [r2, #4]: the bus, translation cached
                                      0xE2833001,     // add r3, r3, #1
                                      kBranchToSelf}}},
                         {{2, kDeviceVa}}, 0};
    Machine m(c);
    m.map(kDeviceVa, section(0, 3));
    std::vector<std::pair<u32, bool>> asked;
    const StraightRun run = run_straight(m.cpu, m.bus, u64{1} << 20, ~0u, [&](TestBus&, u32 pc, bool went_out) {
        asked.emplace_back(pc, went_out);
        return false;
    });
    EXPECT_EQ(run.steps, 4u);
    EXPECT_EQ(m.bus.calls.size(), 4u);  // the two walks' first-level descriptors, the two device accesses
    for (const u32 after_bus : {kCodeVa + 4, kCodeVa + 8}) {
        SCOPED_TRACE(after_bus);
        const auto told = std::find(asked.begin(), asked.end(), std::pair{after_bus, true});
        EXPECT_NE(told, asked.end());
    }
}

// The cycle room is checked before each step, so the run may end a step past it.
TEST(StraightRun, StopsOnceTheCycleRoomIsSpent) {
    const StraightCase c{"", 3, true, kCodeVa,
                         {{kCodeRam, {0xE2811001, 0xE2811001, 0xE2811001, 0xE2811001, kBranchToSelf}}},
                         {}, 0};
    for (u64 room : {1u, 2u, 3u}) {
        Machine m(c);
        const StraightRun run = run_straight(m.cpu, m.bus, room, ~0u, [](TestBus&, u32, bool) { return false; });
        EXPECT_EQ(run.steps, room);
        EXPECT_EQ(run.cycles, room);
        EXPECT_EQ(m.cpu.regs[15], kCodeVa + 4 * room);
    }
}

}  // namespace
}  // namespace arm
