// The interpreter's decode tables are derived from the forms' rows (forms.h), which split a
// class into the forms the compiler tells apart. Here the derived tables are held to the
// classes' own decoding order, written out class by class on its own, on every decode index
// and every word its classes depend on (ARM) and on every halfword (Thumb): a row split or
// added in the wrong place moves words into another class and fails here.
#include <gtest/gtest.h>

#include <random>

#include "arm/thumb.h"

namespace arm {
namespace {

struct ClassRule {
    BitPattern pattern;
    ArmClass cls;
};

// After the unconditional space (condition 15); the first rule that matches decides.
constexpr ClassRule kArmClassOrder[] = {
    ClassRule{bit_pattern("cccc 0001 0010 1111 1111 1111 0011 mmmm"), ArmClass::BranchLinkExchange},
    ClassRule{bit_pattern("cccc 0001 0010 1111 1111 1111 0001 mmmm"), ArmClass::BranchExchange},
    ClassRule{bit_pattern("cccc 0001 0110 1111 dddd 1111 0001 mmmm"), ArmClass::CountLeadingZeros},
    ClassRule{bit_pattern("cccc 0001 0b00 nnnn dddd 0000 1001 mmmm"), ArmClass::Swap},
    ClassRule{bit_pattern("cccc 0000 00-- dddd nnnn ssss 1001 mmmm"), ArmClass::Multiply},
    ClassRule{bit_pattern("cccc 0000 1--- hhhh LLLL ssss 1001 mmmm"), ArmClass::MultiplyLong},
    ClassRule{bit_pattern("cccc 0001 0qq0 nnnn dddd 0000 0101 mmmm"), ArmClass::Saturating},
    ClassRule{bit_pattern("cccc 0001 0qq0 dddd nnnn ssss 1yx0 mmmm"), ArmClass::SignedMultiply},
    ClassRule{bit_pattern("cccc 000p u-wl nnnn dddd ---- 1011 ----"), ArmClass::ExtraTransfer},
    ClassRule{bit_pattern("cccc 000p u-wl nnnn dddd ---- 1101 ----"), ArmClass::ExtraTransfer},
    ClassRule{bit_pattern("cccc 000p u-wl nnnn dddd ---- 1111 ----"), ArmClass::ExtraTransfer},
    ClassRule{bit_pattern("cccc 0001 0r00 1111 dddd 0000 0000 0000"), ArmClass::Mrs},
    ClassRule{bit_pattern("cccc 0001 0r10 ffff 1111 0000 0000 mmmm"), ArmClass::Msr},
    ClassRule{bit_pattern("cccc 0011 0r10 ffff 1111 ---- ---- ----"), ArmClass::Msr},
    ClassRule{bit_pattern("cccc 000- ---- ---- ---- ---- ---- ----"), ArmClass::DataProcessing},
    ClassRule{bit_pattern("cccc 001- ---- ---- ---- ---- ---- ----"), ArmClass::DataProcessing},
    ClassRule{bit_pattern("cccc 01-- ---- ---- ---- ---- ---- ----"), ArmClass::SingleTransfer},
    ClassRule{bit_pattern("cccc 100- ---- ---- ---- ---- ---- ----"), ArmClass::BlockTransfer},
    ClassRule{bit_pattern("cccc 101- ---- ---- ---- ---- ---- ----"), ArmClass::Branch},
    // Coprocessor loads and stores (and MCRR/MRRC) are not modelled.
    ClassRule{bit_pattern("cccc 110- ---- ---- ---- ---- ---- ----"), ArmClass::Undefined},
    ClassRule{bit_pattern("cccc 1111 ---- ---- ---- ---- ---- ----"), ArmClass::SoftwareInterrupt},
    ClassRule{bit_pattern("cccc 1110 ---- ---- ---- ---- ---1 ----"), ArmClass::CoprocessorReg},
    // CDP: no coprocessor here has data operations.
    ClassRule{bit_pattern("cccc 1110 ---- ---- ---- ---- ---0 ----"), ArmClass::Undefined},
};

ArmClass arm_class_by_order(u32 word) {
    for (const ClassRule& rule : kArmClassOrder) {
        if (rule.pattern.matches(word & 0x0FFFFFFF)) return rule.cls;
    }
    return ArmClass::Undefined;
}

// The class an index's table entry must hold: the first rule it can match when the index alone
// decides that rule, NeedsFullWord when the rule also looks at other bits.
ArmClass arm_index_class_by_order(u32 index) {
    for (const ClassRule& rule : kArmClassOrder) {
        if (!may_match(rule.pattern, arm_index_word(index), kArmIndexBits)) continue;
        return decided_by_index(rule.pattern) ? rule.cls : ArmClass::NeedsFullWord;
    }
    return ArmClass::Undefined;
}

// The bits outside the index and the condition (19-8 and 3-0) from a 16-bit number.
constexpr u32 outside_index_bits(u32 value) { return ((value >> 4) << 8) | (value & 0xF); }

TEST(Forms, ArmDecodeTableHoldsTheClassOfEveryIndex) {
    for (u32 index = 0; index < 4096; ++index) {
        ASSERT_EQ(int(kArmDecodeTable[index]), int(arm_index_class_by_order(index))) << std::hex << index;
    }
}

// Where the index does not decide, the handler walks the rows it can match (arm_candidate_rules):
// every word of such an index, whatever its other bits, walks to the order's class.
TEST(Forms, ArmIndicesThatNeedTheWholeWordWalkToItsClass) {
    u32 indices = 0;
    for (u32 index = 0; index < 4096; ++index) {
        if (kArmDecodeTable[index] != ArmClass::NeedsFullWord) continue;
        ++indices;
        const ArmCandidateRules candidates = arm_candidate_rules(index);
        for (u32 value = 0; value < 0x10000; ++value) {
            const u32 word = 0xE0000000 | arm_index_word(index) | outside_index_bits(value);
            ArmClass walked = ArmClass::Undefined;
            for (std::size_t r = 0; r < candidates.count; ++r) {
                if (candidates.rules[r].pattern.matches(word)) {
                    walked = candidates.rules[r].cls;
                    break;
                }
            }
            const ArmClass expected = arm_class_by_order(word);
            ASSERT_EQ(int(walked), int(expected)) << std::hex << word;
            ASSERT_EQ(int(decode_arm_full(word)), int(expected)) << std::hex << word;
        }
    }
    EXPECT_GT(indices, 20u);
}

TEST(Forms, EveryArmWordsRowIsOfItsClass) {
    std::mt19937 random(20270103);
    for (int i = 0; i < 1'000'000; ++i) {
        u32 word = random();
        if (i % 2) word = (word & 0xF00FFFFF) | (u32(0x10 + (random() & 0x0F)) << 20);  // the crowded corner
        if (i % 4 == 1) word |= 0x000FFF00;
        if ((word >> 28) == 15) {
            ASSERT_EQ(int(arm_form_of(word).handler), int(ArmClass::Unconditional)) << std::hex << word;
            continue;
        }
        ASSERT_EQ(int(arm_form_of(word).handler), int(arm_class_by_order(word))) << std::hex << word;
    }
}

struct ThumbClassRule {
    BitPattern pattern;
    ThumbClass cls;
};

constexpr ThumbClassRule kThumbClassOrder[] = {
    ThumbClassRule{bit_pattern("000o oiii iisss ddd", 16), ThumbClass::ShiftAddSub},
    ThumbClassRule{bit_pattern("001o oddd iiii iiii", 16), ThumbClass::Immediate},
    ThumbClassRule{bit_pattern("0100 00oo oosss ddd", 16), ThumbClass::Alu},
    ThumbClassRule{bit_pattern("0100 01oo hhsss ddd", 16), ThumbClass::HiRegister},
    ThumbClassRule{bit_pattern("0100 1ddd iiii iiii", 16), ThumbClass::LoadPcRelative},
    ThumbClassRule{bit_pattern("0101 ooon nnbb bddd", 16), ThumbClass::RegisterOffset},
    ThumbClassRule{bit_pattern("011b liii iibb bddd", 16), ThumbClass::WordByteImmediate},
    ThumbClassRule{bit_pattern("1000 liii iibb bddd", 16), ThumbClass::HalfwordImmediate},
    ThumbClassRule{bit_pattern("1001 lddd iiii iiii", 16), ThumbClass::SpRelative},
    ThumbClassRule{bit_pattern("1010 sddd iiii iiii", 16), ThumbClass::AddToPcOrSp},
    ThumbClassRule{bit_pattern("1011 0000 siii iiii", 16), ThumbClass::AdjustSp},
    ThumbClassRule{bit_pattern("1011 010r ---- ----", 16), ThumbClass::Push},
    ThumbClassRule{bit_pattern("1011 110r ---- ----", 16), ThumbClass::Pop},
    ThumbClassRule{bit_pattern("1011 1110 iiii iiii", 16), ThumbClass::Breakpoint},
    ThumbClassRule{bit_pattern("1011 ---- ---- ----", 16), ThumbClass::Undefined},
    ThumbClassRule{bit_pattern("1100 lbbb ---- ----", 16), ThumbClass::MultipleTransfer},
    ThumbClassRule{bit_pattern("1101 1110 ---- ----", 16), ThumbClass::Undefined},
    ThumbClassRule{bit_pattern("1101 1111 iiii iiii", 16), ThumbClass::SoftwareInterrupt},
    ThumbClassRule{bit_pattern("1101 cccc iiii iiii", 16), ThumbClass::ConditionalBranch},
    ThumbClassRule{bit_pattern("1110 0iii iiii iiii", 16), ThumbClass::Branch},
    ThumbClassRule{bit_pattern("1110 1iii iiii iiii", 16), ThumbClass::BlxSuffix},
    ThumbClassRule{bit_pattern("1111 0iii iiii iiii", 16), ThumbClass::BlPrefix},
    ThumbClassRule{bit_pattern("1111 1iii iiii iiii", 16), ThumbClass::BlSuffix},
};

ThumbClass thumb_class_by_order(u32 halfword) {
    for (const ThumbClassRule& rule : kThumbClassOrder) {
        if (rule.pattern.matches(halfword)) return rule.cls;
    }
    return ThumbClass::Undefined;
}

TEST(Forms, EveryThumbHalfwordsRowAndTableEntryAreOfItsClass) {
    for (u32 h = 0; h < 0x10000; ++h) {
        const ThumbClass expected = thumb_class_by_order(h);
        ASSERT_EQ(int(thumb_form_of(h).handler), int(expected)) << std::hex << h;
        ASSERT_EQ(int(kThumbDecodeTable[h >> 8]), int(expected)) << std::hex << h;
    }
}

// The flags say what only a compiled form (kWritesPc) or the block layout (kDirectBranch, whose
// jump the layout writes itself) can say.
template <class Rows>
void expect_flags_fit_their_rows(const Rows& rows) {
    for (std::size_t r = 0; r < rows.size(); ++r) {
        EXPECT_FALSE(rows[r].direct_branch() && rows[r].compiled()) << "row " << r;
        EXPECT_FALSE(rows[r].writes_pc() && !rows[r].compiled()) << "row " << r;
    }
}

TEST(Forms, FlagsFitTheirRows) {
    expect_flags_fit_their_rows(kArmForms);
    expect_flags_fit_their_rows(kThumbForms);
}

}  // namespace
}  // namespace arm
