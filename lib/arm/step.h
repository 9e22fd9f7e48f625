#pragma once
// One step of the processor: take a pending FIQ or IRQ, idle while waiting for an interrupt, or
// fetch and execute one ARM or Thumb instruction.
//
// Division of work with the run loop: step() empties the translation cache first when a flush
// is pending (so the caller need not), and returns the cost in cycles; the caller adds the cost
// to Cpu::cycles and to its own counters and ticks the board.
#include <algorithm>
#include <concepts>
#include <cstring>
#include <utility>

#include "arm/arm.h"
#include "arm/bus.h"
#include "arm/compile.h"
#include "arm/cpu.h"
#include "arm/mmu.h"
#include "arm/thumb.h"
#include "arm/trail.h"

namespace arm {

// The interrupt controller's view, computed by the caller: fiq / irq are pending & mask for
// sources routed to FIQ / IRQ (either bank); any is pending & mask of every source, whatever
// the CPSR's masks say.
struct InterruptLines {
    bool fiq;
    bool irq;
    bool any;
};

inline constexpr u32 kInterruptEntryCost = 3;
inline constexpr u32 kIdleCost = 1;
inline constexpr u32 kPrefetchAbortCost = 3;

// What besides the page decides a fetch's translation, packed below the page bits: the mode
// (privilege), an LDRT-style user access in progress, and whether translation is on.
inline u32 code_page_key_of(const Cpu& cpu, u32 relocated) {
    return (relocated & ~0x3FFu) | (cpu.cpsr & kModeMask) | (u32(cpu.user_access) << 5) | (u32(cpu.mmu_on) << 6);
}

// The bytes of the physical page `page` (the address of its first byte) that instruction
// fetches may read directly, or nullptr: a page wholly in RAM that translation reaches
// directly, or one the board offers through `code_page` (for the real board: RAM and flash,
// whose fetch16/fetch32 return the array's bytes as they are, in any flash command mode).
template <class B>
const u8* fetchable_page(B& bus, u32 page, u32 ram_offset) {
    if (ram_offset != kNotRam) return bus.ram() + (ram_offset & ~0x3FFu);
    if constexpr (requires { bus.code_page(page); }) return bus.code_page(page & ~0x3FFu);
    return nullptr;
}

// Whether the remembered code page is the page of `relocated` in the current fetch context.
inline bool in_code_page(const Cpu& cpu, u32 relocated) {
    return code_page_key_of(cpu, relocated) == cpu.code_page_key;
}

inline void remember_code_page(Cpu& cpu, u32 relocated, const u8* bytes) {
    cpu.other_code_page_key = cpu.code_page_key;
    cpu.other_code_page_host = cpu.code_page_host;
    cpu.code_page_key = code_page_key_of(cpu, relocated);
    cpu.code_page_host = bytes;
}

// Goes back to the page remembered before the current one when `relocated` lies in it, in
// the current fetch context.
inline bool back_to_other_code_page(Cpu& cpu, u32 relocated) {
    if (code_page_key_of(cpu, relocated) != cpu.other_code_page_key) return false;
    std::swap(cpu.code_page_key, cpu.other_code_page_key);
    std::swap(cpu.code_page_host, cpu.other_code_page_host);
    return true;
}

// Translates a fetch from a page that is not the remembered one, and remembers it when its
// bytes can be read directly.
template <class B>
[[gnu::noinline]] Translation translate_new_code_page(Cpu& cpu, B& bus, u32 relocated) {
    const Translation fetch = translate_ram(cpu, bus, relocated, AccessKind::Fetch, cpu.privileged(), cpu.mmu_on);
    if (fetch.faulted()) return fetch;
    if (const u8* bytes = fetchable_page(bus, fetch.address, fetch.ram_offset))
        remember_code_page(cpu, relocated, bytes);
    return fetch;
}

// Remembers the code page of `address` when its translation is known without a walk (in the
// cache, or translation off), it may be fetched from and its bytes can be read directly:
// exactly what translate_new_code_page does in that case, and nothing at all otherwise (a
// miss is left to the fetch, whose walk may fault).
template <class B>
bool remember_cached_code_page(Cpu& cpu, B& bus, u32 address) {
    const u32 relocated = fcse_relocate(cpu, address);
    if (back_to_other_code_page(cpu, relocated)) return true;
    const u8* bytes = nullptr;
    if (!cpu.mmu_on) {
        bytes = fetchable_page(bus, relocated, kNotRam);
    } else {
        const TlbEntry& slot = tlb_slot(cpu, relocated);
        if (!holds(slot, relocated) || !allows(slot, false, cpu.privileged())) return false;
        bytes = fetchable_page(bus, slot.page, slot.ram_offset);
    }
    if (!bytes) return false;
    remember_code_page(cpu, relocated, bytes);
    return true;
}

// Fetches the instruction at an aligned address into `insn`, or returns the prefetch abort's
// fault status. Consecutive instructions nearly always come from the page of the one before,
// whose translation (and read permission) is known to stand until the translation cache is
// emptied or its slot refilled; that page is read straight from its bytes. A page whose bytes
// cannot be read directly (a device's) is the bus's fetch.
template <class T, class B>
[[gnu::always_inline]] inline u32 fetch_instruction(Cpu& cpu, B& bus, u32 address, T& insn) {
    const u32 relocated = fcse_relocate(cpu, address);
    if (!in_code_page(cpu, relocated)) [[unlikely]] {
        const Translation fetch = translate_new_code_page(cpu, bus, relocated);
        if (fetch.faulted()) return fetch.status;
        if (!in_code_page(cpu, relocated)) {
            if constexpr (sizeof(T) == 2) insn = bus.fetch16(fetch.address);
            else insn = bus.fetch32(fetch.address);
            return 0;
        }
    }
    std::memcpy(&insn, cpu.code_page_host + (relocated & 0x3FF), sizeof insn);
    return 0;
}

// Executes a fetched instruction of type T (u16 Thumb, u32 ARM), r15 reading as its address
// plus two instructions.
template <class T, class B>
[[gnu::always_inline]] inline u32 execute_insn(Cpu& cpu, B& bus, u32 address, T insn) {
    cpu.insn = insn;
    cpu.regs[15] = address + 2 * sizeof(T);
    if constexpr (sizeof(T) == 2) return execute_thumb(cpu, bus, insn);
    else return execute_arm(cpu, bus, insn);
}

// Fetches and executes the instruction of type T (u16 Thumb, u32 ARM) at `address`, then
// moves r15 on unless the instruction wrote it; `next` receives r15's new value.
template <class T, class B>
[[gnu::always_inline]] inline u32 execute_in_state(Cpu& cpu, B& bus, u32 address, u32& next) {
    constexpr u32 size = sizeof(T);
    T insn;
    u32 cost;
    // r15 is kept aligned by every write, but the bus is promised aligned fetches regardless.
    if (const u32 status = fetch_instruction(cpu, bus, address & ~(size - 1), insn)) [[unlikely]] {
        cpu.prefetch_abort(status);
        cost = kPrefetchAbortCost;
    } else {
        cost = execute_insn(cpu, bus, address, insn);
    }
    if (!cpu.pc_written()) [[likely]] {
        next = address + size;
        cpu.regs[15] = next;
    } else {
        next = cpu.regs[15];
    }
    return cost;
}

// Fetches and executes the instruction at `address`, which r15 holds (no interrupt or idle
// check), and leaves the address of the next instruction in r15 and in `next`. Handing `next`
// back in a register lets the caller start the next fetch without reading r15 back from memory
// right after it was stored.
template <class B>
[[gnu::always_inline]] inline u32 execute_at(Cpu& cpu, B& bus, u32 address, u32& next) {
    cpu.insn_addr = address;
    cpu.step_events = 0;
    const u32 cost = cpu.thumb() ? execute_in_state<u16>(cpu, bus, address, next)
                                 : execute_in_state<u32>(cpu, bus, address, next);
    advance_mmu_switch(cpu);
    return cost;
}

template <class B>
u32 execute_fetched(Cpu& cpu, B& bus) {
    u32 next;
    return execute_at(cpu, bus, cpu.regs[15], next);
}

// What a caller's check before each step does for a quiet step, for a caller that lets a
// straight run compile its steps (compile.h). A check object says so with a member
// `QuietSteps quiet_steps(B&)`, promising that `before_step(bus, pc, went_out)` does nothing
// but store pc in *pc_slot (when not nullptr) and return whether pc equals stop_pc or one of
// the cache's stop addresses (CodeCache::stop_before, which no block reaches), both
// after a step that stayed within the processor and RAM (went_out false) and after one that
// only wrote r15 (step_events exactly kStepWrotePc: a branch, a return, an exception entered
// without a change of mode) to an address in the same code page, in the one remembered
// before it, or in another whose translation is cached. Compiled code may then leave such calls out, and stores pc in *pc_slot only
// before an instruction that may reach the bus, so that the slot holds the current
// instruction's address whenever the bus is accessed (after the run the caller knows the last
// step's address from StraightRun). Compiled blocks live in `cache`. When `trail` is given,
// every step the straight run takes, compiled or not, goes into it (trail.h). When compiled
// blocks' cycle room runs out they ask `refill` (compile.h) for more; the cycles it gives are
// part of the run's, for the countdown's `sample` too.
struct QuietSteps {
    CodeCache* cache = nullptr;
    u32* pc_slot = nullptr;
    u32 stop_pc = kNoStopPc;
    StepTrail* trail = nullptr;
    // A count of steps kept by the run: when given (at least 1), it goes down by one before
    // each step, and where it reaches 0 the check's `sample(pc, cycles)` is called before the
    // step, with the cycles the run has used so far, and it starts again at `period` (at most
    // kMostStepLimit). Compiled blocks take the samples on their way (StepSampler).
    u32* countdown = nullptr;
    u32 period = 0;
    RoomRefill refill{};
};

// A check that takes the countdown's samples (QuietSteps::countdown).
template <class Check>
concept SamplesSteps = requires(Check& check, u32 pc, u32 cycles) {
    check.sample(pc, cycles);
};

// The countdown's step: called before each step a straight run takes.
template <class BeforeStep>
[[gnu::always_inline]] inline void count_step(const QuietSteps& quiet, BeforeStep& before_step, u32 pc, i32 used) {
    if constexpr (SamplesSteps<BeforeStep>) {
        if (!quiet.countdown) return;
        if (--*quiet.countdown != 0) [[likely]]
            return;
        *quiet.countdown = quiet.period;
        before_step.sample(pc, u32(used));
    }
}

// The countdown after n more steps from `countdown` with samples every `period` steps.
inline u32 countdown_after(u32 countdown, u32 n, u32 period) {
    return n < countdown ? countdown - n : period - (n - countdown) % period;
}

// How a compiled run takes the countdown's samples for a check that has them (StepSampler): the
// check's own sample, then `period` steps to the next.
template <class BeforeStep>
struct CountdownSampling {
    BeforeStep* check;
    u32 period;
    static u32 take(void* context, u32 pc, u32 cycles) {
        auto& sampling = *static_cast<CountdownSampling*>(context);
        sampling.check->sample(pc, cycles);
        return sampling.period;
    }
};

template <class Check, class B>
concept DescribesQuietSteps = requires(Check& check, B& bus) {
    { check.quiet_steps(bus) } -> std::same_as<QuietSteps>;
};

// What a straight run did: cycles and steps taken, and the address of the last step.
struct StraightRun {
    u64 cycles;
    u64 steps;
    u32 last_pc;
};

// Steps on from `pc` through the remembered code page in one instruction set, the page and
// its translation known to stand: instructions are read straight from the page, and between
// steps only what can end the run is looked at. Leaving the page for one whose translation is
// known without a walk goes on there; a step that leaves it otherwise, changes the
// instruction set, branches to itself or forgets the page (a change of mode, a requested
// emptying of the translation cache, a wait for an interrupt, an MMU switch) ends it here, so
// that the caller takes the next step with every check. Each step is exactly step() with no
// interrupt taken, the delayed MMU switch included: nothing starts one without forgetting
// the page, so it is only ever advanced after the last step. Returns false when the cycle
// room or `before_step` ended the run (the caller then stops too, without asking again).
// Few values stay live across the instruction's call, so that they all fit in registers: the
// page is the one of the step before (`last_pc`), and cycles are counted down. A step that
// neither wrote r15 nor went out (Cpu::step_events) needs only the page and the room looked at.
template <class T, class B, class BeforeStep>
[[gnu::always_inline]] inline bool run_in_code_page(Cpu& cpu, B& bus, i32& room, i32& room_added, u64& steps,
                                                    u32& last_pc, u32& pc, BeforeStep& before_step, i32 start_room) {
    constexpr u32 size = sizeof(T);
    constexpr bool thumb = size == 2;
    const u8* page = cpu.code_page_host;
    // On into another page: at once when its translation is known without a walk, otherwise
    // (false) by the caller's fetch.
    // (Compiled code may already have moved there, and made it the current page.)
    auto enter_page = [&] {
        if (!in_code_page(cpu, fcse_relocate(cpu, pc)) && !remember_cached_code_page(cpu, bus, pc)) return false;
        page = cpu.code_page_host;
        return true;
    };
    QuietSteps quiet;
    if constexpr (DescribesQuietSteps<BeforeStep, B>) quiet = before_step.quiet_steps(bus);
    const bool compiled = quiet.cache && quiet.cache->usable();
    StepTrail* const trail = quiet.trail;
    // The instruction set of the last step, which a compiled run may have changed.
    bool last_thumb = thumb;
    if (trail) {
        trail->step(step_key(pc, thumb));
        trail->mark_region(pc);
    }
    // After a lookup that found no block (the address not hot yet), the steps up to the next
    // change of flow or page are interpreted without looking again, so that only the starts
    // of would-be blocks are counted and compiled.
    bool interpreting = false;
    CountdownSampling<BeforeStep> sampling{&before_step, quiet.period};
    bool go_on = true;
    for (;;) {
        if (compiled && !interpreting) {
            const CompiledBlock* block = quiet.cache->block_at<T, B>(cpu, pc, page, quiet.stop_pc);
            StepSampler sampler{};
            CompiledBlock counted{};
            if constexpr (SamplesSteps<BeforeStep>) {
                if (block && quiet.countdown) {
                    sampler = {&CountdownSampling<BeforeStep>::take, &sampling, *quiet.countdown - 1,
                               u32(start_room - room + room_added)};
                    // The sampler's step may fall within the block: its counted form looks for it.
                    if ((block->end - block->pc) / size > sampler.steps_before) {
                        counted = quiet.cache->counted_form<B>(cpu, *block, page);
                        block = counted.code ? &counted : nullptr;
                    }
                }
            }
            interpreting = block == nullptr;
            if (block) {
                const u32 countdown = quiet.countdown ? *quiet.countdown : 0;
                const BlockExit exit = quiet.cache->run(*block, cpu, bus, room, page, quiet.pc_slot, quiet.stop_pc,
                                                        trail, sampler, quiet.refill);
                // (The check's own sample may have set the countdown itself.)
                if (quiet.countdown) *quiet.countdown = countdown_after(countdown, exit.steps, quiet.period);
                room_added += exit.room_added;
                steps += exit.steps;
                last_pc = exit.last_pc;
                page = cpu.code_page_host;  // the blocks may have gone on into the other page
                if (exit.thumb != thumb) [[unlikely]] {
                    // They went on into the other instruction set: the caller takes the next
                    // step from there with every check.
                    last_thumb = exit.thumb;
                    pc = exit.changed || !(cpu.step_events & kStepWrotePc) ? last_pc + (thumb ? 4 : 2) : cpu.regs[15];
                    break;
                }
                if (exit.changed) {
                    // The steps so far were quiet and left room; the next word is compiled anew.
                    pc = last_pc + size;
                    if (before_step(bus, pc, false)) {
                        go_on = false;
                        break;
                    }
                    continue;
                }
                pc = last_pc;
                goto after_step;
            }
        }
        {
            T insn;
            std::memcpy(&insn, page + (pc & 0x3FF & ~(size - 1)), size);
            count_step(quiet, before_step, pc, start_room - room + room_added);
            cpu.insn_addr = pc;
            cpu.step_events = 0;
            room -= i32(execute_insn(cpu, bus, pc, insn));
            ++steps;
            last_pc = pc;
        }
    after_step:
        const u8 events = cpu.step_events;
        if (events == 0) [[likely]] {
            pc += size;
            // Stepping on by one instruction leaves the page exactly when the offset wraps
            // below one instruction's size.
            if (!(pc & 0x3FF & ~(size - 1))) [[unlikely]] {
                if (!enter_page()) break;
                interpreting = false;
                if (room <= 0 || before_step(bus, pc, false)) {
                    go_on = false;
                    break;
                }
                if (trail) trail->mark_region(pc);
                continue;
            }
            if (room <= 0 || before_step(bus, pc, false)) {
                go_on = false;
                break;
            }
            continue;
        }
        interpreting = false;
        if (events & kStepWrotePc) {
            pc = cpu.regs[15];
            if (pc == last_pc || cpu.thumb() != thumb) break;
        } else {
            pc += size;
        }
        // Only fetches remember a page, so during a step the key can only be forgotten.
        if (cpu.code_page_key == kInvalidTag) break;
        if (((pc ^ last_pc) & ~0x3FFu) && !enter_page()) break;
        if (room <= 0 || before_step(bus, pc, true)) {
            go_on = false;
            break;
        }
        // The step at pc is taken now, by a block or here.
        if (trail) {
            if (events & kStepWrotePc) trail->jump(step_key(last_pc, thumb), step_key(pc, thumb));
            trail->mark_region(pc);
        }
    }
    if (trail) trail->set_last(step_key(last_pc, last_thumb));
    cpu.regs[15] = pc;
    advance_mmu_switch(cpu);
    return go_on;
}

// Steps the processor, instruction after instruction, while there is nothing else to do: it
// stops before a step when `cycle_room` cycles (and the room compiled runs' refills gave, see
// QuietSteps) have been spent, when the next address equals
// the previous one (`previous_pc` for the first), when the processor is waiting, or when
// `before_step(bus, pc, went_out)` returns true; `went_out` is false only when the step before
// stayed within the processor and RAM (no data access out to the bus, no write of r15, the
// code page kept), so that a caller watching for device accesses need not look after the
// others. Each step is exactly step() with no interrupt taken (the caller stops the run when
// one may be: an instruction that unmasks one in the CPSR forgets the code page, so it counts
// as one that went out); the caller adds the cycles to its counters and to Cpu::cycles.
// Kept out of line so that its counters and addresses live in registers for the whole run
// (inlined into a large caller they were spilled, and every step waited on the stack).
template <class B, class BeforeStep>
[[gnu::noinline]] StraightRun run_straight(Cpu& cpu, B& bus, u64 cycle_room, u32 previous_pc,
                                           BeforeStep&& before_step) {
    // Cycle costs are small, so counting down from a room below 2^30 cannot wrap. A larger
    // room ends the run early, which the caller cannot tell from any other end: it takes the
    // next step with every check. (A 32-bit count saves widening each step's cost.)
    const i32 start_room = i32(std::min<u64>(cycle_room, u64{1} << 30));
    i32 room = start_room;
    i32 room_added = 0;  // by compiled runs' refills
    u64 steps = 0;
    u32 last_pc = previous_pc;
    u32 pc = cpu.regs[15];
    for (;;) {
        if (room <= 0 || pc == last_pc || cpu.waiting || before_step(bus, pc, true)) break;
        flush_tlb_if_pending(cpu);
        if (!cpu.mmu_switch_pending &&
            (in_code_page(cpu, fcse_relocate(cpu, pc)) || remember_cached_code_page(cpu, bus, pc))) [[likely]] {
            const bool go_on = cpu.thumb() ? run_in_code_page<u16>(cpu, bus, room, room_added, steps, last_pc, pc,
                                                                   before_step, start_room)
                                           : run_in_code_page<u32>(cpu, bus, room, room_added, steps, last_pc, pc,
                                                                   before_step, start_room);
            if (!go_on) break;
            continue;
        }
        // A page whose translation is not cached (this step walks the tables and remembers
        // the page when its bytes can be read directly), a page whose bytes cannot (devices),
        // or an MMU switch under way.
        if constexpr (DescribesQuietSteps<BeforeStep, B>) {
            const QuietSteps quiet = before_step.quiet_steps(bus);
            if (StepTrail* trail = quiet.trail) {
                trail->step(step_key(pc, cpu.thumb()));
                trail->mark_region(pc);
            }
            count_step(quiet, before_step, pc, start_room - room + room_added);
        }
        u32 next;
        room -= i32(execute_at(cpu, bus, pc, next));
        last_pc = pc;
        pc = next;
        ++steps;
    }
    return {u64(i64(start_room) + room_added - room), steps, last_pc};
}

template <class B>
u32 step(Cpu& cpu, B& bus, InterruptLines lines) {
    flush_tlb_if_pending(cpu);
    if (lines.fiq && !(cpu.cpsr & kFlagF)) {
        cpu.enter_exception(kFiq, cpu.regs[15] + 4);
        return kInterruptEntryCost;
    }
    if (lines.irq && !(cpu.cpsr & kFlagI)) {
        cpu.enter_exception(kIrq, cpu.regs[15] + 4);
        return kInterruptEntryCost;
    }
    if (cpu.waiting) {
        if (cpu.asleep || !lines.any) return kIdleCost;
        // An interrupt is pending but masked in the CPSR: wake up without taking it.
        cpu.waiting = 0;
        cpu.power_mode = 0;
    }
    return execute_fetched(cpu, bus);
}

}  // namespace arm
