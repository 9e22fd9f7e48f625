/*
 * Holds the parts of the block cache that do not depend on the board type: table upkeep, reuse of
 * code memory and the shared entries to handlers. The template compile() calls make_room() and
 * prepare_inline() before it writes a block, thunk_for() while writing, and entry_for() only once
 * the block is complete, so a failed compile leaves the table's existing blocks in place.
 */
#include "arm/compile.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace arm {

void log_call_from_block(Cpu* cpu, u32 from, u32 to) { cpu->log_call(from, to); }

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

}  // namespace

// Each region must hold at least one largest block. Otherwise blocks_ stays null and usable() is
// false; memory_ tests blocks_, so it must be declared after it.
CodeCache::CodeCache(std::size_t code_memory)
    : blocks_(generates_code() && code_memory >= kThunkMemorySize + kCodeRegions * kMostBlockBytes
                  ? std::make_unique<std::array<CompiledBlock, kBlockWays * kBlockSets>>()
                  : nullptr),
      region_size_(code_memory > kThunkMemorySize ? (code_memory - kThunkMemorySize) / kCodeRegions : 0),
      memory_(blocks_ ? code_memory : 0) {}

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
    // A block's length is unknown until it is written, so the largest is reserved.
    if (region_size_ - used_ >= kMostBlockBytes) return;
    region_ = (region_ + 1) % kCodeRegions;
    used_ = 0;
    // The region's blocks leave the table. Blocks elsewhere never jump into it directly (only
    // through the table), so nothing else refers to its code.
    const u8* begin = region_start(region_);
    const u8* end = begin + region_size_;
    for (CompiledBlock& block : *blocks_) {
        const u8* code = reinterpret_cast<const u8*>(block.code);
        if (code >= begin && code < end) block = CompiledBlock{};
    }
    ++regions_emptied_;
}

void CodeCache::prepare_inline(const Cpu& cpu) {
    inline_.regs = offset_in(cpu, &cpu.regs[0]);
    inline_.cpsr = offset_in(cpu, &cpu.cpsr);
    inline_.step_events = offset_in(cpu, &cpu.step_events);
    inline_.process_id = offset_in(cpu, &cpu.process_id);
    inline_.pending_load = offset_in(cpu, &cpu.pending_load);
    inline_.run_tlb = i32(offsetof(BlockRun, tlb));
    inline_.run_ram = i32(offsetof(BlockRun, ram));
    inline_.run_mode_bit = i32(offsetof(BlockRun, mode_bit));
}

const u8* CodeCache::thunk_for(const void* handler, u32 size, const Cpu& cpu) {
    using namespace x64;
    auto& thunks = thunks_[size == 2];
    if (const auto found = thunks.find(handler); found != thunks.end()) return found->second;
    constexpr std::size_t kMostThunkBytes = 64;
    if (kThunkMemorySize - thunks_used_ < kMostThunkBytes) return nullptr;
    u8* const start = memory_.data() + thunks_used_;
    u8* const limit = start + kMostThunkBytes;
    Writer w(start, limit, memory_.write_offset());
    w.store32(r15, 0, rcx);
    w.store32(rbx, offset_in(cpu, &cpu.insn_addr), rcx);
    w.store32(rbx, offset_in(cpu, &cpu.insn), rdx);
    w.mov32(rax, rcx);
    // r15 reads two instructions ahead: 0x8000 gives 0x8008 in ARM, 0x8004 in Thumb.
    w.add32_imm8(rax, i8(2 * size));
    w.store32(rbx, offset_in(cpu, &cpu.regs[15]), rax);
    w.mov64(rdi, rbx);
    w.mov64(rsi, r14);
    // A jump, not a call, so the handler returns straight to the block's step.
    w.jump_far(handler);
    const bool written = !w.overflowed();
    if (!written) return nullptr;
    // Rounded up to 16 bytes: 37 takes 48.
    thunks_used_ += (std::size_t(w.here() - start) + 15) & ~std::size_t{15};
    thunks.emplace(handler, start);
    return start;
}

}  // namespace arm
