#include "run.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <thread>

#include "announce.h"
#include "arm/step.h"
#include "channel.h"
#include "engine.h"
#include "hostkey.h"
#include "keys.h"
#include "output.h"
#include "paths.h"
#include "progress.h"
#include "report.h"
#include "trace.h"
#include "typing.h"
#include "window.h"

namespace app {
namespace {

using namespace ints;
using Clock = std::chrono::steady_clock;

constexpr u64 kSpinLimit = 2'000'001;
// The trail can name the addresses of the steps a budget stop lists.
static_assert(kRecentStepWindow <= arm::kTrailJumps);
constexpr std::size_t kConsoleTextLimit = 4096;
constexpr std::size_t kConsoleTextKeep = 1024;

// Whether the processor would take an interrupt before its next instruction.
bool interrupt_taken_next(const arm::Cpu& cpu, const pxa270::Intc& intc) {
    if (!intc.any_pending()) [[likely]]
        return false;
    return (intc.fiq_pending() && !(cpu.cpsr & arm::kFlagF)) || (intc.irq_pending() && !(cpu.cpsr & arm::kFlagI));
}

// The straight path's check before each step: it ends the run once an instruction has touched
// a device (whose interrupt lines may then have changed) or unmasked an interrupt that is
// pending (which forgets the code page, so the step counts as one that went out), and keeps
// the board's current instruction address. A quiet step only does the latter, which lets the
// run compile it. While a debugging option is on (kDebugging) it also ends the run before each
// address the engine stops at, which no compiled block reaches beyond its first step, and after
// a step that recorded a watched access under --stop-on-watch (a recorded access counts as one
// that went out); without them the check is a type of its own, which costs nothing more.
template <bool kDebugging>
struct DeviceWatch {
    const Engine* engine;
    arm::CodeCache* cache;  // the engine's blocks, or none
    const arm::Cpu* cpu;
    arm::RoomRefill refill;  // the device ticks made without leaving compiled code
    Recorders* records;
    u32 process_id;  // the run's: writing it ends a straight run
    u64 start;       // the total cycles at the run's start
    bool stop_on_watch;

    bool operator()(quillan::Quillan& board, u32 pc, bool went_out) const {
        if (went_out && (board.devices_touched || interrupt_taken_next(*cpu, board.soc.intc))) return true;
        board.current_pc = pc;
        if constexpr (kDebugging) {
            if (went_out && stop_on_watch && !cpu->watch_hits.empty()) return true;
            return engine->stops_at(pc);
        }
        return false;
    }
    arm::QuietSteps quiet_steps(quillan::Quillan& board) const {
        return {cache, &board.current_pc, arm::kNoStopPc, &records->trail, &records->countdown, kSlotSamplePeriod,
                refill};
    }
    // The slot sampler's step, `cycles` into the run (the cycles of the device ticks made
    // within it included).
    void sample(u32 pc, u32 cycles) const { records->sample_slot(process_id, pc, start + cycles); }
};

// The addresses whose step the loop must see before it is taken, for the debugging options that
// look at one address: the breakpoint, the traced address, the kernel-output tap and the
// script's breakpoints. Straight runs, compiled or not, stop before each.
std::vector<u32> stop_addresses(const Options& options, const DebugScript* script) {
    std::vector<u32> stops;
    for (const std::optional<u32>& at : {options.break_at, options.trace_at, options.debug_byte_hook})
        if (at) stops.push_back(*at);
    if (script)
        for (const Breakpoint& point : script->breakpoints) stops.push_back(point.address);
    return stops;
}

std::atomic<bool> g_ctrl_c{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");

extern "C" void on_interrupt_signal(int) { g_ctrl_c.store(true, std::memory_order_relaxed); }

void install_ctrl_c_handler() {
    struct sigaction action {};
    action.sa_handler = on_interrupt_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // If it cannot be installed the run goes on; Ctrl-C then simply ends the process.
    sigaction(SIGINT, &action, nullptr);
}

// The run's time, kept in one place: Loop::retire is the only place where it advances, and
// every other count of time is worked out from it (the device tick from `ticked`, the reports
// from `cycles` and `steps`).
struct RunTime {
    u64 cycles = 0;  // retired since the run began; a machine reset does not start it again
    u64 steps = 0;   // steps taken, idle steps included
    u64 ticked = 0;  // `cycles` at the last device tick: the devices have been clocked up to here
    u64 since_tick() const { return cycles - ticked; }
};

class Loop {
public:
    Loop(arm::Cpu& cpu, quillan::Quillan& board, const Options& options, const BootSource& boot, DebugScript* script,
         SoundOutputs sound, CardFile* card_file)
        : cpu_(cpu),
          board_(board),
          options_(options),
          boot_(boot),
          script_(script),
          card_file_(card_file),
          clock_(options.cpu_hz),
          engine_(options.compile ? Engine::Kind::Compiled : Engine::Kind::Interpreter,
                  stop_addresses(options, script)),
          typist_(typing_times(options.key_hold_ms, options.key_gpio, options.cpu_hz)),
          sound_(options, options.cpu_hz, sound, [this] { on_first_sound(); }) {}

    RunResult run();

private:
    // Periodic activities, each due when the total reaches its next time.
    void set_up();
    bool host_poll();  // returns true when a Quit command asks the run to end
    void pace();
    bool status_activities();  // returns true when the stop file was found
    void write_status_file();
    void after_tick();
    void tick_when_due(u32 tick_batch);
    // Time advances: `cycles` retired in `steps` steps. The processor keeps its own count too
    // (from its last reset, for the report); it is advanced here with the run's.
    void retire(u64 cycles, u64 steps) {
        time_.cycles += cycles;
        time_.steps += steps;
        cpu_.cycles += cycles;
    }
    void deliver_console_input(const std::vector<u8>& console);
    void machine_reset();
    void set_up_typing();
    void read_keys_file();
    // The sound duty calls this at the guest's first sound.
    void on_first_sound();
    // Every spoken line: printed, and spoken when the announcer runs.
    void say(std::string_view text) const { app::say(announcer_ ? announcer_->voice() : std::nullopt, text); }
    void announce_progress();
    Sight sight() const;
    arm::InterruptLines interrupt_lines() const;
    u64 idle_steps_until_due(u64 next_due, u32 tick_batch) const;
    bool break_conditions_hold() const;
    bool run_straight(u64 stop_at);
    template <bool kDebugging>
    arm::StraightRun run_engine(u64 room, arm::RoomRefill refill);
    // Whether the loop looks at the machine before the step at pc itself (a debugging option).
    bool looks_before(u32 pc) const {
        return engine_.stops_at(pc) || (options_.stop_on_watch && !cpu_.watch_hits.empty());
    }
    i32 tick_within_run(i32 room_left, u32 last_pc, u32 next_pc);
    bool goes_straight_on() const;
    void drain_serial();
    BudgetExhausted recent_addresses() const;
    u64 next_periodic() const {
        return std::min<u64>({next_status_, next_poll_, options_.real_time ? next_pacing_ : ~u64{0},
                              card_file_ ? next_card_flush_ : ~u64{0}, typist_.next_due(),
                              progress_.done() ? ~u64{0} : next_progress_,
                              options_.sample_pc ? records_.next_profile : ~u64{0}});
    }
    // The end-of-run listing on standard output.
    void write_listing(const StopReason& stop);

    arm::Cpu& cpu_;
    quillan::Quillan& board_;
    const Options& options_;
    const BootSource& boot_;
    DebugScript* script_;
    CardFile* card_file_;
    OutStream debug_lines_;  // what the script's actions print, straight to standard output
    const u64 clock_;

    bool debugging_ = false;  // a debugging option looks at the iterations
    u64 budget_ = 0;
    RunTime time_;
    u64 next_due_ = 0;  // the earliest next time of the periodic activities, as last worked out
    u32 tick_batch_ = 0;
    u64 straight_end_ = 0;  // straight runs end here: the end of the budget
    // Within a straight run: the room last given to it, and the cycles already counted in the
    // totals by the device ticks made within it.
    i64 straight_room_ = 0;
    u64 straight_counted_ = 0;
    // The process the records took the straight run for (its slot's samples, the schedule).
    u32 straight_process_ = 0;
    u64 next_status_ = 0;
    u64 next_poll_ = 0;
    u64 next_pacing_ = 0;
    u64 next_card_flush_ = 0;
    u64 next_progress_ = 0;
    Clock::time_point start_{};
    u32 spin_pc_ = 0;
    u64 spin_count_ = 0;
    bool asleep_ = false;

    // Carries out the steps: the general path's one at a time, the straight path's in runs.
    Engine engine_;

    // The diagnostic records, kept by every way of stepping, and listed at the end.
    Recorders records_;

    // What the window thread and the loop itself send; the loop only ever polls them.
    Channel<Command> commands_;
    Channel<Press> presses_;
    Typist typist_;
    std::string keys_file_problem_;  // said once, not four times a second
    Progress progress_;
    // With --keyboard: the speech announcer, which outlives the window and the greeting (the
    // greeting holds a copy of its voice, and the announcer waits for every copy to go).
    std::optional<Announcer> announcer_;
    // With --keyboard: the window and the greeting; they end before the channels go.
    std::optional<KeyboardThreads> keyboard_threads_;
    std::string stop_path_;
    TriggerFile reset_trigger_;
    std::optional<StatusFile> status_file_;

    std::optional<std::string> input_pending_;
    std::string console_text_;

    SoundDuties sound_;
};

void Loop::set_up() {
    if (options_.status) {
        stop_path_ = *options_.status + ".stop";
        reset_trigger_ = TriggerFile(*options_.status + ".reset");
        status_file_.emplace(*options_.status);
    }
    input_pending_ = options_.input;
    set_up_typing();
    sound_.set_up();
    if (options_.key_gpio < 128) board_.soc.gpio.set_input(options_.key_gpio, true, board_.soc.intc);
    // A Ctrl-C seen by an earlier run in this process belongs to that run.
    g_ctrl_c.store(false, std::memory_order_relaxed);
    install_ctrl_c_handler();
    start_ = Clock::now();
    next_status_ = next_poll_ = next_pacing_ = 0;
    next_card_flush_ = 2 * clock_;
    next_progress_ = clock_;
    budget_ = options_.cycles - 1;  // modulo 2^64: a budget of 0 never stops the run
}

arm::InterruptLines Loop::interrupt_lines() const {
    const auto& intc = board_.soc.intc;
    // Both kinds are part of "any": when nothing is pending, one test answers all three.
    if (!intc.any_pending()) [[likely]]
        return {false, false, false};
    return {intc.fiq_pending(), intc.irq_pending(), true};
}

// `--break-if` and `--break-slot` narrow `--break-at` to one register value and one process slot.
bool Loop::break_conditions_hold() const {
    if (options_.break_if && cpu_.regs[options_.break_if->reg] != options_.break_if->value) return false;
    if (options_.break_slot && (cpu_.process_id >> 25) != *options_.break_slot) return false;
    return true;
}

// How many one-cycle idle steps can pass before anything but the processor has work to do:
// the next device tick, the next periodic activity, or the end of the budget.
u64 Loop::idle_steps_until_due(u64 next_due, u32 tick_batch) const {
    const u64 since_tick = time_.since_tick();
    u64 steps = since_tick < tick_batch ? tick_batch - since_tick : 1;
    if (next_due > time_.cycles) steps = std::min(steps, next_due - time_.cycles);
    else steps = 1;
    steps = std::min(steps, budget_ - time_.cycles + 1);  // the loop has checked time_.cycles <= budget_
    return std::max<u64>(steps, 1);
}

// Executes instructions one after another for as long as a general iteration of the loop would
// do nothing but step: below `stop_at` (the next device tick, periodic activity or the end of
// the budget), no interrupt that the processor would take, not waiting, and a new address each time (the
// same address again may be a spin, which the general path counts). Its effects are the
// general path's, step for step, the diagnostic records included (the step trail and the slot
// sampler are kept by the run itself); it only leaves out the checks that cannot fire. Returns
// whether it took any step.
bool Loop::run_straight(u64 stop_at) {
    // An interrupt pending while the CPSR masks it does not stop the run: the kernel runs
    // much of its interrupt entry and its critical sections that way.
    if (interrupt_taken_next(cpu_, board_.soc.intc)) return false;
    // The general path takes this step, and notes the process only after its own checks.
    if (looks_before(cpu_.regs[15])) return false;
    // The process the run starts in, for the schedule and the run's slot samples.
    records_.note_process(cpu_.process_id);
    straight_process_ = cpu_.process_id;
    // Without a device access the controller's lines cannot change, so they are not tested
    // again until an instruction has touched a device.
    board_.devices_touched = 0;
    // The room as run_straight takes it (at most 2^30).
    straight_room_ = static_cast<i64>(std::min<u64>(stop_at - time_.cycles, u64{1} << 30));
    straight_counted_ = 0;
    // Called from generated code, which no exception may pass through.
    const arm::RoomRefill refill{[](void* loop, i32 room_left, u32 last_pc, u32 next_pc) noexcept {
                                     return static_cast<Loop*>(loop)->tick_within_run(room_left, last_pc, next_pc);
                                 },
                                 this};
    const arm::StraightRun run = debugging_ ? run_engine<true>(stop_at - time_.cycles, refill)
                                            : run_engine<false>(stop_at - time_.cycles, refill);
    if (run.steps == 0) return false;
    retire(run.cycles - straight_counted_, run.steps);
    spin_pc_ = run.last_pc;
    spin_count_ = 0;
    board_.set_current_pc(run.last_pc);
    return true;
}

// A straight run on the engine, checked for the debugging options when they are on. The run
// keeps the slot sampler's countdown and takes its samples.
template <bool kDebugging>
arm::StraightRun Loop::run_engine(u64 room, arm::RoomRefill refill) {
    const DeviceWatch<kDebugging> watch{&engine_,  engine_.blocks(), &cpu_,        refill,
                                        &records_, cpu_.process_id,  time_.cycles, options_.stop_on_watch};
    return engine_.run_straight(cpu_, board_, room, spin_pc_, watch);
}

// Whether, after a device tick, the loop's next iteration would do nothing but start another
// straight run where the last one stopped: the checks at the top of an iteration and before a
// straight run, for a run that ended on its room alone (a step that set no event).
bool Loop::goes_straight_on() const {
    if (time_.cycles > budget_ || g_ctrl_c.load(std::memory_order_relaxed)) return false;
    if (time_.cycles >= next_due_ || asleep_ || cpu_.waiting) return false;
    if (!cpu_.asleep && typist_.wants_move(time_.cycles, presses_)) return false;
    return !interrupt_taken_next(cpu_, board_.soc.intc);
}

// A compiled run's room has run out after a step that set no event, `room_left` (0 or less)
// being what was left of the room last given. The cycles so far go into the totals; when the
// room was the way to the next device tick, the tick is made here, exactly as the loop would
// make it, and when the loop would then go straight on from the next step, the run is given the
// room to the tick after and goes on without leaving compiled code. Returns the new room, or 0.
i32 Loop::tick_within_run(i32 room_left, u32 last_pc, u32 next_pc) {
    const u64 used = static_cast<u64>(straight_room_ - room_left);
    retire(used, 0);  // the run's steps are counted when it ends
    straight_counted_ += used;
    straight_room_ = room_left;
    if (time_.since_tick() < tick_batch_) return 0;  // a periodic activity or the budget is due
    board_.set_current_pc(last_pc);
    tick_when_due(tick_batch_);
    // Runs this long are left to the loop now and then, which also keeps the counts in range.
    // So is a run whose process ID has changed since it started (an emptying of the
    // translation cache does not end it): the next run notes the process for the schedule
    // and takes its slot samples for it, as the loop's next run would.
    if (straight_counted_ > (u64{1} << 28) || cpu_.process_id != straight_process_ || !goes_straight_on() ||
        engine_.stops_at(next_pc))
        return 0;
    const u64 stop_at = std::min({next_due_, straight_end_, time_.cycles + tick_batch_});
    if (stop_at <= time_.cycles) return 0;
    // What the next straight run would start with: no device touched yet, the board at its
    // first step.
    board_.devices_touched = 0;
    board_.current_pc = next_pc;
    straight_room_ = static_cast<i64>(std::min<u64>(stop_at - time_.cycles, u64{1} << 30));
    return static_cast<i32>(straight_room_);
}

BudgetExhausted Loop::recent_addresses() const {
    std::vector<u32> addresses = last_step_addresses(records_, time_.steps, kRecentStepWindow);
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    return BudgetExhausted{std::move(addresses)};
}

bool Loop::host_poll() {
    if (reset_trigger_.fired()) commands_.send(Command::Reset);
    bool quit = false;
    for (Command command : commands_.drain()) {
        switch (command) {
        case Command::Release:
            typist_.drop(key_lines(board_));
            say("keyboard released");
            break;
        case Command::Capture: say("keyboard captured"); break;
        case Command::Quit:
            say("quitting, saving the flash disk");
            quit = true;
            break;
        case Command::Reset:
            say("reset");
            machine_reset();
            break;
        }
    }
    return quit;
}

void Loop::pace() {
    const double guest_seconds = static_cast<double>(time_.cycles) / static_cast<double>(clock_);
    const auto due = start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(guest_seconds));
    // sleep_until resumes after signals until the time has come.
    if (due > Clock::now()) std::this_thread::sleep_until(due);
}

void Loop::write_status_file() {
    const double host_seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const std::string text = status_text(time_.cycles, clock_, host_seconds, sound_.underruns(),
                                         sound_.capture_samples());
    status_file_->write(text);
}

bool Loop::status_activities() {
    if (options_.status) write_status_file();
    if (options_.keys_from) read_keys_file();
    if (options_.status) {
        std::error_code error;
        if (std::filesystem::exists(stop_path_, error)) {
            std::filesystem::remove(stop_path_, error);
            return true;
        }
    }
    return false;
}

void Loop::deliver_console_input(const std::vector<u8>& console) {
    if (!input_pending_ || console.empty()) return;
    console_text_.append(console.begin(), console.end());
    const bool ready = options_.input_after.empty() || console_text_.find(options_.input_after) != std::string::npos;
    if (ready) {
        board_.soc.ffuart.push_input(*input_pending_, board_.soc.intc);
        input_pending_.reset();
        console_text_.clear();
        return;
    }
    if (console_text_.size() > kConsoleTextLimit) {
        // Keep the last 1024 bytes, starting on a character boundary.
        std::size_t cut = console_text_.size() - kConsoleTextKeep;
        while (cut < console_text_.size() && (static_cast<u8>(console_text_[cut]) & 0xC0) == 0x80) ++cut;
        console_text_.erase(0, cut);
    }
}

void Loop::drain_serial() {
    auto& soc = board_.soc;
    const std::vector<u8> bt = soc.btuart.take_output();
    const std::vector<u8> st = soc.stuart.take_output();
    records_.add_serial(bt, st, cpu_);
    std::vector<u8> console = soc.ffuart.take_output();
    if (!console.empty()) {
        write_out(std::string_view(reinterpret_cast<const char*>(console.data()), console.size()));
        flush_out();
    }
    deliver_console_input(console);
}

// Clocks the devices once the steps since the last tick have cost a whole batch of cycles.
void Loop::tick_when_due(u32 tick_batch) {
    const u64 due = time_.since_tick();
    if (due < tick_batch) return;
    board_.tick(static_cast<u32>(due));
    time_.ticked = time_.cycles;
    after_tick();
}

void Loop::after_tick() {
    sound_.after_tick(board_.soc.ac97, time_.cycles);
    const auto& soc = board_.soc;
    if (soc.ffuart.tx.empty() && soc.btuart.tx.empty() && soc.stuart.tx.empty()) return;
    drain_serial();
}

void Loop::set_up_typing() {
    if (options_.type_text) {
        Script script = keys::parse(*options_.type_text);
        for (const std::string& error : script.errors) write_err("--type: " + error + "\n");
        typist_.queue_typed(std::move(script.presses));
    }
    // With --type-after-sound the start is set at the first sound.
    if (!options_.type_after_sound) typist_.set_typing_start(seconds_to_cycles(options_.type_after, clock_));
    FUNCTION_KEY = options_.function_key;
    if (options_.keyboard) {
        announcer_.emplace();
        // Taking the whole host keyboard is a Windows facility; here the window carries the keys.
        write_err(
            "keyboard: taking the keyboard is only implemented on Windows; the window will carry the keys "
            "instead\n");
        keyboard_threads_.emplace(presses_, commands_,
                                  [voice = announcer_->voice()](std::string_view line) { app::say(voice, line); });
    }
}

// Another program drops keys into this file; each reading is typed after what is pending.
void Loop::read_keys_file() {
    std::string problem;
    const std::optional<std::string> text = take_keys_file(*options_.keys_from, problem);
    if (!problem.empty() && problem != keys_file_problem_) write_err("--keys-from: " + problem + "\n");
    keys_file_problem_ = problem;
    if (!text) return;
    const Script script = keys::parse(*text);
    for (const std::string& error : script.errors) write_err("--keys-from: " + error + "\n");
    for (const Press& press : script.presses) typist_.add_pending(press);
}

// Called once, when the guest's first sound arrives: --type-after-sound counts from here.
void Loop::on_first_sound() {
    if (!options_.type_after_sound) return;
    typist_.set_typing_start(time_.cycles + seconds_to_cycles(*options_.type_after_sound, clock_));
    write_out("typing: " + shortest_decimal(*options_.type_after_sound) + " guest seconds after this\n");
}

Sight Loop::sight() const {
    Sight seen;
    seen.seconds = time_.cycles / clock_;
    seen.mmu_on = (cpu_.control & 1) != 0;
    seen.user_process = cpu_.process_id >= 0x02000000;
    for (u32 status : board_.soc.ohci.port_status) seen.usb_powered |= (status & 0x100) != 0;
    const auto scans = board_.cpld.log.find(quillan::Cpld::kKeyboardScan);
    seen.keyboard_read = scans != board_.cpld.log.end() && scans->second.reads != 0;
    seen.modem_commanded = board_.cpld.modem.lines != 0;
    seen.audio_started = sound_.audio_started();
    return seen;
}

void Loop::announce_progress() {
    const std::optional<std::string> line = progress_.check(sight());
    if (!line) return;
    write_out("starting up: " + *line + "\n");
    say(*line);
}

void Loop::machine_reset() {
    sound_.chime();
    next_progress_ = time_.cycles + clock_;
    board_.flash.return_to_read_array();
    typist_.drop(key_lines(board_));
    if (const auto* image = std::get_if<ce_image::CeImage>(&boot_.contents)) {
        auto loaded = board_.load_image(*image);
        if (const auto* error = std::get_if<std::string>(&loaded))
            write_err("reset: cannot put the bootloader back: " + *error + "\n");
    } else {
        const auto& contents = std::get<std::vector<u8>>(boot_.contents);
        if (auto error = board_.flash.fill(contents)) write_err("reset: cannot put the flash back: " + *error + "\n");
    }
    cpu_.reset(boot_.entry);
    spin_pc_ = 0;
    spin_count_ = 0;
    asleep_ = false;
}

RunResult Loop::run() {
    set_up();
    // These look at the iterations: the straight runs stop before each step one of them may
    // act on (see looks_before), and the general path makes their checks.
    debugging_ = options_.trace_pc || options_.break_at || options_.stop_on_watch || script_ || options_.trace_at ||
                 options_.debug_byte_hook;
    const bool keep_alive_asleep = options_.status.has_value() || options_.keyboard;
    const u64 status_period = clock_ / 4;
    const u64 poll_period = clock_ / 4;
    const u64 pacing_period = clock_ / 1000;
    tick_batch_ = options_.tick_batch;
    const u32 tick_batch = tick_batch_;
    next_due_ = 0;
    // --trace-pc prints a line for every iteration, so every step is one iteration of the
    // general path: the interpreter, one step at a time, whichever engine was chosen. Every other
    // debugging option acts at a few steps only, which straight runs stop before.
    const bool straight_allowed = !options_.trace_pc;
    const u64 budget_end = budget_ + 1;  // 0: no budget
    straight_end_ = budget_end == 0 ? ~u64{0} : budget_end;

    auto finish = [&](StopReason stop) {
        // What the guest sent since the last device tick is still owed to the user.
        drain_serial();
        sound_.finish_run();
        write_listing(stop);
        RunResult result{std::move(stop), time_.steps, time_.cycles};
        const arm::CodeCache& blocks = engine_.code_cache();
        result.blocks_compiled = blocks.blocks_compiled();
        result.counted_forms = blocks.counted_forms();
        result.blocks_evicted = blocks.blocks_evicted();
        result.code_regions_emptied = blocks.regions_emptied();
        result.code_bytes = blocks.code_bytes();
        return result;
    };

    for (;;) {
        if (time_.cycles > budget_) return finish(recent_addresses());
        if (g_ctrl_c.load(std::memory_order_relaxed)) return finish(Interrupted{});
        if (options_.sample_pc && time_.cycles >= records_.next_profile)
            records_.sample_time(cpu_.regs[15], time_.cycles, board_.usb.busy != 0, cpu_.waiting != 0);

        if (time_.cycles >= next_due_ || asleep_) {
            if (!progress_.done() && time_.cycles >= next_progress_) {
                next_progress_ = time_.cycles + clock_;
                announce_progress();
            }
            if (card_file_ && time_.cycles >= next_card_flush_) {
                next_card_flush_ = time_.cycles + 2 * clock_;
                if (board_.soc.mmc.slot) flush_card(*card_file_, *board_.soc.mmc.slot);
            }
            if (time_.cycles >= next_poll_ || asleep_) {
                if (time_.cycles >= next_poll_) next_poll_ = time_.cycles + poll_period;
                if (host_poll()) return finish(Interrupted{});
            }
            if (options_.real_time && time_.cycles >= next_pacing_) {
                pace();
                next_pacing_ = time_.cycles + pacing_period;
            }
            next_due_ = next_periodic();
        }

        // Keys go into the matrix between two instructions, as the guest's scans let them.
        if (!cpu_.asleep && typist_.wants_move(time_.cycles, presses_)) {
            typist_.move(time_.cycles, key_lines(board_), presses_);
            next_due_ = next_periodic();
        }

        // A straight run takes no step from the address it stopped at last (a spin) nor while
        // the processor waits, so the general path goes on without trying one.
        if (straight_allowed && !asleep_ && time_.cycles < next_due_ && time_.since_tick() < tick_batch &&
            cpu_.regs[15] != spin_pc_ && !cpu_.waiting) {
            const u64 stop_at = std::min({next_due_, straight_end_, time_.cycles + (tick_batch - time_.since_tick())});
            if (stop_at > time_.cycles && run_straight(stop_at)) {
                tick_when_due(tick_batch);
                continue;
            }
        }

        const u32 pc = cpu_.regs[15];
        board_.set_current_pc(pc);

        if (debugging_) {
            if (options_.trace_pc) {
                char line[48];
                std::snprintf(line, sizeof line, "0x%08x  cpsr=%08x\n", pc, cpu_.cpsr);  // "%#x" drops the 0x of 0
                write_err(line);
            }
            if (options_.trace_at && *options_.trace_at == pc &&
                (!options_.break_slot || slot_of(cpu_.process_id) == *options_.break_slot))
                records_.trace_value(cpu_.regs[1]);
            if (options_.break_at && *options_.break_at == pc && break_conditions_hold()) return finish(Reached{pc});
            if (options_.stop_on_watch && !cpu_.watch_hits.empty()) return finish(Reached{pc});
        }

        if (cpu_.asleep) {
            if (!keep_alive_asleep) return finish(Asleep{cpu_.power_mode});
            if (!asleep_) say("asleep");  // on falling asleep, again after a reset
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            asleep_ = true;
            continue;
        }

        if (pc == spin_pc_ && !cpu_.waiting) {
            if (++spin_count_ >= kSpinLimit) return finish(Spinning{pc, spin_count_});
        } else {
            spin_count_ = 0;
        }
        spin_pc_ = pc;

        if (options_.debug_byte_hook && *options_.debug_byte_hook == pc)
            records_.tap_byte(static_cast<u8>(cpu_.regs[1]));
        records_.note_process(cpu_.process_id);

        if (script_) {
            const bool stop = script_->on_step(cpu_, board_, debug_lines_);
            debug_lines_.flush();
            if (stop) return finish(Reached{pc});
        }

        if (time_.cycles >= next_status_) {
            next_status_ = time_.cycles + status_period;
            if (status_activities()) return finish(Interrupted{});
            next_due_ = next_periodic();
        }

        const arm::InterruptLines lines = interrupt_lines();
        if (cpu_.waiting && !lines.any && straight_allowed && !engine_.stops_at(pc)) {
            // Idle steps change nothing until a device tick, a periodic activity or the budget
            // comes due, so take them together: the same effect, without one pass per cycle.
            // (Not at an address a debugging option acts at: it acts at each of them.)
            arm::flush_tlb_if_pending(cpu_);
            // The batch ends at the slot sampler's step, if it comes first.
            const u64 idle = std::min<u64>(idle_steps_until_due(next_due_, tick_batch), records_.countdown);
            records_.before_idle_steps(pc, cpu_.thumb(), cpu_.process_id, time_.cycles, idle);
            retire(idle, idle);
        } else {
            records_.before_step(pc, cpu_.thumb(), cpu_.process_id, time_.cycles);
            retire(engine_.step(cpu_, board_, lines), 1);
        }
        tick_when_due(tick_batch);
    }
}

void Loop::write_listing(const StopReason& stop) {
    std::ostringstream text;
    ListingContext context;
    context.total_cycles = time_.cycles;
    context.clock_hz = clock_;
    context.steps = time_.steps;
    context.budget_stop = std::holds_alternative<BudgetExhausted>(stop);
    context.script = script_;
    app::write_listing(text, records_, context);
    write_out(text.str());
    flush_out();
}

}  // namespace

std::string shortest_decimal(double value) {
    char buffer[512];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (error != std::errc()) return "0";
    return std::string(buffer, end);
}

std::string status_text(u64 total_cycles, u64 clock_hz, double host_seconds, u64 audio_underruns, u64 wav_samples) {
    const double guest_seconds = static_cast<double>(total_cycles) / static_cast<double>(clock_hz);
    const double speed = guest_seconds / std::max(host_seconds, 1e-9) * 100.0;
    char text[512];
    std::snprintf(text, sizeof text,
                  "cycles %llu\nguest_seconds %.1f\nreal_seconds %.1f\nspeed %s%%\naudio_underruns %llu\n"
                  "audio_seconds %.1f\n",
                  static_cast<unsigned long long>(total_cycles), guest_seconds, host_seconds,
                  shortest_decimal(speed).c_str(), static_cast<unsigned long long>(audio_underruns),
                  static_cast<double>(wav_samples) * 0.5 / 44100.0);
    return text;
}

RunResult run(arm::Cpu& cpu, quillan::Quillan& board, const Options& options, const BootSource& boot,
              DebugScript* script, SoundOutputs sound, CardFile* card_file) {
    Loop loop(cpu, board, options, boot, script, sound, card_file);
    return loop.run();
}

}  // namespace app
