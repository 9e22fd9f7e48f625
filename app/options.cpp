#include "options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <limits>

namespace app {

namespace {

// An error text when something went wrong, nothing when the option was taken.
using Outcome = std::optional<std::string>;

std::string joined(std::string_view a, std::string_view b, std::string_view c = {}) {
    std::string text;
    text.reserve(a.size() + b.size() + c.size());
    text.append(a).append(b).append(c);
    return text;
}

// Whether the bytes are well-formed UTF-8: no stray continuation bytes, no overlong forms,
// no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t code = 0;
        // The smallest value a sequence with this many bytes may encode. The bytes C0 80 decode to
        // 0, below 0x80, and are refused as overlong.
        std::uint32_t lowest = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, code = lead & 0x1F, lowest = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, code = lead & 0x0F, lowest = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, code = lead & 0x07, lowest = 0x10000;
        } else {
            return false;
        }
        // The index is below the size here, so the subtraction cannot wrap. A sequence cut off by
        // the end of the text is refused before its missing bytes are read.
        if (text.size() - i - 1 < extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            // Each following byte adds six bits: C3 A9 starts with 3, and (3 << 6) | 0x29 gives
            // 0xE9.
            code = (code << 6) | (next & 0x3F);
        }
        // A four-byte lead leaves room for values up to 0x1FFFFF, so the upper bound has to be
        // tested separately.
        if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// The arguments still to be read, left to right.
class Arguments {
public:
    // Holds a view, not a copy: the strings must outlive this object and the views that take()
    // hands out. The setters copy what they keep.
    explicit Arguments(std::span<const std::string> args) : args_(args) {}

    bool done() const { return next_ == args_.size(); }

    // Takes the next argument into `value`; `missing` is the error when there is none.
    Outcome take(std::string_view missing, std::string_view& value) {
        // An error is returned even when `missing` is empty, because the optional then holds an
        // empty text, which still counts as a failure.
        if (done()) return std::string(missing);
        // Checked before the cursor moves, so every argument that reaches a setter or the option
        // lookup is well-formed text.
        if (!is_utf8(args_[next_])) return not_utf8(next_);
        // The argument is taken whatever it looks like: in "--type --help" the second word is the
        // text to type, not a request for help.
        value = args_[next_++];
        return {};
    }

private:
    static std::string not_utf8(std::size_t index) {
        // Counted from one for the user. Index 0 is the first argument after the program name,
        // which main leaves out.
        return "argument " + std::to_string(index + 1) + " is not valid UTF-8";
    }

    std::span<const std::string> args_;
    // Index of the next unread argument. It grows by one for each one taken and stays at or below
    // the number of arguments, which is what done() relies on.
    std::size_t next_ = 0;
};

// Unsigned decimal: one optional "+", then one or more ASCII digits that fit the width.
template <std::unsigned_integral T>
std::optional<T> parse_decimal(std::string_view text) {
    // std::from_chars does not accept a plus sign, so one is removed here. In "++5" the second
    // stays and makes the number invalid.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // The whole text has to be used up: "12k" stops at the k and is refused. A minus sign is
    // refused too, as the type is unsigned, and so is a value too large for the type.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Hexadecimal: every leading "0x" goes, then one optional "+" and hex digits that fit.
template <std::unsigned_integral T>
std::optional<T> parse_hex(std::string_view text) {
    while (text.starts_with("0x")) text.remove_prefix(2);
    if (text.starts_with('+')) text.remove_prefix(1);
    // Nothing is left of a bare "0x" or "+", which is an error and not a zero.
    if (text.empty()) return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // std::from_chars knows no prefix of its own. In "0X10" the capital X is not removed above, so
    // reading stops after the 0 and the text is refused.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Compares with the ASCII range directly, so the result does not depend on the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives 0 when `from` is at or past the end, so callers may ask about the place after the last
// character, as parse_float does for "5.".
std::size_t count_digits(std::string_view text, std::size_t from) {
    std::size_t n = 0;
    while (from + n < text.size() && is_digit(text[from + n])) ++n;
    return n;
}

// Whether a number written with these mantissa digits (decimal point after `integer_digits`
// of them) and exponent is at least 1; decides which way an out-of-range value went.
bool magnitude_at_least_one(std::string_view digits, std::size_t integer_digits, std::string_view exponent) {
    const auto first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) return false;
    const auto digit_power = static_cast<long long>(integer_digits) - 1 - static_cast<long long>(first);
    long long power = 0;
    bool negative = false;
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
        negative = exponent[0] == '-';
        exponent.remove_prefix(1);
    }
    for (char c : exponent) power = std::min(power * 10 + (c - '0'), 1'000'000'000LL);
    return digit_power + (negative ? -power : power) >= 0;
}

// Decimal floating point: optional sign, digits with an optional fraction (either side of
// the point may be empty, not both), optional exponent. No range check: a value too large
// for a double is infinite and one too small is zero, with its sign.
std::optional<double> parse_float(std::string_view text) {
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    const std::size_t mantissa_start = at;
    const std::size_t integer_digits = count_digits(text, at);
    at += integer_digits;
    std::string_view fraction;
    if (at < text.size() && text[at] == '.') {
        fraction = text.substr(at + 1, count_digits(text, at + 1));
        at += 1 + fraction.size();
    }
    if (integer_digits + fraction.size() == 0) return std::nullopt;
    std::string_view exponent;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        std::size_t sign = (at + 1 < text.size() && (text[at + 1] == '+' || text[at + 1] == '-')) ? 1 : 0;
        const std::size_t exponent_digits = count_digits(text, at + 1 + sign);
        if (exponent_digits == 0) return std::nullopt;
        exponent = text.substr(at + 1, sign + exponent_digits);
        at += 1 + sign + exponent_digits;
    }
    if (at != text.size()) return std::nullopt;

    const std::string_view unsigned_text = text.substr(mantissa_start);
    double value = 0.0;
    const auto [end, error] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value,
                                              std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
        std::string digits(text.substr(mantissa_start, integer_digits));
        digits.append(fraction);
        value = magnitude_at_least_one(digits, integer_digits, exponent) ? std::numeric_limits<double>::infinity()
                                                                         : 0.0;
    } else if (error != std::errc{} || end != unsigned_text.data() + unsigned_text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// ---- value setters shared by the option table ----

Outcome set_text(Arguments& args, std::string& field, std::string_view missing) {
    // The field is written only after the argument has been taken, so an error leaves it as it
    // was.
    std::string_view value;
    if (auto error = args.take(missing, value)) return error;
    field = std::string(value);
    return {};
}

// The same for a field that may be absent. An empty argument still makes it present, holding an
// empty text; only the matching "--no-" option, where there is one, makes it absent again.
Outcome set_text(Arguments& args, std::optional<std::string>& field, std::string_view missing) {
    std::string_view value;
    if (auto error = args.take(missing, value)) return error;
    field = std::string(value);
    return {};
}

// The caller names the integer type, which sets the largest accepted number. The field's own type
// is deduced apart from it, so it can be an optional or anything else that can be assigned the
// number. `missing` is the error for an absent argument and `bad` the one for text that is not a
// number.
template <std::unsigned_integral T, typename Field>
Outcome set_decimal(Arguments& args, Field& field, std::string_view missing, std::string_view bad) {
    std::string_view value;
    if (auto error = args.take(missing, value)) return error;
    const auto number = parse_decimal<T>(value);
    if (!number) return std::string(bad);
    field = *number;
    return {};
}

// As set_decimal, but the digits are read as hexadecimal with or without "0x": both "10" and
// "0x10" store 16.
template <std::unsigned_integral T, typename Field>
Outcome set_hex(Arguments& args, Field& field, std::string_view missing, std::string_view bad) {
    std::string_view value;
    if (auto error = args.take(missing, value)) return error;
    const auto number = parse_hex<T>(value);
    if (!number) return std::string(bad);
    field = *number;
    return {};
}

// As set_decimal, but through parse_float, which checks the form and not the range. Any limit on
// the value has to be applied by whoever reads the field.
template <typename Field>
Outcome set_float(Arguments& args, Field& field, std::string_view missing, std::string_view bad) {
    std::string_view value;
    if (auto error = args.take(missing, value)) return error;
    const auto number = parse_float(value);
    if (!number) return std::string(bad);
    field = *number;
    return {};
}

constexpr std::string_view kBadHexAddress = "expected a hex address";

// Goes through a local variable, so the megahertz can be checked before they are multiplied. The
// largest accepted value is 18446744073709; one more would not fit in 64 bits as hertz.
Outcome set_cpu_mhz(Arguments& args, Options& options) {
    constexpr std::string_view bad = "--cpu-mhz needs a number";
    std::uint64_t mhz = 0;
    if (auto error = set_decimal<std::uint64_t>(args, mhz, "--cpu-mhz needs a value", bad)) return error;
    // A clock beyond what 64 bits of hertz can hold would wrap to a small, wrong one.
    if (mhz > std::numeric_limits<std::uint64_t>::max() / 1'000'000) return std::string(bad);
    options.cpu_hz = mhz * 1'000'000;
    return {};
}

// Splits the argument at the first "=" and reads the two sides in different bases: "r10=10" means
// register ten holding 0x10, which is 16. The options are written only when both sides are good.
Outcome set_break_if(Arguments& args, Options& options) {
    std::string_view value;
    if (auto error = args.take("--break-if needs rN=VALUE", value)) return error;
    const auto equals = value.find('=');
    if (equals == std::string_view::npos) return std::string("--break-if takes rN=VALUE");
    // The letter is removed before the number is read, so a register may also be given without it:
    // "3=ff" is the same as "r3=ff".
    std::string_view reg_text = value.substr(0, equals);
    while (reg_text.starts_with('r') || reg_text.starts_with('R')) reg_text.remove_prefix(1);
    const auto reg = parse_decimal<std::uint32_t>(reg_text);
    if (!reg || *reg > 15) return std::string("--break-if register should be r0 to r15");
    // An empty right side, as in "r3=", is refused by parse_hex.
    const auto wanted = parse_hex<std::uint32_t>(value.substr(equals + 1));
    if (!wanted) return std::string("--break-if value should be hex");
    options.break_if = BreakCondition{*reg, *wanted};
    return {};
}

// The one option here that takes two arguments. The address is hexadecimal and the length decimal,
// so "--watch-read 80001000 16" covers sixteen bytes.
Outcome set_watch_read(Arguments& args, Options& options) {
    std::uint32_t address = 0;
    if (auto error = set_hex<std::uint32_t>(args, address, "--watch-read needs an address", kBadHexAddress)) {
        return error;
    }
    // The address stays in a local variable until the length is known to be good, so the range is
    // stored whole or not at all.
    std::uint32_t length = 0;
    if (auto error = set_decimal<std::uint32_t>(args, length, "--watch-read needs a length",
                                                "--watch-read needs a length in bytes")) {
        return error;
    }
    options.watch_read = WatchRange{address, length};
    return {};
}

// The name is turned into its key code at once, so the rest of the program deals with the number
// only. A name outside the table is quoted back in the error.
Outcome set_function_key(Arguments& args, Options& options) {
    std::string_view name;
    if (auto error = args.take("--function-key needs a key", name)) return error;
    const auto code = function_key_named(name);
    if (!code) return joined("--function-key: ", name, " is not a key FUNCTION can be");
    options.function_key = *code;
    return {};
}

// ---- the option table ----

using Apply = Outcome (*)(Arguments&, Options&);

// One row of the option table: the exact spelling, and the function that carries the option out.
// The name has already been taken when the function is called, so the cursor stands at the
// option's first value. The functions capture nothing, which is what lets them be stored as plain
// pointers in a constant table.
struct OptionRule {
    std::string_view name;
    Apply apply;
};

// Every option but -h/--help, in the order of the usage text.
constexpr auto kOptions = std::to_array<OptionRule>({
    // Running it.
    {"--flash", [](Arguments&, Options& o) -> Outcome { o.flash = true; return {}; }},
    {"--nk", [](Arguments& a, Options& o) { return set_text(a, o.nk, "--nk needs a path"); }},
    {"--cycles", [](Arguments& a, Options& o) {
         // Digits only: a unit, as in "5M", is an error.
         return set_decimal<std::uint64_t>(a, o.cycles, "--cycles needs a value", "--cycles needs a number");
     }},
    {"--cpu-mhz", set_cpu_mhz},
    {"--free-run", [](Arguments&, Options& o) -> Outcome { o.real_time = false; return {}; }},
    {"--no-compile", [](Arguments&, Options& o) -> Outcome { o.compile = false; return {}; }},
    {"--tick-batch", [](Arguments& a, Options& o) {
         return set_decimal<std::uint32_t>(a, o.tick_batch, "--tick-batch needs a number",
                                           "--tick-batch needs a number");
     }},
    {"--board-id", [](Arguments& a, Options& o) {
         // Sixteen bits wide, so "ffff" is the largest value accepted and "10000" is refused.
         return set_hex<std::uint16_t>(a, o.board_id, "--board-id needs a value", "expected a hex value");
     }},
    {"--start-va", [](Arguments&, Options& o) -> Outcome { o.start_va = true; return {}; }},
    {"--provision", [](Arguments& a, Options& o) { return set_text(a, o.provision, "--provision needs a path"); }},
    {"--flash-image", [](Arguments& a, Options& o) {
         return set_text(a, o.flash_image, "--flash-image needs a path");
     }},
    {"--status", [](Arguments& a, Options& o) { return set_text(a, o.status, "--status needs a path"); }},
    {"--no-status", [](Arguments&, Options& o) -> Outcome { o.status.reset(); return {}; }},

    // Storage.
    {"--no-auto-format", [](Arguments&, Options& o) -> Outcome { o.auto_format = false; return {}; }},
    {"--sd-card", [](Arguments& a, Options& o) { return set_text(a, o.sd_card, "--sd-card needs a path"); }},
    {"--sd-card-mb", [](Arguments& a, Options& o) {
         return set_decimal<std::uint64_t>(a, o.sd_card_mb, "--sd-card-mb needs a size",
                                           "--sd-card-mb needs a number");
     }},
    {"--no-sd-card", [](Arguments&, Options& o) -> Outcome { o.sd_card.reset(); return {}; }},
    {"--cf-card", [](Arguments& a, Options& o) { return set_text(a, o.cf_card, "--cf-card needs a path"); }},
    {"--cf-card-mb", [](Arguments& a, Options& o) {
         return set_decimal<std::uint64_t>(a, o.cf_card_mb, "--cf-card-mb needs a size",
                                           "--cf-card-mb needs a number");
     }},
    {"--usb-disk", [](Arguments& a, Options& o) { return set_text(a, o.usb_disk, "--usb-disk needs a path"); }},
    {"--usb-disk-mb", [](Arguments& a, Options& o) {
         return set_decimal<std::uint64_t>(a, o.usb_disk_mb, "--usb-disk-mb needs a size",
                                           "--usb-disk-mb needs a number");
     }},
    {"--usb-folder", [](Arguments& a, Options& o) {
         return set_text(a, o.usb_folder_path, "--usb-folder needs a path");
     }},

    // Getting the firmware to start.
    {"--no-sd-flash-disk", [](Arguments&, Options& o) -> Outcome { o.sd_flash_disk = false; return {}; }},
    {"--patches", [](Arguments& a, Options& o) { return set_text(a, o.patches, "--patches needs a directory"); }},
    {"--serial-eeprom", [](Arguments& a, Options& o) {
         return set_text(a, o.serial_eeprom, "--serial-eeprom needs a path");
     }},
    {"--no-serial-eeprom", [](Arguments&, Options& o) -> Outcome { o.serial_eeprom.reset(); return {}; }},

    // Typing at it.
    {"--keyboard", [](Arguments&, Options& o) -> Outcome { o.keyboard = true; return {}; }},
    {"--type", [](Arguments& a, Options& o) { return set_text(a, o.type_text, "--type needs text"); }},
    {"--type-after", [](Arguments& a, Options& o) {
         return set_float(a, o.type_after, "--type-after needs a number", "--type-after needs a number of seconds");
     }},
    {"--type-after-sound", [](Arguments& a, Options& o) {
         return set_float(a, o.type_after_sound, "--type-after-sound needs a number",
                          "--type-after-sound needs seconds");
     }},
    {"--keys-from", [](Arguments& a, Options& o) { return set_text(a, o.keys_from, "--keys-from needs a path"); }},
    {"--key-gpio", [](Arguments& a, Options& o) {
         return set_decimal<std::uint32_t>(a, o.key_gpio, "--key-gpio needs a pin number",
                                           "--key-gpio needs a number");
     }},
    {"--key-hold-ms", [](Arguments& a, Options& o) {
         return set_decimal<std::uint64_t>(a, o.key_hold_ms, "--key-hold-ms needs a number",
                                           "--key-hold-ms needs a number");
     }},
    {"--function-key", set_function_key},
    {"--input", [](Arguments& a, Options& o) { return set_text(a, o.input, "--input needs text"); }},
    {"--input-after", [](Arguments& a, Options& o) {
         return set_text(a, o.input_after, "--input-after needs text");
     }},

    // Audio.
    {"--wav", [](Arguments& a, Options& o) { return set_text(a, o.wav, "--wav needs a path"); }},
    {"--utterances", [](Arguments& a, Options& o) {
         return set_text(a, o.utterances, "--utterances needs a path");
     }},
    {"--utterance-gap", [](Arguments& a, Options& o) {
         return set_float(a, o.utterance_gap, "--utterance-gap needs seconds", "--utterance-gap needs a number");
     }},
    {"--mute", [](Arguments&, Options& o) -> Outcome { o.mute = true; return {}; }},

    // Looking inside.
    {"--debug", [](Arguments& a, Options& o) {
         return set_text(a, o.debug_script, "--debug needs a script path");
     }},
    {"--debug-byte-hook", [](Arguments& a, Options& o) {
         // Addresses are thirty-two bits wide: a ninth significant hex digit is an error and is
         // not cut off.
         return set_hex<std::uint32_t>(a, o.debug_byte_hook, "--debug-byte-hook needs an address", kBadHexAddress);
     }},
    {"--scan-processes", [](Arguments&, Options& o) -> Outcome { o.scan_processes = true; return {}; }},
    {"--break-at", [](Arguments& a, Options& o) {
         return set_hex<std::uint32_t>(a, o.break_at, "--break-at needs an address", kBadHexAddress);
     }},
    {"--break-slot", [](Arguments& a, Options& o) {
         // Decimal, unlike the address options around it: "10" is slot ten.
         return set_decimal<std::uint32_t>(a, o.break_slot, "--break-slot needs a slot number",
                                           "--break-slot needs a number");
     }},
    {"--break-if", set_break_if},
    {"--watch-read", set_watch_read},
    {"--stop-on-watch", [](Arguments&, Options& o) -> Outcome { o.stop_on_watch = true; return {}; }},
    {"--trace-at", [](Arguments& a, Options& o) {
         return set_hex<std::uint32_t>(a, o.trace_at, "--trace-at needs an address", kBadHexAddress);
     }},
    {"--trace-pc", [](Arguments&, Options& o) -> Outcome { o.trace_pc = true; return {}; }},
    {"--sample-pc", [](Arguments&, Options& o) -> Outcome { o.sample_pc = true; return {}; }},
    {"--trace-cpld", [](Arguments&, Options& o) -> Outcome { o.trace_cpld = true; return {}; }},
});

// Needs an exact match in letter case and length, so "--FLASH" and "--flash=1" are not found and
// parse_args treats them as a bootloader name. The pointer refers to the constant table and stays
// valid for the whole run.
const OptionRule* find_option(std::string_view name) {
    const auto found = std::find_if(kOptions.begin(), kOptions.end(),
                                    [&](const OptionRule& rule) { return rule.name == name; });
    return found == kOptions.end() ? nullptr : &*found;
}

// Several names may share one code, as "menu" and "application" do. Names are stored in lower
// case, because function_key_named lowers the user's text before it compares.
struct FunctionKeyName {
    std::string_view name;
    std::uint32_t code;
};

// Keys a keyboard can spare for FUNCTION. F1-F3 are missing on purpose (they are the
// machine's HELP, REPEAT and MENU), and so is F11, the host key.
// clang-format off
constexpr auto kFunctionKeys = std::to_array<FunctionKeyName>({
    {"right_alt", 165},   {"menu", 93},  {"application", 93}, {"caps_lock", 20},
    {"left_windows", 91}, {"right_windows", 92}, {"f4", 115}, {"f5", 116},
    {"f6", 117},          {"f7", 118},   {"f8", 119},         {"f9", 120},
    {"f10", 121},         {"f12", 123},  {"left_shift", 160}, {"right_shift", 161},
});
// clang-format on

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

constexpr std::string_view kUsage =
    R"(usage: mirlet <bootloader.bin> [options]

Boots a Windows CE image on the emulated Parlander board.

Running it:
  --flash              provision NOR flash and reset at physical 0
  --nk NK.bin          the Windows CE image to provision alongside
  --cycles N           stop after N cycles (0, the default, runs until Ctrl-C)
  --cpu-mhz N          clock the guest timers run against (default 63).
                       Higher is not faster: this one is what the
                       interpreter can retire, and going above it
                       makes the machine stutter rather than hurry
  --free-run           do not hold the guest back to real time
  --no-compile         interpret every instruction instead of running
                       hot code compiled to host code (slower; the
                       same machine, step for step)
  --tick-batch N       cycles to batch before ticking devices
                       (default 128; 1 ticks every instruction)
  --board-id HEX       what the CPLD reports as the board revision
  --start-va           enter at the image virtual address, not physical 0
  --provision PATH     write the provisioned flash there and stop
  --flash-image PATH   boot a flash image made earlier instead
  --status PATH        write status there, and stop when PATH.stop
                       appears (default mirlet.status)
  --no-status          neither of those
  --version            print which version this is, and stop

Storage:
  --no-auto-format     leave the ROM registry AutoFormat off
  --sd-card PATH       an SD card image, made if it is not there
  --sd-card-mb N       how big to make one (default 128)
  --no-sd-card         run with the card slot empty
  --cf-card PATH       a CompactFlash card image, made if it is
                       not there. This is the transfer volume:
                       CE mounts it as \CompactFlash
  --cf-card-mb N       how big to make one (default 64)

Getting Quenrix to start:
  These undo what the emulator does by default to a firmware image whose
  machine no longer exists. Each is documented in lib/quillan/patch.cpp.
  --no-sd-flash-disk   mount a card as SDMMC Disk, not Flash Disk
  --patches DIR       read .nkp patch files from here instead of
                       the ones built in
  --serial-eeprom PATH the 1-Wire part's contents, identity first
  --no-serial-eeprom   leave the 1-Wire bus with nothing on it

Typing at it:
  --keyboard           take the keyboard and speak what the host key does

The host key is F11, and is never sent to the machine:
  host + G             capture the keyboard, or give it back
  host + R             reset the machine
  host + Q             quit, saving the flash disk
Captured, every key goes to the machine and none to the host.
Released, the reverse. It starts released, and says which it is.
  --type TEXT          press TEXT into the key matrix
  --type-after SECS    guest seconds to wait first (default 120)
  --type-after-sound S guest seconds after the first sound instead
  --keys-from PATH     type whatever appears in this file, then
                       delete it, so something else can drive it
  --key-gpio N         pin pulled low while a key is held (default 11)
  --key-hold-ms N      longest a key is held if unseen (default 800)
  --function-key KEY    which key is FUNCTION, for keyboards that
                       use right Alt for their own characters. One of
                       right_alt (default), menu, caps_lock,
                       left_windows, right_windows, f4 to f10, f12,
                       or left_shift/right_shift (which stop being
                       SHIFT; the other shift does that work)
  --input TEXT         feed TEXT to the bootloader console instead
  --input-after TEXT   wait for TEXT in the output before sending it

Audio:
  --wav OUT.wav        also capture everything played
  --utterances DIR     one WAV per burst of speech, written as
                       each one ends, for transcribing as it runs
  --mute               do not open a host audio device

Looking inside:
  --debug SCRIPT       breakpoints with actions; see app/debug.h
  --debug-byte-hook A  tap a one-byte-output routine, recovering the
                       kernel boot log a retail build discards
  --scan-processes     name the Windows CE processes in memory
  --break-at ADDR      stop when an address is first executed
  --break-slot N       only in that process slot
  --break-if rN=VALUE  only when a register holds that
  --watch-read A N     report accesses to N bytes at virtual address A
  --stop-on-watch      stop at the first such access
  --trace-at ADDR      trace instructions from there on
  --trace-pc           trace every instruction, which is very slow
  --sample-pc          count where the guest's time goes, and
                       list the worst offenders at the end
  --trace-cpld         print every CPLD access

Example:
  mirlet EBOOT.bin --flash --nk NK.bin --sd-card card.img \
           --serial-eeprom SerialNumber.bin --keyboard
)";

}  // namespace

// Letter case is ignored, but the underscores are needed: "F4" gives 115 and "Right_Alt" gives
// 165, while "right alt" gives nothing.
std::optional<std::uint32_t> function_key_named(std::string_view name) {
    const std::string lower = ascii_lower(name);
    for (const auto& key : kFunctionKeys) {
        if (key.name == lower) return key.code;
    }
    return std::nullopt;
}

// The view refers to a literal, so it stays valid for the whole run.
std::string_view usage_text() { return kUsage; }

// Returns at the first thing that settles the outcome, so order counts: a help request is honoured
// only if no error comes before it, and options after it are never looked at.
ParseResult parse_args(std::span<const std::string> args) {
    Options options;
    // Recorded from the argument list itself, since an Options value left at its defaults would
    // not show whether anything was given.
    options.no_arguments = args.empty();

    Arguments rest(args);
    while (!rest.done()) {
        std::string_view argument;
        // The loop has checked that an argument is left, so the empty text is never shown; the
        // error that can arise here is the one for malformed UTF-8.
        if (auto error = rest.take({}, argument)) return ParseError{std::move(*error)};
        // Help and version are answered here and not through the table, because its functions can
        // only change the options or report an error.
        if (argument == "-h" || argument == "--help") return HelpRequested{};
        if (argument == "--version") return VersionRequested{};
        if (const OptionRule* option = find_option(argument)) {
            // The function moves the shared cursor past its values, so the next round starts at
            // the argument after them.
            if (auto error = option->apply(rest, options)) return ParseError{std::move(*error)};
            continue;
        }
        // Anything else, even something that looks like an option, names the bootloader.
        if (!options.bootloader.empty()) return ParseError{joined("unexpected argument ", argument)};
        // Copied, because `argument` only refers to the caller's string.
        options.bootloader = std::string(argument);
    }

    // Checked after the loop, as the image may come before or after the options. A flash image
    // takes the place of a bootloader, and a run without any arguments is let through because its
    // options are filled in from the machine home.
    if (!options.no_arguments && options.bootloader.empty() && !options.flash_image) {
        return ParseError{"no image given; try --help"};
    }
    return options;
}

}  // namespace app
