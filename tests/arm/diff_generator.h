#pragma once
// Random instructions and machine states for the differential test against unicorn.
//
// Each trial is one instruction (or one Thumb BL/BLX pair) in a fresh random state: a random
// processor mode with every bank filled, flags, and registers biased towards the values where
// arithmetic goes wrong. Instructions that reach memory get their base registers fixed up so
// that every access lands, aligned, in the data window that both machines share.
//
// DELIBERATE DIFFERENCES from the architecture as unicorn models it. Our processor follows its
// own definition in these places; the generator steers around each one, listed here once:
//  1. r15 as an operand of a data-processing instruction with a register-specified shift reads
//     the instruction's address + 12 (unicorn: + 8). No r15 operand in that form.
//  2. STR, STRB and STM store r15 as the address + 12 (unicorn: + 8). r15 is never stored.
//  3. Unaligned word loads return the aligned word rotated; unaligned halfword and word
//     accesses are aligned down (unicorn accesses the unaligned bytes). Word accesses are
//     generated 4-aligned, halfwords 2-aligned, doublewords 8-aligned.
//  4. A single-register store with Rd = Rn skips the base write-back, and a halfword/signed/
//     doubleword load with Rd = Rn keeps the written-back address (ARM: unpredictable). Not
//     generated with write-back.
//  5. Unpredictable register choices get no defined result here: r15 in multiplies, saturating
//     arithmetic, CLZ, SWP and halfword transfers; RdHi = RdLo; LDRD/STRD with an odd Rd or
//     Rd = 14; base write-back to r15; a register offset equal to a written-back base; empty
//     register lists; S-bit block transfers with write-back; LDRD whose offset register is
//     in the loaded pair; BLX r15; Thumb high-register
//     ADD/MOV/CMP of two low registers; non-zero bits 2-0 in Thumb BX/BLX.
//  6. Data processing with opcodes 8-11 and S clear is the miscellaneous space (MRS, MSR, BKPT
//     and more); only the forms our decoder lists are generated, with S set otherwise.
//  7. MSR writes every bit of the selected fields, T and the reserved bits included (unicorn
//     keeps T and the reserved bits). Generated values keep T and have bits 26-8 clear; only
//     the control and flag fields are written; SPSR writes only where an SPSR exists.
//  8. Exception entry is not compared: unicorn reports an exception instead of vectoring, so
//     only the kind raised is checked (undefined, software interrupt, breakpoint).
//  9. Coprocessor transfers are not compared: the CP15 identification values differ (unicorn's
//     PXA270 reports another revision) and CP14 power management does not exist there.
// 10. Costs in cycles have no counterpart in unicorn.
// 11. A Thumb BL/BLX first half alone is an invalid instruction in unicorn, which executes the
//     pair as one 32-bit instruction; pairs are generated adjacent and compared after both
//     halves. Our processor also accepts a BLX second half with bit 0 set (ARM: undefined).
// 12. Should-be-zero fields (Rd of TST/TEQ/CMP/CMN, Rn of MOV/MVN, Rn of MUL, SMULxy and
//     SMULWy) are ignored by our decoder; unicorn makes such encodings undefined. They are
//     generated as zero.
// 13. Data processing with S and Rd = 15 copies the SPSR into the CPSR for every opcode (as the
//     architecture says); unicorn does so only for MOVS and SUBS. Only those two are generated.
// 14. A branch or load into r15 that goes to ARM state clears bits 1-0 of the address (ARM:
//     unpredictable when bit 1 is set); unicorn keeps bit 1. The ARM-state r15 of the two is
//     compared with bits 1-0 clear.
// 15. Thumb 1011 x0x1 (CBZ/CBNZ) and 1011 1111 (IT and hints) are later architectures' and
//     undefined in ARMv5T, as our processor treats them; unicorn executes them on its PXA270
//     model anyway. Not generated.
// With translation on (the MMU trials):
// 16. (None any more: a type-3 descriptor in a coarse table is the XScale's extended small page
//     on both sides.)
// 17. The reserved domain access value 2 acts as client here; unicorn treats it as no access.
//     Domains are generated as 0, 1 or 3.
// 18. Unicorn records the fault status and address only when it vectors the exception, which
//     it does not do; data aborts are compared by their occurrence alone.
// 19. Control bits S and R both set (reserved) give AP 0 privileged and User read here; unicorn
//     gives no access. Generated with at most one of them.
#include <array>
#include <random>

#include "arm/arm.h"
#include "arm/cpu.h"
#include "arm/thumb.h"
#include "diff_unicorn.h"

namespace arm::diff {

inline constexpr u32 kDataBase = kRamBase;  // the shared data window
inline constexpr u32 kDataSize = 0x1000;
inline constexpr u32 kCodeBase = kRamBase + 0x00100000;  // one 8-byte slot per trial

inline constexpr std::array<u32, 7> kModes = {kModeUser, kModeSystem, kModeSupervisor, kModeIrq,
                                              kModeFiq,  kModeAbort,  kModeUndefined};

inline bool has_spsr(u32 cpsr) { return bank_of(cpsr) != kBankUser; }

class Generator {
public:
    explicit Generator(u32 seed) : rng_(seed) {}

    u32 next() { return u32(rng_()); }
    u32 below(u32 n) { return next() % n; }
    bool chance(u32 percent) { return below(100) < percent; }

    // Values where carries, overflows, shifts and saturation misbehave, and plain noise.
    u32 value() {
        switch (below(12)) {
        case 0: return 0;
        case 1: return 0xFFFFFFFF;
        case 2: return 0x80000000;
        case 3: return 0x7FFFFFFF;
        case 4: return below(40);
        case 5: return 0u - below(40);
        case 6: return 0x40000000 + below(3) - 1;
        case 7: return 0xC0000000 + below(3) - 1;
        case 8: return 1u << below(32);
        case 9: return 0xFFFF8000 + below(0x10000);
        default: return next();
        }
    }

    // A program status word as the architecture allows it: flags, I, F, T and a real mode.
    u32 psr(bool thumb) {
        return (next() & 0xF8000000) | (next() & (kFlagI | kFlagF)) | (thumb ? kFlagT : 0) |
               kModes[below(kModes.size())];
    }

    ArchState state(bool thumb, u32 pc) {
        ArchState s;
        for (u32& r : s.low) r = value();
        for (u32& r : s.usr_hi) r = value();
        for (u32& r : s.fiq_hi) r = value();
        for (u32& r : s.r13) r = value();
        for (u32& r : s.r14) r = value();
        for (u32& r : s.spsr) r = psr(chance(30));
        s.cpsr = psr(thumb);
        s.pc = pc;
        return s;
    }

    // An aligned address in the data window with room for `bytes` after it.
    u32 data_address(u32 alignment, u32 bytes) {
        const u32 room = kDataSize - 0x80 - bytes;
        return (kDataBase + 0x40 + below(room)) & ~(alignment - 1);
    }

    // ---------------------------------------------------------------------------------------
    // ARM

    // Only instructions that reach data memory (for the trials with translation on).
    bool memory_only = false;

    u32 arm(ArchState& s) {
        for (;;) {
            const u32 word = arm_candidate(s);
            if (word != 0) return word;
        }
    }

    // ---------------------------------------------------------------------------------------
    // Thumb: one halfword, or (pair = true) a BL/BLX pair as the low and high halfwords.

    u32 thumb(ArchState& s, bool& pair) {
        pair = false;
        for (;;) {
            u32 h = next() & 0xFFFF;
            if (!memory_only && chance(4)) {  // the pairs are rare in random halfwords; give them their share
                const u32 prefix = 0xF000 | (next() & 0x7FF);
                const u32 suffix = (chance(50) ? 0xF800 : 0xE800) | (next() & 0x7FF);
                pair = true;
                return prefix | ((suffix & 0xF800) == 0xE800 ? (suffix & ~1u) : suffix) << 16;  // 11
            }
            if (memory_only && !reaches_memory(kThumbDecodeTable[h >> 8])) continue;
            if (fix_thumb(s, h)) return h;
        }
    }

private:
    static void set_reg(ArchState& s, u32 r, u32 v) { reg(s, r) = v; }

    u32 low_reg() { return below(15); }  // r0-r14

    u32 arm_candidate(ArchState& s) {
        const u32 cond = below(15) << 28;  // condition 15 only through BLX immediate
        const bool privileged = (s.cpsr & kModeMask) != kModeUser;
        static constexpr u32 kMemoryCategories[] = {7, 8, 9, 10, 11};
        switch (memory_only ? kMemoryCategories[below(5)] : below(16)) {
        case 0:
        case 1:
        case 2: return data_processing(s, cond);
        case 3: {  // MUL, MLA
            const u32 accumulate = next() & (1u << 21);
            const u32 rn = accumulate ? low_reg() : 0;  // difference 12
            return cond | accumulate | (next() & (1u << 20)) | (low_reg() << 16) | (rn << 12) | (low_reg() << 8) |
                   0x90 | low_reg();
        }
        case 4: {  // UMULL, UMLAL, SMULL, SMLAL
            const u32 hi = low_reg(), lo = low_reg();
            if (hi == lo) return 0;
            return cond | 0x00800000 | (next() & 0x00700000) | (hi << 16) | (lo << 12) | (low_reg() << 8) | 0x90 |
                   low_reg();
        }
        case 5: {  // SMLAxy, SMLAWy, SMULWy, SMLALxy, SMULxy
            const u32 op = below(4), d = low_reg(), halves = next() & 0x60;
            const bool no_accumulate = op == 3 || (op == 1 && (halves & 0x20));
            const u32 n = no_accumulate ? 0 : low_reg();  // difference 12
            if (op == 2 && d == n) return 0;
            return cond | 0x01000000 | (op << 21) | (d << 16) | (n << 12) | (low_reg() << 8) | 0x80 | halves |
                   low_reg();
        }
        case 6: {  // QADD, QSUB, QDADD, QDSUB, or CLZ
            if (chance(20)) return cond | 0x016F0F10 | (low_reg() << 12) | low_reg();
            return cond | 0x01000050 | (below(4) << 21) | (low_reg() << 16) | (low_reg() << 12) | low_reg();
        }
        case 7:
        case 8: return single_transfer(s, cond);
        case 9: return extra_transfer(s, cond);
        case 10: return block_transfer(s, cond, privileged);
        case 11: return swap(s, cond);
        case 12: {  // B, BL, BLX immediate
            if (chance(15)) return 0xFA000000 | (next() & 0x01FFFFFF);
            return cond | 0x0A000000 | (next() & 0x01FFFFFF);
        }
        case 13: {  // BX, BLX register
            if (chance(50)) return cond | 0x012FFF10 | below(16);
            return cond | 0x012FFF30 | low_reg();
        }
        case 14: return psr_transfer(s, cond);
        default: {  // SWI, or a coprocessor load/store or CDP, which must be undefined
            if (chance(60)) return cond | 0x0F000000 | (next() & 0xFFFFFF);
            if (chance(50)) return cond | 0x0C000000 | (next() & 0x01FFFFFF);
            return cond | 0x0E000000 | (next() & 0x00FFFFEF);
        }
        }
    }

    u32 data_processing(ArchState& s, u32 cond) {
        u32 word = cond | (next() & 0x03FFFFFF);
        const u32 opcode = (word >> 21) & 0xF;
        if (opcode >= 8 && opcode <= 11) word = (word | (1u << 20)) & ~0xF000u;  // differences 6, 12
        if (opcode == 13 || opcode == 15) word &= ~0xF0000u;                     // difference 12
        const bool immediate = word & (1u << 25);
        const bool register_shift = !immediate && (word & 0x10);
        if (register_shift) {
            word &= ~0x80u;  // bit 7 set would be the multiply and extra-transfer space
            const u32 rn = (word >> 16) & 0xF, rm = word & 0xF, rs = (word >> 8) & 0xF;
            if (rn == 15 || rm == 15 || rs == 15) return 0;  // difference 1
        }
        const u32 rd = (word >> 12) & 0xF;
        const bool set_flags = word & (1u << 20);
        if (rd == 15 && set_flags && (!has_spsr(s.cpsr) || (opcode != 13 && opcode != 2))) return 0;  // 13
        if (decode_arm_full(word) != ArmClass::DataProcessing) return 0;
        return word;
    }

    // Sets Rn so that the access lands at an aligned address in the window.
    void aim_base(ArchState& s, u32 rn, u32 offset, bool up, bool pre, u32 alignment, u32 bytes) {
        const u32 target = data_address(alignment, bytes);
        const u32 applied = pre ? (up ? offset : 0u - offset) : 0;
        set_reg(s, rn, target - applied);
    }

    u32 single_transfer(ArchState& s, u32 cond) {
        u32 word = cond | 0x04000000 | (next() & 0x03FFFFEF);  // bit 4 clear
        const bool reg_offset = word & (1u << 25);
        const bool pre = word & (1u << 24), up = word & (1u << 23);
        const bool byte = word & (1u << 22), write_back = !pre || (word & (1u << 21));
        const bool load = word & (1u << 20);
        const u32 rn = (word >> 16) & 0xF, rd = (word >> 12) & 0xF, rm = word & 0xF;
        if (rn == 15) return 0;
        if (!load && rd == 15) return 0;                     // difference 2
        if (write_back && rd == rn) return 0;                // difference 4
        if (reg_offset && (rm == 15 || rm == rn)) return 0;  // difference 5
        u32 offset = word & 0xFFF;
        if (reg_offset) {
            offset = shift_by_immediate(reg(s, rm), (word >> 5) & 3, (word >> 7) & 31, carry_flag(s.cpsr)).value;
        }
        aim_base(s, rn, offset, up, pre, byte ? 1 : 4, 4);
        return word;
    }

    u32 extra_transfer(ArchState& s, u32 cond) {
        const u32 sh = 1 + below(3);
        const bool load_bit = chance(50);
        const bool doubleword = !load_bit && sh >= 2;  // LDRD (sh 2), STRD (sh 3)
        const bool pre = chance(70), up = chance(50), immediate = chance(60);
        const bool write_back = !pre || chance(30);
        u32 rn = low_reg(), rd = low_reg(), rm = low_reg();
        if (doubleword) rd &= ~1u;
        if (doubleword && rd == 14) return 0;
        if (write_back && (rd == rn || (doubleword && rd + 1 == rn))) return 0;  // differences 4, 5
        if (!immediate && rm == rn) return 0;                                    // the base is aimed through Rn alone
        u32 word = cond | (pre << 24) | (up << 23) | (immediate << 22) | ((pre && write_back) << 21) |
                   (load_bit << 20) | (rn << 16) | (rd << 12) | 0x90 | (sh << 5);
        u32 offset;
        if (immediate) {
            offset = next() & 0xFF;
            word |= ((offset >> 4) << 8) | (offset & 0xF);
        } else {
            word |= rm;
            offset = reg(s, rm);
            if (doubleword && sh == 2 && (rm == rd || rm == rd + 1)) return 0;  // difference 5
        }
        const u32 alignment = doubleword ? 8 : (sh == 2 && load_bit ? 1 : 2);
        aim_base(s, rn, offset, up, pre, alignment, 8);
        if (doubleword && sh == 2 && (rn == rd || rn == rd + 1)) return 0;  // LDRD over its base
        return word;
    }

    u32 block_transfer(ArchState& s, u32 cond, bool privileged) {
        const bool load = chance(50);
        u32 list = next() & 0xFFFF;
        if (!load) list &= 0x7FFF;  // difference 2
        if (list == 0) return 0;
        const u32 rn = low_reg();
        const bool pre = chance(50), up = chance(50);
        bool user_bank = privileged && chance(15);
        if (user_bank && load && (list & 0x8000) && !has_spsr(s.cpsr)) user_bank = false;
        if (user_bank && (s.cpsr & kModeMask) == kModeSystem) user_bank = false;
        const bool write_back = !(user_bank && !(load && (list & 0x8000))) && chance(50);
        const u32 count = u32(std::popcount(list));
        const u32 start = data_address(4, 4 * count);
        // The lowest address is `start`; find the base that gives it.
        const u32 base = up ? (pre ? start - 4 : start) : (pre ? start + 4 * count : start + 4 * count - 4);
        set_reg(s, rn, base);
        return cond | 0x08000000 | (pre << 24) | (up << 23) | (user_bank << 22) | (write_back << 21) | (load << 20) |
               (rn << 16) | list;
    }

    u32 swap(ArchState& s, u32 cond) {
        const bool byte = chance(50);
        const u32 rn = low_reg(), rd = low_reg(), rm = low_reg();
        if (rn == rd || rn == rm) return 0;
        set_reg(s, rn, data_address(byte ? 1 : 4, 4));
        return cond | 0x01000090 | (byte << 22) | (rn << 16) | (rd << 12) | rm;
    }

    // MRS and MSR with values the architecture allows (difference 7).
    u32 psr_transfer(ArchState& s, u32 cond) {
        const bool spsr = has_spsr(s.cpsr) && chance(40);
        if (chance(30)) {
            const u32 rd = low_reg();
            return cond | 0x010F0000 | (spsr << 22) | (rd << 12);
        }
        const bool control = chance(50), flags = !control || chance(50);
        const u32 fields = (flags ? 8u : 0u) | (control ? 1u : 0u);
        const u32 keep_t = spsr ? (next() & kFlagT) : (s.cpsr & kFlagT);
        const u32 value = (next() & 0xF8000000) | (next() & (kFlagI | kFlagF)) | keep_t | kModes[below(kModes.size())];
        if (chance(50)) {  // immediate: one field at a time
            if (control && !flags) {
                return cond | 0x0320F000 | (spsr << 22) | (1u << 16) | (value & 0xFF);
            }
            return cond | 0x0320F000 | (spsr << 22) | (8u << 16) | (4u << 8) | (value >> 24);
        }
        const u32 rm = low_reg();
        set_reg(s, rm, value);
        return cond | 0x0120F000 | (spsr << 22) | (fields << 16) | rm;
    }

    static bool reaches_memory(ThumbClass c) {
        switch (c) {
        case ThumbClass::LoadPcRelative:
        case ThumbClass::RegisterOffset:
        case ThumbClass::WordByteImmediate:
        case ThumbClass::HalfwordImmediate:
        case ThumbClass::SpRelative:
        case ThumbClass::Push:
        case ThumbClass::Pop:
        case ThumbClass::MultipleTransfer: return true;
        default: return false;
        }
    }

    // Fixes up a random halfword; false to draw another.
    bool fix_thumb(ArchState& s, u32& h) {
        const auto field = [&](u32 low, u32 width) { return (h >> low) & ((1u << width) - 1); };
        if ((h & 0xF500) == 0xB100 || (h & 0xFF00) == 0xBF00) return false;  // difference 15
        switch (kThumbDecodeTable[h >> 8]) {
        case ThumbClass::HiRegister: {
            const u32 op = field(8, 2);
            if (op == 3) {
                h &= ~7u;                                           // difference 5
                if ((h & 0x80) && field(3, 4) == 15) return false;  // BLX r15
                return true;
            }
            return (h & 0xC0) != 0;  // difference 5: at least one high register
        }
        case ThumbClass::RegisterOffset: {
            const u32 ro = field(6, 3), rb = field(3, 3);
            if (ro == rb) return false;
            const u32 op = field(9, 3);
            const u32 alignment = (op == 0b000 || op == 0b100)                  ? 4
                                  : (op == 0b010 || op == 0b110 || op == 0b011) ? 1
                                                                                : 2;
            set_reg(s, rb, data_address(alignment, 4) - reg(s, ro));
            return true;
        }
        case ThumbClass::WordByteImmediate: {
            const bool byte = h & (1u << 12);
            const u32 offset = field(6, 5) << (byte ? 0 : 2);
            set_reg(s, field(3, 3), data_address(byte ? 1 : 4, 4) - offset);
            return true;
        }
        case ThumbClass::HalfwordImmediate:
            set_reg(s, field(3, 3), data_address(2, 4) - (field(6, 5) << 1));
            return true;
        case ThumbClass::SpRelative: set_reg(s, 13, data_address(4, 4) - (field(0, 8) << 2)); return true;
        case ThumbClass::Push:
        case ThumbClass::Pop: {
            const u32 count = u32(std::popcount(field(0, 8))) + field(8, 1);
            if (count == 0) return false;
            const u32 low = data_address(4, 4 * count);
            set_reg(s, 13, kThumbDecodeTable[h >> 8] == ThumbClass::Push ? low + 4 * count : low);
            return true;
        }
        case ThumbClass::MultipleTransfer:
            if (field(0, 8) == 0) return false;
            set_reg(s, field(8, 3), data_address(4, 4 * 8));
            return true;
        case ThumbClass::BlPrefix:
        case ThumbClass::BlSuffix:
        case ThumbClass::BlxSuffix: return false;  // only as pairs (difference 11)
        default: return true;
        }
    }

    std::mt19937 rng_;
};

}  // namespace arm::diff
