#include "pack/pack_cli.h"

#include <sys/stat.h>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "gravelin/text.h"
#include "host/host_platform.h"
#include "pack/package_writer.h"

namespace gravelin {

namespace {

namespace fs = std::filesystem;

// Printed only when the argument stage fails; errors while packing show just their message.
constexpr const char* usage =
    "usage: gravelin_pack --installer EXE --output FILE --title TEXT\n"
    "                     [--start-caption TEXT] [--finish-caption TEXT] [--no-reset-required]\n"
    "                     --file SOURCE DESTINATION [file options] [--file ...]\n"
    "file options: --stored --read-only --kinds LIST (e.g. 1,3) --kind-1-only --only-new\n"
    "              --needs-quenrix --run-and-delete --withheld --released --no-checksum\n"
    "              --flags HEX (more record bits) --time FILETIME (default: the source's)\n";

// Carries a message from the helpers up to pack_cli, which adds the program name.
struct PackError {
    std::string message;
};

std::vector<u8> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw PackError{"cannot read " + path};
    // The parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw PackError{"cannot read " + path};
    return bytes;
}

// Device texts are 8-bit Windows-1252; the command line is UTF-8.
std::string device_text(const std::string& utf8, const char* what) {
    auto text = to_cp1252(from_utf8(utf8));
    if (!text) throw PackError{std::string(what) + " \"" + utf8 + "\" has characters the device cannot show"};
    return *text;
}

// Accepts the text only if all of it is a number in the given base that fits 64 bits.
u64 parse_number(const std::string& text, int base, const char* what) {
    std::string digits = text;
    // std::from_chars does not take a 0x prefix, so it is removed first: "0x1F" is parsed as "1F"
    // and gives 31.
    if (base == 16 && (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0)) digits.erase(0, 2);
    u64 value = 0;
    auto [end, problem] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // std::from_chars stops quietly at the first character that is not a digit, so comparing end
    // with the end of the text is what rejects "12x". Overflow shows up in problem.
    if (digits.empty() || problem != std::errc() || end != digits.data() + digits.size())
        throw PackError{std::string("bad ") + what + " \"" + text + "\""};
    return value;
}

u32 parse_kinds(const std::string& list) {
    u32 flags = 0;
    std::size_t start = 0;
    // The test is <= so that a trailing comma still yields an empty item, which parse_number
    // rejects. For "1,3" the items are "1" and "3", and their flags are combined; for "1," start
    // reaches 2, the list's length, and the empty item raises an error.
    while (start <= list.size()) {
        std::size_t comma = list.find(',', start);
        std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        u64 kind = parse_number(item, 10, "machine kind");
        if (kind < 1 || kind > 4) throw PackError{"machine kinds are 1 to 4"};
        flags |= kind_flag(static_cast<int>(kind));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return flags;
}

FileTime source_time(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw PackError{"cannot read " + path};
    return filetime_from_unix_ns(static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec);
}

void write_output(const std::string& path, const std::vector<u8>& bytes, const std::string& installer) {
    // Sits beside the output, so the rename stays within one directory and an existing output is
    // not touched until the new bytes are written.
    fs::path temporary = path + ".partial";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out.flush()) throw PackError{"cannot write " + temporary.string()};
    }
    std::error_code error;
    // Copies the installer's permission bits, execute bits included, which a file newly created by
    // a stream would lack.
    fs::permissions(temporary, fs::status(installer, error).permissions(), error);
    fs::rename(temporary, path, error);
    if (error) throw PackError{"cannot write " + path + ": " + error.message()};
}

}  // namespace

int pack_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::string installer, output;
    PackagePlan plan;
    bool have_title = false;
    try {
        auto value = [&](std::size_t& i) -> const std::string& {
            if (i + 1 >= args.size()) throw PackError{"missing value after " + args[i]};
            return args[++i];
        };
        auto current = [&](const std::string& option) -> PackFile& {
            if (plan.files.empty()) throw PackError{option + " must follow a --file"};
            return plan.files.back();
        };
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (arg == "--installer") installer = value(i);
            else if (arg == "--output") output = value(i);
            else if (arg == "--title") {
                plan.title = device_text(value(i), "the title");
                have_title = true;
            } else if (arg == "--start-caption") plan.start_caption = device_text(value(i), "the start caption");
            else if (arg == "--finish-caption") plan.finish_caption = device_text(value(i), "the finish caption");
            else if (arg == "--no-reset-required") plan.no_reset_required = true;
            else if (arg == "--file") {
                std::string source = value(i);
                PackFile file;
                file.destination = device_text(value(i), "the destination");
                file.contents = read_file(source);
                file.time = source_time(source);
                plan.files.push_back(std::move(file));
            } else if (arg == "--stored") current(arg).stored = true;
            else if (arg == "--no-checksum") current(arg).checksum = false;
            else if (arg == "--read-only") current(arg).flags |= record_flag::read_only;
            else if (arg == "--kind-1-only") current(arg).flags |= record_flag::only_kind_1;
            else if (arg == "--only-new") current(arg).flags |= record_flag::only_new_or_matching_windows_copy;
            else if (arg == "--needs-quenrix") current(arg).flags |= record_flag::needs_known_quenrix;
            else if (arg == "--run-and-delete") current(arg).flags |= record_flag::run_and_delete;
            else if (arg == "--withheld") current(arg).flags |= record_flag::withheld;
            else if (arg == "--released") current(arg).flags |= record_flag::released;
            else if (arg == "--kinds") current(arg).flags |= parse_kinds(value(i));
            else if (arg == "--flags") {
                u64 bits = parse_number(value(i), 16, "flags");
                if (bits > 0xFFFFFFFF) throw PackError{"flags are 32 bits"};
                current(arg).flags |= static_cast<u32>(bits);
            } else if (arg == "--time") current(arg).time = parse_number(value(i), 10, "time");
            else throw PackError{"unknown option " + arg};
        }
        if (installer.empty() || output.empty() || !have_title)
            throw PackError{"--installer, --output and --title are required"};
        if (plan.files.empty()) throw PackError{"at least one --file is required"};
    } catch (const PackError& problem) {
        err << "gravelin_pack: " << problem.message << '\n' << usage;
        return 2;
    }
    try {
        std::string problem;
        auto packed = append_package(read_file(installer), plan, problem);
        if (!packed) throw PackError{problem};
        write_output(output, *packed, installer);
        out << "packed " << plan.files.size() << " files into " << output << '\n';
        return 0;
    } catch (const PackError& problem) {
        err << "gravelin_pack: " << problem.message << '\n';
        return 1;
    }
}

}  // namespace gravelin
