/*
 * Turns the text of a debug script into breakpoints and carries them out against the processor.
 * Loading runs from load_debug_script through parse_script to parse_line, which gives the text
 * before the colon to the condition parser and the text after it to the action parser; the first
 * error travels back up as text and ends the load. While the machine runs, on_step's address
 * filter decides whether fire is called, and fire picks one breakpoint, counts the hit and prints.
 * The hit counts inside the breakpoints are what fire changes and print_summary lists, so the
 * summary is complete once the run has ended.
 */
#include "debug.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "arm/mmu.h"
#include "ints.h"
#include "startup.h"

namespace app {
namespace {

// A script is a few lines; a file far larger (or an endless stream) is refused unread.
constexpr std::uint64_t kScriptFileLimit = std::uint64_t{16} << 20;

using namespace ints;

// The slot is the top seven bits of the process id, so a process id of 0x06000000 is slot 3.
constexpr u32 kSlotShift = 25;
constexpr u32 kBytesPerLine = 16;
constexpr std::size_t kHexColumnWidth = kBytesPerLine * 3 - 1;  // a full line's "xx " bytes
constexpr std::size_t kRegisterCount = 16;

// ---- Text helpers -------------------------------------------------------------------------

// Length in bytes of the blank character starting at `at`, or 0. Blanks are the ASCII ones
// and the Unicode spaces (UTF-8 encoded), so text pasted from a document still splits.
std::size_t blank_length(std::string_view text, std::size_t at) {
    // Reads past the end give 0, which matches no blank, so a sequence cut off by the end of the
    // text counts as not blank.
    const auto byte = [&](std::size_t k) { return at + k < text.size() ? u8(text[at + k]) : u8(0); };
    const u8 first = byte(0);
    // The range from tab to carriage return is 9 to 13, which also takes in newline, vertical tab
    // and form feed.
    if (first == ' ' || (first >= '\t' && first <= '\r')) return 1;
    if (first == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;  // NEL, no-break space
    if (first == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;    // ogham space
    if (first == 0xE2 && byte(1) == 0x80) {
        const u8 last = byte(2);
        // These last bytes are U+2000 to U+200A, the line and paragraph separators U+2028 and
        // U+2029, and the narrow no-break space U+202F.
        if ((last >= 0x80 && last <= 0x8A) || last == 0xA8 || last == 0xA9 || last == 0xAF) return 3;
    }
    if (first == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // medium mathematical space
    if (first == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // ideographic space
    return 0;
}

// The result is a view into the same characters, so it lives no longer than the text it came from.
// A text of blanks gives an empty view.
std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t n = blank_length(text, begin);
        if (n == 0) break;
        begin += n;
    }
    // Trailing blanks: walk forward and remember where the last non-blank ended.
    std::size_t end = begin;
    // The walk goes forward because a blank of several bytes is recognised from its first byte.
    // For "a b" with two trailing spaces, end becomes 1, then 3, and stays 3 while the walk runs
    // on.
    for (std::size_t at = begin; at < text.size();) {
        const std::size_t n = blank_length(text, at);
        // Stepping a single byte is enough inside a longer character: its continuation bytes lie
        // in 0x80 to 0xBF, and no blank starts with one of those.
        if (n == 0) end = ++at;
        else at += n;
    }
    return text.substr(begin, end - begin);
}

// Runs of blanks do not produce empty words, and a text of blanks gives an empty list, so callers
// test for that before taking the first word. The words are views into `text`.
std::vector<std::string_view> split_blanks(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t n = blank_length(text, at);
        if (n) {
            at += n;
            continue;
        }
        const std::size_t start = at;
        while (at < text.size() && blank_length(text, at) == 0) ++at;
        words.push_back(text.substr(start, at - start));
    }
    return words;
}

// Folds the ASCII letters alone; other bytes must be equal as they stand.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[k]) != lower(b[k])) return false;
    }
    return true;
}

// A word as it stands, between double quotes, with quotes, backslashes and control characters
// escaped, so an offending word is visible even when it holds invisible characters.
std::string quoted(std::string_view word) {
    std::string text = "\"";
    for (const char c : word) {
        switch (c) {
        case '"': text += "\\\""; break;
        case '\\': text += "\\\\"; break;
        case '\t': text += "\\t"; break;
        case '\r': text += "\\r"; break;
        case '\n': text += "\\n"; break;
        case '\0': text += "\\0"; break;
        default:
            if (u8(c) < 0x20 || u8(c) == 0x7F) {
                char escape[16];
                std::snprintf(escape, sizeof escape, "\\u{%x}", unsigned(u8(c)));
                text += escape;
            } else {
                text += c;
            }
        }
    }
    return text + "\"";
}

// Unsigned digits in `radix` (10 or 16) with an optional leading "+"; nothing on an empty
// text, a stray character or a value beyond `limit`.
std::optional<u64> parse_digits(std::string_view text, u32 radix, u64 limit) {
    // One plus is taken off, so "++5" fails on the second one and a lone "+" fails as empty.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    u64 value = 0;
    for (const char c : text) {
        u32 digit = 0;
        if (c >= '0' && c <= '9') digit = u32(c - '0');
        else if (radix == 16 && c >= 'a' && c <= 'f') digit = u32(c - 'a' + 10);
        else if (radix == 16 && c >= 'A' && c <= 'F') digit = u32(c - 'A' + 10);
        else return std::nullopt;
        // Tested before multiplying, so the arithmetic cannot wrap. With the 32-bit limit
        // 4294967295 in decimal and 429496729 read so far, a digit 5 passes because (limit - 5) /
        // 10 is 429496729, while a digit 6 gives 429496728 and is refused.
        if (value > (limit - digit) / radix) return std::nullopt;
        value = value * radix + digit;
    }
    return value;
}

std::optional<u32> parse_digits_u32(std::string_view text, u32 radix) {
    const auto value = parse_digits(text, radix, std::numeric_limits<u32>::max());
    if (!value) return std::nullopt;
    return u32(*value);
}

// ---- Script lines -------------------------------------------------------------------------

using ScriptError = std::string;

// Returns nothing on success and the error text on failure, writing what it learns straight into
// `breakpoint`. A second slot= replaces the first, while register conditions add up and must all
// hold together.
std::optional<ScriptError> parse_condition_word(std::string_view word, Breakpoint& breakpoint) {
    // The split is at the first equals sign, so "r0=5=6" has the value "5=6", which is then
    // refused as a number.
    const std::size_t equals = word.find('=');
    if (equals == std::string_view::npos) return quoted(word) + " is not key=value";
    const std::string_view key = word.substr(0, equals);
    const std::string_view value = word.substr(equals + 1);
    if (equals_ignoring_case(key, "slot")) {
        const auto slot = parse_u32(value);
        if (!slot) return ScriptError("slot needs a number");
        breakpoint.slot = *slot;
        return std::nullopt;
    }
    const auto reg = parse_register(key);
    if (!reg) return quoted(key) + " is not a condition";
    const auto number = parse_u32(value);
    if (!number) return ScriptError("expected a value");
    breakpoint.conditions.push_back(Condition{*reg, *number});
    return std::nullopt;
}

// "reg+offset", "reg" or a number.
std::optional<Action> parse_mem_address(std::string_view word) {
    Action action;
    action.kind = ActionKind::Mem;
    // A plus commits the word to the sum form: both halves must parse, with no falling back to the
    // other forms. For "sp+0x10" that gives register 13 and value 16.
    if (const std::size_t plus = word.find('+'); plus != std::string_view::npos) {
        const auto reg = parse_register(word.substr(0, plus));
        const auto offset = parse_u32(word.substr(plus + 1));
        if (!reg || !offset) return std::nullopt;
        action.addressing = MemAddressing::RegisterPlusOffset;
        action.reg = *reg;
        action.value = *offset;
    } else if (const auto reg = parse_register(word)) {
        action.addressing = MemAddressing::Register;
        action.reg = *reg;
    } else if (const auto address = parse_u32(word)) {
        action.addressing = MemAddressing::Absolute;
        action.value = *address;
    } else {
        return std::nullopt;
    }
    return action;
}

// `piece` must hold at least one word, since the first is taken without a test; parse_actions
// ensures this by trimming and skipping empty pieces. Action names are matched in lower case
// exactly.
std::variant<Action, ScriptError> parse_action(std::string_view piece) {
    const std::vector<std::string_view> words = split_blanks(piece);
    const std::string_view name = words.front();
    const auto word = [&](std::size_t k) { return k < words.size() ? words[k] : std::string_view{}; };
    Action action;
    if (name == "regs") {
        action.kind = ActionKind::Regs;
    } else if (name == "count") {
        action.kind = ActionKind::Count;
    } else if (name == "stop") {
        action.kind = ActionKind::Stop;
    } else if (name == "back") {
        // The count is read as decimal, unlike the other numbers of a script, so "back 1f" is an
        // error. A missing word reads as empty text, which parses to nothing.
        const auto count = parse_digits(word(1), 10, std::numeric_limits<std::size_t>::max());
        if (words.size() < 2 || !count) return ScriptError("back needs a count");
        action.kind = ActionKind::Back;
        action.count = *count;
    } else if (name == "mem") {
        const auto mem = words.size() < 2 ? std::nullopt : parse_mem_address(words[1]);
        if (!mem) return ScriptError("mem needs an address");
        // This replaces the whole action, so the length has to be filled in afterwards.
        action = *mem;
        const auto length = words.size() < 3 ? std::nullopt : parse_u32(words[2]);
        action.length = length.value_or(kDefaultMemLength);
    } else {
        return quoted(name) + " is not an action";
    }
    return action;
}

// Appends the actions in script order, which is the order fire runs them in. Empty pieces are
// passed over, so "regs,,stop" gives two actions. On an error the actions already appended stay in
// `breakpoint`, which parse_line then abandons.
std::optional<ScriptError> parse_actions(std::string_view part, Breakpoint& breakpoint) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = part.find(',', start);
        const std::string_view piece = trim(
            part.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!piece.empty()) {
            auto action = parse_action(piece);
            if (auto* error = std::get_if<ScriptError>(&action)) return std::move(*error);
            breakpoint.actions.push_back(std::get<Action>(action));
        }
        // The piece without a comma after it is the last. After a trailing comma, `start` equals
        // the size of the text, which substr accepts, and the final piece is empty.
        if (comma == std::string_view::npos) return std::nullopt;
        start = comma + 1;
    }
}

// One non-empty line (comment removed, trimmed).
std::variant<Breakpoint, ScriptError> parse_line(std::string_view line) {
    const std::size_t colon = line.find(':');
    // Without a colon the length is npos, and substr then takes the whole line as the target.
    const std::string_view target = line.substr(0, colon);
    Breakpoint breakpoint;
    const std::vector<std::string_view> words = split_blanks(target);
    // A line such as ": regs" has no words before the colon and fails here as lacking an address.
    const auto address = words.empty() ? std::nullopt : parse_u32(words.front());
    if (!address) return ScriptError("expected an address to break on");
    breakpoint.address = *address;
    for (std::size_t k = 1; k < words.size(); ++k)
        if (auto error = parse_condition_word(words[k], breakpoint)) return std::move(*error);
    if (colon != std::string_view::npos)
        if (auto error = parse_actions(line.substr(colon + 1), breakpoint)) return std::move(*error);
    // A default Action prints the registers. Adding it here keeps the action list non-empty, both
    // without a colon and with nothing after one.
    if (breakpoint.actions.empty()) breakpoint.actions.push_back(Action{});
    return breakpoint;
}

// ---- Printing -----------------------------------------------------------------------------
// Numbers are formatted here, never by the stream, so its flags do not matter.

std::string hex32(u32 value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

u32 slot_of(const arm::Cpu& cpu) { return cpu.process_id >> kSlotShift; }

void print_registers(std::ostream& out, const arm::Cpu& cpu) {
    for (std::size_t row = 0; row < kRegisterCount / 4; ++row) {
        std::string line = "  ";
        for (std::size_t column = 0; column < 4; ++column) {
            const std::size_t reg = row * 4 + column;
            char entry[32];
            // The register number is padded to two places, so r9 and r10 take the same width and
            // the four columns line up.
            std::snprintf(entry, sizeof entry, "r%-2zu 0x%08x", reg, cpu.regs[reg]);
            if (column) line += "  ";
            line += entry;
        }
        out << line << '\n';
    }
    out << "  cpsr " << hex32(cpu.cpsr) << "  pid " << hex32(cpu.process_id) << '\n';
}

u32 mem_address(const Action& action, const arm::Cpu& cpu) {
    switch (action.addressing) {
    case MemAddressing::Register: return cpu.regs[action.reg];
    // The sum wraps at 32 bits: 0xfffffff0 plus 0x20 is address 0x10.
    case MemAddressing::RegisterPlusOffset: return cpu.regs[action.reg] + action.value;
    case MemAddressing::Absolute: break;
    }
    return action.value;
}

// One byte as the guest would read it now. A fault only changes the display: the guest gets
// no abort, and the fault registers stay as they are.
std::optional<u8> peek_byte(arm::Cpu& cpu, quillan::Quillan& board, u32 address) {
    const arm::Loaded loaded = arm::read_u8(cpu, board, address);
    if (loaded.faulted()) return std::nullopt;
    return u8(loaded.value);
}

// Written line by line, so that a long dump never has to sit in memory whole.
void print_memory(std::ostream& out, arm::Cpu& cpu, quillan::Quillan& board, u32 start, u32 length) {
    out << "  memory at " << hex32(start) << ":\n";
    for (u32 done = 0; done < length;) {
        // The last line may be short: a length of 40 gives lines of 16, 16 and 8 bytes. Because
        // count is at most what is left, `done` lands exactly on `length` and the loop ends; a
        // length of 0 prints the heading alone.
        const u32 count = std::min(kBytesPerLine, length - done);
        const u32 line_address = start + done;
        std::string bytes;
        std::string text;
        for (u32 k = 0; k < count; ++k) {
            const auto byte = peek_byte(cpu, board, line_address + k);
            if (k) bytes += ' ';
            if (byte) {
                char digits[4];
                std::snprintf(digits, sizeof digits, "%02x", unsigned(*byte));
                bytes += digits;
                text += (*byte >= 32 && *byte <= 126) ? char(*byte) : '.';
            } else {
                bytes += "--";
                text += '?';
            }
        }
        // Pads a short line so that its text column stays under the others: 8 bytes take 23
        // characters and are widened to 47. A byte that cannot be read also takes two characters,
        // so faults do not shift the column.
        bytes.resize(std::max(bytes.size(), kHexColumnWidth), ' ');
        out << "    " << hex32(line_address) << "  " << bytes << "  " << text << '\n';
        done += count;
    }
}

// The heading repeats the number asked for, even when fewer calls have been logged and the list
// below it is shorter.
void print_calls(std::ostream& out, const arm::Cpu& cpu, u64 requested) {
    out << "  last " << std::to_string(requested) << " calls:\n";
    const u64 kept = std::min<u64>(cpu.call_count, arm::kCallLogSize);
    const u64 shown = std::min(requested, kept);
    for (u64 k = 0; k < shown; ++k) {
        // The log is a ring whose newest entry sits at call_count - 1, and the mask works as a
        // remainder because the size is a power of two. Were the size 8 with 10 calls made, k = 0
        // would read entry 1 and k = 7 entry 2, the oldest kept. Since k stays below call_count,
        // the subtraction cannot go below zero.
        const arm::CallRecord& call = (*cpu.call_log)[(cpu.call_count - 1 - k) & (arm::kCallLogSize - 1)];
        out << "    " << hex32(call.from) << " -> " << hex32(call.to) << '\n';
    }
}

// fire raises the hit count before asking, so the lines come at hits 1, 2, 3, 1000, 2000 and so
// on.
bool counting_line_due(u64 hits) { return hits < 4 || hits % 1000 == 0; }

bool matches(const Breakpoint& breakpoint, const arm::Cpu& cpu) {
    // The full address is compared here because the filter in on_step keeps 12 bits of it and lets
    // other addresses through.
    if (breakpoint.address != cpu.regs[15]) return false;
    if (breakpoint.slot && *breakpoint.slot != slot_of(cpu)) return false;
    for (const Condition& condition : breakpoint.conditions)
        if (cpu.regs[condition.reg] != condition.value) return false;
    return true;
}

}  // namespace

std::optional<u32> parse_register(std::string_view text) {
    std::string name(trim(text));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (name == "sp") return 13;
    if (name == "lr") return 14;
    if (name == "pc") return 15;
    // The test for empty comes first because front() needs a character.
    if (name.empty() || name.front() != 'r') return std::nullopt;
    const auto number = parse_digits(std::string_view(name).substr(1), 10, std::numeric_limits<u32>::max());
    // "r15" is the highest accepted; "r16" gives nothing. Leading zeros do no harm, so "R07" is
    // register 7.
    if (!number || *number >= kRegisterCount) return std::nullopt;
    return u32(*number);
}

std::optional<u32> parse_u32(std::string_view text) {
    text = trim(text);
    // The prefix settles the radix, with no second try: "0x" with nothing behind it is not a
    // number.
    if (text.starts_with("0x") || text.starts_with("0X")) return parse_digits_u32(text.substr(2), 16);
    // Decimal gets the first try, so the hexadecimal reading is reached when a letter turns up or
    // the decimal value overflows. "10" stops here as ten, while "1f" goes on and becomes 31.
    if (const auto decimal = parse_digits_u32(text, 10)) return decimal;
    return parse_digits_u32(text, 16);
}

std::variant<std::vector<Breakpoint>, std::string> parse_script(std::string_view text) {
    std::vector<Breakpoint> breakpoints;
    std::size_t line_number = 0;
    std::size_t start = 0;
    // `start` may equal the size, which gives an empty text, or one ending in a newline, a last
    // empty line that is skipped. After the last line it is one past the size, and the loop ends.
    while (start <= text.size()) {
        const std::size_t newline = text.find('\n', start);
        const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Counted before blank and comment lines are skipped, so error messages give the line's
        // place in the file.
        ++line_number;
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The comment is cut before trimming, so an indented comment line ends up empty and is
        // skipped.
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        auto parsed = parse_line(line);
        if (auto* error = std::get_if<ScriptError>(&parsed))
            return "line " + std::to_string(line_number) + ": " + *error;
        breakpoints.push_back(std::get<Breakpoint>(std::move(parsed)));
    }
    return breakpoints;
}

DebugScript::DebugScript(std::vector<Breakpoint> breakpoints_, std::string path_)
    : breakpoints(std::move(breakpoints_)), path(std::move(path_)) {
    // Reads the member, since the parameter has been moved from. Addresses 0x2000 apart share a
    // filter bit: 0x8c001234 and 0x8c003234 both give index 0x91a. Such a clash costs a walk
    // through the list in fire, but no breakpoint is missed.
    for (const Breakpoint& breakpoint : breakpoints) filter_.set(filter_index(breakpoint.address));
}

// Carries out the first breakpoint that matches and returns from inside the loop, so later ones at
// the same address neither print nor count this hit.
bool DebugScript::fire(arm::Cpu& cpu, quillan::Quillan& board, std::ostream& out) {
    for (Breakpoint& breakpoint : breakpoints) {
        if (!matches(breakpoint, cpu)) continue;
        ++breakpoint.hits;
        bool counting = false;
        // All the actions are looked at before anything is printed, because count drops the header
        // wherever it stands in the list. With "regs, count" the registers still print, without a
        // header.
        for (const Action& action : breakpoint.actions) counting |= action.kind == ActionKind::Count;
        if (!counting)
            out << "\n[break " << hex32(breakpoint.address) << " slot " << std::to_string(slot_of(cpu)) << " hit "
                << std::to_string(breakpoint.hits) << "]\n";
        bool stop = false;
        for (const Action& action : breakpoint.actions) {
            switch (action.kind) {
            case ActionKind::Regs: print_registers(out, cpu); break;
            case ActionKind::Mem: print_memory(out, cpu, board, mem_address(action, cpu), action.length); break;
            case ActionKind::Back: print_calls(out, cpu, action.count); break;
            case ActionKind::Count:
                if (counting_line_due(breakpoint.hits))
                    out << "[break " << hex32(breakpoint.address) << " hit " << std::to_string(breakpoint.hits)
                        << " times]\n";
                break;
            // Noted here and returned after the loop, so the actions listed after stop still run.
            case ActionKind::Stop: stop = true; break;
            }
        }
        return stop;
    }
    // Reached when the filter let another address through or when a slot or register condition did
    // not hold; the run goes on.
    return false;
}

void DebugScript::print_summary(std::ostream& out) const {
    out << "\nbreakpoints, and how often each was reached:\n";
    // Listed in script order, those with 0 hits included. Register conditions are not shown, so
    // entries that differ in those alone are told apart by their order.
    for (const Breakpoint& breakpoint : breakpoints) {
        out << "  " << hex32(breakpoint.address);
        if (breakpoint.slot) out << " slot=" << std::to_string(*breakpoint.slot);
        out << "  " << std::to_string(breakpoint.hits) << " hits\n";
    }
}

std::string DebugScript::loaded_line() const {
    return "debugger: " + std::to_string(breakpoints.size()) + " breakpoints from " + path + "\n";
}

std::variant<DebugScript, std::string> load_debug_script(const std::string& path) {
    FileBytes file = read_file(path, kScriptFileLimit);
    if (!file.error.empty()) return "cannot read " + path + ": " + file.error;
    // The view borrows the file's bytes, which live until this function returns. That is long
    // enough, because the breakpoints and error texts own what they keep.
    const std::string_view text(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
    auto parsed = parse_script(text);
    if (auto* error = std::get_if<std::string>(&parsed)) return path + ": " + *error;
    return DebugScript(std::get<std::vector<Breakpoint>>(std::move(parsed)), path);
}

}  // namespace app
