// The installer's main sequence: confirm, check space, install with the busy sound,
// run the helper programs, record the result in the registry and say how to go on.
#pragma once

#include <string>
#include <string_view>

#include "gravelin/platform.h"

namespace gravelin {

constexpr int status_done = 0;
constexpr int status_load_failed = -9;
constexpr int status_not_enough_space = -10;

constexpr const wchar_t* registry_key = L"SOFTWARE\\ZiruRaror Installer";
constexpr const wchar_t* registry_installed = L"Installed";
constexpr const wchar_t* registry_no_reset_required = L"NoResetRequired";

struct Modes {
    bool silent = false;  // no message boxes, newer files overwritten
    bool remote = false;  // last step of a desktop-driven ActiveSync installation
};

Modes read_modes(std::wstring_view command_line);

// Runs the whole installation and returns the program's exit status.
int run_installer(Platform& platform, std::wstring_view command_line);

}  // namespace gravelin
