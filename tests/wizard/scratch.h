/*
 * Gives a test its own folder for the lifetime of a Scratch object, and moves whole files between
 * disk and memory. The writers replace earlier contents, and a file that cannot be opened reads as
 * an empty string.
 */
#pragma once
// A scratch folder removed at the end of the test, and small file helpers.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace wizard_test {

struct Scratch {
    std::filesystem::path path;
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirlet-wizard-XXXXXX").string();
        // mkdtemp fills in the X's inside pattern itself, so the buffer must be writable, and
        // creates the folder too.
        path = mkdtemp(pattern.data());
    }
    ~Scratch() {
        std::error_code error;
        // Passing an error_code keeps a failed delete from throwing out of the destructor.
        std::filesystem::remove_all(path, error);
    }
};

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace wizard_test
