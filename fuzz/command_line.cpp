// The command line: the input is the arguments, separated by NUL bytes. What parses is also
// checked the way start-up checks its outputs, which looks at the named files (all relative
// names, in the fuzzer's working folder, and only looked at).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "options.h"
#include "paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    for (std::size_t start = 0; start <= input.size();) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        args.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    if (input.empty()) args.clear();
    auto parsed = app::parse_args(args);
    if (const auto* options = std::get_if<app::Options>(&parsed)) {
        // Patch folders are listed by the check: keep the fuzzer away from big trees.
        if (!options->patches || options->patches->find('/') == std::string::npos)
            (void)app::check_output_paths(*options);
    }
    return 0;
}
