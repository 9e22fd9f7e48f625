#pragma once
// Booting the stock Linux 6.1 kernel for the PXA27x (shared/linux-pxa27x beside the source
// tree) through mirlet, as the Linux tests do: the init script is answered at its question
// and the run is ended with Ctrl-C once the script has said it is done (after that the kernel
// only halts), with compiled code or with every step interpreted.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace testing_support {

inline std::filesystem::path linux_image() {
    return std::filesystem::path(MIRLET_SOURCE_DIR).parent_path() / "shared" / "linux-pxa27x" / "linux.bin";
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Ctrl-C once the script has said it is done.
inline void interrupt_when_done(pid_t pid, const std::filesystem::path& out, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (contains(slurp(out), "LT: done")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGINT);
}

// The boot in `dir`, with the devices `extra` names; the cycle budget is far more than the
// boot needs and only a safety net.
inline Finished boot_linux(const std::filesystem::path& dir, const std::vector<std::string>& extra, bool compiled) {
    std::vector<std::string> args{linux_image().string(), "--free-run", "--no-status", "--mute",        "--cycles",
                                  "4000000000",           "--input",    "pxa27x\r",    "--input-after", "LT: ask"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (!compiled) args.push_back("--no-compile");
    const auto limit = std::chrono::seconds(900);
    return run_mirlet(
        args, dir, [&](pid_t pid) { interrupt_when_done(pid, dir / "stdout.txt", limit); }, limit);
}

// The md5sum line (without its line end) of the first `bytes` bytes of a file, as the init
// script prints it.
inline std::string md5_of_start(const std::filesystem::path& path, std::size_t bytes) {
    const std::string command = "head -c " + std::to_string(bytes) + " '" + path.string() + "' | md5sum";
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
        ::pclose(pipe);
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Names the two runs of a test instantiated over testing::Values(true, false).
inline std::string engine_name(const testing::TestParamInfo<bool>& info) {
    return info.param ? "Compiled" : "Interpreted";
}

}  // namespace testing_support
