// Boots the guest programs that drive the board's 1-Wire EEPROM, modem, smart battery and
// CompactFlash card the way real drivers do, and checks what they printed and, for the card,
// what the image file holds after the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

using testing_support::Finished;
using testing_support::guest_image;
using testing_support::run_mirlet;
using testing_support::ScratchDir;
using testing_support::slurp;

// Searches forward from where the last match ended, so the wanted lines must come in this order,
// though others may lie between them. The match includes the newline but not the line's start: an
// entry may be just the tail of a longer printed line. A failed ASSERT_NE returns from this
// helper, not from the test that called it.
void expect_lines_in_order(const std::string& out, const std::vector<std::string>& lines) {
    std::size_t at = 0;
    for (const std::string& line : lines) {
        const std::size_t found = out.find(line + "\n", at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n" << out;
        // Stops short of the matched newline, so an entry that begins with a newline could still
        // match there.
        at = found + line.size();
    }
    // Looks through the whole output, so a complaint printed before the first wanted line or
    // between two of them fails the test as well.
    EXPECT_EQ(out.find("guest: unexpected"), std::string::npos) << out;
}

// The scratch folder is the working folder of the run, so bare names such as id.bin or cf.img in
// the extra options end up there, where the test can prepare or inspect them.
Finished run_program(const std::string& name, const ScratchDir& dir, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{guest_image(name), "--free-run", "--no-status", "--no-sd-card"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_mirlet(args, dir.path);
}

TEST(BoardPrograms, OneWireReadsTheIdentityAndMemoryOfANewEeprom) {
    ScratchDir dir;
    const Finished run = run_program("onewire", dir, {"--serial-eeprom", "id.bin"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The read from 0x7e asks for four bytes, but memory ends at 0x7f. On a new device all four
    // are ff, so this run cannot tell blank memory from the end of it; the next test can.
    expect_lines_in_order(
        run.out, {"serial eeprom: no id.bin, so one was made there", "onewire: start", "onewire: presence pulse: yes",
                  "onewire: identity 2d 01 00 00 00 00 00 e0, family 0x2d, CRC ok",
                  "onewire: memory 00: 4d 49 52 4c 45 54 30 30 30 30 30 30 30 30 30 31",
                  "onewire: memory 70: ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff",
                  "onewire: serial number \"MIRLET0000000001\"", "onewire: from 0x7e: ff ff ff ff", "onewire: done"});
}

TEST(BoardPrograms, OneWireReadsTheEepromFileAndTraces) {
    ScratchDir dir;
    // The length 8 is needed because the literal holds zero bytes: built as a plain C string it
    // would end after the first byte.
    std::string file("\x2d\x00\x00\x00\x00\x00\x00\xd7", 8);  // the default identity
    file.push_back('\x2d');
    // One byte is already at memory 0x00, so these 125 fill 0x01 to 0x7d and the two letters land
    // on the last two addresses. The file is then 8 + 128 = 136 bytes, the size the program
    // reports.
    file.append(125, 'x');
    file += "YZ";  // memory 0x7e and 0x7f
    std::ofstream(dir.path / "id.bin", std::ios::binary) << file;
    const Finished run = run_program("onewire", dir, {"--serial-eeprom", "id.bin"});
    ASSERT_EQ(run.status, 0) << run.err;
    // The last line shows the end of memory: 59 5a are the letters Y and Z at 0x7e and 0x7f, and
    // the two reads beyond them give ff.
    expect_lines_in_order(
        run.out,
        {"serial eeprom: 136 bytes from id.bin", "onewire: identity 2d 00 00 00 00 00 00 d7, family 0x2d, CRC ok",
         "onewire: memory 00: 2d 78 78 78 78 78 78 78 78 78 78 78 78 78 78 78", "onewire: from 0x7e: 59 5a ff ff"});
    EXPECT_EQ(run.err, "");  // no trace unless asked
}

TEST(BoardPrograms, ModemAnswersTheAtCommands) {
    ScratchDir dir;
    const Finished run = run_program("modem", dir);
    ASSERT_EQ(run.status, 0) << run.err;
    // The doubled backslash means the guest prints a backslash and an r in place of the carriage
    // return it sent. Lower-case commands are answered like upper-case ones, while a line without
    // the AT prefix gets no answer at all.
    expect_lines_in_order(
        run.out, {"modem: start", "modem: line status 0x60, modem status 0xb0, interrupt id 0xc1",
                  "modem: AT\\r -> \"OK\"", "modem: ATE0V1\\r -> \"OK\"", "modem: ATI3\\r -> \"TL16C V.90\"",
                  "modem: ati0\\r -> \"TL16C V.90\"", "modem: AT&F\\r -> \"OK\"", "modem: HELLO\\r -> no answer",
                  "modem: transmit empty: interrupt id 0xc2 then 0xc1", "modem: done"});
}

TEST(BoardPrograms, BatteryReadingsComeOverI2cAndShowInTheReport) {
    ScratchDir dir;
    const Finished run = run_program("battery", dir);
    ASSERT_EQ(run.status, 0) << run.err;
    // The transfer list can be checked against the readings: after 0x09 is written, the bytes 0x08
    // and 0x20 come back low byte first, and 0x2008 is 8200, the voltage in mV. The one
    // transaction with 0x50 is the probe that nobody acknowledged.
    expect_lines_in_order(run.out, {"battery: start",
                                    "battery: bus monitor 0x3",
                                    "battery: voltage 8200 mV",
                                    "battery: temperature 298.2 K",
                                    "battery: charge 100%, remaining 2500 mAh of 2500 mAh",
                                    "battery: status 0x0020, 12 cycles",
                                    "battery: manufacturer \"Tamberlyn\"",
                                    "battery: device \"TK3090\"",
                                    "battery: chemistry \"LION\"",
                                    "battery: address 0x50 not acknowledged, bus free",
                                    "battery: done",
                                    "I2C slave addresses the guest addressed:",
                                    "  0x0b (7-bit)  26 transactions",
                                    "  0x50 (7-bit)  1 transactions",
                                    "  first 24 transfers:",
                                    "    ADDRESS 0x0b write",
                                    "    data 0x09",
                                    "    ADDRESS 0x0b read",
                                    "    data 0x08",
                                    "    data 0x20"});
}

TEST(BoardPrograms, CompactFlashIsIdentifiedReadAndWrittenAndTheImageKeepsTheWrites) {
    ScratchDir dir;
    const Finished run = run_program("cf", dir, {"--cf-card", "cf.img", "--cf-card-mb", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
    // A 2 MB card has 4096 sectors of 512 bytes, so the two sectors written carry 512 words of 16
    // bits.
    expect_lines_in_order(
        run.out,
        {"cf card: 2 MB, blank", "cf card: made cf.img; what the machine writes to it is saved there", "cf: start",
         "cf: product \"Velmarin\" \"Mirlet Storage Card\"", "cf: 8 tuples, CIS of 74 bytes",
         "cf: status after reset 0x40", "cf: identify status 0x48, model \"Mirlet Storage Card\"",
         "cf: serial \"MIRLET0000000000001\", 4096 sectors (2048 KB), 4/16/63",
         "cf: sector 0 read, status 0x40, first words 0000 0000", "cf: sectors 1-2 written, status 0x40",
         "cf: sectors 1-2 read back, status 0x40, 512 of 512 words match",
         "cf: read past the end: status 0x41, error 0x04", "cf: unknown command: status 0x41, error 0x04",
         "cf: after soft reset: status 0x40", "cf: done", "CompactFlash socket: 56 distinct addresses touched, card in",
         "cf card: cf.img saved, 2 sectors written"});
    const std::string image = slurp(dir.path / "cf.img");
    ASSERT_EQ(image.size(), 2u << 20);
    EXPECT_EQ(image.substr(0, 512), std::string(512, '\0'));
    // Covers sectors 1 and 2, bytes 512 to 1535, with the low byte of each word first. Word 0 is
    // 0xC0DE, stored as de c0; word 1 is 0xC0DE ^ 0x0101 = 0xC1DF, stored as df c1. From i = 256
    // the product needs more than 16 bits, and the masks drop the excess.
    for (unsigned i = 0; i < 512; ++i) {
        const unsigned word = 0xC0DE ^ (i * 0x0101);
        ASSERT_EQ(static_cast<unsigned char>(image[512 + 2 * i]), word & 0xFF) << i;
        ASSERT_EQ(static_cast<unsigned char>(image[512 + 2 * i + 1]), (word >> 8) & 0xFF) << i;
    }
    // Sector 3 starts at 3 * 512 = 1536; from there on the card must still be blank.
    EXPECT_EQ(image.substr(1536), std::string(image.size() - 1536, '\0'));

    // The next run starts from what the last one left.
    const Finished again = run_program("cf", dir, {"--cf-card", "cf.img"});
    ASSERT_EQ(again.status, 0) << again.err;
    // No size is given this time, so the 2 MB reported comes from the image file.
    expect_lines_in_order(again.out,
                          {"cf card: 2 MB, from cf.img", "cf: sector 0 read, status 0x40, first words 0000 0000"});
}

TEST(BoardPrograms, ACardImageThatCannotBeReadIsLeftAlone) {
    ScratchDir dir;
    // A folder under the image's name makes the read fail whatever rights the test runs with,
    // which removing read permission would not do for root.
    std::filesystem::create_directory(dir.path / "cf.img");
    const Finished run = run_program("cf", dir, {"--cf-card", "cf.img", "--cf-card-mb", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("cf card: cannot read cf.img: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("cf card: 2 sectors written to it are lost; cf.img was left alone"), std::string::npos)
        << run.err;
    // The card still works for the guest, blank and in memory; what is lost is the saving at the
    // end.
    expect_lines_in_order(run.out,
                          {"cf card: 1 MB, blank", "cf: sectors 1-2 read back, status 0x40, 512 of 512 words match"});
    EXPECT_TRUE(std::filesystem::is_directory(dir.path / "cf.img"));
}

TEST(BoardPrograms, KQ1WTracesTheBus) {
    ScratchDir dir;
    // Goes through the shell to set KQ_1W for this one process, leaving the environment of the
    // other tests alone.
    const std::string command = "cd '" + dir.path.string() + "' && KQ_1W=1 " + testing_support::mirlet_path() + " " +
                                guest_image("onewire") + " --free-run --no-status --no-sd-card --no-serial-eeprom" +
                                " > out.txt 2> err.txt";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string err = slurp(dir.path / "err.txt");
    // rfind with position 0 can match only at the very start, so the trace must open with a reset
    // and nothing may be printed before it.
    EXPECT_EQ(err.rfind("[1w reset after ", 0), 0u) << err.substr(0, 500);
    EXPECT_NE(err.find("[1w byte 0x33 stage Command]\n"), std::string::npos) << err.substr(0, 500);
    // One search string holds all three lines, so the two address bytes must directly follow the
    // 0xf0 command.
    EXPECT_NE(err.find("[1w byte 0xf0 stage Command]\n[1w byte 0x00 stage Address]\n[1w byte 0x00 stage Address]\n"),
              std::string::npos)
        << err.substr(0, 500);
}

}  // namespace
