#include "window.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "ints.h"
#include "output.h"

namespace app {
namespace {

using namespace ints;

constexpr auto kGreetingDelay = std::chrono::seconds(2);

// The keys the window watches, in order, with the machine's key each gives. Looked up by
// what the key types in the host's layout, so that the key marked A gives A.
struct WatchedKey {
    SDL_Keycode host;
    u8 machine;
};

// clang-format off
constexpr auto kWatched = std::to_array<WatchedKey>({
    {SDLK_RETURN, 0x0D},  {SDLK_KP_ENTER, 0x0D}, {SDLK_SPACE, 0x20},      {SDLK_BACKSPACE, 0x08},
    {SDLK_TAB, 0x09},     {SDLK_ESCAPE, 0x1B},   {SDLK_COMMA, 0xBC},      {SDLK_PERIOD, 0xBE},
    {SDLK_SLASH, 0xBF},   {SDLK_SEMICOLON, 0xBA}, {SDLK_QUOTE, 0xDE},     {SDLK_MINUS, 0xBD},
    {SDLK_EQUALS, 0xBB},  {SDLK_LEFTBRACKET, 0xDB}, {SDLK_RIGHTBRACKET, 0xDD}, {SDLK_BACKSLASH, 0xDC},
    {SDLK_BACKQUOTE, 0xC0}, {SDLK_DELETE, 0x2E}, {SDLK_LEFT, 0x25},       {SDLK_RIGHT, 0x27},
    {SDLK_UP, 0x26},      {SDLK_DOWN, 0x28},     {SDLK_F1, 0x70},         {SDLK_F2, 0x71},
    {SDLK_F3, 0x72},
    {SDLK_a, 'A'}, {SDLK_b, 'B'}, {SDLK_c, 'C'}, {SDLK_d, 'D'}, {SDLK_e, 'E'}, {SDLK_f, 'F'}, {SDLK_g, 'G'},
    {SDLK_h, 'H'}, {SDLK_i, 'I'}, {SDLK_j, 'J'}, {SDLK_k, 'K'}, {SDLK_l, 'L'}, {SDLK_m, 'M'}, {SDLK_n, 'N'},
    {SDLK_o, 'O'}, {SDLK_p, 'P'}, {SDLK_q, 'Q'}, {SDLK_r, 'R'}, {SDLK_s, 'S'}, {SDLK_t, 'T'}, {SDLK_u, 'U'},
    {SDLK_v, 'V'}, {SDLK_w, 'W'}, {SDLK_x, 'X'}, {SDLK_y, 'Y'}, {SDLK_z, 'Z'},
    {SDLK_0, '0'}, {SDLK_1, '1'}, {SDLK_2, '2'}, {SDLK_3, '3'}, {SDLK_4, '4'}, {SDLK_5, '5'}, {SDLK_6, '6'},
    {SDLK_7, '7'}, {SDLK_8, '8'}, {SDLK_9, '9'},
});
// clang-format on
static_assert(kWatched.size() == kWatchedKeys);

KeyStates read_keys() {
    int count = 0;
    const Uint8* state = SDL_GetKeyboardState(&count);
    auto is_down = [&](SDL_Scancode code) { return code > SDL_SCANCODE_UNKNOWN && code < count && state[code]; };
    KeyStates now;
    for (std::size_t i = 0; i < kWatched.size(); ++i)
        now.watched[i] = is_down(SDL_GetScancodeFromKey(kWatched[i].host));
    now.mods.shift = is_down(SDL_SCANCODE_LSHIFT) || is_down(SDL_SCANCODE_RSHIFT);
    now.mods.ctrl = is_down(SDL_SCANCODE_LCTRL) || is_down(SDL_SCANCODE_RCTRL);
    now.mods.read = is_down(SDL_SCANCODE_LALT);
    now.mods.function = is_down(SDL_SCANCODE_RALT);
    now.host_key = is_down(SDL_SCANCODE_F11);
    return now;
}

// Xlib ends the whole process when the connection to the display breaks (the desktop session
// ended, the X server died): the machine would stop there without saving its disks. With an
// error handler that returns and a per-display exit handler that only takes note, the window
// thread ends instead and the run goes on, as when the window is closed.
int on_connection_broken(Display*) { return 0; }
void on_display_lost(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }
// Xlib keeps the handler's argument for as long as it keeps the display, which outlives the
// window thread once the display is lost (see ~Video).
std::atomic<bool> g_display_lost{false};

// A request that failed ends the process the same way, by default. The one failure that
// matters here is the window destroyed under SDL by another program (a desktop tool, a
// misbehaving window manager): it ends the window thread. Anything else is not worth the
// machine's life and is let pass. (A program that cuts the window's connection instead, as
// xkill does, is the lost display above.)
std::atomic<unsigned long> g_window_id{0};
std::atomic<bool> g_window_gone{false};
int on_request_failed(Display*, XErrorEvent* error) {
    if ((error->error_code == BadWindow || error->error_code == BadDrawable) && error->resourceid == g_window_id)
        g_window_gone = true;
    return 0;
}

// Owns SDL's video side for the thread's life.
struct Video {
    SDL_Window* window = nullptr;
    std::string error;

    Video() {
        // The run loop has its own Ctrl-C handling; SDL must not take the signal from it.
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
        // A black picture needs no graphics card: without this SDL loads OpenGL (and with it a
        // whole software renderer) only to find out whether drawing through it would be faster.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        // Only a desktop can give the window keys: never one of SDL's off-screen stand-ins. Wayland
        // is only asked when a session for it exists (it complains on standard error otherwise).
        // SDL_VIDEODRIVER in the environment still wins.
        SDL_SetHint(SDL_HINT_VIDEODRIVER, std::getenv("XDG_RUNTIME_DIR") ? "x11,wayland" : "x11");
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            error = SDL_GetError();
            return;
        }
        window = SDL_CreateWindow(kWindowTitle, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, kWindowWidth,
                                  kWindowHeight, SDL_WINDOW_SHOWN);
        if (!window) {
            error = SDL_GetError();
            return;
        }
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) {
            XSetIOErrorHandler(on_connection_broken);
            g_display_lost = false;
            XSetIOErrorExitHandler(info.info.x11.display, on_display_lost, &g_display_lost);
            g_window_id = info.info.x11.window;
            g_window_gone = false;
            XSetErrorHandler(on_request_failed);
        }
    }
    bool display_lost() const { return g_display_lost.load(); }
    bool window_gone() const { return g_window_gone.load(); }
    ~Video() {
        // On a lost display, or without its window, SDL would wait for ever for the window to be
        // taken down: leave it, with the rest of SDL's video side, as it is (nothing else uses it).
        if (display_lost() || window_gone()) return;
        if (window) SDL_DestroyWindow(window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        SDL_Quit();
    }
    Video(const Video&) = delete;
    Video& operator=(const Video&) = delete;
};

// Takes in the desktop's pending events and shows the black picture. False when the window
// has been closed or cannot be shown.
bool present(SDL_Window* window, const std::vector<std::uint32_t>& picture) {
    SDL_Event event;
    bool open = true;
    while (SDL_PollEvent(&event)) {
        if (event.type == SDL_QUIT) open = false;
        if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE) open = false;
    }
    if (!open) return false;
    SDL_Surface* surface = SDL_GetWindowSurface(window);
    return surface && draw_picture(surface, picture) && SDL_UpdateWindowSurface(window) == 0;
}

}  // namespace

bool draw_picture(SDL_Surface* target, const std::vector<std::uint32_t>& picture) {
    if (picture.size() != std::size_t{kWindowWidth} * kWindowHeight) return false;
    // Pixels without alpha, copied as they are: with an alpha channel SDL would blend the
    // all-zero picture away as transparent and leave whatever the window's memory held.
    SDL_Surface* source = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint32_t*>(picture.data()), kWindowWidth,
                                                             kWindowHeight, 32, kWindowWidth * 4,
                                                             SDL_PIXELFORMAT_RGB888);
    if (!source) return false;
    SDL_SetSurfaceBlendMode(source, SDL_BLENDMODE_NONE);
    const bool drawn = SDL_BlitSurface(source, nullptr, target, nullptr) == 0;
    SDL_FreeSurface(source);
    return drawn;
}

namespace {

void run_window(Channel<Press>& presses, Channel<Command>& commands, const std::atomic<bool>& stopping) {
    Video video;
    if (!video.window) {
        write_err("keyboard: no window (" + video.error + "); falling back to nothing\n");
        return;
    }
    const std::vector<std::uint32_t> picture(std::size_t{kWindowWidth} * kWindowHeight, 0);  // black, never changed
    KeyWatcher watcher;
    RefreshLimit limit;
    while (!stopping.load(std::memory_order_relaxed)) {
        for (const KeyAction& action : watcher.refresh(read_keys())) {
            if (action.command) commands.send(*action.command);
            if (action.press) presses.send(*action.press);
        }
        const bool shown = present(video.window, picture);
        if (video.display_lost()) {
            write_err("keyboard: the window's display went away; the run goes on without the window\n");
            return;
        }
        if (video.window_gone()) {
            write_err("keyboard: another program destroyed the window; the run goes on without it\n");
            return;
        }
        if (!shown) return;
        limit.wait();
    }
}

}  // namespace

RefreshLimit::Clock::time_point RefreshLimit::next(Clock::time_point now) {
    next_ += kPeriod;
    if (next_ < now) next_ = now;  // fallen behind: do not try to catch up
    return next_;
}

void RefreshLimit::wait() {
    // sleep_until goes back to sleep after a signal until the time has come.
    std::this_thread::sleep_until(next(Clock::now()));
}

const std::array<u8, kWatchedKeys> kWatchedMachineKeys = [] {
    std::array<u8, kWatchedKeys> keys{};
    for (std::size_t i = 0; i < kWatchedKeys; ++i) keys[i] = kWatched[i].machine;
    return keys;
}();

std::vector<KeyAction> KeyWatcher::refresh(const KeyStates& now) {
    std::vector<KeyAction> actions;
    for (std::size_t i = 0; i < kWatchedKeys; ++i) {
        if (!now.watched[i] || previous_[i]) continue;  // held keys never repeat
        const u8 key = kWatchedMachineKeys[i];
        if (now.host_key) {
            if (key == 'G') {
                captured_ = !captured_;
                actions.push_back({std::nullopt, captured_ ? Command::Capture : Command::Release});
            } else if (key == 'R') {
                actions.push_back({std::nullopt, Command::Reset});
            } else if (key == 'Q') {
                actions.push_back({std::nullopt, Command::Quit});
            }
        } else if (captured_) {
            actions.push_back({Press{now.mods, key}, std::nullopt});
        }
    }
    previous_ = now.watched;  // also for keys that were ignored
    return actions;
}

KeyboardThreads::KeyboardThreads(Channel<Press>& presses, Channel<Command>& commands, SayLine say)
    : say_(std::move(say)) {
    greeting_ = std::thread([this] { greet(); });
    window_ = std::thread([this, &presses, &commands] { run_window(presses, commands, stopping_); });
}

KeyboardThreads::~KeyboardThreads() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_all();
    greeting_.join();
    window_.join();
}

// Two seconds after the start, the user hears how to take the keyboard, unless the run has
// already ended.
void KeyboardThreads::greet() {
    std::unique_lock lock(mutex_);
    if (stop_.wait_for(lock, kGreetingDelay, [this] { return stopping_.load(); })) return;
    lock.unlock();
    say_(greeting_text());
}

}  // namespace app
