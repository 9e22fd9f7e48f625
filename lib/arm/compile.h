#pragma once
// Compiled straight runs: the instructions of one code page turned into host code that does,
// step for step, what the straight run's loop (step.h) does, and leaves to that loop every
// case it does not handle itself.
//
// A block starts at an instruction address and goes on to the end of its page, to a branch,
// or to kMostBlockSteps instructions. Before each instruction but the first (which the block's
// finder checks) the code compares the word in the page with the one it was compiled from,
// so that writes to code, by the program, DMA or a loader, need no invalidation: a changed
// word ends the block there. Then, by the instruction's form (its row in forms.h), condition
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
// exactly where the loop would stop, unless the caller's RoomRefill gives more (the run loop
// makes its device tick there and lets the block go on). The inline steps store no record, so
// every way out after one stores its insn_addr and word.
//
// A step that only wrote r15 (a branch, a return: no bus access, the code page still
// remembered), a taken B, and the step past a block's end go on at once into the block of
// the new address when the loop would go on there without looking further: the same page, the
// one remembered before it, or another whose translation is cached (which then becomes the
// current page, as the loop's page change makes it), not a branch to itself, not the caller's
// stop address, and that block compiled, for the same bytes, with its first word unchanged.
// A step that only wrote r15 may also change the instruction set: the run goes on in a block
// of the other set. Any other end goes back to the loop with the steps completed.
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
//
// A run may be given a sampler (StepSampler, the slot sampler's countdown) that is called before
// every so many steps. Blocks never look for that step themselves: a block is entered only when
// its steps end before it, and one in which it may fall is run in its counted form instead, the
// same steps each looking whether it is the one (CodeCache::counted_form).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "arm/arm.h"
#include "arm/cpu.h"
#include "arm/thumb.h"
#include "arm/trail.h"
#include "arm/x64.h"

namespace arm {

// No instruction lies at an odd address, so a run never stops here.
inline constexpr u32 kNoStopPc = 0xFFFFFFFF;
// See BlockRun::steps_bias.
inline constexpr u32 kStepsCeiling = 0x7FFFFFFF;
// The most steps from a run's start, or from one sample, to the next sample (StepSampler); a run
// without a sampler passes this many steps between the samples it does not take.
inline constexpr u32 kMostStepLimit = u32{1} << 30;

inline constexpr u32 kMostBlockSteps = 64;
inline constexpr std::size_t kBlockSets = 32768;
inline constexpr std::size_t kBlockWays = 2;
inline constexpr std::size_t kCodeMemorySize = std::size_t{64} << 20;
// At the start of the code memory, kept when the blocks are dropped: the routines every block
// shares (entry, exits, lookup) and the handlers' call entries.
inline constexpr std::size_t kThunkMemorySize = std::size_t{256} << 10;
inline constexpr std::size_t kCodeRegions = 8;
// Lookups of an address before it is compiled (see above).
inline constexpr u32 kCompileAfter = 16;
// More than the largest block needs (kMostBlockSteps steps and their exits).
inline constexpr std::size_t kMostBlockBytes = 32 * 1024;

// What the caller of a compiled run does when the cycle room runs out after a step that set no
// event (the room is the cycles to the next device tick, in the run loop): `more` gets the room
// left (0 or less), the step's address and the next one's, and returns the new room to go on
// at once with the next step, or 0 or less to stop there. The cycles it gives count in the
// run's cycles as if the room had been that much larger from the start. None: the run stops.
struct RoomRefill {
    i32 (*more)(void* context, i32 room_left, u32 last_pc, u32 next_pc) = nullptr;
    void* context = nullptr;
};

// What the caller of a compiled run samples (the slot sampler's countdown, step.h): `take` is
// called before the step that follows the run's first `steps_before` steps (at most
// kMostStepLimit), with that step's address and the cycles used before it (`cycles_before`, the
// caller's before the run, and the run's own, its refills' included), and returns how many steps
// on from that one the next sample is taken (at least 1, at most kMostStepLimit). The run goes on
// at once: nothing of the processor changes. None: nothing is sampled.
struct StepSampler {
    u32 (*take)(void* context, u32 pc, u32 cycles) = nullptr;
    void* context = nullptr;
    u32 steps_before = 0;
    u32 cycles_before = 0;
};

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
    // The step trail's next pair and its region flags (trail.h): a block that goes on into
    // another, at an address that does not follow, writes the pair; one that goes on into a
    // block in another 64 KiB region (in the page remembered before, in one whose translation
    // is cached, or past the end of its own page) marks that region. (The blocks keep the
    // next pair in a register; it is here at the start and the end of the run.)
    u64* trail_next;
    u8* regions;
    // (The blocks keep steps_before in a register too, r14d, stored back on the way out.)
    // What steps_before started from: kStepsCeiling less the steps before the sampler's next
    // step, so that a block's plain code is entered only while steps_before, with all of that
    // block's steps, stays at or below kStepsCeiling (one comparison with a constant), and step
    // k of a counted form is the sampled one where r14d equals kStepsCeiling - k. Each sample
    // moves both down by the steps to the next one.
    u32 steps_bias;
    u32 can_refill;  // whether `refill` is set
    i32 room_added;  // by `refill`, in all
    RoomRefill refill;
    StepSampler sampler;
    i32 room_at_start;  // for the sampler's cycles
    // BusHandlers::enter_page for the run's bus.
    u32 (*enter_page)(Cpu& cpu, void* bus, u32 address);
    // Where each step's address goes before a step that may reach the bus (the caller's slot).
    u32* pc_slot;
    void* bus;  // what the handlers take as their bus
};

struct CompiledBlock {
    u32 pc = kNoStopPc;  // the first instruction's address
    u32 end = 0;         // the address after the last
    const u8* host = nullptr;
    u32 first_word = 0;  // the word it was compiled from, which its code does not check again
    u8 thumb = 0;
    // Where its counted form lies (CodeCache::counted_form), in 16-byte units from the start of
    // the code memory, low byte first; 0 while it has none.
    std::array<u8, 3> counted{};
    const u8* code = nullptr;  // entered through the shared entry (CodeCache::run)
};

// What a compiled run did: the steps completed, the address of the last one, whether it
// stopped before a step whose word was not the one compiled, the instruction set it ended in,
// and the room its RoomRefill gave.
struct BlockExit {
    u32 steps;
    u32 last_pc;
    bool changed;
    bool thumb;
    i32 room_added;
};

template <class B>
bool remember_cached_code_page(Cpu& cpu, B& bus, u32 address);  // step.h

// The interpreter's handlers for one bus type, as the compiler needs them: the handler a
// step calls for a word it does not carry out itself, a tag telling bus types apart (a block
// calls the handlers of the bus it was compiled for), and the straight run's move into another
// code page whose translation is cached (remember_cached_code_page; 1 when it moved).
struct BusHandlers {
    const void* kind;
    const void* (*handler)(u32 word, bool thumb);
    u32 (*enter_page)(Cpu& cpu, void* bus, u32 address);
};

// The handler a compiled step calls for an ARM word of the unconditional space (condition 15).
template <class B>
u32 arm_unconditional_handler(Cpu& cpu, B&, u32 word) {
    return execute_unconditional(cpu, word);
}

template <class B>
const BusHandlers& handlers_for() {
    static const char tag = 0;
    static const BusHandlers handlers{
        &tag,
        [](u32 word, bool thumb) -> const void* {
            if (thumb) return reinterpret_cast<const void*>(kThumbHandlers<B>[(word >> 8) & 0xFF]);
            if ((word >> 28) == 15) return reinterpret_cast<const void*>(&arm_unconditional_handler<B>);
            return reinterpret_cast<const void*>(kArmHandlers<B>[arm_decode_index(word)]);
        },
        [](Cpu& cpu, void* bus, u32 address) -> u32 {
            return remember_cached_code_page(cpu, *static_cast<B*>(bus), address) ? 1 : 0;
        }};
    return handlers;
}

// The routines in code memory that every block shares (compile.cpp).
struct SharedCode {
    // u32 enter(cpu, run, page bytes, block code): saves the host's registers, loads the run's
    // and jumps into the block.
    const u8* enter = nullptr;
    // eax: the result; stores the room and returns it to enter's caller.
    const u8* leave = nullptr;
    // edx: the steps completed in this block; leaves with them.
    const u8* leave_steps = nullptr;
    // ecx: a step's address, edx: its word, eax: the result; stores the step's record, leaves.
    const u8* leave_recorded = nullptr;
    // After a step that set an event (ecx: its address, edx: the steps completed): on into the
    // block at the new r15 when the loop would go on there without looking further, or out.
    const u8* chain = nullptr;
    // eax: an address in the same instruction set, edx: the steps completed: on into the
    // block there (the set's entry), or out.
    const u8* lookup[2] = {nullptr, nullptr};
    // Called when the room ran out after a step that set no event (ecx: its address, edx: its
    // word, r8d: the next step's address): stores the step's record and asks the run's
    // RoomRefill for more; r12d is the new room when it gave some (then above 0).
    const u8* refill = nullptr;
    // Called before the sampler's step (ecx: its address): the run's StepSampler takes the
    // sample and r14d moves down by the steps to the next one.
    const u8* sample = nullptr;
};

class BlockCompiler;

class CodeCache {
public:
    // `code_memory`: bytes of host code memory, the shared routines included (a test makes it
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
        const BusHandlers& handlers = handlers_for<B>();
        const u8* host = page + (pc & 0x3FF);
        CompiledBlock* found = find(pc);
        if (found && compiled_for(*found, page, thumb, handlers.kind, stop_pc) && word_at<T>(host) == found->first_word)
            return found;
        // A block seen before but now stale (other bytes, the stop address within it) is
        // compiled again at once; a new address waits until it is hot.
        if (!found && !hot(pc)) return nullptr;
        // A multiply, MRS or CLZ into r15 may leave it misaligned: the step fetches the aligned
        // word and reads r15 as the misaligned address, which a block does not. The loop steps
        // such addresses itself. No block is ever made for one, so none is found for one, here
        // or by a lookup in compiled code.
        if (pc & (sizeof(T) - 1)) [[unlikely]]
            return nullptr;
        if (!stops_.empty()) {
            if (stops_at(pc)) return nullptr;
            stop_pc = first_stop_after(pc, stop_pc, sizeof(T));
        }
        return compile(cpu, pc, page, stop_pc, thumb, handlers);
    }

    // Addresses that compiled runs reach only through their caller's check before a step: no
    // block starts at one, and every block ends before the first one past its start. Unlike a
    // run's stop_pc, which a block is looked up against, these are known when a block is
    // compiled, so they hold for every run for as long as they stay: the blocks compiled before
    // are dropped. Any number of addresses costs the blocks nothing: a compiled run that goes
    // on into another block does not look at them, since none of them can lie within one.
    void stop_before(std::vector<u32> addresses) {
        std::sort(addresses.begin(), addresses.end());
        addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
        stops_ = std::move(addresses);
        clear();
    }
    // Whether pc is one of those addresses.
    bool stops_at(u32 pc) const { return !stops_.empty() && std::binary_search(stops_.begin(), stops_.end(), pc); }

    // Lookups of an address before it is compiled; 0 compiles at the first.
    void compile_after(u32 lookups) { compile_after_ = lookups; }

    // For a run whose sampler's step may fall within `block` (found by block_at for these bytes
    // of the page): the block with its counted form as its code, compiled now when it has none
    // yet (code nullptr when it cannot be). That form takes the same steps but looks before
    // each whether it is the sampler's (StepSampler); a run in a block that goes on into
    // another enters that one's counted form in the same case. It is made only for the blocks
    // such a step falls in, and goes with the block.
    template <class B>
    CompiledBlock counted_form(const Cpu& cpu, const CompiledBlock& block, const u8* page) {
        if (const u8* code = counted_code(block)) {
            CompiledBlock counted = block;
            counted.code = code;
            return counted;
        }
        return compile_counted(cpu, block, page, handlers_for<B>());
    }

    // Runs a block found by block_at and the blocks it goes on to (in this page, the one
    // remembered before it or another whose translation is cached, in either instruction set);
    // `pc_slot` receives each step's address (nullptr: none). The steps go into `trail`
    // (nullptr: none), which holds the first step already. `sampler` takes its samples on the
    // way (see StepSampler); `refill` is asked for more room when it runs out (see RoomRefill).
    template <class B>
    BlockExit run(const CompiledBlock& block, Cpu& cpu, B& bus, i32& room, const u8* page, u32* pc_slot, u32 stop_pc,
                  StepTrail* trail = nullptr, StepSampler sampler = {}, RoomRefill refill = {}) {
        const bool straight_to_ram = cpu.mmu_on && !cpu.user_access && !cpu.watch;
        StepTrail& steps = trail ? *trail : *scratch_trail_;
        const u32 bias = kStepsCeiling -
                         (sampler.take ? std::min(sampler.steps_before, kMostStepLimit) : kMostStepLimit);
        BlockRun run{room,
                     bias,
                     block.pc,
                     stop_pc,
                     blocks_->data(),
                     cpu.tlb->data(),
                     bus.ram(),
                     straight_to_ram ? 1u << cpu.mode() : 0u,
                     block.thumb,
                     *steps.next_slot(),
                     steps.region_flags(),
                     bias,
                     refill.more != nullptr,
                     0,
                     refill,
                     sampler,
                     room,
                     handlers_for<B>().enter_page,
                     pc_slot ? pc_slot : &scratch_pc_,
                     &bus};
        using Enter = u32 (*)(Cpu*, BlockRun*, const u8*, const u8*);
        // The entry is code in the executable view, reached as data until called.
        const auto enter = reinterpret_cast<Enter>(reinterpret_cast<std::uintptr_t>(shared_.enter));
        const u32 result = enter(&cpu, &run, page, block.code);
        *steps.next_slot() = run.trail_next;
        return finish(run, result, room);
    }

    // Drops every block.
    void clear();

    u64 blocks_compiled() const { return compiled_; }
    u64 counted_forms() const { return counted_forms_; }
    // Blocks that left the table for a newer one of their set, and code regions emptied.
    u64 blocks_evicted() const { return evicted_; }
    u64 regions_emptied() const { return regions_emptied_; }
    // Bytes of code written for blocks so far.
    u64 code_bytes() const { return code_bytes_; }

private:
    // Whether `block` was compiled for these bytes of the page, this instruction set and this
    // bus, and the caller's stop address lies nowhere in it past its first step.
    bool compiled_for(const CompiledBlock& block, const u8* page, bool thumb, const void* kind, u32 stop_pc) const {
        return block.host == page + (block.pc & 0x3FF) && block.thumb == u8(thumb) && bus_kind_ == kind &&
               !(stop_pc - block.pc - 1 < block.end - block.pc - 1);
    }
    const u8* counted_code(const CompiledBlock& block) const {
        const u32 units = u32(block.counted[0]) | u32(block.counted[1]) << 8 | u32(block.counted[2]) << 16;
        return units ? memory_.data() + std::size_t{units} * 16 : nullptr;
    }
    void set_counted(CompiledBlock& block, const u8* code) const {
        const u32 units = u32(std::size_t(code - memory_.data()) / 16);
        block.counted = {u8(units), u8(units >> 8), u8(units >> 16)};
    }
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
    // Where a block of `size`-byte steps compiled at pc must end: the caller's stop_pc or the
    // first of stops_ after pc that one of its steps could reach, whichever comes first (a
    // block never leaves its page, so only the stops in it matter).
    u32 first_stop_after(u32 pc, u32 stop_pc, u32 size) const {
        for (auto next = std::upper_bound(stops_.begin(), stops_.end(), pc);
             next != stops_.end() && !((*next ^ pc) & ~0x3FFu); ++next) {
            if (*next & (size - 1)) continue;
            return *next - pc - 1 < stop_pc - pc - 1 ? *next : stop_pc;
        }
        return stop_pc;
    }
    static BlockExit finish(const BlockRun& run, u32 result, i32& room) {
        room = run.room;
        const u32 last_steps = result >> 1;
        const u32 size = run.thumb ? 2 : 4;
        return {run.steps_before - run.steps_bias + last_steps, run.last_block_pc + (last_steps - 1) * size,
                (result & 1) != 0, run.thumb != 0, run.room_added};
    }
    template <class T>
    static u32 word_at(const u8* bytes) {
        T word;
        std::memcpy(&word, bytes, sizeof word);
        return word;
    }
    // The word at `address` of the page's bytes, in either instruction set.
    static u32 word_in(const u8* page, u32 address, bool thumb) {
        const u8* bytes = page + (address & 0x3FF);
        return thumb ? word_at<u16>(bytes) : word_at<u32>(bytes);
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
    // Writes the shared routines once; false when there is no room for them.
    bool write_shared_code(const Cpu& cpu);
    // Room for `bytes` more in the memory kept for shared code, or nullptr.
    u8* take_shared_room(std::size_t bytes);
    // The code that a step calls with its address in ecx and its word in edx: it stores what
    // the step stores (the caller's address slot, insn_addr, insn, r15) and goes on into the
    // handler, which returns to the step. One per handler and instruction size, kept apart
    // from the blocks so that the blocks stay small.
    const u8* thunk_for(const void* handler, u32 size, const Cpu& cpu);

    // Compiles the block at pc into the table (compile_block.cpp).
    const CompiledBlock* compile(const Cpu& cpu, u32 pc, const u8* page, u32 stop_pc, bool thumb,
                                 const BusHandlers& handlers);
    // Compiles the counted form of a block in the table; see counted_form.
    CompiledBlock compile_counted(const Cpu& cpu, const CompiledBlock& block, const u8* page,
                                  const BusHandlers& handlers);
    // Writes the code of a block at pc, or of its counted form, in the current region; its steps
    // in `count`. nullptr when it cannot.
    const u8* write_block(const Cpu& cpu, u32 pc, const u8* page, u32 stop_pc, bool thumb, bool counted,
                          const BusHandlers& handlers, u32& count);

    friend class BlockCompiler;
    static constexpr std::size_t kHeatSlots = 65536;
    // Each set in one cache line of its own: a lookup touches one line.
    struct alignas(64) BlockTable : std::array<CompiledBlock, kBlockWays * kBlockSets> {};
    std::unique_ptr<BlockTable> blocks_;
    std::unique_ptr<std::array<u8, kHeatSlots>> heat_{std::make_unique<std::array<u8, kHeatSlots>>()};
    u32 compile_after_ = kCompileAfter;
    std::size_t region_ = 0;
    std::size_t region_size_;
    std::unordered_map<const void*, const u8*> thunks_[2];
    std::size_t thunks_used_ = 0;
    SharedCode shared_{};
    x64::ExecutableMemory memory_;
    std::size_t used_ = 0;  // in the current region
    const void* bus_kind_ = nullptr;
    u32 scratch_pc_ = 0;
    std::unique_ptr<StepTrail> scratch_trail_{std::make_unique<StepTrail>()};
    u64 compiled_ = 0;
    u64 counted_forms_ = 0;
    u64 evicted_ = 0;
    u64 regions_emptied_ = 0;
    u64 code_bytes_ = 0;
    std::vector<u32> stops_;  // sorted, each once
};

static_assert(sizeof(CompiledBlock) == 32 && kBlockWays == 2 && offsetof(CompiledBlock, pc) == 0 &&
                  offsetof(CompiledBlock, end) == 4 && offsetof(CompiledBlock, host) == 8 &&
                  offsetof(CompiledBlock, first_word) == 16 && offsetof(CompiledBlock, thumb) == 20 &&
                  offsetof(CompiledBlock, counted) == 21 && offsetof(CompiledBlock, code) == 24 &&
                  kCodeMemorySize / 16 < (std::size_t{1} << 24),
              "the blocks' code reads the table with these offsets");
static_assert(offsetof(BlockRun, room) == 0 && offsetof(BlockRun, steps_before) == 4 &&
              offsetof(BlockRun, last_block_pc) == 8 && offsetof(BlockRun, stop_pc) == 12 &&
              offsetof(BlockRun, table) == 16);
static_assert(std::is_standard_layout_v<BlockRun>);

}  // namespace arm
