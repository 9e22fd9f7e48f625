// The run loop's records and its end-of-run listing, built from records made by hand, and the
// step trail that names the last steps whichever way they were taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "arm/trail.h"
#include "trace.h"

namespace {

using app::ListingContext;
using app::Recorders;

// Renders into a string, so each test can compare the exact text that the real listing writer
// produces for its hand-made records.
std::string listing(const Recorders& records, const ListingContext& context) {
    std::ostringstream out;
    app::write_listing(out, records, context);
    return out.str();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The part of the listing from `from` up to (not including) the next blank line.
std::string section(const std::string& text, const std::string& from) {
    // A heading that is not there gives back a "(missing: ...)" text instead of an empty string,
    // so a failed comparison names the section that was looked for.
    const auto start = text.find(from);
    if (start == std::string::npos) return "(missing: " + from + ")";
    const auto end = text.find("\n\n", start);
    // The `end + 1` keeps the newline that closes the section's last line and drops the one that
    // makes the blank line, so expected texts end in a single "\n". A section with no blank line
    // after it runs to the end of the listing.
    return text.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

// The clock is 1000 Hz, so 1000 cycles make one guest second and the ages the tests expect can be
// worked out by hand: 3990 cycles are printed as 4.0 seconds.
ListingContext context_of(std::uint64_t total, std::uint64_t steps, bool budget = false) {
    ListingContext context;
    context.total_cycles = total;
    context.clock_hz = 1000;
    context.steps = steps;
    context.budget_stop = budget;
    return context;
}

// Steps taken one at a time, as the general path takes them.
void take(Recorders& records, std::uint32_t pc, std::uint64_t total, std::uint32_t process_id = 0) {
    // The process is noted before the step, with the same id. This call is what the "entered N
    // times" lines rest on: repeating an unchanged id does not add to the count, as 996 steps in
    // slot 0 still give one entry.
    records.note_process(process_id);
    records.before_step(pc, false, process_id, total);
}

TEST(Listing, ShortRunListsNoSlotSamplesButEveryHeader) {
    Recorders records;
    // 996 steps are one short of the first slot sample, which comes at the 997th. They cover 3984
    // bytes from 0xA0000000, so the executed code stays within one 64 KB region.
    for (std::uint32_t k = 0; k < 996; ++k) take(records, 0xA0000000 + 4 * k, k);
    const std::string text = listing(records, context_of(996, 996));
    EXPECT_TRUE(contains(text, "\nFCSE slots scheduled (1 distinct):\n  slot 0   entered 1 times\n"));
    EXPECT_TRUE(contains(text, "\nslots by when they last ran (end of run: 996 cycles):\n\n"));
    EXPECT_TRUE(contains(text, "\nsampled profile: 0 distinct addresses\n\n"));
    EXPECT_TRUE(contains(text, "\nbusiest addresses outside the kernel, per slot:\n\n"));
    EXPECT_TRUE(contains(text, "\ncode executed, by 64 KB region (1 runs):\n  0xa0000000..0xa0010000\n"));
    // Nothing of what was not asked for or not seen.
    EXPECT_FALSE(contains(text, "BTUART"));
    EXPECT_FALSE(contains(text, "tapped"));
    EXPECT_FALSE(contains(text, "traced address"));
    EXPECT_FALSE(contains(text, "drive waits"));
    EXPECT_FALSE(contains(text, "spent its time"));
}

TEST(Listing, SlotSamplerTakesEvery997thStepAndFoldsSlotsTo5Bits) {
    Recorders records;
    // Slot 33 for the first 997 steps (its sample is at the 997th), then slot 2.
    std::uint64_t total = 0;
    // Two cycles pass per step, so the sampled step, k = 996, runs at cycle 1992. Slot 33 is 1 in
    // its low five bits, which is why the samples are found under slot 1 while the list of
    // scheduled slots still says 33.
    for (std::uint32_t k = 0; k < 997; ++k, total += 2) take(records, 0x00010000, total, 33u << 25);
    // The samples fall on the 997th and 1994th of these steps, k = 996 and k = 1993. One is even
    // and the other odd, so each of the two alternating addresses gets exactly one sample.
    for (std::uint32_t k = 0; k < 997 * 2; ++k, total += 2) take(records, 0x8C001000 + 4 * (k % 2), total, 2u << 25);
    ASSERT_EQ(records.slots[1].samples, 1u);
    EXPECT_EQ(records.slots[1].last_ran, 996u * 2);
    const std::string text = listing(records, context_of(total, 997 * 3));
    EXPECT_EQ(section(text, "FCSE slots scheduled"),
              "FCSE slots scheduled (2 distinct):\n  slot 2   entered 1 times\n  slot 33  entered 1 times\n");
    // Ages 3990 and 0 cycles at 1000 Hz: slot 2 ran last.
    EXPECT_EQ(section(text, "slots by when"),
              "slots by when they last ran (end of run: 5982 cycles):\n"
              "  slot 2           2 samples   still running\n"
              "  slot 1           1 samples   last seen 4.0 guest seconds before the end\n");
    // Equal counts in (slot, address) order.
    EXPECT_EQ(section(text, "sampled profile"),
              "sampled profile: 3 distinct addresses\n"
              "  slot 1   0x00010000  1 samples\n"
              "  slot 2   0x8c001000  1 samples\n"
              "  slot 2   0x8c001004  1 samples\n");
    // Slot 2 was sampled only at 0x8c00100x, which counts as kernel code. It keeps its line and
    // says so, instead of vanishing from the list.
    EXPECT_EQ(section(text, "busiest addresses"),
              "busiest addresses outside the kernel, per slot:\n"
              "  slot 2   nothing outside the kernel\n"
              "  slot 1   0x00010000 (1)\n");
}

TEST(Listing, SlotsWithEqualLastRunTimesStayInSlotOrder) {
    Recorders records;
    // The slots are filled out of order, and 7 has more samples than 3 with the same last run
    // time. Slot 3 must still come first, so neither the order of filling nor the sample count
    // settles a tie. Slot 5 ran at cycle 100 of 5000, hence 4.9 seconds.
    for (std::uint32_t slot : {7u, 3u, 5u}) {
        records.slots[slot].samples = slot;
        records.slots[slot].last_ran = slot == 5 ? 100 : 0;
    }
    const std::string text = listing(records, context_of(5000, 10));
    EXPECT_EQ(section(text, "slots by when"),
              "slots by when they last ran (end of run: 5000 cycles):\n"
              "  slot 5           5 samples   last seen 4.9 guest seconds before the end\n"
              "  slot 3           3 samples   last seen 5.0 guest seconds before the end\n"
              "  slot 7           7 samples   last seen 5.0 guest seconds before the end\n");
}

TEST(Listing, BusiestOutsideTheKernelTakesTheFirstFiveByCount) {
    Recorders records;
    records.slots[4] = {10, 9};
    // A profile key holds the slot in its upper 32 bits and the address in the lower 32. Counts
    // rise with the address, from 10 at 0x10000 to 16 at 0x10018, so a list sorted by count runs
    // opposite to one sorted by address.
    for (std::uint32_t k = 0; k < 7; ++k) records.slot_profile[std::uint64_t{4} << 32 | (0x10000 + 4 * k)] = 10 + k;
    records.slot_profile[std::uint64_t{4} << 32 | 0x80000000u] = 100;  // the kernel's, left out of that list
    const std::string text = listing(records, context_of(20, 10));
    EXPECT_TRUE(contains(text,
                         "\nsampled profile: 8 distinct addresses\n  slot 4   0x80000000  100 samples\n"
                         "  slot 4   0x00010018  16 samples\n"));
    // Five of the seven user addresses are shown, and those counted 11 and 10 times fall off the
    // end. The kernel address, although the busiest of all, takes up none of the five places.
    EXPECT_TRUE(contains(text,
                         "  slot 4   0x00010018 (16)  0x00010014 (15)  0x00010010 (14)  0x0001000c (13)  "
                         "0x00010008 (12)\n"));
}

TEST(Listing, TracedValuesKeepTheLast64EightALine) {
    Recorders records;
    // Of the values 1 to 100 the last 64 are 37 to 100, so the oldest one listed is 0x0025.
    for (std::uint32_t k = 1; k <= 100; ++k) records.trace_value(k);
    const std::string text = listing(records, context_of(0, 0));
    const std::string part = section(text, "last 64 values");
    EXPECT_TRUE(part.rfind("last 64 values of r1 at the traced address:\n"
                           "  0x0025  0x0026  0x0027  0x0028  0x0029  0x002a  0x002b  0x002c\n",
                           0) == 0)
        << part;
    // 64 values at eight a line make eight lines, and the heading is the ninth.
    EXPECT_EQ(std::count(part.begin(), part.end(), '\n'), 9);
    // With fewer than 64 values only those recorded are listed. Values are padded to four hex
    // digits, and a larger one is printed in full.
    Recorders five;
    five.trace_value(5);
    five.trace_value(0x12345);
    EXPECT_TRUE(contains(listing(five, context_of(0, 0)), "  0x0005  0x12345\n"));
}

TEST(Listing, LastInstructionsAreListedUnlessTheBudgetEndedTheRun) {
    // Six addresses go on a line, so 50 steps need nine lines, the last holding two, and the 96
    // steps kept at most need sixteen.
    struct Case {
        std::uint64_t steps;
        bool budget;
        const char* header;  // nullptr: no such section
        int lines;
    };
    const Case cases[] = {
        {50, false, "\nthe last 50 instructions, in order:\n", 9},
        {500, false, "\nthe last 96 instructions, in order:\n", 16},
        {500, true, nullptr, 0},
        {0, false, "\nthe last 0 instructions, in order:\n", 0},
    };
    for (const Case& c : cases) {
        Recorders records;
        for (std::uint64_t k = 0; k < c.steps; ++k) take(records, 0xA0000000 + 4 * std::uint32_t(k), k);
        const std::string text = listing(records, context_of(c.steps, c.steps, c.budget));
        if (!c.header) {
            EXPECT_FALSE(contains(text, "instructions, in order")) << c.steps;
            continue;
        }
        // Skipping the header's leading newline makes the section start at the heading itself, so
        // the count below is the heading plus the address lines.
        const std::string part = section(text, c.header + 1);
        EXPECT_EQ(std::count(part.begin(), part.end(), '\n'), c.lines + 1) << part;
        if (c.steps == 50) {
            EXPECT_TRUE(contains(part, "  0xa0000000  0xa0000004  0xa0000008  0xa000000c  0xa0000010  0xa0000014\n"));
            EXPECT_TRUE(contains(part, "\n  0xa00000c0  0xa00000c4\n")) << part;
        }
    }
}

TEST(Listing, SerialLogsAsTextAndHexWithTheFirstByteSnapshot) {
    Recorders records;
    arm::Cpu cpu(0);
    cpu.process_id = 3u << 25;
    // Twenty calls are logged, but the snapshot lists sixteen, newest first: the expected lines
    // run from k = 19 down to 4.
    for (std::uint32_t k = 0; k < 20; ++k) cpu.log_call(0x1000 + k, 0x2000 + k);
    records.add_serial({0x41, 0x00, 0x0A}, {}, cpu);
    // The process changes before the second batch of bytes. The listing must still name slot 3,
    // since the snapshot belongs to the first byte sent and later bytes leave it alone.
    cpu.process_id = 0;
    records.add_serial({0x7F, 0x0D}, {'o', 'k'}, cpu);
    // Together with "ok" this makes 72 bytes: the text shows all of them, while the hex line stops
    // after 64, which is 6f 6b and 62 times 78.
    std::vector<std::uint8_t> many(70, 'x');
    records.add_serial({}, many, cpu);
    const std::string text = listing(records, context_of(0, 0));
    std::string expected =
        "\n[BTUART: 5 bytes]\nA.\n.\r\nhex: 41 00 0a 7f 0d\nfirst byte sent from FCSE slot 3, called via:\n";
    for (std::uint32_t k = 19; k >= 4; --k) {
        char line[64];
        std::snprintf(line, sizeof line, "  0x%08x -> 0x%08x\n", 0x1000 + k, 0x2000 + k);
        expected += line;
    }
    expected += "\n[STUART: 72 bytes]\nok" + std::string(70, 'x') + "\nhex: 6f 6b";
    for (int k = 0; k < 62; ++k) expected += " 78";
    expected += "\n\nFCSE slots scheduled";
    EXPECT_EQ(text.substr(0, expected.size()), expected);
}

TEST(Listing, KernelLogLengthAndRegionsUpToTheTopOfTheAddressSpace) {
    Recorders records;
    records.kernel_log = {'h', 'i', '\n'};
    // The addresses come unsorted and the regions are listed in ascending order, neighbours
    // joined: 0x00020000 and 0x00030000 become one run, as do the top two. That last run ends at
    // 0x100000000, which does not fit in 32 bits; an end kept in 32 bits would read as 0.
    for (std::uint32_t pc : {0xFFFF0000u, 0xFFFEFFF0u, 0x00000000u, 0x00020000u, 0x00030000u})
        records.before_step(pc, false, 0, 0);
    const std::string text = listing(records, context_of(0, 5));
    EXPECT_TRUE(contains(text, "\n\n[tapped 3 bytes of kernel debug output]\n\nFCSE slots"));
    EXPECT_EQ(section(text, "code executed"),
              "code executed, by 64 KB region (3 runs):\n  0x00000000..0x00010000\n  0x00020000..0x00040000\n"
              "  0xfffe0000..0x100000000\n");
}

TEST(Listing, ProfilesCountDriveWaitsAndHalts) {
    Recorders records;
    // The second argument is the time in cycles. The first sample, at 0, puts the next one due at
    // 4096, and the later calls are 4100 cycles apart, just over that interval.
    records.sample_time(0x1000, 0, false, false);
    EXPECT_EQ(records.next_profile, 4096u);
    records.sample_time(0x1000, 4100, true, true);  // the drive waits and the processor is halted
    records.sample_time(0x2000, 8200, true, false);
    records.sample_time(0x2000, 12300, true, false);
    const std::string text = listing(records, context_of(12300, 4));
    EXPECT_EQ(section(text, "what the guest does"),
              "what the guest does while the drive waits (3 samples,              1 of them halted):\n"
              "  0x00002000   66.7%  2\n"
              "  0x00001000   33.3%  1\n");
    // All four samples count here, whether or not the drive waited. Both addresses have two, and
    // the tie goes to the lower address.
    EXPECT_EQ(section(text, "where the guest"),
              "where the guest spent its time (4 samples):\n"
              "  0x00001000   50.0%  2\n"
              "  0x00002000   50.0%  2\n");
}

// The trail against a plain record of every step, for step sequences of every kind: straight
// code, loops, the same address again, changes of instruction set, and more jumps than it holds.
TEST(StepTrail, NamesTheLastStepsAsAPlainRecordWould) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, bool>> steps;
    };
    std::vector<Case> cases;
    {
        Case c{"straight and a loop", {}};
        for (std::uint32_t k = 0; k < 10; ++k) c.steps.push_back({0x100 + 4 * k, false});
        // Every round ends with a jump from 0x208 back to 0x200, so the last 512 steps span some
        // 170 jumps.
        for (int round = 0; round < 300; ++round)
            for (std::uint32_t k = 0; k < 3; ++k) c.steps.push_back({0x200 + 4 * k, false});
        cases.push_back(c);
    }
    {
        Case c{"the same address again, and Thumb", {}};
        for (int k = 0; k < 700; ++k) c.steps.push_back({0x300, false});
        for (std::uint32_t k = 0; k < 40; ++k) c.steps.push_back({0x400 + 2 * k, true});
        c.steps.push_back({0x404, false});
        c.steps.push_back({0x406, true});  // what follows a Thumb 0x404, but after an ARM step
        // Successive addresses differ by +74 or -54 bytes (0x500, 0x54a, 0x514), so no step
        // follows on from the one before in either instruction set. Each of the last 512 steps is
        // therefore a jump of its own.
        for (std::uint32_t k = 0; k < 600; ++k) c.steps.push_back({0x500 + ((k * 37) % 64) * 2, (k % 5) == 0});
        cases.push_back(c);
    }
    {
        Case c{"wrapping at the top", {}};
        // The fifth step wraps from 0xFFFFFFFC to 0, which is still the next address in 32-bit
        // arithmetic.
        for (std::uint32_t k = 0; k < 8; ++k) c.steps.push_back({0xFFFFFFF0 + 4 * k, false});
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        arm::StepTrail trail;
        for (const auto& [pc, thumb] : c.steps) trail.step(arm::step_key(pc, thumb));
        for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{96}, std::size_t{512}}) {
            // The trail is never asked for more steps than were taken: the wrapping case has
            // eight, so 96 and 512 both become 8 there.
            const std::size_t shown = std::min(n, c.steps.size());
            std::vector<std::uint32_t> expected;
            for (std::size_t k = c.steps.size() - shown; k < c.steps.size(); ++k) expected.push_back(c.steps[k].first);
            EXPECT_EQ(trail.last_steps(shown), expected) << c.name << ", " << n;
        }
    }
}

// What a straight run and a compiled block write: pairs only where the flow jumps, the last
// step set at the end, and a step at the next address taken by the loop afterwards.
TEST(StepTrail, PairsWrittenByARunAgreeWithStepsTakenOneByOne) {
    arm::StepTrail by_run;
    arm::StepTrail by_step;
    // Steps: 0x100, 0x104, 0x108 -> 0x100, 0x104, 0x108 -> 0x200 (Thumb), 0x202, then the loop
    // takes 0x204.
    const std::uint32_t keys[] = {0x100, 0x104, 0x108, 0x100, 0x104, 0x108, 0x201, 0x203, 0x205};
    for (std::uint32_t key : keys) by_step.step(key);
    by_run.step(0x100);
    // A jump names the last step before it and the first one after. 0x104 is never written; it
    // follows from the straight stretch between 0x100 and 0x108.
    by_run.jump(0x108, 0x100);
    by_run.jump(0x108, 0x201);
    // This tells the trail how far the straight stretch from 0x201 got. Only then does 0x205 count
    // as the next step after 0x203, with 0x202 in its place in the list.
    by_run.set_last(0x203);
    by_run.step(0x205);
    EXPECT_EQ(by_run.last_steps(9), by_step.last_steps(9));
    // The literal list is checked as well, since two trails that were wrong in the same way would
    // still agree with each other.
    EXPECT_EQ(by_run.last_steps(9),
              (std::vector<std::uint32_t>{0x100, 0x104, 0x108, 0x100, 0x104, 0x108, 0x200, 0x202, 0x204}));
}

}  // namespace
