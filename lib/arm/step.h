#pragma once
// One step of the processor: take a pending FIQ or IRQ, idle while waiting for an interrupt, or
// fetch and execute one ARM or Thumb instruction.
//
// Division of work with the run loop: step() empties the translation cache first when a flush
// is pending (so the caller need not), and returns the cost in cycles; the caller adds the cost
// to Cpu::cycles and to its own counters and ticks the board.
#include "arm/arm.h"
#include "arm/bus.h"
#include "arm/cpu.h"
#include "arm/mmu.h"
#include "arm/thumb.h"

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

// The instruction at a translated fetch address. A page that lies wholly in RAM is read from
// the array itself: the board's fetch of RAM reads the same bytes, and skipping its address
// decode matters on every instruction. Anything else is the bus's fetch.
template <class T, class B>
[[gnu::always_inline]] inline T fetch_code(B& bus, const Translation& fetch) {
    if (fetch.ram_offset != kNotRam) [[likely]]
        return detail::ram_load<T>(bus.ram(), fetch.ram_offset);
    if constexpr (sizeof(T) == 2) return bus.fetch16(fetch.address);
    else return bus.fetch32(fetch.address);
}

// What besides the page decides a fetch's translation, packed below the page bits: the mode
// (privilege), an LDRT-style user access in progress, and whether translation is on.
inline u32 code_page_key_of(const Cpu& cpu, u32 relocated) {
    return (relocated & ~0x3FFu) | (cpu.cpsr & kModeMask) | (u32(cpu.user_access) << 5) |
           (u32(cpu.mmu_on) << 6);
}

// Translates a fetch from a page that is not the remembered one, and remembers it when it lies
// wholly in RAM.
template <class B>
[[gnu::noinline]] Translation translate_new_code_page(Cpu& cpu, B& bus, u32 relocated) {
    const Translation fetch = translate_ram(cpu, bus, relocated, AccessKind::Fetch,
                                            cpu.privileged(), cpu.mmu_on);
    if (!fetch.faulted() && fetch.ram_offset != kNotRam) {
        cpu.code_page_key = code_page_key_of(cpu, relocated);
        cpu.code_page_ram = fetch.ram_offset & ~0x3FFu;
    }
    return fetch;
}

// Fetches the instruction at an aligned address into `insn`, or returns the prefetch abort's
// fault status. Consecutive instructions nearly always come from the page of the one before,
// whose translation (and read permission) is known to stand until the translation cache is
// emptied or its slot refilled; that page is read straight from the RAM array.
template <class T, class B>
[[gnu::always_inline]] inline u32 fetch_instruction(Cpu& cpu, B& bus, u32 address, T& insn) {
    const u32 relocated = fcse_relocate(cpu, address);
    if (code_page_key_of(cpu, relocated) == cpu.code_page_key) [[likely]] {
        insn = detail::ram_load<T>(bus.ram(), cpu.code_page_ram + (relocated & 0x3FF));
        return 0;
    }
    const Translation fetch = translate_new_code_page(cpu, bus, relocated);
    if (fetch.faulted()) return fetch.status;
    insn = fetch_code<T>(bus, fetch);
    return 0;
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
        cpu.insn = insn;
        cpu.regs[15] = address + 2 * size;
        if constexpr (size == 2) cost = execute_thumb(cpu, bus, insn);
        else cost = execute_arm(cpu, bus, insn);
    }
    if (!cpu.pc_written) [[likely]] {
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
    cpu.pc_written = 0;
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

// What a straight run did: cycles and steps taken, and the address of the last step.
struct StraightRun {
    u64 cycles;
    u64 steps;
    u32 last_pc;
};

// Steps the processor, instruction after instruction, while there is nothing else to do: it
// stops before a step when `cycle_room` cycles have been spent, when the next address equals
// the previous one (`previous_pc` for the first), when the processor is waiting, or when
// `before_step(pc)` returns true. Each step is exactly step() with no interrupt pending; the
// caller adds the cycles to its counters and to Cpu::cycles.
// Kept out of line so that its counters and addresses live in registers for the whole run
// (inlined into a large caller they were spilled, and every step waited on the stack).
template <class B, class BeforeStep>
[[gnu::noinline]] StraightRun run_straight(Cpu& cpu, B& bus, u64 cycle_room, u32 previous_pc,
                         BeforeStep&& before_step) {
    u64 cycles = 0;
    u64 steps = 0;
    u32 pc = cpu.regs[15];
    while (cycles < cycle_room) {
        if (pc == previous_pc || cpu.waiting || before_step(pc)) break;
        flush_tlb_if_pending(cpu);
        u32 next;
        cycles += execute_at(cpu, bus, pc, next);
        previous_pc = pc;
        pc = next;
        ++steps;
    }
    return {cycles, steps, previous_pc};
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
