// The run loop driven directly on a board with a few hand-assembled instructions in RAM.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

#include "process.h"
#include "run.h"
#include "startup.h"

namespace {

using app::Options;
using app::RunResult;

constexpr std::uint32_t kRam = 0xA0000000;

// A short program placed at the start of RAM, entered at its first word.
struct Machine {
    quillan::Quillan board = quillan::Quillan::with_clock(63'000'000);
    arm::Cpu cpu{kRam};
    app::BootSource boot;
    Options options;

    explicit Machine(std::vector<std::uint32_t> words) {
        ce_image::CeImage image;
        ce_image::Record record{kRam, {}};
        for (std::uint32_t w : words)
            for (int b = 0; b < 4; ++b) record.data.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
        image.records.push_back(record);
        image.entry = kRam;
        board.load_image(image);
        boot = app::BootSource{image, kRam};
        options.status.reset();
        options.real_time = false;
    }
    RunResult run(app::DebugScript* script = nullptr) { return app::run(cpu, board, options, boot, script); }
};

constexpr std::uint32_t kBranchToSelf = 0xEAFFFFFE;     // b .
constexpr std::uint32_t kMovR0_3 = 0xE3A00003;          // mov r0, #3
constexpr std::uint32_t kMovR0_1 = 0xE3A00001;          // mov r0, #1
constexpr std::uint32_t kPowerModeFromR0 = 0xEE070E10;  // mcr p14, 0, r0, c7, c0, 0
constexpr std::uint32_t kLdrR1FromR2 = 0xE5921000;      // ldr r1, [r2]  (3 cycles)
constexpr std::uint32_t kBranchBack1 = 0xEAFFFFFD;      // b to the previous instruction

TEST(RunLoop, BudgetStopsAtTheFirstIterationPastIt) {
    // mov r2,#0xA0000000 ; loop: ldr r1,[r2] ; b loop   -- costs 1, then 3 + 3 per round
    Machine m({0xE3A0220A, kLdrR1FromR2, kBranchBack1});
    m.options.cycles = 1000;
    RunResult result = m.run();
    ASSERT_TRUE(std::holds_alternative<app::BudgetExhausted>(result.stop));
    // 1 + 6k reaches 1000 at k = 167 (1003 cycles) after the load, or just before a branch.
    EXPECT_GE(result.total_cycles, 1000u);
    EXPECT_LT(result.total_cycles, 1003u + 3u);
    EXPECT_EQ(m.cpu.cycles, result.total_cycles);
    const auto& addresses = std::get<app::BudgetExhausted>(result.stop).addresses;
    EXPECT_EQ(addresses, (std::vector<std::uint32_t>{kRam, kRam + 4, kRam + 8}));
}

TEST(RunLoop, SpinningNeedsTwoMillionAndOneSteps) {
    Machine m({kBranchToSelf});
    RunResult result = m.run();
    ASSERT_TRUE(std::holds_alternative<app::Spinning>(result.stop));
    const auto spin = std::get<app::Spinning>(result.stop);
    EXPECT_EQ(spin.pc, kRam);
    EXPECT_EQ(spin.count, 2'000'001u);
    // The first step reaches the address for the first time and does not count.
    EXPECT_EQ(result.instructions, 2'000'001u);
}

TEST(RunLoop, WaitingForAnInterruptIsNotSpinning) {
    // mov r0,#1 ; mcr p14 power mode 1 (idle) ; b .
    Machine m({kMovR0_1, kPowerModeFromR0, kBranchToSelf});
    m.options.cycles = 5'000'000;
    RunResult result = m.run();
    EXPECT_TRUE(std::holds_alternative<app::BudgetExhausted>(result.stop));
    EXPECT_TRUE(m.cpu.waiting);
}

// An interrupt that is pending while the CPSR masks it is taken right after the instruction
// that unmasks it, however the loop runs the instructions before: one at a time with every check
// (--trace-pc keeps the loop on that path), straight, or straight with the countdown compiled
// (the unmasking MSR sits in its block).
TEST(RunLoop, AMaskedInterruptIsTakenRightAfterTheUnmaskingInstruction) {
    enum class Path { Checked, Straight, Compiled };
    const std::vector<std::uint32_t> program{
        0xE3A01801,  // mov r1, #0x10000
        0xE2511001,  // loop: subs r1, r1, #1
        0x0321F013,  // msreq cpsr_c, #0x13   (Supervisor, I and F clear)
        0x1AFFFFFC,  // bne loop
        kBranchToSelf,
    };
    constexpr unsigned kUnassignedSource = 4;  // no device sets or clears it
    std::optional<RunResult> checked;
    for (const Path path : {Path::Checked, Path::Straight, Path::Compiled}) {
        SCOPED_TRACE(static_cast<int>(path));
        Machine m(program);
        // The IRQ vector in flash: mov r5, lr ; mov r0, #3 ; mcr p14 power mode 3 (sleep).
        ce_image::CeImage vector;
        vector.records.push_back({0x18, {0x0E, 0x50, 0xA0, 0xE1, 0x03, 0x00, 0xA0, 0xE3, 0x10, 0x0E, 0x07, 0xEE}});
        vector.entry = kRam;
        ASSERT_TRUE(std::holds_alternative<std::uint32_t>(m.board.load_image(vector)));
        m.board.soc.intc.icmr = 1u << kUnassignedSource;
        m.board.soc.intc.raise(kUnassignedSource);
        if (path == Path::Checked) m.options.trace_pc = true;
        m.options.compile = path == Path::Compiled;
        if (path == Path::Checked) testing::internal::CaptureStderr();
        RunResult result = m.run();
        if (path == Path::Checked) {
            EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
        }
        ASSERT_TRUE(std::holds_alternative<app::Asleep>(result.stop));
        EXPECT_EQ(m.cpu.regs[5], kRam + 0xC + 4) << "the return address of an IRQ taken before the bne";
        EXPECT_EQ(m.cpu.regs[1], 0u);
        EXPECT_EQ(m.cpu.exception_counts[arm::kIrq], 1u);
        if (path == Path::Compiled) {
            EXPECT_GT(result.blocks_compiled, 0u);
        }
        if (!checked) {
            checked = std::move(result);
            continue;
        }
        EXPECT_EQ(result.total_cycles, checked->total_cycles);
        EXPECT_EQ(result.instructions, checked->instructions);
    }
}

TEST(RunLoop, SleepWithoutStatusOrKeyboardStopsAsleep) {
    Machine m({kMovR0_3, kPowerModeFromR0, kBranchToSelf});
    RunResult result = m.run();
    ASSERT_TRUE(std::holds_alternative<app::Asleep>(result.stop));
    EXPECT_EQ(std::get<app::Asleep>(result.stop).power_mode, 3);
}

TEST(RunLoop, KeptAliveAsleepSaysSoEachTimeItFallsAsleep) {
    // mov r0,#3 ; mcr p14 power mode 3 (sleep): asleep at once, and again after a reset.
    Machine m({kMovR0_3, kPowerModeFromR0, kBranchToSelf});
    testing_support::ScratchDir dir;
    m.options.status = (dir.path / "m.status").string();
    std::thread user([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string reset = *m.options.status + ".reset";
        std::ofstream(reset) << "";
        testing_support::wait_for_file(reset, std::chrono::seconds(30), false);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::raise(SIGINT);  // the loop's handler turns it into a request to stop
    });
    testing::internal::CaptureStdout();
    RunResult result = m.run();
    const std::string out = testing::internal::GetCapturedStdout();
    user.join();
    EXPECT_TRUE(std::holds_alternative<app::Interrupted>(result.stop));
    // Then the run loop's listing.
    EXPECT_EQ(out.substr(0, out.find("\nFCSE slots scheduled")), "[asleep]\n[reset]\n[asleep]\n");
}

TEST(RunLoop, TracePcLinesAreTenCharactersWideEvenAtZero) {
    Machine m({0xE3A0F000});  // mov pc, #0
    m.options.trace_pc = true;
    m.options.cycles = 4;
    testing::internal::CaptureStderr();
    m.run();
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(trace.substr(0, 52), "0xa0000000  cpsr=000000d3\n0x00000000  cpsr=000000d3\n");
}

TEST(RunLoop, BreakAtStopsBeforeTheInstruction) {
    Machine m({kMovR0_3, kMovR0_1, kBranchToSelf});
    m.options.break_at = kRam + 4;
    RunResult result = m.run();
    ASSERT_TRUE(std::holds_alternative<app::Reached>(result.stop));
    EXPECT_EQ(std::get<app::Reached>(result.stop).pc, kRam + 4);
    EXPECT_EQ(m.cpu.regs[0], 3u);
}

TEST(RunLoop, BreakAtIsNarrowedByRegisterAndSlot) {
    // mov r0,#3 ; mov r0,#1 ; b -8 (back to the second instruction)
    struct Case {
        std::optional<app::BreakCondition> condition;
        std::optional<std::uint32_t> slot;
        bool reached;
    };
    for (const Case& c :
         {Case{app::BreakCondition{0, 3}, std::nullopt, true}, Case{app::BreakCondition{0, 1}, std::nullopt, true},
          Case{app::BreakCondition{0, 7}, std::nullopt, false}, Case{std::nullopt, 0u, true},
          Case{std::nullopt, 5u, false}}) {
        Machine m({kMovR0_3, kMovR0_1, 0xEAFFFFFD});
        m.options.break_at = kRam + 4;
        m.options.break_if = c.condition;
        m.options.break_slot = c.slot;
        m.options.cycles = 100'000;
        RunResult result = m.run();
        EXPECT_EQ(std::holds_alternative<app::Reached>(result.stop), c.reached);
    }
}

// A hot loop for the debugging options: with translation on (so that compiled blocks store to
// RAM themselves), 2048 rounds that count r0 up, copy it to r1 and store it at 0xA0001000 +
// 4 * r0, then sleep.
const std::vector<std::uint32_t> kCountingLoop{
    0xE3A0320A,  // 0x00 mov r3, #0xA0000000
    0xE2834901,  // 0x04 add r4, r3, #0x4000      the translation table
    0xE3835B03,  // 0x08 orr r5, r3, #0xC00
    0xE3855002,  // 0x0c orr r5, r5, #2           a section, read/write
    0xE2846B0A,  // 0x10 add r6, r4, #0x2800      its entry: 0xA0000000 maps to itself
    0xE5865000,  // 0x14 str r5, [r6]
    0xEE024F10,  // 0x18 mcr p15, 0, r4, c2, c0, 0
    0xE3E06000,  // 0x1c mvn r6, #0
    0xEE036F10,  // 0x20 mcr p15, 0, r6, c3, c0, 0   every domain: manager
    0xEE080F17,  // 0x24 mcr p15, 0, r0, c8, c7, 0
    0xEE116F10,  // 0x28 mrc p15, 0, r6, c1, c0, 0
    0xE3866001,  // 0x2c orr r6, r6, #1
    0xEE016F10,  // 0x30 mcr p15, 0, r6, c1, c0, 0   translation on
    0xE3A00000,  // 0x34 mov r0, #0
    0xE3A0220A,  // 0x38 mov r2, #0xA0000000
    0xE2822A01,  // 0x3c add r2, r2, #0x1000
    0xE2800001,  // 0x40 loop: add r0, r0, #1
    0xE1A01000,  // 0x44 mov r1, r0
    0xE7820100,  // 0x48 str r0, [r2, r0, lsl #2]
    0xE3500B02,  // 0x4c cmp r0, #2048
    0x1AFFFFFA,  // 0x50 bne loop
    kMovR0_3,    // 0x20
    kPowerModeFromR0, kBranchToSelf,
};
constexpr std::uint32_t kStoreOfRound1500 = 0xA0001000 + 4 * 1500;

// What a run shows of itself: why it stopped, its time, the processor and what it printed.
struct Seen {
    std::size_t stop_kind;
    std::uint32_t reached;
    std::uint64_t cycles;
    std::uint64_t instructions;
    std::array<std::uint32_t, 16> regs;
    std::vector<arm::WatchHit> hits;
    std::string out;
    std::string err;
    bool operator==(const Seen&) const = default;
};

// Every debugging option acts exactly where it would if each step were taken alone, on either
// engine: compiled blocks end before the steps it looks at, and are still used around them.
// (--trace-pc prints every iteration, so it takes every step alone on either engine.)
TEST(RunLoop, DebuggingOptionsGiveTheSameRunOnEitherEngine) {
    struct Case {
        const char* name;
        std::function<void(Machine&)> set;
        const char* script;
        std::function<void(const Seen&)> expect;
        bool blocks;  // whether the compiled run compiles any
    };
    const std::vector<Case> cases{
        {"break-at",
         [](Machine& m) {
             m.options.break_at = kRam + 0x44;
             m.options.break_if = app::BreakCondition{0, 1000};
         },
         nullptr,
         [](const Seen& seen) {
             EXPECT_EQ(seen.reached, kRam + 0x44);
             EXPECT_EQ(seen.regs[0], 1000u);
             EXPECT_EQ(seen.regs[1], 999u);
         },
         true},
        {"trace-at", [](Machine& m) { m.options.trace_at = kRam + 0x44; }, nullptr,
         [](const Seen& seen) {
             EXPECT_NE(seen.out.find("\nlast 64 values of r1 at the traced address:\n"
                                     "  0x07c0  0x07c1  0x07c2  0x07c3  0x07c4  0x07c5  0x07c6  0x07c7\n"),
                       std::string::npos)
                 << seen.out;
         },
         true},
        {"debug-byte-hook", [](Machine& m) { m.options.debug_byte_hook = kRam + 0x44; }, nullptr,
         [](const Seen& seen) {
             EXPECT_NE(seen.out.find("\n\n[tapped 2048 bytes of kernel debug output]\n"), std::string::npos);
         },
         true},
        {"debug script", [](Machine&) {},
         "0xa0000040 : count\n0xa0000048 : count\n0xa0000050 r0=2000 : regs\n0xa000004c r0=2040 : stop\n",
         [](const Seen& seen) {
             EXPECT_EQ(seen.reached, kRam + 0x4c);
             EXPECT_EQ(seen.regs[0], 2040u);
             EXPECT_NE(seen.out.find("\n[break 0xa0000050 slot 0 hit 1]\n  r0  0x000007d0"), std::string::npos)
                 << seen.out;
             EXPECT_NE(seen.out.find("  0xa0000040  2040 hits\n  0xa0000048  2040 hits\n  0xa0000050  1 hits\n"
                                     "  0xa000004c  1 hits\n"),
                       std::string::npos)
                 << seen.out;
         },
         true},
        {"stop-on-watch",
         [](Machine& m) {
             m.cpu.watch = std::pair<std::uint32_t, std::uint32_t>{kStoreOfRound1500, kStoreOfRound1500 + 4};
             m.options.stop_on_watch = true;
         },
         nullptr,
         [](const Seen& seen) {
             EXPECT_EQ(seen.reached, kRam + 0x4c) << "right after the store";
             EXPECT_EQ(seen.regs[0], 1500u);
             ASSERT_EQ(seen.hits.size(), 1u);
             EXPECT_EQ(seen.hits[0].address, kStoreOfRound1500);
         },
         true},
        {"trace-pc", [](Machine& m) { m.options.trace_pc = true; }, nullptr,
         [](const Seen& seen) {
             EXPECT_EQ(seen.err.substr(0, 52), "0xa0000000  cpsr=000000d3\n0xa0000004  cpsr=000000d3\n");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Seen> first;
        for (const bool compile : {true, false}) {
            Machine m(kCountingLoop);
            c.set(m);
            m.options.compile = compile;
            std::optional<app::DebugScript> script;
            if (c.script) {
                auto parsed = app::parse_script(c.script);
                ASSERT_TRUE(std::holds_alternative<std::vector<app::Breakpoint>>(parsed));
                script.emplace(std::get<std::vector<app::Breakpoint>>(std::move(parsed)));
            }
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            const RunResult result = m.run(script ? &*script : nullptr);
            Seen seen{result.stop.index(),
                      0,
                      result.total_cycles,
                      result.instructions,
                      m.cpu.regs,
                      m.cpu.watch_hits,
                      testing::internal::GetCapturedStdout(),
                      testing::internal::GetCapturedStderr()};
            if (const auto* reached = std::get_if<app::Reached>(&result.stop)) seen.reached = reached->pc;
            if (compile) EXPECT_EQ(result.blocks_compiled > 0, c.blocks) << result.blocks_compiled;
            else EXPECT_EQ(result.blocks_compiled, 0u);
            c.expect(seen);
            if (!first) first = std::move(seen);
            else EXPECT_TRUE(seen == *first) << "compiled:\n" << first->out << "\ninterpreted:\n" << seen.out;
        }
    }
}

TEST(RunLoop, InputIsTypedAfterTheConsoleShowsTheCue) {
    // Nothing prints here, so text waiting for a cue is never delivered.
    Machine m({kBranchToSelf});
    m.options.input = "1\r";
    m.run();
    EXPECT_TRUE(m.board.soc.ffuart.rx.empty());
}

TEST(StatusFile, FormatAtStartAndLater) {
    EXPECT_EQ(app::status_text(0, 63'000'000, 0.0, 0, 0),
              "cycles 0\nguest_seconds 0.0\nreal_seconds 0.0\nspeed 0%\naudio_underruns 0\naudio_seconds 0.0\n");
    EXPECT_EQ(app::status_text(126'000'000, 63'000'000, 4.0, 2, 88'200),
              "cycles 126000000\nguest_seconds 2.0\nreal_seconds 4.0\nspeed 50%\naudio_underruns 2\n"
              "audio_seconds 1.0\n");
}

TEST(StatusFile, SpeedIsTheShortestExactDecimal) {
    struct Case {
        double value;
        const char* text;
    };
    for (const Case& c : {Case{0.0, "0"}, Case{100.0, "100"}, Case{12.5, "12.5"}, Case{0.1, "0.1"},
                          Case{1e-7, "0.0000001"}, Case{1e21, "1000000000000000000000"}})
        EXPECT_EQ(app::shortest_decimal(c.value), c.text) << c.value;
}

TEST(RealTimeClock, SecondsSince1980FromLocalTime) {
    // Work in UTC so the answer does not depend on the machine's time zone.
    setenv("TZ", "UTC", 1);
    tzset();
    struct Case {
        std::time_t now;
        std::uint32_t seconds;
    };
    for (const Case& c : {Case{315532800, 0}, Case{315532801, 1}, Case{0, 0}, Case{1700000000, 1384467200},
                          Case{4610000000LL, 4294467200u}, Case{5000000000LL, 4294967295u}})
        EXPECT_EQ(app::seconds_since_1980(c.now), c.seconds) << c.now;
}

}  // namespace
