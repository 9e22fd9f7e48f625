/*
 * Checks how the text of a settings file becomes a Settings value with a list of complaints, and
 * which commands are built to show an error in a dialog. The settings tests feed whole texts to
 * parse_settings and compare both halves of the result, so a refused value must leave its default
 * in place as well as be reported. The order of the complaints is part of what is checked. The
 * dialog test only inspects the argument lists and starts no program.
 */
#include "home.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace app {
namespace {

// The defaults exist twice, in the text given to users and in the members of Settings. Parsing the
// text must give a plain Settings{} with no complaint, so changing one without the other fails
// here.
TEST(Settings, DefaultTextHasItsFiftyTwoLinesAndItsDefaults) {
    const std::string_view text = default_settings_text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 52);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_TRUE(text.starts_with("# Mirlet settings.\n#\n# One setting per line, as `name = value`."));
    EXPECT_TRUE(
        text.ends_with("terminal nobody asked for is one more window to get lost in. yes or no.\ndebug = no\n"));
    const ParsedSettings parsed = parse_settings(text);
    EXPECT_EQ(parsed.settings, Settings{});
    EXPECT_TRUE(parsed.complaints.empty());
}

struct SettingsCase {
    const char* name;
    // The whole text of a settings file, line endings included, since some cases depend on them.
    std::string text;
    Settings expected;
    // Compared as a list, so both the wording and the order count.
    std::vector<std::string> complaints;
};

// Builds an expected value from the defaults and one change, so a case names only the setting it
// is about and keeps holding when some other default changes.
Settings with(auto change) {
    Settings s;
    change(s);
    return s;
}

class SettingsTable : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsTable, ValuesAndComplaints) {
    const SettingsCase& c = GetParam();
    const ParsedSettings parsed = parse_settings(c.text);
    // Compares every setting that Settings' equality covers, so a bad line that disturbs a
    // neighbouring setting is caught too.
    EXPECT_EQ(parsed.settings, c.expected);
    EXPECT_EQ(parsed.complaints, c.complaints);
}

// The largest value taken is 2^64 - 1, 18446744073709551615; one more no longer fits and leaves
// the default. In order_of_complaints the malformed line is reported first although it is the
// second line of the text, then the unknown name, then the bad value, and the zero clock last. The
// cases with two unknown names show that these come sorted, aaa before zzz, and not in the order
// written.
INSTANTIATE_TEST_SUITE_P(
    Lines, SettingsTable,
    ::testing::Values(
        SettingsCase{"empty", "", Settings{}, {}},
        SettingsCase{"names_ignore_case", "CPU_MHZ = 50\n", with([](Settings& s) { s.cpu_mhz = 50; }), {}},
        SettingsCase{"empty_value", "key_hold_ms =\n", Settings{}, {"key_hold_ms = \"\" is not a whole number"}},
        SettingsCase{"zero_clock", "cpu_mhz = 0\n", Settings{}, {"cpu_mhz cannot be 0; using 63"}},
        SettingsCase{"plus_and_largest",
                     "usb_disk_mb = +18446744073709551615\n",
                     with([](Settings& s) { s.usb_disk_mb = 18446744073709551615ull; }),
                     {}},
        SettingsCase{"too_large",
                     "usb_disk_mb = 18446744073709551616\n",
                     Settings{},
                     {"usb_disk_mb = \"18446744073709551616\" is not a whole number"}},
        SettingsCase{"negative", "cpu_mhz = -5\n", Settings{}, {"cpu_mhz = \"-5\" is not a whole number"}},
        SettingsCase{"mute_yes", "mute = YES\n", with([](Settings& s) { s.mute = true; }), {}},
        SettingsCase{"mute_one", "mute=1\r\n", with([](Settings& s) { s.mute = true; }), {}},
        SettingsCase{"mute_maybe", "mute = maybe\n", Settings{}, {"mute = \"maybe\" should be yes or no"}},
        SettingsCase{"debug_on", "debug = on\n", with([](Settings& s) { s.debug = true; }), {}},
        SettingsCase{"section_heading", "[machine]\n", Settings{}, {}},
        SettingsCase{"unclosed_heading", "\n[machine\n", Settings{}, {"line 2: \"[machine\" is not `name = value`"}},
        SettingsCase{
            "quoted_line", "  say \"hi\"\\\t \n", Settings{}, {"line 1: \"say \\\"hi\\\"\\\\\" is not `name = value`"}},
        SettingsCase{"comments", "# cpu_mhz = 5\n; cpu_mhz = 6\n", Settings{}, {}},
        SettingsCase{"second_wins", "cpu_mhz = 40\ncpu_mhz = 41\n", with([](Settings& s) { s.cpu_mhz = 41; }), {}},
        SettingsCase{"value_with_equals", "speed = a=b\n", Settings{}, {"speed is not a setting Mirlet knows"}},
        SettingsCase{"unknown_in_name_order",
                     "zzz = 1\naaa = 2\n",
                     Settings{},
                     {"aaa is not a setting Mirlet knows", "zzz is not a setting Mirlet knows"}},
        SettingsCase{
            "f11_refused", "function_key = F11\n", Settings{}, {"function_key = \"F11\" is not a key FUNCTION can be"}},
        SettingsCase{"menu", "function_key = Menu\n", with([](Settings& s) { s.function_key = 93; }), {}},
        SettingsCase{"order_of_complaints",
                     "mute = x\nbroken\ncpu_mhz = 0\nfoo = 1\n",
                     Settings{},
                     {"line 2: \"broken\" is not `name = value`", "foo is not a setting Mirlet knows",
                      "mute = \"x\" should be yes or no", "cpu_mhz cannot be 0; using 63"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Sorted by name, cpu_mhz would come before zzz, and it is also written first. Its complaint still
// has to be the second one.
TEST(Settings, CpuComplaintComesLast) {
    // The zero-clock complaint is added after the walk over the names.
    const ParsedSettings parsed = parse_settings("cpu_mhz = 0\nzzz = 1\n");
    EXPECT_EQ(parsed.complaints,
              (std::vector<std::string>{"zzz is not a setting Mirlet knows", "cpu_mhz cannot be 0; using 63"}));
}

// The message holds quotes, a semicolon and a tilde, which a shell would act on. Each command must
// carry it as one argument, character for character, with no quoting added.
TEST(Complain, DialogProgramsAndTheirArguments) {
    const auto commands = dialog_commands("Mirlet", "it's \"broken\"; rm -rf ~");
    // Fatal, because the checks below index up to commands[3].
    ASSERT_EQ(commands.size(), 4u);
    // Each program wants the title and message in its own place: zenity takes both as options,
    // kdialog has the message before the title, notify-send takes them by position, and xmessage
    // is given no title.
    EXPECT_EQ(commands[0], (std::vector<std::string>{"zenity", "--error", "--no-markup", "--title", "Mirlet", "--text",
                                                     "it's \"broken\"; rm -rf ~"}));
    EXPECT_EQ(commands[1],
              (std::vector<std::string>{"kdialog", "--error", "it's \"broken\"; rm -rf ~", "--title", "Mirlet"}));
    EXPECT_EQ(commands[2],
              (std::vector<std::string>{"notify-send", "-u", "critical", "Mirlet", "it's \"broken\"; rm -rf ~"}));
    EXPECT_EQ(commands[3], (std::vector<std::string>{"xmessage", "-center", "it's \"broken\"; rm -rf ~"}));
}

}  // namespace
}  // namespace app
