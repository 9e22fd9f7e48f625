// What the wizard and the emulator hand each other, each side read with the other's own code: the
// settings file and the command line the wizard writes, the status file and speech files mirlet
// writes.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "home.h"
#include "options.h"
#include "run.h"
#include "scratch.h"
#include "wav.h"
#include "wizard/provision.h"

namespace {

// The default settings text in its blank-line-separated blocks, each without its last line feed.
std::vector<std::string> blocks(std::string_view text) {
    std::vector<std::string> found;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find("\n\n", at);
        if (end == std::string_view::npos) end = text.size() - 1;
        found.emplace_back(text.substr(at, end - at));
        at = end + 2;
    }
    return found;
}

// The block of the default text that sets `name`.
std::string block_setting(const std::vector<std::string>& all, const std::string& name) {
    for (const std::string& block : all)
        if (block.find("\n" + name + " = ") != std::string::npos) return block;
    ADD_FAILURE() << "no block sets " << name;
    return {};
}

TEST(WizardSettings, AreBlocksOfTheEmulatorsDefaultsAndTheDriveSize) {
    const std::vector<std::string> defaults = blocks(app::default_settings_text());
    ASSERT_GE(defaults.size(), 7u);
    for (const std::uint64_t mb : {64u, 256u, 1024u, 4096u, 16384u}) {
        std::string expected = defaults.front() + "\n\n";
        for (const char* name : {"cpu_mhz", "key_hold_ms", "mute", "debug"})
            expected += block_setting(defaults, name) + "\n\n";
        expected +=
            "# How big to make the removable drive, in megabytes, the\n"
            "# first time it is made. Delete UsbDrive.vhd to have a new\n"
            "# one made at a new size.\n"
            "usb_disk_mb = " +
            std::to_string(mb) + "\n";
        const std::string text = wizard::settings_text(mb);
        EXPECT_EQ(text, expected) << mb;

        const app::ParsedSettings parsed = app::parse_settings(text);
        EXPECT_TRUE(parsed.complaints.empty()) << mb << ": " << parsed.complaints.front();
        app::Settings want;
        want.usb_disk_mb = mb;
        EXPECT_EQ(parsed.settings, want) << mb;
    }
}

}  // namespace

namespace {

// The command line the wizard starts the emulator with, read by the emulator's own parser.
TEST(WizardCommandLine, IsTheProvisioningRunMirletUnderstands) {
    const std::filesystem::path home = "/home/someone/.Mirlet";
    const wizard::Provisioner provisioner("mirlet", "/media/card/EBOOT.bin", "/media/card/NK.bin", home, 1024);
    const std::vector<std::string> arguments = provisioner.emulator_arguments();
    const app::ParseResult parsed = app::parse_args(arguments);
    ASSERT_TRUE(std::holds_alternative<app::Options>(parsed))
        << (std::holds_alternative<app::ParseError>(parsed) ? std::get<app::ParseError>(parsed).message : "");
    const app::Options& options = std::get<app::Options>(parsed);
    EXPECT_EQ(options.bootloader, "/media/card/EBOOT.bin");
    EXPECT_TRUE(options.flash);
    EXPECT_EQ(options.nk, "/media/card/NK.bin");
    EXPECT_EQ(options.provision, (home / "QuenrixSystemDisk.img").string());
    EXPECT_EQ(options.sd_card, (home / "FlashDisk.img").string());
    EXPECT_EQ(options.serial_eeprom, (home / "onewire.img").string());
    EXPECT_EQ(options.cpu_hz, 63'000'000u);
    EXPECT_TRUE(options.mute);
    EXPECT_EQ(options.keys_from, (home / "keys.txt").string());
    EXPECT_EQ(options.utterances, (home / "speech").string());
    EXPECT_DOUBLE_EQ(options.utterance_gap, 2.5);
    EXPECT_EQ(options.status, (home / "provision.status").string());
    EXPECT_FALSE(options.no_arguments);
}

}  // namespace

namespace {

TEST(WizardReadsMirlet, MachineTimeFromItsStatusFile) {
    wizard_test::Scratch scratch;
    constexpr std::uint64_t clock = 63'000'000;
    const struct {
        std::uint64_t cycles;
        double seconds;
    } cases[] = {{0, 0}, {clock / 2 * 25, 12.5}, {clock * 1800, 1800}, {clock / 10 * 7 + 5, 0.7}};
    for (const auto& c : cases) {
        wizard_test::write_file(scratch.path / "provision.status", app::status_text(c.cycles, clock, 3.0, 0, 0));
        EXPECT_DOUBLE_EQ(wizard::guest_seconds(scratch.path / "provision.status"), c.seconds) << c.cycles;
    }
}

TEST(WizardReadsMirlet, TheLengthOfEachUtteranceFile) {
    wizard_test::Scratch scratch;
    for (const std::uint32_t rate : {8000u, 44100u, 48000u}) {
        // Stereo frames: 3.5 seconds of them.
        const std::vector<std::int16_t> samples(static_cast<std::size_t>(rate) * 7, 100);
        const std::vector<std::uint8_t> bytes = app::wav_bytes(samples, rate);
        const auto path = scratch.path / app::utterance_name(1);
        wizard_test::write_file(path, bytes);
        EXPECT_DOUBLE_EQ(wizard::wav_seconds(path), 3.5) << rate;
    }
    // The names sort in the order the bursts were spoken.
    EXPECT_LT(app::utterance_name(9), app::utterance_name(10));
    EXPECT_LT(app::utterance_name(99), app::utterance_name(100));
}

}  // namespace
