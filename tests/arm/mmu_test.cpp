/*
 * Checks how virtual addresses become physical ones, which fault status a refused access gets, and
 * when cached translations are used or dropped. Some tests call the access functions directly,
 * while others put instruction words in memory and run them through step, so that the abort state
 * of the processor can be examined as well. The bus keeps a list of the calls made to it, and its
 * length tells a table walk from a cache hit, because mapped RAM is reached without a bus call.
 * Memory prepared or inspected with the store and load helpers does not enter that list.
 * Descriptors have to be in place before the first access to their address, since a walk reads
 * them from the same memory.
 */
#include <gtest/gtest.h>

#include "arm/mmu.h"
#include "arm_machine.h"

namespace arm {
namespace {

using test::kCodeAddress;
using test::kDataAddress;
using test::Machine;
using test::TestBus;

constexpr u32 kTtb = 0xA0004000;
// The low 12 bits are zero, so the same address survives the masks of both coarse (1 KiB aligned)
// and fine (4 KiB aligned).
constexpr u32 kSecondLevel = 0xA0008000;  // room for second-level tables

// Packs the access permission into bits 11-10, the domain into bits 8-5 and type 2 into the low
// bits: section(0x50000000, 2, 3) gives 0x50000C42. Address bits below 1 MiB are masked off so
// they cannot spill into those fields.
constexpr u32 section(u32 physical, u32 domain, u32 ap) {
    return (physical & 0xFFF00000) | (ap << 10) | (domain << 5) | 2;
}
// Type 1 points to a table of 256 entries, one per 4 KiB. No permission goes in here; it comes
// from the second-level descriptor, while the domain stays at the first level.
constexpr u32 coarse(u32 table, u32 domain) { return (table & 0xFFFFFC00) | (domain << 5) | 1; }
// Type 3 points to a table of 1024 entries, one per 1 KiB, hence the larger alignment.
constexpr u32 fine(u32 table, u32 domain) { return (table & 0xFFFFF000) | (domain << 5) | 3; }
// One two-bit permission for each quarter of a page, ap0 for the lowest addresses. subpage_aps(3,
// 3, 3, 0) gives 0x3F0, which closes just the top quarter.
constexpr u32 subpage_aps(u32 ap0, u32 ap1, u32 ap2, u32 ap3) {
    return (ap0 << 4) | (ap1 << 6) | (ap2 << 8) | (ap3 << 10);
}

// A processor with translation already on and no descriptors written, so an access to an address
// the test has not mapped faults. The state is set directly instead of through a coprocessor
// write, which avoids the delayed switch that SwitchMachine exercises.
struct Mapped {
    TestBus bus;
    Cpu cpu{kCodeAddress};

    Mapped() {
        cpu.ttb = kTtb;
        cpu.domains = 0x55555555;  // every domain client
        cpu.mmu_on = 1;
        cpu.control |= kControlMmu;
    }
    // The table has one word per MiB: va 0xC0000000 selects entry 0xC00, at kTtb + 0x3000. This
    // does not empty the translation cache, so a descriptor changed after its page was accessed
    // would not take effect by itself.
    void first_level(u32 va, u32 descriptor) { bus.store<u32>(kTtb + (va >> 20) * 4, descriptor); }
    std::size_t bus_calls() const { return bus.calls.size(); }
};

// Even a RAM address produces a bus call here, in contrast to the mapped case below.
TEST(Mmu, TranslationOffGoesThroughTheBus) {
    Machine m;
    m.bus.store<u32>(0xA0000000, 0x12345678);
    const Loaded loaded = read_u32(m.cpu, m.bus, 0xA0000000);
    EXPECT_FALSE(loaded.faulted());
    EXPECT_EQ(loaded.value, 0x12345678u);
    ASSERT_EQ(m.bus.calls.size(), 1u);
    EXPECT_EQ(m.bus.calls[0].address, 0xA0000000u);
    EXPECT_EQ(m.bus.calls[0].size, 4u);
}

TEST(Mmu, SectionInRamIsReadDirectlyAndCached) {
    Mapped m;
    m.first_level(0xC0000000, section(0xA0000000, 0, 3));
    m.bus.store<u32>(0xA0000404, 0xFEEDBEEF);
    EXPECT_EQ(read_u32(m.cpu, m.bus, 0xC0000404).value, 0xFEEDBEEFu);
    EXPECT_EQ(m.bus_calls(), 1u) << "only the descriptor read";
    // The cache is indexed by the low 13 bits of the 1 KiB page number. Page 0x300001 lands in
    // entry 1, and the full page number is kept as the tag.
    const TlbEntry& entry = (*m.cpu.tlb)[(0xC0000404u >> 10) & 0x1FFF];
    EXPECT_EQ(entry.tag, 0xC0000404u >> 10);
    // The offset is that of the 1 KiB page from the start of RAM, not of the accessed word, so
    // 0xC0000408 below hits the same entry.
    EXPECT_EQ(entry.ram_offset, 0x400u);
    EXPECT_EQ(entry.section, 1u);
    EXPECT_EQ(read_u32(m.cpu, m.bus, 0xC0000408).value, 0u);
    EXPECT_EQ(m.bus_calls(), 1u) << "a hit reads no descriptor";
    EXPECT_FALSE(write_u32(m.cpu, m.bus, 0xC0000408, 7).faulted());
    EXPECT_EQ(m.bus.load<u32>(0xA0000408), 7u);
    EXPECT_EQ(m.bus_calls(), 1u);
}

// The first call is the descriptor read and the second the access itself, with its physical
// address and its own width.
TEST(Mmu, PagesOutsideRamUseTheBus) {
    Mapped m;
    m.first_level(0x40000000, section(0x00000000, 0, 3));
    m.bus.store<u16>(0x8000, 0xBEEF);
    EXPECT_EQ(read_u16(m.cpu, m.bus, 0x40008000).value, 0xBEEFu);
    ASSERT_EQ(m.bus_calls(), 2u);
    EXPECT_EQ(m.bus.calls[1].address, 0x8000u);
    EXPECT_EQ(m.bus.calls[1].size, 2u);
}

// With translation off the bus sees the relocated address directly. 0x00010000 lies below
// 0x02000000 and gets the process id added; 0x02010000 lies above and passes unchanged.
TEST(Mmu, FcseRelocatesTheLowThirtyTwoMegabytes) {
    Machine m;
    m.cpu.process_id = 0x06000000;
    read_u32(m.cpu, m.bus, 0x00010000);
    read_u32(m.cpu, m.bus, 0x02010000);
    ASSERT_EQ(m.bus.calls.size(), 2u);
    EXPECT_EQ(m.bus.calls[0].address, 0x06010000u);
    EXPECT_EQ(m.bus.calls[1].address, 0x02010000u);
}

// A fault status carries the cause in its low four bits and the domain above them: 0x2F is cause
// 0xF (page permission) in domain 2. An empty first-level entry names no domain, so its status is
// plain 5. In the domain register, domain 2 occupies bits 5-4: 0x55555545 clears them to no access
// and 0x55555575 sets them to manager.
TEST(Mmu, WalkOutcomes) {
    struct Case {
        const char* name;
        u32 first;     // descriptor for va 0x30000000 (domain 2 unless stated)
        u32 second;    // descriptor written at the second-level slot (when a table)
        u32 domains;   // domain access register
        u32 status;    // expected fault status, 0 for success
        u32 physical;  // expected physical address of va 0x30012C44
    };
    // Chosen so that the page sizes give different results: the offset is 0x12C44 in a section,
    // 0x2C44 in a large page, 0xC44 in a small page and 0x44 in a tiny one. Offset 0xC44 also
    // falls in quarter 3 of a small page, the one the subpage case closes.
    constexpr u32 va = 0x30012C44;
    const u32 client = 0x55555555;
    const Case cases[] = {
        {"no first level", 0, 0, client, 0x5, 0},
        {"section", section(0x50000000, 2, 3), 0, client, 0, 0x50012C44},
        {"section, no access domain", section(0x50000000, 2, 3), 0, 0x55555545, 0x29, 0},
        {"coarse, no access domain", coarse(kSecondLevel, 2), 0, 0x55555545, 0x2B, 0},
        {"coarse, no second level", coarse(kSecondLevel, 2), 0, client, 0x27, 0},
        {"coarse, large page", coarse(kSecondLevel, 2), 0x60000001 | subpage_aps(3, 3, 3, 3), client, 0, 0x60002C44},
        {"coarse, small page", coarse(kSecondLevel, 2), 0x60000002 | subpage_aps(3, 3, 3, 3), client, 0, 0x60000C44},
        // In a coarse table type 3 is the XScale's extended small page: 4 KiB, one AP for all
        // of it, bits 9-6 (cache attributes) ignored; only a fine table holds tiny pages.
        {"coarse, extended small page", coarse(kSecondLevel, 2), 0x60000003 | (3 << 4) | (0xF << 6), client, 0,
         0x60000C44},
        {"coarse, extended small page, upper quarter", coarse(kSecondLevel, 2), 0x60005003 | (3 << 4), client, 0,
         0x60005C44},
        {"coarse, extended small page without access", coarse(kSecondLevel, 2), 0x60000003 | (0 << 4), client, 0x2F, 0},
        {"fine, tiny page", fine(kSecondLevel, 2), 0x60000C03 | (3 << 4), client, 0, 0x60000C44},
        {"fine, small page", fine(kSecondLevel, 2), 0x60000002 | subpage_aps(3, 3, 3, 3), client, 0, 0x60000C44},
        {"small page, subpage 3 without access", coarse(kSecondLevel, 2), 0x60000002 | subpage_aps(3, 3, 3, 0), client,
         0x2F, 0},
        {"manager ignores ap", section(0x50000000, 2, 0), 0, 0x55555575, 0, 0x50012C44},
    };
    for (const Case& c : cases) {
        Mapped m;
        m.cpu.domains = c.domains;
        m.first_level(va, c.first);
        const bool fine_table = (c.first & 3) == 3;
        // The index is 0x4B in a fine table and 0x12 in a coarse one. Only the slot this address
        // selects is filled, so a walk that used the wrong index would find an empty entry.
        const u32 slot = fine_table ? ((va >> 10) & 0x3FF) * 4 : ((va >> 12) & 0xFF) * 4;
        m.bus.store<u32>(kSecondLevel + slot, c.second);
        const Translation t = translate_ram(m.cpu, m.bus, va, AccessKind::Read, false, true);
        EXPECT_EQ(t.status, c.status) << c.name;
        if (c.status == 0) {
            EXPECT_EQ(t.address, c.physical) << c.name;
        } else {
            // A failed translation hands back the virtual address, which is what the fault address
            // register needs.
            EXPECT_EQ(t.address, va) << c.name;
        }
    }
}

// The second-level slot is left empty, so a walk that read it first would report 7 (page
// translation) instead of 0xB, and would make a second bus call.
TEST(Mmu, DomainFaultOfATableComesBeforeTheSecondLevelRead) {
    Mapped m;
    m.cpu.domains = 0;
    m.first_level(0x30000000, coarse(kSecondLevel, 0));
    EXPECT_EQ(translate_ram(m.cpu, m.bus, 0x30000000, AccessKind::Read, true, true).status, 0xBu);
    EXPECT_EQ(m.bus_calls(), 1u);
}

TEST(Mmu, ClientPermissionsByAccessBits) {
    struct Case {
        u32 ap;
        bool system;
        bool rom;
        u8 allowed;
    };
    // The system and rom flags are varied for access permission 0 alone: system opens reads to
    // privileged modes, rom to User mode too, and neither opens writes.
    const Case cases[] = {
        {0, true, false, kAllowPrivRead},
        {0, true, true, kAllowPrivRead | kAllowUserRead},
        {0, false, false, 0},
        {0, false, true, kAllowPrivRead | kAllowUserRead},
        {1, false, false, kAllowPrivRead | kAllowPrivWrite},
        {2, false, false, kAllowPrivRead | kAllowPrivWrite | kAllowUserRead},
        {3, false, false, 0xF},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(client_permissions(c.ap, c.system, c.rom), c.allowed) << c.ap << c.system << c.rom;
    }
}

// Permission 2 lets User mode read but not write. The read leaves the page cached, and the
// supervisor write that follows must still succeed, so the verdict has to depend on the current
// mode and not on the one that filled the entry.
TEST(Mmu, UserWriteToReadOnlyPage) {
    Mapped m;
    m.first_level(0x30000000, coarse(kSecondLevel, 3));
    m.bus.store<u32>(kSecondLevel, 0xA0100002 | subpage_aps(2, 2, 2, 2));
    m.cpu.set_mode(kModeUser);
    const Stored user = write_u32(m.cpu, m.bus, 0x30000010, 1);
    EXPECT_EQ(user.status, 0x3Fu);
    EXPECT_EQ(user.address, 0x30000010u);
    EXPECT_FALSE(read_u32(m.cpu, m.bus, 0x30000010).faulted());

    m.cpu.set_mode(kModeSupervisor);
    EXPECT_FALSE(write_u32(m.cpu, m.bus, 0x30000010, 1).faulted());
    EXPECT_EQ(m.bus.load<u32>(0xA0100010), 1u);
}

// Runs code at virtual = physical low memory with translation on.
struct MappedMachine : Mapped {
    // The low MiB is mapped onto itself for code, in domain 0. The data page sits in domain 1 with
    // permission 2, so tests can close it without losing the code.
    MappedMachine() {
        first_level(0x00000000, section(0x00000000, 0, 3));
        first_level(0x30000000, coarse(kSecondLevel, 1));
        bus.store<u32>(kSecondLevel, 0xA0100002 | subpage_aps(2, 2, 2, 2));
    }
    // Stores the word at the program counter taken as a physical address, which works while the
    // counter stays in the identity-mapped MiB. Successive calls follow the counter as it
    // advances.
    u32 exec(u32 word) {
        bus.store<u32>(cpu.regs[15], word);
        return step(cpu, bus, InterruptLines{false, false, false});
    }
};

// The strt form is checked as a User access although the processor is in Supervisor mode, and
// permission 2 refuses it. The plain str on a fresh machine reaches the same address and succeeds,
// which pins the difference on the instruction form.
TEST(Mmu, StrtInSupervisorChecksUserPermissions) {
    MappedMachine m;
    m.cpu.regs[0] = 5;
    m.cpu.regs[1] = 0x30000010;
    EXPECT_EQ(m.exec(0xE4A10004), 3u);  // strt r0, [r1], #4
    EXPECT_EQ(m.cpu.mode(), kModeAbort);
    EXPECT_EQ(m.cpu.fault_status, 0x1Fu);
    EXPECT_EQ(m.cpu.fault_address, 0x30000010u);
    EXPECT_EQ(m.cpu.regs[14], kCodeAddress + 8);
    // The override must end with the instruction even when it aborts, or later supervisor accesses
    // would be checked as User ones.
    EXPECT_FALSE(m.cpu.user_access);
    ASSERT_EQ(m.cpu.aborts_seen.size(), 1u);
    EXPECT_EQ(m.cpu.aborts_seen[0], (AbortSeen{kCodeAddress, 0x30000010, 0x1F, kModeSupervisor}));

    MappedMachine n;
    n.cpu.regs[0] = 5;
    n.cpu.regs[1] = 0x30000010;
    EXPECT_EQ(n.exec(0xE5810000), 2u);  // str r0, [r1]
    EXPECT_EQ(n.bus.load<u32>(0xA0100010), 5u);
}

TEST(Mmu, DomainWriteEmptiesTheCacheSoNoAccessFaults) {
    MappedMachine m;
    m.cpu.regs[1] = 0x30000010;
    m.exec(0xE5910000);  // ldr r0, [r1]: fills the cache
    EXPECT_EQ(m.cpu.mode(), kModeSupervisor);
    // Domain 1 occupies bits 3-2, cleared here, while domain 0 stays client so that the code can
    // still be fetched.
    m.cpu.regs[0] = 0x55555551;  // domain 1: no access
    m.exec(0xEE030F10);          // mcr p15, 0, r0, c3, c0, 0
    m.exec(0xE5910000);
    EXPECT_EQ(m.cpu.mode(), kModeAbort);
    EXPECT_EQ(m.cpu.fault_status, 0x1Bu);
}

// Nothing is mapped yet, so status 1 instead of 5 shows that alignment is tested before the walk.
// The refused accesses must also leave no trace: no watch hit, no cache entry and no bus call.
TEST(Mmu, AlignmentFaultComesFirst) {
    Mapped m;
    m.cpu.control |= kControlAlign;
    m.cpu.watch = std::pair<u32, u32>{0x30000000, 0x30001000};
    const Loaded half = read_u16(m.cpu, m.bus, 0x30000011);
    EXPECT_EQ(half.status, 1u);
    EXPECT_EQ(half.address, 0x30000011u);
    EXPECT_EQ(write_u32(m.cpu, m.bus, 0x30000012, 0).status, 1u);
    EXPECT_TRUE(m.cpu.watch_hits.empty());
    EXPECT_EQ((*m.cpu.tlb)[(0x30000011u >> 10) & 0x1FFF].tag, kInvalidTag);
    EXPECT_TRUE(m.bus.calls.empty());
    // LDM-style reads never check alignment.
    m.first_level(0x30000000, section(0xA0000000, 0, 3));
    EXPECT_FALSE(read_u32_aligned(m.cpu, m.bus, 0x30000012).faulted());
}

TEST(Mmu, UnalignedAccessesWithoutCheckingAlignDown) {
    Machine m;
    m.bus.store<u32>(kDataAddress, 0x44332211);
    EXPECT_EQ(read_u16(m.cpu, m.bus, kDataAddress + 1).value, 0x2211u);
    // An unaligned word load reads the aligned word and rotates it right by 8 bits per byte of
    // offset: 24 bits turn 0x44332211 into 0x33221144. The aligned variant skips the rotation, and
    // stores never rotate their value.
    EXPECT_EQ(read_u32(m.cpu, m.bus, kDataAddress + 3).value, 0x33221144u);
    EXPECT_EQ(read_u32_aligned(m.cpu, m.bus, kDataAddress + 3).value, 0x44332211u);
    write_u32(m.cpu, m.bus, kDataAddress + 6, 0xAABBCCDD);
    EXPECT_EQ(m.bus.load<u32>(kDataAddress + 4), 0xAABBCCDDu);
    write_u16(m.cpu, m.bus, kDataAddress + 9, 0x1234);
    EXPECT_EQ(m.bus.load<u16>(kDataAddress + 8), 0x1234u);
}

// With 8192 entries of 1 KiB the index repeats after 8 MiB: page numbers 0x300000 and 0x302000
// both select entry 0, and the tag tells them apart.
TEST(Mmu, PagesEightMegabytesApartEvictEachOther) {
    Mapped m;
    m.first_level(0xC0000000, section(0xA0000000, 0, 3));
    m.first_level(0xC0800000, section(0xA0100000, 0, 3));
    read_u32(m.cpu, m.bus, 0xC0000000);
    read_u32(m.cpu, m.bus, 0xC0800000);
    read_u32(m.cpu, m.bus, 0xC0000000);
    EXPECT_EQ(m.bus_calls(), 3u) << "every access walked the tables again";
    EXPECT_EQ((*m.cpu.tlb)[0].tag, 0xC0000000u >> 10);
}

// Emptying the cache rewrites only the entries filled since it was last emptied; every one of
// them, however many, must come back invalid, and the next access walks the tables again.
TEST(Mmu, EmptyingTheCacheInvalidatesEveryFilledEntry) {
    for (const u32 pages : {1u, 100u, kTlbEntries}) {
        SCOPED_TRACE(pages);
        Mapped m;
        // Eight sections cover 8192 pages of 1 KiB, enough to reach every index. They may share
        // one MiB of RAM because entries are tagged by virtual page.
        for (u32 mb = 0; mb < 8; ++mb) m.first_level(0xC0000000 + (mb << 20), section(0xA0000000, 0, 3));
        for (u32 page = 0; page < pages; ++page) read_u32(m.cpu, m.bus, 0xC0000000 + page * 1024);
        // Pages of one section are cached separately, so each first access costs its own
        // descriptor read.
        EXPECT_EQ(m.bus_calls(), pages);
        // Emptying takes two steps: the request, and then the call that carries it out.
        m.cpu.request_tlb_flush();
        flush_tlb_if_pending(m.cpu);
        const TlbEntry invalid{};
        for (const TlbEntry& entry : *m.cpu.tlb) {
            ASSERT_EQ(entry.tag, invalid.tag);
            ASSERT_EQ(entry.page, invalid.page);
            ASSERT_EQ(entry.ram_offset, invalid.ram_offset);
            ASSERT_EQ(entry.allowed, invalid.allowed);
            ASSERT_EQ(entry.ram_modes, invalid.ram_modes);
            ASSERT_EQ(entry.section, invalid.section);
        }
        read_u32(m.cpu, m.bus, 0xC0000000);
        EXPECT_EQ(m.bus_calls(), pages + 1) << "the first page walked again";
    }
}

// The entry keeps the domain and the fact that it came from a section, giving 0x5D without another
// walk. Had the domain register been consulted, its new value would have produced a domain fault.
// Setting the field directly skips the flush that an mcr to that register causes.
TEST(Mmu, PermissionFaultOnACacheHitUsesTheEntrysDomain) {
    Mapped m;
    m.first_level(0xC0000000, section(0xA0000000, 5, 2));
    m.cpu.set_mode(kModeUser);
    EXPECT_FALSE(read_u32(m.cpu, m.bus, 0xC0000000).faulted());
    m.cpu.domains = 0;  // not consulted on a hit
    const Stored stored = write_u32(m.cpu, m.bus, 0xC0000000, 1);
    EXPECT_EQ(stored.status, 0x5Du);
    EXPECT_EQ(m.bus_calls(), 1u);
}

TEST(Mmu, WatchRecordsAlignedAccessesUpToTheLimit) {
    Machine m;
    // The field holds the start and an exclusive end, so the read at offset 8 is outside.
    m.cpu.watch = std::pair<u32, u32>{kDataAddress, kDataAddress + 8};
    m.cpu.process_id = 0x02000000;
    m.cpu.regs[15] = 0x1238;
    read_u16(m.cpu, m.bus, kDataAddress + 3);
    write_u8(m.cpu, m.bus, kDataAddress + 7, 1);
    read_u32(m.cpu, m.bus, kDataAddress + 8);  // outside
    ASSERT_EQ(m.cpu.watch_hits.size(), 2u);
    // The halfword read at offset 3 is recorded at offset 2, the address it really uses, together
    // with the program counter and process id.
    EXPECT_EQ(m.cpu.watch_hits[0], (WatchHit{kDataAddress + 2, 0x1238, 0x02000000, kWatchRead}));
    EXPECT_EQ(m.cpu.watch_hits[1], (WatchHit{kDataAddress + 7, 0x1238, 0x02000000, kWatchWrite}));
    for (int i = 0; i < 100; ++i) read_u8(m.cpu, m.bus, kDataAddress);
    EXPECT_EQ(m.cpu.watch_hits.size(), kWatchHitsLimit);
}

TEST(Mmu, WatchedRangeMayWrapPastTheTop) {
    // The constructor takes a start and a length, unlike the watch field, which holds an end.
    // 0xFFFFFFF0 plus 0x20 wraps to 0x10, so 0xC is watched and 0x10 is not.
    Cpu cpu(0, std::pair<u32, u32>{0xFFFFFFF0, 0x20});
    EXPECT_TRUE(cpu.watched(0xFFFFFFF0));
    EXPECT_TRUE(cpu.watched(0x0000000C));
    EXPECT_FALSE(cpu.watched(0x00000010));
    EXPECT_FALSE(cpu.watched(0xFFFFFFEC));
    Cpu plain(0, std::pair<u32, u32>{0x1000, 0x10});
    EXPECT_TRUE(plain.watched(0x100C));
    EXPECT_FALSE(plain.watched(0x1010));
    EXPECT_FALSE(plain.watched(0xFFC));
}

// A mapped section at 0x30000000 (RAM 0xA0100000) followed by an unmapped one, and a section
// at 0x40000000 that User mode may only read.
struct FaultMachine : Mapped {
    static constexpr u32 kEdge = 0x30100000;  // first unmapped address
    FaultMachine() {
        first_level(0x00000000, section(0x00000000, 0, 3));
        first_level(0x30000000, section(0xA0100000, 0, 3));
        first_level(0x40000000, section(0xA0200000, 0, 2));
        // 0xA01FFFFC backs kEdge - 4, the last mapped word. A two-word access starting there
        // succeeds on the first word and faults on the second.
        bus.store<u32>(0xA01FFFFC, 0x1111);
    }
    u32 exec(u32 word) {
        bus.store<u32>(cpu.regs[15], word);
        return step(cpu, bus, InterruptLines{false, false, false});
    }
};

TEST(MmuFaults, PartialEffectsOfInstructionsThatAbort) {
    struct Case {
        const char* name;
        u32 word;
        u32 want_r1, want_r2, want_r3;
        u32 want_word;  // at 0xA01FFFFC afterwards
    };
    // r0 = r1 = kEdge - 4 (base registers), r2 = 0x22, r3 = 0x33 before each instruction.
    const Case cases[] = {
        {"ldmia r0!, {r1, r2}: the first load stays", 0xE8B00006, 0x1111, 0x22, 0x33, 0x1111},
        {"stmia r0!, {r2, r3}: the first store stays", 0xE8A0000C, FaultMachine::kEdge - 4, 0x22, 0x33, 0x22},
        {"ldrd r2, [r1]: nothing loaded", 0xE1C120D0, FaultMachine::kEdge - 4, 0x22, 0x33, 0x1111},
        {"strd r2, [r1]: the first word stays", 0xE1C120F0, FaultMachine::kEdge - 4, 0x22, 0x33, 0x22},
    };
    for (const Case& c : cases) {
        FaultMachine m;
        m.cpu.regs[0] = m.cpu.regs[1] = FaultMachine::kEdge - 4;
        m.cpu.regs[2] = 0x22;
        m.cpu.regs[3] = 0x33;
        EXPECT_EQ(m.exec(c.word), 3u) << c.name;
        EXPECT_EQ(m.cpu.mode(), kModeAbort) << c.name;
        EXPECT_EQ(m.cpu.fault_status, 5u) << c.name;
        EXPECT_EQ(m.cpu.fault_address, FaultMachine::kEdge) << c.name;
        EXPECT_EQ(m.cpu.regs[14], kCodeAddress + 8) << c.name;
        // The link register is banked, so it had to be checked above, before leaving Abort mode.
        m.cpu.set_mode(kModeSupervisor);
        EXPECT_EQ(m.cpu.regs[0], FaultMachine::kEdge - 4) << c.name << ": no write-back";
        EXPECT_EQ(m.cpu.regs[1], c.want_r1) << c.name;
        EXPECT_EQ(m.cpu.regs[2], c.want_r2) << c.name;
        EXPECT_EQ(m.cpu.regs[3], c.want_r3) << c.name;
        EXPECT_EQ(m.bus.load<u32>(0xA01FFFFC), c.want_word) << c.name;
    }
}

// User mode may read this section but not write it, so the load half of the swap is permitted and
// the store half faults. Neither memory nor the destination register may show a partial result.
TEST(MmuFaults, SwapIntoAReadOnlyPageWritesNothing) {
    FaultMachine m;
    m.bus.store<u32>(0xA0200000, 0x5A5A);
    m.cpu.set_mode(kModeUser);
    m.cpu.cpsr = kModeUser;
    m.cpu.regs[0] = 0x77;
    m.cpu.regs[1] = 0x99;
    m.cpu.regs[2] = 0x40000000;
    EXPECT_EQ(m.exec(0xE1020091), 3u);  // swp r0, r1, [r2]
    EXPECT_EQ(m.cpu.mode(), kModeAbort);
    EXPECT_EQ(m.cpu.fault_status, 0x0Du);
    EXPECT_EQ(m.bus.load<u32>(0xA0200000), 0x5A5Au);
    m.cpu.set_mode(kModeUser);
    EXPECT_EQ(m.cpu.regs[0], 0x77u);
}

// Virtual low memory maps to RAM once translation is on; code there is distinguishable.
struct SwitchMachine : Mapped {
    static constexpr u32 kNop = 0xE1A00000;        // mov r0, r0
    static constexpr u32 kIncrement = 0xE2855001;  // add r5, r5, #1
    // Undoes the switch that Mapped made, then fills the same virtual addresses with two programs:
    // no-ops in untranslated memory and increments in the RAM they map to. Register 5 therefore
    // counts the instructions fetched through translation.
    SwitchMachine() {
        cpu.mmu_on = 0;
        cpu.control &= ~kControlMmu;
        first_level(0x00000000, section(0xA0000000, 0, 3));
        for (u32 i = 0; i < 0x400; i += 4) {
            bus.store<u32>(kCodeAddress + i, kNop);
            bus.store<u32>(0xA0000000 + kCodeAddress + i, kIncrement);
        }
        cpu.regs[0] = kInitialControl | kControlMmu;
        // Has to follow the loop, which would otherwise overwrite it with a no-op.
        bus.store<u32>(kCodeAddress, 0xEE010F10);  // mcr p15, 0, r0, c1, c0, 0
    }
    void run(int steps) {
        for (int i = 0; i < steps; ++i) {
            step(cpu, bus, InterruptLines{false, false, false});
        }
    }
};

TEST(MmuSwitch, EighthInstructionAfterTheWriteIsTranslated) {
    SwitchMachine m;
    // One step for the mcr and seven for the untranslated no-ops. By then the switch is complete,
    // and the next fetch is the first to find an increment.
    m.run(1 + 7);
    EXPECT_EQ(m.cpu.regs[5], 0u);
    EXPECT_TRUE(m.cpu.mmu_on);
    EXPECT_FALSE(m.cpu.mmu_switch_pending);
    m.run(1);
    EXPECT_EQ(m.cpu.regs[5], 1u);
}

TEST(MmuSwitch, ABranchCompletesTheSwitch) {
    SwitchMachine m;
    // The offset 0x3E words is 0xF8 bytes, counted from the instruction's address plus 8, so the
    // branch at offset 4 goes to offset 0x104.
    m.bus.store<u32>(kCodeAddress + 4, 0xEA00003E);  // b +0x100
    m.run(2);
    EXPECT_TRUE(m.cpu.mmu_on);
    EXPECT_EQ(m.cpu.regs[15], kCodeAddress + 0x104);
    m.run(1);
    EXPECT_EQ(m.cpu.regs[5], 1u);
}

// The failed fetch reports through prefetch_status and leaves a link of the address plus 4, where
// data aborts leave plus 8. No instruction word is fetched, and execution continues at vector
// 0x0C.
TEST(MmuSwitch, TranslationFaultOnFetchIsAPrefetchAbort) {
    Mapped m;
    m.cpu.regs[15] = 0x00400000;  // no first-level descriptor
    EXPECT_EQ(step(m.cpu, m.bus, InterruptLines{false, false, false}), 3u);
    EXPECT_EQ(m.cpu.mode(), kModeAbort);
    EXPECT_EQ(m.cpu.prefetch_status, 5u);
    EXPECT_EQ(m.cpu.regs[14], 0x00400004u);
    EXPECT_EQ(m.cpu.regs[15], 0x0Cu);
    EXPECT_EQ(m.cpu.exception_counts[kPrefetchAbort], 1u);
    EXPECT_EQ(m.bus.fetches, 0u);
}

}  // namespace
}  // namespace arm
