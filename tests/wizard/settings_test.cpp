// The settings file the wizard leaves behind, read back the way mirlet reads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "home.h"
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
            "usb_disk_mb = " + std::to_string(mb) + "\n";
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
