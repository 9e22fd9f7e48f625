#pragma once
// The instruction forms of both instruction sets, one table each (kArmForms, kThumbForms):
// everything the interpreter and the compiler need to agree on about an instruction, in one
// row per form.
//
// A row is a readable bit pattern (most significant bit first; '0' and '1' must match, a
// letter is a named field the row does not restrict, '-' any bit the row need not name) and:
// - the interpreter's handler: the class whose handler runs it (arm_impl.h, thumb_impl.h);
// - its cost in cycles as the handler charges it when the instruction completes (an abort or
//   an undefined instruction costs its kCostAbort / kCostUndefined, or kThumbCost..., instead);
// - its compiled form: the emitter that carries it out in a block, or kCallHandler when the
//   block calls the handler;
// - its flags: whether its compiled form always writes r15, whether a block ends after it,
//   whether it is a branch with its target in the word (the block jumps there itself).
//
// The first row that matches a word decides its form. The interpreter's decode tables
// (kArmDecodeTable, kThumbDecodeTable and the handler tables built on them) are derived from
// the rows at compile time; the compiler looks up a word's row (arm_form_of, thumb_form_of).
// So adding a compiled form is a row (or a row split in two), its emitter, and the tests.
#include <array>
#include <bit>

#include "arm/bus.h"

namespace arm {

// ---------------------------------------------------------------------------------------------
// Bit patterns

struct BitPattern {
    u32 mask = 0;
    u32 match = 0;
    constexpr bool matches(u32 word) const { return (word & mask) == match; }
};

// A pattern of `width` characters (32 for ARM, 16 for Thumb); spaces are ignored.
constexpr BitPattern bit_pattern(const char* text, int width = 32) {
    BitPattern pattern;
    int bit = width - 1;
    for (const char* c = text; *c; ++c) {
        if (*c == ' ') continue;
        if (*c == '0' || *c == '1') {
            pattern.mask |= 1u << bit;
            if (*c == '1') pattern.match |= 1u << bit;
        }
        --bit;
    }
    return bit == -1 ? pattern : throw "a bit pattern needs exactly as many bits as its width";
}

// ---------------------------------------------------------------------------------------------
// The interpreter's handlers: one per class, specialised per decode index (arm_impl.h,
// thumb_impl.h)

enum class ArmClass : u8 {
    DataProcessing,
    Mrs,
    Msr,
    Multiply,
    MultiplyLong,
    SignedMultiply,
    Saturating,
    CountLeadingZeros,
    SingleTransfer,
    ExtraTransfer,
    BlockTransfer,
    Swap,
    Branch,
    BranchExchange,
    BranchLinkExchange,
    SoftwareInterrupt,
    CoprocessorReg,
    Undefined,
    Unconditional,  // condition 15: execute_unconditional
    NeedsFullWord,  // table marker: the decoding order must look at bits outside the index
};

enum class ThumbClass : u8 {
    ShiftAddSub,        // LSL/LSR/ASR #imm, ADD/SUB register or #imm3
    Immediate,          // MOV/CMP/ADD/SUB #imm8
    Alu,                // the sixteen two-register operations
    HiRegister,         // ADD/CMP/MOV with high registers, BX, BLX register
    LoadPcRelative,     // LDR Rd, [pc, #imm8 * 4]
    RegisterOffset,     // loads and stores [Rb, Ro]
    WordByteImmediate,  // LDR/STR/LDRB/STRB [Rb, #imm5]
    HalfwordImmediate,  // LDRH/STRH [Rb, #imm5 * 2]
    SpRelative,         // LDR/STR [sp, #imm8 * 4]
    AddToPcOrSp,        // ADD Rd, pc|sp, #imm8 * 4
    AdjustSp,           // ADD/SUB sp, #imm7 * 4
    Push,
    Pop,
    Breakpoint,
    MultipleTransfer,  // LDMIA/STMIA Rb!
    ConditionalBranch,
    SoftwareInterrupt,
    Branch,
    BlxSuffix,  // second half of a BL/BLX pair that goes to ARM state
    BlPrefix,   // first half of a BL/BLX pair
    BlSuffix,   // second half of a BL pair that stays in Thumb state
    Undefined,
};

// ---------------------------------------------------------------------------------------------
// Costs in cycles, and the formulas that both the handlers and the rows use

inline constexpr u32 kCostConditionFailed = 1;
inline constexpr u32 kCostAlu = 1;
inline constexpr u32 kCostAluWritesPc = 3;
inline constexpr u32 kCostMultiply = 4;
inline constexpr u32 kCostMultiplyLong = 5;
inline constexpr u32 kCostSignedMultiply = 3;
inline constexpr u32 kCostSwap = 4;
inline constexpr u32 kCostBranch = 3;
inline constexpr u32 kCostLoad = 3;
inline constexpr u32 kCostStore = 2;
inline constexpr u32 kCostCoprocessor = 2;
inline constexpr u32 kCostAbort = 3;
inline constexpr u32 kCostUndefined = 3;

inline constexpr u32 kThumbCostSimple = 1;
inline constexpr u32 kThumbCostRegisterShift = 2;
inline constexpr u32 kThumbCostBranch = 3;
inline constexpr u32 kThumbCostTransfer = 3;
inline constexpr u32 kThumbCostMultiply = 4;
inline constexpr u32 kThumbCostAbort = 3;
inline constexpr u32 kThumbCostUndefined = 3;

// How many registers a 16-bit transfer list names: two lookups in a table of the bits set in
// each byte. std::popcount without the POPCNT instruction (not in the baseline x86-64 target)
// is a library call, and counting in the register takes three times the instructions.
inline constexpr std::array<u8, 256> kBitsSetInByte = [] {
    std::array<u8, 256> table{};
    for (u32 byte = 0; byte < 256; ++byte) {
        for (u32 bit = 0; bit < 8; ++bit) table[byte] += u8((byte >> bit) & 1);
    }
    return table;
}();

constexpr u32 count_registers(u32 list) {
    return u32(kBitsSetInByte[list & 0xFF]) + kBitsSetInByte[(list >> 8) & 0xFF];
}
static_assert(count_registers(0) == 0 && count_registers(0xFFFF) == 16 && count_registers(0x8001) == 2 &&
              count_registers(0x00FF) == 8 && count_registers(0x5A5A) == 8);

// A transfer of a register list (LDM, STM; Thumb PUSH, POP, LDMIA, STMIA): a cycle per
// register moved, plus two.
constexpr u32 block_transfer_cost(u32 registers) { return registers + 2; }

namespace thumb_detail {

constexpr u32 field(u32 halfword, u32 low_bit, u32 width) { return (halfword >> low_bit) & ((1u << width) - 1); }
constexpr u32 sign_extend(u32 value, u32 width) {
    const u32 shift = 32 - width;
    return u32(i32(value << shift) >> shift);
}

// PUSH and POP: the low registers listed, whether lr (PUSH) or pc (POP) moves too, and how
// many words move in all.
struct StackList {
    u32 list;
    bool with_link;
    u32 count;
};
constexpr StackList stack_list(u32 halfword) {
    const u32 list = field(halfword, 0, 8);
    const bool with_link = halfword & (1u << 8);
    return {list, with_link, count_registers(list) + (with_link ? 1 : 0)};
}

}  // namespace thumb_detail

// The rows' costs: a constant, or one of these formulas of the word.
using FormCost = u32 (*)(u32 word);

template <u32 Cycles>
constexpr u32 cycles(u32) {
    return Cycles;
}

// ARM single and extra transfers: by the L bit.
constexpr u32 arm_transfer_cost(u32 word) { return (word & (1u << 20)) ? kCostLoad : kCostStore; }
constexpr u32 arm_block_transfer_cost(u32 word) { return block_transfer_cost(count_registers(word & 0xFFFF)); }
constexpr u32 thumb_stack_cost(u32 halfword) { return block_transfer_cost(thumb_detail::stack_list(halfword).count); }
constexpr u32 thumb_multiple_cost(u32 halfword) { return block_transfer_cost(count_registers(halfword & 0xFF)); }

// ---------------------------------------------------------------------------------------------
// The compiled forms: emitters of host code (compile_data.cpp, compile_transfers.cpp,
// compile_branches.cpp). Each writes the instruction's work, not its cost nor its condition,
// doing exactly what its handler does; a transfer whose memory is not straight in RAM jumps,
// before anything has changed, to `slow`, where the block calls the handler.

namespace x64 {
class Writer;
class Label;
}  // namespace x64
struct InlineContext;

using FormEmitter = void (*)(x64::Writer& w, u32 word, u32 address, const InlineContext& at, x64::Label& slow);
inline constexpr FormEmitter kCallHandler = nullptr;

void emit_arm_data_processing(x64::Writer&, u32 word, u32 address, const InlineContext&, x64::Label&);
void emit_arm_multiply(x64::Writer&, u32 word, u32 address, const InlineContext&, x64::Label&);
void emit_arm_register_branch(x64::Writer&, u32 word, u32 address, const InlineContext&, x64::Label&);
void emit_arm_single_transfer(x64::Writer&, u32 word, u32 address, const InlineContext&, x64::Label& slow);
void emit_arm_extra_transfer(x64::Writer&, u32 word, u32 address, const InlineContext&, x64::Label& slow);
void emit_arm_block_transfer(x64::Writer&, u32 word, u32 address, const InlineContext&, x64::Label& slow);

void emit_thumb_shift_immediate(x64::Writer&, u32 halfword, u32 address, const InlineContext&, x64::Label&);
void emit_thumb_add_sub(x64::Writer&, u32 halfword, u32 address, const InlineContext&, x64::Label&);
void emit_thumb_immediate(x64::Writer&, u32 halfword, u32 address, const InlineContext&, x64::Label&);
void emit_thumb_alu(x64::Writer&, u32 halfword, u32 address, const InlineContext&, x64::Label&);
void emit_thumb_hi_register(x64::Writer&, u32 halfword, u32 address, const InlineContext&, x64::Label&);
void emit_thumb_register_branch(x64::Writer&, u32 halfword, u32 address, const InlineContext&, x64::Label&);
void emit_thumb_add_to_pc_or_sp(x64::Writer&, u32 halfword, u32 address, const InlineContext&, x64::Label&);
void emit_thumb_adjust_sp(x64::Writer&, u32 halfword, u32 address, const InlineContext&, x64::Label&);
void emit_thumb_bl_prefix(x64::Writer&, u32 halfword, u32 address, const InlineContext&, x64::Label&);
void emit_thumb_single(x64::Writer&, u32 halfword, u32 address, const InlineContext&, x64::Label& slow);
void emit_thumb_multiple(x64::Writer&, u32 halfword, u32 address, const InlineContext&, x64::Label& slow);

// ---------------------------------------------------------------------------------------------
// The rows

enum FormFlag : u8 {
    kWritesPc = 1,       // the compiled form always writes r15 (its code sets the step's event)
    kEndsBlock = 2,      // a block ends after it: the code after it is seldom the next to run
    kEndsBlockIfAl = 4,  // ... when it is unconditional (a conditional one may well go on)
    kDirectBranch = 8,   // its target is in the word: a block jumps there itself (kCallHandler)
};

// What a compiled block does with a form (the part of a row the compiler reads).
struct FormUse {
    FormCost cost;
    FormEmitter emit;
    u8 flags;

    constexpr bool compiled() const { return emit != kCallHandler; }
    constexpr bool writes_pc() const { return flags & kWritesPc; }
    constexpr bool direct_branch() const { return flags & kDirectBranch; }
    constexpr bool ends_block(u32 word) const {
        return (flags & kEndsBlock) || ((flags & kEndsBlockIfAl) && (word >> 28) == 14);
    }
};

template <class Class, int Width>
struct Form : FormUse {
    BitPattern pattern;
    Class handler;

    constexpr Form(const char* bits, Class handler_class, FormCost cost_of, FormEmitter emitter, u8 form_flags = 0)
        : FormUse{cost_of, emitter, form_flags}, pattern(bit_pattern(bits, Width)), handler(handler_class) {}
};

using ArmForm = Form<ArmClass, 32>;
using ThumbForm = Form<ThumbClass, 16>;

// Field letters: c condition, n Rn, d Rd, m Rm, s Rs, h RdHi, L RdLo, o operation, S the S
// bit, a accumulate, U signed, i immediate (or offset), t shift type, r SPSR (or a rotation),
// f field mask, q saturating operation, x/y halves, p u b w l addressing bits (b: byte), k the
// register list, P coprocessor, l (MCR/MRC) to ARM.
// clang-format off
inline constexpr std::array kArmForms = {
    // The unconditional space: execute_unconditional. These rows come first and are the only
    // ones that fix the condition.
    ArmForm{"1111 101h iiii iiii iiii iiii iiii iiii", ArmClass::Unconditional, cycles<kCostBranch>, kCallHandler, kEndsBlock},  // BLX
    ArmForm{"1111 01-1 -101 nnnn 1111 ---- ---- ----", ArmClass::Unconditional, cycles<kCostAlu>, kCallHandler, kEndsBlock},  // PLD
    ArmForm{"1111 ---- ---- ---- ---- ---- ---- ----", ArmClass::Unconditional, cycles<kCostUndefined>, kCallHandler, kEndsBlock},

    ArmForm{"cccc 0001 0010 1111 1111 1111 0011 mmmm", ArmClass::BranchLinkExchange, cycles<kCostBranch>, emit_arm_register_branch, kWritesPc | kEndsBlockIfAl},
    ArmForm{"cccc 0001 0010 1111 1111 1111 0001 mmmm", ArmClass::BranchExchange, cycles<kCostBranch>, emit_arm_register_branch, kWritesPc | kEndsBlockIfAl},
    ArmForm{"cccc 0001 0110 1111 dddd 1111 0001 mmmm", ArmClass::CountLeadingZeros, cycles<kCostAlu>, kCallHandler},
    ArmForm{"cccc 0001 0b00 nnnn dddd 0000 1001 mmmm", ArmClass::Swap, cycles<kCostSwap>, kCallHandler},
    // MUL and MLA: into r15 left to the handler.
    ArmForm{"cccc 0000 00aS 1111 nnnn ssss 1001 mmmm", ArmClass::Multiply, cycles<kCostMultiply>, kCallHandler},
    ArmForm{"cccc 0000 00aS dddd nnnn ssss 1001 mmmm", ArmClass::Multiply, cycles<kCostMultiply>, emit_arm_multiply},
    ArmForm{"cccc 0000 1UaS hhhh LLLL ssss 1001 mmmm", ArmClass::MultiplyLong, cycles<kCostMultiplyLong>, kCallHandler},
    ArmForm{"cccc 0001 0qq0 nnnn dddd 0000 0101 mmmm", ArmClass::Saturating, cycles<kCostAlu>, kCallHandler},
    ArmForm{"cccc 0001 0qq0 dddd nnnn ssss 1yx0 mmmm", ArmClass::SignedMultiply, cycles<kCostSignedMultiply>, kCallHandler},
    // LDRH, STRH, LDRSB, LDRSH (the kinds 1011, 1101 and 1111; LDRD and STRD are the last two
    // with L clear). Left to the handler: LDRD and STRD, loads into r15 and r15 as a base
    // written back (the handler does not write it).
    ArmForm{"cccc 000p uiw0 nnnn dddd iiii 1101 iiii", ArmClass::ExtraTransfer, cycles<kCostLoad>, kCallHandler},   // LDRD
    ArmForm{"cccc 000p uiw0 nnnn dddd iiii 1111 iiii", ArmClass::ExtraTransfer, cycles<kCostStore>, kCallHandler},  // STRD
    ArmForm{"cccc 000p uiw1 nnnn 1111 iiii 1011 iiii", ArmClass::ExtraTransfer, cycles<kCostLoad>, kCallHandler, kEndsBlockIfAl},
    ArmForm{"cccc 000p uiw1 nnnn 1111 iiii 11-1 iiii", ArmClass::ExtraTransfer, cycles<kCostLoad>, kCallHandler, kEndsBlockIfAl},
    ArmForm{"cccc 0000 uiwl 1111 dddd iiii 1011 iiii", ArmClass::ExtraTransfer, arm_transfer_cost, kCallHandler},
    ArmForm{"cccc 0000 uiw1 1111 dddd iiii 11-1 iiii", ArmClass::ExtraTransfer, cycles<kCostLoad>, kCallHandler},
    ArmForm{"cccc 0001 ui1l 1111 dddd iiii 1011 iiii", ArmClass::ExtraTransfer, arm_transfer_cost, kCallHandler},
    ArmForm{"cccc 0001 ui11 1111 dddd iiii 11-1 iiii", ArmClass::ExtraTransfer, cycles<kCostLoad>, kCallHandler},
    ArmForm{"cccc 000p uiwl nnnn dddd iiii 1011 iiii", ArmClass::ExtraTransfer, arm_transfer_cost, emit_arm_extra_transfer},
    ArmForm{"cccc 000p uiw1 nnnn dddd iiii 11-1 iiii", ArmClass::ExtraTransfer, cycles<kCostLoad>, emit_arm_extra_transfer},
    ArmForm{"cccc 0001 0r00 1111 dddd 0000 0000 0000", ArmClass::Mrs, cycles<kCostAlu>, kCallHandler},
    ArmForm{"cccc 0001 0r10 ffff 1111 0000 0000 mmmm", ArmClass::Msr, cycles<kCostAlu>, kCallHandler},
    ArmForm{"cccc 0011 0r10 ffff 1111 iiii iiii iiii", ArmClass::Msr, cycles<kCostAlu>, kCallHandler},
    // Data processing. Left to the handler: the compares without S where the status-register
    // transfers lie, writes of r15, and register-specified shifts.
    ArmForm{"cccc 0001 0oo0 nnnn dddd iiii 0000 mmmm", ArmClass::DataProcessing, cycles<kCostAlu>, kCallHandler},
    ArmForm{"cccc 0011 0o10 nnnn dddd iiii iiii iiii", ArmClass::DataProcessing, cycles<kCostAlu>, kCallHandler},
    ArmForm{"cccc 00i0 oooS nnnn 1111 ---- ---- ----", ArmClass::DataProcessing, cycles<kCostAluWritesPc>, kCallHandler, kEndsBlockIfAl},
    ArmForm{"cccc 00i1 1ooS nnnn 1111 ---- ---- ----", ArmClass::DataProcessing, cycles<kCostAluWritesPc>, kCallHandler, kEndsBlockIfAl},
    ArmForm{"cccc 000o oooS nnnn dddd ssss -tt1 mmmm", ArmClass::DataProcessing, cycles<kCostAlu>, kCallHandler},
    ArmForm{"cccc 000o oooS nnnn dddd iiii itt0 mmmm", ArmClass::DataProcessing, cycles<kCostAlu>, emit_arm_data_processing},
    ArmForm{"cccc 001o oooS nnnn dddd rrrr iiii iiii", ArmClass::DataProcessing, cycles<kCostAlu>, emit_arm_data_processing},
    // LDR, STR, LDRB, STRB. Left to the handler: loads into r15, the undefined register
    // offsets with bit 4 set, the User-permission forms (LDRT...), RRX offsets, and r15 as a
    // base written back by another register's transfer.
    ArmForm{"cccc 01ip ubw1 nnnn 1111 iiii iiii iiii", ArmClass::SingleTransfer, cycles<kCostLoad>, kCallHandler, kEndsBlockIfAl},
    ArmForm{"cccc 011p ubwl nnnn dddd ---- ---1 ----", ArmClass::SingleTransfer, cycles<kCostUndefined>, kCallHandler},
    ArmForm{"cccc 01i0 ub1l nnnn dddd iiii iiii iiii", ArmClass::SingleTransfer, arm_transfer_cost, kCallHandler},
    ArmForm{"cccc 011p ubwl nnnn dddd 0000 0110 mmmm", ArmClass::SingleTransfer, arm_transfer_cost, kCallHandler},
    ArmForm{"cccc 01i0 ub00 1111 1111 iiii iiii iiii", ArmClass::SingleTransfer, cycles<kCostStore>, emit_arm_single_transfer},
    ArmForm{"cccc 01i1 ub10 1111 1111 iiii iiii iiii", ArmClass::SingleTransfer, cycles<kCostStore>, emit_arm_single_transfer},
    ArmForm{"cccc 01i0 ub0l 1111 dddd iiii iiii iiii", ArmClass::SingleTransfer, arm_transfer_cost, kCallHandler},
    ArmForm{"cccc 01i1 ub1l 1111 dddd iiii iiii iiii", ArmClass::SingleTransfer, arm_transfer_cost, kCallHandler},
    ArmForm{"cccc 01ip ubwl nnnn dddd iiii iiii iiii", ArmClass::SingleTransfer, arm_transfer_cost, emit_arm_single_transfer},
    // LDM, STM. Left to the handler: the S bit, r15 as a base written back, empty lists.
    ArmForm{"cccc 100p u1w1 nnnn 1kkk kkkk kkkk kkkk", ArmClass::BlockTransfer, arm_block_transfer_cost, kCallHandler, kEndsBlockIfAl},
    ArmForm{"cccc 100p u1wl nnnn kkkk kkkk kkkk kkkk", ArmClass::BlockTransfer, arm_block_transfer_cost, kCallHandler},
    ArmForm{"cccc 100p u011 1111 1kkk kkkk kkkk kkkk", ArmClass::BlockTransfer, arm_block_transfer_cost, kCallHandler, kEndsBlockIfAl},
    ArmForm{"cccc 100p u01l 1111 kkkk kkkk kkkk kkkk", ArmClass::BlockTransfer, arm_block_transfer_cost, kCallHandler},
    ArmForm{"cccc 100p u0wl nnnn 0000 0000 0000 0000", ArmClass::BlockTransfer, arm_block_transfer_cost, kCallHandler},
    ArmForm{"cccc 100p u0w1 nnnn 1kkk kkkk kkkk kkkk", ArmClass::BlockTransfer, arm_block_transfer_cost, emit_arm_block_transfer, kWritesPc | kEndsBlockIfAl},
    ArmForm{"cccc 100p u0wl nnnn kkkk kkkk kkkk kkkk", ArmClass::BlockTransfer, arm_block_transfer_cost, emit_arm_block_transfer},
    // B and BL: a BL ends a block whatever its condition (a call seldom returns soon), a B
    // only when it always branches.
    ArmForm{"cccc 1011 iiii iiii iiii iiii iiii iiii", ArmClass::Branch, cycles<kCostBranch>, kCallHandler, kDirectBranch | kEndsBlock},
    ArmForm{"cccc 1010 iiii iiii iiii iiii iiii iiii", ArmClass::Branch, cycles<kCostBranch>, kCallHandler, kDirectBranch | kEndsBlockIfAl},
    // Coprocessor loads and stores (and MCRR/MRRC) are not modelled.
    ArmForm{"cccc 110- ---- ---- ---- ---- ---- ----", ArmClass::Undefined, cycles<kCostUndefined>, kCallHandler},
    ArmForm{"cccc 1111 iiii iiii iiii iiii iiii iiii", ArmClass::SoftwareInterrupt, cycles<kCostBranch>, kCallHandler, kEndsBlockIfAl},
    ArmForm{"cccc 1110 oool nnnn dddd PPPP ooo1 mmmm", ArmClass::CoprocessorReg, cycles<kCostCoprocessor>, kCallHandler},
    // CDP: no coprocessor here has data operations.
    ArmForm{"cccc 1110 ---- ---- ---- ---- ---0 ----", ArmClass::Undefined, cycles<kCostUndefined>, kCallHandler},
};
// clang-format on

// Field letters: o operation, i immediate, n/s/b source or base register, d Rd, h high-register
// selectors, l load, r R (lr/pc) bit, k the register list, c condition, - anything.
// clang-format off
inline constexpr std::array kThumbForms = {
    // LSR #32 and ASR #32 (amount 0) are left to the handler.
    ThumbForm{"0001 1ion nnss sddd", ThumbClass::ShiftAddSub, cycles<kThumbCostSimple>, emit_thumb_add_sub},
    ThumbForm{"0000 1000 00ss sddd", ThumbClass::ShiftAddSub, cycles<kThumbCostSimple>, kCallHandler},
    ThumbForm{"0001 0000 00ss sddd", ThumbClass::ShiftAddSub, cycles<kThumbCostSimple>, kCallHandler},
    ThumbForm{"000o oiii iiss sddd", ThumbClass::ShiftAddSub, cycles<kThumbCostSimple>, emit_thumb_shift_immediate},
    ThumbForm{"001o oddd iiii iiii", ThumbClass::Immediate, cycles<kThumbCostSimple>, emit_thumb_immediate},
    // The register shifts (LSL, LSR, ASR, ROR) and MUL are left to the handler.
    ThumbForm{"0100 0000 1oss sddd", ThumbClass::Alu, cycles<kThumbCostRegisterShift>, kCallHandler},
    ThumbForm{"0100 0001 00ss sddd", ThumbClass::Alu, cycles<kThumbCostRegisterShift>, kCallHandler},
    ThumbForm{"0100 0001 11ss sddd", ThumbClass::Alu, cycles<kThumbCostRegisterShift>, kCallHandler},
    ThumbForm{"0100 0011 01ss sddd", ThumbClass::Alu, cycles<kThumbCostMultiply>, kCallHandler},
    ThumbForm{"0100 00oo ooss sddd", ThumbClass::Alu, cycles<kThumbCostSimple>, emit_thumb_alu},
    // BX and BLX; CMP with r15 is left to the handler; ADD and MOV into r15 are branches.
    ThumbForm{"0100 0111 hsss s---", ThumbClass::HiRegister, cycles<kThumbCostBranch>, kCallHandler, kEndsBlock},
    ThumbForm{"0100 0101 1sss s111", ThumbClass::HiRegister, cycles<kThumbCostSimple>, kCallHandler, kEndsBlock},
    ThumbForm{"0100 01o0 1sss s111", ThumbClass::HiRegister, cycles<kThumbCostBranch>, emit_thumb_register_branch, kWritesPc | kEndsBlock},
    ThumbForm{"0100 01oo hsss sddd", ThumbClass::HiRegister, cycles<kThumbCostSimple>, emit_thumb_hi_register},
    ThumbForm{"0100 1ddd iiii iiii", ThumbClass::LoadPcRelative, cycles<kThumbCostTransfer>, emit_thumb_single},
    ThumbForm{"0101 ooon nnbb bddd", ThumbClass::RegisterOffset, cycles<kThumbCostTransfer>, emit_thumb_single},
    ThumbForm{"011b liii iibb bddd", ThumbClass::WordByteImmediate, cycles<kThumbCostTransfer>, emit_thumb_single},
    ThumbForm{"1000 liii iibb bddd", ThumbClass::HalfwordImmediate, cycles<kThumbCostTransfer>, emit_thumb_single},
    ThumbForm{"1001 lddd iiii iiii", ThumbClass::SpRelative, cycles<kThumbCostTransfer>, emit_thumb_single},
    ThumbForm{"1010 sddd iiii iiii", ThumbClass::AddToPcOrSp, cycles<kThumbCostSimple>, emit_thumb_add_to_pc_or_sp},
    ThumbForm{"1011 0000 siii iiii", ThumbClass::AdjustSp, cycles<kThumbCostSimple>, emit_thumb_adjust_sp},
    // PUSH, POP: empty lists are left to the handler.
    ThumbForm{"1011 0100 0000 0000", ThumbClass::Push, thumb_stack_cost, kCallHandler},
    ThumbForm{"1011 010r kkkk kkkk", ThumbClass::Push, thumb_stack_cost, emit_thumb_multiple},
    ThumbForm{"1011 1100 0000 0000", ThumbClass::Pop, thumb_stack_cost, kCallHandler},
    ThumbForm{"1011 1101 kkkk kkkk", ThumbClass::Pop, thumb_stack_cost, emit_thumb_multiple, kWritesPc | kEndsBlock},
    ThumbForm{"1011 1100 kkkk kkkk", ThumbClass::Pop, thumb_stack_cost, emit_thumb_multiple},
    ThumbForm{"1011 1110 iiii iiii", ThumbClass::Breakpoint, cycles<kThumbCostBranch>, kCallHandler},
    ThumbForm{"1011 ---- ---- ----", ThumbClass::Undefined, cycles<kThumbCostUndefined>, kCallHandler},
    ThumbForm{"1100 lbbb 0000 0000", ThumbClass::MultipleTransfer, thumb_multiple_cost, kCallHandler},
    ThumbForm{"1100 lbbb kkkk kkkk", ThumbClass::MultipleTransfer, thumb_multiple_cost, emit_thumb_multiple},
    ThumbForm{"1101 1110 ---- ----", ThumbClass::Undefined, cycles<kThumbCostUndefined>, kCallHandler, kEndsBlock},
    ThumbForm{"1101 1111 iiii iiii", ThumbClass::SoftwareInterrupt, cycles<kThumbCostBranch>, kCallHandler, kEndsBlock},
    // Conditional B costs the branch when taken, a simple step when not.
    ThumbForm{"1101 cccc iiii iiii", ThumbClass::ConditionalBranch, cycles<kThumbCostBranch>, kCallHandler, kDirectBranch},
    ThumbForm{"1110 0iii iiii iiii", ThumbClass::Branch, cycles<kThumbCostBranch>, kCallHandler, kDirectBranch | kEndsBlock},
    ThumbForm{"1110 1iii iiii iiii", ThumbClass::BlxSuffix, cycles<kThumbCostBranch>, emit_thumb_register_branch, kWritesPc | kEndsBlock},
    ThumbForm{"1111 0iii iiii iiii", ThumbClass::BlPrefix, cycles<kThumbCostSimple>, emit_thumb_bl_prefix},
    // A block jumps to the target itself when the first half is the step before (compile_block.cpp).
    ThumbForm{"1111 1iii iiii iiii", ThumbClass::BlSuffix, cycles<kThumbCostBranch>, kCallHandler, kEndsBlock},
};
// clang-format on

// ---------------------------------------------------------------------------------------------
// Finding a word's row. The ARM decode index is bits 27-20 and 7-4; for each index (and each
// Thumb top byte) the rows a word with it can match are listed, as a bit per row, so that a
// lookup tries only those.

inline constexpr u32 kArmIndexBits = 0x0FF000F0;  // bits 27-20 and 7-4
inline constexpr u32 kConditionBits = 0xF0000000;

constexpr u32 arm_decode_index(u32 word) { return ((word >> 16) & 0xFF0) | ((word >> 4) & 0xF); }

// The word bits that a decode index stands for.
constexpr u32 arm_index_word(u32 index) { return ((index & 0xFF0) << 16) | ((index & 0xF) << 4); }

static_assert(kArmForms.size() <= 64 && kThumbForms.size() <= 64, "a row is a bit of a u64");

// Whether a word with these bits under `known` can match the row.
constexpr bool may_match(const BitPattern& pattern, u32 bits, u32 known) {
    return ((bits ^ pattern.match) & pattern.mask & known) == 0;
}

// The rows of the unconditional space, which fix the condition bits (and come first).
inline constexpr u64 kArmUnconditionalRows = [] {
    u64 rows = 0;
    for (std::size_t r = 0; r < kArmForms.size(); ++r) {
        if (kArmForms[r].pattern.mask & kConditionBits) {
            if (kArmForms[r].pattern.match >> 28 != 15)
                throw "a row fixes the condition only for the unconditional space";
            if (rows != (u64{1} << r) - 1) throw "the unconditional space's rows come first";
            rows |= u64{1} << r;
        }
    }
    return rows;
}();

inline constexpr std::array<u64, 4096> kArmRowsByIndex = [] {
    std::array<u64, 4096> table{};
    for (u32 index = 0; index < 4096; ++index) {
        for (std::size_t r = 0; r < kArmForms.size(); ++r) {
            if ((kArmUnconditionalRows >> r) & 1) continue;
            if (may_match(kArmForms[r].pattern, arm_index_word(index), kArmIndexBits)) table[index] |= u64{1} << r;
        }
    }
    return table;
}();

inline constexpr std::array<u64, 256> kThumbRowsByTop = [] {
    std::array<u64, 256> table{};
    for (u32 top = 0; top < 256; ++top) {
        for (std::size_t r = 0; r < kThumbForms.size(); ++r) {
            if (may_match(kThumbForms[r].pattern, top << 8, 0xFF00)) table[top] |= u64{1} << r;
        }
    }
    return table;
}();

// The first of `rows` that matches the word (every word matches a row: the last rows of each
// index match whatever the other bits are).
template <std::size_t N, class Row>
constexpr const Row& first_matching_row(const std::array<Row, N>& forms, u64 rows, u32 word) {
    for (; rows != 0; rows &= rows - 1) {
        const Row& row = forms[std::size_t(std::countr_zero(rows))];
        if (row.pattern.matches(word)) return row;
    }
    throw "a word that no row matches";
}

constexpr const ArmForm& arm_form_of(u32 word) {
    if ((word >> 28) == 15) return first_matching_row(kArmForms, kArmUnconditionalRows, word);
    return first_matching_row(kArmForms, kArmRowsByIndex[arm_decode_index(word)], word);
}

constexpr const ThumbForm& thumb_form_of(u32 halfword) {
    return first_matching_row(kThumbForms, kThumbRowsByTop[(halfword >> 8) & 0xFF], halfword & 0xFFFF);
}

}  // namespace arm
