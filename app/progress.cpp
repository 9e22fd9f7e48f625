#include "progress.h"

namespace app {
namespace {

constexpr std::uint64_t kStillStartingEvery = 15;  // guest seconds
constexpr std::uint64_t kGiveUpAfter = 240;

}  // namespace

std::optional<std::string> Progress::check(const Sight& sight) {
    if (done_) return std::nullopt;
    if (sight.audio_started) {
        done_ = true;
        return std::nullopt;
    }
    // One stage a check: stages reached together are said a second apart, in table order.
    for (std::size_t i = 0; i < STAGES.size(); ++i) {
        if (!announced_[i] && sight.*STAGES[i].reached) {
            announced_[i] = true;
            last_second_ = sight.seconds;
            return STAGES[i].text;
        }
    }
    if (sight.seconds < last_second_ + kStillStartingEvery) return std::nullopt;
    last_second_ = sight.seconds;
    if (sight.seconds >= kGiveUpAfter) {
        done_ = true;
        return "Still starting after four minutes. Something is probably wrong.";
    }
    return "Still starting. " + std::to_string(sight.seconds) + " seconds.";
}

}  // namespace app
