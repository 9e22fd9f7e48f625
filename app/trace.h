#pragma once
// What the run loop records while the guest runs, for the listing it prints when the run ends:
// the serial ports' output, which process slots ran and when each last ran, a sampled profile
// by slot, the 64 KiB regions that held executed code, the last steps, and, on request, the
// values of r1 at one address, what the kernel's one-byte output routine printed and where
// the guest's time went.
//
// The records that are always kept sit on the per-instruction path: the run loop feeds them
// through the step trail (arm/trail.h), which straight runs and compiled blocks keep as well,
// and through the slot sampler's countdown, whose samples straight runs and compiled blocks
// take as they reach them (arm/step.h). Everything here lives on the run loop's thread.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "arm/cpu.h"
#include "arm/trail.h"
#include "debug.h"

namespace app {

inline constexpr std::uint32_t kSlotSamplePeriod = 997;  // steps
inline constexpr std::uint64_t kProfilePeriod = 4096;    // cycles
inline constexpr std::size_t kTracedValues = 64;

// The process slot that the FCSE process ID shows.
inline std::uint32_t slot_of(std::uint32_t process_id) { return process_id >> 25; }

struct SlotTimes {
    std::uint64_t last_ran = 0;  // total cycles at its last sample
    std::uint64_t samples = 0;
};

// The state of the first BTUART byte: who sent it, and through which calls.
struct FirstByteSnapshot {
    std::uint32_t slot = 0;
    std::vector<arm::CallRecord> calls;  // oldest first
};

struct Recorders {
    // Steps, regions: kept by every way of stepping.
    arm::StepTrail trail;

    // Slot sampler: every 997th step.
    std::uint32_t countdown = kSlotSamplePeriod;
    // (slot & 31) << 32 | pc -> samples; looked up at every sample, ordered only for the listing.
    std::unordered_map<std::uint64_t, std::uint64_t> slot_profile;
    std::array<SlotTimes, 32> slots{};

    // Slot schedule.
    std::uint32_t process_id_seen = 0xFFFFFFFF;
    std::map<std::uint32_t, std::uint64_t> schedule;  // slot -> times entered

    // Time profile (--sample-pc).
    std::uint64_t next_profile = kProfilePeriod;
    std::map<std::uint32_t, std::uint64_t> profile;
    std::map<std::uint32_t, std::uint64_t> drive_wait;
    std::uint64_t halted = 0;

    // --trace-at and --debug-byte-hook.
    std::vector<std::uint32_t> traced;  // oldest first, at most kTracedValues
    std::vector<std::uint8_t> kernel_log;

    // Serial output.
    std::vector<std::uint8_t> btuart;
    std::vector<std::uint8_t> stuart;
    std::optional<FirstByteSnapshot> first_byte;

    // In every iteration that passes the sleep test.
    void note_process(std::uint32_t process_id) {
        if (process_id == process_id_seen) [[likely]]
            return;
        process_id_seen = process_id;
        ++schedule[slot_of(process_id)];
    }
    // Before a step taken one at a time: its region, its place in the trail, the countdown.
    void before_step(std::uint32_t pc, bool thumb, std::uint32_t process_id, std::uint64_t total) {
        trail.mark_region(pc);
        trail.step(arm::step_key(pc, thumb));
        if (--countdown == 0) [[unlikely]]
            sample_slot(process_id, pc, total);
    }
    // Before n idle steps at pc, the first at `total` cycles, each costing one; n is at most
    // the countdown.
    void before_idle_steps(std::uint32_t pc, bool thumb, std::uint32_t process_id, std::uint64_t total,
                           std::uint64_t n) {
        trail.mark_region(pc);
        const std::uint32_t key = arm::step_key(pc, thumb);
        trail.step(key);
        for (std::uint64_t k = 1; k < std::min<std::uint64_t>(n, arm::kTrailJumps); ++k) trail.jump(key, key);
        countdown -= static_cast<std::uint32_t>(n);
        if (countdown == 0) sample_slot(process_id, pc, total + n - 1);
    }
    // The countdown reached 0 at the step at pc, taken at `total` cycles.
    void sample_slot(std::uint32_t process_id, std::uint32_t pc, std::uint64_t total);
    // --sample-pc, once the total has reached the next sample time.
    void sample_time(std::uint32_t pc, std::uint64_t total, bool drive_busy, bool waiting);
    // --trace-at: r1 at the traced address.
    void trace_value(std::uint32_t r1);
    // --debug-byte-hook: the byte goes to standard output at once (errors ignored).
    void tap_byte(std::uint8_t byte);
    // What the serial ports sent since the last tick; the first BTUART byte takes the snapshot.
    void add_serial(const std::vector<std::uint8_t>& bt, const std::vector<std::uint8_t>& st, const arm::Cpu& cpu);
};

// What the listing needs besides the records.
struct ListingContext {
    std::uint64_t total_cycles = 0;
    std::uint64_t clock_hz = 1;
    std::uint64_t steps = 0;              // steps taken
    bool budget_stop = false;             // the run ended on the cycle budget
    const DebugScript* script = nullptr;  // its summary is listed when it has breakpoints
};

// The end-of-run listing, in its fixed order. Changes nothing; the caller checks the stream.
void write_listing(std::ostream& out, const Recorders& records, const ListingContext& context);

// The addresses of the last min(steps, n) steps, oldest first.
std::vector<std::uint32_t> last_step_addresses(const Recorders& records, std::uint64_t steps, std::size_t n);

}  // namespace app
