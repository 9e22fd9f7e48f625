/*
 * Searches raw memory for UTF-16LE strings ending in ".exe" and keys each by the address the
 * kernel would use for it. It then walks RAM word by word for values equal to those addresses, and
 * looks around each hit for a word shaped like a slot base. The name map links the two passes, so
 * names from RAM and flash must be collected before references are sought. The memory is read
 * through spans and the findings go to the output stream as text.
 */
#include "scan.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "ints.h"
#include "report.h"

namespace app {

namespace {

using namespace ints;

// A longer string is found by its tail: with 70 units ending in ".exe", the scan fails at the
// first six starts and records the last 64 units under the seventh character's address.
constexpr std::size_t kMostNameUnits = 64;
constexpr std::size_t kSuffixUnits = 4;  // ".exe"
// How far from a name pointer the slot base of the same structure may lie, and how far from
// a stored slot base its structure's name pointer; both windows are of whole words.
constexpr u64 kReferenceBefore = 64;
constexpr u64 kReferenceAfter = 64;
constexpr u64 kSlotWordBefore = 96;
constexpr u64 kSlotWordAfter = 96;
constexpr u32 kSlotMask = 0x01FFFFFF;  // a slot base is a multiple of 32 MiB
// Together with the mask this admits bases up to 0x42000000, which is slot 33.
constexpr u32 kHighestSlotBase = 0x43FFFFFF;
constexpr unsigned kSlotShift = 25;

// Assembles a little-endian word without checking bounds, so callers keep offset + 4 within the
// span. Each byte is widened before its shift to keep the arithmetic unsigned.
u32 word_at(std::span<const std::uint8_t> bytes, u64 offset) {
    return u32(bytes[offset]) | u32(bytes[offset + 1]) << 8 | u32(bytes[offset + 2]) << 16 |
           u32(bytes[offset + 3]) << 24;
}

// Compares the last four characters with ASCII capitals folded, so "A.EXE" passes; a bare ".exe"
// is refused because a name must precede it.
bool ends_in_exe(const std::string& name) {
    if (name.size() <= kSuffixUnits) return false;
    std::string suffix = name.substr(name.size() - kSuffixUnits);
    for (char& c : suffix)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return suffix == ".exe";
}

// The words examined around offset o: from `before` bytes below it (or the start) for as long
// as a word's end stays within `after` bytes above it and four bytes short of the end.
template <class Visit>
void for_each_word_near(std::span<const std::uint8_t> ram, u64 o, u64 before, u64 after, Visit visit) {
    const u64 first = o >= before ? o - before : 0;
    // The subtraction needs at least four bytes of RAM, which the callers' own loop conditions
    // guarantee. For o = 0x100 and 64 bytes each way, p runs from 0xC0 to 0x13C. Words are visited
    // from the lowest address up, so the first match wins even when a later one lies nearer to o.
    const u64 limit = std::min<u64>(o + after, ram.size() - 4);
    for (u64 p = first; p + 4 <= limit; p += 4)
        if (visit(p)) return;
}

std::string quoted(const std::string& text) {
    std::string result = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') result += '\\';
        result += c;
    }
    return result + "\"";
}

struct Reference {
    std::string name;
    u32 field;
    u32 slot_base;
};

// Lists references in ascending address order. One with no slot base nearby is kept with base 0,
// and is later printed as slot 0.
std::vector<Reference> find_references(std::span<const std::uint8_t> ram, const NameMap& names) {
    std::vector<Reference> references;
    if (names.empty()) return references;
    for (u64 o = 0; o + 4 <= ram.size(); o += 4) {
        const auto name = names.find(word_at(ram, o));
        if (name == names.end()) continue;
        u32 slot_base = 0;
        for_each_word_near(ram, o, kReferenceBefore, kReferenceAfter, [&](u64 p) {
            const u32 v = word_at(ram, p);
            // Zero would pass the mask test, so it is refused by name; that leaves 0 free to mean
            // that nothing was found.
            if (v == 0 || (v & kSlotMask) != 0 || v > kHighestSlotBase) return false;
            slot_base = v;
            return true;
        });
        references.push_back({name->second, u32(kRamViewBase + o), slot_base});
    }
    return references;
}

void print_processes(std::ostream& out, const std::vector<Reference>& references, u32 process_id) {
    if (references.empty()) {
        out << "  no process structure referenced any of them\n";
        return;
    }
    // The same name and slot base can be referenced from several places; the first, at the lowest
    // address, is the one printed.
    std::set<std::pair<std::string, u32>> printed;
    for (const Reference& reference : references) {
        if (!printed.emplace(reference.name, reference.slot_base).second) continue;
        // Without the zero test, references lacking a slot base would be marked as current
        // whenever process_id is 0.
        const bool current = process_id != 0 && reference.slot_base == process_id;
        out << "  " << left_aligned(reference.name, 30) << " struct field " << hex(reference.field, 10) << "  slot "
            << std::to_string(reference.slot_base >> kSlotShift) << " (base " << hex(reference.slot_base, 10) << ")"
            << (current ? "   <== current process" : "") << "\n";
    }
}

// Works from the other end than find_references: it starts at stored copies of the slot base and
// looks for a name pointer around each. process_id must not be 0, or each zero word in RAM would
// count as a match.
void print_current_slot_structures(std::ostream& out, std::span<const std::uint8_t> ram, const NameMap& names,
                                   u32 process_id) {
    out << "\nstructures containing the current slot base " << hex(process_id, 10) << ":\n";
    bool any = false;
    for (u64 o = 0; o + 4 <= ram.size(); o += 4) {
        if (word_at(ram, o) != process_id) continue;
        for_each_word_near(ram, o, kSlotWordBefore, kSlotWordAfter, [&](u64 p) {
            const u32 pointer = word_at(ram, p);
            const auto name = names.find(pointer);
            if (name == names.end()) return false;
            // A name before the slot base shows as a 64-bit two's-complement distance.
            out << "  " << hex(u32(kRamViewBase + o), 10) << "  slot base at +" << hex(p - o, 0) << ", name "
                << quoted(name->second) << " via " << hex(pointer, 10) << "\n";
            any = true;
            return true;
        });
    }
    if (!any) out << "  none found with a name pointer nearby\n";
}

}  // namespace

void collect_names(std::span<const std::uint8_t> bytes, u32 base, NameMap& names) {
    const u64 length = bytes.size();
    if (length < 3) return;
    u64 s = 0;
    // s advances by whole units from 0, so names starting at odd offsets are not seen.
    while (s + 2 < length) {
        std::string name;
        u64 position = s;  // of the next unit; where the name stops once the loop ends
        bool printable = true;
        // A name ends at a zero unit, at the length cap or at the end of the bytes; a unit outside
        // printable ASCII rejects the attempt instead.
        while (name.size() < kMostNameUnits && position + 1 < length) {
            const unsigned unit = bytes[position] | unsigned(bytes[position + 1]) << 8;
            if (unit == 0) break;
            if (unit < 0x20 || unit > 0x7E) {
                printable = false;
                break;
            }
            name += char(unit);
            position += 2;
        }
        if (printable && ends_in_exe(name)) {
            names[u32(base + s)] = std::move(name);
            // Resuming past the terminator keeps the tails of a found name, such as "oo.exe" in
            // "foo.exe", from being recorded as names of their own.
            s = position + 2;
        } else {
            // Moving a single unit lets a name be found right after unprintable data or other text
            // that failed the test.
            s += 2;
        }
    }
}

void scan_processes(std::ostream& out, std::span<const std::uint8_t> ram, std::span<const std::uint8_t> flash,
                    u32 process_id) {
    NameMap ram_names;
    collect_names(ram, kRamViewBase, ram_names);
    // The RAM names are kept apart for their own listing and count, while references are matched
    // against both sets, since a structure in RAM may point at a name stored in flash.
    NameMap all_names = ram_names;
    collect_names(flash, kFlashViewBase, all_names);
    const std::vector<Reference> references = find_references(ram, all_names);

    out << "\nexecutable names resident in RAM (" << std::to_string(ram_names.size()) << "):\n";
    for (const auto& [address, name] : ram_names) out << "  " << hex(address, 10) << "  " << name << "\n";
    out << "\nWindows CE processes found in memory (" << std::to_string(all_names.size()) << " name strings known):\n";
    print_processes(out, references, process_id);
    // The slot number is the base divided by 32 MiB: 0x0A000000 gives slot 5.
    out << "  current FCSE pid " << hex(process_id, 10) << " -> slot " << std::to_string(process_id >> kSlotShift)
        << "\n";
    if (process_id != 0) print_current_slot_structures(out, ram, all_names, process_id);
}

}  // namespace app
