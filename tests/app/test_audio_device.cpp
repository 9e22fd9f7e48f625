// Every mirlet that test_app starts plays into a silent ALSA device of its own instead of the
// host's sound card: runs sound the same on a desktop and on a build machine without one, and
// nothing is heard while the tests run. Likewise its speech goes to no speech service unless a
// test starts one: a desktop's own Speech Dispatcher is never reached (nor started). A test
// that wants another device or service sets the variable for its own run.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The configuration file, removed when the test program ends.
struct SilentDevice {
    std::filesystem::path config;

    SilentDevice() {
        if (std::getenv("ALSA_CONFIG_PATH")) return;
        config = std::filesystem::temp_directory_path() / ("mirlet-test-alsa-" + std::to_string(::getpid()) + ".conf");
        std::ofstream(config) << "pcm.!default { type null }\n";
        ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
        if (!std::getenv("SPEECHD_ADDRESS")) {
            const auto nowhere = std::filesystem::temp_directory_path() /
                                 ("mirlet-test-no-speech-" + std::to_string(::getpid())) / "socket";
            ::setenv("SPEECHD_ADDRESS", ("unix_socket:" + nowhere.string()).c_str(), 1);
        }
    }
    ~SilentDevice() {
        std::error_code error;
        if (!config.empty()) std::filesystem::remove(config, error);
    }
};

const SilentDevice silent_device;

}  // namespace
