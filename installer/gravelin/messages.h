// The installer's messages: its string table in English, French and German, the
// choice of language and the filling of "%Esc" and "%s".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gravelin/platform.h"

namespace gravelin {

// English ids; French texts sit at id + 1000, German at id + 2000.
namespace text_id {
constexpr unsigned welcome = 1;
constexpr unsigned start_prompt = 2;
constexpr unsigned load_failed = 3;
constexpr unsigned title_only = 5;
constexpr unsigned installation_complete = 6;
constexpr unsigned warning = 7;
constexpr unsigned reset_braille = 9;
constexpr unsigned existing_is_newer = 10;
constexpr unsigned could_not_install = 11;
constexpr unsigned reset_qwerty = 12;
constexpr unsigned escape_braille = 13;
constexpr unsigned escape_qwerty = 14;
constexpr unsigned activesync_next = 15;
constexpr unsigned not_enough_space = 16;
constexpr unsigned press_reset = 17;
constexpr unsigned press_enter = 18;
}  // namespace text_id

constexpr unsigned french_offset = 1000;
constexpr unsigned german_offset = 2000;

// The program's own string table, as its resources hold it.
std::optional<std::wstring> program_string(unsigned id);

// Offset of the table used on a device with this default language.
unsigned language_offset(LangId language);

// Kinds 2 and 4 have a QWERTY keyboard, 1 and 3 a braille keyboard.
bool has_qwerty_keyboard(int machine_kind);

// Replaces the first "%Esc" with the escape key's name, then the first "%s" with the
// argument. Nothing else in the text is interpreted: package texts are not formats.
std::wstring fill_message(std::wstring_view text, std::wstring_view escape_name, std::wstring_view argument);

}  // namespace gravelin
