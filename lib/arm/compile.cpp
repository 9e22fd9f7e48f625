// The block table, the code memory's regions, and the routines every block shares: the entry
// from the straight run, the ways out, and the lookup that goes on from one block into the next.
#include "arm/compile.h"

#include "arm/compile_ops.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace arm {

using namespace x64;
using A = Writer::Alu;
using S = Writer::Shift;

void log_call_from_block(Cpu* cpu, u32 from, u32 to) { cpu->log_call(from, to); }

namespace {

// The sampler's step at pc, the room then being `room` (SharedCode::sample): the steps to the
// next sample, by which steps_before and its bias both move down.
u32 sample_in_run(BlockRun* run, u32 pc, i32 room) {
    u32 steps = kMostStepLimit;
    if (const StepSampler& sampler = run->sampler; sampler.take) {
        const u32 cycles = sampler.cycles_before + u32(run->room_at_start - room + run->room_added);
        steps = std::clamp<u32>(sampler.take(sampler.context, pc, cycles), 1, kMostStepLimit);
    }
    run->steps_bias -= steps;
    return steps;
}

}  // namespace

namespace {

// The inline instructions read the host's flags with LAHF, which a few early x86-64 processors
// lack.
bool host_has_lahf() {
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Bit 0 of ecx in this leaf reports LAHF in 64-bit mode; __get_cpuid returns 0 when the
    // processor lacks the leaf.
    return __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & 1);
#else
    return false;
#endif
}

bool generates_code() { return x64::kGeneratesCode && host_has_lahf(); }

constexpr i32 kRunRoom = i32(offsetof(BlockRun, room));
constexpr i32 kRunStepsBefore = i32(offsetof(BlockRun, steps_before));
constexpr i32 kRunLastBlockPc = i32(offsetof(BlockRun, last_block_pc));
constexpr i32 kRunStopPc = i32(offsetof(BlockRun, stop_pc));
constexpr i32 kRunTable = i32(offsetof(BlockRun, table));
constexpr i32 kRunThumb = i32(offsetof(BlockRun, thumb));
constexpr i32 kRunTrailNext = i32(offsetof(BlockRun, trail_next));
constexpr i32 kRunRegions = i32(offsetof(BlockRun, regions));
constexpr i32 kRunCanRefill = i32(offsetof(BlockRun, can_refill));
constexpr i32 kRunRoomAdded = i32(offsetof(BlockRun, room_added));
constexpr i32 kRunRefillMore = i32(offsetof(BlockRun, refill) + offsetof(RoomRefill, more));
constexpr i32 kRunRefillContext = i32(offsetof(BlockRun, refill) + offsetof(RoomRefill, context));
constexpr i32 kRunEnterPage = i32(offsetof(BlockRun, enter_page));
constexpr i32 kRunPcSlot = i32(offsetof(BlockRun, pc_slot));
constexpr i32 kRunBus = i32(offsetof(BlockRun, bus));

// Room for the largest shared routine.
constexpr std::size_t kMostSharedBytes = 1024;

}  // namespace

InlineContext InlineContext::of(const Cpu& cpu) {
    InlineContext at;
    at.regs = offset_in(cpu, &cpu.regs[0]);
    at.cpsr = offset_in(cpu, &cpu.cpsr);
    at.step_events = offset_in(cpu, &cpu.step_events);
    at.process_id = offset_in(cpu, &cpu.process_id);
    at.insn_addr = offset_in(cpu, &cpu.insn_addr);
    at.insn = offset_in(cpu, &cpu.insn);
    at.code_page_key = offset_in(cpu, &cpu.code_page_key);
    at.other_code_page_key = offset_in(cpu, &cpu.other_code_page_key);
    at.code_page_host = offset_in(cpu, &cpu.code_page_host);
    at.other_code_page_host = offset_in(cpu, &cpu.other_code_page_host);
    at.user_access = offset_in(cpu, &cpu.user_access);
    at.mmu_on = offset_in(cpu, &cpu.mmu_on);
    at.run_tlb = i32(offsetof(BlockRun, tlb));
    at.run_ram = i32(offsetof(BlockRun, ram));
    at.run_mode_bit = i32(offsetof(BlockRun, mode_bit));
    return at;
}

namespace {

// A block names its counted form by 24 bits of 16-byte units (CompiledBlock::counted), so the
// code memory is at most what they reach.
std::size_t within_reach(std::size_t code_memory) { return std::min(code_memory, std::size_t{16} << 24); }

}  // namespace

CodeCache::CodeCache(std::size_t code_memory)
    : blocks_(generates_code() && within_reach(code_memory) >= kThunkMemorySize + kCodeRegions * kMostBlockBytes
                  ? std::make_unique<BlockTable>()
                  : nullptr),
      region_size_(within_reach(code_memory) > kThunkMemorySize
                       ? (within_reach(code_memory) - kThunkMemorySize) / kCodeRegions
                       : 0),
      memory_(blocks_ ? within_reach(code_memory) : 0) {}

// The shared entries survive, as they lie before the first region and depend on no block.
void CodeCache::clear() {
    if (blocks_) blocks_->fill(CompiledBlock{});
    heat_->fill(0);
    region_ = 0;
    used_ = 0;
}

CompiledBlock& CodeCache::entry_for(u32 pc) {
    if (CompiledBlock* same = find(pc)) return *same;
    CompiledBlock* set = set_of(pc);
    if (set[1].code) ++evicted_;
    // The caller overwrites set[0], which until then duplicates set[1].
    set[1] = set[0];
    return set[0];
}

void CodeCache::make_room() {
    if (region_size_ - used_ >= kMostBlockBytes) return;
    region_ = (region_ + 1) % kCodeRegions;
    used_ = 0;
    // The region's blocks leave the table. Blocks elsewhere never jump into it directly (only
    // through the table), so nothing else refers to its code.
    const u8* begin = region_start(region_);
    const u8* end = begin + region_size_;
    for (CompiledBlock& block : *blocks_) {
        if (block.code >= begin && block.code < end) block = CompiledBlock{};
    }
    ++regions_emptied_;
}

u8* CodeCache::take_shared_room(std::size_t bytes) {
    if (kThunkMemorySize - thunks_used_ < bytes) return nullptr;
    return memory_.data() + thunks_used_;
}

const u8* CodeCache::thunk_for(const void* handler, u32 size, const Cpu& cpu) {
    auto& thunks = thunks_[size == 2];
    if (const auto found = thunks.find(handler); found != thunks.end()) return found->second;
    constexpr std::size_t kMostThunkBytes = 64;
    u8* const start = take_shared_room(kMostThunkBytes);
    if (!start) return nullptr;
    const InlineContext at = InlineContext::of(cpu);
    Writer w(start, start + kMostThunkBytes, memory_.write_offset());
    w.load64(rax, rbp, kRunPcSlot);
    w.store32(rax, 0, rcx);
    w.store32(rbx, at.insn_addr, rcx);
    w.store32(rbx, at.insn, rdx);
    w.mov32(rax, rcx);
    w.add32_imm8(rax, i8(2 * size));
    w.store32(rbx, at.reg(15), rax);
    w.mov64(rdi, rbx);
    w.load64(rsi, rbp, kRunBus);
    w.jump_far(handler);
    if (!w.complete()) return nullptr;
    thunks_used_ += (std::size_t(w.here() - start) + 15) & ~std::size_t{15};
    thunks.emplace(handler, start);
    return start;
}

namespace {

// The block for eax in the instruction set `thumb`, entered with edx steps of the current
// block completed, ecx the address of the step before; or out through `leave_steps`. The current block's page is r13's, and its
// first address is the run's last_block_pc.
void emit_lookup(Writer& w, const InlineContext& at, bool thumb, const u8* code_memory, const u8* leave_steps) {
    Label counted, code_chosen, other_page, after_page, stop_check, after_stop_check, entry_found, range_check,
        after_range_check, switch_page, enter, new_page, mark_region, region_marked;
    // r9: the bytes of the target's page; this page, or the one remembered before it (below).
    w.mov64(r9, r13);
    w.mov32(rsi, rax);
    w.alu_load(A::xor_, rsi, rbp, kRunLastBlockPc);
    w.test32_imm(rsi, ~0x3FFu);
    w.jump(Jump::not_equal, other_page);
    w.bind(after_page);
    // The caller's stop address, when it has one, is looked at out of line (below).
    w.alu_mem_imm(A::cmp, rbp, kRunStopPc, kNoStopPc);
    w.jump(Jump::not_equal, stop_check);
    w.bind(after_stop_check);
    // The table's set: ((pc >> 1) ^ (pc >> 16)) % kBlockSets, two entries of 32 bytes each;
    // the entry whose address is pc, or out.
    w.mov32(rsi, rax);
    w.shift(S::shr, rsi, 1);
    w.mov32(rdi, rax);
    w.shift(S::shr, rdi, 16);
    w.alu(A::xor_, rsi, rdi);
    w.alu_imm(A::and_, rsi, kBlockSets - 1);
    w.shift(S::shl, rsi, 6);
    w.add64_mem(rsi, rbp, kRunTable);
    w.alu_store(A::cmp, rsi, offsetof(CompiledBlock, pc), rax);
    w.jump(Jump::equal, entry_found);
    w.add64_imm8(rsi, i8(sizeof(CompiledBlock)));
    w.alu_store(A::cmp, rsi, offsetof(CompiledBlock, pc), rax);
    w.jump(Jump::not_equal, leave_steps);
    w.bind(entry_found);
    w.mov32(rdi, rax);
    w.alu_imm(A::and_, rdi, 0x3FF);
    w.add64(rdi, r9);
    w.cmp_mem64_reg(rsi, offsetof(CompiledBlock, host), rdi);
    w.jump(Jump::not_equal, leave_steps);
    w.cmp_mem8(rsi, offsetof(CompiledBlock, thumb), u8(thumb));
    w.jump(Jump::not_equal, leave_steps);
    if (thumb) w.load16(r8, rdi, 0);
    else w.load32(r8, rdi, 0);
    w.alu_store(A::cmp, rsi, offsetof(CompiledBlock, first_word), r8);
    w.jump(Jump::not_equal, leave_steps);
    w.alu_mem_imm(A::cmp, rbp, kRunStopPc, kNoStopPc);
    w.jump(Jump::not_equal, range_check);
    w.bind(after_range_check);
    // rdi: the code to go on in; the block's counted form when the block's steps, after those
    // so far, could reach the sampler's step, or out when it has none yet.
    w.load32(r8, rsi, offsetof(CompiledBlock, end));
    w.alu(A::sub, r8, rax);
    w.shift(S::shr, r8, thumb ? 1 : 2);
    w.alu(A::add, r8, rdx);
    w.alu(A::add, r8, r14);
    w.alu_imm(A::cmp, r8, kStepsCeiling);
    w.jump(Jump::above, counted);
    w.load64(rdi, rsi, offsetof(CompiledBlock, code));
    w.bind(code_chosen);
    w.cmp64(r9, r13);
    w.jump(Jump::not_equal, switch_page);
    w.bind(enter);
    // A step in another 64 KiB region than the current block's (whichever way the page was
    // entered: the one remembered before, a cached translation, or the page after this one) is
    // about to be taken: its region is marked.
    w.mov32(r8, rax);
    w.alu_load(A::xor_, r8, rbp, kRunLastBlockPc);
    w.shift(S::shr, r8, 16);
    w.jump(Jump::not_equal, mark_region);
    w.bind(region_marked);
    // The pair (ecx in the current block's set, eax in this one) goes into the step trail.
    w.load32(r8, rbp, kRunThumb);
    w.alu(A::or_, r8, rcx);
    w.store32(r15, 0, r8);
    w.mov32(r8, rax);
    if (thumb) w.alu_imm(A::or_, r8, 1);
    w.store32(r15, 4, r8);
    w.add64_imm8(r15, 8);
    w.and64_imm(r15, ~i32(kTrailBytes));
    w.alu(A::add, r14, rdx);
    w.store32(rbp, kRunLastBlockPc, rax);
    w.store_imm32(rbp, kRunThumb, u32(thumb));
    w.store_imm8(rbx, at.step_events, 0);
    w.jump_to(rdi);
    w.bind(counted);
    w.load32(rdi, rsi, offsetof(CompiledBlock, thumb));  // the counted form's units above it
    w.shift(S::shr, rdi, 8);
    w.jump(Jump::equal, leave_steps);
    w.shift(S::shl, rdi, 4);
    w.mov_imm64(r10, reinterpret_cast<u64>(code_memory));
    w.add64(rdi, r10);
    w.jump(code_chosen);
    w.bind(mark_region);
    w.mov32(r10, rax);
    w.shift(S::shr, r10, 16);
    w.add64_mem(r10, rbp, kRunRegions);
    w.store_imm8(r10, 0, 1);
    w.jump(region_marked);

    // The stop address itself leaves; so does a block that reaches it beyond its first step:
    // stop - pc - 1 < end - pc - 1.
    w.bind(stop_check);
    w.alu_store(A::cmp, rbp, kRunStopPc, rax);
    w.jump(Jump::equal, leave_steps);
    w.jump(after_stop_check);
    w.bind(range_check);
    w.load32(r8, rbp, kRunStopPc);  // (r9 holds the page's bytes)
    w.alu(A::sub, r8, rax);
    w.sub32_imm8(r8, 1);
    w.load32(r10, rsi, offsetof(CompiledBlock, end));
    w.alu(A::sub, r10, rax);
    w.sub32_imm8(r10, 1);
    w.alu(A::cmp, r8, r10);
    w.jump(Jump::below, leave_steps);
    w.jump(after_range_check);

    // Another page: the page remembered before this one, in the same fetch context (its key:
    // the relocated page, the mode, an LDRT-style access, translation on), where the loop's page
    // change would find it too; the two then change places.
    w.bind(other_page);
    w.mov32(rsi, rax);
    emit_fcse_relocate(w, rsi, rdi, at);
    w.alu_imm(A::and_, rsi, ~0x3FFu);
    w.load32(rdi, rbx, at.cpsr);
    w.alu_imm(A::and_, rdi, kModeMask);
    w.alu(A::or_, rsi, rdi);
    w.load8(rdi, rbx, at.user_access);
    w.shift(S::shl, rdi, 5);
    w.alu(A::or_, rsi, rdi);
    w.load8(rdi, rbx, at.mmu_on);
    w.shift(S::shl, rdi, 6);
    w.alu(A::or_, rsi, rdi);
    w.alu_store(A::cmp, rbx, at.other_code_page_key, rsi);
    w.jump(Jump::not_equal, new_page);
    w.load64(r9, rbx, at.other_code_page_host);
    w.jump(after_page);
    // Neither: on into the page when its translation is cached, as the loop's page change
    // would go on there (BusHandlers::enter_page); it is then the current page.
    // (ecx, the step before, is kept for the step trail.)
    w.bind(new_page);
    w.push(rax);
    w.push(rdx);
    w.push(rcx);
    w.sub64_imm8(rsp, 8);  // an even number of pushes keeps the stack aligned for the call
    w.mov64(rdi, rbx);
    w.load64(rsi, rbp, kRunBus);
    w.mov32(rdx, rax);
    w.load64(rcx, rbp, kRunEnterPage);
    w.call(rcx);
    w.mov32(r8, rax);
    w.add64_imm8(rsp, 8);
    w.pop(rcx);
    w.pop(rdx);
    w.pop(rax);
    w.test32(r8, r8);
    w.jump(Jump::equal, leave_steps);
    w.load64(r13, rbx, at.code_page_host);
    w.mov64(r9, r13);
    w.jump(after_page);
    w.bind(switch_page);
    w.load32(r10, rbx, at.code_page_key);  // rsi still holds the block's table slot
    w.load32(r11, rbx, at.other_code_page_key);
    w.store32(rbx, at.code_page_key, r11);
    w.store32(rbx, at.other_code_page_key, r10);
    w.load64(r8, rbx, at.code_page_host);
    w.store64(rbx, at.other_code_page_host, r8);
    w.store64(rbx, at.code_page_host, r9);
    w.mov64(r13, r9);
    w.jump(enter);
}

}  // namespace

// Registers for the whole run: rbx the processor, r14d the run's steps_before, rbp the BlockRun, r12d the
// room, r13 the code page's bytes, r15 where the step trail's next pair goes (the run's
// trail_next, stored back on the way out).
bool CodeCache::write_shared_code(const Cpu& cpu) {
    if (shared_.enter) return true;
    const InlineContext at = InlineContext::of(cpu);
    SharedCode code;
    // Each routine is written into the shared memory in turn; false when one does not fit.
    const auto write = [&](const u8*& routine, auto&& emit) {
        u8* const start = take_shared_room(kMostSharedBytes);
        if (!start) return false;
        Writer w(start, start + kMostSharedBytes, memory_.write_offset());
        emit(w);
        if (!w.complete()) return false;
        thunks_used_ += (std::size_t(w.here() - start) + 15) & ~std::size_t{15};
        routine = start;
        return true;
    };
    // clang-format off
    const bool written =
        write(code.enter,
              [&](Writer& w) {
                  w.push(rbx);
                  w.push(rbp);
                  w.push(r12);
                  w.push(r13);
                  w.push(r14);
                  w.push(r15);
                  w.sub64_imm8(rsp, 8);  // calls need the stack 16-byte aligned
                  w.mov64(rbx, rdi);
                  w.mov64(rbp, rsi);
                  w.mov64(r13, rdx);
                  w.load64(r15, rbp, kRunTrailNext);
                  w.load32(r14, rbp, kRunStepsBefore);
                  w.load32(r12, rbp, kRunRoom);
                  w.store_imm8(rbx, at.step_events, 0);
                  w.jump_to(rcx);
              }) &&
        write(code.leave,
              [&](Writer& w) {
                  w.store32(rbp, kRunRoom, r12);
                  w.store64(rbp, kRunTrailNext, r15);
                  w.store32(rbp, kRunStepsBefore, r14);
                  w.add64_imm8(rsp, 8);
                  w.pop(r15);
                  w.pop(r14);
                  w.pop(r13);
                  w.pop(r12);
                  w.pop(rbp);
                  w.pop(rbx);
                  w.ret();
              }) &&
        write(code.leave_steps,
              [&](Writer& w) {
                  w.mov32(rax, rdx);
                  w.shift(S::shl, rax, 1);
                  w.jump(code.leave);
              }) &&
        write(code.leave_recorded,
              [&](Writer& w) {
                  w.store32(rbx, at.insn_addr, rcx);
                  w.store32(rbx, at.insn, rdx);
                  w.jump(code.leave);
              }) &&
        write(code.lookup[0], [&](Writer& w) { emit_lookup(w, at, false, memory_.data(), code.leave_steps); }) &&
        write(code.lookup[1], [&](Writer& w) { emit_lookup(w, at, true, memory_.data(), code.leave_steps); }) &&
        // Called from a block (so the stack is 8 bytes off the calls' alignment). The step's
        // record is stored first: the caller's tick runs devices, never the processor, but the
        // record must be the one the loop would find if the run ended here.
        write(code.refill,
              [&](Writer& w) {
                  Label none;
                  w.store32(rbx, at.insn_addr, rcx);
                  w.store32(rbx, at.insn, rdx);
                  w.alu_mem_imm(A::cmp, rbp, kRunCanRefill, 0);
                  w.jump(Jump::equal, none);
                  w.load64(rdi, rbp, kRunRefillContext);
                  w.mov32(rsi, r12);
                  w.mov32(rdx, rcx);
                  w.mov32(rcx, r8);
                  w.load64(rax, rbp, kRunRefillMore);
                  w.sub64_imm8(rsp, 8);
                  w.call(rax);
                  w.add64_imm8(rsp, 8);
                  w.test32(rax, rax);
                  w.jump(Jump::less_or_equal, none);
                  w.mov32(rcx, rax);
                  w.alu(A::sub, rcx, r12);
                  w.alu_store(A::add, rbp, kRunRoomAdded, rcx);
                  w.mov32(r12, rax);
                  w.bind(none);
                  w.ret();
              }) &&
        // Called from a block, like the refill. Nothing of the step has been done yet, and no
        // step keeps anything in the registers a call may change.
        write(code.sample,
              [&](Writer& w) {
                  w.mov64(rdi, rbp);
                  w.mov32(rsi, rcx);
                  w.mov32(rdx, r12);
                  w.sub64_imm8(rsp, 8);
                  w.call_far(reinterpret_cast<const void*>(&sample_in_run));
                  w.add64_imm8(rsp, 8);
                  w.alu(A::sub, r14, rax);
                  w.ret();
              }) &&
        // A step that set an event: ecx its address, edx the steps completed (both as the
        // lookup takes them). A step that only
        // wrote r15 goes on in the block at the new address when the straight run's loop
        // would go on there without looking further: the same page or the one remembered
        // before it, its translation still remembered, not a branch to itself, not the stop
        // address, and that block's first word unchanged. A change of instruction set goes on
        // the same way, into a block of the other set. Everything else leaves.
        write(code.chain, [&](Writer& w) {
            w.cmp_mem8(rbx, at.step_events, kStepWrotePc);
            w.jump(Jump::not_equal, code.leave_steps);
            w.load32(rax, rbx, at.reg(15));
            w.alu(A::cmp, rax, rcx);
            w.jump(Jump::equal, code.leave_steps);
            w.alu_mem_imm(A::cmp, rbx, at.code_page_key, kInvalidTag);
            w.jump(Jump::equal, code.leave_steps);
            w.test_mem32(rbx, at.cpsr, kFlagT);
            w.jump(Jump::not_equal, code.lookup[1]);
            w.jump(code.lookup[0]);
        });
    // clang-format on
    if (written) shared_ = code;
    return written;
}

}  // namespace arm
