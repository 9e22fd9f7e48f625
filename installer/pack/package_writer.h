// Building the package that gravelin_pack appends to the installer's executable.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gravelin/package.h"

namespace gravelin {

struct PackFile {
    std::string destination;  // full device path, 8-bit text
    std::vector<u8> contents;
    FileTime time = 0;
    u32 flags = 0;         // condition and attribute bits; stored and checksum are set here
    bool stored = false;   // keep the bytes as they are instead of compressing them
    bool checksum = true;  // record the byte sum so the installer can verify the copy
};

struct PackagePlan {
    std::string title;
    std::optional<std::string> start_caption;
    std::optional<std::string> finish_caption;
    bool no_reset_required = false;
    std::vector<PackFile> files;
};

// One record: header, name and data exactly as they sit in the package.
std::vector<u8> encode_record(const RecordHeader& header, const std::string& name, const std::vector<u8>& data);

std::vector<u8> deflate_bytes(const std::vector<u8>& data);

// The package's records, or a one-line reason in error.
std::optional<std::vector<u8>> build_package(const PackagePlan& plan, std::string& error);

// How many copies of the record magic the bytes hold.
std::size_t count_magic(const std::vector<u8>& bytes);

// The installer with the package appended, or a one-line reason in error. The
// executable must hold the magic exactly once: its own copy, which the installer skips.
std::optional<std::vector<u8>> append_package(const std::vector<u8>& executable, const PackagePlan& plan,
                                              std::string& error);

}  // namespace gravelin
