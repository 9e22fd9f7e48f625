#pragma once
// The host key, F11, and what it does: the commands the window sends to the run loop, the
// choice of host key that stands for the machine's FUNCTION key, and the spoken greeting
// that tells a user how to take the keyboard.
#include <cstdint>
#include <string>

namespace app {

// The host-key commands, in their fixed numbering.
enum class Command : std::uint8_t { Release = 0, Capture = 1, Reset = 2, Quit = 3 };

// The host key chosen as FUNCTION (a virtual-key code). Written once by the run loop before
// it starts any thread; only read afterwards.
inline std::uint32_t FUNCTION_KEY = 165;

// How the greeting names a FUNCTION key: "right Alt", "F4", "key 0x5d".
std::string function_key_spoken_name(std::uint32_t code);

// The ready message, naming FUNCTION_KEY.
std::string greeting_text();

}  // namespace app
