/*
 * Checks the exact text of the processor half of the report: number formatting, the stop reason,
 * the call trace, the exception counts and the register dump that joins them. Small helpers write
 * one section into a fresh string stream, so padding and blank lines are compared too. The call
 * trace goes through collapse_calls, which folds neighbouring equal calls into runs before the
 * limits on the printed lists apply. The last tests set up an arm::Cpu by hand and pass it to
 * report_processor, where the order of register writes and mode changes matters because r13 and
 * r14 are banked.
 */
#include "report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace app {
namespace {

// The window is the number of instructions the budget message claims to cover. Its default of 512
// is also the upper limit that report_processor applies.
std::string stop_text(const StopReason& stop, std::uint64_t window = 512) {
    std::ostringstream out;
    report_stop(out, stop, window);
    return out.str();
}

std::string calls_text(const std::vector<arm::CallRecord>& calls) {
    std::ostringstream out;
    report_calls(out, calls);
    return out.str();
}

std::string exceptions_text(const arm::Cpu& cpu) {
    std::ostringstream out;
    report_exceptions(out, cpu);
    return out.str();
}

// Builds a run of identical calls, the input that collapse_calls should reduce to one entry with a
// count.
std::vector<arm::CallRecord> repeated(arm::CallRecord call, std::size_t times) {
    return std::vector<arm::CallRecord>(times, call);
}

// The width includes the 0x prefix, so a width of 4 leaves two digits and 0x5 becomes 0x05.
TEST(Hex, PadsToTheWholeWidthWithThePrefix) {
    EXPECT_EQ(hex(0, 10), "0x00000000");
    EXPECT_EQ(hex(0xDEADBEEF, 10), "0xdeadbeef");
    EXPECT_EQ(hex(0x13, 4), "0x13");
    EXPECT_EQ(hex(0x5, 4), "0x05");
    EXPECT_EQ(hex(0x1F, 6), "0x001f");
    // Wider values are never cut.
    EXPECT_EQ(hex(0x123, 4), "0x123");
    // Nine digits do not fit a width of 10 and are printed in full. The value also needs more than
    // 32 bits, so the argument must not be narrowed on the way.
    EXPECT_EQ(hex(0x1'0000'0000ull, 10), "0x100000000");
}

// Budget addresses are printed six to a line. Exactly six must not leave an empty line behind,
// eight wrap into six and two, and an empty list ends after its heading.
TEST(ReportStop, EveryReasonHasItsLine) {
    struct Case {
        StopReason stop;
        const char* text;
    };
    const Case cases[] = {
        {Spinning{0x80012340, 2000001}, "stopped: spinning at 0x80012340 for 2000001 instructions\n"},
        {Asleep{3},
         "stopped: the guest entered CP14 power mode 3 (sleep).\n"
         "                 The board powered itself down; nothing we model is a wake source.\n"},
        {Reached{0x8c0a0010}, "stopped: reached 0x8c0a0010\n"},
        {Interrupted{}, "stopped: interrupted\n"},
        {BudgetExhausted{},
         "stopped: cycle budget exhausted\nthe last 512 instructions covered 0 distinct addresses:\n"},
        {BudgetExhausted{{0xA0000000, 0xA0000004, 0xA0000008, 0xA000000C, 0xA0000010, 0xA0000014}},
         "stopped: cycle budget exhausted\n"
         "the last 512 instructions covered 6 distinct addresses:\n"
         "  0xa0000000  0xa0000004  0xa0000008  0xa000000c  0xa0000010  0xa0000014\n"},
        {BudgetExhausted{{0x0, 0x4, 0x8, 0xC, 0x10, 0x14, 0x18, 0x1C}},
         "stopped: cycle budget exhausted\n"
         "the last 512 instructions covered 8 distinct addresses:\n"
         "  0x00000000  0x00000004  0x00000008  0x0000000c  0x00000010  0x00000014\n"
         "  0x00000018  0x0000001c\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(stop_text(c.stop), c.text);
    // The window is printed as given, so a run shorter than 512 instructions does not claim more
    // than it executed.
    EXPECT_EQ(stop_text(BudgetExhausted{{0x100}}, 3),
              "stopped: cycle budget exhausted\nthe last 3 instructions covered 1 distinct addresses:\n"
              "  0x00000100\n");
}

TEST(ReportCalls, RepeatedCallsCollapseIntoOneLine) {
    std::vector<arm::CallRecord> calls = repeated({0x80012340, 0x80020000}, 5);
    // The same caller with another target starts a new run. A run of one is printed without a
    // count, so "x1" does not appear.
    calls.push_back({0x80012340, 0x80030000});
    EXPECT_EQ(calls_text(calls),
              "\ncall trace (most recent last):\n"
              "  0x80012340 -> 0x80020000   x5\n"
              "  0x80012340 -> 0x80030000\n");
}

// Runs are formed from neighbours alone. The first pair comes back after a different call and is
// listed again with a count of 2, instead of being added to its earlier entry, which keeps the
// trace in time order.
TEST(ReportCalls, OnlyRunsOfTheSamePairCollapse) {
    const std::vector<arm::CallRecord> calls = {
        {0x80001000, 0x80002000},
        {0x80001000, 0x80003000},
        {0x80001000, 0x80002000},
        {0x80001000, 0x80002000},
    };
    const std::vector<CollapsedCall> expected = {
        {0x80001000, 0x80002000, 1},
        {0x80001000, 0x80003000, 1},
        {0x80001000, 0x80002000, 2},
    };
    EXPECT_EQ(collapse_calls(calls), expected);
    // An empty log must give an empty list, which guards against reading a last run that does not
    // exist.
    EXPECT_TRUE(collapse_calls({}).empty());
}

TEST(ReportCalls, NoCallsPrintOnlyTheHeading) { EXPECT_EQ(calls_text({}), "\ncall trace (most recent last):\n"); }

TEST(ReportCalls, ShowsTheLastThirtyRunsAndTheLastFortyOfSlotZero) {
    // 50 distinct calls, alternating between slot 0 and the kernel's addresses.
    std::vector<arm::CallRecord> calls;
    // Every address differs by index, so none of these 50 calls collapse. Even indexes come from
    // slot 0, the addresses below 0x02000000, and odd ones have both ends outside it.
    for (std::uint32_t i = 0; i < 50; ++i) {
        calls.push_back(i % 2 == 0 ? arm::CallRecord{0x00010000 + i * 4, 0x80000000 + i * 4}
                                   : arm::CallRecord{0x80100000 + i * 4, 0x80200000 + i * 4});
    }
    // A run of slot-0 calls where only the target is in the slot, to show the count is kept.
    for (int k = 0; k < 3; ++k) calls.push_back({0x80300000, 0x01FFFFFC});

    const std::vector<CollapsedCall> runs = collapse_calls(calls);
    // 50 single calls plus one run of three make 51 runs. The loop below relies on this size,
    // since it subtracts 30 from it.
    ASSERT_EQ(runs.size(), 51u);

    std::string expected = "\ncall trace (most recent last):\n";
    // The limit counts runs, not calls, so runs 21 to 50 are listed and the final run of three
    // takes one place.
    for (std::size_t i = runs.size() - 30; i < runs.size(); ++i) {
        expected += "  " + hex(runs[i].from, 10) + " -> " + hex(runs[i].to, 10);
        if (runs[i].count > 1) expected += "   x" + std::to_string(runs[i].count);
        expected += "\n";
    }
    // The second list is chosen from the whole log and not from the 30 runs above. It therefore
    // starts with run 0, which the first list has already dropped.
    expected += "\ncalls involving the running process's own code (slot 0):\n";
    // 25 slot-0 calls plus the run: all 26 are within the last 40.
    for (std::uint32_t i = 0; i < 50; i += 2) {
        expected += "  " + hex(0x00010000 + i * 4, 10) + " -> " + hex(0x80000000 + i * 4, 10) + "\n";
    }
    expected += "  0x80300000 -> 0x01fffffc   x3\n";
    EXPECT_EQ(calls_text(calls), expected);
}

TEST(ReportCalls, SlotZeroListKeepsItsLastForty) {
    std::vector<arm::CallRecord> calls;
    // Both ends of these calls lie in slot 0, and each call must still be listed once.
    for (std::uint32_t i = 0; i < 45; ++i) calls.push_back({0x00011000 + i * 4, 0x00020000});
    const std::string text = calls_text(calls);
    const auto heading = text.find("\ncalls involving the running process's own code (slot 0):\n");
    ASSERT_NE(heading, std::string::npos);
    // The main trace lists many of the same calls, so the text is cut at the heading to keep its
    // lines out of the searches and the count.
    const std::string slot_zero = text.substr(heading);
    EXPECT_EQ(slot_zero.find("0x00011000 ->"), std::string::npos);  // the oldest five are left out
    EXPECT_EQ(slot_zero.find("0x00011010 ->"), std::string::npos);
    // With 45 runs and a limit of 40, index 5 is the first one kept: 0x00011000 + 5 * 4 =
    // 0x00011014. The last is index 44, at 0x000110b0.
    EXPECT_NE(slot_zero.find("\n  0x00011014 -> 0x00020000\n"), std::string::npos);
    EXPECT_NE(slot_zero.find("\n  0x000110b0 -> 0x00020000\n"), std::string::npos);
    EXPECT_EQ(std::count(slot_zero.begin(), slot_zero.end(), '\n'), 2 + 40);
}

TEST(ReportCalls, NoSlotZeroHeadingWithoutSlotZeroCalls) {
    // 0x02000000 is the first address past slot 0. It is tried both as caller and as target, so an
    // off-by-one at the boundary would bring the heading out.
    const std::vector<arm::CallRecord> calls = {{0x02000000, 0x80000000}, {0x8c000000, 0x02000000}};
    EXPECT_EQ(calls_text(calls),
              "\ncall trace (most recent last):\n"
              "  0x02000000 -> 0x80000000\n"
              "  0x8c000000 -> 0x02000000\n");
}

// Kinds with a count of 0 are left out, and "none" stands in when all are 0. The names follow the
// order of the counters, not the order in which they were set.
TEST(ReportExceptions, NamesEveryKindThatWasTaken) {
    arm::Cpu cpu(0);
    EXPECT_EQ(exceptions_text(cpu), "\nexceptions taken: none\n");
    cpu.exception_counts[arm::kUndefinedInstruction] = 3;
    cpu.exception_counts[arm::kIrq] = 10;
    EXPECT_EQ(exceptions_text(cpu), "\nexceptions taken: undefined x3, irq x10\n");
    cpu.exception_counts = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(exceptions_text(cpu),
              "\nexceptions taken: reset x1, undefined x2, swi x3, prefetch abort x4, data abort x5, irq x6, "
              "fiq x7\n");
}

// A processor that was running an interrupt handler: IRQ mode, with the interrupted
// Supervisor code's r13/r14 banked away. The report shows the registers as the current
// mode sees them.
TEST(ReportProcessor, WholeProcessorHalfOfTheReport) {
    arm::Cpu cpu(0);
    // Gives each register its own value, so a swapped or repeated column is visible. For example
    // r9 is 0x11111111 * 1 + 9 = 0x1111111a.
    for (std::uint32_t reg = 0; reg < 15; ++reg) cpu.regs[reg] = 0x11111111u * (reg % 8) + reg;
    cpu.regs[13] = 0x8c001000;  // Supervisor stack
    cpu.regs[14] = 0x8c0a0004;  // Supervisor link
    // This has to come after the Supervisor values and before the IRQ ones: changing mode saves
    // the current r13 and r14 in the old mode's bank. Without it the IRQ values would simply
    // overwrite the Supervisor ones.
    cpu.set_mode(arm::kModeIrq);
    cpu.regs[13] = 0xa3f00000;  // IRQ stack
    cpu.regs[14] = 0x8c0b0008;  // IRQ link
    cpu.regs[15] = 0x8c0c000c;
    // Replaces the low byte of the initial 0xd3 with 0x92, which is mode 0x12 with IRQ masked and
    // FIQ enabled.
    cpu.cpsr = (cpu.cpsr & ~0xFFu) | 0x80 | arm::kModeIrq;
    cpu.cycles = 123456789;
    cpu.control = 0x0000397f;
    cpu.ttb = 0xa0004018;
    cpu.process_id = 0x06000000;
    cpu.exception_counts[arm::kIrq] = 2;
    cpu.exception_counts[arm::kSoftwareInterrupt] = 1;
    for (int k = 0; k < 5; ++k) cpu.log_call(0x80012340, 0x80020000);
    // The caller is in slot 0, so this call appears in the main trace and again in the slot 0
    // list.
    cpu.log_call(0x00011000, 0x80030000);
    // Confirms that the Supervisor stack really was banked. Otherwise the register check below
    // could pass without two sets of r13 and r14 existing.
    ASSERT_EQ(cpu.banked_sp_lr[arm::bank_of(arm::kModeSupervisor)].r13, 0x8c001000u);

    std::ostringstream out;
    out << std::hex;  // the caller's stream flags must not leak into the report
    // With the hex flag still in force the cycle count would print as 75bcd15 instead of
    // 123456789.
    report_processor(out, cpu, Reached{0x8c0c000c});
    EXPECT_EQ(out.str(),
              "\n\n---- bring-up report ----\n"
              "stopped: reached 0x8c0c000c\n"
              "pc 0x8c0c000c  cpsr 0x00000092  mode 0x12  123456789 cycles retired\n"
              "registers\n"
              "  r0  0x00000000   r1  0x11111112   r2  0x22222224   r3  0x33333336   \n"
              "  r4  0x44444448   r5  0x5555555a   r6  0x6666666c   r7  0x7777777e   \n"
              "  r8  0x00000008   r9  0x1111111a   r10 0x2222222c   r11 0x3333333e   \n"
              "  r12 0x44444450   r13 0xa3f00000   r14 0x8c0b0008   r15 0x8c0c000c   \n"
              "  cp15 control 0x0000397f  ttbr 0xa0004018  pid 0x06000000\n"
              "\ncall trace (most recent last):\n"
              "  0x80012340 -> 0x80020000   x5\n"
              "  0x00011000 -> 0x80030000\n"
              "\ncalls involving the running process's own code (slot 0):\n"
              "  0x00011000 -> 0x80030000\n"
              "\nexceptions taken: swi x1, irq x2\n");
}

// No instruction count is passed, so the window falls back to the cycle count, here 3.
TEST(ReportProcessor, FreshProcessorAfterAShortBudget) {
    arm::Cpu cpu(0xa0030000);
    cpu.cycles = 3;
    std::ostringstream out;
    report_processor(out, cpu, BudgetExhausted{{0xa0030000, 0xa0030004}});
    EXPECT_EQ(out.str(),
              "\n\n---- bring-up report ----\n"
              "stopped: cycle budget exhausted\n"
              "the last 3 instructions covered 2 distinct addresses:\n"
              "  0xa0030000  0xa0030004\n"
              "pc 0xa0030000  cpsr 0x000000d3  mode 0x13  3 cycles retired\n"
              "registers\n"
              "  r0  0x00000000   r1  0x00000000   r2  0x00000000   r3  0x00000000   \n"
              "  r4  0x00000000   r5  0x00000000   r6  0x00000000   r7  0x00000000   \n"
              "  r8  0x00000000   r9  0x00000000   r10 0x00000000   r11 0x00000000   \n"
              "  r12 0x00000000   r13 0xa3fff000   r14 0x00000000   r15 0xa0030000   \n"
              "  cp15 control 0x00000078  ttbr 0x00000000  pid 0x00000000\n"
              "\ncall trace (most recent last):\n"
              "\nexceptions taken: none\n");
}

TEST(ReportProcessor, BudgetWindowIsTheStepsRunUpTo512) {
    struct Case {
        // When present, this count wins over the cycles: 100 instructions in 300 cycles give a
        // window of 100. When absent, the cycles stand in for it. Either way the result is capped
        // at 512.
        std::optional<std::uint64_t> instructions;
        std::uint64_t cycles;
        const char* line;
    };
    const Case cases[] = {
        {100, 300, "the last 100 instructions covered 1 distinct addresses:\n"},
        {512, 1536, "the last 512 instructions covered 1 distinct addresses:\n"},
        {9000000, 20000000, "the last 512 instructions covered 1 distinct addresses:\n"},
        {std::nullopt, 40, "the last 40 instructions covered 1 distinct addresses:\n"},
        {std::nullopt, 4000, "the last 512 instructions covered 1 distinct addresses:\n"},
    };
    for (const auto& c : cases) {
        arm::Cpu cpu(0);
        cpu.cycles = c.cycles;
        std::ostringstream out;
        report_processor(out, cpu, BudgetExhausted{{0}}, c.instructions);
        EXPECT_NE(out.str().find(c.line), std::string::npos) << c.line;
    }
}

TEST(ReportProcessor, CallLogThatWrappedShowsItsNewestCalls) {
    arm::Cpu cpu(0);
    // More calls than the log holds: the oldest are gone, the newest are listed.
    for (std::uint32_t i = 0; i < arm::kCallLogSize + 10; ++i) cpu.log_call(0x80000000 + i * 4, 0x80100000);
    std::ostringstream out;
    report_processor(out, cpu, Interrupted{});
    const std::string text = out.str();
    // The newest call has index kCallLogSize + 9, since the loop makes ten more calls than the log
    // holds.
    EXPECT_NE(text.find("\n  " + hex(0x80000000 + (arm::kCallLogSize + 9) * 4, 10) + " -> 0x80100000\n"),
              std::string::npos);
    // The oldest of the 30 runs shown: indexes kCallLogSize - 20 to kCallLogSize + 9 are 30 calls.
    // They include calls logged both before and after the log filled up, so the order must hold
    // across that point.
    EXPECT_NE(text.find("\n  " + hex(0x80000000 + (arm::kCallLogSize - 20) * 4, 10) + " -> 0x80100000\n"),
              std::string::npos);
    // One call older falls outside the 30 and must be missing, even though the log still holds it.
    EXPECT_EQ(text.find("\n  " + hex(0x80000000 + (arm::kCallLogSize - 21) * 4, 10) + " -> "), std::string::npos);
}

}  // namespace
}  // namespace app
