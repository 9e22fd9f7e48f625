#include "output.h"

#include <cstdio>
#include <cstdlib>

namespace app {
namespace {

void write_or_die(std::FILE* stream, std::string_view text) {
    if (text.empty()) return;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) std::_Exit(1);
}

}  // namespace

void write_out(std::string_view text) { write_or_die(stdout, text); }

void write_err(std::string_view text) {
    write_or_die(stderr, text);
    if (std::fflush(stderr) != 0) std::_Exit(1);
}

void flush_out() {
    if (std::fflush(stdout) != 0) std::_Exit(1);
}

}  // namespace app
