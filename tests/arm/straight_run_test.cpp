// A straight run fetches on through the current code page without looking at the fetch context
// again; every step must still be exactly the one step() takes. Each program below changes,
// in the middle of a page, something the next fetch depends on; the run and the same number
// of single steps must leave the same machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "arm/step.h"
#include "mapped_code.h"
#include "test_bus.h"

namespace arm {
namespace {

using namespace test;

constexpr u32 kVectorRam = 0xA0300000;             // VA 0: every vector branches to itself
constexpr u32 kAliasVa = kCodeVa + 0x800000;       // shares kCodeVa's translation-cache slot
constexpr u32 kPrivilegedVa = kCodeVa + 0x100000;  // the section after the code's
constexpr u32 kPrivilegedRam = 0xA0400000;
constexpr u32 kPrivilegedAliasVa = kPrivilegedVa + 0x800000;  // shares kPrivilegedVa's translation-cache slot
constexpr u32 kRemappedRam = 0xA0500000;
constexpr u32 kReadOnlyVa = kCodeVa + 0x200000;         // kOtherRam, which User mode may only read
constexpr std::size_t kUsedRam = std::size_t{8} << 20;  // every physical address above lies in it

constexpr u32 kBranchToSelf = 0xEAFFFFFE;
constexpr u32 kNop = 0xE1A00000;

// Thumb code as the words that hold it, two halfwords each.
std::vector<u32> halfwords_to_words(const std::vector<u16>& halfwords) {
    std::vector<u32> words;
    for (std::size_t i = 0; i < halfwords.size(); i += 2)
        words.push_back(halfwords[i] | (i + 1 < halfwords.size() ? u32(halfwords[i + 1]) << 16 : 0u));
    return words;
}

struct Placement {
    u32 address;
    std::vector<u32> words;
};

struct StraightCase {
    const char* name;
    u32 code_ap;  // access permission of the code section
    bool mmu_on;
    u32 entry;
    std::vector<Placement> memory;
    std::vector<std::pair<u32, u32>> registers;  // (index, value) before the run
    u64 steps;                                   // steps the straight run is expected to take before it stops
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
        map(kReadOnlyVa, section(kOtherRam, 2));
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
    EXPECT_EQ(run.fault_status, stepped.fault_status);
    EXPECT_EQ(run.fault_address, stepped.fault_address);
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

// A caller's check that lets the run compile its quiet steps (they store their address in
// `current_pc`), as the run loop's does, and stops before `stop_pc`.
struct CompilingCheck {
    CodeCache* cache;
    u32* current_pc;
    u32 stop_pc = kNoStopPc;
    bool operator()(TestBus&, u32 pc, bool) const {
        *current_pc = pc;
        return pc == stop_pc;
    }
    QuietSteps quiet_steps(TestBus&) const { return {cache, current_pc, stop_pc}; }
};

TEST(StraightRun, EveryStepIsTheStepTakenAlone) {
    // clang-format off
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
        {"ARM loads and stores: offsets, indexing, write-back, shifts, conditions, lists", 3, true, kCodeVa,
         {{kCodeRam, {0xE5920004,     // ldr r0, [r2, #4]
                      0xE5321004,     // ldr r1, [r2, #-4]!
                      0xE4820008,     // str r0, [r2], #8
                      0xE7D24103,     // ldrb r4, [r2, r3, lsl #2]
                      0xE5421003,     // strb r1, [r2, #-3]
                      0xE582F00C,     // str pc, [r2, #12]
                      0xE79250A3,     // ldr r5, [r2, r3, lsr #1]
                      0xE7926043,     // ldr r6, [r2, r3, asr #32]
                      0xE5928001,     // ldr r8, [r2, #1]: not aligned, rotated
                      0x15929000,     // ldrne r9, [r2]
                      0x05829010,     // streq r9, [r2, #16]
                      0xE92D400F,     // stmdb sp!, {r0-r3, lr}
                      0xE8BD00F0,     // ldmia sp!, {r4-r7}
                      0xE99D0600,     // ldmib sp, {r9, r10}
                      0xE8020804,     // stmda r2, {r2, r11}
                      0xE732B083,     // ldr r11, [r2, -r3, lsl #1]!
                      0xE51FC008,     // ldr r12, [pc, #-8]: itself
                      kBranchToSelf}},
          {kOtherRam + 0xE0, {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00, 0x01020304, 0x05060708,
                              0x090A0B0C, 0x0D0E0F10, 0x11121314, 0x15161718, 0x191A1B1C, 0x1D1E1F20,
                              0x21222324, 0x25262728, 0x292A2B2C, 0x2D2E2F30}}},
         {{2, kAliasVa + 0x100}, {3, 8}, {13, kAliasVa + 0x800}, {14, 0xC0DE}}, 18},
        {"ARM halfword and signed loads and stores: offsets, indexing, write-back, r15", 3, true, kCodeVa,
         {{kCodeRam, {0xE1D200B4,     // ldrh r0, [r2, #4]
                      0xE17210F2,     // ldrsh r1, [r2, #-2]!
                      0xE0C210B6,     // strh r1, [r2], #6
                      0xE19240D3,     // ldrsb r4, [r2, r3]
                      0xE12240B3,     // strh r4, [r2, -r3]!
                      0xE1D250B1,     // ldrh r5, [r2, #1]: not aligned
                      0x11D260B0,     // ldrneh r6, [r2]
                      0xE15F70F8,     // ldrsh r7, [pc, #-8]: itself
                      0xE1C2F0BA,     // strh pc, [r2, #10]
                      0xE1F220B2,     // ldrh r2, [r2, #2]!: the base written back over the load
                      kBranchToSelf}},
          // Data in a page whose cache slot is not the code's, so that the accesses stay inline.
          {kOtherRam + 0x4E0, {0x80FF7F01, 0xFF0180FE, 0x7FFF8000, 0x0180FF7F, 0x8899AABB, 0xCCDDEEFF,
                              0x10203040, 0xD0607080, 0x90A0B0C0, 0xD0E0F000, 0x8001FFFE, 0x7FFE0180,
                              0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00}}},
         {{2, kAliasVa + 0x500}, {3, 0x10}}, 11},
        {"returns that load r15 change the instruction set; Thumb loads and stores", 3, true, kCodeVa,
         {{kCodeRam, {0xE59D5000,     // ldr r5, [sp]: caches the stack's translation
                      0xE8BD8010,     // ldmia sp!, {r4, pc}: to Thumb at kCodeVa + 0x40
                      kBranchToSelf}},
          {kCodeRam + 0x40, halfwords_to_words({
                                0xB503,    // push {r0, r1, lr}
                                0x4A08,    // ldr r2, [pc, #32]
                                0x605A,    // str r2, [r3, #4]
                                0x889C,    // ldrh r4, [r3, #4]
                                0x5F9D,    // ldrsh r5, [r3, r6]
                                0x579D,    // ldrsb r5, [r3, r6]
                                0x559A,    // strb r2, [r3, r6]
                                0x805A,    // strh r2, [r3, #2]
                                0x7959,    // ldrb r1, [r3, #5]
                                0x9F01,    // ldr r7, [sp, #4]
                                0x9702,    // str r7, [sp, #8]: the saved lr is now r1
                                0xC303,    // stmia r3!, {r0, r1}
                                0xCB30,    // ldmia r3!, {r4, r5}
                                0xCB18,    // ldmia r3, {r3, r4}: no write-back
                                0x599C,    // ldr r4, [r3, r6]: not aligned, rotated
                                0xBD06})}, // pop {r1, r2, pc}: to ARM at kCodeVa + 0x80
          {kCodeRam + 0x64, {0x8001FFFE}},  // the literal
          {kCodeRam + 0x80, {kBranchToSelf}},
          {kOtherRam + 0x7F8, {0x4444, (kCodeVa + 0x40) | 1}},
          {kOtherRam + 0x208, {0x1234, 0x5678, kAliasVa + 0x300, 0x9ABC}}},
         {{0, 0xA5}, {1, kCodeVa + 0x80}, {3, kAliasVa + 0x200}, {6, 6}, {13, kAliasVa + 0x7F8}, {14, kCodeVa + 0x91}},
         19},
        {"User mode: a load from a page it may read, then a store to it aborts", 3, true, kCodeVa,
         {{kCodeRam, {0xE5923000,     // ldr r3, [r2]: caches the page's translation
                      0xE3A00010,     // mov r0, #0x10
                      0xE121F000,     // msr cpsr_c, r0: User mode
                      0xE5924000,     // ldr r4, [r2]
                      0xE5821000}}},  // str r1, [r2]: aborts, the vector branches to itself
         {{1, 0x55}, {2, kReadOnlyVa + 0x10}}, 6},
        {"on into a cached page that User mode may not fetch from", 3, true, kPrivilegedVa - 0x10,
         {{kCodeRam + 0xFFFF0, {0xE59F2008,   // ldr r2, [pc, #8]: caches the next section's page
                                0xE3A00010,   // mov r0, #0x10
                                0xE121F000,   // msr cpsr_c, r0: User mode
                                kNop}}},      // then the next page aborts
         {}, 6},
    };
    // clang-format on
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

        // The same run with its quiet steps compiled to host code.
        Machine compiled(c);
        CodeCache cache;
        cache.compile_after(0);
        u32 current_pc = 0;
        const StraightRun compiled_run = run_straight(compiled.cpu, compiled.bus, u64{1} << 20, ~0u,
                                                      CompilingCheck{&cache, &current_pc});
        EXPECT_EQ(compiled_run.steps, run.steps);
        EXPECT_EQ(compiled_run.cycles, run.cycles);
        EXPECT_EQ(compiled_run.last_pc, run.last_pc);
        expect_same(compiled.cpu, stepped.cpu);
        EXPECT_EQ(std::memcmp(compiled.bus.ram(), stepped.bus.ram(), kUsedRam), 0);
        EXPECT_EQ(std::memcmp(straight.bus.ram(), stepped.bus.ram(), kUsedRam), 0);
    }
}

// The caller's check before every step: the run stops before the step it refuses.
TEST(StraightRun, StopsBeforeTheStepTheCallerRefuses) {
    const StraightCase c{
        "", 3, true, kCodeVa, {{kCodeRam, {0xE2811001, 0xE2811001, 0xE2811001, 0xE2811001, kBranchToSelf}}}, {}, 0};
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
    // clang-format off
    const StraightCase c{"", 3, true, kCodeVa,
                         {{kCodeRam, {0xE5920000,     // ldr r0, [r2]: a walk, then the bus
                                      0xE5820004,     // str r0, [r2, #4]: the bus, translation cached
                                      0xE2833001,     // add r3, r3, #1
                                      kBranchToSelf}}},
                         {{2, kDeviceVa}}, 0};
    // clang-format on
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
    const StraightCase c{
        "", 3, true, kCodeVa, {{kCodeRam, {0xE2811001, 0xE2811001, 0xE2811001, 0xE2811001, kBranchToSelf}}}, {}, 0};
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

namespace arm {
namespace {

// Encoders for the programs below.
constexpr u32 kAl = 14;
constexpr u32 dp(u32 cond, u32 opcode, bool s, u32 rn, u32 rd, u32 operand2) {
    return (cond << 28) | operand2 | (opcode << 21) | (u32(s) << 20) | (rn << 16) | (rd << 12);
}
constexpr u32 imm(u32 rotate, u32 imm8) { return (1u << 25) | (rotate << 8) | imm8; }
constexpr u32 reg(u32 rm, u32 type, u32 amount) { return (amount << 7) | (type << 5) | rm; }
constexpr u32 arm_branch(u32 cond, u32 from, u32 to) {
    return (cond << 28) | 0x0A000000 | (((to - from - 8) >> 2) & 0xFFFFFF);
}
constexpr u16 thumb_alu(u32 op, u32 rs, u32 rd) { return u16(0x4000 | (op << 6) | (rs << 3) | rd); }
constexpr u16 thumb_cond_branch(u32 cond, u32 from, u32 to) {
    return u16(0xD000 | (cond << 8) | (((to - from - 4) >> 1) & 0xFF));
}

// ARM data processing with every kind of shifter operand and flag result, taken and untaken
// conditions, a loop, a call and a return, ending in a branch to itself.
std::vector<u32> arm_program() {
    constexpr u32 base = kCodeVa;
    auto at = [](u32 index) { return base + 4 * index; };
    // clang-format off
    return {
        dp(kAl, 0xD, false, 0, 0, imm(0, 9)),     // mov r0, #9
        dp(kAl, 0xF, false, 0, 5, imm(0, 0)),     // mvn r5, #0
        dp(kAl, 0x4, true, 1, 1, reg(5, 0, 0)),   // loop: adds r1, r1, r5
        dp(kAl, 0x5, true, 2, 2, reg(0, 0, 28)),  // adcs r2, r2, r0, lsl #28
        dp(kAl, 0x6, true, 3, 3, reg(0, 3, 3)),   // sbcs r3, r3, r0, ror #3
        dp(kAl, 0x7, true, 1, 4, reg(2, 2, 0)),   // rscs r4, r1, r2, asr #32
        dp(kAl, 0xD, true, 0, 6, reg(3, 3, 0)),   // movs r6, r3, rrx
        dp(kAl, 0x0, true, 6, 7, imm(1, 0xFF)),   // ands r7, r6, #0xC000003F (C from the rotation)
        dp(kAl, 0x1, true, 7, 8, reg(1, 1, 0)),   // eors r8, r7, r1, lsr #32
        dp(kAl, 0xC, true, 8, 9, reg(0, 0, 1)),   // orrs r9, r8, r0, lsl #1
        dp(kAl, 0xE, true, 9, 10, reg(2, 2, 5)),  // bics r10, r9, r2, asr #5
        dp(kAl, 0x8, true, 10, 0, imm(0, 1)),     // tst r10, #1
        dp(1, 0x9, true, 4, 0, reg(1, 0, 0)),     // teqne r4, r1
        dp(kAl, 0xB, true, 2, 0, reg(3, 0, 0)),   // cmn r2, r3
        dp(4, 0x3, false, 0, 11, reg(15, 0, 0)),  // rsbmi r11, r0, pc
        dp(2, 0x4, false, 12, 12, imm(0, 1)),     // addcs r12, r12, #1
        dp(kAl, 0x2, true, 0, 0, imm(0, 1)),      // subs r0, r0, #1
        arm_branch(1, at(17), at(2)),             // bne loop
        0xEB000000,                               // bl the return below
        arm_branch(kAl, at(19), at(19)),          // b .
        dp(kAl, 0xD, false, 0, 15, reg(14, 0, 0)),  // mov pc, lr
    };
    // clang-format on
}

// Entered from ARM: Thumb shifts, arithmetic, the two-register operations and the high
// registers, taken and untaken conditional branches in a loop, ending in a branch to itself.
std::vector<u32> thumb_program() {
    constexpr u32 base = kCodeVa + 8;
    auto at = [](u32 index) { return base + 2 * index; };
    // clang-format off
    std::vector<u16> code = {
        0x2007,                             // 0: movs r0, #7
        0x2100,                             // movs r1, #0
        u16((29 << 6) | (0 << 3) | 2),      // 2, loop: lsls r2, r0, #29
        u16(0x0800 | (3 << 6) | (2 << 3) | 3),  // lsrs r3, r2, #3
        u16(0x1000 | (1 << 6) | (2 << 3) | 4),  // asrs r4, r2, #1
        u16(0x1800 | (0 << 6) | (1 << 3) | 1),  // adds r1, r1, r0
        u16(0x1E00 | (3 << 6) | (1 << 3) | 5),  // subs r5, r1, #3
        thumb_alu(5, 2, 5),                 // adcs r5, r2
        thumb_alu(6, 3, 6),                 // sbcs r6, r3
        thumb_alu(9, 4, 7),                 // negs r7, r4
        thumb_alu(11, 1, 7),                // cmn r7, r1
        thumb_alu(12, 7, 6),                // orrs r6, r7
        thumb_alu(14, 0, 6),                // bics r6, r0
        thumb_alu(15, 6, 5),                // mvns r5, r6
        thumb_alu(8, 1, 5),                 // tst r5, r1
        thumb_alu(1, 5, 4),                 // eors r4, r5
        thumb_alu(0, 4, 3),                 // ands r3, r4
        u16(0x4600 | (1 << 7) | (1 << 3)),  // mov r8, r1
        u16(0x4400 | (1 << 7) | (0 << 3)),  // add r8, r0
        u16(0x4500 | (1 << 7) | (1 << 3)),  // cmp r8, r1
        0x2803,                             // 20: cmp r0, #3
        0,                                  // bhi 23 (below)
        0x3164,                             // adds r1, #100
        0x3801,                             // 23: subs r0, #1
        0,                                  // bne loop
        0xE7FE,                             // b .
    };
    // clang-format on
    code[21] = thumb_cond_branch(8, at(21), at(23));
    code[24] = thumb_cond_branch(1, at(24), at(2));
    std::vector<u32> words = {0xE28F0001, 0xE12FFF10};  // add r0, pc, #1; bx r0
    for (u32 word : halfwords_to_words(code)) words.push_back(word);
    return words;
}

// Runs the machine interpreted and compiled (the blocks kept in `cache`) with the same cycle
// room and stop address, and expects the same run and the same processor.
void expect_compiled_like_interpreted(const StraightCase& c, CodeCache& cache, u64 room, u32 stop = kNoStopPc) {
    Machine interpreted(c);
    const StraightRun expected = run_straight(interpreted.cpu, interpreted.bus, room, ~0u,
                                              [&](TestBus&, u32 pc, bool) { return pc == stop; });
    Machine compiled(c);
    u32 current_pc = 0;
    const StraightRun run = run_straight(compiled.cpu, compiled.bus, room, ~0u,
                                         CompilingCheck{&cache, &current_pc, stop});
    EXPECT_EQ(run.steps, expected.steps);
    EXPECT_EQ(run.cycles, expected.cycles);
    EXPECT_EQ(run.last_pc, expected.last_pc);
    expect_same(compiled.cpu, interpreted.cpu);
}

// Compiled runs take the interpreter's steps and cycles wherever the cycle room ends them: in
// the middle of a block, on a taken or untaken branch, or on an instruction carried out inline.
TEST(StraightRun, CompiledRunsStopWhereTheInterpreterStops) {
    for (const auto& [name, words] : {std::pair{"ARM", arm_program()}, std::pair{"Thumb", thumb_program()}}) {
        const StraightCase c{name, 3, true, kCodeVa, {{kCodeRam, words}}, {}, 0};
        // Compiled at once, and only once hot, so that the runs go over from interpreted
        // steps to compiled ones at every point.
        for (const u32 compile_after : {0u, kCompileAfter}) {
            CodeCache cache;  // shared by every run, so that later ones find their blocks compiled
            cache.compile_after(compile_after);
            for (u64 room = 1; room <= 400; room += (room < 60 ? 1 : 17)) {
                SCOPED_TRACE(std::string(name) + " room " + std::to_string(room) + " compile after " +
                             std::to_string(compile_after));
                expect_compiled_like_interpreted(c, cache, room);
            }
            EXPECT_GT(cache.blocks_compiled(), 0u);
        }
    }
}

// A check that refuses the cache's stop addresses, as the run loop's does.
struct StopsCheck {
    CodeCache* cache;
    u32* current_pc;
    const std::vector<u32>* stops;  // sorted
    bool operator()(TestBus&, u32 pc, bool) const {
        *current_pc = pc;
        return std::binary_search(stops->begin(), stops->end(), pc);
    }
    QuietSteps quiet_steps(TestBus&) const { return {cache, current_pc, kNoStopPc}; }
};

// A cache told of several stop addresses never takes the step at one in compiled code: every
// run stops before each, wherever it came from (the step before, a branch, a block that went on
// into another), as the interpreter stops for a check that refuses them. A stop address that
// no step of the instruction set can reach, or one in another page, ends no block. Each step
// at a stop address is then taken alone, as the run loop takes it.
TEST(StraightRun, CompiledRunsStopBeforeEveryStopAddressOfTheCache) {
    struct Program {
        const char* name;
        std::vector<u32> words;
        u32 first;  // the first address of the instruction set the loops run in
        u32 size;
    };
    for (const Program& program :
         {Program{"ARM", arm_program(), kCodeVa, 4}, Program{"Thumb", thumb_program(), kCodeVa + 8, 2}}) {
        SCOPED_TRACE(program.name);
        const StraightCase c{program.name, 3, true, kCodeVa, {{kCodeRam, program.words}}, {}, 0};
        std::vector<u32> stops{program.first + 3 * program.size + 1, kCodeVa + 0x1000};
        for (u32 k = 1; k < 40; k += 5) stops.push_back(program.first + k * program.size);
        std::sort(stops.begin(), stops.end());
        CodeCache cache;
        cache.compile_after(0);
        cache.stop_before(stops);
        Machine interpreted(c);
        Machine compiled(c);
        u32 current_pc = 0;
        u32 stopped = 0;
        for (int run = 0; run < 300; ++run) {
            const StraightRun expected = run_straight(
                interpreted.cpu, interpreted.bus, 1000, ~0u,
                [&](TestBus&, u32 pc, bool) { return std::binary_search(stops.begin(), stops.end(), pc); });
            const StraightRun got = run_straight(compiled.cpu, compiled.bus, 1000, ~0u,
                                                 StopsCheck{&cache, &current_pc, &stops});
            ASSERT_EQ(got.steps, expected.steps) << run;
            ASSERT_EQ(got.cycles, expected.cycles) << run;
            EXPECT_EQ(got.last_pc, expected.last_pc) << run;
            expect_same(compiled.cpu, interpreted.cpu);
            stopped += std::binary_search(stops.begin(), stops.end(), interpreted.cpu.regs[15]);
            step(interpreted.cpu, interpreted.bus, InterruptLines{});
            step(compiled.cpu, compiled.bus, InterruptLines{});
        }
        EXPECT_GT(stopped, 20u) << "the runs ended at the stop addresses";
        EXPECT_GT(cache.blocks_compiled(), 0u);
    }
}

// A step that went out to the bus and wrote r15 (a load into r15 from a device) is told to
// the caller, which may stop the run, even when the target lies in the same block's page.
// A caller that gives a compiled run `chunk` more cycles each time its room runs out, `refills`
// times, and records each time it was asked.
struct RefillingCheck {
    struct Asked {
        i32 room_left;
        u32 last_pc;
        u32 next_pc;
    };
    CodeCache* cache;
    u32* current_pc;
    i32 chunk;
    u32 refills;
    std::vector<Asked> asked{};

    static i32 more(void* context, i32 room_left, u32 last_pc, u32 next_pc) {
        auto& check = *static_cast<RefillingCheck*>(context);
        if (check.asked.size() == check.refills) return 0;
        check.asked.push_back({room_left, last_pc, next_pc});
        return check.chunk;
    }
    bool operator()(TestBus&, u32 pc, bool) const {
        *current_pc = pc;
        return false;
    }
    QuietSteps quiet_steps(TestBus&) {
        return {cache, current_pc, kNoStopPc, nullptr, nullptr, 0, RoomRefill{&more, this}};
    }
};

// A compiled run given more room each time it runs out goes on exactly as the interpreter
// does in runs of that room one after another, each starting where the one before stopped:
// where it was asked, with what room left, and at the end. (The first room lets the first
// step, which walks the tables, be taken before the blocks.)
TEST(StraightRun, CompiledRunsGivenMoreRoomGoOnAsTheInterpreterDoes) {
    for (const auto& [name, words] : {std::pair{"ARM", arm_program()}, std::pair{"Thumb", thumb_program()}}) {
        const StraightCase c{name, 3, true, kCodeVa, {{kCodeRam, words}}, {}, 0};
        for (const i32 chunk : {1, 2, 3, 7, 13}) {
            for (const u32 refills : {0u, 5u, 1000u}) {
                SCOPED_TRACE(std::string(name) + " chunk " + std::to_string(chunk) + " refills " +
                             std::to_string(refills));
                CodeCache cache;
                cache.compile_after(0);
                // Once to compile every block, then the run that is compared.
                for (int pass = 0; pass < 2; ++pass) {
                    Machine compiled(c);
                    u32 current_pc = 0;
                    RefillingCheck check{&cache, &current_pc, chunk, refills};
                    constexpr i32 kFirstRoom = 20;
                    const StraightRun run = run_straight(compiled.cpu, compiled.bus, kFirstRoom, ~0u, check);
                    if (pass == 0) continue;
                    if (refills == 1000) {
                        EXPECT_GT(check.asked.size(), 5u);
                    }

                    Machine interpreted(c);
                    u64 steps = 0, cycles = 0;
                    u32 last_pc = ~0u;
                    for (std::size_t i = 0; i <= check.asked.size(); ++i) {
                        const i32 room = i == 0 ? kFirstRoom : chunk;
                        const StraightRun part = run_straight(interpreted.cpu, interpreted.bus, u64(room), last_pc,
                                                              [](TestBus&, u32, bool) { return false; });
                        steps += part.steps;
                        cycles += part.cycles;
                        last_pc = part.last_pc;
                        if (i == check.asked.size()) break;
                        EXPECT_EQ(check.asked[i].last_pc, part.last_pc) << i;
                        EXPECT_EQ(check.asked[i].room_left, room - i32(part.cycles)) << i;
                        EXPECT_EQ(check.asked[i].next_pc, interpreted.cpu.regs[15]) << i;
                    }
                    EXPECT_EQ(run.steps, steps);
                    EXPECT_EQ(run.cycles, cycles);
                    EXPECT_EQ(run.last_pc, last_pc);
                    expect_same(compiled.cpu, interpreted.cpu);
                }
            }
        }
    }
}

// A caller that keeps the step trail and the sampler's countdown as the run loop does, recording
// each sample with the cycles the run had used; when `cache` is given it lets the run compile,
// and gives a compiled run `chunk` more cycles each time its room runs out, `refills` times.
struct RecordingCheck {
    struct Sample {
        u32 pc;
        u64 cycles;
        bool operator==(const Sample&) const = default;
    };
    CodeCache* cache;
    StepTrail* trail;
    u32* countdown;
    u32 period;
    i32 chunk = 0;
    u32 refills = 0;
    u64 cycles_before = 0;  // the cycles of the runs before this one
    std::vector<Sample> samples{};
    u32 asked = 0;
    u32 current_pc = 0;

    static i32 more(void* context, i32, u32, u32) {
        auto& check = *static_cast<RecordingCheck*>(context);
        if (check.asked == check.refills) return 0;
        ++check.asked;
        return check.chunk;
    }
    bool operator()(TestBus&, u32 pc, bool) {
        current_pc = pc;
        return false;
    }
    void sample(u32 pc, u32 cycles) { samples.push_back({pc, cycles_before + cycles}); }
    QuietSteps quiet_steps(TestBus&) {
        return {
            cache, &current_pc, kNoStopPc, trail, countdown, period, cache ? RoomRefill{&more, this} : RoomRefill{}};
    }
};

// ARM code across 64 KiB regions (r8-r11 hold addresses in the others, whose translations
// it caches by loads first): 200 calls from the first into the next region, where an
// odd count branches on a taken conditional B into the fourth region and back, and a call
// goes to the last word but two of that region, which runs off its end into the third.
std::vector<Placement> code_across_regions() {
    const auto bl = [](u32 from, u32 to) { return 0xEB000000 | (((to - from - 8) >> 2) & 0xFFFFFF); };
    constexpr u32 kFar = kCodeVa + 0x10400, kEnd = kCodeVa + 0x1FFF8, kAside = kCodeVa + 0x30000;
    return {{kCodeRam,
             {0xE5987000,                                     // ldr r7, [r8]
              0xE5997000,                                     // ldr r7, [r9]
              0xE59A7000,                                     // ldr r7, [r10]
              0xE59B7000,                                     // ldr r7, [r11]: the pages' translations cached
              dp(kAl, 0xD, false, 0, 0, imm(0, 200)),         // mov r0, #200
              bl(kCodeVa + 20, kFar),                         // loop: bl far
              dp(kAl, 0x4, false, 1, 1, reg(0, 0, 0)),        // add r1, r1, r0
              dp(kAl, 0x2, true, 0, 0, imm(0, 1)),            // subs r0, r0, #1
              arm_branch(1, kCodeVa + 32, kCodeVa + 20),      // bne loop
              arm_branch(kAl, kCodeVa + 36, kCodeVa + 36)}},  // b .
            {kFar - kCodeVa + kCodeRam,
             {0xE1A0600E,                            // far: mov r6, lr
              0xE3100001,                            // tst r0, #1
              arm_branch(1, kFar + 8, kAside),       // bne aside
              bl(kFar + 12, kEnd),                   // back: bl end
              dp(kAl, 0x4, false, 2, 2, imm(0, 1)),  // add r2, r2, #1
              0xE12FFF16}},                          // bx r6
            {kEnd - kCodeVa + kCodeRam,
             {dp(kAl, 0x4, false, 2, 2, imm(0, 1)),  // end: add r2, r2, #1
              dp(kAl, 0x4, false, 4, 4, imm(0, 1)),  // add r4, r4, #1
              0xE12FFF1E}},                          // bx lr (the next region)
            {kAside - kCodeVa + kCodeRam,
             {dp(kAl, 0x4, false, 3, 3, imm(0, 1)),       // aside: add r3, r3, #1
              arm_branch(kAl, kAside + 4, kFar + 12)}}};  // b back
}

// ARM code that rewrites a word of its own loop at every pass (mov r1, #1 and mov r1, #2 in
// turn), so that the block holding it meets a changed word there again and again.
std::vector<Placement> code_rewriting_its_loop() {
    return {{kCodeRam,
             {dp(kAl, 0xD, false, 0, 0, imm(0, 150)),          // mov r0, #150
              dp(kAl, 0x1, false, 3, 3, reg(5, 0, 0)),         // loop: eor r3, r3, r5
              0xE5823000,                                      // str r3, [r2]: the word below
              0xE3A01001,                                      // mov r1, #1 (or #2)
              dp(kAl, 0x4, false, 4, 4, reg(1, 0, 0)),         // add r4, r4, r1
              dp(kAl, 0x2, true, 0, 0, imm(0, 1)),             // subs r0, r0, #1
              arm_branch(1, kCodeVa + 24, kCodeVa + 4),        // bne loop
              arm_branch(kAl, kCodeVa + 28, kCodeVa + 28)}}};  // b .
}

// The step trail, the executed regions and the sampler's countdown come out of a compiled run
// exactly as out of the interpreter's runs one after another, each with the room a refill
// gave: compiled code writes the trail's pairs where it goes on into a block at an address
// that does not follow (a taken branch, a call into a page whose translation is cached), marks
// the region of every page it enters (by a call, a taken conditional branch, or running off a
// page's end), takes the samples itself in the blocks' counted forms (never before a step that
// it leaves to the interpreter, such as a changed word), and the samples name the cycles the run
// had used, the refills' included.
TEST(StraightRun, CompiledRunsKeepTheStepTrailAndTheSamplerAsTheInterpreterDoes) {
    const std::vector<std::pair<u32, u32>> across_registers = {
        {8, kCodeVa + 0x10400}, {9, kCodeVa + 0x20000}, {10, kCodeVa + 0x30000}, {11, kCodeVa + 0x1FFF8}};
    const std::vector<std::pair<u32, u32>> rewriting_registers = {
        {2, kCodeVa + 12}, {3, 0xE3A01001}, {5, 0xE3A01001 ^ 0xE3A01002}};
    // clang-format off
    const std::tuple<const char*, std::vector<Placement>, std::vector<std::pair<u32, u32>>> programs[] = {
        {"ARM", {{kCodeRam, arm_program()}}, {}},
        {"Thumb", {{kCodeRam, thumb_program()}}, {}},
        {"across regions", code_across_regions(), across_registers},
        {"rewriting its loop", code_rewriting_its_loop(), rewriting_registers}};
    // clang-format on
    for (const auto& [name, memory, registers] : programs) {
        const bool across = std::string(name) == "across regions";
        const StraightCase c{name, 3, true, kCodeVa, memory, registers, 0};
        u32 finished = 0;
        u32 samples_after_refills = 0;
        u64 counted_forms = 0;
        for (const u32 period : {2u, 7u, 61u, 997u}) {
            for (const i32 chunk : {3, 17, 40, 100000}) {
                SCOPED_TRACE(std::string(name) + " period " + std::to_string(period) + " chunk " +
                             std::to_string(chunk));
                CodeCache cache;
                cache.compile_after(0);
                // Once to compile every block, then again from the start in the same memory (so
                // that the blocks are found): the first step in a region may then be compiled.
                Machine compiled(c);
                for (int pass = 0; pass < 2; ++pass) {
                    if (pass == 1) {
                        Machine fresh(c);
                        compiled.cpu = std::move(fresh.cpu);
                    }
                    StepTrail compiled_trail;
                    u32 compiled_countdown = period;
                    RecordingCheck check{&cache, &compiled_trail, &compiled_countdown, period, chunk, 1000};
                    // The first room lets the first steps, which walk the tables, be taken
                    // before the blocks.
                    const i32 first_room = across ? 300 : 20;
                    const StraightRun run = run_straight(compiled.cpu, compiled.bus, u64(first_room), ~0u, check);
                    if (pass == 0) continue;
                    counted_forms += cache.counted_forms();
                    // (A short countdown leaves most steps to the interpreter, whose runs end
                    // where their room does; so does a step that set an event.)
                    if (period > 50 && chunk != 100000) {
                        EXPECT_GT(check.asked, 0u);
                    }
                    for (const RecordingCheck::Sample& sample : check.samples)
                        samples_after_refills += sample.cycles > u64(first_room);

                    Machine interpreted(c);
                    StepTrail trail;
                    u32 countdown = period;
                    RecordingCheck reference{nullptr, &trail, &countdown, period};
                    u64 steps = 0;
                    u32 last_pc = ~0u;
                    for (u32 i = 0; i <= check.asked; ++i) {
                        const StraightRun part = run_straight(interpreted.cpu, interpreted.bus,
                                                              u64(i == 0 ? first_room : chunk), last_pc, reference);
                        steps += part.steps;
                        reference.cycles_before += part.cycles;
                        last_pc = part.last_pc;
                    }
                    ASSERT_EQ(run.steps, steps);
                    EXPECT_EQ(run.cycles, reference.cycles_before);
                    EXPECT_EQ(run.last_pc, last_pc);
                    expect_same(compiled.cpu, interpreted.cpu);
                    EXPECT_EQ(compiled_countdown, countdown);
                    EXPECT_EQ(check.samples, reference.samples);
                    EXPECT_EQ(reference.samples.size(), steps / period);
                    const std::size_t shown = std::min<std::size_t>(steps, kTrailJumps);
                    EXPECT_EQ(compiled_trail.last(), trail.last());
                    EXPECT_EQ(compiled_trail.last_steps(shown), trail.last_steps(shown));
                    for (u32 region = 0; region < kRegionCount; ++region)
                        EXPECT_EQ(compiled_trail.region_marked(region), trail.region_marked(region)) << region;
                    if (across && interpreted.cpu.regs[2] == 400) {  // the run went to its end
                        for (u32 k = 0; k < 4; ++k) EXPECT_TRUE(trail.region_marked((kCodeVa >> 16) + k)) << k;
                        ++finished;
                    }
                }
            }
        }
        if (across) {
            EXPECT_GT(finished, 0u);
        }
        EXPECT_GT(samples_after_refills, 0u);
        EXPECT_GT(counted_forms, 0u);
    }
}

TEST(StraightRun, CompiledRunsTellTheCallerOfABranchLoadedFromTheBus) {
    constexpr u32 kDeviceVa = 0xD0004000;  // physical 0: the test bus's memory outside RAM
    // clang-format off
    const StraightCase c{"", 3, true, kCodeVa,
                         {{kCodeRam, {0xE5925000,     // ldr r5, [r2]: caches the translation
                                      0xE592F000,     // ldr pc, [r2]
                                      0xE2833001,     // add r3, r3, #1 (passed over)
                                      0xE2833002,     // add r3, r3, #2
                                      kBranchToSelf}}},
                         {{2, kDeviceVa}}, 0};
    // clang-format on
    struct RecordingCheck {
        CodeCache* cache;
        std::vector<std::pair<u32, bool>>* asked;
        bool operator()(TestBus&, u32 pc, bool went_out) const {
            asked->emplace_back(pc, went_out);
            return false;
        }
        QuietSteps quiet_steps(TestBus&) const { return {cache, nullptr, kNoStopPc}; }
    };
    // The second run finds the target's block compiled by the first.
    CodeCache cache;
    cache.compile_after(0);
    for (int run_number = 0; run_number < 2; ++run_number) {
        SCOPED_TRACE(run_number);
        Machine m(c);
        m.map(kDeviceVa, section(0, 3));
        m.bus.store<u32>(kDeviceVa & 0xFFFFF, kCodeVa + 12);
        std::vector<std::pair<u32, bool>> asked;
        const StraightRun run = run_straight(m.cpu, m.bus, u64{1} << 20, ~0u, RecordingCheck{&cache, &asked});
        EXPECT_EQ(run.steps, 4u);
        EXPECT_EQ(m.cpu.regs[3], 2u);
        EXPECT_NE(std::find(asked.begin(), asked.end(), std::pair{kCodeVa + 12, true}), asked.end());
    }
}

// Calls and returns between two pages, and between ARM and Thumb code: compiled code goes on
// into the page remembered before the current one, the two changing places each time as the
// loop's page changes do, and into blocks of the other instruction set; calls through four
// pages, one of them run off its end into the next, go on into pages remembered anew.
TEST(StraightRun, CompiledRunsGoBackAndForthBetweenPagesAndInstructionSets) {
    constexpr u32 kCallee = kCodeVa + 0x400;
    // clang-format off
    const std::vector<u32> arm_caller = {
        dp(kAl, 0xD, false, 0, 0, imm(0, 20)),                       // mov r0, #20
        0xEB000000 | (((kCallee - (kCodeVa + 4) - 8) >> 2) & 0xFFFFFF),  // loop: bl callee
        dp(kAl, 0x4, false, 1, 1, reg(0, 0, 0)),                     // add r1, r1, r0
        dp(kAl, 0x2, true, 0, 0, imm(0, 1)),                         // subs r0, r0, #1
        arm_branch(1, kCodeVa + 16, kCodeVa + 4),                    // bne loop
        arm_branch(kAl, kCodeVa + 20, kCodeVa + 20),                 // b .
    };
    // clang-format on
    const std::vector<u32> arm_callee = {
        dp(kAl, 0x4, false, 2, 2, imm(0, 3)),  // add r2, r2, #3
        0xE12FFF1E,                            // bx lr
    };
    // Calls r4, a Thumb address.
    const std::vector<u32> interworking_caller = {
        dp(kAl, 0xD, false, 0, 0, imm(0, 20)),        // mov r0, #20
        0xE59D5000,                                   // ldr r5, [sp]: caches the stack's translation
        0xE12FFF34,                                   // loop: blx r4
        dp(kAl, 0x4, false, 1, 1, reg(0, 0, 0)),      // add r1, r1, r0
        dp(kAl, 0x2, true, 0, 0, imm(0, 1)),          // subs r0, r0, #1
        arm_branch(1, kCodeVa + 20, kCodeVa + 8),     // bne loop
        arm_branch(kAl, kCodeVa + 24, kCodeVa + 24),  // b .
    };
    // From ARM into Thumb code that makes 20 calls by the BL or BLX pair whose second half is
    // given, to the callee at kCodeVa + 0x16 (BL) or 0x18 (BLX), then branches to itself at
    // kCodeVa + 0x14; the halfwords after it follow from 0x16.
    const auto thumb_caller = [](u16 call_second_half, const std::vector<u16>& after) {
        std::vector<u16> code = {0x2014,                    // movs r0, #20
                                 0xF000, call_second_half,  // loop: bl or blx callee
                                 0x1809,                    // adds r1, r1, r0
                                 0x3801,                    // subs r0, #1
                                 0xD1FA,                    // bne loop
                                 0xE7FE};                   // b .
        code.insert(code.end(), after.begin(), after.end());
        std::vector<u32> words = {0xE28F0001,   // add r0, pc, #1
                                  0xE12FFF10};  // bx r0: to Thumb
        for (u32 word : halfwords_to_words(code)) words.push_back(word);
        return words;
    };
    struct CallCase {
        const char* name;
        StraightCase machine;
        u32 final_pc;
    };
    // At kCallee: calls the code at kCodeVa + 0xBF8, which runs on into the next page.
    // clang-format off
    const std::vector<u32> calling_callee = {
        0xE1A0600E,                                                       // mov r6, lr
        0xEB000000 | (((0xBF8 - 0x404 - 8) >> 2) & 0xFFFFFF),            // bl kCodeVa + 0xBF8
        dp(kAl, 0x4, false, 2, 2, imm(0, 1)),                             // add r2, r2, #1
        0xE12FFF16,                                                       // bx r6
    };
    // clang-format on
    // clang-format off
    const CallCase cases[] = {
        {"ARM to ARM in the next page, back by BX",
         {"", 3, true, kCodeVa, {{kCodeRam, arm_caller}, {kCodeRam + 0x400, arm_callee}}, {}, 0},
         kCodeVa + 20},
        {"ARM through four pages, off the end of one into the next",
         {"", 3, true, kCodeVa,
          {{kCodeRam, arm_caller},
           {kCodeRam + 0x400, calling_callee},
           {kCodeRam + 0xBF8, {dp(kAl, 0x4, false, 2, 2, imm(0, 1)),    // add r2, r2, #1
                               dp(kAl, 0x4, false, 4, 4, imm(0, 1)),    // add r4, r4, #1
                               0xE12FFF1E}}},                           // bx lr (the next page)
          {}, 0},
         kCodeVa + 20},
        {"ARM to Thumb in the same page, back by a pop of r15",
         {"", 3, true, kCodeVa,
          {{kCodeRam, interworking_caller}, {kCodeRam + 0x40, halfwords_to_words({0xB500,     // push {lr}
                                                                                  0x3203,     // adds r2, #3
                                                                                  0xBD00})}}, // pop {pc}
          {{4, (kCodeVa + 0x40) | 1}, {13, kAliasVa + 0x800}}, 0},
         kCodeVa + 24},
        {"ARM to Thumb in the next page, back by BX",
         {"", 3, true, kCodeVa,
          {{kCodeRam, interworking_caller}, {kCodeRam + 0x400, halfwords_to_words({0x3203,    // adds r2, #3
                                                                                   0x4770})}},  // bx lr
          {{4, kCallee | 1}, {13, kAliasVa + 0x800}}, 0},
         kCodeVa + 24},
        {"Thumb to ARM by a BLX pair, back by BX",
         {"", 3, true, kCodeVa,
          {{kCodeRam, thumb_caller(0xE806, {0x46C0})},  // blx callee; nop
           {kCodeRam + 0x18, {0xE2822003,               // callee: add r2, r2, #3
                              0xE12FFF1E}}},            // bx lr
          {}, 0},
         kCodeVa + 0x14},
        {"Thumb to Thumb by a BL pair, a jump by ADD pc, back by MOV pc, lr",
         {"", 3, true, kCodeVa,
          {{kCodeRam, thumb_caller(0xF804, {0x2300,     // bl callee; callee: movs r3, #0
                                            0x467C,     // mov r4, pc
                                            0x449F,     // add pc, r3: over the next
                                            0x3264,     // adds r2, #100
                                            0x3201,     // adds r2, #1
                                            0x3202,     // adds r2, #2
                                            0x46F7})}}, // mov pc, lr
          {}, 0},
         kCodeVa + 0x14},
    };
    // clang-format on
    for (const CallCase& call : cases) {
        const StraightCase& c = call.machine;
        CodeCache cache;
        cache.compile_after(0);
        for (u64 room = 1; room <= 600; room += (room < 40 ? 1 : 23)) {
            SCOPED_TRACE(std::string(call.name) + ", room " + std::to_string(room));
            expect_compiled_like_interpreted(c, cache, room);
        }
        SCOPED_TRACE(call.name);
        Machine finished(c);
        u32 current_pc = 0;
        run_straight(finished.cpu, finished.bus, u64{1} << 20, ~0u, CompilingCheck{&cache, &current_pc});
        EXPECT_EQ(finished.cpu.regs[2], std::string(call.name).starts_with("ARM through") ? 40u : 60u);
        EXPECT_EQ(finished.cpu.regs[15], call.final_pc);
    }
}

// A stop address in the middle of a block ends the run there, in a block entered from its
// start or from a branch.
TEST(StraightRun, CompiledRunsStopAtTheCallersStopAddress) {
    for (const auto& [name, words] : {std::pair{"ARM", arm_program()}, std::pair{"Thumb", thumb_program()}}) {
        const StraightCase c{name, 3, true, kCodeVa, {{kCodeRam, words}}, {}, 0};
        CodeCache cache;
        cache.compile_after(0);
        const u32 size = std::string(name) == "ARM" ? 4 : 2;
        for (u32 stop = kCodeVa + size; stop < kCodeVa + 4 * u32(words.size()); stop += size) {
            SCOPED_TRACE(std::string(name) + " stop " + std::to_string(stop - kCodeVa));
            expect_compiled_like_interpreted(c, cache, u64{1} << 20, stop);
        }
    }
}

// A chain of pages, each a small loop and a branch on to the next, run again and again with a
// code memory so small that its regions are emptied and filled anew many times over: every
// run stays exactly the interpreter's, whatever blocks were dropped in between.
TEST(StraightRun, CompiledRunsStayExactWhileTheCodeMemoryIsReused) {
    // Blocks of a few hundred bytes (more when the handlers lie too far for short calls): enough
    // to fill every region more than once.
    constexpr u32 kPages = 800;
    std::vector<u32> words(kPages * 256, kNop);
    for (u32 p = 0; p < kPages; ++p) {
        const u32 at = kCodeVa + p * 1024;
        u32* page = &words[p * 256];
        page[0] = 0xE3A04003;                      // mov r4, #3
        page[1] = 0xE2811001;                      // loop: add r1, r1, #1
        page[2] = 0xE2544001;                      // subs r4, r4, #1
        page[3] = arm_branch(1, at + 12, at + 4);  // bne loop
        page[4] = p + 1 < kPages ? arm_branch(kAl, at + 16, at + 1024) : kBranchToSelf;
    }
    const StraightCase c{"chain", 3, true, kCodeVa, {{kCodeRam, words}}, {}, 0};
    // Regions with room for a few dozen of these blocks, so that one run through the chain
    // reuses every region: the later runs may find the blocks compiled or compile them again
    // (a block is kept for its page's host bytes, and each machine's memory may lie elsewhere).
    CodeCache cache(kThunkMemorySize + kCodeRegions * (3 * kMostBlockBytes / 2));
    cache.compile_after(0);
    for (const u64 room : {u64{1} << 20, u64{1000}, u64{4321}, u64{1} << 20}) {
        SCOPED_TRACE("room " + std::to_string(room));
        expect_compiled_like_interpreted(c, cache, room);
    }
    EXPECT_GE(cache.regions_emptied(), kCodeRegions) << "every region reused at least once";
    Machine finished(c);
    u32 current_pc = 0;
    run_straight(finished.cpu, finished.bus, u64{1} << 20, ~0u, CompilingCheck{&cache, &current_pc});
    EXPECT_EQ(finished.cpu.regs[1], 3 * kPages);
}

// A multiply, MRS or CLZ into r15 leaves its value as it is, so ARM code may go on at an address
// that is not word-aligned: the fetch reads the word at the aligned address, and r15 reads as
// the misaligned address plus 8. Compiled runs, entered there from the loop or from the block
// of the multiply, must take the same steps.
TEST(StraightRun, CompiledRunsFromAMisalignedAddressTakeTheInterpretersSteps) {
    for (const u32 misalignment : {1u, 2u, 3u}) {
        SCOPED_TRACE("misaligned by " + std::to_string(misalignment));
        // clang-format off
        const StraightCase c{"", 3, true, kCodeVa,
                             {{kCodeRam, {0xE00F0291,     // mul pc, r1, r2
                                          kBranchToSelf, kNop, kNop,
                                          0xE3A00001,     // mov r0, #1
                                          0xE2800002,     // add r0, r0, #2
                                          0xE08F3000,     // add r3, pc, r0
                                          kBranchToSelf}}},
                             {{1, kCodeVa + 0x10 + misalignment}, {2, 1}}, 0};
        // clang-format on
        CodeCache cache;  // the second run finds what the first compiled
        cache.compile_after(0);
        for (int run_number = 0; run_number < 2; ++run_number) {
            SCOPED_TRACE(run_number);
            expect_compiled_like_interpreted(c, cache, u64{1} << 20);
        }
        Machine finished(c);
        u32 current_pc = 0;
        run_straight(finished.cpu, finished.bus, u64{1} << 20, ~0u, CompilingCheck{&cache, &current_pc});
        EXPECT_EQ(finished.cpu.regs[0], 3u);
        EXPECT_EQ(finished.cpu.regs[3], kCodeVa + 0x18 + misalignment + 8 + 3);
    }
}

// An address is compiled only once it has been looked up often enough; until then its steps
// are interpreted, and the run is the same either way.
TEST(StraightRun, OnlyHotCodeIsCompiled) {
    for (const u32 loops : {3u, 200u}) {
        SCOPED_TRACE(std::to_string(loops) + " loops");
        // clang-format off
        const StraightCase c{"loop", 3, true, kCodeVa,
                             {{kCodeRam,
                               {0xE3A04000 | loops,                         // mov r4, #loops
                                0xE2811001,                                 // loop: add r1, r1, #1
                                0xE2544001,                                 // subs r4, r4, #1
                                arm_branch(1, kCodeVa + 12, kCodeVa + 4),   // bne loop
                                kBranchToSelf}}},
                             {}, 0};
        // clang-format on
        CodeCache cache;
        expect_compiled_like_interpreted(c, cache, u64{1} << 20);
        if (loops < kCompileAfter) EXPECT_EQ(cache.blocks_compiled(), 0u);
        else EXPECT_GT(cache.blocks_compiled(), 0u);
    }
}

}  // namespace
}  // namespace arm
