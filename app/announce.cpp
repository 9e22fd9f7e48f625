#include "announce.h"

#include <libspeechd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdlib>
#include <future>
#include <system_error>

#include "output.h"

namespace app {

bool SpeechLines::send(std::string line) {
    {
        std::lock_guard lock(mutex_);
        if (receiver_gone_) return false;
        lines_.push_back(std::move(line));
    }
    ready_.notify_one();
    return true;
}

std::optional<std::string> SpeechLines::receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !lines_.empty() || senders_gone_; });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

void SpeechLines::senders_gone() {
    {
        std::lock_guard lock(mutex_);
        senders_gone_ = true;
    }
    ready_.notify_all();
}

void SpeechLines::receiver_gone() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    lines_.clear();
}

Voice::Voice(std::shared_ptr<SpeechLines> lines) : sender_(std::make_shared<Sender>(std::move(lines))) {}

bool Voice::send(std::string line) const { return sender_->lines->send(std::move(line)); }

void say(const std::optional<Voice>& voice, std::string_view text) {
    std::string line = "[";
    line += text;
    line += "]\n";
    write_out(line);
    flush_out();
    if (voice) voice->send(std::string(text));
}

namespace {

// The host's speech service, reached through Speech Dispatcher.
class SystemVoice : public SpeechBackend {
public:
    explicit SystemVoice(SPDConnection* connection) : connection_(connection) {}
    ~SystemVoice() override { spd_close(connection_); }
    void speak(const std::string& text) override {
        // Stopping first is what makes each line interrupt the one before.
        spd_cancel(connection_);
        spd_say(connection_, SPD_TEXT, text.c_str());
    }

private:
    SPDConnection* connection_;
};

}  // namespace

ChosenBackend find_speech_backend() {
    // A screen reader's controller library is looked for next to the program only where the
    // screen reader exists: NVDA is a Windows program, so on this platform there is nothing
    // to find and the search goes straight to the system voice.
    char* error = nullptr;
#if defined(__SANITIZE_ADDRESS__)
    // Speech Dispatcher's client library loses a string of its own when a connection fails
    // (once a run); the leak checker of a sanitized build is not to count it as ours.
    const __lsan::ScopedDisabler library_allocations;
#endif
    SPDConnection* connection = spd_open2("mirlet", "announcer", nullptr, SPD_MODE_SINGLE, nullptr, 1, &error);
    if (!connection) {
        std::string text = error ? error : "the speech service did not answer";
        std::free(error);
        return {nullptr, "speech: nothing available (" + text + ")"};
    }
    std::free(error);
    return {std::make_unique<SystemVoice>(connection), "speech: the system voice (no NVDA found)"};
}

Announcer::Announcer(Finder find) {
    auto lines = std::make_shared<SpeechLines>();
    std::promise<std::string> reply;
    std::future<std::string> described = reply.get_future();
    std::promise<void> ended;
    ended_ = ended.get_future();
    try {
        thread_ = std::thread(
            [lines, find = std::move(find), reply = std::move(reply), ended = std::move(ended)]() mutable {
                {
                    ChosenBackend chosen = find();
                    reply.set_value(chosen.description);
                    // Without a backend the lines are still taken, and dropped.
                    while (std::optional<std::string> line = lines->receive()) {
                        if (chosen.backend) chosen.backend->speak(*line);
                    }
                    lines->receiver_gone();
                }
                ended.set_value();
            });
    } catch (const std::system_error& error) {
        write_err(std::string("mirlet: cannot start the speech announcer: ") + error.what() + "\n");
        std::exit(1);
    }
    voice_.emplace(lines);
    try {
        description_ = described.get();
    } catch (const std::future_error&) {
        description_ = "speech: unavailable";
    }
    write_err(description_ + "\n");
}

Announcer::~Announcer() {
    voice_.reset();
    if (!thread_.joinable()) return;
    // A speech service that stopped answering holds the thread in its client library; the
    // program is ending and must not wait on it for ever.
    if (ended_.wait_for(kLongestGoodbye) != std::future_status::ready) {
        thread_.detach();
        return;
    }
    thread_.join();
}

}  // namespace app
