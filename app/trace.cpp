#include "trace.h"

#include "ints.h"
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

namespace app {
namespace {

using namespace ints;

constexpr std::size_t kHexBytes = 64;
constexpr std::size_t kSnapshotCalls = 16;
constexpr std::size_t kSlotProfileLines = 12;
constexpr std::size_t kOutsideKernelLines = 5;
constexpr u32 kKernelStart = 0x80000000;
constexpr std::size_t kLastSteps = 96;
constexpr std::size_t kDriveWaitLines = 12;
constexpr std::size_t kProfileLines = 20;

// "{:<3}": left-aligned in three columns.
std::string slot_field(u32 slot) { return left_aligned(std::to_string(slot), 3); }

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) text += "  ";
        text += parts[k];
    }
    return text;
}

// Lines of `per_line` items, each "  " and the items joined by two spaces.
void write_rows(std::ostream& out, const std::vector<std::string>& items, std::size_t per_line) {
    for (std::size_t k = 0; k < items.size(); k += per_line) {
        const auto end = items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), k + per_line));
        out << "  " << joined(std::vector<std::string>(items.begin() + static_cast<std::ptrdiff_t>(k), end)) << "\n";
    }
}

void write_serial(std::ostream& out, std::string_view name, const std::vector<u8>& log,
                  const std::optional<FirstByteSnapshot>* snapshot) {
    if (log.empty()) return;
    out << "\n[" << name << ": " << log.size() << " bytes]\n";
    std::string text;
    text.reserve(log.size() + 1);
    for (u8 byte : log) {
        const bool plain = (byte >= 0x20 && byte <= 0x7E) || byte == 0x0A || byte == 0x0D;
        text += plain ? static_cast<char>(byte) : '.';
    }
    out << text << "\n";
    std::string bytes = "hex:";
    for (std::size_t k = 0; k < std::min(log.size(), kHexBytes); ++k) {
        char digits[4];
        std::snprintf(digits, sizeof digits, "%02x", log[k]);
        bytes += ' ';
        bytes += digits;
    }
    out << bytes << "\n";
    if (!snapshot || !*snapshot) return;
    const FirstByteSnapshot& first = **snapshot;
    out << "first byte sent from FCSE slot " << first.slot << ", called via:\n";
    const std::size_t shown = std::min(first.calls.size(), kSnapshotCalls);
    for (std::size_t k = 0; k < shown; ++k) {
        const arm::CallRecord& call = first.calls[first.calls.size() - 1 - k];
        out << "  " << hex(call.from, 10) << " -> " << hex(call.to, 10) << "\n";
    }
}

// The slots that were sampled, latest last-ran time first, equal times in slot order.
std::vector<u32> slots_by_last_run(const Recorders& records) {
    std::vector<u32> slots;
    for (u32 slot = 0; slot < records.slots.size(); ++slot)
        if (records.slots[slot].samples != 0) slots.push_back(slot);
    std::stable_sort(slots.begin(), slots.end(),
                     [&](u32 a, u32 b) { return records.slots[a].last_ran > records.slots[b].last_ran; });
    return slots;
}

// Highest count first; equal counts in key order.
template <class Counts>
auto by_count(const Counts& counts) {
    using Key = typename Counts::key_type;
    std::vector<std::pair<Key, u64>> entries(counts.begin(), counts.end());
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    return entries;
}

u32 slot_in(u64 key) { return static_cast<u32>(key >> 32); }
u32 address_in(u64 key) { return static_cast<u32>(key); }

void write_slot_sections(std::ostream& out, const Recorders& records, const ListingContext& context) {
    out << "\nFCSE slots scheduled (" << records.schedule.size() << " distinct):\n";
    for (const auto& [slot, count] : records.schedule)
        out << "  slot " << slot_field(slot) << " entered " << count << " times\n";

    const std::vector<u32> slots = slots_by_last_run(records);
    out << "\nslots by when they last ran (end of run: " << context.total_cycles << " cycles):\n";
    for (u32 slot : slots) {
        const SlotTimes& times = records.slots[slot];
        const u64 age = context.total_cycles - times.last_ran;
        std::string state = "still running";
        if (age >= context.clock_hz) {
            char seconds[64];
            std::snprintf(seconds, sizeof seconds, "%.1f",
                          static_cast<double>(age) / static_cast<double>(context.clock_hz));
            state = std::string("last seen ") + seconds + " guest seconds before the end";
        }
        out << "  slot " << slot_field(slot) << " " << right_aligned(times.samples, 9) << " samples   " << state
            << "\n";
    }

    const auto profile = by_count(records.slot_profile);
    out << "\nsampled profile: " << profile.size() << " distinct addresses\n";
    for (std::size_t k = 0; k < std::min(profile.size(), kSlotProfileLines); ++k) {
        const auto& [key, count] = profile[k];
        out << "  slot " << slot_field(slot_in(key)) << " " << hex(address_in(key), 10) << "  " << count
            << " samples\n";
    }

    out << "\nbusiest addresses outside the kernel, per slot:\n";
    for (u32 slot : slots) {
        std::vector<std::string> busiest;
        for (const auto& [key, count] : profile) {
            if (slot_in(key) != slot || address_in(key) >= kKernelStart) continue;
            busiest.push_back(hex(address_in(key), 10) + " (" + std::to_string(count) + ")");
            if (busiest.size() == kOutsideKernelLines) break;
        }
        if (busiest.empty()) out << "  slot " << slot_field(slot) << " nothing outside the kernel\n";
        else out << "  slot " << slot_field(slot) << " " << joined(busiest) << "\n";
    }
}

void write_regions(std::ostream& out, const arm::StepTrail& trail) {
    std::vector<std::pair<u64, u64>> runs;  // first region, last region
    for (u32 region = 0; region < arm::kRegionCount; ++region) {
        if (!trail.region_marked(region)) continue;
        if (!runs.empty() && runs.back().second + 1 == region) runs.back().second = region;
        else runs.emplace_back(region, region);
    }
    out << "\ncode executed, by 64 KB region (" << runs.size() << " runs):\n";
    for (const auto& [first, last] : runs)
        out << "  " << hex(first << 16, 10) << ".." << hex((last + 1) << 16, 10) << "\n";
}

// Lines "  {:#010x}  {:>5.1}%  {}" of the first `lines` addresses by count.
void write_percentages(std::ostream& out, const std::vector<std::pair<u32, u64>>& entries, u64 sum, std::size_t lines) {
    for (std::size_t k = 0; k < std::min(entries.size(), lines); ++k) {
        char share[32];
        std::snprintf(share, sizeof share, "%5.1f",
                      static_cast<double>(entries[k].second) * 100.0 / static_cast<double>(sum));
        out << "  " << hex(entries[k].first, 10) << "  " << share << "%  " << entries[k].second << "\n";
    }
}

u64 sum_of(const std::map<u32, u64>& counts) {
    u64 sum = 0;
    for (const auto& entry : counts) sum += entry.second;
    return sum;
}

}  // namespace

void Recorders::sample_slot(u32 process_id, u32 pc, u64 total) {
    countdown = kSlotSamplePeriod;
    const u32 slot = slot_of(process_id) & 31;
    ++slot_profile[u64{slot} << 32 | pc];
    slots[slot].last_ran = total;
    ++slots[slot].samples;
}

void Recorders::sample_time(u32 pc, u64 total, bool drive_busy, bool waiting) {
    next_profile = total + kProfilePeriod;
    ++profile[pc];
    if (!drive_busy) return;
    ++drive_wait[pc];
    if (waiting) ++halted;
}

void Recorders::trace_value(u32 r1) {
    if (traced.size() == kTracedValues) traced.erase(traced.begin());
    traced.push_back(r1);
}

void Recorders::tap_byte(u8 byte) {
    kernel_log.push_back(byte);
    // The guest's own debug output: a failed write must not stop the run.
    (void)std::fputc(byte, stdout);
    if (byte == 0x0A) (void)std::fflush(stdout);
}

void Recorders::add_serial(const std::vector<u8>& bt, const std::vector<u8>& st, const arm::Cpu& cpu) {
    btuart.insert(btuart.end(), bt.begin(), bt.end());
    stuart.insert(stuart.end(), st.begin(), st.end());
    if (!bt.empty() && !first_byte) first_byte = FirstByteSnapshot{slot_of(cpu.process_id), cpu.call_trace()};
}

std::vector<u32> last_step_addresses(const Recorders& records, u64 steps, std::size_t n) {
    return records.trail.last_steps(static_cast<std::size_t>(std::min<u64>(steps, n)));
}

void write_listing(std::ostream& out, const Recorders& records, const ListingContext& context) {
    write_serial(out, "BTUART", records.btuart, &records.first_byte);
    write_serial(out, "STUART", records.stuart, nullptr);
    if (!records.kernel_log.empty())
        out << "\n\n[tapped " << records.kernel_log.size() << " bytes of kernel debug output]\n";
    write_slot_sections(out, records, context);
    write_regions(out, records.trail);
    if (context.script && !context.script->breakpoints.empty()) context.script->print_summary(out);
    if (!records.traced.empty()) {
        out << "\nlast " << records.traced.size() << " values of r1 at the traced address:\n";
        std::vector<std::string> values;
        for (u32 value : records.traced) values.push_back(hex(value, 6));
        write_rows(out, values, 8);
    }
    if (!context.budget_stop) {
        const std::vector<u32> steps = last_step_addresses(records, context.steps, kLastSteps);
        out << "\nthe last " << steps.size() << " instructions, in order:\n";
        std::vector<std::string> addresses;
        for (u32 address : steps) addresses.push_back(hex(address, 10));
        write_rows(out, addresses, 6);
    }
    if (!records.drive_wait.empty()) {
        const u64 sum = sum_of(records.drive_wait);
        out << "\nwhat the guest does while the drive waits (" << sum << " samples,              " << records.halted
            << " of them halted):\n";
        write_percentages(out, by_count(records.drive_wait), sum, kDriveWaitLines);
    }
    if (!records.profile.empty()) {
        const u64 sum = sum_of(records.profile);
        out << "\nwhere the guest spent its time (" << sum << " samples):\n";
        write_percentages(out, by_count(records.profile), sum, kProfileLines);
    }
}

}  // namespace app
