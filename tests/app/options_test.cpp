#include "options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

namespace app {
namespace {

// Copies the words into owned strings before parsing, so a caller may pass a pointer that only
// lives for the call. The list holds no program name: its first word is argument 1, which is how
// the UTF-8 messages count. Words must be non-null and end at their first zero byte, so an
// embedded zero can't be tested this way.
ParseResult parse(std::initializer_list<const char*> words) {
    const std::vector<std::string> args(words.begin(), words.end());
    return parse_args(args);
}

// For lines that should parse. An unexpected outcome is recorded as a non-fatal failure and
// default Options are returned, so the caller's remaining checks still run. When a test fails
// here, look at the "unexpected" message first, because the field mismatches after it may only be
// those defaults.
Options parsed(std::initializer_list<const char*> words) {
    const ParseResult result = parse(words);
    if (const auto* error = std::get_if<ParseError>(&result)) {
        ADD_FAILURE() << "unexpected error: " << error->message;
        return {};
    }
    if (!std::holds_alternative<Options>(result)) {
        ADD_FAILURE() << "unexpected help request";
        return {};
    }
    return std::get<Options>(result);
}

// For lines that should fail. Options, help and version results all give the marker "<no error>",
// which matches none of the expected messages, so a line that is wrongly accepted shows up as a
// plain text mismatch instead of an exception.
std::string error_of(std::initializer_list<const char*> words) {
    const ParseResult result = parse(words);
    if (const auto* error = std::get_if<ParseError>(&result)) return error->message;
    return "<no error>";
}

// An empty list is accepted although it names no image, whereas a line such as "--flash" alone is
// refused with "no image given". The no_arguments flag is what lets a caller tell this case from
// an ordinary line.
TEST(ParseArgs, NoArgumentsGiveEveryDefault) {
    const Options options = parsed({});
    EXPECT_TRUE(options.no_arguments);
    EXPECT_EQ(options.bootloader, "");
    EXPECT_FALSE(options.flash);
    EXPECT_EQ(options.nk, std::nullopt);
    EXPECT_EQ(options.cycles, 0u);
    // The field is in hertz while the option is in megahertz, so the default of 63 appears as 63 *
    // 1,000,000.
    EXPECT_EQ(options.cpu_hz, 63'000'000u);
    EXPECT_TRUE(options.real_time);
    EXPECT_TRUE(options.compile);
    EXPECT_EQ(options.tick_batch, 128u);
    EXPECT_EQ(options.board_id, 0u);
    EXPECT_FALSE(options.start_va);
    EXPECT_EQ(options.provision, std::nullopt);
    EXPECT_EQ(options.flash_image, std::nullopt);
    // Status, sd_card and serial_eeprom are optional fields that start out filled. Their --no-
    // options empty them, which LaterOptionsWin checks, so for these three an empty optional means
    // switched off, not left unset.
    EXPECT_EQ(options.status, "mirlet.status");
    EXPECT_TRUE(options.auto_format);
    EXPECT_EQ(options.sd_card, "FlashCard.img");
    EXPECT_EQ(options.sd_card_mb, 128u);
    EXPECT_EQ(options.cf_card, std::nullopt);
    EXPECT_EQ(options.cf_card_mb, 64u);
    EXPECT_EQ(options.usb_disk, std::nullopt);
    EXPECT_EQ(options.usb_disk_mb, 64u);
    EXPECT_EQ(options.usb_folder_path, std::nullopt);
    EXPECT_TRUE(options.sd_flash_disk);
    EXPECT_EQ(options.patches, std::nullopt);
    EXPECT_EQ(options.serial_eeprom, "SerialNumber.bin");
    EXPECT_FALSE(options.keyboard);
    EXPECT_EQ(options.type_text, std::nullopt);
    EXPECT_EQ(options.type_after, 120.0);
    EXPECT_EQ(options.type_after_sound, std::nullopt);
    EXPECT_EQ(options.keys_from, std::nullopt);
    EXPECT_EQ(options.key_gpio, 11u);
    EXPECT_EQ(options.key_hold_ms, 800u);
    EXPECT_EQ(options.function_key, 165u);
    EXPECT_EQ(options.input, std::nullopt);
    EXPECT_EQ(options.input_after, "Option?");
    EXPECT_EQ(options.wav, std::nullopt);
    EXPECT_EQ(options.utterances, std::nullopt);
    EXPECT_EQ(options.utterance_gap, 0.0);
    EXPECT_FALSE(options.mute);
    EXPECT_EQ(options.debug_script, std::nullopt);
    EXPECT_EQ(options.debug_byte_hook, std::nullopt);
    EXPECT_FALSE(options.scan_processes);
    EXPECT_EQ(options.break_at, std::nullopt);
    EXPECT_EQ(options.break_slot, std::nullopt);
    EXPECT_EQ(options.break_if, std::nullopt);
    EXPECT_EQ(options.watch_read, std::nullopt);
    EXPECT_FALSE(options.stop_on_watch);
    EXPECT_EQ(options.trace_at, std::nullopt);
    EXPECT_FALSE(options.trace_pc);
    EXPECT_FALSE(options.sample_pc);
    EXPECT_FALSE(options.trace_cpld);
    // No option on the long line of the next test sets this field, and that test expects the same
    // 40 at its end.
    EXPECT_EQ(options.report_rows, 40u);
}

// The values given here differ from the defaults in the test above, so an option that is dropped
// or stored in the wrong field can't pass by accident. Keep that true when adding an option: a
// value equal to the default would prove nothing.
TEST(ParseArgs, EveryOptionReachesItsField) {
    // clang-format off
    const Options o = parsed({
        "EBOOT.bin", "--flash", "--nk", "NK.bin", "--cycles", "1000", "--cpu-mhz", "100", "--free-run",
        "--no-compile", "--tick-batch", "1", "--board-id", "0x1f", "--start-va", "--provision", "out.img",
        "--flash-image", "saved.img", "--status", "s.status", "--no-auto-format", "--sd-card", "sd.img",
        "--sd-card-mb", "256", "--cf-card", "cf.img", "--cf-card-mb", "32", "--usb-disk", "usb.vhd",
        "--usb-disk-mb", "128", "--usb-folder", "transfer", "--no-sd-flash-disk", "--patches", "nkp",
        "--serial-eeprom", "one.bin", "--keyboard", "--type", "hello", "--type-after", "2.5",
        "--type-after-sound", "-1e1", "--keys-from", "keys.txt", "--key-gpio", "12", "--key-hold-ms", "300",
        "--function-key", "caps_lock", "--input", "y", "--input-after", "Ready>", "--wav", "out.wav",
        "--utterances", "said", "--utterance-gap", ".75", "--mute", "--debug", "script.txt",
        "--debug-byte-hook", "8001ABCD", "--scan-processes", "--break-at", "0x80001000", "--break-slot", "5",
        "--break-if", "r0=ff", "--watch-read", "0xa0000000", "16", "--stop-on-watch", "--trace-at", "c0",
        "--trace-pc", "--sample-pc", "--trace-cpld",
    });
    // clang-format on
    EXPECT_FALSE(o.no_arguments);
    EXPECT_EQ(o.bootloader, "EBOOT.bin");
    EXPECT_TRUE(o.flash);
    EXPECT_EQ(o.nk, "NK.bin");
    EXPECT_EQ(o.cycles, 1000u);
    EXPECT_EQ(o.cpu_hz, 100'000'000u);
    EXPECT_FALSE(o.real_time);
    EXPECT_FALSE(o.compile);
    EXPECT_EQ(o.tick_batch, 1u);
    EXPECT_EQ(o.board_id, 0x1Fu);
    EXPECT_TRUE(o.start_va);
    EXPECT_EQ(o.provision, "out.img");
    EXPECT_EQ(o.flash_image, "saved.img");
    EXPECT_EQ(o.status, "s.status");
    EXPECT_FALSE(o.auto_format);
    EXPECT_EQ(o.sd_card, "sd.img");
    EXPECT_EQ(o.sd_card_mb, 256u);
    EXPECT_EQ(o.cf_card, "cf.img");
    EXPECT_EQ(o.cf_card_mb, 32u);
    EXPECT_EQ(o.usb_disk, "usb.vhd");
    EXPECT_EQ(o.usb_disk_mb, 128u);
    EXPECT_EQ(o.usb_folder_path, "transfer");
    EXPECT_FALSE(o.sd_flash_disk);
    EXPECT_EQ(o.patches, "nkp");
    EXPECT_EQ(o.serial_eeprom, "one.bin");
    EXPECT_TRUE(o.keyboard);
    EXPECT_EQ(o.type_text, "hello");
    EXPECT_EQ(o.type_after, 2.5);
    // The word "-1e1" begins with a dash but is still taken as the value, because an option
    // consumes the next word without checking whether it looks like an option. The exponent form
    // gives -1 * 10 = -10.
    EXPECT_EQ(o.type_after_sound, -10.0);
    EXPECT_EQ(o.keys_from, "keys.txt");
    EXPECT_EQ(o.key_gpio, 12u);
    EXPECT_EQ(o.key_hold_ms, 300u);
    EXPECT_EQ(o.function_key, 20u);
    EXPECT_EQ(o.input, "y");
    EXPECT_EQ(o.input_after, "Ready>");
    EXPECT_EQ(o.wav, "out.wav");
    EXPECT_EQ(o.utterances, "said");
    EXPECT_EQ(o.utterance_gap, 0.75);
    EXPECT_TRUE(o.mute);
    EXPECT_EQ(o.debug_script, "script.txt");
    EXPECT_EQ(o.debug_byte_hook, 0x8001ABCDu);
    EXPECT_TRUE(o.scan_processes);
    EXPECT_EQ(o.break_at, 0x80001000u);
    EXPECT_EQ(o.break_slot, 5u);
    // The extra parentheses are needed: the preprocessor doesn't treat braces as grouping, so the
    // comma inside BreakCondition{0, 0xFF} would otherwise split it into two macro arguments.
    EXPECT_EQ(o.break_if, (BreakCondition{0, 0xFF}));
    EXPECT_EQ(o.watch_read, (WatchRange{0xA0000000, 16}));
    EXPECT_TRUE(o.stop_on_watch);
    EXPECT_EQ(o.trace_at, 0xC0u);
    EXPECT_TRUE(o.trace_pc);
    EXPECT_TRUE(o.sample_pc);
    EXPECT_TRUE(o.trace_cpld);
    EXPECT_EQ(o.report_rows, 40u);
}

// The initializer_list only points at its words and doesn't own them. Rows written in place inside
// a braced local array keep those words alive as long as the array. A row returned from a
// function, or assigned from a temporary list, would be left pointing at dead storage.
struct BadLine {
    std::initializer_list<const char*> args;
    const char* message;
};

// A missing value and a malformed one can have different messages: "--cycles" as the last word
// says "needs a value", while "--cycles 12x" says "needs a number". The first free word becomes
// the image even if it starts with dashes, so of two "--frobnicate" words only the second is
// unexpected. The UTF-8 check covers option values too, as the "--nk" row shows, and its rows
// include an overlong sequence (c0 af) and an encoded surrogate (ed a0 80).
TEST(ParseArgs, BadCommandLinesGiveTheirMessage) {
    // Several rows sit one step past a limit. 18446744073709551616 is 2^64, too big for the 64-bit
    // cycle count. 4294967296 is 2^32, too big for the 32-bit batch and watch length. Hex
    // 100000000 needs 33 bits and board id 10000 needs 17 where 16 are allowed. For --cpu-mhz,
    // 18446744073710 fits in 64 bits by itself, but multiplied by 1,000,000 it gives
    // 18446744073710000000, above the maximum of 18446744073709551615, so the product has to be
    // checked as well as the number.
    const BadLine cases[] = {
        // Nothing to boot.
        {{"--cycles", "5"}, "no image given; try --help"},
        {{"--flash"}, "no image given; try --help"},
        // Positional arguments.
        {{"a.bin", "b.bin"}, "unexpected argument b.bin"},
        {{"--frobnicate", "--frobnicate"}, "unexpected argument --frobnicate"},
        {{"a.bin", "--flash", "-x"}, "unexpected argument -x"},
        // A value option as the last argument.
        {{"a.bin", "--nk"}, "--nk needs a path"},
        {{"a.bin", "--cycles"}, "--cycles needs a value"},
        {{"a.bin", "--cpu-mhz"}, "--cpu-mhz needs a value"},
        {{"a.bin", "--tick-batch"}, "--tick-batch needs a number"},
        {{"a.bin", "--board-id"}, "--board-id needs a value"},
        {{"a.bin", "--provision"}, "--provision needs a path"},
        {{"a.bin", "--flash-image"}, "--flash-image needs a path"},
        {{"a.bin", "--status"}, "--status needs a path"},
        {{"a.bin", "--sd-card"}, "--sd-card needs a path"},
        {{"a.bin", "--sd-card-mb"}, "--sd-card-mb needs a size"},
        {{"a.bin", "--cf-card"}, "--cf-card needs a path"},
        {{"a.bin", "--cf-card-mb"}, "--cf-card-mb needs a size"},
        {{"a.bin", "--usb-disk"}, "--usb-disk needs a path"},
        {{"a.bin", "--usb-disk-mb"}, "--usb-disk-mb needs a size"},
        {{"a.bin", "--usb-folder"}, "--usb-folder needs a path"},
        {{"a.bin", "--patches"}, "--patches needs a directory"},
        {{"a.bin", "--serial-eeprom"}, "--serial-eeprom needs a path"},
        {{"a.bin", "--type"}, "--type needs text"},
        {{"a.bin", "--type-after"}, "--type-after needs a number"},
        {{"a.bin", "--type-after-sound"}, "--type-after-sound needs a number"},
        {{"a.bin", "--keys-from"}, "--keys-from needs a path"},
        {{"a.bin", "--key-gpio"}, "--key-gpio needs a pin number"},
        {{"a.bin", "--key-hold-ms"}, "--key-hold-ms needs a number"},
        {{"a.bin", "--function-key"}, "--function-key needs a key"},
        {{"a.bin", "--input"}, "--input needs text"},
        {{"a.bin", "--input-after"}, "--input-after needs text"},
        {{"a.bin", "--wav"}, "--wav needs a path"},
        {{"a.bin", "--utterances"}, "--utterances needs a path"},
        {{"a.bin", "--utterance-gap"}, "--utterance-gap needs seconds"},
        {{"a.bin", "--debug"}, "--debug needs a script path"},
        {{"a.bin", "--debug-byte-hook"}, "--debug-byte-hook needs an address"},
        {{"a.bin", "--break-at"}, "--break-at needs an address"},
        {{"a.bin", "--break-slot"}, "--break-slot needs a slot number"},
        {{"a.bin", "--break-if"}, "--break-if needs rN=VALUE"},
        {{"a.bin", "--watch-read"}, "--watch-read needs an address"},
        {{"a.bin", "--watch-read", "a0000000"}, "--watch-read needs a length"},
        {{"a.bin", "--trace-at"}, "--trace-at needs an address"},
        // Unsigned decimal values.
        {{"a.bin", "--cycles", "-1"}, "--cycles needs a number"},
        {{"a.bin", "--cycles", ""}, "--cycles needs a number"},
        {{"a.bin", "--cycles", "+"}, "--cycles needs a number"},
        {{"a.bin", "--cycles", "++1"}, "--cycles needs a number"},
        {{"a.bin", "--cycles", "12x"}, "--cycles needs a number"},
        {{"a.bin", "--cycles", " 12"}, "--cycles needs a number"},
        {{"a.bin", "--cycles", "18446744073709551616"}, "--cycles needs a number"},
        {{"a.bin", "--cpu-mhz", "fast"}, "--cpu-mhz needs a number"},
        {{"a.bin", "--cpu-mhz", "18446744073710"}, "--cpu-mhz needs a number"},
        {{"a.bin", "--tick-batch", "4294967296"}, "--tick-batch needs a number"},
        {{"a.bin", "--sd-card-mb", "1.5"}, "--sd-card-mb needs a number"},
        {{"a.bin", "--cf-card-mb", "0x10"}, "--cf-card-mb needs a number"},
        {{"a.bin", "--usb-disk-mb", "-64"}, "--usb-disk-mb needs a number"},
        {{"a.bin", "--key-gpio", "eleven"}, "--key-gpio needs a number"},
        {{"a.bin", "--key-hold-ms", "1e3"}, "--key-hold-ms needs a number"},
        {{"a.bin", "--break-slot", "-5"}, "--break-slot needs a number"},
        {{"a.bin", "--watch-read", "a0000000", "sixteen"}, "--watch-read needs a length in bytes"},
        {{"a.bin", "--watch-read", "a0000000", "4294967296"}, "--watch-read needs a length in bytes"},
        // Hexadecimal values.
        {{"a.bin", "--break-at", "0X80001000"}, "expected a hex address"},
        {{"a.bin", "--break-at", "100000000"}, "expected a hex address"},
        {{"a.bin", "--break-at", "0x"}, "expected a hex address"},
        {{"a.bin", "--break-at", "-1"}, "expected a hex address"},
        {{"a.bin", "--break-at", "+0x10"}, "expected a hex address"},
        {{"a.bin", "--trace-at", "g"}, "expected a hex address"},
        {{"a.bin", "--debug-byte-hook", ""}, "expected a hex address"},
        {{"a.bin", "--watch-read", "zz", "16"}, "expected a hex address"},
        {{"a.bin", "--board-id", "10000"}, "expected a hex value"},
        {{"a.bin", "--board-id", "0x0x"}, "expected a hex value"},
        // Decimal floating point.
        {{"a.bin", "--type-after", "soon"}, "--type-after needs a number of seconds"},
        {{"a.bin", "--type-after", ""}, "--type-after needs a number of seconds"},
        {{"a.bin", "--type-after", "."}, "--type-after needs a number of seconds"},
        {{"a.bin", "--type-after", "1e"}, "--type-after needs a number of seconds"},
        {{"a.bin", "--type-after", "inf"}, "--type-after needs a number of seconds"},
        {{"a.bin", "--type-after", "nan"}, "--type-after needs a number of seconds"},
        {{"a.bin", "--type-after", "0x10"}, "--type-after needs a number of seconds"},
        {{"a.bin", "--type-after-sound", "1,5"}, "--type-after-sound needs seconds"},
        {{"a.bin", "--utterance-gap", "--1"}, "--utterance-gap needs a number"},
        // --break-if.
        {{"a.bin", "--break-if", "r3"}, "--break-if takes rN=VALUE"},
        {{"a.bin", "--break-if", "r16=1"}, "--break-if register should be r0 to r15"},
        {{"a.bin", "--break-if", "r=1"}, "--break-if register should be r0 to r15"},
        {{"a.bin", "--break-if", "sp=1"}, "--break-if register should be r0 to r15"},
        {{"a.bin", "--break-if", "r3=zz"}, "--break-if value should be hex"},
        {{"a.bin", "--break-if", "r3="}, "--break-if value should be hex"},
        {{"a.bin", "--break-if", "r3=100000000"}, "--break-if value should be hex"},
        {{"a.bin", "--break-if", "r3=1=2"}, "--break-if value should be hex"},
        // --function-key keeps the name as typed in its message.
        {{"a.bin", "--function-key", "f11"}, "--function-key: f11 is not a key FUNCTION can be"},
        {{"a.bin", "--function-key", "F1"}, "--function-key: F1 is not a key FUNCTION can be"},
        {{"a.bin", "--function-key", "Right Alt"}, "--function-key: Right Alt is not a key FUNCTION can be"},
        // A bad option stops parsing before a later --help.
        {{"a.bin", "--cycles", "x", "--help"}, "--cycles needs a number"},
        // Arguments that are not UTF-8 cannot be parsed.
        {{"a.bin", "\xff"}, "argument 2 is not valid UTF-8"},
        {{"--nk", "\xc0\xaf", "a.bin"}, "argument 2 is not valid UTF-8"},
        {{"\xed\xa0\x80"}, "argument 1 is not valid UTF-8"},
    };
    for (const auto& bad : cases) {
        std::string line;
        // Brackets around the words make empty ones and stray spaces visible in a failure: the
        // value "" prints as [] and " 12" as [ 12]. Without them such rows would look like a
        // missing value or like a good one.
        for (const char* word : bad.args) line.append(" [").append(word).append("]");
        EXPECT_EQ(error_of(bad.args), bad.message) << "for" << line;
    }
}

// Parsing goes from left to right and stops at the help word, so the surplus "b.bin" after it is
// never reported. The line "--cycles 5 -h" names no image and still gives help, which means the
// check for a missing image must come after the words have been read, not before.
TEST(ParseArgs, HelpWinsWhenNoProblemCameFirst) {
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse({"-h"})));
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse({"--help"})));
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse({"a.bin", "--flash", "--help", "b.bin"})));
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse({"--cycles", "5", "-h"})));
    // As the value of an option it is only a value.
    EXPECT_EQ(parsed({"a.bin", "--type", "--help"}).type_text, "--help");
    // Only the exact spelling counts.
    EXPECT_EQ(error_of({"a.bin", "--HELP"}), "unexpected argument --HELP");
    // One dash with the long name is not an alias. Because "a.bin" has already filled the image
    // slot, the unknown word is an error; as the first free word it would have been taken as the
    // image.
    EXPECT_EQ(error_of({"a.bin", "-help"}), "unexpected argument -help");
}

// Of "--version" and "--help", whichever comes first decides the result, and an error earlier on
// the line beats both. As with help, no image is needed.
TEST(ParseArgs, VersionLikeHelpEndsParsingWhenNoProblemCameFirst) {
    struct Case {
        std::initializer_list<const char*> words;
        std::size_t result;  // index into ParseResult
    };
    // These numbers mirror the order of the alternatives in ParseResult. Reordering or inserting
    // an alternative there breaks this test until the constants are changed to match, whereas the
    // tests that ask for an alternative by type are unaffected.
    constexpr std::size_t kOptions = 0, kHelp = 1, kVersion = 2, kError = 3;
    const Case cases[] = {
        {{"--version"}, kVersion},
        {{"a.bin", "--flash", "--version", "b.bin"}, kVersion},
        {{"--version", "--help"}, kVersion},
        {{"--help", "--version"}, kHelp},
        {{"--cycles", "x", "--version"}, kError},
        {{"a.bin", "--nk", "--version"}, kOptions},  // the value of --nk
        {{"a.bin", "-V"}, kError},                   // only the long spelling
    };
    for (const auto& c : cases) {
        std::string line;
        for (const char* word : c.words) line.append(" [").append(word).append("]");
        // Comparing indexes lets one table cover all four outcomes. A failure prints two numbers,
        // to be read against the constants above.
        EXPECT_EQ(parse(c.words).index(), c.result) << "for" << line;
    }
}

// An image can come from a free word or from --flash-image; with the latter the bootloader stays
// empty and no "no image given" error follows. The free word need not come first: in "--cycles 5
// boot.bin" the 5 is consumed by its option, leaving "boot.bin" as the first free word.
TEST(ParseArgs, ImageChoiceAndPositionals) {
    EXPECT_EQ(parsed({"--flash-image", "saved.img"}).bootloader, "");
    EXPECT_EQ(parsed({"--flash-image", "saved.img"}).flash_image, "saved.img");
    EXPECT_EQ(parsed({"--frobnicate"}).bootloader, "--frobnicate");
    EXPECT_EQ(parsed({"--cycles", "5", "boot.bin"}).bootloader, "boot.bin");
    // A value is taken whatever it looks like.
    const Options typed = parsed({"a.bin", "--type", "--keyboard"});
    // Both sides are checked: the word must arrive as text, and it must not also act as the option
    // it spells. A parser that looked at the word twice would pass the first check and fail the
    // second.
    EXPECT_EQ(typed.type_text, "--keyboard");
    EXPECT_FALSE(typed.keyboard);
    EXPECT_EQ(parsed({"a.bin", "--nk", "--flash"}).nk, "--flash");
    EXPECT_FALSE(parsed({"a.bin", "--nk", "--flash"}).flash);
    // Names are case-sensitive, and a value is never joined with "=".
    EXPECT_EQ(error_of({"a.bin", "--Flash"}), "unexpected argument --Flash");
    // The word is matched as a whole and not split at the equals sign, so "--cycles=5" is an
    // unknown name and not a cycle count.
    EXPECT_EQ(error_of({"a.bin", "--cycles=5"}), "unexpected argument --cycles=5");
}

// Options are applied in the order written, so the last one to touch a field decides it. This
// holds for repeats, where 5 then 7 gives 7, and for a pair such as --status and --no-status in
// either order. Neither a repeat nor a contradiction is an error.
TEST(ParseArgs, LaterOptionsWin) {
    EXPECT_EQ(parsed({"a.bin", "--no-status", "--status", "s"}).status, "s");
    EXPECT_EQ(parsed({"a.bin", "--status", "s", "--no-status"}).status, std::nullopt);
    EXPECT_EQ(parsed({"a.bin", "--no-sd-card"}).sd_card, std::nullopt);
    EXPECT_EQ(parsed({"a.bin", "--no-sd-card", "--sd-card", "c.img"}).sd_card, "c.img");
    EXPECT_EQ(parsed({"a.bin", "--no-serial-eeprom"}).serial_eeprom, std::nullopt);
    EXPECT_EQ(parsed({"a.bin", "--no-serial-eeprom", "--serial-eeprom", "e.bin"}).serial_eeprom, "e.bin");
    EXPECT_EQ(parsed({"a.bin", "--cycles", "5", "--cycles", "7"}).cycles, 7u);
    EXPECT_EQ(parsed({"a.bin", "--function-key", "f4", "--function-key", "menu"}).function_key, 93u);
}

TEST(ParseArgs, UnsignedDecimalValues) {
    struct Case {
        const char* text;
        std::uint64_t value;
    };
    // clang-format off
    const Case cases[] = {
        {"+12", 12}, {"0", 0}, {"007", 7}, {"18446744073709551615", 18446744073709551615u},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(parsed({"a.bin", "--cycles", c.text}).cycles, c.value) << c.text;
    EXPECT_EQ(parsed({"a.bin", "--tick-batch", "4294967295"}).tick_batch, 4294967295u);
    EXPECT_EQ(parsed({"a.bin", "--cpu-mhz", "100"}).cpu_hz, 100'000'000u);
    EXPECT_EQ(parsed({"a.bin", "--cpu-mhz", "0"}).cpu_hz, 0u);
    EXPECT_EQ(parsed({"a.bin", "--cpu-mhz", "18446744073709"}).cpu_hz, 18'446'744'073'709'000'000u);
    EXPECT_EQ(parsed({"a.bin", "--watch-read", "0x0", "+4294967295"}).watch_read, (WatchRange{0, 4294967295u}));
}

// The rules are looser than they may seem. A lower-case "0x" is removed as often as it occurs, so
// "0x0x80001000" is 80001000, and one plus may follow the prefixes, so "0x+ff" is FF. A plus
// before the prefix and an upper-case "0X" are refused. The limit is on the value, not the digit
// count: "000000000001" has twelve digits and is simply 1.
TEST(ParseArgs, HexadecimalValues) {
    struct Case {
        const char* text;
        std::uint32_t value;
    };
    // clang-format off
    const Case cases[] = {
        {"0x0x80001000", 0x80001000}, {"0x80001000", 0x80001000}, {"80001000", 0x80001000},
        {"0x+ff", 0xFF},  {"+Ab", 0xAB}, {"FFFFFFFF", 0xFFFFFFFF}, {"000000000001", 1},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(parsed({"a.bin", "--break-at", c.text}).break_at, c.value) << c.text;
    // The highest board id accepted, 16 bits all set; "10000" is refused with the message for a
    // hex value, not the one for a hex address.
    EXPECT_EQ(parsed({"a.bin", "--board-id", "ffff"}).board_id, 0xFFFFu);
    EXPECT_EQ(parsed({"a.bin", "--trace-at", "0x0x0xc0"}).trace_at, 0xC0u);
    EXPECT_EQ(parsed({"a.bin", "--debug-byte-hook", "0"}).debug_byte_hook, 0u);
}

// The values are compared for exact equality, not closeness. "1.5E-1" must therefore give the very
// double that the literal 0.15 does, which a conversion that builds up rounding errors, for
// example by repeated division by ten, may miss. A digit is needed on only one side of the point,
// as in ".25" and "3.".
TEST(ParseArgs, FloatingPointValues) {
    struct Case {
        const char* text;
        double value;
    };
    // clang-format off
    const Case cases[] = {
        {"2", 2.0}, {"+2.5", 2.5}, {"-0.5", -0.5}, {".25", 0.25}, {"3.", 3.0},
        {"1e2", 100.0}, {"1.5E-1", 0.15}, {"2e+1", 20.0}, {"0", 0.0},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(parsed({"a.bin", "--type-after", c.text}).type_after, c.value) << c.text;
    // No range check: what does not fit a double goes to infinity or zero, keeping its sign.
    EXPECT_EQ(parsed({"a.bin", "--utterance-gap", "1e400"}).utterance_gap, std::numeric_limits<double>::infinity());
    EXPECT_EQ(parsed({"a.bin", "--utterance-gap", "-12.5e99999"}).utterance_gap,
              -std::numeric_limits<double>::infinity());
    EXPECT_EQ(parsed({"a.bin", "--utterance-gap", "1e-400"}).utterance_gap, 0.0);
    // These go out of range without an exponent: a 1 followed by 400 zeros is 1e400, far above the
    // largest double of about 1.8e308, and the other is 1e-401, far below the smallest. A range
    // decision that looked only at the written exponent would get both wrong.
    const std::string huge = "1" + std::string(400, '0');
    const std::string tiny = "0." + std::string(400, '0') + "1";
    EXPECT_EQ(std::get<Options>(parse({"a.bin", "--type-after", huge.c_str()})).type_after,
              std::numeric_limits<double>::infinity());
    EXPECT_EQ(std::get<Options>(parse({"a.bin", "--type-after", tiny.c_str()})).type_after, 0.0);
    // The exponent itself, twenty nines, is larger than a 64-bit integer can hold, so it must be
    // handled without wrapping round to a small or positive number. The comparison can't tell 0.0
    // from -0.0, so the sign of a zero result is not checked here.
    EXPECT_EQ(parsed({"a.bin", "--utterance-gap", "0.0001e-99999999999999999999"}).utterance_gap, 0.0);
}

// The text is split at the first equals sign, which is why "r3=1=2" is refused for its value and
// not its register. Leading r letters in either case are dropped, however many there are, even
// none: "rr3" is 3 and "0" is 0. What remains is a decimal number up to 15 that may carry a plus,
// so "r+7" is 7. The value follows the hex rules above, so "0x0x8000" is 8000.
TEST(ParseArgs, BreakIfConditions) {
    struct Case {
        const char* text;
        BreakCondition condition;
    };
    const Case cases[] = {
        {"R3=10", {3, 0x10}}, {"rr3=ff", {3, 0xFF}}, {"r15=0x0x8000", {15, 0x8000}},
        {"0=1", {0, 1}},      {"r+7=+A", {7, 0xA}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parsed({"a.bin", "--break-if", c.text}).break_if, c.condition) << c.text;
    }
}

// Names are matched without regard to case but otherwise exactly: "right_alt" is accepted and
// "right alt" with a space is not. "menu" and "application" are two names for the same code, 93,
// so a code can't be turned back into a single name.
TEST(FunctionKeyNamed, AcceptedNamesInAnyCase) {
    struct Case {
        const char* name;
        std::uint32_t code;
    };
    // clang-format off
    const Case cases[] = {
        {"right_alt", 165}, {"menu", 93},     {"APPLICATION", 93}, {"Caps_Lock", 20},  {"left_windows", 91},
        {"right_windows", 92}, {"f4", 115},   {"F5", 116},         {"f6", 117},        {"f7", 118},
        {"f8", 119},        {"f9", 120},      {"F10", 121},        {"f12", 123},       {"left_shift", 160},
        {"RIGHT_SHIFT", 161},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(function_key_named(c.name), c.code) << c.name;
        // The same name goes through the lookup directly and through the parser, so the two can't
        // come to accept different names or give different codes.
        EXPECT_EQ(parsed({"a.bin", "--function-key", c.name}).function_key, c.code) << c.name;
    }
    // An unknown name, including the empty one, gives an empty optional here. It is the parser
    // that turns this into an error quoting the name as typed.
    for (const char* refused : {"f1", "f2", "f3", "F11", "", "alt", "right alt", "f13"}) {
        EXPECT_EQ(function_key_named(refused), std::nullopt) << refused;
    }
}

// The comparison is byte for byte, including column spacing and the final newline. Changing a
// default, an option or its description means editing the text in both places.
TEST(UsageText, IsExactlyTheDocumentedText) {
    // Doubled backslashes stand for one in the output: the mount point prints as \CompactFlash,
    // and the first line of the example ends in a single backslash, the shell's line continuation.
    const std::string expected =
        "usage: mirlet <bootloader.bin> [options]\n"
        "\n"
        "Boots a Windows CE image on the emulated Parlander board.\n"
        "\n"
        "Running it:\n"
        "  --flash              provision NOR flash and reset at physical 0\n"
        "  --nk NK.bin          the Windows CE image to provision alongside\n"
        "  --cycles N           stop after N cycles (0, the default, runs until Ctrl-C)\n"
        "  --cpu-mhz N          clock the guest timers run against (default 63).\n"
        "                       Higher is not faster: this one is what the\n"
        "                       interpreter can retire, and going above it\n"
        "                       makes the machine stutter rather than hurry\n"
        "  --free-run           do not hold the guest back to real time\n"
        "  --no-compile         interpret every instruction instead of running\n"
        "                       hot code compiled to host code (slower; the\n"
        "                       same machine, step for step)\n"
        "  --tick-batch N       cycles to batch before ticking devices\n"
        "                       (default 128; 1 ticks every instruction)\n"
        "  --board-id HEX       what the CPLD reports as the board revision\n"
        "  --start-va           enter at the image virtual address, not physical 0\n"
        "  --provision PATH     write the provisioned flash there and stop\n"
        "  --flash-image PATH   boot a flash image made earlier instead\n"
        "  --status PATH        write status there, and stop when PATH.stop\n"
        "                       appears (default mirlet.status)\n"
        "  --no-status          neither of those\n"
        "  --version            print which version this is, and stop\n"
        "\n"
        "Storage:\n"
        "  --no-auto-format     leave the ROM registry AutoFormat off\n"
        "  --sd-card PATH       an SD card image, made if it is not there\n"
        "  --sd-card-mb N       how big to make one (default 128)\n"
        "  --no-sd-card         run with the card slot empty\n"
        "  --cf-card PATH       a CompactFlash card image, made if it is\n"
        "                       not there. This is the transfer volume:\n"
        "                       CE mounts it as \\CompactFlash\n"
        "  --cf-card-mb N       how big to make one (default 64)\n"
        "\n"
        "Getting Quenrix to start:\n"
        "  These undo what the emulator does by default to a firmware image whose\n"
        "  machine no longer exists. Each is documented in lib/quillan/patch.cpp.\n"
        "  --no-sd-flash-disk   mount a card as SDMMC Disk, not Flash Disk\n"
        "  --patches DIR       read .nkp patch files from here instead of\n"
        "                       the ones built in\n"
        "  --serial-eeprom PATH the 1-Wire part's contents, identity first\n"
        "  --no-serial-eeprom   leave the 1-Wire bus with nothing on it\n"
        "\n"
        "Typing at it:\n"
        "  --keyboard           take the keyboard and speak what the host key does\n"
        "\n"
        "The host key is F11, and is never sent to the machine:\n"
        "  host + G             capture the keyboard, or give it back\n"
        "  host + R             reset the machine\n"
        "  host + Q             quit, saving the flash disk\n"
        "Captured, every key goes to the machine and none to the host.\n"
        "Released, the reverse. It starts released, and says which it is.\n"
        "  --type TEXT          press TEXT into the key matrix\n"
        "  --type-after SECS    guest seconds to wait first (default 120)\n"
        "  --type-after-sound S guest seconds after the first sound instead\n"
        "  --keys-from PATH     type whatever appears in this file, then\n"
        "                       delete it, so something else can drive it\n"
        "  --key-gpio N         pin pulled low while a key is held (default 11)\n"
        "  --key-hold-ms N      longest a key is held if unseen (default 800)\n"
        "  --function-key KEY    which key is FUNCTION, for keyboards that\n"
        "                       use right Alt for their own characters. One of\n"
        "                       right_alt (default), menu, caps_lock,\n"
        "                       left_windows, right_windows, f4 to f10, f12,\n"
        "                       or left_shift/right_shift (which stop being\n"
        "                       SHIFT; the other shift does that work)\n"
        "  --input TEXT         feed TEXT to the bootloader console instead\n"
        "  --input-after TEXT   wait for TEXT in the output before sending it\n"
        "\n"
        "Audio:\n"
        "  --wav OUT.wav        also capture everything played\n"
        "  --utterances DIR     one WAV per burst of speech, written as\n"
        "                       each one ends, for transcribing as it runs\n"
        "  --mute               do not open a host audio device\n"
        "\n"
        "Looking inside:\n"
        "  --debug SCRIPT       breakpoints with actions; see app/debug.h\n"
        "  --debug-byte-hook A  tap a one-byte-output routine, recovering the\n"
        "                       kernel boot log a retail build discards\n"
        "  --scan-processes     name the Windows CE processes in memory\n"
        "  --break-at ADDR      stop when an address is first executed\n"
        "  --break-slot N       only in that process slot\n"
        "  --break-if rN=VALUE  only when a register holds that\n"
        "  --watch-read A N     report accesses to N bytes at virtual address A\n"
        "  --stop-on-watch      stop at the first such access\n"
        "  --trace-at ADDR      trace instructions from there on\n"
        "  --trace-pc           trace every instruction, which is very slow\n"
        "  --sample-pc          count where the guest's time goes, and\n"
        "                       list the worst offenders at the end\n"
        "  --trace-cpld         print every CPLD access\n"
        "\n"
        "Example:\n"
        "  mirlet EBOOT.bin --flash --nk NK.bin --sd-card card.img \\\n"
        "           --serial-eeprom SerialNumber.bin --keyboard\n";
    EXPECT_EQ(usage_text(), expected);
}

// Guards the pointer in the help text against going stale. If the named source file is moved or
// renamed, the path has to change in the usage text, in the expected text above and here.
TEST(UsageText, SendsItsReaderToAFileOfThisTree) {
    constexpr std::string_view named = "lib/quillan/patch.cpp";
    EXPECT_NE(usage_text().find(named), std::string_view::npos);
    // The path is joined to the source root given by the build, since the text names it relative
    // to the tree. The test therefore needs the sources present when it runs, not just the built
    // program.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(MIRLET_SOURCE_DIR) / named));
}

}  // namespace
}  // namespace app
