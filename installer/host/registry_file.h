// A registry kept in a text file in the layout of a .reg export, so it can be read
// and edited by hand. Values other than DWORDs are kept as written.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "gravelin/platform.h"

namespace gravelin {

class RegistryFile {
public:
    explicit RegistryFile(std::filesystem::path file);

    bool create_key(const std::wstring& key);
    bool set_dword(const std::wstring& key, const std::wstring& name, u32 value);
    std::optional<u32> dword(const std::wstring& key, const std::wstring& name) const;

private:
    struct Key {
        std::string name;                           // as first written
        std::map<std::string, std::string> values;  // name -> data as in the file
    };
    void load();
    bool save() const;
    Key& key_entry(const std::wstring& key);
    const Key* find_key(const std::wstring& key) const;

    std::filesystem::path file_;
    std::map<std::wstring, Key> keys_;  // by folded full key path
};

}  // namespace gravelin
