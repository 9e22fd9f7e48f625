// The layout of one compiled block: its steps one after another, each with the checks and
// exits the straight run's loop (step.h) would make around it, and the ways out after them.
//
// Registers for the whole run (set by the shared entry, compile.cpp): rbx the processor, r14d
// the run's steps_before, rbp the BlockRun, r12d the room, r13 the code page's bytes, r15 where the step
// trail's next pair goes (BlockRun::trail_next, kept in a register because every jump writes a
// pair and moves it on, and each would otherwise wait for the one before through memory). A block has no entry or exit code of its own: it is entered through the shared
// entry or by a jump from another block, and leaves through the shared routines.
#include <cstring>
#include <vector>

#include "arm/compile.h"
#include "arm/compile_ops.h"

namespace arm {

using namespace x64;
using A = Writer::Alu;
using S = Writer::Shift;

class BlockCompiler {
public:
    BlockCompiler(CodeCache& cache, const Cpu& cpu, u32 pc, const u8* page, bool thumb, u32 count, bool counted,
                  const BusHandlers& handlers, u8* start, u8* end)
        : cache_(cache),
          cpu_(cpu),
          at_(InlineContext::of(cpu)),
          shared_(cache.shared_),
          handlers_(handlers),
          pc_(pc),
          page_(page),
          thumb_(thumb),
          size_(thumb ? 2 : 4),
          count_(count),
          counted_(counted),
          w_(start, end, cache.memory_.write_offset()),
          step_(count),
          done_(count),
          changed_(count),
          event_(count),
          failed_(count),
          taken_(count),
          slow_(count),
          checked_(count),
          sample_(count),
          sampled_(count),
          inline_step_(count, false),
          inline_writes_pc_(count, false) {}

    // Writes the block; false when it did not fit or a handler's entry had no room.
    bool write() {
        for (u32 k = 0; k < count_; ++k)
            if (!write_step(k)) return false;
        w_.jump(fall_through_);
        for (u32 k = 0; k < count_; ++k) {
            if (!write_slow_path(k)) return false;
            write_failed_condition(k);
            write_taken_branch(k);
            if (counted_) write_sample(k);
        }
        write_exits();
        return w_.complete();
    }

    const u8* end() const { return w_.here(); }

private:
    u32 address(u32 k) const { return pc_ + k * size_; }
    u32 word_at(u32 address) const {
        const u8* bytes = page_ + (address & 0x3FF);
        if (thumb_) return u32(bytes[0]) | u32(bytes[1]) << 8;
        return u32(bytes[0]) | u32(bytes[1]) << 8 | u32(bytes[2]) << 16 | u32(bytes[3]) << 24;
    }
    u32 word(u32 k) const { return word_at(address(k)); }
    // Whether step k is the second half of a Thumb BL pair right after its first, so that its
    // target is known when it is reached from that first half (only).
    bool second_of_bl_pair(u32 k) const {
        return thumb_ && k != 0 && (word(k) >> 11) == 0x1F && (word(k - 1) >> 11) == 0x1E;
    }
    // Where the step after k begins: the next step, or past the last.
    Label& next(u32 k) { return k + 1 < count_ ? step_[k + 1] : fall_through_; }

    // The word the step was compiled from, compared with the page's: a changed word ends the
    // block before it.
    void check_word(u32 k) {
        if (thumb_) w_.cmp_mem16(r13, i32(address(k) & 0x3FF), u16(word(k)));
        else w_.alu_mem_imm(A::cmp, r13, i32(address(k) & 0x3FF), word(k));
        w_.jump(Jump::not_equal, changed_[k]);
    }

    // Step k's condition: CF = the condition table's bit for the CPSR's flags; clear fails.
    void check_condition(u32 condition, u32 k) {
        w_.load32(rax, rbx, at_.cpsr);
        w_.shift(S::shr, rax, 28);
        w_.mov_imm32(rcx, kConditionTable[condition]);
        w_.bt(rcx, rax);
        w_.jump(Jump::above_or_equal, failed_[k]);
    }

    // After a handler's call: its cost off the room, and out when it set an event.
    void after_handler(u32 k) {
        w_.alu(A::sub, r12, rax);
        w_.jump(Jump::less_or_equal, done_[k]);
        w_.cmp_mem8(rbx, at_.step_events, 0);
        w_.jump(Jump::not_equal, event_[k]);
    }

    // Step k's handler called through its shared entry, which stores the step's record; false
    // when there is no room for the entry.
    bool call_handler(u32 k) {
        const u8* thunk = cache_.thunk_for(handlers_.handler(word(k), thumb_), size_, cpu_);
        if (!thunk) return false;
        w_.mov_imm32(rcx, address(k));
        w_.mov_imm32(rdx, word(k));
        w_.call_far(thunk);
        after_handler(k);
        return true;
    }

    // An inline step's end: its cost off the room; one that wrote r15 goes on as after a
    // handler that did, and since the way out may not store the step's record, it is stored
    // here.
    void end_inline_step(u32 k, u32 cost, bool writes_pc) {
        w_.sub32_imm8(r12, i8(cost));
        w_.jump(Jump::less_or_equal, done_[k]);
        inline_writes_pc_[k] = writes_pc;
        if (writes_pc) {
            w_.store_imm32(rbx, at_.insn_addr, address(k));
            w_.store_imm32(rbx, at_.insn, word(k));
            w_.jump(event_[k]);
        }
        inline_step_[k] = true;
    }

    bool write_step(u32 k) {
        const u32 address = this->address(k);
        const u32 word = this->word(k);
        w_.bind(step_[k]);
        if (k != 0) check_word(k);  // the block's finder, or the jump from another block, checked the first
        w_.bind(checked_[k]);
        // In the counted form, whether this is the sampler's step (BlockRun::steps_bias): the
        // sample is taken out of line.
        if (counted_) {
            w_.alu_imm(A::cmp, r14, kStepsCeiling - k);
            w_.jump(Jump::equal, sample_[k]);
            w_.bind(sampled_[k]);
        }
        // The second half of a Thumb BL pair right after its first: the target is known too.
        const bool thumb_pair = second_of_bl_pair(k);
        const FormUse& form = form_of(word, thumb_);
        if (form.direct_branch() || thumb_pair) {
            const u32 condition = branch_condition(word, thumb_);
            if (condition != 14) check_condition(condition, k);
            w_.jump(taken_[k]);
            inline_step_[k] = true;
            return true;
        }
        const bool conditional = !thumb_ && (word >> 28) < 14;
        if (form.compiled()) {
            if (conditional) check_condition(word >> 28, k);
            form.emit(w_, word, address, at_, slow_[k]);
            end_inline_step(k, form.cost(word), form.writes_pc());
            return true;
        }
        if (!conditional) return call_handler(k);
        // The record is stored before the condition, which the handler does not look at.
        w_.load64(rax, rbp, offsetof(BlockRun, pc_slot));
        w_.store_imm32(rax, 0, address);
        w_.store_imm32(rbx, at_.insn_addr, address);
        w_.store_imm32(rbx, at_.insn, word);
        w_.store_imm32(rbx, at_.reg(15), address + 2 * size_);
        check_condition(word >> 28, k);
        w_.mov64(rdi, rbx);
        w_.load64(rsi, rbp, offsetof(BlockRun, bus));
        w_.mov_imm32(rdx, word);
        w_.call_far(handlers_.handler(word, thumb_));
        after_handler(k);
        return true;
    }

    // An inline transfer whose memory is not straight in RAM: its handler takes it, the record
    // stored as for any other step; then on with the next step.
    bool write_slow_path(u32 k) {
        if (!slow_[k].wanted()) return true;
        w_.bind(slow_[k]);
        if (!call_handler(k)) return false;
        w_.jump(next(k));
        return true;
    }

    // A failed condition costs its cycle and changes nothing else.
    void write_failed_condition(u32 k) {
        if (!failed_[k].wanted()) return;
        w_.bind(failed_[k]);
        w_.sub32_imm8(r12, i8(kCostConditionFailed));
        w_.jump(Jump::less_or_equal, done_[k]);
        w_.jump(next(k));
    }

    // A branch with its target in the instruction (B, BL, Thumb's conditional B, the BL pair)
    // taken: it costs its cycles and leaves r15 written, as its handler does; then on in the
    // block at the target, or out.
    void write_taken_branch(u32 k) {
        if (!taken_[k].wanted()) return;
        const u32 address = this->address(k);
        const u32 word = this->word(k);
        u32 target = 0;
        bool links = false;  // a BL leaves the return address in r14
        u32 link = 0;
        if (thumb_ && (word >> 11) == 0x1F) {
            const u32 prefix = word_at(address - 2);
            target = (thumb_bl_prefix_link(prefix, address - 2) + ((word & 0x7FF) << 1)) & ~1u;
            links = true;
            link = (address + 2) | 1;
        } else {
            target = branch_target(word, address, thumb_);
            links = !thumb_ && (word & (1u << 24));
            link = address + 4;
        }
        w_.bind(taken_[k]);
        if (links) {
            w_.store_imm32(rbx, at_.reg(14), link);
            w_.mov64(rdi, rbx);
            w_.mov_imm32(rsi, address);
            w_.mov_imm32(rdx, target);
            w_.call_far(reinterpret_cast<const void*>(&log_call_from_block));
        }
        w_.sub32_imm8(r12, i8(thumb_ ? kThumbCostBranch : kCostBranch));
        // What the step leaves when the block ends here: r15 written, the step's record.
        const auto leave_as_handler_would = [&] {
            w_.store_imm32(rbx, at_.reg(15), target);
            w_.store_imm8(rbx, at_.step_events, kStepWrotePc);
            w_.store_imm32(rbx, at_.insn_addr, address);
            w_.store_imm32(rbx, at_.insn, word);
            w_.mov_imm32(rdx, k + 1);
        };
        if (target == address) {  // a branch to itself: the loop looks at that
            leave_as_handler_would();
            w_.jump(shared_.leave_steps);
            return;
        }
        Label room_out, through_table, room_left;
        w_.jump(Jump::less_or_equal, room_out);
        w_.bind(room_left);
        // A target in this block, or in a block of this page compiled before in the same
        // region, is jumped to directly when the caller has no stop address: the steps go on
        // being counted from this block's start, or from that block's.
        // (Not to the second half of a BL pair: its target is known only after its first half.)
        const bool in_block = target - pc_ < count_ * size_ && (target - pc_) % size_ == 0 &&
                              !second_of_bl_pair((target - pc_) / size_);
        const CompiledBlock* known = cache_.find(target);
        const bool known_block = !in_block && known && known->code && known->thumb == u8(thumb_) &&
                                 known->host == page_ + (target & 0x3FF) && !((target ^ pc_) & ~0x3FFu) &&
                                 cache_.in_current_region(known->code);
        if (in_block || known_block) {
            w_.alu_mem_imm(A::cmp, rbp, offsetof(BlockRun, stop_pc), kNoStopPc);
            w_.jump(Jump::not_equal, through_table);
            const u32 j = in_block ? (target - pc_) / size_ : 0;
            // Through the table, which goes on into the target's counted form, when the target's
            // steps could reach the sampler's step. A counted form stays in itself only then: it
            // goes on into the plain form through the table otherwise.
            const u32 target_steps = in_block ? count_ - j : (known->end - target) / size_;
            w_.alu_imm(A::cmp, r14, kStepsCeiling - (k + 1 + target_steps));
            w_.jump(counted_ && in_block ? Jump::below_or_equal : Jump::above, through_table);
            // The target's word is checked here, not by its step: a changed word ends the run
            // after this step, which the step before the target in the block is not.
            const u32 expected = in_block ? word_at(target) : known->first_word;
            if (thumb_) w_.cmp_mem16(r13, i32(target & 0x3FF), u16(expected));
            else w_.alu_mem_imm(A::cmp, r13, i32(target & 0x3FF), expected);
            w_.jump(Jump::not_equal, through_table);
            w_.alu_imm(A::add, r14, k + 1 - j);
            write_trail_jump(address, target);
            if (in_block) {
                w_.jump(checked_[j]);
            } else {
                w_.store_imm32(rbp, offsetof(BlockRun, last_block_pc), target);
                w_.jump(known->code);
            }
        }
        w_.bind(through_table);
        leave_as_handler_would();
        w_.mov_imm32(rax, target);
        w_.mov_imm32(rcx, address);
        w_.jump(shared_.lookup[thumb_]);
        // Out of room: on as above when the run's refill gives more.
        w_.bind(room_out);
        w_.mov_imm32(rcx, address);
        w_.mov_imm32(rdx, word);
        w_.mov_imm32(r8, target);
        w_.call_far(shared_.refill);
        w_.alu_imm(A::cmp, r12, 0);
        w_.jump(Jump::greater, room_left);
        leave_as_handler_would();
        w_.jump(shared_.leave_steps);
    }

    // The sampler's step k: the sample, then the step.
    void write_sample(u32 k) {
        w_.bind(sample_[k]);
        w_.mov_imm32(rcx, address(k));
        w_.call_far(shared_.sample);
        w_.jump(sampled_[k]);
    }

    // The step at `to` follows the step at `from` (both in this block's set): the pair goes
    // into the step trail (trail.h).
    void write_trail_jump(u32 from, u32 to) {
        // One store of both keys (rax is free between steps).
        w_.mov_imm64(rax, u64(step_key(from, thumb_)) | u64(step_key(to, thumb_)) << 32);
        w_.store64(r15, 0, rax);
        w_.add64_imm8(r15, 8);
        w_.and64_imm(r15, ~i32(kTrailBytes));
    }

    // Out with `result` (steps completed * 2, plus 1 for a changed word), the record of step k
    // stored first when it was carried out inline (it stored none itself).
    void leave_after(u32 k, u32 result) {
        w_.mov_imm32(rax, result);
        if (!inline_step_[k]) {
            w_.jump(shared_.leave);
            return;
        }
        w_.mov_imm32(rcx, address(k));
        w_.mov_imm32(rdx, word(k));
        w_.jump(shared_.leave_recorded);
    }

    // The room ran out after step k: unless the step set an event (a handler's, or an inline
    // write of r15, which leaves as the handler's would), the run's refill may give more, and
    // the next step follows at once; otherwise out.
    void write_room_out(u32 k) {
        w_.bind(done_[k]);
        if (!inline_writes_pc_[k]) {
            Label out;
            w_.cmp_mem8(rbx, at_.step_events, 0);
            w_.jump(Jump::not_equal, out);
            w_.mov_imm32(rcx, address(k));
            w_.mov_imm32(rdx, word(k));
            w_.mov_imm32(r8, address(k + 1));
            w_.call_far(shared_.refill);
            w_.alu_imm(A::cmp, r12, 0);
            w_.jump(Jump::greater, next(k));
            w_.bind(out);
        }
        leave_after(k, (k + 1) << 1);
    }

    void write_exits() {
        for (u32 k = 0; k < count_; ++k) {
            if (done_[k].wanted()) write_room_out(k);
            if (changed_[k].wanted()) {  // step k's word changed
                w_.bind(changed_[k]);
                leave_after(k - 1, (k << 1) | 1);
            }
            if (event_[k].wanted()) {  // step k set an event
                w_.bind(event_[k]);
                w_.mov_imm32(rcx, address(k));
                w_.mov_imm32(rdx, k + 1);
                w_.jump(shared_.chain);
            }
        }
        // Past the last step: the next block follows at once, in this page or, past its end, in
        // the next one when the loop would enter it without a walk (see the lookup).
        w_.bind(fall_through_);
        const u32 next_pc = address(count_);
        if (inline_step_[count_ - 1]) {
            w_.store_imm32(rbx, at_.insn_addr, address(count_ - 1));
            w_.store_imm32(rbx, at_.insn, word(count_ - 1));
        }
        w_.mov_imm32(rax, next_pc);
        w_.mov_imm32(rdx, count_);
        w_.mov_imm32(rcx, address(count_ - 1));
        w_.jump(shared_.lookup[thumb_]);
    }

    CodeCache& cache_;
    const Cpu& cpu_;
    const InlineContext at_;
    const SharedCode& shared_;
    const BusHandlers& handlers_;
    const u32 pc_;
    const u8* const page_;
    const bool thumb_;
    const u32 size_;
    const u32 count_;
    const bool counted_;  // the counted form (CodeCache::counted_form)
    Writer w_;
    // Per step: its start, and the jumps to its ways out.
    std::vector<Label> step_, done_, changed_, event_, failed_, taken_, slow_;
    // Per step: past the check of its word, where jumps that checked it themselves go on.
    std::vector<Label> checked_;
    // Per step: the sample out of line, and the way back from it.
    std::vector<Label> sample_, sampled_;
    Label fall_through_;
    // Steps carried out inline store nothing of the step's record; the exits after them do.
    std::vector<bool> inline_step_;
    // Inline steps that may write r15.
    std::vector<bool> inline_writes_pc_;
};

const u8* CodeCache::write_block(const Cpu& cpu, u32 pc, const u8* page, u32 stop_pc, bool thumb, bool counted,
                                 const BusHandlers& handlers, u32& count) {
    if (!usable()) return nullptr;
    if (bus_kind_ != handlers.kind) {
        clear();
        bus_kind_ = handlers.kind;
    }
    if (!write_shared_code(cpu)) return nullptr;
    make_room();

    // The steps: on to the end of the page, the stop address, an unconditional change of flow
    // or the most steps a block takes.
    const u32 size = thumb ? 2 : 4;
    count = 0;
    for (u32 address = pc;;) {
        const u32 word = word_in(page, address, thumb);
        ++count;
        address += size;
        if (count == kMostBlockSteps || (address & 0x3FF) == 0 || address == stop_pc) break;
        if (ends_block(word, thumb)) break;
    }

    u8* const start = region_start(region_) + used_;
    BlockCompiler compiler(*this, cpu, pc, page, thumb, count, counted, handlers, start, start + kMostBlockBytes);
    if (!compiler.write()) return nullptr;
    const std::size_t bytes = std::size_t(compiler.end() - start);
    used_ += (bytes + 15) & ~std::size_t{15};
    code_bytes_ += bytes;
    return start;
}

const CompiledBlock* CodeCache::compile(const Cpu& cpu, u32 pc, const u8* page, u32 stop_pc, bool thumb,
                                        const BusHandlers& handlers) {
    u32 count = 0;
    const u8* code = write_block(cpu, pc, page, stop_pc, thumb, false, handlers, count);
    if (!code) return nullptr;
    ++compiled_;
    CompiledBlock& slot = entry_for(pc);
    slot = CompiledBlock{
        pc, pc + count * (thumb ? 2 : 4), page + (pc & 0x3FF), word_in(page, pc, thumb), u8(thumb), {}, code};
    return &slot;
}

CompiledBlock CodeCache::compile_counted(const Cpu& cpu, const CompiledBlock& block, const u8* page,
                                         const BusHandlers& handlers) {
    CompiledBlock counted = block;  // a copy: making room may empty the block's entry
    const u8* const plain = counted.code;
    u32 count = 0;
    // Never past the block's own end: the caller's stop address was looked at against it.
    counted.code = write_block(cpu, counted.pc, page, counted.end, counted.thumb, true, handlers, count);
    if (!counted.code) return counted;
    ++counted_forms_;
    if (CompiledBlock* entry = find(counted.pc); entry && entry->code == plain) set_counted(*entry, counted.code);
    return counted;
}

}  // namespace arm
