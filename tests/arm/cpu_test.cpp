#include <gtest/gtest.h>

#include "arm/cpu.h"
#include "arm/step.h"
#include "test_bus.h"

namespace arm {
namespace {

TEST(CpuState, InitialState) {
    Cpu cpu(0x1234);
    EXPECT_EQ(cpu.regs[15], 0x1234u);
    EXPECT_EQ(cpu.regs[13], 0xA3FFF000u);
    EXPECT_EQ(cpu.cpsr, 0xD3u);
    EXPECT_EQ(cpu.control, 0x78u);
    EXPECT_EQ(cpu.main_id, 0x69059153u);
    EXPECT_EQ(cpu.cache_type, 0x0B161B16u);
}

}  // namespace
}  // namespace arm

namespace arm {
namespace {

TEST(CpuStep, IrqFromThumbSavesTAndResumesInArm) {
    for (const bool high : {false, true}) {
        test::TestBus bus;
        Cpu cpu(0x100);
        cpu.cpsr = kModeSupervisor | kFlagT;  // interrupts enabled, Thumb
        if (high) cpu.control |= kControlHighVectors;
        EXPECT_EQ(step(cpu, bus, {false, true, true}), 3u);
        EXPECT_EQ(cpu.mode(), kModeIrq);
        EXPECT_EQ(cpu.spsr, kModeSupervisor | kFlagT);
        EXPECT_FALSE(cpu.thumb());
        EXPECT_TRUE(cpu.cpsr & kFlagI);
        EXPECT_EQ(cpu.regs[14], 0x104u);
        EXPECT_EQ(cpu.regs[15], high ? 0xFFFF0018u : 0x18u);
        EXPECT_EQ(cpu.exception_counts[kIrq], 1u);
    }
}

}  // namespace
}  // namespace arm
