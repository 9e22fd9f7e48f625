#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace app {
namespace {

// A stream that cannot be written ends the process. A failure on standard output is named on
// standard error; one on standard error has nowhere left to be told.
[[noreturn]] void fail(std::FILE* stream) {
    const int error = errno;
    if (stream == stdout) {
        const std::string line = std::string("mirlet: cannot write to standard output: ") + std::strerror(error) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    std::_Exit(1);
}

void write_or_die(std::FILE* stream, std::string_view text) {
    if (text.empty()) return;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) fail(stream);
}

}  // namespace

void write_out(std::string_view text) { write_or_die(stdout, text); }

void write_err(std::string_view text) {
    write_or_die(stderr, text);
    if (std::fflush(stderr) != 0) fail(stderr);
}

void flush_out() {
    if (std::fflush(stdout) != 0) fail(stdout);
}

}  // namespace app
