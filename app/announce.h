#pragma once
// The emulator's own speech. Its users are blind, so what the emulator has to tell them at the
// moments that matter is spoken through the host's speech service as well as printed. One
// thread owns the speech service and speaks the lines the others send it; each line cuts off
// the one before, so a listener hears the latest state rather than a backlog.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace app {

// The lines on their way to the announcer: any number of senders, one receiver that waits.
class SpeechLines {
public:
    // False once the receiver has gone.
    bool send(std::string line);
    // The next line, waiting for one; none once every sender has gone and nothing is left.
    std::optional<std::string> receive();
    void senders_gone();
    void receiver_gone();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> lines_;
    bool senders_gone_ = false;
    bool receiver_gone_ = false;
};

// The sending end of the speech channel. Copies share it; when the last copy is gone the
// announcer finishes what it has and ends.
class Voice {
public:
    explicit Voice(std::shared_ptr<SpeechLines> lines);
    // False when the announcer has ended (which the callers ignore).
    bool send(std::string line) const;

private:
    // Made once per channel and shared by the copies; its end is the channel's end.
    struct Sender {
        explicit Sender(std::shared_ptr<SpeechLines> to) : lines(std::move(to)) {}
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() { lines->senders_gone(); }
        std::shared_ptr<SpeechLines> lines;
    };
    std::shared_ptr<Sender> sender_;
};

// Every spoken line goes through here: printed as "[{}]" on standard output, and spoken when
// there is a voice.
void say(const std::optional<Voice>& voice, std::string_view text);

// What speaks the lines, chosen once on the announcer's thread.
class SpeechBackend {
public:
    virtual ~SpeechBackend() = default;
    // Stops whatever is being said and says `text`.
    virtual void speak(const std::string& text) = 0;
};

// The backend and the description the run loop prints for it; no backend when there is none.
struct ChosenBackend {
    std::unique_ptr<SpeechBackend> backend;
    std::string description;
};

// The host's own search: the speech service through Speech Dispatcher.
ChosenBackend find_speech_backend();

// The announcer thread and the run loop's voice. Starting it waits for the backend's
// description and prints it on standard error ("speech: unavailable" if the thread ends
// without one).
class Announcer {
public:
    using Finder = std::function<ChosenBackend()>;
    explicit Announcer(Finder find = find_speech_backend);
    // Drops the loop's voice and waits for the thread, which ends once every other copy of
    // the voice is gone too.
    ~Announcer();
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;

    const std::optional<Voice>& voice() const { return voice_; }
    const std::string& description() const { return description_; }

private:
    std::optional<Voice> voice_;
    std::string description_;
    std::thread thread_;
    std::future<void> ended_;  // ready once the thread has let its back-end go
    static constexpr std::chrono::seconds kLongestGoodbye{5};
};

}  // namespace app
