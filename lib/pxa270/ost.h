#pragma once

#include <array>

#include "pxa270/intc.h"
#include "pxa270/types.h"

namespace pxa270 {

// The OS timer: a 3.25 MHz counter in guest time with four match registers
// raising sources 26-29.
struct Ost {
  static constexpr u32 OSMR0 = 0x00;
  static constexpr u32 OSMR1 = 0x04;
  static constexpr u32 OSMR2 = 0x08;
  static constexpr u32 OSMR3 = 0x0C;
  static constexpr u32 OSCR0 = 0x10;
  static constexpr u32 OSSR = 0x14;
  static constexpr u32 OWER = 0x18;
  static constexpr u32 OIER = 0x1C;

  static constexpr u64 counter_hz = 3'250'000;

  // clock_hz is the guest clock; a clock of 0 is raised to 1 so that it can divide.
  explicit Ost(u64 clock_hz);

  std::array<u32, 4> osmr{};
  u64 accumulator = 0;  // cycles x counter_hz not yet turned into counts
  u64 clock_hz;
  u32 count = 0;  // OSCR0
  u32 ossr = 0;
  u32 oier = 0;
  u32 ower = 0;  // stored only: no watchdog reset

  u32 oscr() const { return count; }

  u32 read(u32 offset) const;
  void write(u32 offset, u32 value, Intc& intc);
  void tick(u32 cycles, Intc& intc);
  void refresh_interrupts(Intc& intc) const;
};

// The real-time clock: counts guest seconds, raises sources 30 (1 Hz) and 31 (alarm).
struct Rtc {
  static constexpr u32 RCNR = 0x00;
  static constexpr u32 RTAR = 0x04;
  static constexpr u32 RTSR = 0x08;
  static constexpr u32 RTTR = 0x0C;

  static constexpr u32 RTSR_AL = 1u << 0;
  static constexpr u32 RTSR_HZ = 1u << 1;
  static constexpr u32 RTSR_ALE = 1u << 2;
  static constexpr u32 RTSR_HZE = 1u << 3;

  static constexpr unsigned counted_words = 16;  // offsets 0x00-0x3C

  // clock_hz is the guest clock; a clock of 0 is raised to 1 so that it can divide.
  explicit Rtc(u64 clock_hz);

  u64 accumulator = 0;  // cycles not yet turned into seconds
  u64 clock_hz;
  u32 rcnr = 0;
  u32 rtar = 0;
  u32 rtsr = 0;
  u32 rttr = 0x00007FFF;
  std::array<u64, counted_words> reads{};
  std::array<u64, counted_words> writes{};

  // Start-up: the counter from host local time, with a fresh second.
  void set_rcnr(u32 seconds);

  u32 read(u32 offset);
  void write(u32 offset, u32 value, Intc& intc);
  void tick(u32 cycles, Intc& intc);
  void refresh_interrupts(Intc& intc) const;
};

}  // namespace pxa270
