// The .nkp parser, and applying what it accepts. The input is the patch text, optionally
// followed by a NUL byte and the bytes of an image to patch (a small one, so that runs stay
// fast; the image is also searched whole by the report step).
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string_view>
#include <variant>
#include <vector>

#include "quillan/nkp.h"
#include "quillan/patch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view text = input.substr(0, split);
    std::vector<std::uint8_t> image;
    if (split != std::string_view::npos) image.assign(data + split + 1, data + size);

    auto parsed = quillan::nkp::parse(text, "fuzz.nkp");
    if (const auto* patch = std::get_if<quillan::Patch>(&parsed)) {
        std::ostringstream out, err;
        quillan::patch::apply_all(image, {*patch, *patch}, out, err);
    }
    (void)quillan::nkp::hex(text);
    return 0;
}
