#pragma once
// The processor's only way out to the machine. The board implements these operations; the
// processor code is a template over the board type and receives the bus as an argument of
// every operation that reaches memory, never storing it.
#include <concepts>

#include "ints.h"

namespace arm {

using namespace ints;

// Physical address of the first byte of the board's RAM array, and the array's size.
inline constexpr u32 kRamBase = 0xA0000000;
inline constexpr u32 kRamSize = 64u * 1024 * 1024;

// All addresses are 32-bit physical addresses. Every operation may have side effects on
// devices (reads included), so all take the bus mutably. Halfword and word addresses are
// always aligned by the processor before the call.
//   tick(cycles)       advance every clocked device by this many processor cycles
//   read8/16/32        data reads (read32 also serves page-table walks)
//   write8/16/32       data writes
//   fetch16/fetch32    Thumb / ARM instruction fetch
//   ram()              the 64 MiB RAM byte array, whose first byte is physical kRamBase;
//                      pages wholly inside it are read and written directly, little-endian
template <class B>
concept Bus = requires(B& bus, u32 address, u8 v8, u16 v16, u32 v32) {
    {bus.tick(v32)};
    { bus.read8(address) } -> std::convertible_to<u8>;
    { bus.read16(address) } -> std::convertible_to<u16>;
    { bus.read32(address) } -> std::convertible_to<u32>;
    {bus.write8(address, v8)};
    {bus.write16(address, v16)};
    {bus.write32(address, v32)};
    { bus.fetch16(address) } -> std::convertible_to<u16>;
    { bus.fetch32(address) } -> std::convertible_to<u32>;
    { bus.ram() } -> std::convertible_to<u8*>;
};

}  // namespace arm
