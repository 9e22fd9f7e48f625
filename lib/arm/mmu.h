#pragma once
// The processor's memory path: alignment check, watch recorder, FCSE relocation, translation
// through the software translation cache with permission checks, and finally either the RAM
// array itself or the bus.
//
// Results are small structs returned in registers. A status of 0 means success; any other
// status is the ARMv5 fault status (1 alignment, 5/7 translation, 9/0xB domain, 0xD/0xF
// permission, with the domain in bits 7-4) and `address` is the faulting address, ready for
// Cpu::data_abort.
#include <bit>
#include <cstring>

#include "arm/bus.h"
#include "arm/cpu.h"

namespace arm {

static_assert(std::endian::native == std::endian::little, "the RAM array is accessed directly as little-endian words");

enum class AccessKind : u8 { Read, Write, Fetch };

// Translation outcome: status 0 with `address` the physical address and `ram_offset` its
// offset in the RAM array (kNotRam when it must go through the bus), or a fault.
struct Translation {
    u32 status;
    u32 address;
    u32 ram_offset;
    bool faulted() const { return status != 0; }
};

// A data read: `value` when status is 0, otherwise the fault (status, address).
struct Loaded {
    u32 value;
    u32 status;
    u32 address;
    bool faulted() const { return status != 0; }
};

// A data write: status 0 on success, otherwise the fault (status, address).
struct Stored {
    u32 status;
    u32 address;
    bool faulted() const { return status != 0; }
};

inline constexpr u32 kFaultAlignment = 0x1;
inline constexpr u32 kFaultSectionTranslation = 0x5;
inline constexpr u32 kFaultPageTranslation = 0x7;
inline constexpr u32 kFaultSectionDomain = 0x9;
inline constexpr u32 kFaultPageDomain = 0xB;
inline constexpr u32 kFaultSectionPermission = 0xD;
inline constexpr u32 kFaultPagePermission = 0xF;

// Bits of TlbEntry::allowed, indexed by privileged * 2 + write.
inline constexpr u8 kAllowUserRead = 1;
inline constexpr u8 kAllowUserWrite = 2;
inline constexpr u8 kAllowPrivRead = 4;
inline constexpr u8 kAllowPrivWrite = 8;

inline constexpr u32 kFcseLimit = 0x02000000;
inline constexpr u32 kFcseMask = 0xFE000000;
inline constexpr u8 kMmuSwitchDelay = 8;

inline void invalidate_tlb(Cpu& cpu) {
    cpu.tlb->invalidate();
    cpu.forget_code_page();
}

// Empties the translation cache when a CP15 write asked for it. Run before every instruction.
inline void flush_tlb_if_pending(Cpu& cpu) {
    if (cpu.tlb_flush_pending) {
        invalidate_tlb(cpu);
        cpu.tlb_flush_pending = 0;
    }
}

// The delayed MMU switch, advanced after every executed instruction: translation follows
// control bit 0 once the countdown runs out or the guest branches (its wait sequence ends
// with a branch).
inline void advance_mmu_switch(Cpu& cpu) {
    if (!cpu.mmu_switch_pending) return;
    const u8 count = cpu.mmu_switch_countdown;
    cpu.mmu_switch_countdown = count > 0 ? count - 1 : 0;
    if (count < 2 || cpu.pc_written()) {
        cpu.mmu_switch_pending = 0;
        cpu.mmu_on = (cpu.control & kControlMmu) ? 1 : 0;
        invalidate_tlb(cpu);
    }
}

// Fast context switch extension: the low 32 MiB is relocated into the process's slot.
inline u32 fcse_relocate(const Cpu& cpu, u32 va) { return va < kFcseLimit ? va | (cpu.process_id & kFcseMask) : va; }

// Which of the four accesses an access-permission value grants a client domain.
constexpr u8 client_permissions(u32 ap, bool system, bool rom) {
    switch (ap & 3) {
    case 0:
        if (system) return kAllowPrivRead | (rom ? kAllowUserRead : 0);
        return rom ? u8(kAllowPrivRead | kAllowUserRead) : u8(0);
    case 1: return kAllowPrivRead | kAllowPrivWrite;
    case 2: return kAllowPrivRead | kAllowPrivWrite | kAllowUserRead;
    default: return kAllowPrivRead | kAllowPrivWrite | kAllowUserRead | kAllowUserWrite;
    }
}

// TlbEntry::ram_modes of a page in RAM with the given permissions: the User mode takes the
// User bits, every other mode number the privileged ones (as Cpu::privileged does).
constexpr u64 ram_modes_of(u8 allowed) {
    constexpr u32 user = 1u << kModeUser;
    const u32 read = ((allowed & kAllowUserRead) ? user : 0) | ((allowed & kAllowPrivRead) ? ~user : 0);
    const u32 write = ((allowed & kAllowUserWrite) ? user : 0) | ((allowed & kAllowPrivWrite) ? ~user : 0);
    return read | (u64(write) << 32);
}

inline u32 ram_offset_of_page(u32 page) {
    return (page >= kRamBase && page - kRamBase <= kRamSize - 1024) ? page - kRamBase : kNotRam;
}

// The translation cache's slot for an (already relocated) virtual address, and whether it
// holds that address's page.
inline TlbEntry& tlb_slot(Cpu& cpu, u32 va) { return cpu.tlb->slot((va >> 10) & (kTlbEntries - 1)); }
inline bool holds(const TlbEntry& slot, u32 va) { return slot.tag == va >> 10; }

// Whether a cached translation grants the access.
inline bool allows(const TlbEntry& entry, bool write, bool privileged) {
    const u32 bit = (privileged ? 2u : 0u) + (write ? 1u : 0u);
    return (entry.allowed >> bit) & 1;
}

namespace detail {

[[gnu::always_inline]] inline Translation use_entry(const TlbEntry& entry, u32 va, bool write, bool privileged) {
    if (!allows(entry, write, privileged)) {
        const u32 kind = entry.section ? kFaultSectionPermission : kFaultPagePermission;
        return {(u32(entry.domain) << 4) | kind, va, kNotRam};
    }
    const u32 in_page = va & 0x3FF;
    const u32 offset = entry.ram_offset == kNotRam ? kNotRam : entry.ram_offset + in_page;
    return {0, entry.page | in_page, offset};
}

// Walks the page tables for va, filling the cache slot; returns a fault status or 0. Kept out
// of line so that the cache-hit path stays small enough to inline everywhere. Defined in
// arm/mmu_impl.h and compiled once for the board's bus (quillan/processor.cpp).
template <class B>
[[gnu::noinline]] u32 walk_tables(Cpu& cpu, B& bus, u32 va, TlbEntry& slot);

}  // namespace detail

// Translates an (already relocated) virtual address. With translation off the physical address
// is the virtual one and every access goes to the bus.
// The hit path is forced inline: returned out of line, the three-word result goes through the
// stack and stalls on every access.
template <class B>
[[gnu::always_inline]] inline Translation translate_ram(Cpu& cpu, B& bus, u32 va, AccessKind kind, bool privileged,
                                                        bool mmu_on) {
    if (!mmu_on) return {0, va, kNotRam};
    const bool write = kind == AccessKind::Write;
    TlbEntry& slot = tlb_slot(cpu, va);
    if (!holds(slot, va)) [[unlikely]] {
        const u32 status = detail::walk_tables(cpu, bus, va, slot);
        if (status) return {status, va, kNotRam};
    }
    return detail::use_entry(slot, va, write, privileged);
}

namespace detail {

// A recorded access counts as one that went out, so that a run of instructions looks at it
// before the next step (a caller may stop on the first hit); a RAM access would not otherwise.
// Out of line: every load and store handler tests for a watch, and a watch is rare.
[[gnu::cold, gnu::noinline]] inline void note_watch(Cpu& cpu, u32 address, u8 kind) {
    if (cpu.watched(address) && cpu.watch_hits.size() < kWatchHitsLimit) {
        cpu.watch_hits.push_back(WatchHit{address, cpu.regs[15], cpu.process_id, kind});
        cpu.step_events |= kStepWentOut;
    }
}

// Everything after the alignment check: watch, relocation and translation of an aligned
// address.
template <class B>
[[gnu::always_inline]] inline Translation data_translate(Cpu& cpu, B& bus, u32 aligned, AccessKind kind) {
    if (cpu.watch) [[unlikely]]
        note_watch(cpu, aligned, kind == AccessKind::Write ? kWatchWrite : kWatchRead);
    return translate_ram(cpu, bus, fcse_relocate(cpu, aligned), kind, cpu.privileged(), cpu.mmu_on);
}

template <class T>
T ram_load(u8* ram, u32 offset) {
    T value;
    std::memcpy(&value, ram + offset, sizeof value);
    return value;
}

template <class T>
void ram_store(u8* ram, u32 offset, T value) {
    std::memcpy(ram + offset, &value, sizeof value);
}

inline bool misaligned(const Cpu& cpu, u32 address, u32 size) {
    return (cpu.control & kControlAlign) && (address & (size - 1));
}

}  // namespace detail

// Where an access of `size` bytes at `address` lands in the RAM array when the memory path
// would reach it directly from a cached translation: translation on, no watched range, no
// LDRT-style access under way, the address aligned, its page in the translation cache, wholly
// in RAM and allowing the access in the current mode. nullptr in every other case. It changes nothing, so a caller given nullptr can take the
// whole path as if nothing had been tried; handlers use it to keep their common case free of
// calls.
template <class B>
[[gnu::always_inline]] inline u8* cached_ram(Cpu& cpu, B& bus, u32 address, u32 size, bool write) {
    // An LDRT-style access (User permissions whatever the mode) is left to the whole path.
    if (!cpu.mmu_on || cpu.user_access || cpu.watch || (address & (size - 1))) return nullptr;
    const u32 va = fcse_relocate(cpu, address);
    const TlbEntry& slot = tlb_slot(cpu, va);
    const u32 mode_bit = (cpu.cpsr & kModeMask) + (write ? 32 : 0);
    if (!holds(slot, va) || !((slot.ram_modes >> mode_bit) & 1)) return nullptr;
    // The bus's RAM array always exists. Said here, the callers' test of the result for
    // nullptr is only made on the paths above.
    u8* const ram = bus.ram();
    if (ram == nullptr) __builtin_unreachable();
    return ram + slot.ram_offset + (va & 0x3FF);
}

// cached_ram for `count` consecutive words from `start`, all of which must lie in its page.
template <class B>
[[gnu::always_inline]] inline u8* cached_ram_words(Cpu& cpu, B& bus, u32 start, u32 count, bool write) {
    if (count == 0 || ((start ^ (start + 4 * (count - 1))) & ~0x3FFu)) return nullptr;
    return cached_ram(cpu, bus, start, 4, write);
}

// A data access that goes out to the bus may touch a device, which a run of instructions must
// look at before the next one.
inline void note_bus_access(Cpu& cpu) { cpu.step_events |= kStepWentOut; }

template <class B>
[[gnu::always_inline]] inline Loaded read_u8(Cpu& cpu, B& bus, u32 address) {
    const Translation t = detail::data_translate(cpu, bus, address, AccessKind::Read);
    if (t.faulted()) return {0, t.status, t.address};
    if (t.ram_offset != kNotRam) return {detail::ram_load<u8>(bus.ram(), t.ram_offset), 0, 0};
    note_bus_access(cpu);
    return {bus.read8(t.address), 0, 0};
}

template <class B>
[[gnu::always_inline]] inline Loaded read_u16(Cpu& cpu, B& bus, u32 address) {
    if (detail::misaligned(cpu, address, 2)) return {0, kFaultAlignment, address};
    const Translation t = detail::data_translate(cpu, bus, address & ~1u, AccessKind::Read);
    if (t.faulted()) return {0, t.status, t.address};
    if (t.ram_offset != kNotRam) return {detail::ram_load<u16>(bus.ram(), t.ram_offset), 0, 0};
    note_bus_access(cpu);
    return {bus.read16(t.address), 0, 0};
}

// Word read of an aligned-down address without alignment check or rotation (LDM, POP).
template <class B>
[[gnu::always_inline]] inline Loaded read_u32_aligned(Cpu& cpu, B& bus, u32 address) {
    const Translation t = detail::data_translate(cpu, bus, address & ~3u, AccessKind::Read);
    if (t.faulted()) return {0, t.status, t.address};
    if (t.ram_offset != kNotRam) return {detail::ram_load<u32>(bus.ram(), t.ram_offset), 0, 0};
    note_bus_access(cpu);
    return {bus.read32(t.address), 0, 0};
}

// Word read; an unaligned address (with alignment checking off) returns the aligned word
// rotated so that the addressed byte is the lowest.
template <class B>
[[gnu::always_inline]] inline Loaded read_u32(Cpu& cpu, B& bus, u32 address) {
    if (detail::misaligned(cpu, address, 4)) return {0, kFaultAlignment, address};
    Loaded loaded = read_u32_aligned(cpu, bus, address);
    if (!loaded.faulted()) loaded.value = std::rotr(loaded.value, int(8 * (address & 3)));
    return loaded;
}

template <class B>
[[gnu::always_inline]] inline Stored write_u8(Cpu& cpu, B& bus, u32 address, u8 value) {
    const Translation t = detail::data_translate(cpu, bus, address, AccessKind::Write);
    if (t.faulted()) return {t.status, t.address};
    if (t.ram_offset != kNotRam) {
        detail::ram_store(bus.ram(), t.ram_offset, value);
    } else {
        note_bus_access(cpu);
        bus.write8(t.address, value);
    }
    return {0, 0};
}

template <class B>
[[gnu::always_inline]] inline Stored write_u16(Cpu& cpu, B& bus, u32 address, u16 value) {
    if (detail::misaligned(cpu, address, 2)) return {kFaultAlignment, address};
    const Translation t = detail::data_translate(cpu, bus, address & ~1u, AccessKind::Write);
    if (t.faulted()) return {t.status, t.address};
    if (t.ram_offset != kNotRam) {
        detail::ram_store(bus.ram(), t.ram_offset, value);
    } else {
        note_bus_access(cpu);
        bus.write16(t.address, value);
    }
    return {0, 0};
}

template <class B>
[[gnu::always_inline]] inline Stored write_u32(Cpu& cpu, B& bus, u32 address, u32 value) {
    if (detail::misaligned(cpu, address, 4)) return {kFaultAlignment, address};
    const Translation t = detail::data_translate(cpu, bus, address & ~3u, AccessKind::Write);
    if (t.faulted()) return {t.status, t.address};
    if (t.ram_offset != kNotRam) {
        detail::ram_store(bus.ram(), t.ram_offset, value);
    } else {
        note_bus_access(cpu);
        bus.write32(t.address, value);
    }
    return {0, 0};
}

}  // namespace arm
