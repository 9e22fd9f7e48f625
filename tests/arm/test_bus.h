#pragma once
// A flat test machine for the processor tests: 64 MiB of RAM at 0xA0000000 (reached directly
// by translated accesses, or through the bus when translation is off), a small "device" memory
// at 0x00000000 that counts its accesses, and a log of every bus call.
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "arm/bus.h"
// The processor runs on this bus too: the core's out-of-line bodies are compiled for it here.
#include "arm/mmu_impl.h"

namespace arm::test {

struct TestBus {
    static constexpr u32 kLowSize = 1u << 20;  // 1 MiB at physical 0

    // calloc hands out untouched zero pages, so a test machine costs nothing until used.
    TestBus() : ram_bytes(static_cast<u8*>(std::calloc(kRamSize, 1))), low(kLowSize, 0) {}

    u8* ram() { return ram_bytes.get(); }

    // Backing byte for a physical address, or nullptr when nothing is there.
    u8* byte_at(u32 address) {
        if (address >= kRamBase && address - kRamBase < kRamSize) return ram_bytes.get() + (address - kRamBase);
        if (address < kLowSize) return low.data() + address;
        return nullptr;
    }

    template <class T>
    T load(u32 address) {
        T value = 0;
        for (unsigned i = 0; i < sizeof(T); ++i) {
            const u8* byte = byte_at(address + i);
            value |= T(T(byte ? *byte : 0) << (8 * i));
        }
        return value;
    }
    template <class T>
    void store(u32 address, T value) {
        for (unsigned i = 0; i < sizeof(T); ++i) {
            if (u8* byte = byte_at(address + i)) *byte = u8(value >> (8 * i));
        }
    }

    void tick(u32 cycles) { ticked += cycles; }
    // clang-format off
    u8 read8(u32 a) { note(a, 1, false); return load<u8>(a); }
    u16 read16(u32 a) { note(a, 2, false); return load<u16>(a); }
    u32 read32(u32 a) { note(a, 4, false); return load<u32>(a); }
    void write8(u32 a, u8 v) { note(a, 1, true); store<u8>(a, v); }
    void write16(u32 a, u16 v) { note(a, 2, true); store<u16>(a, v); }
    void write32(u32 a, u32 v) { note(a, 4, true); store<u32>(a, v); }
    u16 fetch16(u32 a) { ++fetches; return load<u16>(a); }
    u32 fetch32(u32 a) { ++fetches; return load<u32>(a); }
    // clang-format on

    struct Call {
        u32 address;
        u32 size;
        bool write;
    };
    void note(u32 address, u32 size, bool write) { calls.push_back({address, size, write}); }

    struct FreeDeleter {
        void operator()(u8* p) const { std::free(p); }
    };
    std::unique_ptr<u8[], FreeDeleter> ram_bytes;
    std::vector<u8> low;
    std::vector<Call> calls;
    u64 ticked = 0;
    u64 fetches = 0;
};

static_assert(Bus<TestBus>);

}  // namespace arm::test
