// A stand-in for the emulator, for the setup wizard's tests. It takes the emulator's command line
// and plays a machine's first start through the same files: it writes the status file with its
// "guest_seconds" line, speaks by writing WAV files into the utterance folder, takes what it is
// typed from the keys file (deleting it), stops cleanly when the stop file appears (writing a
// card image whose root holds GENERAL), and can be told to hang or crash.
//
// What it does is read from "fake.conf" in the folder of the status file, lines of `name value`:
//   speak N        utterances to make, one at the start and one after each Enter (default 1)
//   seconds S      length of each utterance (default 1)
//   first S        length of the first one (default: seconds)
//   pause S        wall-clock seconds the machine thinks after an answer before it speaks again
//                  (default 0)
//   unprompted     speak all N at once without waiting for answers
//   exit_after N   exit with status 3 after N utterances
//   crash_after N  abort after N utterances
//   hang           never write machine time or speech, and ignore the stop file
//   hang_after N   the same from the moment it has made N utterances: a machine that froze
//   ignore_stop    ignore the stop file
//   no_general     leave the card without GENERAL
//   chatter N      first write N MiB to standard output and as much to standard error, which
//                  blocks for good if nobody reads them
// It appends what it was asked ("args" and "argc" lines) and typed to "fake.log" beside it.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> options;

std::string option(const std::string& name, const std::string& otherwise) {
    const auto found = options.find(name);
    return found == options.end() ? otherwise : found->second;
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    const fs::path part = path.string() + ".tmp";
    {
        std::ofstream file(part, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    fs::rename(part, path);
}

// A WAV header of 8 kHz 16-bit mono with `seconds` of silence declared.
void speak(const fs::path& folder, int index, double seconds) {
    std::vector<std::uint8_t> wav(44, 0);
    const std::uint32_t byte_rate = 16000;
    std::memcpy(&wav[0], "RIFF", 4);
    std::memcpy(&wav[8], "WAVEfmt ", 8);
    put32(wav, 16, 16);
    wav[20] = 1;
    wav[22] = 1;
    put32(wav, 24, 8000);
    put32(wav, 28, byte_rate);
    wav[32] = 2;
    wav[34] = 16;
    std::memcpy(&wav[36], "data", 4);
    put32(wav, 40, static_cast<std::uint32_t>(seconds * byte_rate));
    char name[32];
    std::snprintf(name, sizeof name, "utterance-%04d.wav", index);
    write_bytes(folder / name, wav);
}

// A card with one primary FAT16 volume whose root holds GENERAL (or nothing).
void write_card(const fs::path& path, bool with_general) {
    std::vector<std::uint8_t> card(64 * 1024, 0);
    card[510] = 0x55;
    card[511] = 0xAA;
    card[446 + 4] = 0x06;
    put32(card, 446 + 8, 8);
    const std::size_t boot = 8 * 512;
    card[boot + 510] = 0x55;
    card[boot + 511] = 0xAA;
    card[boot + 12] = 2;  // 512 bytes per sector
    card[boot + 13] = 1;
    card[boot + 14] = 1;
    card[boot + 16] = 1;
    card[boot + 17] = 16;  // root entries
    card[boot + 22] = 1;   // sectors per FAT
    if (with_general) {
        const std::size_t root = boot + 2 * 512;
        std::memcpy(&card[root], "GENERAL    ", 11);
        card[root + 11] = 0x10;
    }
    write_bytes(path, card);
}

void log(const fs::path& path, const std::string& line) {
    std::ofstream file(path, std::ios::app);
    file << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 2; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--flash" || name == "--mute") continue;
        if (i + 1 < argc) args[name] = argv[++i];
    }
    const fs::path status = args["--status"];
    const fs::path keys = args["--keys-from"];
    const fs::path speech = args["--utterances"];
    const fs::path card = args["--sd-card"];
    const fs::path stop = status.string() + ".stop";
    const fs::path folder = status.parent_path();
    {
        std::ifstream conf(folder / "fake.conf");
        std::string line;
        while (std::getline(conf, line)) {
            std::istringstream fields(line);
            std::string name, value;
            fields >> name >> value;
            if (!name.empty()) options[name] = value;
        }
    }
    const fs::path log_path = folder / "fake.log";
    std::string command_line;
    for (int i = 1; i < argc; ++i) command_line += std::string(i > 1 ? " " : "") + argv[i];
    log(log_path, "args " + command_line);
    log(log_path, "argc " + std::to_string(argc));
    {
        const std::string mebibyte(1 << 20, 'x');
        for (int i = std::stoi(option("chatter", "0")); i > 0; --i) {
            for (int fd : {1, 2})
                for (std::size_t done = 0; done < mebibyte.size();) {
                    const ssize_t wrote = ::write(fd, mebibyte.data() + done, mebibyte.size() - done);
                    if (wrote <= 0) return 4;
                    done += static_cast<std::size_t>(wrote);
                }
        }
    }
    {
        std::ofstream(args["--provision"]) << "flash";
        std::ofstream(args["--serial-eeprom"]) << "onewire";
    }

    const int utterances = std::stoi(option("speak", "1"));
    const double seconds = std::stod(option("seconds", "1"));
    const double first = std::stod(option("first", option("seconds", "1")));
    const bool unprompted = options.count("unprompted") != 0;
    const int exit_after = std::stoi(option("exit_after", "-1"));
    const int crash_after = std::stoi(option("crash_after", "-1"));
    const double pause = std::stod(option("pause", "0"));
    const int hang_after = std::stoi(option("hang_after", "-1"));
    bool hang = options.count("hang") != 0;
    const bool ignore_stop = options.count("ignore_stop") != 0;
    using Clock = std::chrono::steady_clock;
    Clock::time_point quiet_until = Clock::now();

    int spoken = 0;
    int owed = utterances > 0 ? 1 : 0;  // the start-up chime
    if (unprompted) owed = utterances;
    double guest = 0;
    for (;;) {
        if (!hang) {
            guest += 1;
            std::ofstream(status) << "pc 0x80000000\nguest_seconds " << guest << "\n";
        }
        while (!hang && owed > 0 && spoken < utterances && Clock::now() >= quiet_until) {
            speak(speech, spoken, spoken == 0 ? first : seconds);
            ++spoken;
            --owed;
            if (spoken == exit_after) return 3;
            if (spoken == crash_after) {
                // A crash on purpose leaves no core file in whatever folder the test runs in.
                const rlimit no_core{0, 0};
                ::setrlimit(RLIMIT_CORE, &no_core);
                std::abort();
            }
            hang = spoken == hang_after;
        }
        if (!hang && fs::exists(keys)) {
            std::ifstream file(keys, std::ios::binary);
            std::string typed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            file.close();
            fs::remove(keys);
            for (char c : typed) {
                if (c != '\n') continue;
                log(log_path, "enter");
                if (!unprompted) ++owed;
                quiet_until = Clock::now() +
                              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(pause));
            }
        }
        if (!hang && !ignore_stop && fs::exists(stop)) {
            write_card(card, options.count("no_general") == 0);
            log(log_path, "stopped");
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
