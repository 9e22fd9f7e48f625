#pragma once
// The differential test's bus (differential_test.cpp): its handlers are compiled once, in
// diff_bus_handlers.cpp.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "arm/bus.h"

namespace arm::diff {

// Our side: the RAM array and nothing else; anything outside RAM is a generator mistake.
struct DiffBus {
    struct FreeDeleter {
        void operator()(u8* p) const { std::free(p); }
    };
    std::unique_ptr<u8[], FreeDeleter> bytes{static_cast<u8*>(std::calloc(kRamSize, 1))};
    u32 stray = 0;

    u8* ram() { return bytes.get(); }
    template <class T>
    T load(u32 a) {
        if (a - kRamBase >= kRamSize) {
            ++stray;
            return 0;
        }
        T v;
        std::memcpy(&v, bytes.get() + (a - kRamBase), sizeof v);
        return v;
    }
    template <class T>
    void store(u32 a, T v) {
        if (a - kRamBase >= kRamSize) {
            ++stray;
            return;
        }
        std::memcpy(bytes.get() + (a - kRamBase), &v, sizeof v);
    }
    void tick(u32) {}
    u8 read8(u32 a) { return load<u8>(a); }
    u16 read16(u32 a) { return load<u16>(a); }
    u32 read32(u32 a) { return load<u32>(a); }
    void write8(u32 a, u8 v) { store(a, v); }
    void write16(u32 a, u16 v) { store(a, v); }
    void write32(u32 a, u32 v) { store(a, v); }
    u16 fetch16(u32 a) { return load<u16>(a); }
    u32 fetch32(u32 a) { return load<u32>(a); }
    // As the board does, RAM pages may be fetched from directly (so that programs take the
    // processor's straight runs with translation off too).
    const u8* code_page(u32 page) const {
        return page - kRamBase < kRamSize ? bytes.get() + (page - kRamBase) : nullptr;
    }
};
static_assert(Bus<DiffBus>);

}  // namespace arm::diff
