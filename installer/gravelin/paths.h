// Device folders the installer knows by name.
#pragma once

namespace gravelin {

constexpr const wchar_t* flash_disk = L"\\Flash Disk";
constexpr const wchar_t* flash_disk_folder = L"\\Flash Disk\\";
constexpr const wchar_t* windows_folder = L"\\Windows\\";
// The folder whose files are always left read-only.
constexpr const wchar_t* flash_disk_windows_folder = L"\\Flash Disk\\Windows\\";
// The device's application, installed last so a failure leaves the old one running.
constexpr const wchar_t* application_executable = L"\\Flash Disk\\quenrix.exe";
constexpr const wchar_t* application_name = L"quenrix.exe";
constexpr const wchar_t* system_application = L"\\Windows\\Quenrix.exe";

}  // namespace gravelin
