// Key scripts: the text of --type and of the --keys-from file, turned into presses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const app::Script script = app::keys::parse(text);
    for (const app::Press& press : script.presses) (void)press.mods.keys();
    return 0;
}
