// The report's sections for the SoC blocks, the guest's faults and the closing lines, and the
// order of the whole report on a machine that did nothing.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "ints.h"
#include "report.h"
#include "report_faults.h"
#include "report_soc.h"

namespace app {
namespace {

using namespace ints;

// Runs a section writer against a fresh string stream and hands back what it wrote. Since the
// stream is new on each call, no formatting flags or leftover text carry over between two reports
// taken in the same test.
template <class Write>
std::string text_of(Write write) {
    std::ostringstream out;
    write(out);
    return out.str();
}

// The size test has to come first: text.size() - tail.size() is unsigned and would wrap for a tail
// longer than the text, and compare throws when its start lies past the end.
bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The line is raised when a source is pending, enabled in the mask and not routed to FIQ, that is
// pending & icmr & ~iclr, in either bank. With bit 26 pending and enabled the result is true;
// setting the same bit in iclr turns it back to false.
TEST(ReportIntc, TheIrqLineFollowsPendingMaskedIrqSourcesOnly) {
    struct Case {
        u32 pending0, icmr, iclr, pending1, icmr2, iclr2;
        const char* line;
    };
    // clang-format off
    const Case cases[] = {
        {0, 0, 0, 0, 0, 0, "false"},
        {1u << 26, 1u << 26, 0, 0, 0, 0, "true"},
        {1u << 26, 0, 0, 0, 0, 0, "false"},              // masked off
        {1u << 26, 1u << 26, 1u << 26, 0, 0, 0, "false"},  // an FIQ source
        {0, 0, 0, 1u << 2, 1u << 2, 0, "true"},           // the second bank counts too
        {0, 0, 0, 1u << 2, 1u << 2, 1u << 2, "false"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // A new controller per case keeps one row's bits from leaking into the next. The fields
        // are set directly, so the row alone decides the state that is printed.
        pxa270::Intc intc;
        intc.pending = {c.pending0, c.pending1};
        intc.icmr = c.icmr;
        intc.iclr = c.iclr;
        intc.icmr2 = c.icmr2;
        intc.iclr2 = c.iclr2;
        // The width of 10 counts the 0x prefix, which leaves eight digits. The first value of each
        // pair belongs to bank 0 and the second to bank 1.
        const std::string expected = "INTC: mask " + hex(c.icmr, 10) + "/" + hex(c.icmr2, 10) + "  pending " +
                                     hex(c.pending0, 10) + "/" + hex(c.pending1, 10) + "  irq line " + c.line + "\n";
        EXPECT_EQ(text_of([&](std::ostream& out) { report_intc(out, intc); }), expected);
    }
}

// No time passes between the writes and the report, so the counter still reads the 0x1234 written
// to it.
TEST(ReportOst, TheCounterTheFirstMatchAndItsBits) {
    pxa270::Intc intc;
    pxa270::Ost ost(63'000'000);
    ost.write(pxa270::Ost::OSCR0, 0x1234, intc);
    ost.write(pxa270::Ost::OSMR0, 0xABCDEF01, intc);
    ost.write(pxa270::Ost::OIER, 1, intc);
    // The status bit is set by hand because the counter at 0x1234 is nowhere near the match value
    // 0xabcdef01, and no match would raise it here.
    ost.set_status(1, intc);
    EXPECT_EQ(text_of([&](std::ostream& out) { report_ost(out, ost); }),
              "\nOST: OSCR 0x00001234  OSMR0 0xabcdef01  OIER 0x00000001  OSSR 0x00000001\n");
}

// The order of the names is not bit order: GIE is bit 0 yet comes last. For example 0x5 is bit 2
// plus bit 0 and gives "WARM_RST GIE". The names are joined by single spaces with none at the end,
// and a value of 0 gives an empty string.
TEST(ReportAc97, ControlFlagsInTheirFixedOrder) {
    const std::pair<u32, const char*> cases[] = {
        {0, ""},
        {0x2, "COLD_RST"},
        {0x1, "GIE"},
        {0xF, "COLD_RST WARM_RST ACLINK_OFF GIE"},
        {0x5, "WARM_RST GIE"},
        {0x8 | (1u << 18), "ACLINK_OFF"},  // other bits have no name
    };
    for (const auto& [value, flags] : cases) EXPECT_EQ(ac97_control_flags(value), flags) << value;
}

TEST(ReportAc97, LinkBeepQueueAndBothLogs) {
    pxa270::Intc intc;
    pxa270::Ac97 ac97(63'000'000);
    // With both logs empty their headings are left out as well, so an untouched controller takes a
    // single line.
    EXPECT_EQ(text_of([&](std::ostream& out) { report_ac97(out, ac97); }),
              "\nAC97: link down, beep register 0x8000, 0 PCM words queued\n");

    // Two control writes are made so that the log holds one entry from before the link came up and
    // one from after it. Their order matters to the ready bit checked at the end of the test.
    ac97.write(pxa270::Ac97::GCR, pxa270::Ac97::GCR_COLD_RST, intc);
    ac97.write(pxa270::Ac97::GCR, pxa270::Ac97::GCR_COLD_RST | pxa270::Ac97::GCR_GIE, intc);
    // This value shows up twice in the report: as the current beep register in the first line, and
    // as an entry in the codec write log.
    ac97.codec_write(pxa270::Ac97::REG_PC_BEEP, 0x1234);
    // The log prints values in hex, so 22050 appears as 0x5622.
    ac97.codec_write(pxa270::Ac97::REG_FRONT_DAC_RATE, 22050);
    ac97.codec_write(0x5A, 7);  // a register with no name
    // Each 32-bit write to the data register counts as one queued word, so these two writes give
    // "2 PCM words queued".
    ac97.write(pxa270::Ac97::PCDR, 0x00010002, intc);
    ac97.write(pxa270::Ac97::PCDR, 0x00030004, intc);
    // The status values are taken from the log itself, so the text comparison checks the layout
    // without fixing every status bit. The one bit that matters is checked separately below.
    const std::string gsr_before = hex(ac97.control_log[0].second, 10);
    const std::string gsr_after = hex(ac97.control_log[1].second, 10);
    EXPECT_EQ(text_of([&](std::ostream& out) { report_ac97(out, ac97); }),
              "\nAC97: link up, beep register 0x1234, 2 PCM words queued\n"
              "AC97 control writes (value, GSR at the time):\n"
              "  0x00000002  gsr " +
                  gsr_before +
                  "   COLD_RST\n"
                  "  0x00000003  gsr " +
                  gsr_after +
                  "   COLD_RST GIE\n"
                  "AC97 codec register writes:\n"
                  "  reg 0x0a <- 0x1234   PC beep\n"
                  "  reg 0x2c <- 0x5622   DAC rate\n"
                  "  reg 0x5a <- 0x0007   \n");
    // The codec is ready once the link is up, and the log shows that from the second write on.
    EXPECT_EQ(ac97.control_log[1].second & pxa270::Ac97::GSR_PCR, pxa270::Ac97::GSR_PCR);
}

// The read count is padded to eight characters. The nine digits of 123456789 overflow that and
// push the rest of the line one place to the right, while the other two ports stay aligned.
TEST(ReportSerialPorts, OneAlignedLinePerPortInTheirOrder) {
    pxa270::Pxa270 soc(63'000'000);
    soc.ffuart.reads = 123456789;  // wider than its column: never cut
    soc.ffuart.writes = 12;
    soc.ffuart.sent = 5;
    // Ports that sent nothing keep 0x00000000 here, which the report prints as it stands instead
    // of leaving the field out.
    soc.ffuart.first_tx_pc = 0xA0001234;
    soc.stuart.reads = 3;
    EXPECT_EQ(
        text_of([&](std::ostream& out) { report_serial_ports(out, soc); }),
        "\nserial ports (which the braille display would hang off):\n"
        "  FFUART  123456789 reads       12 writes       5 bytes sent   first tx pc 0xa0001234   "
        "DB-9 RS-232 and the bootloader console\n"
        "  BTUART         0 reads        0 writes       0 bytes sent   first tx pc 0x00000000   Bluetooth module\n"
        "  STUART         3 reads        0 writes       0 bytes sent   first tx pc 0x00000000   IrDA\n");
}

TEST(ReportRtc, TheCounterAndOnlyTheWordsTouched) {
    pxa270::Intc intc;
    pxa270::Rtc rtc(63'000'000);
    // Setting the counter this way is not counted as a register access, which is why the first
    // report below has no word lines.
    rtc.set_rcnr(1234567);
    EXPECT_EQ(text_of([&](std::ostream& out) { report_rtc(out, rtc); }), "\nreal-time clock: counter now 1234567\n");
    // Two reads of the same word must add up on one line, and the write to RTSR gives a line with
    // 0 reads. Words between them that had no access, such as 0x0004, are skipped.
    rtc.read(pxa270::Rtc::RCNR);
    rtc.read(pxa270::Rtc::RCNR);
    rtc.write(pxa270::Rtc::RTSR, 0, intc);
    rtc.read(0x3C);  // the last counted word, which nothing decodes
    // This read must leave no trace in the report. Together with the read of 0x3C it pins the end
    // of the counted range: sixteen words, offsets 0x00 to 0x3C.
    rtc.read(0x40);  // past the counted words
    EXPECT_EQ(text_of([&](std::ostream& out) { report_rtc(out, rtc); }),
              "\nreal-time clock: counter now 1234567\n"
              "  0x0000       2 reads    0 writes\n"
              "  0x0008       0 reads    1 writes\n"
              "  0x003c       1 reads    0 writes\n");
}

// An empty log prints nothing at all, heading included, so the caller can pass every log without
// checking it first.
TEST(ReportAccesses, AtMostRowsRowsLowestAddressesFirst) {
    std::map<u32, pxa270::AccessStat> log;
    EXPECT_EQ(text_of([&](std::ostream& out) { report_accesses(out, "\nheading:\n", log, 40); }), "");
    // The entries go in from the highest address down, so the ascending output cannot come from
    // insertion order. Testing before decrementing lets the unsigned index run from 44 to 0
    // without wrapping inside the body. Odd indexes are recorded as writes and even ones as reads.
    for (u32 i = 45; i-- > 0;) pxa270::record_access(log, 0x50000000 + 4 * i, i % 2, i, 0xA0000000 + i);
    const std::string text = text_of([&](std::ostream& out) { report_accesses(out, "\nheading:\n", log, 40); });
    // The heading brings two newlines, one before and one after its text, and 40 of the 45 rows
    // follow.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 40);
    EXPECT_EQ(text.substr(0, text.find("  0x50000008")),
              "\nheading:\n"
              "  0x50000000      1 reads     0 writes  last 0x00000000  first pc 0xa0000000\n"
              "  0x50000004      0 reads     1 writes  last 0x00000001  first pc 0xa0000001\n");
    // The last row kept is index 39: the address is 0x50000000 + 4 * 39 = 0x5000009c, the value is
    // 0x27, and as an odd index it counts as a write.
    EXPECT_TRUE(ends_with(text, "  0x5000009c      0 reads     1 writes  last 0x00000027  first pc 0xa0000027\n"));
}

// Higher bits of the status do not change the name: 0xF5 is masked to 0x5 and 0x1F to 0xF. Codes
// without a name, such as 0xA, fall back to "other".
TEST(FaultName, ByTheLowFourBitsOfTheStatus) {
    // clang-format off
    const std::pair<u32, const char*> cases[] = {
        {0x0, "other"},        {0x1, "alignment"},          {0x3, "alignment"},
        {0x5, "section translation"}, {0x7, "page translation"}, {0x9, "section domain"},
        {0xB, "page domain"},  {0xD, "section permission"}, {0xF, "page permission"},
        {0x1F, "page permission"}, {0xA, "other"},           {0xF5, "section translation"},
    };
    // clang-format on
    for (const auto& [status, name] : cases) EXPECT_EQ(fault_name(status), name) << status;
}

// Descriptors in a small physical memory; anything else reads 0, a fault.
struct Tables {
    // Keyed by the physical address of the descriptor, so a test has to place each word exactly
    // where the walk computes it. A wrong table index then shows up as a fault.
    std::map<u32, u32> words;
    u32 operator()(u32 address) const {
        const auto found = words.find(address);
        return found == words.end() ? 0 : found->second;
    }
};

// The first-level index is the top 12 bits of the address: 0x00300000 gives 3, so the descriptor
// is at 0xa0004000 + 4 * 3 = 0xa000400c. A coarse table is indexed by bits 19-12, where 0x00345000
// gives 0x45 and offset 0x114. A fine table is indexed by bits 19-10, where 0x00345C00 gives 0x117
// and offset 0x45c.
TEST(PageWalk, EveryKindOfDescriptor) {
    constexpr u32 kTtb = 0xA0004000;
    constexpr u32 kMmu = arm::kControlMmu;
    // These two control bits matter when AP is 0: with S set privileged code may read, with R set
    // both privileged and user code may read, and with neither there is no access.
    constexpr u32 kS = arm::kControlSystem;
    constexpr u32 kR = arm::kControlRom;
    // Domain 0 client, 1 no-access, 2 reserved, 3 manager.
    constexpr u32 kDomains = 0b11'10'00'01;
    struct Case {
        const char* what;
        u32 va;
        u32 control;
        // The descriptors for this case. The low two bits give the type, and bits 8-5 of a
        // first-level word give the domain, so 0xA0300822 is a section in domain 1 whose AP, from
        // bits 11-10, is 2.
        std::map<u32, u32> words;
        std::string walk;  // after the va line
    };
    // The value 0xe1 holds two bits per domain with domain 0 lowest, so it reads as 01, 00, 10 and
    // 11 for domains 0 to 3. The access rights are printed from AP even when the domain is
    // no-access or manager, so both facts stay visible.
    const std::string va_line = "  ttbr 0xa0004000  dacr 0x000000e1";
    // clang-format off
    const Case cases[] = {
        {"MMU off", 0x12345678, 0x78, {}, "\n    MMU disabled"},
        {"first-level fault", 0x00300000, kMmu, {}, "\n    L1 @0xa000400c = 0x00000000  (fault, domain 0, dacr client)"},
        {"section, AP 0 with S", 0x00300000, kMmu | kS, {{0xA000400C, 0xA0300002}},
         "\n    L1 @0xa000400c = 0xa0300002  (section, domain 0, dacr client)\n    AP=00 -> priv ro user --"},
        {"section, AP 0 with R", 0x00300000, kMmu | kR, {{0xA000400C, 0xA0300002}},
         "\n    L1 @0xa000400c = 0xa0300002  (section, domain 0, dacr client)\n    AP=00 -> priv ro user ro"},
        {"section, AP 0 alone", 0x00300000, kMmu, {{0xA000400C, 0xA0300002}},
         "\n    L1 @0xa000400c = 0xa0300002  (section, domain 0, dacr client)\n    AP=00 -> priv -- user --"},
        {"section, AP 2 in a no-access domain", 0x00300000, kMmu, {{0xA000400C, 0xA0300822}},
         "\n    L1 @0xa000400c = 0xa0300822  (section, domain 1, dacr no-access)\n    AP=10 -> priv rw user ro"},
        {"coarse table, second-level fault", 0x00345000, kMmu, {{0xA000400C, 0xA0008041}},
         "\n    L1 @0xa000400c = 0xa0008041  (coarse table, domain 2, dacr reserved)"
         "\n    L2 @0xa0008114 = 0x00000000  (fault)"},
        // A small page's AP is that of the 1 KiB subpage: va bits 11-10 = 2 pick bits 9-8.
        {"coarse table, small page", 0x00345800, kMmu, {{0xA000400C, 0xA0008061}, {0xA0008114, 0xA0100000 | 0x1E4 | 2}},
         "\n    L1 @0xa000400c = 0xa0008061  (coarse table, domain 3, dacr manager)"
         "\n    L2 @0xa0008114 = 0xa01001e6  (small 4K)\n    AP=01 -> priv rw user --"},
        // A large page's subpage is 16 KiB: va bits 15-14 = 1 pick bits 7-6.
        {"coarse table, large page", 0x00304000, kMmu, {{0xA000400C, 0xA0008001}, {0xA0008010, 0xA0100000 | 0xC1}},
         "\n    L1 @0xa000400c = 0xa0008001  (coarse table, domain 0, dacr client)"
         "\n    L2 @0xa0008010 = 0xa01000c1  (large 64K)\n    AP=11 -> priv rw user rw"},
        {"fine table, tiny page", 0x00345C00, kMmu, {{0xA000400C, 0xA0009003}, {0xA000945C, 0xA0100000 | 0x23}},
         "\n    L1 @0xa000400c = 0xa0009003  (fine table, domain 0, dacr client)"
         "\n    L2 @0xa000945c = 0xa0100023  (tiny 1K)\n    AP=10 -> priv rw user ro"},
    };
    // clang-format on
    for (const Case& c : cases) {
        const std::string s = (c.control & kS) ? "1" : "0";
        const std::string r = (c.control & kR) ? "1" : "0";
        // The S and R flags belong to the first line in every case, including the one with the MMU
        // off, where the walk stops before it reads a descriptor.
        const std::string expected = "va " + hex(c.va, 10) + va_line + "  S=" + s + " R=" + r + c.walk;
        EXPECT_EQ(page_walk_text(c.va, c.control, kTtb, kDomains, Tables{c.words}), expected) << c.what;
    }
}

// Without recorded aborts the section is empty. Otherwise each line of the walk is moved four
// places to the right, so its own four-space lines end up at eight.
TEST(ReportDataAborts, EachAbortWithItsWalkIndented) {
    arm::Cpu cpu(0xA0000000);
    EXPECT_EQ(text_of([&](std::ostream& out) { report_data_aborts(out, cpu, Tables{}); }), "");
    // The fields are the pc, the faulting address, the fault status and the mode. The processor
    // still has its initial control value, with the MMU off, so the walk ends at once.
    cpu.aborts_seen.push_back({0xA0000100, 0x00000003, 0x01, 0x13});
    EXPECT_EQ(text_of([&](std::ostream& out) { report_data_aborts(out, cpu, Tables{}); }),
              "\ndata aborts (distinct):\n"
              "  pc 0xa0000100  va 0x00000003  fsr 0x0001 (alignment)  mode 0x13\n"
              "    va 0x00000003  ttbr 0x00000000  dacr 0x00000000  S=0 R=0\n"
              "        MMU disabled\n");
}

TEST(ReportUndefined, AtMostRowsInTheOrderRecorded) {
    arm::Cpu cpu(0xA0000000);
    // The addresses are deliberately out of order to show that nothing sorts them. With a limit of
    // 2 the first two recorded are kept and the third is dropped.
    cpu.undefined_seen = {{0xA0000200, 0xE7F000F0}, {0xA0000100, 0xEE000010}, {0xA0000300, 0xFFFFFFFF}};
    EXPECT_EQ(text_of([&](std::ostream& out) { report_undefined(out, cpu, 2); }),
              "\nundefined instructions executed:\n  0xa0000200  0xe7f000f0\n  0xa0000100  0xee000010\n");
}

TEST(ReportWatchHits, ReadsWritesAndTheSlot) {
    arm::Cpu cpu(0xA0000000);
    // The third field is the process id, and the slot is its value in units of 32 MiB: 0x06000000
    // / 0x02000000 = 3.
    cpu.watch_hits = {{0xA0100000, 0xA0000108, 0x06000000, arm::kWatchRead},
                      {0xA0100004, 0xA0000110, 0, arm::kWatchWrite}};
    EXPECT_EQ(text_of([&](std::ostream& out) { report_watch_hits(out, cpu); }),
              "\naccesses to the watched range:\n"
              "  0xa0100000 read from pc 0xa0000108  slot 3\n"
              "  0xa0100004 written by pc 0xa0000110  slot 0\n");
}

// The whole report of a machine that ran nothing, with whatever a case adds.
struct Machine {
    arm::Cpu cpu{0xA0000000};
    quillan::Quillan board = quillan::Quillan::with_clock(63'000'000);
    // Passes through the full report entry point, so a test sees the sections as they are joined,
    // including those left out because they have nothing to show.
    std::string report_text(std::uint64_t rows = 40) {
        return text_of([&](std::ostream& out) { report(out, cpu, board, Interrupted{}, rows, 0); });
    }
};

// The text is compared whole, so a section that moves, gains a blank line or starts to print while
// empty fails here. Empty logs, unarmed pins and the priority table line are absent, and the
// closing line appears because nothing was touched. The cpsr of 0xd3 is mode 0x13 with both IRQ
// and FIQ masked.
TEST(Report, EverySectionInItsOrderForAMachineThatDidNothing) {
    Machine machine;
    EXPECT_EQ(
        machine.report_text(),
        "\n\n---- bring-up report ----\n"
        "stopped: interrupted\n"
        "pc 0xa0000000  cpsr 0x000000d3  mode 0x13  0 cycles retired\n"
        "registers\n"
        "  r0  0x00000000   r1  0x00000000   r2  0x00000000   r3  0x00000000   \n"
        "  r4  0x00000000   r5  0x00000000   r6  0x00000000   r7  0x00000000   \n"
        "  r8  0x00000000   r9  0x00000000   r10 0x00000000   r11 0x00000000   \n"
        "  r12 0x00000000   r13 0xa3fff000   r14 0x00000000   r15 0xa0000000   \n"
        "  cp15 control 0x00000078  ttbr 0x00000000  pid 0x00000000\n"
        "\ncall trace (most recent last):\n"
        "\nexceptions taken: none\n"
        "INTC: mask 0x00000000/0x00000000  pending 0x00000000/0x00000000  irq line false\n"
        "\nOST: OSCR 0x00000000  OSMR0 0x00000000  OIER 0x00000000  OSSR 0x00000000\n"
        "\nAC97: link down, beep register 0x8000, 0 PCM words queued\n"
        "\nserial ports (which the braille display would hang off):\n"
        "  FFUART         0 reads        0 writes       0 bytes sent   first tx pc 0x00000000   "
        "DB-9 RS-232 and the bootloader console\n"
        "  BTUART         0 reads        0 writes       0 bytes sent   first tx pc 0x00000000   Bluetooth module\n"
        "  STUART         0 reads        0 writes       0 bytes sent   first tx pc 0x00000000   IrDA\n"
        "\nUSB host: HCCA 0x00000000, 0 interrupts raised (0 while masked), 0 acknowledged"
        "   port 0 0x00000000   port 1 0x00000000\n"
        "\nreal-time clock: counter now 0\n"
        "\nno unimplemented hardware was touched\n");
}

TEST(Report, ArmedGpioAndAProgrammedTableWithoutTheUsbHostEndTheReport) {
    Machine machine;
    pxa270::Pxa270& soc = machine.board.soc;
    // The pin takes its pc from this field at the time of the register write, so it has to be set
    // before the write.
    soc.gpio.last_write_pc = 0x80045678;
    soc.gpio.write(pxa270::Gpio::GRER0, 1u << 11, soc.intc);
    soc.gpio.last_write_pc = 0x80049999;  // a later write keeps the first pc
    // Arming the falling edge of a pin already armed for rising turns its entry into "both"
    // instead of adding a second line.
    soc.gpio.write(pxa270::Gpio::GFER0, 1u << 11, soc.intc);
    // Fills twelve consecutive priority registers with sources 4 to 15, which leaves out source 3,
    // the one the report looks for as USB host 1.
    for (u32 i = 0; i < 12; ++i) soc.intc.write(pxa270::Intc::IPR0 + 4 * i, pxa270::Intc::priority_valid | (i + 4));
    EXPECT_TRUE(ends_with(machine.report_text(),
                          "\nreal-time clock: counter now 0\n"
                          "INTC priority table: 12 entries, USB host 1 MISSING -- ICHP will never report it\n"
                          "\nGPIOs armed for edge detection:\n"
                          "  11 (both, armed from 0x80045678)\n"))
        << machine.report_text();
}

// Source 3 decides between present and MISSING: {25, 3} has it and {25} does not. An empty table
// gets its own wording, because an unprogrammed table hides no source.
TEST(Report, ThePriorityTableLineByWhatTheTableHolds) {
    struct Case {
        std::vector<u32> sources;
        const char* line;
    };
    const Case cases[] = {
        {{}, "INTC priority table: not programmed, so ICHP scans every source\n"},
        {{25, 3}, "INTC priority table: 2 entries, USB host 1 present\n"},
        {{25}, "INTC priority table: 1 entries, USB host 1 MISSING -- ICHP will never report it\n"},
    };
    for (const Case& c : cases) {
        pxa270::Intc intc;
        // An entry counts when its valid bit is set, so that bit has to go in with the source
        // number. Registers not written here stay out of the count.
        for (std::size_t i = 0; i < c.sources.size(); ++i)
            intc.write(pxa270::Intc::IPR0 + 4 * u32(i), pxa270::Intc::priority_valid | c.sources[i]);
        // The pin descriptions are passed in ready made, so this test does not depend on how
        // armed_gpios builds them.
        const std::vector<std::string> armed = {"3 (rising, armed from 0x00000000)",
                                                "96 (falling, armed from 0xa0000010)"};
        EXPECT_EQ(text_of([&](std::ostream& out) { report_armed_gpios(out, intc, armed); }),
                  std::string(c.line) +
                      "\nGPIOs armed for edge detection:\n"
                      "  3 (rising, armed from 0x00000000)\n"
                      "  96 (falling, armed from 0xa0000010)\n");
    }
}

TEST(Report, ArmedPinsOfEveryBankInPinOrder) {
    pxa270::Intc intc;
    pxa270::Gpio gpio;
    gpio.last_write_pc = 0xA0000010;
    // Bit 0 of bank 3 is pin 3 * 32 + 0 = 96. It is armed before pin 3, so a list in order of
    // arming would come out reversed. Each pin also has to keep its own pc.
    gpio.write(pxa270::Gpio::GFER3, 1u << 0, intc);
    gpio.last_write_pc = 0xA0000020;
    gpio.write(pxa270::Gpio::GRER0, 1u << 3, intc);
    EXPECT_EQ(armed_gpios(gpio),
              (std::vector<std::string>{"3 (rising, armed from 0xa0000020)", "96 (falling, armed from 0xa0000010)"}));
}

// A watch hit is enough to suppress the closing line about untouched hardware, even though no
// device was accessed.
TEST(Report, AWatchedAccessAloneEndsTheReportAfterItsList) {
    Machine machine;
    machine.cpu.watch_hits = {{0xA0100000, 0xA0000108, 0, arm::kWatchRead}};
    EXPECT_TRUE(ends_with(machine.report_text(),
                          "\nreal-time clock: counter now 0\n"
                          "\naccesses to the watched range:\n"
                          "  0xa0100000 read from pc 0xa0000108  slot 0\n"));
}

TEST(Report, AnythingTouchedLeavesOutTheNothingTouchedLine) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        // Each one makes a single change to a fresh machine.
        void (*touch)(Machine&);
    };
    // clang-format off
    const Case cases[] = {
        {"undefined", [](Machine& m) { m.cpu.undefined_seen.push_back({0xA0000000, 0xE7F000F0}); }},
        {"unimplemented", [](Machine& m) { m.board.soc.note(0x44000000, false, 0); }},
        {"unmapped", [](Machine& m) { m.board.note_unmapped(0x50000000, true, 1); }},
        {"cpld", [](Machine& m) { m.board.cpld.read(0x20, 0xA0000000); }},
    };
    // clang-format on
    for (const Case& c : cases) {
        Machine machine;
        c.touch(machine);
        const std::string text = machine.report_text();
        // The phrase is searched for in the whole text, so the line must be gone altogether and
        // not merely moved away from the end.
        EXPECT_EQ(text.find("no unimplemented hardware was touched"), std::string::npos) << c.what;
    }
}

TEST(Report, TheBoardIdOnlyWhenItsRegisterWasRead) {
    Machine machine;
    machine.board.cpld.board_id = 0x1A2;
    // Writing the identification register must not count as the guest having sampled it. The read
    // further down is what brings the line out.
    machine.board.cpld.write(0x0E, 5, 0xA0000000);
    EXPECT_EQ(machine.report_text().find("board identification"), std::string::npos);
    machine.board.cpld.read(0x0E, 0xA0000004);
    EXPECT_NE(machine.report_text().find("\nreal-time clock: counter now 0\n"), std::string::npos);
    const std::string text = machine.report_text();
    // Matching three neighbouring pieces in one string also fixes the order: the identification
    // line stands before the clock, and the CPLD list after it. The id 0x1A2 is padded to four
    // digits.
    EXPECT_NE(text.find("\nthe guest sampled the CPLD board identification register (reported 0x01a2)\n"
                        "\nreal-time clock: counter now 0\n"
                        "\nCPLD registers touched:\n"),
              std::string::npos)
        << text;
}

TEST(Report, ADescriptorOutsideEveryWindowIsItselfAnUnmappedAccess) {
    Machine machine;
    machine.cpu.control = 0x78 | arm::kControlMmu;
    // With the table base here, the descriptor for 0x00300000 is looked up at 0x5000000c. Nothing
    // answers there, so it reads as 0 and the walk reports a fault. The domain register is 0,
    // hence no-access.
    machine.cpu.ttb = 0x50000000;
    machine.cpu.aborts_seen.push_back({0xA0000100, 0x00300000, 0x05, 0x13});
    // The text is taken once and both checks use it, because making the report performs the read
    // that the second check expects to be counted exactly once.
    const std::string text = machine.report_text();
    EXPECT_NE(text.find("  pc 0xa0000100  va 0x00300000  fsr 0x0005 (section translation)  mode 0x13\n"
                        "    va 0x00300000  ttbr 0x50000000  dacr 0x00000000  S=0 R=0\n"
                        "        L1 @0x5000000c = 0x00000000  (fault, domain 0, dacr no-access)\n"),
              std::string::npos)
        << text;
    // The access list has to be printed after the aborts are walked, or this read would be missing
    // from it. The pc is 0 because the read came from the report and not from a guest instruction.
    EXPECT_NE(text.find("\nunmapped physical addresses touched:\n"
                        "  0x5000000c      1 reads     0 writes  last 0x00000000  first pc 0x00000000\n"),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace app
