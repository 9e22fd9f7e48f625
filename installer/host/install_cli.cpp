/*
 * Turns command-line arguments into a HostConfig, runs the installer on a HostPlatform built from
 * it and returns its status. Problems in the arguments are thrown as UsageError by the helpers and
 * the parse loop, caught in one place and answered with the usage text and status 2. The platform
 * is built only after parsing succeeds, so a usage error leaves the root untouched.
 */
#include "host/install_cli.h"

#include <charconv>
#include <fstream>

#include "gravelin/installer.h"
#include "gravelin/text.h"
#include "host/host_platform.h"

namespace gravelin {

namespace {

constexpr const char* usage =
    "usage: gravelin_install --root DIR [--package FILE] [--registry FILE] [--answers FILE]\n"
    "                        [--kind 1-4] [--language en|fr|de] [--flash-size BYTES]\n"
    "                        [-- INSTALLER COMMAND LINE...]\n";

struct UsageError {
    std::string message;
};

bool parse_number(const std::string& text, u64& value) {
    // The end test refuses trailing characters, so "12x" fails though from_chars reads 12; a value
    // too large for u64 comes back as an error too.
    auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
    return problem == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::vector<BoxAnswer> read_answers(const std::string& file) {
    std::ifstream in(file);
    if (!in) throw UsageError{"cannot read the answers file " + file};
    std::vector<BoxAnswer> answers;
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        // Only trailing blanks have been cut, so " ok" with a leading space is refused, while
        // blank lines and lines starting with # use up no answer.
        std::wstring word = from_utf8(line);
        if (word.empty() || word[0] == L'#') continue;
        if (equals_ignoring_case(word, L"ok")) answers.push_back(BoxAnswer::ok);
        else if (equals_ignoring_case(word, L"cancel")) answers.push_back(BoxAnswer::cancel);
        else throw UsageError{"the answers file holds \"" + line + "\"; each line must be ok or cancel"};
    }
    return answers;
}

LangId parse_language(const std::string& text) {
    if (text == "en") return lang_english_us;
    if (text == "fr") return lang_french;
    if (text == "de") return lang_german;
    throw UsageError{"unknown language " + text + " (en, fr or de)"};
}

}  // namespace

int install_cli(const std::vector<std::string>& args, const std::string& own_executable, std::ostream& out,
                std::ostream& err) {
    HostConfig config;
    config.executable = own_executable;
    config.log = &out;
    std::string command_line;
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (arg == "--") {
                // Everything after -- goes to the installer, joined with single spaces. Argument
                // boundaries are lost: "a b" and "c" arrive as a b c.
                for (++i; i < args.size(); ++i) command_line += (command_line.empty() ? "" : " ") + args[i];
                break;
            }
            if (i + 1 >= args.size()) throw UsageError{"missing value after " + arg};
            // Each option takes exactly one value, so advancing here leaves the loop at the next
            // option. A repeated option overrides the earlier one.
            const std::string& value = args[++i];
            u64 number = 0;
            if (arg == "--root") config.root = value;
            else if (arg == "--package") config.executable = value;
            else if (arg == "--registry") config.registry_file = value;
            else if (arg == "--answers") config.answers = read_answers(value);
            else if (arg == "--kind") {
                if (!parse_number(value, number) || number < 1 || number > 4)
                    throw UsageError{"the machine kind must be 1, 2, 3 or 4"};
                config.machine_kind = static_cast<int>(number);
            } else if (arg == "--language") config.language = parse_language(value);
            else if (arg == "--flash-size") {
                if (!parse_number(value, number)) throw UsageError{"the flash size must be a number of bytes"};
                config.flash_capacity = number;
            } else throw UsageError{"unknown option " + arg};
        }
        if (config.root.empty()) throw UsageError{"--root is required"};
    } catch (const UsageError& problem) {
        err << "gravelin_install: " << problem.message << '\n' << usage;
        return 2;
    }
    if (config.registry_file.empty()) {
        // Beside the root, not inside it, so no package can overwrite it.
        config.registry_file = config.root.lexically_normal();
        // A trailing slash leaves the filename empty, and appending to that would put the file
        // inside the root: "/tmp/dev/" is cut to "/tmp/dev" and becomes "/tmp/dev.reg".
        if (!config.registry_file.has_filename()) config.registry_file = config.registry_file.parent_path();
        config.registry_file += ".reg";
    }
    HostPlatform platform(config);
    int status = run_installer(platform, from_utf8(command_line));
    out << "status: " << status << '\n';
    return status;
}

}  // namespace gravelin
