#include "hostkey.h"

#include <cstdio>

namespace app {

std::string function_key_spoken_name(std::uint32_t code) {
    switch (code) {
    case 20: return "Caps Lock";
    case 91: return "the left Windows key";
    case 92: return "the right Windows key";
    case 121: return "F10";
    case 123: return "F12";
    case 160: return "left shift";
    case 161: return "right shift";
    case 165: return "right Alt";
    default: break;
    }
    if (code >= 115 && code <= 120) return std::string(1, 'F') += std::to_string(code - 111);
    char text[24];
    std::snprintf(text, sizeof text, "key 0x%02x", code);
    return text;
}

std::string greeting_text() {
    std::string text =
        "Mirlet ready. Keyboard released. F 11 with G to capture it, R to reset, Q to quit. FUNCTION is ";
    text += function_key_spoken_name(FUNCTION_KEY);
    text += '.';
    return text;
}

}  // namespace app
