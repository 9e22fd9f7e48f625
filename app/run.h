#pragma once
// The run loop: owns the processor and the board from the first instruction to the stop.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "arm/cpu.h"
#include "cardfile.h"
#include "ce_image/ceromfs.h"
#include "debug.h"
#include "options.h"
#include "quillan/quillan.h"
#include "sound.h"
#include "stop_reason.h"

namespace app {

// What a machine reset puts back: the bootloader image loaded into memory, or the initial
// contents of the NOR flash; and where the processor starts.
struct BootSource {
    std::variant<ce_image::CeImage, std::vector<std::uint8_t>> contents;
    std::uint32_t entry = 0;
};

struct RunResult {
    StopReason stop;
    std::uint64_t instructions = 0;  // steps taken, idle steps included
    std::uint64_t total_cycles = 0;
    // What compiling hot code cost: blocks compiled, blocks pushed out of the table by newer
    // ones, regions of code memory emptied for reuse.
    std::uint64_t blocks_compiled = 0;
    std::uint64_t counted_forms = 0;  // of blocks the slot sampler's step fell in
    std::uint64_t blocks_evicted = 0;
    std::uint64_t code_regions_emptied = 0;
    std::uint64_t code_bytes = 0;  // host code written for the blocks
};

// Runs the machine until something stops it. Requires options.cpu_hz >= 1. `script` holds
// the `--debug` breakpoints, already loaded, or is null. `sound` is where the guest's sound
// goes: the host audio output and the `--wav` capture, each when present. `card_file`, when
// there is one, takes the SD card's changed blocks every two guest seconds.
RunResult run(arm::Cpu& cpu, quillan::Quillan& board, const Options& options, const BootSource& boot,
              DebugScript* script = nullptr, SoundOutputs sound = {}, CardFile* card_file = nullptr);

// The status file's text for the given counters (cycles, host seconds since the start).
std::string status_text(std::uint64_t total_cycles, std::uint64_t clock_hz, double host_seconds,
                        std::uint64_t audio_underruns, std::uint64_t wav_samples);

// The shortest decimal form of a non-negative number that reads back exactly, never in
// exponent notation ("0", "12.5", "0.0001").
std::string shortest_decimal(double value);

}  // namespace app
