#pragma once
// Compiled straight runs: the instructions of one code page turned into host code that does,
// step for step, what the straight run's loop (step.h) does, and leaves to that loop every
// case it does not handle itself.
//
// A block starts at an instruction address and goes on to the end of its page, to a branch,
// or to kMostBlockSteps instructions. Before each instruction but the first (which the block's
// finder checks) the code compares the word in the page with the one it was compiled from,
// so that writes to code, by the program, DMA or a loader, need no invalidation: a changed
// word ends the block there. Then, by the kind of instruction (compile_ops.h), condition
// included:
// - data processing that reads and writes only registers and flags, multiplication, B (ARM B,
//   Thumb B and conditional B, BL pairs) and branches to a register are carried out inline;
// - loads and stores are carried out inline when their memory lies straight in RAM (the
//   translation cached and allowing the access in the mode), and otherwise call their
//   handler;
// - everything else calls its handler, after the step's record (the caller's address slot,
//   insn_addr, the word, r15 as the instruction reads it) is stored through a small shared
//   entry per handler; afterwards a step that set an event (Cpu::step_events) ends the block.
// Every step takes its cost off the cycle room and the block ends where the room runs out,
// exactly where the loop would stop. The inline steps store no record, so every way out
// after one stores its insn_addr and word.
//
// A step that only wrote r15 (a branch, a return: no bus access, the code page still
// remembered), a taken B, and the step past a block's end go on at once into the block of
// the new address when the loop would go on there without looking further: the same page or
// the one remembered before it, not a branch to itself, not the caller's stop address, and
// that block compiled, for the same bytes, with its first word unchanged. A step that only
// wrote r15 may also change the instruction set: the run goes on in a block of the other
// set. Any other end goes back to the loop with the steps completed.
//
// An address is compiled only once it has been looked up kCompileAfter times: an operating
// system runs much of its code once or a few times (start-up, drivers' probes), and compiling
// that costs far more than interpreting it. Until then the steps up to the next change of
// flow are interpreted.
//
// Blocks are found by address in a two-way set-associative table, the newer block of a set
// first, and kept until their set needs the room or their part of the code memory is reused.
// The code memory is a ring of kCodeRegions regions filled in turn; when the last has no room
// the oldest is emptied (its blocks leave the table) and filled again, so that the blocks
// still in use by a kernel and its processes are not all dropped at once. A block jumps
// straight into another only when both lie in the same region; every other way on goes
// through the table, which never holds a block whose region was emptied. A block is only used
// for the same address, the same bytes (its host address in the page) and the same
// instruction set; its code reads the rest of the processor's state (mode, translation cache,
// memory) only as it runs, so a change of it never makes one wrong. The code memory is
// written through a view of its own (x64::ExecutableMemory), never executable there.
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

#include "arm/arm.h"
#include "arm/compile_ops.h"
#include "arm/cpu.h"
#include "arm/mmu.h"
#include "arm/thumb.h"
#include "arm/x64.h"

namespace arm {

// No instruction lies at an odd address, so a run never stops here.
inline constexpr u32 kNoStopPc = 0xFFFFFFFF;

inline constexpr u32 kMostBlockSteps = 64;
inline constexpr std::size_t kBlockSets = 32768;
inline constexpr std::size_t kBlockWays = 2;
inline constexpr std::size_t kCodeMemorySize = std::size_t{64} << 20;
inline constexpr std::size_t kThunkMemorySize = std::size_t{256} << 10;  // at the start, kept
inline constexpr std::size_t kCodeRegions = 8;
// Lookups of an address before it is compiled (see above).
inline constexpr u32 kCompileAfter = 16;
// More than the largest block needs (kMostBlockSteps steps and their exits).
inline constexpr std::size_t kMostBlockBytes = 32 * 1024;

// What a block's code shares with the block it goes on to and hands back at the end: the
// cycle room, the steps completed in the blocks before the last one, the last one's address
// and instruction set, the caller's stop address and the block table. For loads and stores
// carried out inline, the translation cache, the RAM array and the bit of the current mode in
// TlbEntry::ram_modes' halves, 0 when no access may go straight to RAM. None of these changes
// during a run: a change of mode forgets the code page, which ends it, translation is switched
// on or off only between runs (step.h), and an LDRT-style access lasts only within its step.
struct CompiledBlock;
struct BlockRun {
    i32 room;
    u32 steps_before;
    u32 last_block_pc;
    u32 stop_pc;
    CompiledBlock* table;
    const TlbEntry* tlb;
    u8* ram;
    u32 mode_bit;
    u32 thumb;  // the last block's instruction set
};

// The block's code: (cpu, bus, the run, the code page's bytes, where each step's address
// goes) -> steps completed in the last block * 2, plus 1 when it stopped at a word that had
// changed.
using BlockCode = u32 (*)(Cpu*, void*, BlockRun*, const u8*, u32*);

struct CompiledBlock {
    u32 pc = kNoStopPc;  // the first instruction's address
    u32 end = 0;         // the address after the last
    const u8* host = nullptr;
    u32 first_word = 0;  // the word it was compiled from, which its code does not check again
    u8 thumb = 0;
    BlockCode code = nullptr;
};

// What a compiled run did: the steps completed, the address of the last one, whether it
// stopped before a step whose word was not the one compiled, and the instruction set it ended
// in.
struct BlockExit {
    u32 steps;
    u32 last_pc;
    bool changed;
    bool thumb;
};

// The handler a compiled step calls for an ARM word of the unconditional space (condition 15).
template <class B>
u32 arm_unconditional_handler(Cpu& cpu, B&, u32 word) {
    return execute_unconditional(cpu, word);
}

// Whether a block ends after this instruction: an unconditional change of flow, after which
// the code that follows is seldom the next to run. (Only a matter of block length: any step
// that writes r15 leaves the block anyway.)
inline bool ends_arm_block(u32 word) {
    const u32 cond = word >> 28;
    if (cond == 15) return true;
    if ((word & 0x0E000000) == 0x0A000000) return true;  // B, BL, also conditional
    if (cond != 14) return false;
    const u32 rd = (word >> 12) & 15;
    if ((word & 0x0FFFFFD0) == 0x012FFF10) return true;                  // BX, BLX
    if ((word & 0x0F000000) == 0x0F000000) return true;                  // SWI
    if ((word & 0x0E108000) == 0x08108000) return true;                  // LDM with r15
    if ((word & 0x0C100000) == 0x04100000 && rd == 15) return true;     // LDR r15
    if ((word & 0x0C000000) == 0x00000000 && rd == 15 && (word & 0x01900000) != 0x01000000)
        return true;  // data processing into r15 (not the compares, MRS/MSR space)
    return false;
}

inline bool ends_thumb_block(u32 halfword) {
    const u32 top5 = halfword >> 11;
    if (top5 == 0x1C) return true;                   // B
    if ((halfword & 0xF000) == 0xD000) return true;  // conditional B, SWI
    if (top5 == 0x1D || top5 == 0x1F) return true;   // BLX / BL suffix
    if ((halfword & 0xFF00) == 0x4700) return true;  // BX, BLX register
    if ((halfword & 0xFF00) == 0xBD00) return true;  // POP with r15
    if ((halfword & 0xFC87) == 0x4487) return true;  // a high-register operation on r15
    return false;
}

// B and BL (ARM, any condition but 15) and Thumb's B and conditional B: branches whose
// target the instruction holds.
template <class T>
bool is_direct_branch(u32 word) {
    if constexpr (sizeof(T) == 2) return (word >> 11) == 0x1C || ((word >> 12) == 0xD && ((word >> 8) & 0xF) < 14);
    else return (word >> 28) != 15 && (word & 0x0E000000) == 0x0A000000;
}

template <class T>
u32 branch_condition(u32 word) {
    if constexpr (sizeof(T) == 2) return (word >> 12) == 0xD ? (word >> 8) & 0xF : 14;
    else return word >> 28;
}

template <class T>
u32 branch_target(u32 word, u32 address) {
    if constexpr (sizeof(T) == 2) {
        using thumb_detail::sign_extend;
        if ((word >> 11) == 0x1C) return address + 4 + (sign_extend(word & 0x7FF, 11) << 1);
        return address + 4 + (sign_extend(word & 0xFF, 8) << 1);
    } else {
        return (address + 8 + (sign_extend_24(word & 0xFFFFFF) << 2)) & ~3u;
    }
}

// Where a field of the processor lies in it, for code that reaches it from the processor's
// address.
inline i32 offset_in(const Cpu& cpu, const void* field) {
    return i32(static_cast<const u8*>(field) - reinterpret_cast<const u8*>(&cpu));
}

class CodeCache {
public:
    // `code_memory`: bytes of host code memory, the shared entries included (a test makes it
    // small to see the regions reused).
    explicit CodeCache(std::size_t code_memory = kCodeMemorySize);

    // Whether blocks can be compiled here at all.
    bool usable() const { return memory_.data() != nullptr && blocks_ != nullptr; }

    // The block for the instruction at `pc` of type T (u16 Thumb, u32 ARM), whose page's bytes
    // are `page`, not reaching `stop_pc` beyond its first step; compiled when there is none and
    // the address has been looked up often enough. nullptr when there is none (yet).
    template <class T, class B>
    const CompiledBlock* block_at(const Cpu& cpu, u32 pc, const u8* page, u32 stop_pc) {
        constexpr u8 thumb = sizeof(T) == 2;
        const u8* host = page + (pc & 0x3FF);
        CompiledBlock* found = find(pc);
        if (found && found->host == host && found->thumb == thumb && bus_kind_ == kind_of<B>() &&
            !(stop_pc - pc - 1 < found->end - pc - 1) && word_at<T>(host) == found->first_word)
            return found;
        // A block seen before but now stale (other bytes, the stop address within it) is
        // compiled again at once; a new address waits until it is hot.
        if (!found && !hot(pc)) return nullptr;
        return compile<T, B>(cpu, pc, page, stop_pc);
    }

    // Lookups of an address before it is compiled; 0 compiles at the first.
    void compile_after(u32 lookups) { compile_after_ = lookups; }

    // Runs a block found by block_at and the blocks it goes on to (in this page or the one
    // remembered before it, in either instruction set); `pc_slot` receives each step's
    // address (nullptr: none).
    template <class B>
    BlockExit run(const CompiledBlock& block, Cpu& cpu, B& bus, i32& room, const u8* page, u32* pc_slot,
                  u32 stop_pc) {
        const bool straight_to_ram = cpu.mmu_on && !cpu.user_access && !cpu.watch;
        BlockRun run{room, 0, block.pc, stop_pc, blocks_->data(), cpu.tlb->data(), bus.ram(),
                     straight_to_ram ? 1u << cpu.mode() : 0u, block.thumb};
        const u32 result = block.code(&cpu, &bus, &run, page, pc_slot ? pc_slot : &scratch_pc_);
        room = run.room;
        const u32 last_steps = result >> 1;
        const u32 size = run.thumb ? 2 : 4;
        return {run.steps_before + last_steps, run.last_block_pc + (last_steps - 1) * size, (result & 1) != 0,
                run.thumb != 0};
    }

    // Drops every block.
    void clear();

    u64 blocks_compiled() const { return compiled_; }
    // Blocks that left the table for a newer one of their set, and code regions emptied.
    u64 blocks_evicted() const { return evicted_; }
    u64 regions_emptied() const { return regions_emptied_; }

private:
    static std::size_t set_index(u32 pc) { return ((pc >> 1) ^ (pc >> 16)) & (kBlockSets - 1); }
    CompiledBlock* set_of(u32 pc) const { return blocks_->data() + kBlockWays * set_index(pc); }
    // The entry of the table that holds a block for pc, whatever its bytes; nullptr when none.
    CompiledBlock* find(u32 pc) const {
        CompiledBlock* set = set_of(pc);
        if (set[0].pc == pc) return &set[0];
        if (set[1].pc == pc) return &set[1];
        return nullptr;
    }
    // Counts a lookup of pc that found no block; true once it has been looked up often enough.
    bool hot(u32 pc) {
        u8& heat = (*heat_)[(pc >> 1) & (kHeatSlots - 1)];
        if (heat >= compile_after_) return true;
        ++heat;
        return false;
    }
    // The entry a new block for pc goes to: the one that held pc, or the first of its set,
    // whose block moves to the second, pushing out the block there.
    CompiledBlock& entry_for(u32 pc);
    // Room for one more block in the current region; moves on to the next region, emptying it,
    // when there is none.
    void make_room();
    u8* region_start(std::size_t region) const { return memory_.data() + kThunkMemorySize + region * region_size_; }
    bool in_current_region(const void* code) const {
        const u8* at = static_cast<const u8*>(code);
        const u8* region = region_start(region_);
        return at >= region && at < region + region_size_;
    }
    template <class T>
    static u32 word_at(const u8* bytes) {
        T word;
        std::memcpy(&word, bytes, sizeof word);
        return word;
    }

    template <class B>
    static const void* kind_of() {
        static const char tag = 0;
        return &tag;
    }

    // The code that a step calls with its address in ecx and its word in edx: it stores what
    // the step stores (the caller's address slot, insn_addr, insn, r15) and goes on into the
    // handler, which returns to the step. One per handler and instruction size, kept apart
    // from the blocks so that the blocks stay small.
    const u8* thunk_for(const void* handler, u32 size, const Cpu& cpu);
    // Tells the inline instructions where the processor's fields are.
    void prepare_inline(const Cpu& cpu);

    template <class T, class B>
    const CompiledBlock* compile(const Cpu& cpu, u32 pc, const u8* page, u32 stop_pc);

    static constexpr std::size_t kHeatSlots = 65536;
    std::unique_ptr<std::array<CompiledBlock, kBlockWays * kBlockSets>> blocks_;
    std::unique_ptr<std::array<u8, kHeatSlots>> heat_{std::make_unique<std::array<u8, kHeatSlots>>()};
    u32 compile_after_ = kCompileAfter;
    std::size_t region_ = 0;
    std::size_t region_size_;
    std::unordered_map<const void*, const u8*> thunks_[2];
    std::size_t thunks_used_ = 0;
    InlineContext inline_{};
    x64::ExecutableMemory memory_;
    std::size_t used_ = 0;  // in the current region
    const void* bus_kind_ = nullptr;
    u32 scratch_pc_ = 0;
    u64 compiled_ = 0;
    u64 evicted_ = 0;
    u64 regions_emptied_ = 0;
};

static_assert(sizeof(CompiledBlock) == 32 && kBlockWays == 2 && offsetof(CompiledBlock, pc) == 0 && offsetof(CompiledBlock, end) == 4 &&
              offsetof(CompiledBlock, host) == 8 && offsetof(CompiledBlock, first_word) == 16 &&
              offsetof(CompiledBlock, thumb) == 20 && offsetof(CompiledBlock, code) == 24,
              "the blocks' code reads the table with these offsets");
static_assert(offsetof(BlockRun, room) == 0 && offsetof(BlockRun, steps_before) == 4 &&
              offsetof(BlockRun, last_block_pc) == 8 && offsetof(BlockRun, stop_pc) == 12 &&
              offsetof(BlockRun, table) == 16);

// The code of one block, written as the file's header describes. Registers for the whole
// run: rbx the processor, r14 the bus, rbp the BlockRun, r12d the room, r13 the code page's
// bytes, r15 where each step's address goes. The entry saves them and loads them; a block
// that goes on to another jumps past that one's entry.
template <class T, class B>
const CompiledBlock* CodeCache::compile(const Cpu& cpu, u32 pc, const u8* page, u32 stop_pc) {
    using namespace x64;
    constexpr u32 size = sizeof(T);
    constexpr bool thumb = size == 2;
    if (!usable()) return nullptr;
    if (bus_kind_ != kind_of<B>()) {
        clear();
        bus_kind_ = kind_of<B>();
    }
    make_room();
    prepare_inline(cpu);

    // The steps: on to the end of the page, the stop address, an unconditional change of flow
    // or the most steps a block takes.
    u32 count = 0;
    for (u32 address = pc;;) {
        const u32 word = word_at<T>(page + (address & 0x3FF));
        ++count;
        address += size;
        if (count == kMostBlockSteps || (address & 0x3FF) == 0 || address == stop_pc) break;
        if (thumb ? ends_thumb_block(word) : ends_arm_block(word)) break;
    }

    const auto offset = [&](const void* field) { return offset_in(cpu, field); };
    const i32 at_regs15 = offset(&cpu.regs[15]);
    const i32 at_regs14 = offset(&cpu.regs[14]);
    const i32 at_insn_addr = offset(&cpu.insn_addr);
    const i32 at_insn = offset(&cpu.insn);
    const i32 at_events = offset(&cpu.step_events);
    const i32 at_cpsr = offset(&cpu.cpsr);
    const i32 at_code_page_key = offset(&cpu.code_page_key);
    const i32 at_other_code_page_key = offset(&cpu.other_code_page_key);
    const i32 at_code_page_host = offset(&cpu.code_page_host);
    const i32 at_other_code_page_host = offset(&cpu.other_code_page_host);
    const i32 at_user_access = offset(&cpu.user_access);
    const i32 at_mmu_on = offset(&cpu.mmu_on);

    u8* const start = region_start(region_) + used_;
    u8* const limit = start + kMostBlockBytes;
    Writer w(start, limit, memory_.write_offset());

    struct Pending {
        u8* at;
        u32 step;
    };
    std::array<Pending, 3 * kMostBlockSteps> to_done{};   // after step `step`
    std::array<Pending, 2 * kMostBlockSteps> to_event{};  // step `step` set an event
    std::array<Pending, kMostBlockSteps> to_changed{};   // before step `step`
    std::array<Pending, kMostBlockSteps> to_failed{};    // step `step`'s condition failed
    std::size_t done_count = 0, event_count = 0, changed_count = 0, failed_count = 0;
    std::array<u8*, kMostBlockSteps> step_code{};
    std::array<Pending, kMostBlockSteps> to_taken{};  // step `step`, a branch, is taken
    std::array<u8*, kMostBlockSteps> to_fall_through{}, to_leave_early{}, to_lookup_from{};
    std::size_t taken_count = 0, fall_through_count = 0, leave_early_count = 0, lookup_from_count = 0;
    // Steps carried out inline store nothing of the step's record; the exits after them do.
    std::array<bool, kMostBlockSteps> inline_step{};
    struct SlowTransfer {
        SlowPath path;
        u32 step;
    };
    std::array<SlowTransfer, kMostBlockSteps> to_slow{};  // inline transfer `step` needs its handler
    std::size_t slow_count = 0;

    w.push(rbx);
    w.push(rbp);
    w.push(r12);
    w.push(r13);
    w.push(r14);
    w.push(r15);
    w.sub64_imm8(rsp, 8);  // calls need the stack 16-byte aligned
    w.mov64(rbx, rdi);
    w.mov64(r14, rsi);
    w.mov64(rbp, rdx);
    w.mov64(r13, rcx);
    w.mov64(r15, r8);
    w.load32(r12, rbp, offsetof(BlockRun, room));
    w.store_imm8(rbx, at_events, 0);
    const std::size_t entry_length = std::size_t(w.here() - start);

    // The handler of a word that is not a direct branch.
    const auto handler_of = [](u32 word) -> u32 (*)(Cpu&, B&, u32) {
        if constexpr (thumb) return kThumbHandlers<B>[(word >> 8) & 0xFF];
        if ((word >> 28) == 15) return &arm_unconditional_handler<B>;
        return kArmHandlers<B>[arm_decode_index(word)];
    };
    // After a handler's call: its cost off the room, and out when it set an event.
    const auto after_handler = [&](u32 k) {
        w.alu(Writer::Alu::sub, r12, rax);
        to_done[done_count++] = {w.jump(Jump::less_or_equal), k};
        w.cmp_mem8(rbx, at_events, 0);
        to_event[event_count++] = {w.jump(Jump::not_equal), k};
    };
    // Step k's handler called through its shared entry, which stores the step's record; false
    // when there is no room for the entry.
    const auto call_handler = [&](u32 address, u32 word, u32 k) {
        const u8* thunk = thunk_for(reinterpret_cast<const void*>(handler_of(word)), size, cpu);
        if (!thunk) return false;
        w.mov_imm32(rcx, address);
        w.mov_imm32(rdx, word);
        w.call_far(thunk);
        after_handler(k);
        return true;
    };

    // Step k's condition: CF = the condition table's bit for the CPSR's flags; clear fails.
    const auto check_condition = [&](u32 condition, u32 k) {
        w.load32(rax, rbx, at_cpsr);
        w.shift(Writer::Shift::shr, rax, 28);
        w.mov_imm32(rcx, kConditionTable[condition]);
        w.bt(rcx, rax);
        to_failed[failed_count++] = {w.jump(Jump::above_or_equal), k};
    };
    for (u32 k = 0; k < count; ++k) {
        const u32 address = pc + k * size;
        const u32 word = word_at<T>(page + (address & 0x3FF));
        step_code[k] = w.here();
        if (k != 0) {  // block_at and the jump from another block checked the first
            if constexpr (thumb) {
                w.cmp_mem16(r13, i32(address & 0x3FF), u16(word));
            } else {
                w.alu_mem_imm(Writer::Alu::cmp, r13, i32(address & 0x3FF), word);
            }
            to_changed[changed_count++] = {w.jump(Jump::not_equal), k};
        }
        // The second half of a Thumb BL pair right after its first: the target is known too.
        const bool thumb_pair = thumb && k != 0 && (word >> 11) == 0x1F &&
                                (word_at<T>(page + ((address - 2) & 0x3FF)) >> 11) == 0x1E;
        if (is_direct_branch<T>(word) || thumb_pair) {
            const u32 condition = branch_condition<T>(word);
            if (condition != 14) check_condition(condition, k);
            to_taken[taken_count++] = {w.jump(), k};
            inline_step[k] = true;
            continue;
        }
        // An inline step that wrote r15 goes on as after a handler that did; the way out may
        // not store the step's record, so it is stored here.
        const auto end_inline_step = [&](u32 cost, bool writes_pc) {
            w.sub32_imm8(r12, i8(cost));
            to_done[done_count++] = {w.jump(Jump::less_or_equal), k};
            if (writes_pc) {
                w.store_imm32(rbx, at_insn_addr, address);
                w.store_imm32(rbx, at_insn, word);
                to_event[event_count++] = {w.jump(), k};
            }
            inline_step[k] = true;
        };
        const u32 inline_cost = thumb ? inline_thumb_cost(word) : inline_arm_cost(word);
        if (inline_cost != 0) {
            if (!thumb && (word >> 28) != 14) check_condition(word >> 28, k);
            if constexpr (thumb) emit_inline_thumb(w, word, address, inline_);
            else emit_inline_arm(w, word, address, inline_);
            end_inline_step(inline_cost, inline_writes_pc(word, thumb));
            continue;
        }
        const u32 transfer_cost = thumb ? inline_thumb_transfer_cost(word) : inline_arm_transfer_cost(word);
        if (transfer_cost != 0) {
            if (!thumb && (word >> 28) != 14) check_condition(word >> 28, k);
            to_slow[slow_count].step = k;
            SlowPath& slow = to_slow[slow_count++].path;
            if constexpr (thumb) emit_inline_thumb_transfer(w, word, address, inline_, slow);
            else emit_inline_arm_transfer(w, word, address, inline_, slow);
            end_inline_step(transfer_cost, inline_writes_pc(word, thumb));
            continue;
        }
        const bool conditional = !thumb && (word >> 28) < 14;
        if (conditional) {
            w.store_imm32(r15, 0, address);
            w.store_imm32(rbx, at_insn_addr, address);
            w.store_imm32(rbx, at_insn, word);
            w.store_imm32(rbx, at_regs15, address + 2 * size);
            check_condition(word >> 28, k);
            w.mov64(rdi, rbx);
            w.mov64(rsi, r14);
            w.mov_imm32(rdx, word);
            w.call_far(reinterpret_cast<const void*>(handler_of(word)));
            after_handler(k);
        } else if (!call_handler(address, word, k)) {
            return nullptr;
        }
    }
    // Past the last step.
    u8* const to_end = w.jump();

    // An inline transfer whose memory is not straight in RAM: its handler takes it, the
    // record stored as for any other step; then on with the next step.
    for (std::size_t i = 0; i < slow_count; ++i) {
        const u32 k = to_slow[i].step;
        const SlowPath& slow = to_slow[i].path;
        for (std::size_t j = 0; j < slow.count; ++j) w.bind(slow.jumps[j], w.here());
        const u32 address = pc + k * size;
        if (!call_handler(address, word_at<T>(page + (address & 0x3FF)), k)) {
            return nullptr;
        }
        if (k + 1 < count) w.bind(w.jump(), step_code[k + 1]);
        else to_fall_through[fall_through_count++] = w.jump();
    }

    // A failed condition costs its cycle and changes nothing else.
    for (std::size_t i = 0; i < failed_count; ++i) {
        const u32 k = to_failed[i].step;
        w.bind(to_failed[i].at, w.here());
        w.sub32_imm8(r12, i8(kCostConditionFailed));
        to_done[done_count++] = {w.jump(Jump::less_or_equal), k};
        if (k + 1 < count) w.bind(w.jump(), step_code[k + 1]);
        else to_fall_through[fall_through_count++] = w.jump();
    }

    // A branch with its target in the instruction (B, and Thumb's conditional B) taken: it
    // costs its cycles and leaves r15 written, as its handler does; then on in the block at
    // the target, or out.
    for (std::size_t i = 0; i < taken_count; ++i) {
        const u32 k = to_taken[i].step;
        const u32 address = pc + k * size;
        const u32 word = word_at<T>(page + (address & 0x3FF));
        u32 target = 0;
        std::optional<u32> link;  // the return address a BL leaves in r14
        if (thumb && (word >> 11) == 0x1F) {
            const u32 prefix = word_at<T>(page + ((address - 2) & 0x3FF));
            target = (thumb_bl_prefix_link(prefix, address - 2) + ((word & 0x7FF) << 1)) & ~1u;
            link = (address + 2) | 1;
        } else {
            target = branch_target<T>(word, address);
            if (!thumb && (word & (1u << 24))) link = address + 4;
        }
        w.bind(to_taken[i].at, w.here());
        if (link) {
            w.store_imm32(rbx, at_regs14, *link);
            w.mov64(rdi, rbx);
            w.mov_imm32(rsi, address);
            w.mov_imm32(rdx, target);
            w.call_far(reinterpret_cast<const void*>(&log_call_from_block));
        }
        w.sub32_imm8(r12, i8(thumb ? kThumbCostBranch : kCostBranch));
        // What the step leaves when the block ends here: r15 written, the step's record.
        const auto leave_as_handler_would = [&] {
            w.store_imm32(rbx, at_regs15, target);
            w.store_imm8(rbx, at_events, kStepWrotePc);
            w.store_imm32(rbx, at_insn_addr, address);
            w.store_imm32(rbx, at_insn, word);
            w.mov_imm32(rdx, k + 1);
        };
        if (target == address) {  // a branch to itself: the loop looks at that
            leave_as_handler_would();
            to_leave_early[leave_early_count++] = w.jump();
            continue;
        }
        u8* const to_room_out = w.jump(Jump::less_or_equal);
        // A target in this block, or in a block of this page compiled before, is jumped to
        // directly when the caller has no stop address: the steps go on being counted from
        // this block's start, or from that block's.
        std::array<u8*, 2> to_slow{};
        const bool in_block = target - pc < count * size && (target - pc) % size == 0;
        const CompiledBlock* known = find(target);
        const bool known_block = !in_block && known && known->code && known->thumb == u8(thumb) &&
                                 known->host == page + (target & 0x3FF) && !((target ^ pc) & ~0x3FFu) &&
                                 in_current_region(reinterpret_cast<const void*>(known->code));
        if (in_block || known_block) {
            w.alu_mem_imm(Writer::Alu::cmp, rbp, offsetof(BlockRun, stop_pc), kNoStopPc);
            to_slow[0] = w.jump(Jump::not_equal);
            const u32 j = in_block ? (target - pc) / size : 0;
            if (j == 0) {  // a block's first step does not check its word itself
                const u32 first = in_block ? word_at<T>(page + (pc & 0x3FF)) : known->first_word;
                if constexpr (thumb) w.cmp_mem16(r13, i32(target & 0x3FF), u16(first));
                else w.alu_mem_imm(Writer::Alu::cmp, r13, i32(target & 0x3FF), first);
                to_slow[1] = w.jump(Jump::not_equal);
            }
            w.alu_mem_imm(Writer::Alu::add, rbp, offsetof(BlockRun, steps_before), k + 1 - j);
            if (in_block) {
                w.bind(w.jump(), step_code[j]);
            } else {
                w.store_imm32(rbp, offsetof(BlockRun, last_block_pc), target);
                w.jump_far(reinterpret_cast<const u8*>(known->code) + entry_length);
            }
        }
        for (u8* slow : to_slow) w.bind(slow, w.here());
        leave_as_handler_would();
        w.mov_imm32(rax, target);
        to_lookup_from[lookup_from_count++] = w.jump();
        w.bind(to_room_out, w.here());
        leave_as_handler_would();
        to_leave_early[leave_early_count++] = w.jump();
    }

    // Leaving after step k: eax = (k + 1) * 2.
    std::array<u8*, 2 * kMostBlockSteps + 2> to_epilogue{};
    std::size_t epilogue_count = 0;
    std::array<u8*, kMostBlockSteps> done_code{};
    const auto record_step = [&](u32 k) {
        if (!inline_step[k]) return;
        const u32 address = pc + k * size;
        w.store_imm32(rbx, at_insn_addr, address);
        w.store_imm32(rbx, at_insn, word_at<T>(page + (address & 0x3FF)));
    };
    for (u32 k = 0; k < count; ++k) {
        done_code[k] = w.here();
        record_step(k);
        w.mov_imm32(rax, (k + 1) << 1);
        to_epilogue[epilogue_count++] = w.jump();
    }
    for (std::size_t i = 0; i < done_count; ++i) w.bind(to_done[i].at, done_code[to_done[i].step]);
    for (std::size_t i = 0; i < changed_count; ++i) {
        w.bind(to_changed[i].at, w.here());
        record_step(to_changed[i].step - 1);
        w.mov_imm32(rax, (to_changed[i].step << 1) | 1);
        to_epilogue[epilogue_count++] = w.jump();
    }

    // A step that set an event: ecx its address, edx the steps completed. A step that only
    // wrote r15 goes on in the block at the new address when the straight run's loop would
    // go on there without looking further: the same page or the one remembered before it,
    // its translation still remembered, not a branch to itself, not the stop address, and
    // that block's first word unchanged. A change of instruction set goes on the same way,
    // into a block of the other set. Everything else leaves.
    std::array<u8*, 40> to_leave{};
    std::size_t leave_count = 0;
    u8* to_chain[2 * kMostBlockSteps];
    for (std::size_t i = 0; i < event_count; ++i) {
        w.bind(to_event[i].at, w.here());
        w.mov_imm32(rcx, pc + to_event[i].step * size);
        w.mov_imm32(rdx, to_event[i].step + 1);
        to_chain[i] = w.jump();
    }
    u8* const chain = w.here();
    for (std::size_t i = 0; i < event_count; ++i) w.bind(to_chain[i], chain);
    w.cmp_mem8(rbx, at_events, kStepWrotePc);
    to_leave[leave_count++] = w.jump(Jump::not_equal);
    w.load32(rax, rbx, at_regs15);
    w.alu(Writer::Alu::cmp, rax, rcx);
    to_leave[leave_count++] = w.jump(Jump::equal);
    w.alu_mem_imm(Writer::Alu::cmp, rbx, at_code_page_key, kInvalidTag);
    to_leave[leave_count++] = w.jump(Jump::equal);
    w.test_mem32(rbx, at_cpsr, kFlagT);
    u8* const to_other_set = w.jump(thumb ? Jump::equal : Jump::not_equal);
    u8* const to_lookup = w.jump();
    // Past the last step, on in the same page: the next block follows at once.
    u8* const fall_through = w.here();
    for (std::size_t i = 0; i < fall_through_count; ++i) w.bind(to_fall_through[i], fall_through);
    w.bind(to_end, fall_through);
    record_step(count - 1);
    if ((pc + count * size) & 0x3FF) {
        w.mov_imm32(rax, pc + count * size);
        w.mov_imm32(rdx, count);
    } else {
        w.mov_imm32(rax, count << 1);  // the page ends here: the loop enters the next one
        to_epilogue[epilogue_count++] = w.jump();
    }

    // The block for eax in the instruction set `target_thumb`, entered with edx steps of this
    // block completed; or out.
    const auto emit_lookup = [&](bool target_thumb) {
        // r9: the bytes of the target's page; this page, or the one remembered before it (below).
        w.mov64(r9, r13);
        w.mov32(rsi, rax);
        w.alu_imm(Writer::Alu::xor_, rsi, pc);
        w.test32_imm(rsi, ~0x3FFu);
        u8* const to_other_page = w.jump(Jump::not_equal);
        u8* const after_page = w.here();
        // The caller's stop address, when it has one, is looked at out of line (below).
        w.alu_mem_imm(Writer::Alu::cmp, rbp, offsetof(BlockRun, stop_pc), kNoStopPc);
        u8* const to_stop_check = w.jump(Jump::not_equal);
        u8* const after_stop_check = w.here();
        // The table's set: ((pc >> 1) ^ (pc >> 16)) % kBlockSets, two entries of 32 bytes
        // each; the entry whose address is pc, or out.
        w.mov32(rsi, rax);
        w.shift(Writer::Shift::shr, rsi, 1);
        w.mov32(rdi, rax);
        w.shift(Writer::Shift::shr, rdi, 16);
        w.alu(Writer::Alu::xor_, rsi, rdi);
        w.alu_imm(Writer::Alu::and_, rsi, kBlockSets - 1);
        w.shift(Writer::Shift::shl, rsi, 6);
        w.add64_mem(rsi, rbp, offsetof(BlockRun, table));
        w.alu_store(Writer::Alu::cmp, rsi, offsetof(CompiledBlock, pc), rax);
        u8* const to_entry_found = w.jump(Jump::equal);
        w.add64_imm8(rsi, i8(sizeof(CompiledBlock)));
        w.alu_store(Writer::Alu::cmp, rsi, offsetof(CompiledBlock, pc), rax);
        to_leave[leave_count++] = w.jump(Jump::not_equal);
        w.bind(to_entry_found, w.here());
        w.mov32(rdi, rax);
        w.alu_imm(Writer::Alu::and_, rdi, 0x3FF);
        w.add64(rdi, r9);
        w.cmp_mem64_reg(rsi, offsetof(CompiledBlock, host), rdi);
        to_leave[leave_count++] = w.jump(Jump::not_equal);
        w.cmp_mem8(rsi, offsetof(CompiledBlock, thumb), u8(target_thumb));
        to_leave[leave_count++] = w.jump(Jump::not_equal);
        if (target_thumb) w.load16(r8, rdi, 0);
        else w.load32(r8, rdi, 0);
        w.alu_store(Writer::Alu::cmp, rsi, offsetof(CompiledBlock, first_word), r8);
        to_leave[leave_count++] = w.jump(Jump::not_equal);
        w.alu_mem_imm(Writer::Alu::cmp, rbp, offsetof(BlockRun, stop_pc), kNoStopPc);
        u8* const to_range_check = w.jump(Jump::not_equal);
        u8* const after_range_check = w.here();
        w.cmp64(r9, r13);
        u8* const to_switch_page = w.jump(Jump::not_equal);
        u8* const enter = w.here();
        w.alu_store(Writer::Alu::add, rbp, offsetof(BlockRun, steps_before), rdx);
        w.store32(rbp, offsetof(BlockRun, last_block_pc), rax);
        if (target_thumb != thumb) w.store_imm32(rbp, offsetof(BlockRun, thumb), u32(target_thumb));
        w.store_imm8(rbx, at_events, 0);
        w.load64(rdi, rsi, offsetof(CompiledBlock, code));
        w.add64_imm8(rdi, i8(entry_length));
        w.jump_to(rdi);

        // The stop address itself leaves; so does a block that reaches it beyond its first
        // step: stop - pc - 1 < end - pc - 1.
        w.bind(to_stop_check, w.here());
        w.alu_store(Writer::Alu::cmp, rbp, offsetof(BlockRun, stop_pc), rax);
        to_leave[leave_count++] = w.jump(Jump::equal);
        w.bind(w.jump(), after_stop_check);
        w.bind(to_range_check, w.here());
        w.load32(r8, rbp, offsetof(BlockRun, stop_pc));  // (r9 holds the page's bytes)
        w.alu(Writer::Alu::sub, r8, rax);
        w.sub32_imm8(r8, 1);
        w.load32(r10, rsi, offsetof(CompiledBlock, end));
        w.alu(Writer::Alu::sub, r10, rax);
        w.sub32_imm8(r10, 1);
        w.alu(Writer::Alu::cmp, r8, r10);
        to_leave[leave_count++] = w.jump(Jump::below);
        w.bind(w.jump(), after_range_check);

        // Another page: on only into the page remembered before this one, in the same fetch
        // context (its key: the relocated page, the mode, an LDRT-style access, translation
        // on), where the loop's page change would find it too; the two then change places.
        w.bind(to_other_page, w.here());
        w.mov32(rsi, rax);
        emit_fcse_relocate(w, rsi, rdi, inline_);
        w.alu_imm(Writer::Alu::and_, rsi, ~0x3FFu);
        w.load32(rdi, rbx, at_cpsr);
        w.alu_imm(Writer::Alu::and_, rdi, kModeMask);
        w.alu(Writer::Alu::or_, rsi, rdi);
        w.load8(rdi, rbx, at_user_access);
        w.shift(Writer::Shift::shl, rdi, 5);
        w.alu(Writer::Alu::or_, rsi, rdi);
        w.load8(rdi, rbx, at_mmu_on);
        w.shift(Writer::Shift::shl, rdi, 6);
        w.alu(Writer::Alu::or_, rsi, rdi);
        w.alu_store(Writer::Alu::cmp, rbx, at_other_code_page_key, rsi);
        to_leave[leave_count++] = w.jump(Jump::not_equal);
        w.load64(r9, rbx, at_other_code_page_host);
        w.bind(w.jump(), after_page);
        w.bind(to_switch_page, w.here());
        w.load32(r10, rbx, at_code_page_key);  // rsi still holds the block's table slot
        w.load32(r11, rbx, at_other_code_page_key);
        w.store32(rbx, at_code_page_key, r11);
        w.store32(rbx, at_other_code_page_key, r10);
        w.load64(r8, rbx, at_code_page_host);
        w.store64(rbx, at_other_code_page_host, r8);
        w.store64(rbx, at_code_page_host, r9);
        w.mov64(r13, r9);
        w.bind(w.jump(), enter);
    };
    w.bind(to_lookup, w.here());
    for (std::size_t i = 0; i < lookup_from_count; ++i) w.bind(to_lookup_from[i], w.here());
    emit_lookup(thumb);
    w.bind(to_other_set, w.here());
    emit_lookup(!thumb);

    u8* const leave = w.here();
    for (std::size_t i = 0; i < leave_count; ++i) w.bind(to_leave[i], leave);
    for (std::size_t i = 0; i < leave_early_count; ++i) w.bind(to_leave_early[i], leave);
    w.mov32(rax, rdx);
    w.shift(Writer::Shift::shl, rax, 1);

    u8* const epilogue = w.here();
    for (std::size_t i = 0; i < epilogue_count; ++i) w.bind(to_epilogue[i], epilogue);
    w.store32(rbp, offsetof(BlockRun, room), r12);
    w.add64_imm8(rsp, 8);
    w.pop(r15);
    w.pop(r14);
    w.pop(r13);
    w.pop(r12);
    w.pop(rbp);
    w.pop(rbx);
    w.ret();

    const bool written = !w.overflowed();
    if (!written) return nullptr;
    used_ += (std::size_t(w.here() - start) + 15) & ~std::size_t{15};
    ++compiled_;
    CompiledBlock& slot = entry_for(pc);
    slot = CompiledBlock{pc, pc + count * size, page + (pc & 0x3FF), word_at<T>(page + (pc & 0x3FF)),
                         u8(thumb), reinterpret_cast<BlockCode>(start)};
    return &slot;
}

}  // namespace arm
