// Debug scripts: the parser, and the breakpoints it accepts set up for a run and summarised.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>
#include <variant>

#include "debug.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = app::parse_script(text);
    if (auto* breakpoints = std::get_if<std::vector<app::Breakpoint>>(&parsed)) {
        app::DebugScript script(std::move(*breakpoints), "fuzz.txt");
        std::ostringstream out;
        script.print_summary(out);
        (void)script.loaded_line();
    }
    return 0;
}
