/*
 * Executes ARM instructions given as raw words and compares the registers, flags, memory,
 * processor mode and cost left behind with worked-out values, alongside direct checks of the
 * decoder and the flag arithmetic. The instruction tests share one path: a test sets up a Machine,
 * then exec writes the word at the address in r15 and steps once, so successive calls run at
 * successive addresses unless an instruction moves r15. Tables of cases take a new Machine per row
 * where earlier flags or modes would spoil the next. Flags are handled as a four-bit NZCV nibble
 * and shifted up by 28 wherever a whole status register is compared.
 */
#include <gtest/gtest.h>

#include <random>

#include "arm/arm.h"
#include "arm_machine.h"

namespace arm {
namespace {

using test::C;
using test::kCodeAddress;
using test::kDataAddress;
using test::Machine;
using test::N;
using test::V;
using test::Z;

// ---------------------------------------------------------------------------------------------
// Decoder

TEST(ArmDecode, TableAndCandidateRulesAgreeWithTheDecodingOrderOnEveryWord) {
    // The seed is fixed, so every run tries the same words and a failing word turns up again at
    // the same iteration.
    std::mt19937 random(12345);
    for (int i = 0; i < 2'000'000; ++i) {
        u32 word = random();
        // Steer a share of the words into the crowded corner of the encoding space.
        if (i % 2) word = (word & 0xF00FFFFF) | (u32(0x10 + (random() & 0x0F)) << 20);
        // One word in four also gets bits 19-8 set to ones. Encodings such as BX (0xE12FFF11)
        // demand that run of ones, which random bits would give only once in 4096 words.
        if (i % 4 == 1) word |= 0x000FFF00;
        // The table sees only the bits that form the index, so where those do not settle the class
        // it may answer NeedsFullWord. Any other answer has to equal the full decoding.
        const ArmClass fast = kArmDecodeTable[arm_decode_index(word)];
        const ArmClass full = decode_arm_full(word);
        ASSERT_TRUE(fast == full || fast == ArmClass::NeedsFullWord) << std::hex << word;
        // What the handlers walk instead of the whole order.
        const ArmCandidateRules candidates = arm_candidate_rules(arm_decode_index(word));
        // Undefined is the result when no candidate rule matches, so a candidate list that lacks a
        // needed rule shows up as a mismatch with the full decoding.
        ArmClass walked = ArmClass::Undefined;
        for (std::size_t r = 0; r < candidates.count; ++r) {
            // The patterns are matched without the condition field, bits 31-28. The first match
            // ends the walk, so the order of the candidates matters as much as their presence.
            if (candidates.rules[r].pattern.matches(word & 0x0FFFFFFF)) {
                walked = candidates.rules[r].cls;
                break;
            }
        }
        // ASSERT stops at the first bad word instead of reporting thousands, and the casts let the
        // test print the classes as plain numbers.
        ASSERT_EQ(int(walked), int(full)) << std::hex << word;
    }
}

// Many of these words are near neighbours whose class hangs on a few bits. 0xE1020091 is a swap,
// for example, while 0xE1020191 differs only in bit 8 and is data processing, so a rule that tests
// too few bits fails here.
TEST(ArmDecode, DecodingOrderClassifiesTheAwkwardEncodings) {
    struct Case {
        u32 word;
        ArmClass cls;
    };
    const Case cases[] = {
        {0xE12FFF31, ArmClass::BranchLinkExchange},
        {0xE12FFF11, ArmClass::BranchExchange},
        {0xE1200011, ArmClass::DataProcessing},  // BX shape without the ones: TEQ by register
        {0xE16F0F11, ArmClass::CountLeadingZeros},
        {0xE1020091, ArmClass::Swap},
        {0xE1020191, ArmClass::DataProcessing},  // SWP shape with bits 11-8 set
        {0xE0203291, ArmClass::Multiply},
        {0xE0A10392, ArmClass::MultiplyLong},
        {0xE1420051, ArmClass::Saturating},
        {0xE12002A1, ArmClass::SignedMultiply},
        {0xE0D000B2, ArmClass::ExtraTransfer},
        {0xE1C120D0, ArmClass::ExtraTransfer},
        {0xE10F0000, ArmClass::Mrs},
        {0xE129F000, ArmClass::Msr},
        {0xE328F20F, ArmClass::Msr},
        {0xE3200000, ArmClass::DataProcessing},  // MSR immediate shape without 1111 in Rd
        {0xE7310102, ArmClass::SingleTransfer},
        {0xE8BD800F, ArmClass::BlockTransfer},
        {0xEB000000, ArmClass::Branch},
        {0xED901F00, ArmClass::Undefined},  // LDC
        {0xEF123456, ArmClass::SoftwareInterrupt},
        {0xEE0D0F10, ArmClass::CoprocessorReg},
        {0xEE021F03, ArmClass::Undefined},  // CDP
    };
    for (const Case& c : cases) {
        EXPECT_EQ(int(decode_arm_full(c.word)), int(c.cls)) << std::hex << c.word;
    }
}

// The top nibble 0 is the EQ condition, which fails because a new machine starts with Z clear. If
// run, these words would write r0, load r15 or raise an exception, so each kind of side effect has
// something to catch it.
TEST(ArmDecode, FailedConditionCostsOneWhateverTheInstruction) {
    const u32 words[] = {0x00000291 /* muleq */, 0x05910000 /* ldreq */, 0x0F000000 /* swieq */, 0x08BD800F /* ldmeq */,
                         0x0E100F10 /* mrceq */};
    for (u32 word : words) {
        Machine m;
        // Points the load at readable memory, so that if it did run by mistake it would show as a
        // changed r0.
        m.cpu.regs[1] = kDataAddress;
        const u32 before = m.cpu.regs[0];
        EXPECT_EQ(m.exec(word), 1u) << std::hex << word;
        EXPECT_EQ(m.cpu.regs[0], before);
        // r15 moves on by one word even for the skipped block load, whose list contains pc.
        EXPECT_EQ(m.cpu.regs[15], kCodeAddress + 4);
        EXPECT_EQ(m.cpu.exception_counts[kSoftwareInterrupt], 0u);
    }
}

// Conditions 0 to 13 each have a row that passes and one that fails, and 14 passes whatever the
// flags. The compound ones need more: 8 wants C set and Z clear, so C passes while C with Z does
// not, and 13 wants Z set or N different from V.
TEST(ArmDecode, ConditionTableMatchesTheFlagRules) {
    struct Case {
        u32 cond;
        u32 flags;
        bool pass;
    };
    // clang-format off
    const Case cases[] = {
        {0, Z, true},      {1, Z, false},    {2, C, true},       {3, C, false},
        {4, N, true},      {5, N, false},    {6, V, true},       {7, V, false},
        {8, C, true},      {8, C | Z, false}, {9, Z, true},      {9, C, false},
        {10, N | V, true}, {10, N, false},   {11, V, true},      {11, 0, false},
        {12, 0, true},     {12, Z, false},   {12, N, false},     {13, Z, true},
        {13, N, true},     {13, N | V, false}, {14, N | Z | C | V, true},
    };
    // clang-format on
    for (const Case& c : cases) {
        // condition_passed takes the flags where the status register has them, in bits 31-28,
        // hence the shift.
        EXPECT_EQ(condition_passed(c.flags << 28, c.cond), c.pass) << c.cond << " " << c.flags;
    }
}

// ---------------------------------------------------------------------------------------------
// Shared arithmetic

// add and subtract take carry and overflow another way than add_with_carry; wherever a carry
// or an overflow starts or stops they must still agree with it.
TEST(ArmArithmetic, AddAndSubtractAgreeWithAddWithCarry) {
    // The values crowd around the points where a result changes kind: 0x7FFFFFFF + 1 starts a
    // signed overflow, and 0xFFFFFFFF + 1 starts a carry. Every pair is tried in both orders.
    const u32 values[] = {0, 1, 2, 0x7FFFFFFE, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF, 0x12345678};
    for (const u32 a : values) {
        for (const u32 b : values) {
            const Sum sum = add(a, b);
            const Sum sum_expected = add_with_carry(a, b, 0);
            EXPECT_EQ(sum.value, sum_expected.value) << std::hex << a << " + " << b;
            EXPECT_EQ(sum.carry, sum_expected.carry) << std::hex << a << " + " << b;
            EXPECT_EQ(sum.overflow, sum_expected.overflow) << std::hex << a << " + " << b;
            const Sum difference = subtract(a, b);
            // Subtraction is a + ~b + 1, so carry means that no borrow happened. For 5 - 5 the sum
            // is 5 + 0xFFFFFFFA + 1 = 0x100000000: value 0, carry 1.
            const Sum difference_expected = add_with_carry(a, ~b, 1);
            EXPECT_EQ(difference.value, difference_expected.value) << std::hex << a << " - " << b;
            EXPECT_EQ(difference.carry, difference_expected.carry) << std::hex << a << " - " << b;
            EXPECT_EQ(difference.overflow, difference_expected.overflow) << std::hex << a << " - " << b;
        }
    }
}

// Each row feeds one status word to three helpers that replace two, three or four flags. With NZCV
// all set, result 5, carry 0 and overflow 1, with_nz leaves C and V, with_nzc leaves only V, and
// with_nzcv leaves V because the overflow is 1.
TEST(ArmArithmetic, FlagUpdatesReplaceOnlyTheirFlags) {
    struct Case {
        u32 cpsr;
        u32 result;
        u32 carry;
        u32 overflow;
        u32 nz;    // with_nz
        u32 nzc;   // with_nzc
        u32 nzcv;  // with_nzcv
    };
    constexpr u32 kRest = 0x0800001F;  // Q and a mode, never touched
    const Case cases[] = {
        {kRest, 0, 0, 0, kRest | (Z << 28), kRest | (Z << 28), kRest | (Z << 28)},
        {kRest | (N << 28), 0x80000000, 1, 0, kRest | (N << 28), kRest | ((N | C) << 28), kRest | ((N | C) << 28)},
        {kRest | ((N | Z | C | V) << 28), 5, 0, 1, kRest | ((C | V) << 28), kRest | (V << 28), kRest | (V << 28)},
        {kRest | (Z << 28), 0x7FFFFFFF, 1, 1, kRest, kRest | (C << 28), kRest | ((C | V) << 28)},
        {kRest | (V << 28), 0, 1, 1, kRest | ((Z | V) << 28), kRest | ((Z | C | V) << 28), kRest | ((Z | C | V) << 28)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(with_nz(c.cpsr, c.result), c.nz) << std::hex << c.cpsr << " " << c.result;
        EXPECT_EQ(with_nzc(c.cpsr, c.result, c.carry), c.nzc) << std::hex << c.cpsr << " " << c.result;
        EXPECT_EQ(with_nzcv(c.cpsr, c.result, c.carry, c.overflow), c.nzcv) << std::hex << c.cpsr << " " << c.result;
    }
}

// ---------------------------------------------------------------------------------------------
// Data processing

TEST(ArmDataProcessing, ResultsAndFlags) {
    // A row is one instruction with its inputs and the expected r0 and flags. In "subs overflow",
    // 0x80000000 - 1 gives 0x7FFFFFFF: no borrow, so C is set, and the sign flipped, so V is set
    // too.
    struct Case {
        const char* name;
        // In an immediate shift an encoded amount of 0 is special: it means 32 for LSR and ASR,
        // and RRX for ROR. With r1 = 3 and C set, RRX shifts C into bit 31 and the old bit 0 out
        // into C, giving 0x80000001.
        u32 word;
        // r2 is the second operand or a shift amount, of which only the low byte counts. Shifting
        // by 0x100 is thus a shift by 0, which leaves both the value and C alone.
        u32 r1, r2;
        // The incoming flags matter where C is an input. "sbcs borrow in" starts with C clear, so
        // 5 - 3 loses one more and gives 1.
        u32 flags_in;
        u32 r0;
        // For the shifts, C is the last bit moved out. Shifting 1 left by 32 moves out the 1 and
        // sets C, while by 33 the last bit out is a 0 and C is cleared.
        u32 flags_out;
    };
    // Put into r0 beforehand, so the comparing instructions (cmn, cmp, tst, teq) can be seen to
    // leave their destination field unwritten.
    constexpr u32 kUntouched = 0x55;
    const Case cases[] = {
        {"adds overflow", 0xE0910002, 0x7FFFFFFF, 1, 0, 0x80000000, N | V},
        {"adds carry", 0xE0910002, 0xFFFFFFFF, 1, 0, 0, Z | C},
        {"subs equal", 0xE0510002, 5, 5, 0, 0, Z | C},
        {"subs borrow", 0xE0510002, 0, 1, 0, 0xFFFFFFFF, N},
        {"subs overflow", 0xE0510002, 0x80000000, 1, 0, 0x7FFFFFFF, C | V},
        {"adcs carry in", 0xE0B10002, 1, 1, C, 3, 0},
        {"sbcs borrow in", 0xE0D10002, 5, 3, 0, 1, C},
        {"rscs", 0xE0F10002, 3, 5, C, 2, C},
        {"rsbs", 0xE0710002, 5, 3, 0, 0xFFFFFFFE, N},
        {"lsr #32", 0xE1B00021, 0x80000001, 0, 0, 0, Z | C},
        {"asr #32", 0xE1B00041, 0x80000000, 0, 0, 0xFFFFFFFF, N | C},
        {"rrx", 0xE1B00061, 3, 0, C, 0x80000001, N | C},
        {"lsl by 32", 0xE1B00211, 1, 32, 0, 0, Z | C},
        {"lsl by 33", 0xE1B00211, 1, 33, C, 0, Z},
        {"lsl by 0x100 keeps C", 0xE1B00211, 7, 0x100, C, 7, C},
        {"lsr by 32", 0xE1B00231, 0x80000000, 32, 0, 0, Z | C},
        {"lsr by 40", 0xE1B00231, 0x80000000, 40, C, 0, Z},
        {"asr by 40", 0xE1B00251, 0x80000000, 40, 0, 0xFFFFFFFF, N | C},
        {"ror by 32", 0xE1B00271, 0x80000001, 32, 0, 0x80000001, N | C},
        {"ror by 4", 0xE1B00271, 0x18, 4, 0, 0x80000001, N | C},
        {"ror by 36", 0xE1B00271, 0x18, 36, 0, 0x80000001, N | C},
        {"rotated immediate carry", 0xE3B00102, 0, 0, 0, 0x80000000, N | C},
        {"unrotated immediate keeps C", 0xE3B00001, 0, 0, C, 1, C},
        {"ands keeps V", 0xE0110002, 0xF0, 0x0F, V, 0, Z | V},
        {"eors", 0xE0310002, 0xFF, 0x0F, 0, 0xF0, 0},
        {"orrs", 0xE1910002, 0x80000000, 1, 0, 0x80000001, N},
        {"bics", 0xE1D10002, 0xFF, 0x0F, 0, 0xF0, 0},
        {"mvns", 0xE1F00001, 0, 0, 0, 0xFFFFFFFF, N},
        {"cmn", 0xE1710002, 0xFFFFFFFF, 1, 0, kUntouched, Z | C},
        {"cmp", 0xE1510002, 1, 2, 0, kUntouched, N},
        {"tst", 0xE1110002, 0xF0, 0x0F, C, kUntouched, Z | C},
        {"teq", 0xE1310002, 0x80000000, 0, 0, kUntouched, N},
    };
    for (const Case& c : cases) {
        Machine m;
        m.cpu.regs[0] = kUntouched;
        m.cpu.regs[1] = c.r1;
        m.cpu.regs[2] = c.r2;
        m.set_flags(c.flags_in);
        // Every row costs one, including those that shift by a register.
        EXPECT_EQ(m.exec(c.word), 1u) << c.name;
        EXPECT_EQ(m.cpu.regs[0], c.r0) << c.name;
        EXPECT_EQ(m.flags(), c.flags_out) << c.name;
    }
}

// r1 and r2 are zero so that the shifted operand adds nothing and r0 is exactly the value that pc
// reads as.
TEST(ArmDataProcessing, PcReadsTwelveAheadOnlyWithARegisterShift) {
    Machine m;
    m.cpu.regs[1] = 0;
    m.cpu.regs[2] = 0;
    m.exec(0xE08F0211);  // add r0, pc, r1, lsl r2
    EXPECT_EQ(m.cpu.regs[0], kCodeAddress + 12);
    // The second word runs at 0x1004, where the first left r15, so the usual 8 ahead gives 0x100C.
    m.exec(0xE28F0000);  // add r0, pc, #0
    EXPECT_EQ(m.cpu.regs[0], kCodeAddress + 4 + 8);
}

// The target 0x2003 is odd, yet the processor stays in ARM state and clears the two low bits. A
// move into pc does not switch to Thumb, unlike bx or a load into pc.
TEST(ArmDataProcessing, WritingPcMasksAndCostsThree) {
    Machine m;
    m.cpu.regs[1] = 0x2003;
    EXPECT_EQ(m.exec(0xE1A0F001), 3u);  // mov pc, r1
    EXPECT_EQ(m.cpu.regs[15], 0x2000u);
    EXPECT_FALSE(m.cpu.thumb());
}

TEST(ArmDataProcessing, MovsPcLrReturnsFromAnException) {
    struct Case {
        u32 saved;
        u32 expected_pc;
    };
    const Case cases[] = {
        {kModeSupervisor | kFlagT | (u32(Z) << 28), 0x2002},  // back to Thumb: bit 1 kept
        {kModeUser, 0x2000},                                  // back to ARM: bits 1-0 cleared
    };
    for (const Case& c : cases) {
        Machine m;
        // Supervisor mode comes first so that the 0x5000 written to r13 lands in its bank. The
        // exception entry then swaps that bank out.
        m.cpu.set_mode(kModeSupervisor);
        m.cpu.regs[13] = 0x5000;  // supervisor's stack, to check the bank comes back
        m.cpu.enter_exception(kIrq, 0);
        // This must follow enter_exception, because entering an exception saves the interrupted
        // status in spsr and would overwrite the value of the case.
        m.cpu.spsr = c.saved;
        m.cpu.regs[14] = 0x2003;
        // Exception entry moved r15 to the vector, so it is put back to run the return from the
        // code area.
        m.cpu.regs[15] = kCodeAddress;
        EXPECT_EQ(m.exec(0xE1B0F00E), 3u);  // movs pc, lr
        EXPECT_EQ(m.cpu.cpsr, c.saved);
        EXPECT_EQ(m.cpu.regs[15], c.expected_pc);
        // Only the row with T returns to supervisor mode, whose r13 was set above. The other
        // returns to user mode, whose r13 this test never sets.
        if (c.saved & kFlagT) {
            EXPECT_EQ(m.cpu.regs[13], 0x5000u);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Status register transfers

TEST(ArmStatusTransfer, MrsReadsCpsrAndSpsr) {
    Machine m;
    m.cpu.spsr = 0x600000D1;
    // This is mrs r0, cpsr. The word run next differs only in bit 22, which selects spsr instead.
    m.exec(0xE10F0000);
    EXPECT_EQ(m.cpu.regs[0], m.cpu.cpsr);
    m.exec(0xE14F0000);
    EXPECT_EQ(m.cpu.regs[0], 0x600000D1u);
}

TEST(ArmStatusTransfer, MsrSwitchesModeWithBanks) {
    Machine m;
    // A new machine starts in supervisor mode, so this value belongs to the supervisor bank.
    m.cpu.regs[13] = 0x1111;
    m.cpu.regs[0] = 0xD2;               // IRQ mode
    EXPECT_EQ(m.exec(0xE121F000), 1u);  // msr cpsr_c, r0
    EXPECT_EQ(m.cpu.mode(), kModeIrq);
    // The IRQ bank has not been written yet and reads zero, which shows that r13 was swapped
    // rather than carried across.
    EXPECT_EQ(m.cpu.regs[13], 0u);
    // 0xD3 is supervisor mode again, so the first stack pointer must come back out of its bank.
    m.cpu.regs[0] = 0xD3;
    m.exec(0xE121F000);
    EXPECT_EQ(m.cpu.regs[13], 0x1111u);
}

TEST(ArmStatusTransfer, MsrInUserModeChangesOnlyTheFlags) {
    Machine m;
    // set_mode deals with the banks, and the plain assignment that follows clears every other
    // status bit so the final comparison can be exact.
    m.cpu.set_mode(kModeUser);
    m.cpu.cpsr = kModeUser;
    // The low byte 0xD3 asks for supervisor mode with interrupts masked. User mode may not do
    // that, so only the top byte arrives and the result is 0xF8000010.
    m.cpu.regs[0] = 0xF80000D3;
    m.exec(0xE129F000);  // msr cpsr_fc, r0
    EXPECT_EQ(m.cpu.cpsr, 0xF8000000u | kModeUser);
}

TEST(ArmStatusTransfer, MsrForcesModeBitFourAndMayChangeState) {
    Machine m;
    // Mode bit 4 is set whatever is written: 0x23 becomes 0x33, which is T together with mode
    // 0x13, supervisor.
    m.cpu.regs[0] = 0x23;  // mode 0x03 with T
    m.exec(0xE121F000);
    EXPECT_EQ(m.cpu.cpsr & 0xFF, 0x33u);
    EXPECT_EQ(m.cpu.mode(), kModeSupervisor);
}

// IRQ mode is entered before spsr is written because this mode has a saved status register of its
// own.
TEST(ArmStatusTransfer, MsrSpsrByFields) {
    Machine m;
    m.cpu.set_mode(kModeIrq);
    m.cpu.spsr = 0x12345678;
    // The immediate is 0x0F rotated right by twice the rotate field, 2 × 2 = 4 bits, which puts
    // the four ones in the flag bits.
    m.exec(0xE328F20F);  // msr cpsr_f, #0xF0000000
    EXPECT_EQ(m.flags(), 0xFu);
    m.cpu.regs[0] = 0xAABBCCDD;
    m.exec(0xE16FF000);  // msr spsr_fsxc, r0
    EXPECT_EQ(m.cpu.spsr, 0xAABBCCDDu);
}

// ---------------------------------------------------------------------------------------------
// Multiplies

TEST(ArmMultiply, ResultsFlagsAndCosts) {
    // The cost depends on the family: 4 for the 32-bit multiplies, 5 for the long ones and 3 for
    // the halfword ones, regardless of the operand values.
    struct Case {
        const char* name;
        u32 word;
        // The same four registers play different parts. In mul, r0 = r1 * r2 and mla adds r3,
        // while the long forms multiply r2 by r3 into r1:r0, with r1 as the high half.
        u32 r0, r1, r2, r3;
        u32 flags_in;
        // For the long forms these are the low and high halves: 0xFFFFFFFF * 2 is 0x1FFFFFFFE
        // unsigned, so r0 is 0xFFFFFFFE and r1 is 1. Elsewhere want_r1 shows that the operand in
        // r1 survived.
        u32 want_r0, want_r1;
        // Only the S forms update N and Z, and C and V keep their old values, as "muls zero keeps
        // C V" shows.
        u32 flags_out;
        u32 cost;
    };
    const Case cases[] = {
        {"mul", 0xE0000291, 0, 7, 6, 0, 0, 42, 7, 0, 4},
        {"mla", 0xE0203291, 0, 7, 6, 100, 0, 142, 7, 0, 4},
        {"muls zero keeps C V", 0xE0100291, 9, 0, 5, 0, C | V, 0, 0, Z | C | V, 4},
        {"umull", 0xE0810392, 0, 0, 0xFFFFFFFF, 2, 0, 0xFFFFFFFE, 1, 0, 5},
        {"smull", 0xE0C10392, 0, 0, 0xFFFFFFFF, 2, 0, 0xFFFFFFFE, 0xFFFFFFFF, 0, 5},
        {"umlal", 0xE0A10392, 0xFFFFFFFF, 0, 1, 1, 0, 0, 1, 0, 5},
        {"smlals negative", 0xE0F10392, 0, 0, 0xFFFFFFFF, 1, 0, 0xFFFFFFFF, 0xFFFFFFFF, N, 5},
        {"smlals zero", 0xE0F10392, 1, 0, 0xFFFFFFFF, 1, 0, 0, 0, Z, 5},
        {"smlabb", 0xE1003281, 0, 0xFFFF, 3, 10, 0, 7, 0xFFFF, 0, 3},
        {"smulwb", 0xE12002A1, 0, 0x80000000, 0x8000, 0, 0, 0x40000000, 0x80000000, 0, 3},
        {"smlawt", 0xE12032C1, 0, 0x00020000, 0x00020000, 1, 0, 5, 0x00020000, 0, 3},
        {"smultt", 0xE16002E1, 0, 0xFFFF0000, 0x00050000, 0, 0, 0xFFFFFFFB, 0xFFFF0000, 0, 3},
        {"smulbb", 0xE1600281, 0, 0x8000, 0x8000, 0, 0, 0x40000000, 0x8000, 0, 3},
        // smlalbt r0, r1, r2, r3: r1:r0 += r2.bottom * r3.top
        {"smlalbt", 0xE14103C2, 0xFFFFFFFF, 0, 2, 0x00030000, 0, 5, 1, 0, 3},
    };
    for (const Case& c : cases) {
        Machine m;
        m.cpu.regs[0] = c.r0;
        m.cpu.regs[1] = c.r1;
        m.cpu.regs[2] = c.r2;
        m.cpu.regs[3] = c.r3;
        m.set_flags(c.flags_in);
        EXPECT_EQ(m.exec(c.word), c.cost) << c.name;
        EXPECT_EQ(m.cpu.regs[0], c.want_r0) << c.name;
        EXPECT_EQ(m.cpu.regs[1], c.want_r1) << c.name;
        EXPECT_EQ(m.flags(), c.flags_out) << c.name;
    }
}

// The sum 0x10000000 + 0x7FFFFFFF does not fit in a signed word. The accumulate form wraps and
// records this in Q, whereas the saturating instructions clamp.
TEST(ArmMultiply, AccumulationOverflowSetsStickyQ) {
    Machine m;
    m.cpu.regs[1] = 0x4000;  // 0x4000 * 0x4000 = 0x10000000
    m.cpu.regs[2] = 0x4000;
    m.cpu.regs[3] = 0x7FFFFFFF;
    m.exec(0xE1003281);                     // smlabb r0, r1, r2, r3
    EXPECT_EQ(m.cpu.regs[0], 0x8FFFFFFFu);  // the wrapped sum
    EXPECT_TRUE(m.cpu.cpsr & kFlagQ);
    // With nothing to add, the second run cannot overflow, so a Q that is still set must be left
    // over from the first.
    m.cpu.regs[3] = 0;
    m.exec(0xE1003281);
    EXPECT_TRUE(m.cpu.cpsr & kFlagQ) << "Q stays set";
}

// The doubling forms can saturate twice. In "qdadd doubling saturates", 2 * 0x40000000 clamps to
// 0x7FFFFFFF, and adding 0x80000001 gives 0: the final sum fits, but Q is set by the doubling
// alone.
TEST(ArmSaturating, ClampsAndSetsQ) {
    struct Case {
        const char* name;
        u32 word;
        // Subtraction is Rm - Rn, so r1 = 5 and r2 = 7 give -2. In "qdsub doubling low" the
        // doubled 0xC0000000 is exactly -2^31 and fits, but 0 minus that is 2^31, which clamps.
        u32 r1, r2;  // Rm, Rn
        u32 want;
        bool q;
    };
    const Case cases[] = {
        {"qadd plain", 0xE1020051, 1, 2, 3, false},
        {"qadd high", 0xE1020051, 0x7FFFFFFF, 1, 0x7FFFFFFF, true},
        {"qadd low", 0xE1020051, 0x80000000, 0xFFFFFFFF, 0x80000000, true},
        {"qsub low", 0xE1220051, 0x80000000, 1, 0x80000000, true},
        {"qsub plain", 0xE1220051, 5, 7, 0xFFFFFFFE, false},
        {"qdadd doubling saturates", 0xE1420051, 0x80000001, 0x40000000, 0, true},
        {"qdadd plain", 0xE1420051, 1, 0x10, 0x21, false},
        {"qdsub doubling low", 0xE1620051, 0, 0xC0000000, 0x7FFFFFFF, true},
    };
    for (const Case& c : cases) {
        Machine m;
        m.cpu.regs[1] = c.r1;
        m.cpu.regs[2] = c.r2;
        EXPECT_EQ(m.exec(c.word), 1u) << c.name;
        EXPECT_EQ(m.cpu.regs[0], c.want) << c.name;
        // The mask leaves a single high bit rather than 1, so it is turned into a bool before the
        // comparison.
        EXPECT_EQ(bool(m.cpu.cpsr & kFlagQ), c.q) << c.name;
    }
}

// Zero has no leading one and counts as 32. 0x00010000 has its top bit at position 16, so 31 - 16
// = 15 zeros stand above it.
TEST(ArmMisc, CountLeadingZeros) {
    const std::pair<u32, u32> cases[] = {{0, 32}, {1, 31}, {0x80000000, 0}, {0x00010000, 15}};
    for (const auto& [value, zeros] : cases) {
        Machine m;
        m.cpu.regs[1] = value;
        EXPECT_EQ(m.exec(0xE16F0F11), 1u);
        EXPECT_EQ(m.cpu.regs[0], zeros);
    }
}

// ---------------------------------------------------------------------------------------------
// Branches and exceptions

TEST(ArmBranch, BranchAndLinkLogsTheCall) {
    Machine m;
    // The offset field counts words from 8 bytes past the branch: 0x1000 + 8 + 0x10 * 4 = 0x1048.
    EXPECT_EQ(m.exec(0xEB000010), 3u);  // bl +0x40 (+8)
    EXPECT_EQ(m.cpu.regs[15], kCodeAddress + 8 + 0x40);
    EXPECT_EQ(m.cpu.regs[14], kCodeAddress + 4);
    ASSERT_EQ(m.cpu.call_count, 1u);
    EXPECT_EQ((*m.cpu.call_log)[0], (CallRecord{kCodeAddress, kCodeAddress + 0x48}));
    // The offset is -2 words, which cancels the 8 bytes of look-ahead, so the branch lands on
    // itself. It does not link, and the call count therefore stays at 1.
    EXPECT_EQ(m.exec(0xEAFFFFFE), 3u);  // b . (backwards offset)
    EXPECT_EQ(m.cpu.regs[15], kCodeAddress + 0x48);
    EXPECT_EQ(m.cpu.call_count, 1u);
}

TEST(ArmBranch, RegisterBranchesInterwork) {
    Machine m;
    // Bit 0 of the target selects Thumb and is removed from r15. An even target such as 0x3006
    // below selects ARM, where bit 1 is dropped too.
    m.cpu.regs[1] = 0x3001;
    EXPECT_EQ(m.exec(0xE12FFF11), 3u);  // bx r1
    EXPECT_TRUE(m.cpu.thumb());
    EXPECT_EQ(m.cpu.regs[15], 0x3000u);

    Machine n;
    n.cpu.regs[14] = 0x3006;
    EXPECT_EQ(n.exec(0xE12FFF3E), 3u);  // blx lr: the target is read before lr changes
    EXPECT_FALSE(n.cpu.thumb());
    EXPECT_EQ(n.cpu.regs[15], 0x3004u);
    EXPECT_EQ(n.cpu.regs[14], kCodeAddress + 4);
    // The log keeps the register value as it was, 0x3006, and not the masked address that
    // execution goes on from.
    EXPECT_EQ((*n.cpu.call_log)[0], (CallRecord{kCodeAddress, 0x3006}));
}

// Condition field 1111 makes this the blx that always enters Thumb. The offset gives 4 bytes and H
// adds 2, so the target is 0x1000 + 8 + 4 + 2 = 0x100E.
TEST(ArmBranch, BlxImmediateEntersThumbWithTheHalfwordBit) {
    Machine m;
    EXPECT_EQ(m.exec(0xFB000001), 3u);  // blx with H set, offset 1
    EXPECT_TRUE(m.cpu.thumb());
    EXPECT_EQ(m.cpu.regs[15], kCodeAddress + 8 + 4 + 2);
    EXPECT_EQ(m.cpu.regs[14], kCodeAddress + 4);
    EXPECT_EQ((*m.cpu.call_log)[0], (CallRecord{kCodeAddress, kCodeAddress + 14}));
}

TEST(ArmBranch, SoftwareInterrupt) {
    Machine m;
    m.cpu.set_mode(kModeUser);
    // The status is reduced to the bare user mode so that the value saved in spsr can be compared
    // whole.
    m.cpu.cpsr = kModeUser;
    EXPECT_EQ(m.exec(0xEF123456), 3u);
    EXPECT_EQ(m.cpu.mode(), kModeSupervisor);
    EXPECT_EQ(m.cpu.regs[15], 0x08u);
    // The return address is the instruction after the swi.
    EXPECT_EQ(m.cpu.regs[14], kCodeAddress + 4);
    EXPECT_EQ(m.cpu.spsr, kModeUser);
    EXPECT_EQ(m.cpu.exception_counts[kSoftwareInterrupt], 1u);
}

TEST(ArmUnconditional, PreloadIsANoOpAndTheRestIsUndefined) {
    Machine m;
    EXPECT_EQ(m.exec(0xF5D1F000), 1u);  // pld [r1]
    EXPECT_EQ(m.cpu.regs[15], kCodeAddress + 4);
    // This word runs at 0x1004, after the preload, so the undefined exception saves 0x1008 in the
    // link register.
    EXPECT_EQ(m.exec(0xF0000000), 3u);
    EXPECT_EQ(m.cpu.mode(), kModeUndefined);
    EXPECT_EQ(m.cpu.regs[14], kCodeAddress + 8);
}

// ---------------------------------------------------------------------------------------------
// Single and extra transfers

TEST(ArmTransfer, LoadIntoTheBaseBeatsWriteBackButHalfwordsDoNot) {
    Machine m;
    m.bus.store<u32>(kDataAddress, 0xCAFEF00D);
    m.cpu.regs[0] = kDataAddress;
    // The updated base and the loaded word both go to r0, and the loaded word is the one that
    // remains.
    EXPECT_EQ(m.exec(0xE4900004), 3u);  // ldr r0, [r0], #4
    EXPECT_EQ(m.cpu.regs[0], 0xCAFEF00Du);

    m.cpu.regs[0] = kDataAddress;
    // For the halfword form the updated base is what remains: r0 ends as 0x8002 and the loaded
    // 0xF00D is lost.
    EXPECT_EQ(m.exec(0xE0D000B2), 3u);  // ldrh r0, [r0], #2
    EXPECT_EQ(m.cpu.regs[0], kDataAddress + 2);
}

TEST(ArmTransfer, StoreWithWriteBackOfTheStoredRegister) {
    Machine m;
    m.cpu.regs[1] = kDataAddress;
    EXPECT_EQ(m.exec(0xE5A11004), 2u);  // str r1, [r1, #4]!
    // The word stored is r1 as it was before the instruction, at the address that already includes
    // the offset.
    EXPECT_EQ(m.bus.load<u32>(kDataAddress + 4), kDataAddress);
    EXPECT_EQ(m.cpu.regs[1], kDataAddress);
}

// The word is read from the aligned address 0x8000 and rotated right by 8 bits for each byte of
// misalignment, so the byte addressed, 0x22, ends up lowest.
TEST(ArmTransfer, UnalignedWordLoadRotates) {
    Machine m;
    m.bus.store<u32>(kDataAddress, 0x44332211);
    m.cpu.regs[1] = kDataAddress + 1;
    m.exec(0xE5910000);  // ldr r0, [r1]
    EXPECT_EQ(m.cpu.regs[0], 0x11443322u);
}

// Bit 0 of the loaded word, 0x4001, selects Thumb and is then cleared from r15.
TEST(ArmTransfer, LoadIntoPcInterworks) {
    Machine m;
    m.bus.store<u32>(kDataAddress, 0x4001);
    m.cpu.regs[1] = kDataAddress;
    EXPECT_EQ(m.exec(0xE591F000), 3u);  // ldr pc, [r1]
    EXPECT_TRUE(m.cpu.thumb());
    EXPECT_EQ(m.cpu.regs[15], 0x4000u);
}

TEST(ArmTransfer, WriteBackIntoPcIsAWriteOfPc) {
    // The base written back into r15 is where the next instruction is fetched: masked for ARM
    // state, and r15 is not moved on past it.
    struct Case {
        const char* name;
        // pc reads as 0x1008 here. With #6 the address is 0x100E, so the word at 0x100C is loaded
        // rotated by 16, turning 0xC0DE000C into 0x000CC0DE, and the base is masked to 0x100C.
        u32 word;
        u32 pc;
        u32 r0;
        u32 stored_at;  // 0: nothing stored
    };
    const Case cases[] = {
        {"ldr r0, [pc, #4]!", 0xE5BF0004, kCodeAddress + 12, 0xC0DE000C, 0},
        {"ldr r0, [pc], #4", 0xE49F0004, kCodeAddress + 12, 0xC0DE0008, 0},
        {"ldr r0, [pc, #6]! (masked)", 0xE5BF0006, kCodeAddress + 12, 0x000CC0DE, 0},
        {"str r0, [pc, #4]!", 0xE5AF0004, kCodeAddress + 12, 0x1234, kCodeAddress + 12},
        {"ldmia pc!, {r0}", 0xE8BF0001, kCodeAddress + 12, 0xC0DE0008, 0},
        {"stmdb pc!, {r0}", 0xE92F0001, kCodeAddress + 4, 0x1234, kCodeAddress + 4},
    };
    for (const Case& c : cases) {
        Machine m;
        // Each word carries its own offset, so the loaded value tells which address was read:
        // 0xC0DE0008 came from 0x1008. The fill starts at 4 because exec puts the instruction
        // itself at offset 0.
        for (u32 offset = 4; offset < 16; offset += 4) m.bus.store<u32>(kCodeAddress + offset, 0xC0DE0000 + offset);
        m.cpu.regs[0] = 0x1234;
        m.exec(c.word);
        EXPECT_EQ(m.cpu.regs[15], c.pc) << c.name;
        // The stmdb row ends at 0x1004, where plain stepping would also arrive, so r15 alone could
        // not prove that the base was written.
        EXPECT_TRUE(m.cpu.pc_written()) << c.name;
        EXPECT_EQ(m.cpu.regs[0], c.r0) << c.name;
        if (c.stored_at) {
            EXPECT_EQ(m.bus.load<u32>(c.stored_at), 0x1234u) << c.name;
        }
    }
}

// As an address base pc reads 8 ahead, but as the value being stored it is 12 ahead, 0x100C here.
TEST(ArmTransfer, StoreOfPcIsTwelveAhead) {
    Machine m;
    m.cpu.regs[1] = kDataAddress;
    m.exec(0xE581F000);  // str pc, [r1]
    EXPECT_EQ(m.bus.load<u32>(kDataAddress), kCodeAddress + 12);
}

TEST(ArmTransfer, ByteAndSignedLoads) {
    struct Case {
        const char* name;
        u32 word;
        u32 want;
    };
    const Case cases[] = {
        {"ldrb [r1, #1]", 0xE5D10001, 0x80},
        {"ldrsb", 0xE1D100D0, 0xFFFFFFFF},
        {"ldrsh", 0xE1D100F0, 0xFFFF80FF},
        {"ldrh", 0xE1D100B0, 0x80FF},
    };
    for (const Case& c : cases) {
        Machine m;
        // Memory is little-endian, so the bytes are FF, 80, 00, 00. The byte at offset 1 is 0x80,
        // and both the first byte and the first halfword have their top bit set, which makes sign
        // extension visible.
        m.bus.store<u32>(kDataAddress, 0x000080FF);
        m.cpu.regs[1] = kDataAddress;
        EXPECT_EQ(m.exec(c.word), 3u) << c.name;
        EXPECT_EQ(m.cpu.regs[0], c.want) << c.name;
    }
}

// The offset is 2 << 2 = 8 and is subtracted, so the access and the written-back base are both
// 0x8000.
TEST(ArmTransfer, ScaledRegisterOffsetWithWriteBack) {
    Machine m;
    m.bus.store<u32>(kDataAddress, 0x77);
    m.cpu.regs[1] = kDataAddress + 8;
    m.cpu.regs[2] = 2;
    m.exec(0xE7310102);  // ldr r0, [r1, -r2, lsl #2]!
    EXPECT_EQ(m.cpu.regs[0], 0x77u);
    EXPECT_EQ(m.cpu.regs[1], kDataAddress);
}

TEST(ArmTransfer, RegisterOffsetWithBitFourIsUndefined) {
    Machine m;
    EXPECT_EQ(m.exec(0xE7910012), 3u);
    EXPECT_EQ(m.cpu.mode(), kModeUndefined);
    // ASSERT guards the indexing below. The record pairs the address of the instruction with its
    // word.
    ASSERT_EQ(m.cpu.undefined_seen.size(), 1u);
    EXPECT_EQ(m.cpu.undefined_seen[0], (UndefinedSeen{kCodeAddress, 0xE7910012}));
}

TEST(ArmTransfer, Doublewords) {
    Machine m;
    m.bus.store<u32>(kDataAddress, 1);
    m.bus.store<u32>(kDataAddress + 4, 2);
    m.cpu.regs[1] = kDataAddress;
    // Naming r2 loads the pair r2 and r3 from consecutive words, the lower register from the lower
    // address.
    EXPECT_EQ(m.exec(0xE1C120D0), 3u);  // ldrd r2, [r1]
    EXPECT_EQ(m.cpu.regs[2], 1u);
    EXPECT_EQ(m.cpu.regs[3], 2u);
    // The pre-indexed address 0x8008 receives r2, the next word receives r3, and the base keeps
    // the new address.
    EXPECT_EQ(m.exec(0xE1E120F8), 2u);  // strd r2, [r1, #8]!
    EXPECT_EQ(m.bus.load<u32>(kDataAddress + 8), 1u);
    EXPECT_EQ(m.bus.load<u32>(kDataAddress + 12), 2u);
    EXPECT_EQ(m.cpu.regs[1], kDataAddress + 8);
}

// The pair would be r15 and a register 16 that does not exist, so the encoding is refused as
// undefined.
TEST(ArmTransfer, DoublewordPairStartingAtPcIsUndefined) {
    Machine m;
    EXPECT_EQ(m.exec(0xE1C1F0D0), 3u);  // ldrd r15, [r1]
    EXPECT_EQ(m.cpu.mode(), kModeUndefined);
}

TEST(ArmTransfer, SwapWordAndByte) {
    Machine m;
    m.bus.store<u32>(kDataAddress, 0x11223344);
    m.cpu.regs[1] = 0xAABBCCDD;
    m.cpu.regs[2] = kDataAddress;
    EXPECT_EQ(m.exec(0xE1020091), 4u);  // swp r0, r1, [r2]
    EXPECT_EQ(m.cpu.regs[0], 0x11223344u);
    EXPECT_EQ(m.bus.load<u32>(kDataAddress), 0xAABBCCDDu);
    // The byte swap reads what the word swap just stored, so it returns 0xDD, the lowest byte of
    // 0xAABBCCDD, extended with zeros.
    EXPECT_EQ(m.exec(0xE1420091), 4u);  // swpb r0, r1, [r2]
    EXPECT_EQ(m.cpu.regs[0], 0xDDu);
}

// ---------------------------------------------------------------------------------------------
// Block transfers

TEST(ArmBlockTransfer, AddressingModes) {
    // The list is r1 and r2 and the base is 0x8100. The "after" forms include the base address
    // itself, the "before" forms skip it, and the decrementing forms still put the lower register
    // at the lower address: ldmdb reads 0x80F8, then 0x80FC.
    struct Case {
        const char* name;
        u32 word;
        u32 first_address;  // relative to r0 = kDataAddress + 0x100
    };
    const Case cases[] = {
        {"ldmia", 0xE8900006, 0x100},
        {"ldmib", 0xE9900006, 0x104},
        {"ldmda", 0xE8100006, 0x0FC},
        {"ldmdb", 0xE9100006, 0x0F8},
    };
    for (const Case& c : cases) {
        Machine m;
        // Every word holds its offset from kDataAddress, so a loaded register names the place it
        // came from.
        for (u32 i = 0; i < 0x200; i += 4) m.bus.store<u32>(kDataAddress + i, i);
        m.cpu.regs[0] = kDataAddress + 0x100;
        // A block load costs two plus the number of registers: 4 here, 7 for the list of five
        // below and 3 for a lone pc.
        EXPECT_EQ(m.exec(c.word), 4u) << c.name;
        EXPECT_EQ(m.cpu.regs[1], c.first_address) << c.name;
        EXPECT_EQ(m.cpu.regs[2], c.first_address + 4) << c.name;
    }
}

TEST(ArmBlockTransfer, BaseInTheList) {
    Machine m;
    m.bus.store<u32>(kDataAddress, 0x1234);
    m.bus.store<u32>(kDataAddress + 4, 0x5678);
    m.cpu.regs[0] = kDataAddress;
    // r0 is both base and in the list, and the loaded word beats the written-back address.
    m.exec(0xE8B00003);  // ldmia r0!, {r0, r1}
    EXPECT_EQ(m.cpu.regs[0], 0x1234u);
    EXPECT_EQ(m.cpu.regs[1], 0x5678u);

    m.cpu.regs[0] = kDataAddress + 0x40;
    m.cpu.regs[1] = 9;
    // The store saves the base as it was before the update, 0x8040, and the write-back then moves
    // r0 on by two words.
    m.exec(0xE8A00003);  // stmia r0!, {r0, r1}
    EXPECT_EQ(m.bus.load<u32>(kDataAddress + 0x40), kDataAddress + 0x40);
    EXPECT_EQ(m.bus.load<u32>(kDataAddress + 0x44), 9u);
    EXPECT_EQ(m.cpu.regs[0], kDataAddress + 0x48);
}

TEST(ArmBlockTransfer, ExceptionReturnRestoresSpsr) {
    Machine m;
    m.cpu.enter_exception(kIrq, 0);
    // The saved status asks for supervisor mode in Thumb state. It is set after the entry, which
    // fills spsr itself.
    m.cpu.spsr = kModeSupervisor | kFlagT;
    m.cpu.regs[13] = kDataAddress;
    for (u32 i = 0; i < 5; ++i) m.bus.store<u32>(kDataAddress + 4 * i, 0x100 + i);
    // The fifth word is the one that pc will take, so it replaces the filler with an odd address.
    // Thumb state comes from spsr, and only bit 0 is cleared.
    m.bus.store<u32>(kDataAddress + 16, 0x2003);
    m.cpu.regs[15] = kCodeAddress;
    EXPECT_EQ(m.exec(0xE8FD800F), 7u);  // ldmia sp!, {r0-r3, pc}^
    EXPECT_EQ(m.cpu.cpsr, kModeSupervisor | kFlagT);
    EXPECT_EQ(m.cpu.regs[15], 0x2002u);
    EXPECT_EQ(m.cpu.regs[3], 0x103u);
    // Write-back has to reach the stack pointer of IRQ mode, which is in its bank once the return
    // has switched to supervisor: five words further, 0x8014.
    EXPECT_EQ(m.cpu.banked_sp_lr[bank_of(kModeIrq)].r13, kDataAddress + 20);
}

TEST(ArmBlockTransfer, UserBankStoreFromSupervisor) {
    Machine m;
    // System mode shares r13 and r14 with user mode, so these writes fill the user bank while
    // staying in a privileged mode.
    m.cpu.set_mode(kModeSystem);
    m.cpu.regs[13] = 0xAAAA;
    m.cpu.regs[14] = 0xBBBB;
    m.cpu.set_mode(kModeSupervisor);
    m.cpu.regs[13] = kDataAddress + 0x10;
    // The address comes from the supervisor r13, 0x8010, but the two values stored come from the
    // user bank. Nothing is written back, so the base stays as it was.
    m.exec(0xE94D6000);  // stmdb sp, {sp, lr}^
    EXPECT_EQ(m.bus.load<u32>(kDataAddress + 8), 0xAAAAu);
    EXPECT_EQ(m.bus.load<u32>(kDataAddress + 12), 0xBBBBu);
    EXPECT_EQ(m.cpu.regs[13], kDataAddress + 0x10);
}

// FIQ mode has its own r8 to r12, so the user r8 sits in user_hi_regs while FIQ runs. The loads
// must go there and to the user r14, leaving the live FIQ r8 at 0xF8.
TEST(ArmBlockTransfer, UserBankLoadFromFiqReachesTheUserHighRegisters) {
    Machine m;
    m.cpu.set_mode(kModeFiq);
    m.cpu.regs[8] = 0xF8;
    m.bus.store<u32>(kDataAddress, 0x88);
    m.bus.store<u32>(kDataAddress + 4, 0xDD);
    m.cpu.regs[0] = kDataAddress;
    m.exec(0xE8D04100);  // ldmia r0, {r8, lr}^
    EXPECT_EQ(m.cpu.regs[8], 0xF8u);
    EXPECT_EQ(m.cpu.user_hi_regs[0], 0x88u);
    EXPECT_EQ(m.cpu.banked_sp_lr[kBankUser].r14, 0xDDu);
}

TEST(ArmBlockTransfer, PopIntoPcInterworks) {
    Machine m;
    // The odd address makes the pop enter Thumb at 0x3004.
    m.bus.store<u32>(kDataAddress, 0x3005);
    m.cpu.regs[13] = kDataAddress;
    EXPECT_EQ(m.exec(0xE8BD8000), 3u);  // pop {pc}
    EXPECT_TRUE(m.cpu.thumb());
    EXPECT_EQ(m.cpu.regs[15], 0x3004u);
    EXPECT_EQ(m.cpu.regs[13], kDataAddress + 4);
}

// ---------------------------------------------------------------------------------------------
// Coprocessors

TEST(ArmCoprocessor, Cp15Reads) {
    struct Case {
        u32 word;
        u32 want;
    };
    // One machine serves every row, as the reads change nothing but r0 and r15. The three fields
    // set next give their registers recognisable values.
    Machine m;
    m.cpu.fault_status = 0x1F5;
    m.cpu.prefetch_status = 0x7;
    m.cpu.coproc_access = 0x3;
    // clang-format off
    const Case cases[] = {
        {0xEE100F10, kMainId},      {0xEE100F30, kCacheType}, {0xEE110F10, kInitialControl},
        {0xEE150F10, 0x1F5},        {0xEE150F30, 0x7},        {0xEE1F0F11, 0x3},
        {0xEE190F10, 0},            {0xEE110F11, 0},  // CRm 1 of control reads 0
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(m.exec(c.word), 2u) << std::hex << c.word;
        EXPECT_EQ(m.cpu.regs[0], c.want) << std::hex << c.word;
    }
}

// With pc as the destination, a cp15 read puts the top four bits into NZCV and does not jump. The
// 7 in 0x70000000 sets Z, C and V and clears the N set beforehand.
TEST(ArmCoprocessor, Cp15ReadIntoPcSetsFlags) {
    Machine m;
    m.cpu.fault_status = 0x70000000;
    m.set_flags(N);
    EXPECT_EQ(m.exec(0xEE15FF10), 2u);  // mrc p15, 0, pc, c5, c0, 0
    EXPECT_EQ(m.flags(), Z | C | V);
    EXPECT_EQ(m.cpu.regs[15], kCodeAddress + 4);
}

// Outside cp15 the value read becomes the new pc with bits 1-0 cleared, so a power mode of 7 gives
// address 4 and 3 gives 0. Both are odd, yet the state stays ARM.
TEST(ArmCoprocessor, OtherReadsIntoPcAreMaskedForArmState) {
    struct Case {
        u32 word;
        u8 power_mode;
        u32 pc;
    };
    const Case cases[] = {
        {0xEE17FE10, 7, 4},  // mrc p14, 0, pc, c7, c0, 0
        {0xEE17FE10, 3, 0},
        {0xEE11F010, 7, 0},  // mrc p0 reads 0
    };
    for (const Case& c : cases) {
        Machine m;
        m.cpu.power_mode = c.power_mode;
        EXPECT_EQ(m.exec(c.word), 2u) << std::hex << c.word;
        EXPECT_EQ(m.cpu.regs[15], c.pc) << std::hex << c.word;
        EXPECT_TRUE(m.cpu.pc_written()) << std::hex << c.word;
        EXPECT_FALSE(m.cpu.thumb()) << std::hex << c.word;
    }
}

// The two rows that write the control register differ only in the bit they change: S asks for a
// flush, A does not. The rest show which other registers do.
TEST(ArmCoprocessor, Cp15WritesThatEmptyTheTranslationCache) {
    struct Case {
        const char* name;
        u32 word;
        u32 value;
        bool flush;
    };
    const Case cases[] = {
        {"process id", 0xEE0D0F10, 0x06000000, true},
        {"ttb", 0xEE020F10, 0xA0004000, true},
        {"domains", 0xEE030F10, 0x1, true},
        {"tlb operation", 0xEE080F17, 0, true},
        {"control S bit", 0xEE010F10, kInitialControl | kControlSystem, true},
        {"control A bit", 0xEE010F10, kInitialControl | kControlAlign, false},
        {"fault status", 0xEE050F10, 0x5, false},
        {"main id is read-only", 0xEE000F10, 0, false},
    };
    for (const Case& c : cases) {
        Machine m;
        m.cpu.regs[0] = c.value;
        EXPECT_EQ(m.exec(c.word), 2u) << c.name;
        EXPECT_EQ(bool(m.cpu.tlb_flush_pending), c.flush) << c.name;
    }
    // A separate machine checks that the process id is stored as well as causing the flush.
    Machine m;
    m.cpu.regs[0] = 0x06000000;
    m.exec(0xEE0D0F10);
    EXPECT_EQ(m.cpu.process_id, 0x06000000u);
    EXPECT_EQ(m.cpu.main_id, kMainId);
}

TEST(ArmCoprocessor, ControlWriteStartsTheDelayedSwitch) {
    Machine m;
    m.cpu.regs[0] = kInitialControl | kControlMmu;
    m.exec(0xEE010F10);
    EXPECT_EQ(m.cpu.control, kInitialControl | kControlMmu);
    // The control register shows the MMU bit at once, but translation stays off while the
    // countdown runs, so the instructions right after the write still use untranslated addresses.
    EXPECT_TRUE(m.cpu.mmu_switch_pending);
    EXPECT_EQ(m.cpu.mmu_switch_countdown, 7u);  // already advanced past the write itself
    EXPECT_FALSE(m.cpu.mmu_on);
}

// Only the two low bits of the written value are kept, so 0xB acts as 3. Any nonzero mode waits,
// and only mode 3 also sleeps.
TEST(ArmCoprocessor, PowerModeRegister) {
    struct Case {
        u32 value;
        u8 mode;
        bool waiting;
        bool asleep;
    };
    const Case cases[] = {{0, 0, false, false}, {1, 1, true, false}, {3, 3, true, true}, {0xB, 3, true, true}};
    for (const Case& c : cases) {
        Machine m;
        m.cpu.regs[0] = c.value;
        EXPECT_EQ(m.exec(0xEE070E10), 2u);  // mcr p14, 0, r0, c7, c0, 0
        EXPECT_EQ(m.cpu.power_mode, c.mode);
        EXPECT_EQ(bool(m.cpu.waiting), c.waiting);
        EXPECT_EQ(bool(m.cpu.asleep), c.asleep);
        // The write may have left the processor waiting, so the mark is cleared before the next
        // instruction is stepped to read the mode back.
        m.cpu.waiting = 0;
        m.exec(0xEE170E10);  // mrc p14, 0, r0, c7, c0, 0
        EXPECT_EQ(m.cpu.regs[0], c.mode);
    }
}

TEST(ArmCoprocessor, UnmodelledCoprocessorWorkIsUndefined) {
    const u32 words[] = {0xEE010510 /* mcr p5 */, 0xEE021F03 /* cdp */, 0xED901F00 /* ldc */};
    for (u32 word : words) {
        Machine m;
        EXPECT_EQ(m.exec(word), 3u) << std::hex << word;
        EXPECT_EQ(m.cpu.mode(), kModeUndefined) << std::hex << word;
        EXPECT_EQ(m.cpu.regs[14], kCodeAddress + 4);
    }
    // Reading coprocessor 0 is accepted, unlike the three words above. r0 starts as 0x55 so that
    // the zero can only have come from the read.
    Machine m;
    m.cpu.regs[0] = 0x55;
    EXPECT_EQ(m.exec(0xEE110010), 2u);  // mrc p0 reads 0
    EXPECT_EQ(m.cpu.regs[0], 0u);
}

}  // namespace
}  // namespace arm
