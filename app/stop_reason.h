#pragma once
// Why a run of the machine ended. Produced by the run loop, printed by the report.
#include <cstdint>
#include <variant>
#include <vector>

namespace app {

struct BudgetExhausted {
    std::vector<std::uint32_t> addresses;  // distinct addresses among the last 512 steps, ascending
};
struct Spinning {
    std::uint32_t pc;
    std::uint64_t count;
};
struct Asleep {
    std::uint8_t power_mode;
};
struct Reached {
    std::uint32_t pc;
};
struct Interrupted {};

using StopReason = std::variant<BudgetExhausted, Spinning, Asleep, Reached, Interrupted>;

}  // namespace app
