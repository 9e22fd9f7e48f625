// Loads and stores whose page is in the translation cache are done straight on RAM by the
// instruction handlers; every other access takes the whole memory path. A watched range
// anywhere sends every access down the whole path, so each instruction below runs once each
// way on the same machine and must leave the same registers, flags and memory.
#include <gtest/gtest.h>

#include <vector>

#include "arm/step.h"
#include "mapped_code.h"
#include "test_bus.h"

namespace arm {
namespace {

using namespace test;

constexpr u32 kDataVa = 0xD0100000;  // its cache slot is not the code's
constexpr u32 kDataRam = kOtherRam;
constexpr u32 kDataBytes = 0x400;  // one page of the translation cache

struct TransferCase {
    const char* name;
    bool thumb;
    u32 insn;
};

struct Machine {
    TestBus bus;
    Cpu cpu{kCodeVa};

    Machine(const TransferCase& c, bool whole_path, u32 data_ap = 3)
        : cpu(kCodeVa, whole_path ? std::optional<std::pair<u32, u32>>({0x10, 4}) : std::nullopt) {
        cpu.ttb = kTtb;
        cpu.domains = 1;
        cpu.control |= kControlMmu;
        cpu.mmu_on = 1;
        map(kCodeVa, section(kCodeRam, 3));
        map(kDataVa, section(kDataRam, data_ap));
        if (c.thumb) {
            cpu.cpsr |= kFlagT;
            bus.store<u16>(kCodeRam, u16(c.insn));
        } else {
            bus.store<u32>(kCodeRam, c.insn);
        }
        bus.store<u32>(kCodeRam + 8, 0x5A5A0001);  // for PC-relative loads
        for (u32 offset = 0; offset < kDataBytes; offset += 4)
            bus.store<u32>(kDataRam + offset, 0x10203040u + offset * 0x01010101u);
        bus.store<u32>(kDataRam + 0x100, kCodeVa + 0x41);  // a Thumb address, for loads into pc
        for (u32 r = 0; r < 13; ++r) cpu.regs[r] = 0x1000 * r + r;
        cpu.regs[1] = kDataVa + 0x100;
        cpu.regs[2] = 0x11223344;
        cpu.regs[3] = 8;
        cpu.regs[6] = 1;
        cpu.regs[13] = kDataVa + 0x200;
        cpu.regs[14] = kCodeVa + 0x81;
        // The data page's translation is cached, as it is once a program has touched it
        // (whether or not the access was allowed).
        (void)read_u32(cpu, bus, kDataVa);
        cpu.fault_status = 0;
        cpu.fault_address = 0;
    }
    void map(u32 va, u32 descriptor) { map_section(bus, va, descriptor); }
    std::vector<u8> data() const {
        return std::vector<u8>(bus.ram_bytes.get() + (kDataRam - kRamBase),
                               bus.ram_bytes.get() + (kDataRam - kRamBase) + kDataBytes);
    }
};

void step_both_and_compare(Machine& ram, Machine& whole) {
    const u32 ram_cost = step(ram.cpu, ram.bus, InterruptLines{false, false, false});
    const u32 whole_cost = step(whole.cpu, whole.bus, InterruptLines{false, false, false});
    EXPECT_EQ(ram_cost, whole_cost);
    EXPECT_EQ(ram.cpu.regs, whole.cpu.regs);
    EXPECT_EQ(ram.cpu.cpsr, whole.cpu.cpsr);
    EXPECT_EQ(ram.cpu.banked_sp_lr[kBankUser].r13, whole.cpu.banked_sp_lr[kBankUser].r13);
    EXPECT_EQ(ram.cpu.exception_counts, whole.cpu.exception_counts);
    EXPECT_EQ(ram.data(), whole.data());
    EXPECT_TRUE(whole.cpu.watch_hits.empty());
}

TEST(RamPath, TransfersStraightOnRamMatchTheWholePath) {
    const TransferCase cases[] = {
        {"ldr r0, [r1]", false, 0xE5910000},
        {"ldr r0, [r1, #4]!", false, 0xE5B10004},
        {"ldr r0, [r1], #4", false, 0xE4910004},
        {"ldr r0, [r1, -r3, lsl #1]", false, 0xE7110083},
        {"ldrb r0, [r1, #3]", false, 0xE5D10003},
        {"ldr r1, [r1, #4]! (the load wins over the write-back)", false, 0xE5B11004},
        {"ldr pc, [r1] (to Thumb)", false, 0xE591F000},
        {"ldr r0, [r1, #2] (unaligned: rotated)", false, 0xE5910002},
        {"str r2, [r1, #-4]!", false, 0xE5212004},
        {"strb r2, [r1], #1", false, 0xE4C12001},
        {"str r1, [r1, #4]! (the old base is stored)", false, 0xE5A11004},
        {"str pc, [r1]", false, 0xE581F000},
        {"ldrt r0, [r1] (User permissions)", false, 0xE4B10000},
        {"ldr r0, [pc, #4]! (write-back into pc)", false, 0xE5BF0004},
        {"ldmia pc!, {r0} (write-back into pc)", false, 0xE8BF0001},
        {"ldmia r1!, {r0, r2, r4}", false, 0xE8B10015},
        {"ldmdb r1, {r0-r3}", false, 0xE911000F},
        {"ldmia r1!, {r1, r2} (base loaded, no write-back)", false, 0xE8B10006},
        {"ldmia r1, {r0, pc} (to Thumb)", false, 0xE8918001},
        {"stmdb r1!, {r0, r2, lr}", false, 0xE9214005},
        {"stmib r1, {r1, r2}", false, 0xE9810006},
        {"stmia r1!, {r1, pc}", false, 0xE8A18002},
        {"stmia r1, {r0}^ (User bank)", false, 0xE8C10001},
        {"stmdb r1!, {r0, r2-r12, lr, pc} (pc stored last)", false, 0xE921DFFD},
        {"ldmia r1, {r0, r2-r12, lr, pc} (pc loaded last)", false, 0xE891DFFD},
        {"ldr r0, [r1, #4]", true, 0x6848},
        {"strb r2, [r1, #3]", true, 0x70CA},
        {"ldrh r0, [r1, #2]", true, 0x8848},
        {"strh r2, [r1, #6]", true, 0x80CA},
        {"ldrsb r0, [r1, r3]", true, 0x56C8},
        {"ldrsh r0, [r1, r3]", true, 0x5EC8},
        {"ldr r0, [r1, r6] (unaligned: rotated)", true, 0x5988},
        {"ldr r0, [sp, #8]", true, 0x9802},
        {"ldr r0, [pc, #4]", true, 0x4801},
        {"push {r0, r2, lr}", true, 0xB505},
        {"pop {r0, r2, pc}", true, 0xBD05},
        {"push {r0-r7}", true, 0xB4FF},
        {"pop {r0-r7}", true, 0xBCFF},
        {"ldmia r1!, {r0, r2}", true, 0xC905},
        {"ldmia r1!, {r1, r2} (base loaded)", true, 0xC906},
        {"stmia r1!, {r1, r2}", true, 0xC106},
    };
    for (const TransferCase& c : cases) {
        SCOPED_TRACE(c.name);
        Machine ram(c, false);
        Machine whole(c, true);
        step_both_and_compare(ram, whole);
    }
}

// The same comparison under every access permission of the data page, in the User mode and in
// two privileged ones: what the fast path lets through, and what it leaves to the whole path to
// fault, must be exactly what the whole path allows.
TEST(RamPath, PermissionsStraightOnRamMatchTheWholePath) {
    const TransferCase cases[] = {
        {"ldr r0, [r1]", false, 0xE5910000},
        {"strb r2, [r1, #3]", false, 0xE5C12003},
        {"stmdb r1!, {r0, r2, lr}", false, 0xE9214005},
        {"ldr r0, [r1, #4]", true, 0x6848},
        {"strh r2, [r1, #6]", true, 0x80CA},
        {"pop {r0, r2}", true, 0xBC05},
    };
    for (const TransferCase& c : cases) {
        for (const u32 mode : {kModeUser, kModeSupervisor, kModeSystem}) {
            for (u32 ap = 0; ap < 4; ++ap) {
                SCOPED_TRACE(testing::Message() << c.name << ", mode " << mode << ", AP " << ap);
                Machine ram(c, false, ap);
                Machine whole(c, true, ap);
                for (Machine* m : {&ram, &whole}) {
                    m->cpu.cpsr = (m->cpu.cpsr & ~kModeMask) | mode;
                    m->cpu.regs[13] = kDataVa + 0x200;  // pop's stack, whatever the bank
                }
                step_both_and_compare(ram, whole);
                EXPECT_EQ(ram.cpu.fault_status, whole.cpu.fault_status);
                EXPECT_EQ(ram.cpu.fault_address, whole.cpu.fault_address);
            }
        }
    }
}

}  // namespace
}  // namespace arm
