/*
 * Holds registry keys in a map that mirrors a text file. The constructor parses the file once;
 * after that, lookups use the map alone, while create_key and set_dword change the map first and
 * then write the whole file anew through save. Lines that load does not recognise never enter the
 * map, so the next save leaves them out.
 */
#include "host/registry_file.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "gravelin/text.h"

namespace gravelin {

namespace {

// Stands before every key in the file but not in the map: load strips it where present and save
// puts it back.
constexpr const char* root_key = "HKEY_LOCAL_MACHINE\\";

std::wstring folded(std::wstring_view text) {
    std::wstring out;
    for (wchar_t c : text) out.push_back(fold_case(c));
    return out;
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// Reads "name"=data; returns false for anything else.
bool parse_value(const std::string& line, std::string& name, std::string& data) {
    if (line.empty() || line[0] != '"') return false;
    name.clear();
    std::size_t i = 1;
    for (; i < line.size() && line[i] != '"'; ++i) {
        // Undoes quoted(): a backslash is dropped and the character after it taken as it is, so an
        // escaped quote does not end the name.
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        name.push_back(line[i]);
    }
    // Without a closing quote i equals line.size(), so this test rejects that case too. The data
    // after the equals sign may be empty.
    if (i + 1 >= line.size() || line[i + 1] != '=') return false;
    data = line.substr(i + 2);
    return true;
}

}  // namespace

RegistryFile::RegistryFile(std::filesystem::path file) : file_(std::move(file)) { load(); }

void RegistryFile::load() {
    std::ifstream in(file_, std::ios::binary);
    std::string line;
    Key* current = nullptr;
    while (std::getline(in, line)) {
        // The stream is binary, so a file with CRLF line ends keeps the '\r', which would hide the
        // closing bracket from the next test.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
            std::string name = line.substr(1, line.size() - 2);
            if (name.rfind(root_key, 0) == 0) name.erase(0, std::string(root_key).size());
            // The pointer stays valid while more keys are added, because std::map does not move
            // its elements.
            current = &key_entry(from_utf8(name));
            continue;
        }
        std::string value_name, data;
        if (current && parse_value(line, value_name, data)) current->values[value_name] = data;
    }
}

bool RegistryFile::save() const {
    std::ostringstream out;
    out << "Windows Registry Editor Version 5.00\n";
    for (const auto& [folded_name, key] : keys_) {
        out << "\n[" << root_key << key.name << "]\n";
        for (const auto& [name, data] : key.values) out << quoted(name) << '=' << data << '\n';
    }
    std::filesystem::path temporary = file_;
    temporary += ".new";
    {
        // Writing to a side file first keeps the previous file whole if this fails. The block
        // closes the stream before the rename.
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file.flush()) return false;
    }
    std::error_code error;
    std::filesystem::rename(temporary, file_, error);
    return !error;
}

RegistryFile::Key& RegistryFile::key_entry(const std::wstring& key) {
    auto [entry, added] = keys_.try_emplace(folded(key));
    // Only the first spelling is stored: after "Software\App", a call with "SOFTWARE\app" finds
    // the same entry and leaves its name alone.
    if (added) entry->second.name = to_utf8(key);
    return entry->second;
}

const RegistryFile::Key* RegistryFile::find_key(const std::wstring& key) const {
    auto entry = keys_.find(folded(key));
    return entry == keys_.end() ? nullptr : &entry->second;
}

bool RegistryFile::create_key(const std::wstring& key) {
    key_entry(key);
    return save();
}

bool RegistryFile::set_dword(const std::wstring& key, const std::wstring& name, u32 value) {
    char data[32];
    // Eight hex digits, zero-padded: 26 becomes dword:0000001a, which dword() reads back from
    // offset 6, just past the prefix.
    std::snprintf(data, sizeof data, "dword:%08x", value);
    key_entry(key).values[to_utf8(name)] = data;
    return save();
}

std::optional<u32> RegistryFile::dword(const std::wstring& key, const std::wstring& name) const {
    const Key* entry = find_key(key);
    if (!entry) return std::nullopt;
    auto value = entry->values.find(to_utf8(name));
    if (value == entry->values.end() || value->second.rfind("dword:", 0) != 0) return std::nullopt;
    try {
        return static_cast<u32>(std::stoul(value->second.substr(6), nullptr, 16));
    } catch (const std::exception&) {
        return std::nullopt;  // edited by hand into something else
    }
}

}  // namespace gravelin
