// The forms' rows (forms.h) say what each form the compiler carries out costs and whether it
// writes r15; the interpreter's handlers are the reference. Every Thumb halfword, and ARM words
// of every decode index, are run by their handler here and held to their rows, so that a row
// cannot drift from its handler.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "arm/compile_ops.h"
#include "arm_machine.h"

namespace arm {
namespace {

using namespace test;

// A processor in Supervisor mode with translation off, every register pointing into the bus's
// low memory, so that any load or store lands somewhere and none aborts.
struct FormMachine : Machine {
    explicit FormMachine(bool thumb) { reset(thumb); }
    // Back to that state (one machine serves many words: a fresh bus is 65 MiB).
    void reset(bool thumb) {
        for (u32 r = 0; r < 15; ++r) cpu.regs[r] = kDataAddress + 0x100;
        cpu.regs[13] = kDataAddress + 0x800;
        cpu.cpsr = kInitialCpsr | (thumb ? kFlagT : 0);
    }
    // Runs `word` at kCodeAddress; the cost, and whether it wrote r15 (exceptions aside).
    struct Outcome {
        u32 cost;
        bool wrote_pc;
        bool raised;
    };
    Outcome run(u32 word, bool thumb) {
        const auto counts = cpu.exception_counts;
        cpu.regs[15] = kCodeAddress;
        if (thumb) bus.store<u16>(kCodeAddress, u16(word));
        else bus.store<u32>(kCodeAddress, word);
        const u32 cost = step(cpu, bus, InterruptLines{false, false, false});
        return {cost, cpu.pc_written(), cpu.exception_counts != counts};
    }
};

std::string hex(u32 word) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", word);
    return text;
}

// What the compiler says of a word it carries out inline: its cost (0 when it calls the
// handler instead) and whether it writes r15.
struct CompiledAnswer {
    u32 cost;
    bool writes_pc;
};

CompiledAnswer compiled_answer(u32 word, bool thumb) {
    const FormUse& form = form_of(word, thumb);
    if (!form.compiled()) return {0, false};
    return {form.cost(word), form.writes_pc()};
}

// Expects the handler to cost what the compiler charges and to write r15 exactly when the
// compiler says so; false (and a failure) when not.
bool agrees(FormMachine& m, u32 word, bool thumb) {
    const CompiledAnswer compiled = compiled_answer(word, thumb);
    if (compiled.cost == 0) return true;
    const FormMachine::Outcome handler = m.run(word, thumb);
    if (handler.raised) {
        ADD_FAILURE() << hex(word) << ": an inline form whose handler raised an exception here";
        return false;
    }
    EXPECT_EQ(handler.cost, compiled.cost) << (thumb ? "Thumb " : "ARM ") << hex(word);
    EXPECT_EQ(handler.wrote_pc, compiled.writes_pc) << (thumb ? "Thumb " : "ARM ") << hex(word);
    return handler.cost == compiled.cost && handler.wrote_pc == compiled.writes_pc;
}

TEST(CompiledForms, EveryThumbInlineFormCostsWhatItsHandlerCosts) {
    u32 inline_forms = 0;
    u32 failures = 0;
    FormMachine m(true);
    for (u32 h = 0; h < 0x10000 && failures < 20; ++h) {
        m.reset(true);
        if (compiled_answer(h, true).cost) ++inline_forms;
        if (!agrees(m, h, true)) ++failures;
    }
    EXPECT_GT(inline_forms, 0x8000u) << "most halfwords have an inline form";
}

TEST(CompiledForms, ArmInlineFormsOfEveryDecodeIndexCostWhatTheirHandlersCost) {
    std::mt19937 rng(20270103);
    u32 inline_forms = 0;
    u32 failures = 0;
    FormMachine m(false);
    for (u32 index = 0; index < 4096 && failures < 20; ++index) {
        for (u32 fill = 0; fill < 48; ++fill) {
            // The index's bits over random operand bits, always executed (condition AL).
            const u32 word = 0xE0000000 | arm_index_word(index) | (u32(rng()) & ~kArmIndexBits & 0x0FFFFFFF);
            m.reset(false);
            if (compiled_answer(word, false).cost) ++inline_forms;
            if (!agrees(m, word, false)) ++failures;
        }
    }
    EXPECT_GT(inline_forms, 4096u * 48 / 4) << "a good part of the ARM words have an inline form";
}

// Every row, compiled or not, costs what its handler charges when the instruction completes
// (an exception costs its own). Branches by their condition are the next test's; coprocessor
// writes are left out, since they can put the processor to sleep for the words after them.
TEST(CompiledForms, EveryRowCostsWhatItsHandlerCharges) {
    u32 failures = 0;
    u32 completed = 0;
    const auto check = [&](FormMachine& m, u32 word, bool thumb, const FormUse& form) {
        m.reset(thumb);
        const FormMachine::Outcome handler = m.run(word, thumb);
        if (handler.raised) return;
        ++completed;
        if (handler.cost == form.cost(word)) return;
        ADD_FAILURE() << (thumb ? "Thumb " : "ARM ") << hex(word) << ": the handler charged " << handler.cost
                      << ", the row says " << form.cost(word);
        ++failures;
    };
    FormMachine thumb(true);
    for (u32 h = 0; h < 0x10000 && failures < 20; ++h) {
        const ThumbForm& form = thumb_form_of(h);
        if (!form.direct_branch()) check(thumb, h, true, form);
    }
    std::mt19937 rng(20270104);
    FormMachine arm(false);
    for (u32 index = 0; index < 4096 && failures < 20; ++index) {
        for (u32 fill = 0; fill < 16; ++fill) {
            const u32 word = 0xE0000000 | arm_index_word(index) | (u32(rng()) & ~kArmIndexBits & 0x0FFFFFFF);
            const ArmForm& form = arm_form_of(word);
            if (form.handler != ArmClass::CoprocessorReg) check(arm, word, false, form);
        }
    }
    EXPECT_GT(completed, 0x10000u) << "most words complete";
}

// Branches with the target in the word: the block charges the branch's cost when taken and a
// failed condition's when not, as their handlers do.
TEST(CompiledForms, DirectBranchesCostWhatTheirHandlersCost) {
    const auto check = [](u32 word, bool thumb) {
        ASSERT_TRUE(form_of(word, thumb).direct_branch()) << hex(word);
        FormMachine m(thumb);
        for (const u32 flags : {0u, 0xFu, 0x6u, 0x9u}) {
            m.reset(thumb);
            m.set_flags(flags);
            const bool taken = condition_passed(m.cpu.cpsr, branch_condition(word, thumb));
            const FormMachine::Outcome handler = m.run(word, thumb);
            const u32 expected = taken ? (thumb ? kThumbCostBranch : kCostBranch) : kCostConditionFailed;
            EXPECT_EQ(handler.cost, expected) << hex(word) << " flags " << flags;
            EXPECT_EQ(handler.wrote_pc, taken) << hex(word) << " flags " << flags;
            if (taken) {
                EXPECT_EQ(m.cpu.regs[15], branch_target(word, kCodeAddress, thumb)) << hex(word);
            }
        }
    };
    for (u32 cond = 0; cond < 15; ++cond) {
        check((cond << 28) | 0x0A000010, false);  // B
        check((cond << 28) | 0x0BFFFFF0, false);  // BL
    }
    for (u32 cond = 0; cond < 14; ++cond) check(0xD000 | (cond << 8) | 0x12, true);  // conditional B
    check(0xE010, true);                                                             // B
    check(0xE7F0, true);
}

}  // namespace
}  // namespace arm
