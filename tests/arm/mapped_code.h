#pragma once
// The layout shared by the tests that run code with translation on: first-level tables at
// kTtb, code at kCodeVa mapped from kCodeRam, and a second RAM area for remapping.
#include "test_bus.h"

namespace arm::test {

inline constexpr u32 kTtb = 0xA0004000;
inline constexpr u32 kCodeVa = 0xC0000000;
inline constexpr u32 kCodeRam = 0xA0100000;
inline constexpr u32 kOtherRam = 0xA0200000;

// A section descriptor for the 1 MiB at `physical`, domain 0, access permission `ap`.
constexpr u32 section(u32 physical, u32 ap) { return (physical & 0xFFF00000) | (ap << 10) | 2; }

// Writes the first-level descriptor of `va` into the tables at kTtb.
inline void map_section(TestBus& bus, u32 va, u32 descriptor) { bus.store<u32>(kTtb + (va >> 20) * 4, descriptor); }

}  // namespace arm::test
