// Fetching on from the page of the previous instruction skips the translation; these cases
// check that nothing that should change what is fetched is missed by that shortcut.
#include <gtest/gtest.h>

#include "arm/mmu.h"
#include "arm/step.h"
#include "mapped_code.h"
#include "test_bus.h"

namespace arm {
namespace {

using namespace test;

constexpr u32 kMovR0_1 = 0xE3A00001;  // mov r0, #1
constexpr u32 kMovR0_2 = 0xE3A00002;  // mov r0, #2
constexpr u32 kNop = 0xE1A00000;      // mov r0, r0
constexpr u32 kPrefetchAbortVector = 0x0C;

// Translation on, domain 0 client, the code section at kCodeVa.
struct MappedCode {
    TestBus bus;
    Cpu cpu{kCodeVa};

    explicit MappedCode(u32 code_section) {
        cpu.ttb = kTtb;
        cpu.domains = 1;
        cpu.control |= kControlMmu;
        cpu.mmu_on = 1;
        map(kCodeVa, code_section);
    }
    void map(u32 va, u32 descriptor) { map_section(bus, va, descriptor); }
    u32 step_once() { return step(cpu, bus, InterruptLines{false, false, false}); }
};

TEST(CodePage, AWordRewrittenInTheCurrentPageIsFetchedAsWritten) {
    MappedCode m(section(kCodeRam, 3));
    m.bus.store<u32>(kCodeRam, kNop);
    m.bus.store<u32>(kCodeRam + 4, kMovR0_1);
    m.step_once();
    // str r1, [r2]: the guest rewrites the next instruction through its own mapping.
    m.bus.store<u32>(kCodeRam + 4, 0xE5821000);
    m.bus.store<u32>(kCodeRam + 8, kMovR0_1);
    m.cpu.regs[1] = kMovR0_2;
    m.cpu.regs[2] = kCodeVa + 8;
    m.step_once();
    m.step_once();
    EXPECT_EQ(m.cpu.regs[0], 2u);
}

TEST(CodePage, ARemappedPageIsSeenOnceAWalkHasEvictedItsSlot) {
    MappedCode m(section(kCodeRam, 3));
    m.bus.store<u32>(kCodeRam, kNop);
    m.bus.store<u32>(kCodeRam + 4, kMovR0_1);
    m.bus.store<u32>(kOtherRam + 4, kMovR0_2);
    m.step_once();
    // The tables change without a TLB operation; a data access 8 MiB away shares the code
    // page's slot, so its walk throws the old translation out and the next fetch walks again.
    m.map(kCodeVa, section(kOtherRam, 3));
    m.map(kCodeVa + 0x800000, section(kCodeRam, 3));
    ASSERT_FALSE(read_u32(m.cpu, m.bus, kCodeVa + 0x800000 + 4).faulted());
    m.step_once();
    EXPECT_EQ(m.cpu.regs[0], 2u);
}

TEST(CodePage, ATranslationCacheFlushForgetsThePage) {
    MappedCode m(section(kCodeRam, 3));
    m.bus.store<u32>(kCodeRam, 0xEE080F17);  // mcr p15, 0, r0, c8, c7, 0: invalidate TLBs
    m.bus.store<u32>(kOtherRam + 4, kMovR0_2);
    m.step_once();
    m.map(kCodeVa, section(kOtherRam, 3));
    m.step_once();
    EXPECT_EQ(m.cpu.regs[0], 2u);
}

// The same page fetched first in Supervisor mode and then in another mode or context.
struct ContextCase {
    const char* name;
    u32 ap;
    void (*change)(Cpu&);
    bool aborts;
};

TEST(CodePage, APageFetchedOnceIsCheckedAgainInANewContext) {
    const ContextCase cases[] = {
        {"user mode, privileged-only page", 1, [](Cpu& c) { c.cpsr = (c.cpsr & ~kModeMask) | kModeUser; }, true},
        {"user mode, user-readable page", 2, [](Cpu& c) { c.cpsr = (c.cpsr & ~kModeMask) | kModeUser; }, false},
        {"system mode, privileged-only page", 1, [](Cpu& c) { c.cpsr = (c.cpsr & ~kModeMask) | kModeSystem; }, false},
        {"user-style access in progress", 1, [](Cpu& c) { c.user_access = 1; }, true},
    };
    for (const ContextCase& c : cases) {
        SCOPED_TRACE(c.name);
        MappedCode m(section(kCodeRam, c.ap));
        m.bus.store<u32>(kCodeRam, kNop);
        m.bus.store<u32>(kCodeRam + 4, kMovR0_1);
        m.step_once();
        c.change(m.cpu);
        m.step_once();
        EXPECT_EQ(m.cpu.exception_counts[kPrefetchAbort], c.aborts ? 1u : 0u);
        EXPECT_EQ(m.cpu.regs[15], c.aborts ? kPrefetchAbortVector : kCodeVa + 8);
    }
}

TEST(CodePage, TranslationSwitchedOffFetchesThePhysicalAddress) {
    MappedCode m(section(kCodeRam, 3));
    m.bus.store<u32>(kCodeRam, kNop);
    m.bus.store<u32>(kCodeRam + 4, kMovR0_1);
    m.step_once();
    m.cpu.mmu_on = 0;
    EXPECT_EQ(m.bus.fetches, 0u);
    m.step_once();
    EXPECT_EQ(m.bus.fetches, 1u) << "untranslated fetches go through the bus";
    EXPECT_EQ(m.cpu.regs[0], 0u) << "nothing is at physical 0xC0000004";
}

}  // namespace
}  // namespace arm
