/*
 * Steps single Thumb halfwords on a small test machine and compares registers, flags, memory,
 * processor mode and the returned cost with worked-out values. Arithmetic, control flow and loads
 * run from parameter tables, while the other tests build their cases in place, with a new machine
 * for each case. An instruction is placed wherever r15 points, so a test that needs another
 * address sets r15 before exec16. The abort tests use the same machine with a one-section
 * translation table. After an exception, regs[13], regs[14] and spsr are those of the new mode, so
 * checking the old stack pointer needs set_mode first.
 */
#include <gtest/gtest.h>

#include "arm/thumb.h"
#include "arm_machine.h"

namespace arm {
namespace {

using test::C;
using test::kCodeAddress;
using test::kDataAddress;
using test::N;
using test::V;
using test::Z;

// The flat test machine in Thumb state: each halfword is placed at r15 and stepped.
struct ThumbMachine : test::Machine {
    // With the T bit set, step reads a halfword at r15 and runs it as Thumb. The rest of the state
    // is what test::Machine sets up.
    ThumbMachine() { cpu.cpsr |= kFlagT; }
    // Returns the cost that step reports. r15 must already hold the address wanted, and that
    // address must have memory behind it, because the bus's store drops bytes that land nowhere.
    u32 exec16(u16 halfword) {
        // The direct store goes to the physical address and leaves no entry in the bus's call log.
        // With translation on, this works only where virtual and physical addresses agree, as they
        // do in section 0 of FaultingMachine.
        bus.store<u16>(cpu.regs[15], halfword);
        // With the interrupt lines all false, the step can only run the instruction just placed.
        return step(cpu, bus, InterruptLines{false, false, false});
    }
};

// The table is indexed by the top byte alone, so it can be right only if the low byte never
// changes the format. Comparing it with the full decoder on all 65536 halfwords proves that for
// each entry.
TEST(ThumbDecode, TopByteTableAgreesWithTheFormatsOnEveryHalfword) {
    // The counter has to be wider than 16 bits: a u16 would wrap from 0xFFFF to 0 and the loop
    // would not end.
    for (u32 h = 0; h < 0x10000; ++h) {
        ASSERT_EQ(kThumbDecodeTable[h >> 8], decode_thumb_full(h)) << std::hex << h;
    }
}

// ---------------------------------------------------------------------------------------------
// Register arithmetic: r0 and r1 in, r0 and the flags out.

struct ArithmeticCase {
    // Becomes the suffix of the test's name, so googletest needs it to be unique and made of
    // letters, digits and underscores.
    const char* name;
    // The encodings put the result in r0 and mostly take r1 as the source. For example, 0x0108 is
    // LSL r0, r1, #4: 0x1800000F becomes 0x800000F0, and the carry is old bit 28, the last one
    // shifted out.
    u16 insn;
    // For shifts by register, r1 is the amount and only its low byte counts. LSL of 0x80000001 by
    // 32 gives 0 with carry from bit 0, by 33 gives 0 with carry clear, and by 0x100 is a shift by
    // 0, which leaves both the value and the incoming carry alone.
    u32 r0, r1, flags_in;
    // A flag that the instruction must preserve has to be listed here as well: MUL of 3 by 5 with
    // C and V set expects 15 and still C | V. The cost is 1 in these cases, except 2 for shifts by
    // register and 4 for MUL.
    u32 r0_out, flags_out, cost;
};

class ThumbArithmetic : public ::testing::TestWithParam<ArithmeticCase> {};

TEST_P(ThumbArithmetic, ResultFlagsAndCost) {
    const ArithmeticCase& c = GetParam();
    ThumbMachine m;
    m.cpu.regs[0] = c.r0;
    m.cpu.regs[1] = c.r1;
    m.set_flags(c.flags_in);
    const u32 cost = m.exec16(c.insn);
    EXPECT_EQ(m.cpu.regs[0], c.r0_out);
    EXPECT_EQ(m.flags(), c.flags_out);
    EXPECT_EQ(cost, c.cost);
    // No arithmetic case writes r15, so each must simply move on by one halfword and stay in Thumb
    // state.
    EXPECT_EQ(m.cpu.regs[15], kCodeAddress + 2);
    EXPECT_TRUE(m.cpu.thumb());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ThumbArithmetic,
    ::testing::Values(
        ArithmeticCase{"lsr_imm0_is_32", 0x0808, 5, 0x80000000, 0, 0, Z | C, 1},
        ArithmeticCase{"lsl_imm0_keeps_carry", 0x0008, 5, 0x80000000, C | V, 0x80000000, N | C | V, 1},
        ArithmeticCase{"lsl_imm0_keeps_clear_carry", 0x0008, 5, 1, C, 1, C, 1},
        ArithmeticCase{"movs_zero_keeps_v_and_clear_carry", 0x0008, 5, 0, N | V, 0, Z | V, 1},
        ArithmeticCase{"lsl_imm4", 0x0108, 0, 0x1800000F, 0, 0x800000F0, N | C, 1},
        ArithmeticCase{"lsr_imm1", 0x0848, 0, 3, 0, 1, C, 1},
        ArithmeticCase{"asr_imm0_is_32", 0x1008, 0, 0x80000001, 0, 0xFFFFFFFF, N | C, 1},
        ArithmeticCase{"lsl_reg_32", 0x4088, 0x80000001, 32, 0, 0, Z | C, 2},
        ArithmeticCase{"lsl_reg_33", 0x4088, 0x80000001, 33, C, 0, Z, 2},
        ArithmeticCase{"lsl_reg_low_byte_0", 0x4088, 0x80000001, 0x100, C, 0x80000001, N | C, 2},
        ArithmeticCase{"lsl_reg_low_byte_0_clear_carry", 0x4088, 0x80000001, 0x100, 0, 0x80000001, N, 2},
        ArithmeticCase{"lsr_reg_32", 0x40C8, 0x80000000, 32, 0, 0, Z | C, 2},
        ArithmeticCase{"lsr_reg_over_32", 0x40C8, 0x80000000, 40, C, 0, Z, 2},
        ArithmeticCase{"asr_reg_over_32", 0x4108, 0x80000000, 40, 0, 0xFFFFFFFF, N | C, 2},
        ArithmeticCase{"ror_reg_32", 0x41C8, 0x80000001, 32, 0, 0x80000001, N | C, 2},
        ArithmeticCase{"ror_reg_4", 0x41C8, 0x0000000F, 4, 0, 0xF0000000, N | C, 2},
        ArithmeticCase{"ror_reg_36_is_4", 0x41C8, 0x0000000F, 36, 0, 0xF0000000, N | C, 2},
        ArithmeticCase{"neg_zero", 0x4248, 7, 0, 0, 0, Z | C, 1},
        ArithmeticCase{"neg_min", 0x4248, 7, 0x80000000, 0, 0x80000000, N | V, 1},
        ArithmeticCase{"neg_one", 0x4248, 7, 1, C, 0xFFFFFFFF, N, 1},
        ArithmeticCase{"mul_keeps_cv", 0x4348, 3, 5, C | V, 15, C | V, 4},
        ArithmeticCase{"mul_low_word", 0x4348, 0x10000, 0x10000, 0, 0, Z, 4},
        ArithmeticCase{"adc_carry_in", 0x4148, 0xFFFFFFFF, 0, C, 0, Z | C, 1},
        ArithmeticCase{"sbc_borrow_in", 0x4188, 5, 3, 0, 1, C, 1},
        ArithmeticCase{"cmp_not_written", 0x4288, 1, 2, 0, 1, N, 1},
        ArithmeticCase{"cmn_overflow", 0x42C8, 0x7FFFFFFF, 1, 0, 0x7FFFFFFF, N | V, 1},
        ArithmeticCase{"tst_not_written", 0x4208, 0xF0, 0x0F, C, 0xF0, Z | C, 1},
        ArithmeticCase{"and_keeps_cv", 0x4008, 0xF0, 0x30, C | V, 0x30, C | V, 1},
        ArithmeticCase{"eor", 0x4048, 0xFF, 0xFF, 0, 0, Z, 1},
        ArithmeticCase{"orr", 0x4308, 0x80000000, 1, 0, 0x80000001, N, 1},
        ArithmeticCase{"bic", 0x4388, 0xFF, 0x0F, 0, 0xF0, 0, 1},
        ArithmeticCase{"mvn_keeps_cv", 0x43C8, 5, 0, C | V, 0xFFFFFFFF, N | C | V, 1},
        ArithmeticCase{"add_imm3_carry", 0x1CC8, 0, 0xFFFFFFFE, 0, 1, C, 1},
        ArithmeticCase{"sub_imm3_overflow", 0x1E48, 0, 0x80000000, 0, 0x7FFFFFFF, C | V, 1},
        ArithmeticCase{"add_reg", 0x1848, 2, 3, 0, 6, 0, 1},  // ADD r0, r1, r1
        ArithmeticCase{"sub_reg_equal", 0x1A48, 2, 3, N, 0, Z | C, 1},  // SUB r0, r1, r1
        ArithmeticCase{"mov_imm_clears_n", 0x2000, 9, 0, N | C | V, 0, Z | C | V, 1},
        ArithmeticCase{"cmp_imm_equal", 0x2801, 1, 0, 0, 1, Z | C, 1},
        ArithmeticCase{"add_imm8_carry", 0x30FF, 0xFFFFFF01, 0, 0, 0, Z | C, 1},
        ArithmeticCase{"sub_imm8", 0x3801, 0, 0, 0, 0xFFFFFFFF, N, 1}),
    [](const ::testing::TestParamInfo<ArithmeticCase>& info) { return std::string(info.param.name); });
// clang-format on

// ---------------------------------------------------------------------------------------------
// High registers, branches and exceptions

struct FlowCase {
    const char* name;
    u16 insn;
    // r1 holds the branch target or the operand. A BX or BLX target with bit 0 set stays in Thumb
    // and one with it clear goes to ARM: 0x2001 lands at 0x2000 in Thumb, 0x2002 at 0x2000 in ARM.
    u32 r1, flags_in;
    // Offsets count from the instruction's address plus 4. BEQ 0xD004 at 0x1000 has an offset of 4
    // halfwords, so it lands at 0x1004 + 8 = 0x100C, and falls through to 0x1002 when Z is clear.
    // Exceptions land on their vectors, such as 0x04 for an undefined instruction.
    u32 pc_out;
    bool thumb_out;
    // lr_out is read in the mode the case ends in. The undefined and SWI cases save the next
    // instruction's address, 0x1002, while BKPT saves 0x1004. A BL prefix leaves a partial target
    // instead: 0xF001 gives 0x1004 + 0x1000 = 0x2004.
    u32 mode_out, lr_out, cost;
};

class ThumbFlow : public ::testing::TestWithParam<FlowCase> {};

TEST_P(ThumbFlow, LandsWhereExpected) {
    const FlowCase& c = GetParam();
    ThumbMachine m;
    m.cpu.regs[1] = c.r1;
    // A recognisable value shows whether lr was left alone. It is also the target of the BLX lr
    // case, which must read it before writing the return address: 0xEEEE has bit 0 clear, so
    // execution goes to ARM at 0xEEEC.
    m.cpu.regs[14] = 0xEEEE;
    m.set_flags(c.flags_in);
    const u32 cost = m.exec16(c.insn);
    EXPECT_EQ(m.cpu.regs[15], c.pc_out);
    EXPECT_EQ(m.cpu.thumb(), c.thumb_out);
    EXPECT_EQ(m.cpu.mode(), c.mode_out);
    EXPECT_EQ(m.cpu.regs[14], c.lr_out);
    EXPECT_EQ(cost, c.cost);
}

// Cases without an exception expect this mode too, since it is the one the machine starts in. SWI
// therefore stays in the same mode and overwrites the lr set by the test.
constexpr u32 kSvc = kModeSupervisor;
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ThumbFlow,
    ::testing::Values(
        FlowCase{"add_pc_clears_bit0", 0x448F, 0x11, 0, 0x1014, true, kSvc, 0xEEEE, 3},
        FlowCase{"mov_pc_stays_thumb", 0x468F, 0x2001, 0, 0x2000, true, kSvc, 0xEEEE, 3},
        FlowCase{"mov_pc_keeps_bit1", 0x468F, 0x2003, 0, 0x2002, true, kSvc, 0xEEEE, 3},
        FlowCase{"add_hi_not_pc", 0x4489, 0x10, 0, 0x1002, true, kSvc, 0xEEEE, 1},  // ADD r9, r1
        FlowCase{"cmp_hi", 0x458E, 0xEEEE, 0, 0x1002, true, kSvc, 0xEEEE, 1},       // CMP lr, r1
        FlowCase{"bx_to_thumb", 0x4708, 0x2001, 0, 0x2000, true, kSvc, 0xEEEE, 3},
        FlowCase{"bx_to_arm", 0x4708, 0x2002, 0, 0x2000, false, kSvc, 0xEEEE, 3},
        FlowCase{"bx_pc_goes_arm", 0x4778, 0, 0, 0x1004, false, kSvc, 0xEEEE, 3},
        FlowCase{"blx_reg", 0x4788, 0x3000, 0, 0x3000, false, kSvc, 0x1003, 3},
        FlowCase{"blx_lr_uses_old_lr", 0x47F0, 0, 0, 0xEEEC, false, kSvc, 0x1003, 3},
        FlowCase{"b_forward", 0xE002, 0, 0, 0x1008, true, kSvc, 0xEEEE, 3},
        FlowCase{"b_back", 0xE7FE, 0, 0, 0x1000, true, kSvc, 0xEEEE, 3},
        FlowCase{"beq_taken", 0xD004, 0, Z, 0x100C, true, kSvc, 0xEEEE, 3},
        FlowCase{"beq_not_taken", 0xD004, 0, 0, 0x1002, true, kSvc, 0xEEEE, 1},
        FlowCase{"bgt_back", 0xDCFC, 0, 0, 0x0FFC, true, kSvc, 0xEEEE, 3},
        FlowCase{"cond_14_undefined", 0xDE00, 0, 0, 0x04, false, kModeUndefined, 0x1002, 3},
        FlowCase{"swi", 0xDF12, 0, 0, 0x08, false, kSvc, 0x1002, 3},
        FlowCase{"bkpt", 0xBE00, 0, 0, 0x0C, false, kModeAbort, 0x1004, 3},
        FlowCase{"misc_undefined", 0xB200, 0, 0, 0x04, false, kModeUndefined, 0x1002, 3},
        FlowCase{"bl_prefix", 0xF001, 0, 0, 0x1002, true, kSvc, 0x2004, 1}),
    [](const ::testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST(ThumbFlow, ExceptionsSaveTheThumbStateAndLogUndefined) {
    ThumbMachine m;
    m.exec16(0xDE00);
    // Exception entry switches to ARM, so the saved status is the only place that still tells a
    // handler it has to return to Thumb.
    EXPECT_EQ(m.cpu.spsr & kFlagT, kFlagT);
    EXPECT_EQ(m.cpu.exception_counts[kUndefinedInstruction], 1u);
    // The log entry pairs the address of the undefined instruction with its halfword. The size is
    // asserted first because the next line indexes the vector.
    ASSERT_EQ(m.cpu.undefined_seen.size(), 1u);
    EXPECT_EQ(m.cpu.undefined_seen[0], (UndefinedSeen{kCodeAddress, 0xDE00}));
}

// A BL pair spans up to 4 MiB either way; the halves are separate instructions.
TEST(ThumbLongBranch, PairReachesFourMebibytesAndLogsTheCall) {
    struct Case {
        // The prefix adds its signed 11-bit field times 4096 to pc + 4, and the suffix adds its
        // field times 2. So 0xF3FF, 0xFFFF gives 0x3FF000 + 0xFFE, and the field 0x400 in 0xF400
        // is negative, giving -0x400000.
        u16 prefix, suffix;
        // The target before any masking, which is the form the call log keeps. The landing address
        // is checked separately with the low bits cleared.
        u32 target;
        bool thumb;
    };
    constexpr u32 kAt = 0xA0800000;  // RAM, so that both halves can sit anywhere
    // clang-format off
    const Case cases[] = {
        {0xF3FF, 0xFFFF, kAt + 4 + 0x3FF000 + 0xFFE, true},   // furthest forward
        {0xF400, 0xF800, kAt + 4 - 0x400000, true},           // furthest back
        {0xF000, 0xF803, kAt + 4 + 6, true},
        {0xF000, 0xE803, kAt + 4 + 6, false},                 // BLX: bits 1-0 cleared
    };
    // clang-format on
    for (const Case& c : cases) {
        // A new machine for each pair keeps the call count at 1 and stops lr from carrying over
        // from the previous case.
        ThumbMachine m;
        m.cpu.regs[15] = kAt;
        EXPECT_EQ(m.exec16(c.prefix), 1u);
        // The prefix only prepares lr and steps on by 2. The second exec16 then places the suffix
        // at this address, so the pair runs as two ordinary steps.
        EXPECT_EQ(m.cpu.regs[15], kAt + 2);
        EXPECT_EQ(m.exec16(c.suffix), 3u);
        // In the BLX case the sum is kAt + 10, and clearing bits 1-0 for ARM gives kAt + 8.
        EXPECT_EQ(m.cpu.regs[15], c.target & (c.thumb ? ~1u : ~3u)) << std::hex << c.suffix;
        EXPECT_EQ(m.cpu.thumb(), c.thumb);
        // The return address follows the suffix. Bit 0 is set so that a later BX lr comes back in
        // Thumb state, even when the callee is ARM code.
        EXPECT_EQ(m.cpu.regs[14], (kAt + 4) | 1);
        ASSERT_EQ(m.cpu.call_count, 1u);
        // The call is logged by the suffix, with the suffix's own address as the caller. A count
        // of 1 after both halves shows that the prefix logs nothing.
        EXPECT_EQ((*m.cpu.call_log)[0], (CallRecord{kAt + 2, c.target}));
    }
}

TEST(ThumbLongBranch, BlxRegisterLogsTheUnmaskedTarget) {
    ThumbMachine m;
    m.cpu.regs[1] = 0x3001;
    m.exec16(0x4788);
    ASSERT_EQ(m.cpu.call_count, 1u);
    // Bit 0 of the register selects the state and is not part of the landing address, yet the log
    // keeps it: the record says 0x3001 while r15 becomes 0x3000.
    EXPECT_EQ((*m.cpu.call_log)[0], (CallRecord{kCodeAddress, 0x3001}));
    EXPECT_TRUE(m.cpu.thumb());
    EXPECT_EQ(m.cpu.regs[15], 0x3000u);
}

// ---------------------------------------------------------------------------------------------
// Loads and stores

struct LoadCase {
    const char* name;
    u16 insn;
    // r1 and r2 are base and offset for the register forms, and sp is the base for the sp-relative
    // form. Registers that a case does not use are 0.
    u32 r1, r2, sp;
    // Varies only for the pc-relative loads. At 0x1002 the pc reads as 0x1006, is rounded down to
    // 0x1004, and the offset of 4 reaches 0x1008, the same literal that is reached from 0x1000.
    u32 insn_addr;
    u32 r0_out;
};

class ThumbLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ThumbLoad, ReadsAndExtends) {
    const LoadCase& c = GetParam();
    ThumbMachine m;
    // In memory order the bytes are 80 81 02 03, so offsets 0 and 1 have the sign bit set and
    // offset 2 does not, which separates sign extension from zero extension. A word load at offset
    // 1 reads the aligned word and rotates it right by 8, giving 0x80030281.
    m.bus.store<u32>(kDataAddress, 0x03028180);
    m.bus.store<u32>(kDataAddress + 4, 0x07068584);
    m.bus.store<u32>(0x1008, 0x12345678);
    m.cpu.regs[15] = c.insn_addr;
    m.cpu.regs[1] = c.r1;
    m.cpu.regs[2] = c.r2;
    m.cpu.regs[13] = c.sp;
    EXPECT_EQ(m.exec16(c.insn), 3u);
    EXPECT_EQ(m.cpu.regs[0], c.r0_out);
    // Loads with an offset must not write the base back.
    EXPECT_EQ(m.cpu.regs[1], c.r1);
}

constexpr u32 D = kDataAddress;
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, ThumbLoad,
    ::testing::Values(
        LoadCase{"ldr_reg", 0x5888, D, 4, 0, 0x1000, 0x07068584},
        LoadCase{"ldr_reg_unaligned_rotates", 0x5888, D, 1, 0, 0x1000, 0x80030281},
        LoadCase{"ldrb_reg", 0x5C88, D, 0, 0, 0x1000, 0x80},
        LoadCase{"ldrsb_reg", 0x5688, D, 0, 0, 0x1000, 0xFFFFFF80},
        LoadCase{"ldrsb_reg_positive", 0x5688, D, 2, 0, 0x1000, 0x02},
        LoadCase{"ldrh_reg", 0x5A88, D, 0, 0, 0x1000, 0x8180},
        LoadCase{"ldrsh_reg", 0x5E88, D, 0, 0, 0x1000, 0xFFFF8180},
        LoadCase{"ldrsh_reg_positive", 0x5E88, D, 2, 0, 0x1000, 0x0302},
        LoadCase{"ldr_imm", 0x6848, D, 0, 0, 0x1000, 0x07068584},
        LoadCase{"ldrb_imm", 0x7848, D, 0, 0, 0x1000, 0x81},
        LoadCase{"ldrh_imm", 0x8848, D, 0, 0, 0x1000, 0x0302},
        LoadCase{"ldr_sp", 0x9801, 0, 0, D, 0x1000, 0x07068584},
        LoadCase{"ldr_pc_at_aligned", 0x4801, 0, 0, 0, 0x1000, 0x12345678},
        LoadCase{"ldr_pc_at_halfword", 0x4801, 0, 0, 0, 0x1002, 0x12345678}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST(ThumbStore, WidthsWriteOnlyTheirBytes) {
    struct Case {
        u16 insn;
        // The word starts as 0x11111111 and r0 holds four different bytes, so a store that is too
        // wide or misplaced shows up. A byte store changes just the lowest byte, giving
        // 0x111111DD.
        u32 word_out;
    };
    const Case cases[] = {
        {0x5088, 0xAABBCCDD},  // STR r0, [r1, r2]
        {0x5488, 0x111111DD},  // STRB
        {0x5288, 0x1111CCDD},  // STRH
        {0x6008, 0xAABBCCDD},  // STR r0, [r1]
        {0x7008, 0x111111DD},  // STRB r0, [r1]
        {0x8008, 0x1111CCDD},  // STRH r0, [r1]
    };
    for (const Case& c : cases) {
        ThumbMachine m;
        m.bus.store<u32>(kDataAddress, 0x11111111);
        m.cpu.regs[0] = 0xAABBCCDD;
        m.cpu.regs[1] = kDataAddress;
        m.cpu.regs[2] = 0;
        EXPECT_EQ(m.exec16(c.insn), 3u);
        EXPECT_EQ(m.bus.load<u32>(kDataAddress), c.word_out) << std::hex << c.insn;
    }
}

TEST(ThumbAddress, AddToPcOrSpAndAdjustSp) {
    struct Case {
        u16 insn;
        u32 insn_addr;
        // Number of the register to check: 0 where the sum goes to r0, and 13 where sp itself is
        // adjusted.
        u32 reg;
        // The pc is rounded down to a word before the offset is added: at 0x1002 it reads 0x1006,
        // becomes 0x1004, and plus 4 gives 0x1008. In the sp adjustments bit 7 selects subtraction
        // and the low bits count words, so 0xB084 takes 16 from 0x2000.
        u32 out;
    };
    // clang-format off
    const Case cases[] = {
        {0xA001, 0x1002, 0, 0x1008},        // ADD r0, pc, #4 at an odd halfword
        {0xA001, 0x1000, 0, 0x1008},
        {0xA802, 0x1000, 0, 0x2008},        // ADD r0, sp, #8
        {0xB004, 0x1000, 13, 0x2010},       // ADD sp, #16
        {0xB084, 0x1000, 13, 0x1FF0},       // SUB sp, #16
    };
    // clang-format on
    for (const Case& c : cases) {
        ThumbMachine m;
        m.cpu.regs[15] = c.insn_addr;
        m.cpu.regs[13] = 0x2000;
        EXPECT_EQ(m.exec16(c.insn), 1u);
        EXPECT_EQ(m.cpu.regs[c.reg], c.out) << std::hex << c.insn;
    }
}

// ---------------------------------------------------------------------------------------------
// The stack and multiple transfers

TEST(ThumbStack, PushAndPopRoundTripWithLinkAndPc) {
    ThumbMachine m;
    m.cpu.regs[13] = kDataAddress + 0x100;
    m.cpu.regs[0] = 10;
    m.cpu.regs[3] = 13;
    m.cpu.regs[14] = 0x2001;
    // The cost in the stack and multiple-transfer tests is the number of words plus 2, so three
    // words cost 5.
    EXPECT_EQ(m.exec16(0xB509), 5u);  // PUSH {r0, r3, lr}
    EXPECT_EQ(m.cpu.regs[13], kDataAddress + 0x100 - 12);
    // The lowest register sits at the lowest address and lr at the top. Three words below +0x100
    // start at +0xF4.
    EXPECT_EQ(m.bus.load<u32>(kDataAddress + 0xF4), 10u);
    EXPECT_EQ(m.bus.load<u32>(kDataAddress + 0xF8), 13u);
    EXPECT_EQ(m.bus.load<u32>(kDataAddress + 0xFC), 0x2001u);
    // Clearing both registers means that the values seen afterwards can only have come from the
    // stack.
    m.cpu.regs[0] = m.cpu.regs[3] = 0;
    EXPECT_EQ(m.exec16(0xBD09), 5u);  // POP {r0, r3, pc}
    EXPECT_EQ(m.cpu.regs[0], 10u);
    EXPECT_EQ(m.cpu.regs[3], 13u);
    EXPECT_EQ(m.cpu.regs[13], kDataAddress + 0x100);
    // The popped 0x2001 has bit 0 set, so execution stays in Thumb and r15 gets the value without
    // that bit.
    EXPECT_EQ(m.cpu.regs[15], 0x2000u);
    EXPECT_TRUE(m.cpu.thumb());
}

TEST(ThumbStack, PopPcWithBitZeroClearGoesToArm) {
    ThumbMachine m;
    m.cpu.regs[13] = kDataAddress;
    // Bit 0 is clear, so the pop switches to ARM. Bit 1 is set to show that the address is also
    // rounded down to a word, from 0x2006 to 0x2004.
    m.bus.store<u32>(kDataAddress, 0x2006);
    EXPECT_EQ(m.exec16(0xBD00), 3u);
    EXPECT_FALSE(m.cpu.thumb());
    EXPECT_EQ(m.cpu.regs[15], 0x2004u);
    EXPECT_EQ(m.cpu.regs[13], kDataAddress + 4);
}

TEST(ThumbMultiple, BaseInTheListAndWriteBack) {
    struct Case {
        u16 insn;
        // When the base is in the list, a load overwrites it and the written-back address is lost,
        // while a store writes the old base to memory and still moves the register on: STMIA r0!,
        // {r0, r1} stores D and leaves D + 8.
        u32 r0_out, r1_out, cost;
        u32 mem0, mem1;
    };
    constexpr u32 kA = 0x11111111, kB = 0x22222222;
    // clang-format off
    const Case cases[] = {
        {0xC803, kA, kB, 4, kA, kB},                      // LDMIA r0!, {r0, r1}: loaded r0 wins
        {0xC003, D + 8, D, 4, D, D},                      // STMIA r0!, {r0, r1}: old r0 stored
        {0xC901, kA, D + 4, 3, kA, kB},                   // LDMIA r1!, {r0}
        {0xC102, D, D + 4, 3, D, kB},                     // STMIA r1!, {r1}
    };
    // clang-format on
    for (const Case& c : cases) {
        ThumbMachine m;
        m.bus.store<u32>(D, kA);
        m.bus.store<u32>(D + 4, kB);
        // Both registers start as the base, so the same setup serves the r0! and r1! cases. This
        // is why STMIA r0!, {r0, r1} leaves D in both words.
        m.cpu.regs[0] = D;
        m.cpu.regs[1] = D;
        EXPECT_EQ(m.exec16(c.insn), c.cost) << std::hex << c.insn;
        EXPECT_EQ(m.cpu.regs[0], c.r0_out) << std::hex << c.insn;
        EXPECT_EQ(m.cpu.regs[1], c.r1_out) << std::hex << c.insn;
        EXPECT_EQ(m.bus.load<u32>(D), c.mem0) << std::hex << c.insn;
        EXPECT_EQ(m.bus.load<u32>(D + 4), c.mem1) << std::hex << c.insn;
    }
}

// ---------------------------------------------------------------------------------------------
// Data aborts: translation on, section 0 mapped and section 1 (from 0x00100000) not, so that a
// transfer that crosses the boundary faults on its second word.

struct FaultingMachine : ThumbMachine {
    static constexpr u32 kTtb = 0xA0000000;
    static constexpr u32 kBoundary = 0x00100000;
    FaultingMachine() {
        // Only entry 0 of the table is written. Entry 1 stays zero because the RAM starts zeroed,
        // and a zero descriptor means a translation fault. Section 0 also holds the test code and
        // the exception vectors.
        bus.store<u32>(kTtb, 0x00000C02);  // section 0 -> physical 0, domain 0, ap 3
        cpu.ttb = kTtb;
        cpu.domains = 1;  // domain 0 client
        cpu.control |= kControlMmu;
        // The processor state has this field as well as the control bit, and the constructor sets
        // both directly.
        cpu.mmu_on = 1;
    }
};

TEST(ThumbAbort, PushWhoseSecondStoreFaultsLeavesSpForARestart) {
    FaultingMachine m;
    // Two words below this go to kBoundary - 4 and kBoundary, so r0 is stored in the mapped
    // section and lr faults.
    m.cpu.regs[13] = FaultingMachine::kBoundary + 4;
    m.cpu.regs[0] = 0x1234;
    EXPECT_EQ(m.exec16(0xB501), 3u);  // PUSH {r0, lr}
    EXPECT_EQ(m.cpu.mode(), kModeAbort);
    EXPECT_EQ(m.cpu.fault_address, FaultingMachine::kBoundary);
    EXPECT_EQ(m.cpu.fault_status, kFaultSectionTranslation);
    // A data abort saves the instruction's address plus 8, in Thumb as well, so a handler
    // subtracts 8 to run the push again. That works only if sp has not moved.
    EXPECT_EQ(m.cpu.regs[14], kCodeAddress + 8);
    EXPECT_EQ(m.cpu.regs[15], 0x10u);
    EXPECT_EQ(m.cpu.spsr & kFlagT, kFlagT);
    // r13 is banked, so the supervisor stack pointer can be read only after leaving abort mode.
    m.cpu.set_mode(kModeSupervisor);
    EXPECT_EQ(m.cpu.regs[13], FaultingMachine::kBoundary + 4);
}

TEST(ThumbAbort, FaultsKeepRegistersAsTheFormatSays) {
    struct Case {
        const char* name;
        u16 insn;
        u32 r1_in;
        // Words loaded before the fault stay loaded: POP {r0, r1} leaves 0x5555 in r0 and the old
        // r1. The base is not written back, so the whole transfer can run again from the same
        // address.
        u32 r0_out, r1_out;
    };
    constexpr u32 kB = FaultingMachine::kBoundary;
    constexpr u32 kSp = kB - 4;
    // clang-format off
    const Case cases[] = {
        {"pop_keeps_loaded", 0xBC03, 0xBBBB, 0x5555, 0xBBBB},    // POP {r0, r1}
        {"ldmia_no_write_back", 0xC905, kB - 4, 0x5555, kB - 4},  // LDMIA r1!, {r0, r2}
        {"stmia_no_write_back", 0xC103, kB - 4, 0xAAAA, kB - 4},  // STMIA r1!, {r0, r1}
        {"ldr_leaves_rd", 0x6848, kB - 4, 0xAAAA, kB - 4},        // LDR r0, [r1, #4]
        {"strh_faults", 0x8088, kB - 4, 0xAAAA, kB - 4},          // STRH r0, [r1, #4]
    };
    // clang-format on
    for (const Case& c : cases) {
        FaultingMachine m;
        // This is the last word of section 0. The multiple transfers start here and fault on the
        // next word, while the single transfers add an offset of 4 and fault at once.
        m.bus.store<u32>(kB - 4, 0x5555);
        m.cpu.regs[0] = 0xAAAA;
        m.cpu.regs[1] = c.r1_in;
        m.cpu.regs[13] = kSp;
        EXPECT_EQ(m.exec16(c.insn), 3u) << c.name;
        EXPECT_EQ(m.cpu.mode(), kModeAbort) << c.name;
        EXPECT_EQ(m.cpu.exception_counts[kDataAbort], 1u) << c.name;
        EXPECT_EQ(m.cpu.fault_address, kB) << c.name;
        EXPECT_EQ(m.cpu.regs[0], c.r0_out) << c.name;
        EXPECT_EQ(m.cpu.regs[1], c.r1_out) << c.name;
        m.cpu.set_mode(kModeSupervisor);
        EXPECT_EQ(m.cpu.regs[13], kSp) << c.name;
    }
}

TEST(ThumbAbort, AlignmentCheckAppliesToHalfwordAndWordAccesses) {
    ThumbMachine m;
    // Translation stays off, so the alignment bit alone causes this fault. Without that bit, the
    // unaligned word load in the table above rotates its result instead.
    m.cpu.control |= kControlAlign;
    m.cpu.regs[1] = kDataAddress + 1;
    m.cpu.regs[0] = 0x77;
    EXPECT_EQ(m.exec16(0x8808), 3u);  // LDRH r0, [r1]
    EXPECT_EQ(m.cpu.fault_status, kFaultAlignment);
    EXPECT_EQ(m.cpu.fault_address, kDataAddress + 1);
    // The faulting load must leave its destination register as it was.
    EXPECT_EQ(m.cpu.regs[0], 0x77u);
}

}  // namespace
}  // namespace arm
