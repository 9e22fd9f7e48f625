// Debug scripts: parsing, and breakpoints fired on a real processor and board.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "arm/mmu.h"
#include "debug.h"
#include "ints.h"

namespace {

using app::Action;
using app::ActionKind;
using app::Breakpoint;
using app::Condition;
using app::DebugScript;
using app::MemAddressing;
using namespace ints;

constexpr u32 kRam = 0xA0000000;

std::vector<Breakpoint> parsed(std::string_view text) {
    auto result = app::parse_script(text);
    if (auto* error = std::get_if<std::string>(&result)) {
        // Marks the test as failed but lets it go on with an empty list, so a caller has to check
        // the size before it uses an element.
        ADD_FAILURE() << "script rejected: " << *error;
        return {};
    }
    return std::get<std::vector<Breakpoint>>(std::move(result));
}

std::string rejected(std::string_view text) {
    auto result = app::parse_script(text);
    if (auto* error = std::get_if<std::string>(&result)) return *error;
    // Differs from every expected message, so a script that is wrongly accepted fails the
    // comparison with readable text.
    return "(accepted)";
}

// ---- Numbers and registers ----------------------------------------------------------------

struct U32Case {
    const char* text;
    // Empty when the text must be refused; otherwise the number, or the register's index in the
    // table of register names.
    std::optional<u32> value;
};

TEST(DebugParse, NumbersTryDecimalThenHexadecimal) {
    // Text that is not a decimal number is tried as hexadecimal, so 1f is 31 without a prefix.
    // 4294967296 is one too many for 32 bits as decimal, and its ten digits are too many as
    // hexadecimal, so both attempts fail. One plus sign is allowed before plain digits, but not
    // before 0x.
    const U32Case cases[] = {
        {"10", 10},
        {"1f", 31},
        {"80001000", 80001000u},  // decimal first: 0x04C4B7E8
        {"0x80001000", 0x80001000u},
        {"0X1F", 31},
        {"ffffffff", 0xFFFFFFFFu},
        {"4294967295", 0xFFFFFFFFu},
        {"+5", 5},
        {"  7\t", 7},
        {"4294967296", std::nullopt},
        {"0x100000000", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"0x", std::nullopt},
        {"+", std::nullopt},
        {"+0x10", std::nullopt},
        {"12g", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app::parse_u32(c.text), c.value) << '"' << c.text << '"';
    EXPECT_EQ(80001000u, 0x04C4B7E8u);
}

TEST(DebugParse, RegisterNames) {
    // After the r comes a decimal number from 0 to 15, with a plus sign or leading zeros allowed.
    // A bare 12 is refused, which keeps registers apart from plain numbers where a script may hold
    // either.
    const U32Case cases[] = {
        {"sp", 13},
        {"LR", 14},
        {"Pc", 15},
        {"r0", 0},
        {"R15", 15},
        {" r3 ", 3},
        {"r+5", 5},
        {"r07", 7},
        {"r16", std::nullopt},
        {"r", std::nullopt},
        {"r-1", std::nullopt},
        {"x1", std::nullopt},
        {"12", std::nullopt},
        {"r1a", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(app::parse_register(c.text), c.value) << '"' << c.text << '"';
}

// ---- Script syntax ------------------------------------------------------------------------

TEST(DebugParse, ErrorsNameTheLineAndTheProblem) {
    // Quoted words are escaped, so a quote, a backslash or a control character from the script
    // cannot garble the message. SLOT is known in capitals but Regs is not: condition names ignore
    // case and action names do not. The count after back is decimal only, so 0x8 is refused
    // although addresses may be written that way. A carriage return with its newline ends one
    // line, not two.
    const struct {
        const char* script;
        const char* error;
    } cases[] = {
        {"hello", "line 1: expected an address to break on"},
        {": regs", "line 1: expected an address to break on"},
        {"0x10 r0", "line 1: \"r0\" is not key=value"},
        {"0x10 a\"b\\c\x01", "line 1: \"a\\\"b\\\\c\\u{1}\" is not key=value"},
        {"0x10 foo=1", "line 1: \"foo\" is not a condition"},
        {"0x10 =1", "line 1: \"\" is not a condition"},
        {"0x10 slot=x", "line 1: slot needs a number"},
        {"0x10 SLOT=", "line 1: slot needs a number"},
        {"0x10 r1=zz", "line 1: expected a value"},
        {"0x10: back", "line 1: back needs a count"},
        {"0x10: back +", "line 1: back needs a count"},
        {"0x10: back -3", "line 1: back needs a count"},
        {"0x10: back 0x8", "line 1: back needs a count"},
        {"0x10: back 99999999999999999999999", "line 1: back needs a count"},
        {"0x10: mem", "line 1: mem needs an address"},
        {"0x10: mem q1", "line 1: mem needs an address"},
        {"0x10: mem sp+zz", "line 1: mem needs an address"},
        {"0x10: mem q+4", "line 1: mem needs an address"},
        {"0x10: jump", "line 1: \"jump\" is not an action"},
        {"0x10: Regs", "line 1: \"Regs\" is not an action"},
        {"0x10: regs, stop, halt now", "line 1: \"halt\" is not an action"},
        {"# comment\n\n0x10\n   \nbye", "line 5: expected an address to break on"},
        {"0x10\r\nbye\r\n", "line 2: expected an address to break on"},
        {"0x10 r1=1 r2 : regs\n", "line 1: \"r2\" is not key=value"},
    };
    for (const auto& c : cases) EXPECT_EQ(rejected(c.script), c.error) << c.script;
}

TEST(DebugParse, FullLine) {
    const auto script = parsed("  0x8c001234 r0=5 slot=3 : regs, mem sp+0x10 64, back 8  # the dispatcher\n");
    ASSERT_EQ(script.size(), 1u);
    const Breakpoint& b = script[0];
    EXPECT_EQ(b.address, 0x8c001234u);
    EXPECT_EQ(b.slot, 3u);
    // A condition is a register index and the value it must hold, here r0 and 5.
    EXPECT_EQ(b.conditions, (std::vector<Condition>{{0, 5}}));
    Action mem{ActionKind::Mem, MemAddressing::RegisterPlusOffset, 13, 0x10, 64, 0};
    // The comparison covers every field, so the length 32 has to be written out although back does
    // not use it.
    Action back{ActionKind::Back, MemAddressing::Absolute, 0, 0, 32, 8};
    // Action{} stands for regs, and the list keeps the order of the script.
    EXPECT_EQ(b.actions, (std::vector<Action>{Action{}, mem, back}));
    EXPECT_EQ(b.hits, 0u);
}

TEST(DebugParse, LineForms) {
    // regs is the default action; a line that names no action gets it as well.
    const Action regs{};
    const Action stop{ActionKind::Stop};
    const Action count{ActionKind::Count};
    // Some results are easy to miss. When slot is given twice the last one wins, and a comment
    // sign also hides a colon and the actions after it. A length that cannot be read, as in "mem
    // r2 zz", falls back to 32, while an explicit 0 stays 0. Empty entries between commas are
    // skipped, and they do not add the default regs.
    const struct {
        const char* line;
        u32 address;
        std::optional<u32> slot;
        std::vector<Condition> conditions;
        std::vector<Action> actions;
    } cases[] = {
        {"80001000", 80001000u, {}, {}, {regs}},
        {"0x10 R3=ff", 0x10, {}, {{3, 0xFF}}, {regs}},
        {"0x10 Slot=0x7 lr=1 r1=+2", 0x10, 7, {{14, 1}, {1, 2}}, {regs}},
        {"0x10 slot=1 slot=2", 0x10, 2, {}, {regs}},
        {"0x10 :", 0x10, {}, {}, {regs}},
        {"0x10 # : stop", 0x10, {}, {}, {regs}},
        {"0x10: , ,count,", 0x10, {}, {}, {count}},
        {"0x10: stop, regs", 0x10, {}, {}, {stop, regs}},
        {"0x10: regs and more words", 0x10, {}, {}, {regs}},
        {"0x10: back +3", 0x10, {}, {}, {{ActionKind::Back, MemAddressing::Absolute, 0, 0, 32, 3}}},
        {"0x10: mem 0xA0000000", 0x10, {}, {}, {{ActionKind::Mem, MemAddressing::Absolute, 0, kRam, 32, 0}}},
        {"0x10: mem r2 zz", 0x10, {}, {}, {{ActionKind::Mem, MemAddressing::Register, 2, 0, 32, 0}}},
        {"0x10: mem PC+1f 0", 0x10, {}, {}, {{ActionKind::Mem, MemAddressing::RegisterPlusOffset, 15, 31, 0, 0}}},
        {"0x10\xC2\xA0r1=2", 0x10, {}, {{1, 2}}, {regs}},  // a no-break space separates words too
    };
    for (const auto& c : cases) {
        const auto script = parsed(c.line);
        // Must stop the test here, because script[0] below does not exist if the line was
        // rejected.
        ASSERT_EQ(script.size(), 1u) << c.line;
        EXPECT_EQ(script[0].address, c.address) << c.line;
        EXPECT_EQ(script[0].slot, c.slot) << c.line;
        EXPECT_EQ(script[0].conditions, c.conditions) << c.line;
        EXPECT_EQ(script[0].actions, c.actions) << c.line;
    }
}

TEST(DebugParse, BlankAndCommentLinesMakeNoBreakpoints) {
    EXPECT_TRUE(parsed("").empty());
    EXPECT_TRUE(parsed("\n  # nothing here\n\r\n").empty());
    // The last line counts without a newline at its end.
    EXPECT_EQ(parsed("1\n2\n\n3").size(), 3u);
}

// ---- Firing -------------------------------------------------------------------------------

// A processor at the start of RAM and the board behind it.
struct Machine {
    quillan::Quillan board = quillan::Quillan::with_clock(63'000'000);
    arm::Cpu cpu{kRam};
    std::ostringstream out;

    // Calls the debugger's hook alone and executes no guest instruction, so the registers keep the
    // values a test gave them and repeated calls hit the same address.
    bool step(DebugScript& script) { return script.on_step(cpu, board, out); }
    // Empties the stream as well, so what the next call returns belongs to the steps made since
    // this one.
    std::string take() {
        std::string text = out.str();
        out.str("");
        return text;
    }
    void put(u32 address, std::string_view bytes) {
        // Writes through the board at physical addresses, so the bytes arrive even when the
        // processor's address translation is on.
        for (std::size_t k = 0; k < bytes.size(); ++k) board.write8(address + u32(k), u8(bytes[k]));
    }
};

DebugScript script_of(std::string_view text) { return DebugScript(parsed(text), "test.dbg"); }

TEST(DebugFire, NothingAtOtherAddresses) {
    Machine m;
    DebugScript script = script_of("0xA0000004\n0xA0002000: stop");
    // kRam + 0x4004 shares the quick lookup's bit with kRam + 4 and must still not fire.
    for (u32 pc : {kRam, kRam + 8, kRam + 0x1000, kRam + 0x3000, kRam + 0x4004}) {
        m.cpu.regs[15] = pc;
        EXPECT_FALSE(m.step(script));
    }
    // Neither a header nor a count may appear for an address that is not in the script.
    EXPECT_EQ(m.take(), "");
    EXPECT_EQ(script.breakpoints[0].hits, 0u);
}

TEST(DebugFire, SlotAndRegisterConditionsNarrowTheBreakpoint) {
    const struct {
        u32 slot;
        u32 r0;
        bool fires;
    } cases[] = {{3, 5, true}, {2, 5, false}, {3, 4, false}, {0, 5, false}};
    Machine m;  // one board for all cases: building one takes a while
    for (const auto& c : cases) {
        // A new script for each case starts its hit counts at zero, although the machine is
        // shared.
        DebugScript script = script_of("0x8c001234 r0=5 slot=3: regs, mem sp+0x10 64, back 8");
        m.cpu.regs[15] = 0x8c001234;
        m.cpu.regs[0] = c.r0;
        // The slot is held in the top seven bits of the process id: slot 3 gives 3 << 25 =
        // 0x06000000.
        m.cpu.process_id = c.slot << 25;
        EXPECT_FALSE(m.step(script));
        // A condition that does not hold must leave the count alone too, not just suppress the
        // output.
        EXPECT_EQ(script.breakpoints[0].hits, c.fires ? 1u : 0u) << c.slot << " " << c.r0;
        EXPECT_EQ(!m.take().empty(), c.fires);
    }
}

TEST(DebugFire, HeaderRegistersMemoryAndCalls) {
    Machine m;
    DebugScript script = script_of("0x8c001234 r0=5 slot=3: regs, mem sp+0x10 64, back 8");
    // Gives r1 to r12 a repeated digit of their own, so a register printed in the wrong place
    // would show; the few that matter to the script are set afterwards.
    for (u32 r = 0; r < 16; ++r) m.cpu.regs[r] = 0x11111111u * (r % 16);
    m.cpu.regs[0] = 5;
    m.cpu.regs[13] = kRam + 0x100;
    m.cpu.regs[15] = 0x8c001234;
    m.cpu.cpsr = 0x600000d3;
    m.cpu.process_id = 3u << 25;
    // The length 16 keeps the zero byte inside the text. In the right-hand column the zero and
    // 0x7f must appear as dots, while 0x7e is still printable.
    m.put(kRam + 0x110, std::string("Hello, world!\0\x7f~", 16));
    // Logs two calls more than the script asks for, so the limit of 8 is put to the test.
    for (u32 k = 1; k <= 10; ++k) m.cpu.log_call(0x8c000000 + 4 * k, 0x8c100000 + k);
    EXPECT_FALSE(m.step(script));

    std::string expected =
        "\n[break 0x8c001234 slot 3 hit 1]\n"
        "  r0  0x00000005  r1  0x11111111  r2  0x22222222  r3  0x33333333\n"
        "  r4  0x44444444  r5  0x55555555  r6  0x66666666  r7  0x77777777\n"
        "  r8  0x88888888  r9  0x99999999  r10 0xaaaaaaaa  r11 0xbbbbbbbb\n"
        "  r12 0xcccccccc  r13 0xa0000100  r14 0xeeeeeeee  r15 0x8c001234\n"
        "  cpsr 0x600000d3  pid 0x06000000\n"
        "  memory at 0xa0000110:\n"
        "    0xa0000110  48 65 6c 6c 6f 2c 20 77 6f 72 6c 64 21 00 7f 7e  Hello, world!..~\n"
        "    0xa0000120  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n"
        "    0xa0000130  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n"
        "    0xa0000140  00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  ................\n"
        "  last 8 calls:\n";
    // Newest first: call 10 leads, as 0x8c000028 -> 0x8c10000a, and calls 1 and 2 fall outside the
    // eight.
    for (u32 k = 10; k >= 3; --k) {
        char line[64];
        std::snprintf(line, sizeof line, "    0x%08x -> 0x%08x\n", 0x8c000000 + 4 * k, 0x8c100000 + k);
        expected += line;
    }
    EXPECT_EQ(m.take(), expected);
}

TEST(DebugFire, ShortLastLineIsPaddedAndZeroLengthPrintsOnlyTheHeading) {
    Machine m;
    m.cpu.regs[15] = kRam;
    // Adding 0x10 to this wraps around 32 bits to 0x00000008, the address expected in the second
    // heading.
    m.cpu.regs[1] = 0xFFFFFFF8;
    m.put(kRam + 0x200, "ABCDEFGHIJKLMNOPQR");
    // 18 bytes make one full line of 16 and one of 2, which is padded so that its text column
    // stays aligned. A length of 0 prints a heading and reads nothing. No call has been logged, so
    // the heading for back stands alone and still shows the number asked for.
    DebugScript script = script_of("0xA0000000: mem 0xa0000200 18, mem r1+0x10 0, back 4");
    EXPECT_FALSE(m.step(script));
    EXPECT_EQ(m.take(),
              "\n[break 0xa0000000 slot 0 hit 1]\n"
              "  memory at 0xa0000200:\n"
              "    0xa0000200  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
              "    0xa0000210  51 52                                            QR\n"
              "  memory at 0x00000008:\n"
              "  last 4 calls:\n");
}

TEST(DebugFire, CountPrintsAtOneTwoThreeAndEveryThousandth) {
    Machine m;
    m.cpu.regs[15] = kRam + 0x40;
    DebugScript script = script_of("0xa0000040: count");
    // 2500 hits pass two multiples of 1000 and stop short of the third, so five lines are
    // expected. None of them has the header with the slot that regs and mem print.
    for (int k = 0; k < 2500; ++k) EXPECT_FALSE(m.step(script));
    EXPECT_EQ(m.take(),
              "[break 0xa0000040 hit 1 times]\n"
              "[break 0xa0000040 hit 2 times]\n"
              "[break 0xa0000040 hit 3 times]\n"
              "[break 0xa0000040 hit 1000 times]\n"
              "[break 0xa0000040 hit 2000 times]\n");
    EXPECT_EQ(script.breakpoints[0].hits, 2500u);
}

TEST(DebugFire, StopRunsTheRemainingActionsFirst) {
    Machine m;
    m.cpu.regs[15] = kRam;
    // stop comes first on purpose: it must not cut off regs behind it, so the registers are
    // printed and the step still returns true.
    DebugScript script = script_of("0xa0000000: stop, regs");
    EXPECT_TRUE(m.step(script));
    const std::string text = m.take();
    EXPECT_EQ(text.rfind("\n[break 0xa0000000 slot 0 hit 1]\n  r0  0x00000000", 0), 0u) << text;
    // 0xd3 is the state of a new ARM processor: supervisor mode with both kinds of interrupt
    // masked.
    EXPECT_NE(text.find("  cpsr 0x000000d3  pid 0x00000000\n"), std::string::npos) << text;
}

TEST(DebugFire, OnlyTheFirstMatchingBreakpointAtAnAddressFires) {
    const struct {
        u32 r1;
        std::uint64_t first_hits;
        std::uint64_t second_hits;
        // With r1 = 1 the first line matches, and the second, which has no condition, is passed
        // over: its stop does not act and its count stays 0. With r1 = 2 the first does not match,
        // so the second gets its turn and stops the run.
        bool stops;
    } cases[] = {{1, 1, 0, false}, {2, 0, 1, true}};
    Machine m;
    for (const auto& c : cases) {
        m.cpu.regs[15] = kRam;
        m.cpu.regs[1] = c.r1;
        DebugScript script = script_of("0xa0000000 r1=1: count\n0xa0000000: stop");
        EXPECT_EQ(m.step(script), c.stops);
        EXPECT_EQ(script.breakpoints[0].hits, c.first_hits);
        EXPECT_EQ(script.breakpoints[1].hits, c.second_hits);
    }
}

// Translation on, with one section of RAM mapped to itself and nothing else mapped.
void map_ram_section_only(Machine& m) {
    // The ARM first-level table must start on a 16 KB boundary, which 0xA0004000 does.
    constexpr u32 kTable = kRam + 0x4000;
    // The entry's index is the address in megabytes, 0xA00, and each entry takes 4 bytes, so it
    // lies at 0xA0006800. Its value 0xA0000C02 is the section base, full access and the type for a
    // section. The rest of the table is left as zeros, and a zero entry means unmapped.
    m.board.write32(kTable + (kRam >> 20) * 4, kRam | (3u << 10) | 2u);
    m.cpu.ttb = kTable;
    m.cpu.domains = 1;  // domain 0: client
    m.cpu.control |= arm::kControlMmu;
    // This flag is a field of its own, so it is set together with the control bit.
    m.cpu.mmu_on = 1;
}

TEST(DebugFire, UnmappedBytesShowAsDashesWithoutAbortingTheGuest) {
    Machine m;
    map_ram_section_only(m);
    m.cpu.regs[15] = kRam;
    // Fills the last eight bytes of the mapped megabyte; the next address, 0xA0100000, is
    // unmapped.
    m.put(kRam + 0xFFFF8, "12345678");
    const auto cpsr = m.cpu.cpsr;
    const auto exceptions = m.cpu.exception_counts;
    // The first dump is unmapped throughout. The second crosses the end of the section, so the
    // mapping must be judged again within one line, not just at its start.
    DebugScript script = script_of("0xa0000000: mem 0x30000000 20, mem 0xa00ffff8 16");
    EXPECT_FALSE(m.step(script));
    EXPECT_EQ(m.take(),
              "\n[break 0xa0000000 slot 0 hit 1]\n"
              "  memory at 0x30000000:\n"
              "    0x30000000  -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- --  ????????????????\n"
              "    0x30000010  -- -- -- --                                      ????\n"
              "  memory at 0xa00ffff8:\n"
              "    0xa00ffff8  31 32 33 34 35 36 37 38 -- -- -- -- -- -- -- --  12345678????????\n");
    // A read that took the guest's normal path would raise a data abort, which changes the program
    // counter, the status register, the exception counts and the fault registers. All of them must
    // be as before.
    EXPECT_EQ(m.cpu.regs[15], kRam);
    EXPECT_EQ(m.cpu.cpsr, cpsr);
    EXPECT_EQ(m.cpu.exception_counts, exceptions);
    EXPECT_EQ(m.cpu.fault_status, 0u);
    EXPECT_EQ(m.cpu.fault_address, 0u);
}

TEST(DebugFire, MemoryReadsPassTheWatchRecorder) {
    Machine m;
    m.cpu.watch = std::pair<u32, u32>{kRam + 0x10, kRam + 0x14};
    m.cpu.regs[15] = kRam;
    // 0x12 is 18 bytes, so the dump ends at offset 0x11. That is two bytes into the watched range,
    // which gives two hits, one for each byte.
    DebugScript script = script_of("0xa0000000: mem 0xa0000000 0x12");
    m.step(script);
    ASSERT_EQ(m.cpu.watch_hits.size(), 2u);
    EXPECT_EQ(m.cpu.watch_hits[0], (arm::WatchHit{kRam + 0x10, kRam, 0, arm::kWatchRead}));
    EXPECT_EQ(m.cpu.watch_hits[1].address, kRam + 0x11);
}

TEST(DebugFire, SummaryListsEveryBreakpointInScriptOrder) {
    Machine m;
    // The third address is never reached, yet it has to appear in the summary with 0 hits.
    DebugScript script = script_of("0xa0000000 slot=2: count\n0xa0000004: count\n0x10");
    m.cpu.process_id = 2u << 25;
    m.cpu.regs[15] = kRam;
    for (int k = 0; k < 3; ++k) m.step(script);
    m.cpu.regs[15] = kRam + 4;
    m.step(script);
    // A separate stream keeps the summary apart from the count lines that the steps print to the
    // machine's own output.
    std::ostringstream summary;
    summary << std::hex;  // the stream's own number format must not leak in
    script.print_summary(summary);
    EXPECT_EQ(summary.str(),
              "\nbreakpoints, and how often each was reached:\n"
              "  0xa0000000 slot=2  3 hits\n"
              "  0xa0000004  1 hits\n"
              "  0x00000010  0 hits\n");
}

// ---- Loading ------------------------------------------------------------------------------

struct TempFile {
    // The process id keeps test programs that run at the same time apart. Two of these objects
    // alive at once in one process would share a single path.
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("mirlet_debug_test_" + std::to_string(::getpid()) + ".dbg");
    explicit TempFile(std::string_view text) { std::ofstream(path, std::ios::binary) << text; }
    // Removes the file even when a failed ASSERT leaves the test early.
    ~TempFile() { std::filesystem::remove(path); }
};

TEST(DebugLoad, ReadsAndAnnouncesAScript) {
    TempFile file("0xa0000000: regs\n0xa0000010: stop\n");
    auto loaded = app::load_debug_script(file.path.string());
    ASSERT_TRUE(std::holds_alternative<DebugScript>(loaded));
    const auto& script = std::get<DebugScript>(loaded);
    EXPECT_EQ(script.breakpoints.size(), 2u);
    EXPECT_EQ(script.loaded_line(), "debugger: 2 breakpoints from " + file.path.string() + "\n");
}

TEST(DebugLoad, FailuresNameThePath) {
    TempFile bad("0x10\n0x20 r1\n");
    auto malformed = app::load_debug_script(bad.path.string());
    ASSERT_TRUE(std::holds_alternative<std::string>(malformed));
    // The message is the path put in front of the parser's own line and problem, so a user can
    // tell which script is meant.
    EXPECT_EQ(std::get<std::string>(malformed), bad.path.string() + ": line 2: \"r1\" is not key=value");

    const std::string missing = "/nonexistent/mirlet/script.dbg";
    auto unreadable = app::load_debug_script(missing);
    ASSERT_TRUE(std::holds_alternative<std::string>(unreadable));
    // A file that cannot be read has no line to name, so the path and the system's reason are
    // given instead.
    EXPECT_EQ(std::get<std::string>(unreadable), "cannot read " + missing + ": No such file or directory");
}

}  // namespace
