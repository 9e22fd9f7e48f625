// A flash image saved earlier, as start-up looks at it: the image header, the size check and
// the ROM registry search and edit that provisioning makes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <sstream>
#include <vector>

#include "quillan/provision.h"
#include "quillan/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> image(data, data + size);
    std::ostringstream out, err;
    quillan::print_saved_image_header(out, image);
    // A short input also where the image header lies, so that it reaches the header check.
    if (size <= 64) {
        static std::vector<std::uint8_t> placed(quillan::kImageHeaderOffset + 64, 0xFF);
        std::copy(data, data + size, placed.begin() + quillan::kImageHeaderOffset);
        quillan::print_saved_image_header(out, std::span(placed).first(quillan::kImageHeaderOffset + size));
    }
    (void)quillan::check_flash_image_size(image.size());
    for (std::size_t from = 0; from <= image.size();) {
        auto found = quillan::find_dword_from(image, "AutoFormat", from);
        if (!found) break;
        from = found->value_at + 4;
    }
    quillan::enable_auto_format(image, out, err);
    return 0;
}
