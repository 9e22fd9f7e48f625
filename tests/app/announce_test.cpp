// The emulator's own speech: lines reach the announcer in order and each is spoken with the
// one before cut off; the announcer ends when the last voice is gone; with no speech service
// it says so and the lines are still printed; with a real Speech Dispatcher they reach it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "announce.h"
#include "app/process.h"
#include "app/speech_server.h"

namespace app {
namespace {

using testing_support::Finished;
using testing_support::guest_image;
using testing_support::run_mirlet;
using testing_support::ScopedEnv;
using testing_support::ScratchDir;
using testing_support::SpeechServer;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The test's own pointer to the channel does not count as a voice; only `voice` and its copy keep
// the channel open.
TEST(SpeechLines, InOrderUntilTheLastVoiceIsGone) {
    auto lines = std::make_shared<SpeechLines>();
    std::optional<Voice> voice(std::in_place, lines);
    std::optional<Voice> copy = voice;
    EXPECT_TRUE(voice->send("one"));
    EXPECT_TRUE(copy->send("two"));
    voice.reset();  // a copy remains: the channel stays open
    EXPECT_TRUE(copy->send("three"));
    std::vector<std::string> received;
    std::thread receiver([&] {
        while (auto line = lines->receive()) received.push_back(*line);
    });
    // This may run before the receiver has taken anything, so the test also demands that queued
    // lines are still delivered after the last voice has gone.
    copy.reset();
    receiver.join();  // ends only because every voice has gone
    EXPECT_EQ(received, (std::vector<std::string>{"one", "two", "three"}));
}

TEST(SpeechLines, TheReceiverWaitsWhileAVoiceExists) {
    auto lines = std::make_shared<SpeechLines>();
    // The voice lives until the test ends, so receive() has no reason to return other than a line.
    std::optional<Voice> voice(std::in_place, lines);
    std::optional<std::string> first;
    std::thread receiver([&] { first = lines->receive(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // nothing sent yet: it must still wait
    voice->send("late");
    receiver.join();
    // Had receive() given up during the pause, `first` would hold nothing. Reading it is free of a
    // race because the thread has been joined.
    EXPECT_EQ(first, "late");
}

TEST(SpeechLines, SendingAfterTheAnnouncerHasEndedFailsQuietly) {
    auto lines = std::make_shared<SpeechLines>();
    const Voice voice(lines);
    // Stands in for an announcer that has ended while a voice is still held elsewhere.
    lines->receiver_gone();
    EXPECT_FALSE(voice.send("nobody hears this"));
    testing::internal::CaptureStdout();
    // say() must print even though its line can no longer be delivered, and must not throw or
    // block.
    say(voice, "still printed");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[still printed]\n");
}

// A backend that keeps what it was asked to say.
struct Heard {
    // Guards `lines`, since speak() can be called from a thread other than the test's.
    std::mutex mutex;
    std::vector<std::string> lines;
};

// Writes into a shared Heard rather than its own member, so the test can still read the lines
// after the announcer has destroyed its backend.
class Recorder : public SpeechBackend {
public:
    explicit Recorder(std::shared_ptr<Heard> heard) : heard_(std::move(heard)) {}
    void speak(const std::string& text) override {
        std::lock_guard lock(heard_->mutex);
        heard_->lines.push_back(text);
    }

private:
    std::shared_ptr<Heard> heard_;
};

TEST(Announcer, SpeaksEveryLineSaidInOrderAndPrintsEach) {
    auto heard = std::make_shared<Heard>();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        Announcer announcer([heard] { return ChosenBackend{std::make_unique<Recorder>(heard), "speech: a recorder"}; });
        EXPECT_EQ(announcer.description(), "speech: a recorder");
        // Declared after the announcer, so it is destroyed first and holds no voice open while the
        // announcer shuts down.
        const std::optional<Voice> greeting = announcer.voice();  // as the greeting thread holds one
        say(announcer.voice(), "Windows starting.");
        say(greeting, "keyboard captured");
        // Without a voice the line goes to standard output alone, which is why it is missing from
        // the heard lines below.
        say(std::nullopt, "printed only");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "speech: a recorder\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Windows starting.]\n[keyboard captured]\n[printed only]\n");
    // Read without the lock, and only after the block above: the announcer's destructor is
    // expected to have let both queued lines be spoken.
    EXPECT_EQ(heard->lines, (std::vector<std::string>{"Windows starting.", "keyboard captured"}));
}

TEST(Announcer, WithoutABackendTheLinesAreDropped) {
    testing::internal::CaptureStderr();
    {
        Announcer announcer([] { return ChosenBackend{nullptr, "speech: nothing available (none here)"}; });
        // Sending must succeed even with no backend, unlike sending after receiver_gone(); the
        // line is accepted and then discarded.
        EXPECT_TRUE(announcer.voice()->send("dropped"));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "speech: nothing available (none here)\n");
}

// A speech service that stops answering in the middle of a line.
class Stuck : public SpeechBackend {
public:
    Stuck(std::shared_future<void> gate, std::shared_ptr<std::promise<void>> gone)
        : gate_(std::move(gate)), gone_(std::move(gone)) {}
    // Tells the test that the backend has been destroyed. A promise can be set only once, so each
    // Stuck needs its own.
    ~Stuck() override { gone_->set_value(); }
    // Blocks until the test releases the gate, without a time limit.
    void speak(const std::string&) override { gate_.wait(); }

private:
    std::shared_future<void> gate_;
    std::shared_ptr<std::promise<void>> gone_;
};

TEST(Announcer, AServiceThatStopsAnsweringDoesNotHoldTheProgramsEnd) {
    std::promise<void> release;
    // A shared_future can be copied into the factory lambda and on into the backend, which a plain
    // future cannot.
    const std::shared_future<void> gate = release.get_future().share();
    auto gone = std::make_shared<std::promise<void>>();
    std::future<void> backend_gone = gone->get_future();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    {
        // The gate is still closed when this announcer is destroyed, so a destructor that waited
        // for its thread without a limit would hang here for good.
        Announcer announcer([gate, gone] {
            return ChosenBackend{std::make_unique<Stuck>(gate, gone), "speech: stuck"};
        });
        say(announcer.voice(), "never finished");
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    // The text is not checked, but the captures must be ended before another test can start its
    // own.
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_LT(waited, std::chrono::seconds(30));
    // The thread left behind ends once the service answers.
    release.set_value();
    // Waiting here makes sure the leftover thread has let go of its backend before the test
    // returns.
    EXPECT_EQ(backend_gone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST(Announcer, NoSpeechServiceIsSaidWithItsReason) {
    ScratchDir dir;
    // Points at a socket that nothing here creates, so a speech service already running on the
    // machine is not picked up.
    const ScopedEnv address("SPEECHD_ADDRESS", "unix_socket:" + (dir.path / "no-such-socket").string());
    const ChosenBackend chosen = find_speech_backend();
    EXPECT_EQ(chosen.backend, nullptr);
    // The reason's wording may vary, so only the frame around it and the socket's name are
    // checked; rfind from position 0 tests for a prefix.
    EXPECT_EQ(chosen.description.rfind("speech: nothing available (", 0), 0u) << chosen.description;
    EXPECT_TRUE(contains(chosen.description, "no-such-socket")) << chosen.description;
    EXPECT_EQ(chosen.description.back(), ')');
}

TEST(Announcer, LinesReachARealSpeechDispatcher) {
    if (!testing_support::speech_dispatcher_installed()) GTEST_SKIP() << "speech-dispatcher is not installed";
    SpeechServer server;
    ASSERT_TRUE(server.listening()) << server.log();
    // Must be set before the announcer is constructed, because that is when the backend is chosen.
    const ScopedEnv address("SPEECHD_ADDRESS", server.address());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        Announcer announcer;
        EXPECT_EQ(announcer.description(), "speech: the system voice (no NVDA found)");
        say(announcer.voice(), "Loading programs.");
        say(announcer.voice(), "keyboard released");
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "speech: the system voice (no NVDA found)\n");
    // Checked after the block has destroyed the announcer, so both lines must have gone out by
    // then.
    EXPECT_TRUE(server.said("Loading programs.")) << server.log();
    EXPECT_TRUE(server.said("keyboard released")) << server.log();
    // Each line stops the one before it.
    const std::string log = server.log();
    // Two lines must give two cancels, so the first line sends one too, although nothing comes
    // before it. The search resumes one character past each hit to avoid finding it again.
    std::size_t cancels = 0;
    for (std::size_t at = log.find("DATA:|CANCEL SELF"); at != std::string::npos;
         at = log.find("DATA:|CANCEL SELF", at + 1))
        ++cancels;
    EXPECT_EQ(cancels, 2u) << log;
}

// The whole program with --keyboard: the description on standard error, and each start-up
// announcement printed twice and spoken once.
TEST(Announcer, TheRunsStartUpLinesAreSpoken) {
    if (!testing_support::speech_dispatcher_installed()) GTEST_SKIP() << "speech-dispatcher is not installed";
    SpeechServer server;
    ASSERT_TRUE(server.listening()) << server.log();
    const ScopedEnv address("SPEECHD_ADDRESS", server.address());
    ScratchDir dir;
    // The keys program turns translation on, reads the keyboard once the typed key goes down,
    // and then only waits: eighteen guest seconds (in long device ticks, as nothing happens).
    const Finished run = run_mirlet(
        {guest_image("keys"), "--free-run", "--no-status", "--mute", "--keyboard", "--type-after", "0.05", "--type",
         "a", "--cycles", "1134000000", "--tick-batch", "4096"},
        dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(contains(run.err, "speech: the system voice (no NVDA found)\n")) << run.err;
    // One joined text is searched for, so the announcements must come in this order with no other
    // output between them.
    EXPECT_TRUE(contains(run.out,
                         "starting up: Windows starting.\n[Windows starting.]\n"
                         "starting up: Keyboard ready.\n[Keyboard ready.]\n"
                         "starting up: Still starting. 17 seconds.\n[Still starting. 17 seconds.]\n"))
        << run.out;
    EXPECT_TRUE(server.said("Windows starting.")) << server.log();
    EXPECT_TRUE(server.said("Keyboard ready.")) << server.log();
    EXPECT_TRUE(server.said("Still starting. 17 seconds.")) << server.log();
}

TEST(Announcer, WithoutKeyboardTheLinesArePrintedAndNothingIsSpoken) {
    if (!testing_support::speech_dispatcher_installed()) GTEST_SKIP() << "speech-dispatcher is not installed";
    SpeechServer server;
    ASSERT_TRUE(server.listening()) << server.log();
    const ScopedEnv address("SPEECHD_ADDRESS", server.address());
    ScratchDir dir;
    // The run above takes 1134000000 cycles for eighteen guest seconds, or 63000000 a second, so
    // this one lasts three: long enough for the keyboard line and too short for the 17-second one.
    const Finished run = run_mirlet({guest_image("keys"), "--free-run", "--no-status", "--mute", "--type-after", "0.05",
                                     "--type", "a", "--cycles", "189000000", "--tick-batch", "4096"},
                                    dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(contains(run.err, "speech:")) << run.err;
    EXPECT_TRUE(contains(run.out, "starting up: Keyboard ready.\n[Keyboard ready.]\n")) << run.out;
    // The server is listening and its address is set, so a missing connection can only come from
    // leaving out --keyboard.
    EXPECT_FALSE(contains(server.log(), "mirlet:announcer")) << server.log();  // it never connected
}

}  // namespace
}  // namespace app
