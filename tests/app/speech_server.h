#pragma once
// A real Speech Dispatcher for the tests that speak: started in a scratch folder with only
// the dummy output module (so nothing is heard), listening on its own socket, logging every
// message it is given. `said` tells whether a line has reached it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/process.h"
#include "app/scoped_env.h"

namespace testing_support {

inline bool speech_dispatcher_installed() { return std::filesystem::exists("/usr/bin/speech-dispatcher"); }

class SpeechServer {
public:
    SpeechServer() {
        const auto config = dir_.path / "config";
        std::filesystem::create_directories(config);
        std::filesystem::create_directories(dir_.path / "log");
        std::ofstream(config / "speechd.conf") << "AddModule \"dummy\" \"sd_dummy\" \"\"\n"
                                                  "DefaultModule dummy\n"
                                                  "AudioOutputMethod \"alsa\"\n";
        socket_ = dir_.path / "socket";
        std::vector<std::string> args{"/usr/bin/speech-dispatcher",
                                      "--run-single",
                                      "--communication-method",
                                      "unix_socket",
                                      "--socket-path",
                                      socket_.string(),
                                      "--config-dir",
                                      config.string(),
                                      "--log-dir",
                                      (dir_.path / "log").string(),
                                      "--log-level",
                                      "5",
                                      "--pid-file",
                                      (dir_.path / "pid").string(),
                                      "--timeout",
                                      "60"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (dir_.path / "server.out").c_str(), O_WRONLY | O_CREAT, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (dir_.path / "server.err").c_str(), O_WRONLY | O_CREAT, 0644);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pid_ != 0 && !std::filesystem::exists(socket_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~SpeechServer() {
        if (pid_ == 0) return;
        // Asked to end, and made to if it has not within a few seconds, so a server stuck in
        // its shutdown never holds the test.
        kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    SpeechServer(const SpeechServer&) = delete;
    SpeechServer& operator=(const SpeechServer&) = delete;

    bool listening() const { return pid_ != 0 && std::filesystem::exists(socket_); }
    // The address a client is given in SPEECHD_ADDRESS.
    std::string address() const { return "unix_socket:" + socket_.string(); }
    std::string log() const { return slurp(dir_.path / "log" / "speech-dispatcher.log"); }

    // Waits up to a few seconds for `line` to arrive as a message of its own.
    bool said(const std::string& line) const {
        const std::string queued = "Queueing message |" + line + "|";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            if (log().find(queued) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

private:
    ScratchDir dir_;
    std::filesystem::path socket_;
    pid_t pid_ = 0;
};

}  // namespace testing_support
