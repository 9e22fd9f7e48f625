// The B000FF reader: any bytes given as a bootloader or kernel file.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "ce_image/ceromfs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = ce_image::parse(std::span(data, size));
    if (const auto* image = std::get_if<ce_image::CeImage>(&parsed)) (void)ce_image::summary(*image, "fuzz.bin");
    else (void)std::get<ce_image::Error>(parsed).message();
    return 0;
}
