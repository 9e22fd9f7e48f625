#pragma once
// Standard output and standard error for the emulator's own lines. A failure to write either
// stream is fatal: a user who cannot see the emulator's messages must not be left guessing.
#include <string_view>

namespace app {

void write_out(std::string_view text);
void write_err(std::string_view text);
void flush_out();

}  // namespace app
