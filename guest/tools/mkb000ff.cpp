// mkb000ff: wraps raw ARM binaries as a B000FF Windows CE image that the
// emulator (and the machine's own bootloader tools) can load.
//
//   mkb000ff [--launch ADDR] [--record-size BYTES] -o OUT FILE@ADDR [FILE@ADDR ...]

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "b000ff_writer.h"

namespace {

// Goes to standard output for --help and to standard error after a usage mistake. The default
// record size quoted here has to match ImageLayout::max_record.
constexpr std::string_view kUsage =
    "usage: mkb000ff [--launch ADDR] [--record-size BYTES] -o OUT FILE@ADDR [FILE@ADDR ...]\n"
    "  wraps each FILE, to be loaded at ADDR, as one B000FF image OUT.\n"
    "  --launch ADDR        where the loader jumps (default: the first file's ADDR)\n"
    "  --record-size BYTES  most data bytes per record (default 65536)\n"
    "  numbers are decimal, or hexadecimal with a 0x prefix\n";

// Takes the whole text or nothing: "0x10" gives 16 and "010" gives 10, while "12k", "-1", an empty
// string and 4294967296 are refused. A bare "0x" is too short to count as a prefix, so it is read
// as decimal and stops at the x.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Reads errno, so call it before any other library call can change it. The fallback text serves
// failures that left errno at 0.
std::string system_error_text() { return errno != 0 ? std::strerror(errno) : "input/output error"; }

// The file's bytes, or the reason it cannot be read.
std::variant<std::vector<std::uint8_t>, std::string> read_file(const std::string& path) {
    // Cleared so that a value left by an earlier call can't be reported as the reason.
    errno = 0;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return system_error_text();
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart. The
    // reason is taken before fclose, which may overwrite errno.
    const bool failed = std::ferror(file) != 0;
    const std::string reason = failed ? system_error_text() : std::string();
    std::fclose(file);
    if (failed) return reason;
    return bytes;
}

// Exit status 1 is for work that failed, 2 (below) for a command line that can't be used.
int fail(std::string_view message) {
    std::cerr << "mkb000ff: " << message << "\n";
    return 1;
}

int usage_error(std::string_view message) {
    std::cerr << "mkb000ff: " << message << "\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    guest::ImageLayout layout;
    // Stays empty unless --launch is given, so the default can wait until the inputs are known.
    std::optional<std::uint32_t> launch;
    std::string output;
    std::vector<std::string> inputs;

    // Options and inputs may come in any order, and a repeated option keeps its last value. Each
    // ++i consumes the option's value, even one that starts with a dash.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "-o") {
            if (!has_value) return usage_error("-o needs a path");
            output = argv[++i];
        } else if (arg == "--launch") {
            if (!has_value) return usage_error("--launch needs an address");
            launch = parse_u32(argv[++i]);
            if (!launch) return usage_error(std::string("bad launch address: ") + argv[i]);
        } else if (arg == "--record-size") {
            if (!has_value) return usage_error("--record-size needs a number of bytes");
            const auto size = parse_u32(argv[++i]);
            if (!size || *size == 0) return usage_error(std::string("bad record size: ") + argv[i]);
            layout.max_record = *size;
        } else if (arg.starts_with("-")) {
            return usage_error(std::string("unknown option ") + std::string(arg));
        } else {
            inputs.emplace_back(arg);
        }
    }
    if (output.empty()) return usage_error("no output file (-o OUT)");
    if (inputs.empty()) return usage_error("no input files");

    for (const std::string& input : inputs) {
        const auto at = input.rfind('@');
        if (at == std::string::npos) return usage_error("input " + input + " has no load address (FILE@ADDR)");
        const std::string path = input.substr(0, at);
        const auto address = parse_u32(std::string_view(input).substr(at + 1));
        if (!address) return usage_error("bad load address in " + input);
        auto bytes = read_file(path);
        if (auto* reason = std::get_if<std::string>(&bytes)) return fail("cannot read " + path + ": " + *reason);
        // The path becomes the segment's name, which the writer's messages quote.
        layout.segments.push_back({*address, std::move(std::get<std::vector<std::uint8_t>>(bytes)), path});
    }
    // The first file on the command line, not the one at the lowest address. There is at least one
    // segment, since an empty input list has already returned.
    layout.launch = launch.value_or(layout.segments.front().address);

    auto image = guest::build_b000ff(layout);
    if (auto* message = std::get_if<std::string>(&image)) return fail(*message);
    const auto& bytes = std::get<std::vector<std::uint8_t>>(image);

    // Write beside the target and rename, so a failed run never leaves half an image.
    const std::string temporary = output + ".part";
    {
        errno = 0;
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        // Closing flushes the buffered bytes, so a full disk may show up just here; test the
        // stream after it, not before.
        out.close();
        if (!out) {
            // Saved before std::remove, which may change errno.
            const std::string reason = system_error_text();
            std::remove(temporary.c_str());
            return fail("cannot write " + output + ": " + reason);
        }
    }
    // The temporary file lies in the target's directory, so the rename needn't cross file systems.
    // Until it succeeds, an existing output file keeps its old content.
    if (std::rename(temporary.c_str(), output.c_str()) != 0) {
        const std::string reason = system_error_text();
        std::remove(temporary.c_str());
        return fail("cannot write " + output + ": " + reason);
    }
    return 0;
}
