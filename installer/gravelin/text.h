// Text helpers shared by the installer, its host layer and the packager.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gravelin {

// Windows-1252, the device's ANSI code page, to and from wide text.
std::wstring from_cp1252(std::string_view text);
std::optional<std::string> to_cp1252(std::wstring_view text);

std::string to_utf8(std::wstring_view text);
// Invalid sequences become U+FFFD.
std::wstring from_utf8(std::string_view text);

// Case folding as the device's file system does it for Latin letters.
wchar_t fold_case(wchar_t c);
bool equals_ignoring_case(std::wstring_view a, std::wstring_view b);
bool starts_with_ignoring_case(std::wstring_view text, std::wstring_view prefix);

bool is_path_separator(wchar_t c);
// The last component of a device path ("\Flash Disk\a.txt" -> "a.txt").
std::wstring last_component(std::wstring_view path);

}  // namespace gravelin
