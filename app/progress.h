#pragma once
// What is said while the guest boots, which can take minutes: five stages the loop can see
// the guest reach, and "still starting" lines so that a listener knows the machine is alive.
// Everything ends at the guest's first sound: from then on the machine speaks for itself.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace app {

// What the run loop has observed of the booting guest, built once per guest second.
struct Sight {
    std::uint64_t seconds = 0;     // whole guest seconds since the run began
    bool mmu_on = false;           // address translation is on
    bool user_process = false;     // a process other than the kernel runs
    bool usb_powered = false;      // either USB host root-hub port is powered
    bool keyboard_read = false;    // the keyboard has been read through the CPLD
    bool modem_commanded = false;  // the modem has had a command line
    bool audio_started = false;    // the host audio output plays the guest's sound
};

struct Stage {
    const char* text;
    bool Sight::*reached;
};

inline constexpr std::array<Stage, 5> STAGES = {{
    {"Windows starting.", &Sight::mmu_on},
    {"Loading programs.", &Sight::user_process},
    {"Loading drivers.", &Sight::usb_powered},
    {"Keyboard ready.", &Sight::keyboard_read},
    {"Setting up for the first time. This part is slow.", &Sight::modem_commanded},
}};

// The announcements' state: which stages have been said, when the last line was, and whether
// there is nothing more to say. A machine reset does not start it again.
class Progress {
public:
    // The line to announce for this second's sight, if any.
    std::optional<std::string> check(const Sight& sight);
    bool done() const { return done_; }

private:
    std::array<bool, STAGES.size()> announced_{};
    std::uint64_t last_second_ = 0;
    bool done_ = false;
};

}  // namespace app
