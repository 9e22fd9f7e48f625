// Boots the guest programs that drive the SoC and board devices the way real drivers do, and
// checks what each printed on the console. Lines that depend on devices the machine does not
// model yet (the keyboard matrix) are left out of the expectations.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "process.h"

namespace {

using testing_support::Finished;
using testing_support::guest_image;
using testing_support::run_mirlet;
using testing_support::ScratchDir;
using testing_support::without_clock;

// One row of the table below: a guest program, how to start it and what it has to print.
struct DeviceProgram {
    // Serves twice, as the guest image to boot and as the suffix of the test's name. GoogleTest
    // accepts only letters, digits and underscores there, and no two rows may share a name.
    const char* name;
    // Put after the fixed arguments; uart_rx uses it to supply its console input.
    std::vector<std::string> extra_args;
    std::vector<std::string> lines;  // each must appear, in this order
};

class DevicePrograms : public ::testing::TestWithParam<DeviceProgram> {};

// Boots one program to its end and walks through the expected lines in order. Other output may
// come between them, so a program can print more than the table lists without failing.
TEST_P(DevicePrograms, PrintWhatTheDevicesDid) {
    const DeviceProgram& program = GetParam();
    ScratchDir dir;
    std::vector<std::string> args{guest_image(program.name), "--free-run", "--no-status"};
    args.insert(args.end(), program.extra_args.begin(), program.extra_args.end());
    Finished run = run_mirlet(args, dir.path);
    // Fatal, because the checks on the output would only bury the real cause, which is in the
    // error text, if the run itself had failed.
    ASSERT_EQ(run.status, 0) << run.err;
    // Where the next search begins. It only moves forward, and that is what enforces the order.
    std::size_t at = 0;
    for (const std::string& line : program.lines) {
        // The added newline pins the end of the line: "timer_irq: tick 1" is not satisfied by a
        // line ending in "tick 10". The start is not pinned, so text before the match on the same
        // line is accepted.
        const std::size_t found = run.out.find(line + "\n", at);
        // Has to stop the test: going on with npos would wrap the position below round to a small
        // number, and later lines would be searched for from near the beginning again.
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << run.out;
        // Steps past the text just matched but not its newline. A line listed twice would
        // therefore have to be printed twice.
        at = found + line.size();
    }
    // Searched for in the whole output, not from the last match. It shows that the run stopped
    // because the guest had settled into a loop, not for another reason.
    EXPECT_NE(run.out.find("stopped: spinning at "), std::string::npos) << run.out;
    // A guest can report something unexpected and still print all its other lines, so this is
    // checked separately.
    EXPECT_EQ(run.out.find("guest: unexpected"), std::string::npos) << run.out;
}

// Several expected values follow from others. In uart_rx, "hello" and "end" with a carriage return
// each make 6 + 4 = 10 bytes. In flash, programming only clears bits, so 0x12345678 and then
// 0xffff00ff leave their AND, 0x12340078; 256 blocks of 128 KiB make each 32 MiB chip. In
// timer_irq, the low six bits of the upper half of ICHP hold the first number handled: 0x1b is 27
// and 0x1a is 26.
INSTANTIATE_TEST_SUITE_P(
    Console, DevicePrograms,
    ::testing::Values(
        DeviceProgram{"timer_irq",
                      {},
                      {"timer_irq: start", "timer_irq: tick 1", "timer_irq: tick 5",
                       "timer_irq: 5 ticks took at least 40 ms: yes",
                       "timer_irq: match 1 above match 0: ICHP 0x801b003f, handled 27 26",
                       "timer_irq: match 0 above match 1: ICHP 0x801a003f, handled 26 27",
                       "timer_irq: match 2 outside the table: ICHP 0x003f003f, handled 28",
                       "timer_irq: IRQ line asserted with ICHP empty: yes", "timer_irq: unclaimed interrupts 0",
                       "timer_irq: done"}},
        DeviceProgram{
            "gpio_irq",
            {},
            {"gpio_irq: start", "gpio_irq: shift chain: GPIO 103 changed after 256 clocks of 1",
             "gpio_irq: shift chain: GPIO 103 changed after 256 clocks of 0", "gpio_irq: edge on GPIO 103, now high",
             "gpio_irq: edge on GPIO 103, now low", "gpio_irq: edge on GPIO 16, now high",
             "gpio_irq: modem answered \"OK\"", "gpio_irq: edge on GPIO 16, now low",
             "gpio_irq: edge on GPIO 22, now low", "gpio_irq: edge on GPIO 22, now high",
             "gpio_irq: 1-Wire presence pulse: yes", "gpio_irq: 6 edges in all", "gpio_irq: done"}},
        DeviceProgram{"uart_rx",
                      {"--input", "hello\rend\r"},
                      {"uart_rx: start", "Option? hello", "uart_rx: line 1: \"hello\" (5 bytes)", "Option? end",
                       "uart_rx: line 2: \"end\" (3 bytes)", "uart_rx: 10 bytes received in 1 interrupts, 0 dropped",
                       "uart_rx: done"}},
        DeviceProgram{"flash",
                      {},
                      {"flash: start",
                       "flash: identifier 0x00890089, device 0x001d001d",
                       "flash: CFI \"QRY\", command set 0x0001, two chips of 32 MiB, 1 region of 256 blocks of 128 KiB",
                       "flash: write buffer 32 bytes, typical word program 128 us, block erase 1024 ms",
                       "flash: extended query \"PRI\" version 1.1",
                       "flash: unlock block 0x03fc0000: status 0x0080",
                       "flash: erase: status 0x0080",
                       "flash: block erased: yes",
                       "flash: program 0x12345678: status 0x0080",
                       "flash: program 0xffff00ff over it: status 0x0080",
                       "flash: word reads 0x12340078 (programming only clears bits)",
                       "flash: buffered program of 8 words: status 0x0080",
                       "flash: 8 of 8 buffered words read back",
                       "flash: lock: status 0x0080",
                       "flash: lock bit 0x00010001",
                       "flash: erase of the locked block: status 0x00a0",
                       "flash: program into the locked block: status 0x0090",
                       "flash: locked block kept its data: yes",
                       "flash: erase with a wrong confirm: status 0x00a0",
                       "flash: unlock: status 0x0080",
                       "flash: lock bit 0x00000000",
                       "flash: done"}},
        DeviceProgram{
            "cpld",
            {},
            {"cpld: start", "cpld: register 0x020 wrote 0x1234 read 0x1234",
             "cpld: register 0x1fe wrote 0x8001 read 0x8001", "cpld: register file ok",
             "cpld: board revision register 0x0e reads 0x0000",
             "cpld: keyboard rows 00 00 00 00 00 00 00 00 00 00 00 00", "cpld: modem answers ATI3 with \"TL16C V.90\"",
             "cpld: shift chain length 256 stages", "cpld: pattern 0xa5 came back as 0xa5", "cpld: done"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the cpld program again with tracing on. One write and the read that follows it at the same
// register stand for the rest, and both must show the same value.
TEST(TraceCpld, EveryAccessIsPrintedOnStandardError) {
    ScratchDir dir;
    Finished run = run_mirlet({guest_image("cpld"), "--free-run", "--no-status", "--trace-cpld"}, dir.path);
    ASSERT_EQ(run.status, 0) << run.err;
    // The text stops after the first digits of the program counter, so the guest's code can move a
    // little without breaking the test. A failure shows only the first 2000 characters, as the
    // trace can be long.
    EXPECT_NE(run.err.find("cpld: write 0x0020 <- 0x1234   pc=0xa0"), std::string::npos) << run.err.substr(0, 2000);
    EXPECT_NE(run.err.find("cpld: read  0x0020 -> 0x1234   pc=0xa0"), std::string::npos) << run.err.substr(0, 2000);
}

// The run loop takes instructions in runs while nothing else is due, compiled where code is
// hot; a debugging option that looks at an address (`--break-at` at one never reached) makes
// every run look for it before each step, and compiled blocks end before it; `--no-compile`
// interprets every step. All three must make the same machine: the same console, stop,
// registers, calls and counts.
struct SameRun {
    // The test's own name, kept apart from the program because timer_irq and demo each appear
    // twice with different arguments.
    const char* name;
    const char* program;
    std::vector<std::string> extra_args;
};

class StepByStep : public ::testing::TestWithParam<SameRun> {};

// Makes one plain run as the reference, then repeats it with each of the two options and compares
// exit status, console and error output. The registers and counts are compared only as far as they
// are printed there.
TEST_P(StepByStep, EndsInTheSameMachineAsRunsOfInstructions) {
    const SameRun& c = GetParam();
    ScratchDir dir;
    // The first run would leave a card image and a serial EEPROM file behind for the others
    // to read.
    std::vector<std::string> args{guest_image(c.program), "--free-run", "--no-status", "--no-sd-card",
                                  "--no-serial-eeprom"};
    // Added before the reference run, so all three runs get the same input and the same cycle
    // limit and differ only in the option under test.
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    const Finished runs = run_mirlet(args, dir.path);
    // Without this, three runs that failed in the same way would compare equal and pass.
    ASSERT_EQ(runs.status, 0) << runs.err;
    for (const char* other : {"--break-at", "--no-compile"}) {
        // A fresh copy each time round, so that the `--no-compile` run does not also carry
        // `--break-at`.
        std::vector<std::string> other_args = args;
        other_args.push_back(other);
        // Only `--break-at` takes a value. The string_view makes this a comparison of text; two
        // plain char pointers would be compared by address.
        if (std::string_view(other) == "--break-at") other_args.push_back("0xfffffff0");
        const Finished run = run_mirlet(other_args, dir.path);
        EXPECT_EQ(runs.status, run.status) << other;
        // Console output passes through without_clock on both sides before it is compared, while
        // the error output below must match exactly.
        EXPECT_EQ(without_clock(runs.out), without_clock(run.out)) << other;
        EXPECT_EQ(runs.err, run.err) << other;
    }
}

// The cpld row turns tracing on so that the comparison of error output covers each traced access
// with its program counter. The rows with `--cycles` cut a program short, which checks that all
// three ways of running stop at the same point.
INSTANTIATE_TEST_SUITE_P(
    Programs, StepByStep,
    ::testing::Values(SameRun{"timer_irq", "timer_irq", {}},
                      SameRun{"timer_irq_budget_mid_interrupts", "timer_irq", {"--cycles", "3000000"}},
                      SameRun{"gpio_irq", "gpio_irq", {}}, SameRun{"uart_rx", "uart_rx", {"--input", "hello\rend\r"}},
                      SameRun{"flash", "flash", {}}, SameRun{"cpld", "cpld", {"--trace-cpld"}},
                      SameRun{"demo_to_sleep", "demo", {"--input", "1234"}},
                      SameRun{"demo_budget", "demo", {"--input", "12", "--cycles", "40000000"}},
                      SameRun{"keys_typed", "keys", {"--type-after", "0.05", "--type", "aZ[ctrl][fn]x[esc]"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
