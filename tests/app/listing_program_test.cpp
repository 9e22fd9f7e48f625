// The run loop's end-of-run listing for a guest program that gives each of its sections
// something to show (guest/programs/instruments.c): its exact text, the same whichever way
// the steps were taken, and the on-request records.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ce_image/ceromfs.h"
#include "debug.h"
#include "output.h"
#include "process.h"
#include "run.h"
#include "startup.h"

using testing_support::Finished;
using testing_support::guest_image;
using testing_support::run_mirlet;
using testing_support::ScratchDir;
using testing_support::without_clock;

namespace {

// Plain substring test: text that the program spreads over lines matches only if the newlines are
// part of `part`, which is how later checks pin two lines to each other.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// From the line after the program's last console line to the bring-up report.
std::string listing_of(const std::string& out) {
    // The search for the report heading takes the last two newlines before it. Where three stand
    // there, the first stays in the listing, which is why kListing ends with a newline after its
    // last row.
    const auto done = out.find("instruments: done, ");
    const auto report = out.find("\n\n---- bring-up report");
    // A run that lacks either marker yields this message instead of a listing, so a comparison
    // with kListing fails and shows the whole output.
    if (done == std::string::npos || report == std::string::npos) return "(no listing in: " + out + ")";
    // The marker's own line carries more text after the comma, so the listing starts past the next
    // newline. The blank line that follows is kept and is the first "\n" of kListing.
    const auto start = out.find('\n', done) + 1;
    return out.substr(start, report - start);
}

// Extra options go after the fixed ones, so a test adds to the same quiet, free-running setup.
// Callers pass a new ScratchDir for each run so that no run sees another's files.
Finished run_instruments(const ScratchDir& dir, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{guest_image("instruments"), "--free-run", "--no-status", "--mute"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_mirlet(args, dir.path);
}

// The address the program names on its console after `label`.
std::string named_address(const std::string& out, const std::string& label) {
    const auto at = out.find(label);
    // Ten characters are "0x" and eight hex digits, as in 0xa000079c. A missing label gives an
    // empty string, so callers assert a size of 10 before they use the result as an option. The
    // label may be any text, including a listing heading.
    return at == std::string::npos ? std::string() : out.substr(at + label.size(), 10);
}

// The addresses, cycle total and sample counts belong to the built guest image and the emulated
// timing, so a change to either alters this text. The parts agree with each other: the 7 BTUART
// bytes 41 00 0a 62 74 0d 0a appear above as "A", a dot for the zero byte, a line feed, "bt" and
// CR LF, and the 96 last instructions are 16 rows of 6.
const char* const kListing =
    "\n"
    "[BTUART: 7 bytes]\n"
    "A.\n"
    "bt\r\n"
    "\n"
    "hex: 41 00 0a 62 74 0d 0a\n"
    "first byte sent from FCSE slot 0, called via:\n"
    "  0xa000079c -> 0xa000076c\n"
    "  0xa000079c -> 0xa000076c\n"
    "  0xa000079c -> 0xa000076c\n"
    "  0xa0000934 -> 0xa00007ac\n"
    "  0xa0000b0c -> 0xa0000a0c\n"
    "  0xa000015c -> 0xa0000b00\n"
    "  0xa0000b0c -> 0xa0000a0c\n"
    "  0xa000015c -> 0xa0000b00\n"
    "  0xa0000b0c -> 0xa0000a0c\n"
    "  0xa000015c -> 0xa0000b00\n"
    "  0xa0000b0c -> 0xa0000a0c\n"
    "  0xa000015c -> 0xa0000b00\n"
    "  0xa0000b0c -> 0xa0000a0c\n"
    "  0xa000015c -> 0xa0000b00\n"
    "  0xa0000b0c -> 0xa0000a0c\n"
    "  0xa000015c -> 0xa0000b00\n"
    "\n"
    "[STUART: 2 bytes]\n"
    "st\n"
    "hex: 73 74\n"
    "\n"
    "FCSE slots scheduled (3 distinct):\n"
    "  slot 0   entered 4 times\n"
    "  slot 1   entered 3 times\n"
    "  slot 33  entered 3 times\n"
    "\n"
    "slots by when they last ran (end of run: 273569 cycles):\n"
    "  slot 0          90 samples   still running\n"
    "  slot 1         121 samples   still running\n"
    "\n"
    "sampled profile: 37 distinct addresses\n"
    "  slot 1   0x000007e8  9 samples\n"
    "  slot 1   0x000007ec  9 samples\n"
    "  slot 1   0x000007f0  9 samples\n"
    "  slot 1   0x000007f4  9 samples\n"
    "  slot 1   0x000007f8  9 samples\n"
    "  slot 1   0x000007fc  9 samples\n"
    "  slot 1   0x00000800  9 samples\n"
    "  slot 1   0x00000804  9 samples\n"
    "  slot 1   0xa0000850  7 samples\n"
    "  slot 0   0x020007ec  6 samples\n"
    "  slot 0   0xa00007f8  6 samples\n"
    "  slot 1   0xa0000844  6 samples\n"
    "\n"
    "busiest addresses outside the kernel, per slot:\n"
    "  slot 0   0x020007ec (6)  0x020007f8 (5)  0x02000800 (5)  0x02000804 (5)  0x020007e8 (4)\n"
    "  slot 1   0x000007e8 (9)  0x000007ec (9)  0x000007f0 (9)  0x000007f4 (9)  0x000007f8 (9)\n"
    "\n"
    "code executed, by 64 KB region (3 runs):\n"
    "  0x00000000..0x00010000\n"
    "  0x02000000..0x02010000\n"
    "  0xa0000000..0xa0010000\n"
    "\n"
    "the last 96 instructions, in order:\n"
    "  0xa0000170  0xa0000174  0xa0000178  0xa000017c  0xa0000180  0xa0000184\n"
    "  0xa0000188  0xa000018c  0xa0000190  0xa00001fc  0xa0000200  0xa0000204\n"
    "  0xa0000208  0xa000020c  0xa0000210  0xa0000214  0xa0000218  0xa000021c\n"
    "  0xa0000220  0xa0000224  0xa0000228  0xa000022c  0xa0000214  0xa0000218\n"
    "  0xa000021c  0xa0000220  0xa0000224  0xa0000228  0xa000022c  0xa0000214\n"
    "  0xa0000218  0xa000021c  0xa0000220  0xa0000224  0xa0000228  0xa000022c\n"
    "  0xa0000214  0xa0000218  0xa000021c  0xa0000220  0xa0000224  0xa0000228\n"
    "  0xa000022c  0xa0000214  0xa0000218  0xa000021c  0xa0000220  0xa0000224\n"
    "  0xa0000228  0xa000022c  0xa0000214  0xa0000218  0xa000021c  0xa0000220\n"
    "  0xa0000224  0xa0000228  0xa000022c  0xa0000214  0xa0000218  0xa000021c\n"
    "  0xa0000220  0xa0000224  0xa0000228  0xa000022c  0xa0000214  0xa0000218\n"
    "  0xa000021c  0xa0000220  0xa0000224  0xa0000228  0xa000022c  0xa0000230\n"
    "  0xa0000234  0xa000049c  0xa00004a0  0xa0000414  0xa0000418  0xa000041c\n"
    "  0xa0000328  0xa000032c  0xa00003f8  0xa00003fc  0xa0000400  0xa0000404\n"
    "  0xa0000408  0xa000040c  0xa0000410  0xa0000414  0xa0000418  0xa000041c\n"
    "  0xa0000420  0xa0000424  0xa0000428  0xa000042c  0xa00009e4  0xa00009e8\n";

// This run has no extra options and is the reference for the rest of the suite. The second check
// spans the heading and the stop line, so the reason must stand directly under the heading.
TEST(ListingProgram, InstrumentsListingIsExactlyAsExpected) {
    ScratchDir dir;
    const Finished run = run_instruments(dir);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(listing_of(run.out), kListing);
    EXPECT_TRUE(contains(run.out, "\n\n---- bring-up report ----\nstopped: the guest entered CP14 power mode 3"));
}

// Compiled blocks, the interpreter's straight runs and single steps (which --trace-pc forces)
// keep the same records, step for step.
TEST(ListingProgram, EveryWayOfSteppingGivesTheSameListing) {
    // The plain run is already held to kListing by the test above, so matching the same text here
    // makes all three ways equal to each other. Only the listing is compared; what --trace-pc
    // prints outside it does not count.
    const std::vector<std::vector<std::string>> ways = {{"--no-compile"}, {"--trace-pc"}};
    for (const auto& way : ways) {
        ScratchDir dir;
        const Finished run = run_instruments(dir, way);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(listing_of(run.out), kListing) << way[0];
    }
    // The output with --sample-pc has a further profile, so these two runs are compared with each
    // other rather than with kListing. The check for the profile's heading shows that the option
    // took effect.
    ScratchDir compiled_dir, interpreted_dir;
    const Finished compiled = run_instruments(compiled_dir, {"--sample-pc"});
    const Finished interpreted = run_instruments(interpreted_dir, {"--sample-pc", "--no-compile"});
    EXPECT_TRUE(contains(compiled.out, "\nwhere the guest spent its time (")) << compiled.out;
    EXPECT_EQ(listing_of(compiled.out), listing_of(interpreted.out));
}

// A budget stop names the distinct addresses of the last 512 steps: the same, wherever the
// budget ends, whether the steps before were compiled, interpreted or taken one by one.
TEST(ListingProgram, BudgetStopsNameTheSameLastSteps) {
    // All four budgets lie below the 273569 cycles of a full run, so each one cuts the program off
    // part way, at a different point in its work.
    for (const char* budget : {"5000", "77777", "123457", "200001"}) {
        std::string first;
        // --free-run is already among the fixed arguments, so the first way is simply the plain
        // run with a budget. It comes first because its report becomes the reference for the other
        // two.
        for (const char* way : {"--free-run", "--no-compile", "--trace-pc"}) {
            ScratchDir dir;
            const Finished run = run_instruments(dir, {"--cycles", budget, way});
            ASSERT_EQ(run.status, 0) << run.err;
            const auto report = run.out.find("\n\n---- bring-up report");
            // This must be an ASSERT: substr throws when its start is npos.
            ASSERT_NE(report, std::string::npos) << run.out;
            EXPECT_TRUE(contains(run.out, "stopped: cycle budget exhausted\n")) << run.out;
            EXPECT_FALSE(contains(run.out, "instructions, in order")) << run.out;
            // Only the text from the report heading on is compared, so trace lines printed earlier
            // by --trace-pc cannot make the ways differ.
            const std::string text = without_clock(run.out.substr(report));
            if (first.empty()) first = text;
            else EXPECT_EQ(text, first) << budget << " " << way;
        }
    }
}

TEST(ListingProgram, KernelOutputTapAndTracedValues) {
    ScratchDir first;
    // A first run is needed only to learn the routine's address from the console, which keeps the
    // test independent of where the guest's code was linked.
    const std::string routine = named_address(run_instruments(first).out, "debug_out at ");
    ASSERT_EQ(routine.size(), 10u) << routine;
    ScratchDir dir;
    const Finished run = run_instruments(dir, {"--debug-byte-hook", routine, "--trace-at", routine});
    ASSERT_EQ(run.status, 0) << run.err;
    // The tapped text reaches standard output as the guest sends it, between console lines.
    EXPECT_TRUE(contains(run.out, "kernel: up\ninstruments: done, ")) << run.out;
    // The tap count and the traced values describe the same calls. The 11 values of r1 are the
    // character codes of "kernel: up" and its line feed, from 0x6b for k to 0x0a, printed eight to
    // a row and then three.
    const std::string listing = listing_of(run.out);
    EXPECT_TRUE(contains(listing, "\n\n[tapped 11 bytes of kernel debug output]\n\nFCSE slots")) << listing;
    EXPECT_TRUE(contains(listing,
                         "\nlast 11 values of r1 at the traced address:\n"
                         "  0x006b  0x0065  0x0072  0x006e  0x0065  0x006c  0x003a  0x0020\n"
                         "  0x0075  0x0070  0x000a\n"))
        << listing;
    // --break-slot narrows --trace-at: the routine runs in slot 0 only.
    ScratchDir other;
    // With no matching step in slot 1, the heading itself must be absent, not just the values
    // under it.
    const Finished narrowed = run_instruments(other, {"--trace-at", routine, "--break-slot", "1"});
    EXPECT_FALSE(contains(narrowed.out, "values of r1")) << narrowed.out;
}

TEST(ListingProgram, StopOnWatchStopsRightAfterTheAccess) {
    ScratchDir first;
    const std::string word = named_address(run_instruments(first).out, "watched word at ");
    ASSERT_EQ(word.size(), 10u) << word;
    ScratchDir dir;
    // The control run: a watch without --stop-on-watch must leave the program to reach its usual
    // end. This shows that the early stop below comes from that option and not from watching.
    const Finished watched = run_instruments(dir, {"--watch-read", word, "4"});
    ASSERT_EQ(watched.status, 0) << watched.err;
    EXPECT_TRUE(contains(watched.out, "stopped: the guest entered CP14 power mode 3")) << watched.out;
    ScratchDir stop_dir;
    const Finished stopped = run_instruments(stop_dir, {"--watch-read", word, "4", "--stop-on-watch"});
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_TRUE(contains(stopped.out, "\n\n---- bring-up report ----\nstopped: reached 0x")) << stopped.out;
    // The stop comes before the program's last console line. That line is the marker listing_of
    // looks for, so the listing is checked here by its heading in the whole output.
    EXPECT_FALSE(contains(stopped.out, "instruments: done")) << stopped.out;
    // The listing is printed before the report, the last step being the load itself.
    EXPECT_TRUE(contains(stopped.out, "\nthe last 96 instructions, in order:\n")) << stopped.out;
}

// The program booted in this process as mirlet boots it, with mirlet's options and what they
// print kept to themselves: how many blocks the run compiled.
std::uint64_t blocks_compiled_in(const ScratchDir& dir, std::vector<std::string> extra) {
    std::vector<std::string> args{guest_image("instruments"), "--free-run", "--no-status", "--mute"};
    // The mirlet process finds script.txt relative to the directory it is given, but this run
    // happens inside the test process, so the name is replaced by its full path. Other arguments
    // pass through unchanged.
    for (std::string& arg : extra) args.push_back(arg == "script.txt" ? (dir.path / arg).string() : arg);
    auto parsed = app::parse_args(args);
    // All bits set stands for a setup that failed. The caller rejects it both where it expects
    // some compiled blocks and where it expects exactly 0, so a failed setup cannot pass for a
    // count.
    if (!std::holds_alternative<app::Options>(parsed)) return ~std::uint64_t{0};
    const app::Options options = std::get<app::Options>(std::move(parsed));
    const app::FileBytes file = app::read_file(options.bootloader, app::kImageFileLimit);
    auto image = ce_image::parse(file.bytes);
    if (!std::holds_alternative<ce_image::CeImage>(image)) return ~std::uint64_t{0};
    // This is a reference into the variant `image`, which must therefore stay alive and unchanged
    // until the run is over.
    const auto& bootloader = std::get<ce_image::CeImage>(image);
    quillan::Quillan board = quillan::Quillan::with_clock(options.cpu_hz);
    // The image has to be loaded into the board before the processor is built, because loading
    // yields the entry address that the processor starts from. If load_image returns its other
    // alternative, std::get throws and the test fails.
    const app::BootSource boot{bootloader, std::get<std::uint32_t>(board.load_image(bootloader))};
    std::optional<std::pair<std::uint32_t, std::uint32_t>> watch;
    if (options.watch_read) watch = std::pair{options.watch_read->address, options.watch_read->length};
    arm::Cpu cpu(boot.entry, watch);
    std::optional<app::DebugScript> script;
    // Without --debug the optional stays empty and the run gets a null script pointer. A script
    // that does not load makes std::get throw.
    if (options.debug_script) script.emplace(std::get<app::DebugScript>(app::load_debug_script(*options.debug_script)));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const app::RunResult result = app::run(cpu, board, options, boot, script ? &*script : nullptr);
    // The flush has to come before the captures end, so that buffered output lands in them and not
    // in the test's own output. The captured text is then dropped, since the caller compares the
    // output of separate processes.
    app::flush_out();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    return result.blocks_compiled;
}

// Each debugging option gives the very same run with hot code compiled and with the interpreter
// alone: what the guest and the options printed, the listing, the report and the stop; and the
// compiled run did compile blocks (but for --trace-pc, which takes every step alone). The
// addresses are the program's own: its one-byte routine, which it calls 11 times, its watched
// word, and the busiest addresses of a plain run's profile, inside its hottest loops.
TEST(ListingProgram, DebuggingOptionsGiveTheSameRunOnEitherEngine) {
    ScratchDir first;
    const std::string out = run_instruments(first).out;
    const std::string routine = named_address(out, "debug_out at ");
    const std::string word = named_address(out, "watched word at ");
    // The label runs up to the first row of the profile, so the result is the top address,
    // 0x000007e8 in kListing. The next label includes the whole 0x020007ec row and so picks the
    // slot 0 row after it, 0xa00007f8. If the profile changes, the labels no longer match and the
    // size checks below stop the test.
    const std::string hot = named_address(out, "sampled profile: 37 distinct addresses\n  slot 1   ");
    const std::string warm = named_address(out, "\n  slot 0   0x020007ec  6 samples\n  slot 0   ");
    ASSERT_EQ(routine.size(), 10u) << out;
    ASSERT_EQ(word.size(), 10u) << out;
    ASSERT_EQ(hot.size(), 10u) << out;
    ASSERT_EQ(warm.size(), 10u) << out;
    // The script has one line per address: registers and a backward look at the routine, and
    // counts at the two busy addresses, the second only in slot 0.
    const std::string script = routine + " : regs, back 4\n" + hot + " : count\n" + warm + " slot=0 : count\n";
    // Each case needs at least two entries, because the failure message prints the first two.
    // --trace-pc must come last in its case, since the block check below looks only at the last
    // entry. The hot address is paired with slot 1 because its profile row belongs to that slot.
    const std::vector<std::vector<std::string>> cases = {
        {"--break-at", routine},
        {"--break-at", hot, "--break-slot", "1"},
        {"--trace-at", hot, "--break-slot", "1", "--debug-byte-hook", routine},
        {"--debug", "script.txt"},
        {"--watch-read", word, "4", "--stop-on-watch"},
        {"--cycles", "20000", "--trace-pc"},
    };
    for (const auto& options : cases) {
        std::string seen[2];
        for (int compiled = 0; compiled < 2; ++compiled) {
            ScratchDir dir;
            // Every directory gets the script, though only the --debug case reads it. It must be
            // written before either the process or the in-process run starts.
            std::ofstream(dir.path / "script.txt") << script;
            std::vector<std::string> args = options;
            if (!compiled) args.push_back("--no-compile");
            const Finished run = run_instruments(dir, args);
            ASSERT_EQ(run.status, 0) << run.err;
            // Both streams are joined under a separator, so text that moves from one stream to the
            // other counts as a difference too.
            seen[compiled] = without_clock(run.out) + "\n---- standard error ----\n" + run.err;
            if (compiled) {
                // Equal output alone would not show that compiled code ran, so the same options
                // are run again in this process to get the block count. It is done only on the
                // pass without --no-compile.
                const std::uint64_t blocks = blocks_compiled_in(dir, options);
                if (options.back() == "--trace-pc") EXPECT_EQ(blocks, 0u);
                else EXPECT_TRUE(blocks > 0 && blocks != ~std::uint64_t{0}) << blocks;
            }
        }
        EXPECT_EQ(seen[1], seen[0]) << options[0] << " " << options[1];
    }
}

// While the USB drive works, --sample-pc also counts what the guest does meanwhile; the
// profiles are the same whichever way the steps were taken.
TEST(ListingProgram, DriveWaitProfileWhileTheUsbDriveWorks) {
    std::string listings[2];
    for (int compiled = 0; compiled < 2; ++compiled) {
        ScratchDir dir;
        // The arguments are built here because run_instruments is tied to the other guest program.
        std::vector<std::string> args{guest_image("usbdisk"), "--free-run",
                                      "--no-status",          "--mute",
                                      "--usb-disk",           (dir.path / "drive.vhd").string(),
                                      "--sample-pc"};
        if (!compiled) args.push_back("--no-compile");
        const Finished run = run_mirlet(args, dir.path);
        ASSERT_EQ(run.status, 0) << run.err;
        // listing_of depends on a console line of the instruments program, so this test cuts its
        // own slice, from the drive-wait heading to the report.
        const auto start = run.out.find("\nwhat the guest does while the drive waits (");
        const auto end = run.out.find("\n\n---- bring-up report");
        ASSERT_NE(start, std::string::npos) << run.out;
        ASSERT_NE(end, std::string::npos);
        listings[compiled] = run.out.substr(start, end - start);
        // The general profile must lie inside the slice, after the drive-wait one, so that the
        // final comparison covers both profiles.
        EXPECT_TRUE(contains(listings[compiled], "\nwhere the guest spent its time (")) << listings[compiled];
    }
    EXPECT_EQ(listings[0], listings[1]);
}

}  // namespace
