// What is said while the guest boots: the stages in order, one per check, the still-starting
// lines every fifteen guest seconds and the four-minute line, and silence once sound plays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "progress.h"

namespace app {
namespace {

// A boot as a list of seconds: what the guest has reached from each second on.
struct Moment {
    // Seconds within a case must not decrease: the replay walks the list with a cursor that only
    // moves forward, so an earlier second listed late would take effect late.
    std::uint64_t second;
    Sight sight;
};

struct ProgressCase {
    const char* name;
    std::vector<Moment> moments;  // each applies from its second until the next
    // Inclusive. Running past the last expected line is what proves the silence after it, as with
    // 400 for a case whose last line comes at 240.
    std::uint64_t last_second;
    std::vector<std::string> said;  // "{second}: {line}"
};

// Builds the flags by position, with those left out false. The seconds field is not set here; the
// replay loop fills it in.
Sight at(bool mmu, bool user = false, bool usb = false, bool keys = false, bool modem = false, bool audio = false) {
    Sight s;
    s.mmu_on = mmu;
    s.user_process = user;
    s.usb_powered = usb;
    s.keyboard_read = keys;
    s.modem_commanded = modem;
    s.audio_started = audio;
    return s;
}

// Both ends are included when they lie a multiple of 15 apart: 15 to 225 gives fifteen lines. The
// table stops at 225 because second 240 has its own wording.
std::vector<std::string> still_starting_until(std::uint64_t from, std::uint64_t to) {
    std::vector<std::string> said;
    for (std::uint64_t s = from; s <= to; s += 15)
        said.push_back(std::to_string(s) + ": Still starting. " + std::to_string(s) + " seconds.");
    return said;
}

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

class Progressing : public ::testing::TestWithParam<ProgressCase> {};

// Replays a case through a single Progress, one check per guest second, and compares the whole
// list, so an extra, missing or late line fails as well as a wrong one.
TEST_P(Progressing, SaysWhatTheGuestHasReached) {
    const ProgressCase& c = GetParam();
    Progress progress;
    std::vector<std::string> said;
    std::size_t next = 0;
    // Stays as default-constructed until the first moment applies, and throughout when the case
    // has no moments.
    Sight sight;
    for (std::uint64_t second = 1; second <= c.last_second; ++second) {
        while (next < c.moments.size() && c.moments[next].second <= second) sight = c.moments[next++].sight;
        // Must follow the copy above, which replaces the whole Sight, its seconds included.
        sight.seconds = second;
        // A check yields at most one line, so two stages first seen together at second 4 are said
        // at 4 and 5.
        if (const auto line = progress.check(sight)) said.push_back(std::to_string(second) + ": " + *line);
    }
    EXPECT_EQ(said, c.said);
}

const std::string kFourMinutes = "240: Still starting after four minutes. Something is probably wrong.";

// A stage line restarts the fifteen-second count: one said at 20 moves the next still-starting
// line to 35, then 50. In the sound-before-translation case the audio flag drops again at second
// 5, yet the silence must hold.
INSTANTIATE_TEST_SUITE_P(
    Table, Progressing,
    ::testing::Values(
        ProgressCase{
            "stuck_counts_to_four_minutes_then_nothing", {}, 400, with(still_starting_until(15, 225), {kFourMinutes})},
        ProgressCase{"sound_before_translation_says_nothing",
                     {{3, at(false, false, false, false, false, true)}, {5, at(true)}},
                     60,
                     {}},
        ProgressCase{"two_stages_at_once_a_second_apart",
                     {{4, at(true, true)}},
                     10,
                     {"4: Windows starting.", "5: Loading programs."}},
        ProgressCase{"a_stage_at_twenty_delays_the_next_line_to_thirty_five",
                     {{20, at(true)}},
                     50,
                     {"15: Still starting. 15 seconds.", "20: Windows starting.", "35: Still starting. 35 seconds.",
                      "50: Still starting. 50 seconds."}},
        ProgressCase{
            "stages_out_of_order_are_said_as_they_come",
            {{2, at(false, false, false, true)}, {6, at(true, false, false, true, true)}},
            8,
            {"2: Keyboard ready.", "6: Windows starting.", "7: Setting up for the first time. This part is slow."}},
        ProgressCase{"every_stage_then_sound_ends_it",
                     {{1, at(true, true, true, true, true)}, {9, at(true, true, true, true, true, true)}},
                     40,
                     {"1: Windows starting.", "2: Loading programs.", "3: Loading drivers.", "4: Keyboard ready.",
                      "5: Setting up for the first time. This part is slow."}},
        ProgressCase{"sound_after_a_still_starting_line_ends_it",
                     {{16, at(false, false, false, false, false, true)}},
                     300,
                     {"15: Still starting. 15 seconds."}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Progress, DoneAfterTheFourMinuteLineOrTheFirstSound) {
    Progress stuck;
    Sight sight;
    sight.seconds = 240;
    EXPECT_FALSE(stuck.done());
    EXPECT_EQ(stuck.check(sight), "Still starting after four minutes. Something is probably wrong.");
    EXPECT_TRUE(stuck.done());
    sight.mmu_on = true;
    EXPECT_EQ(stuck.check(sight), std::nullopt);  // a stage reached afterwards is not said

    // The sight still carries second 240 and the stage set above, so this also checks that sound
    // takes precedence over both lines.
    Progress heard;
    sight.audio_started = true;
    EXPECT_EQ(heard.check(sight), std::nullopt);
    EXPECT_TRUE(heard.done());
}

}  // namespace
}  // namespace app
