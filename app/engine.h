#pragma once
// The run loop's engine: how the instructions between two of the loop's looks at the machine
// are carried out. Either engine, the interpreter alone or compiled blocks where code is hot
// (with the interpreter for the rest), is chosen once for the run (`--no-compile` chooses the
// interpreter), and the debugging options never change it: each says before which steps the
// loop must look, and the engine's runs end before those steps, compiled or not.
//
// The loop hands the engine either one step with every check made (`step`, always the
// interpreter's: an interrupt taken, an idle step, or one instruction) or a straight run
// (`run_straight`) that goes on until the caller's check stops it, the cycle room runs out or
// something only the loop may handle comes up (see arm::run_straight). Within a straight run,
// the engine decides per block: compiled code where a block is found, the interpreter
// elsewhere. (`--trace-pc` prints a line before every step, so with it the loop hands over
// every step alone: `step`, the interpreter, whichever engine was chosen.)
#include <cstdint>
#include <utility>
#include <vector>

#include "arm/compile.h"
#include "arm/step.h"

namespace app {

class Engine {
public:
    enum class Kind : std::uint8_t { Interpreter, Compiled };

    // `stops`: the addresses before whose step the loop looks (breakpoints, traced addresses),
    // in any order and with repeats; straight runs end before each, on either engine.
    Engine(Kind kind, std::vector<std::uint32_t> stops) : kind_(kind) {
        if (!stops.empty()) cache_.stop_before(std::move(stops));
    }

    // Whether the loop looks at the step at pc itself, so that no run may take it. (The
    // interpreter's runs stop there too, so the cache keeps the addresses for either engine.)
    bool stops_at(std::uint32_t pc) const { return cache_.stops_at(pc); }

    // The blocks a straight run may take; none for the interpreter.
    arm::CodeCache* blocks() { return kind_ == Kind::Compiled ? &cache_ : nullptr; }
    // What compiling has cost so far (all 0 for the interpreter).
    const arm::CodeCache& code_cache() const { return cache_; }

    // One step, the loop having made every check before it.
    template <class B>
    std::uint32_t step(arm::Cpu& cpu, B& bus, arm::InterruptLines lines) {
        return arm::step(cpu, bus, lines);
    }
    // Steps on while `check` lets it (see arm::run_straight); `check` takes its blocks from
    // blocks() and must stop before every address stops_at names.
    template <class B, class Check>
    arm::StraightRun run_straight(arm::Cpu& cpu, B& bus, std::uint64_t cycle_room, std::uint32_t previous_pc,
                                  Check&& check) {
        return arm::run_straight(cpu, bus, cycle_room, previous_pc, std::forward<Check>(check));
    }

private:
    Kind kind_;
    // Kept from run to run; with the interpreter, never compiled into.
    arm::CodeCache cache_;
};

}  // namespace app
