#pragma once
// Runs the built `mirlet` program as a child process, the way a user or the setup wizard does,
// and collects what it printed and how it ended.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

inline std::string mirlet_path() { return std::string(MIRLET_BINARY_DIR) + "/app/mirlet"; }
inline std::string guest_image(const std::string& name) {
    return std::string(MIRLET_BINARY_DIR) + "/guest/" + name + ".bin";
}

struct Finished {
    int status = -1;  // exit status, or -1 when killed by a signal
    std::string out;
    std::string err;
};

inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A scratch folder removed at the end of the test.
struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mirlet-test-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~ScratchDir() {
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
};

// Starts mirlet with `args` in `cwd`; `while_running` is called with the child's pid once it
// has started; the child is killed if it outlives `limit`.
inline Finished run_mirlet(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                           std::function<void(pid_t)> while_running = {},
                           std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto out_path = cwd / "stdout.txt";
    const auto err_path = cwd / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<std::string> argv_text{mirlet_path()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    Finished result;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return result;
    posix_spawn_file_actions_destroy(&actions);
    if (while_running) while_running(pid);

    const auto deadline = std::chrono::steady_clock::now() + limit;
    int wait_status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &wait_status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &wait_status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.out = slurp(out_path);
    result.err = slurp(err_path);
    return result;
}

// The report's real-time clock starts from the host's time of day, which may have moved on
// by a second between two runs that are otherwise the same.
inline std::string without_clock(const std::string& out) {
    const std::string line = "\nreal-time clock: counter now ";
    const std::size_t at = out.find(line);
    if (at == std::string::npos) return out;
    const std::size_t digits = at + line.size();
    return out.substr(0, digits) + "N" + out.substr(out.find('\n', digits));
}

// Waits until `path` exists, or with `present` false until it is gone (or the time runs out).
inline bool wait_for_file(const std::filesystem::path& path, std::chrono::seconds limit, bool present = true) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(path) == present) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace testing_support
