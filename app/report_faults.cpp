/*
 * Explains the guest's faults: data aborts with a page-table walk for each address, undefined
 * instructions, and hits on the watched range. page_walk_text repeats the MMU's lookup in
 * software, reading descriptors through the reader it is given, and stops at the level where the
 * translation ends. report_data_aborts feeds it the processor's registers and indents the lines it
 * returns.
 */
#include "report_faults.h"

#include <array>
#include <sstream>

#include "report.h"

namespace app {

namespace {

// The three tables are indexed by two-bit fields: the low bits of a first-level descriptor, those
// of a second-level one, and a domain's entry in the access register.
constexpr std::array<std::string_view, 4> kFirstLevelKinds = {"fault", "coarse table", "section", "fine table"};
constexpr std::array<std::string_view, 4> kSecondLevelKinds = {"fault", "large 64K", "small 4K", "tiny 1K"};
constexpr std::array<std::string_view, 4> kDomainAccess = {"no-access", "client", "reserved", "manager"};

// What privileged and user code may do under AP with the System and ROM bits of the control
// register, as the MMU applies them to a client domain.
std::string ap_line(std::uint32_t ap, bool system, bool rom) {
    std::string_view privileged = "rw";
    std::string_view user = "--";
    switch (ap) {
    case 0:
        privileged = system || rom ? "ro" : "--";
        user = rom ? "ro" : "--";
        break;
    case 2: user = "ro"; break;
    case 3: user = "rw"; break;
    default: break;
    }
    std::string bits;
    bits += (ap & 2) ? '1' : '0';
    bits += (ap & 1) ? '1' : '0';
    return "\n    AP=" + bits + " -> priv " + std::string(privileged) + " user " + std::string(user);
}

// The access-permission field of a second-level descriptor that covers va.
std::uint32_t second_level_ap(std::uint32_t descriptor, std::uint32_t va) {
    switch (descriptor & 3) {
    case 1: return (descriptor >> (4 + 2 * ((va >> 14) & 3))) & 3;
    case 2: return (descriptor >> (4 + 2 * ((va >> 10) & 3))) & 3;
    default: return (descriptor >> 4) & 3;
    }
}

}  // namespace

std::string_view fault_name(std::uint32_t status) {
    // Only the low four bits tell the kind of fault; the bits above are dropped, so 0x17 and 0x07
    // both name a page translation.
    switch (status & 0xF) {
    case 1:
    case 3: return "alignment";
    case 5: return "section translation";
    case 7: return "page translation";
    case 9: return "section domain";
    case 11: return "page domain";
    case 13: return "section permission";
    case 15: return "page permission";
    default: return "other";
    }
}

std::string page_walk_text(std::uint32_t va, std::uint32_t control, std::uint32_t ttb, std::uint32_t domains,
                           const DescriptorReader& read32) {
    const bool system = control & arm::kControlSystem;
    const bool rom = control & arm::kControlRom;
    std::string text = "va " + hex(va, 10) + "  ttbr " + hex(ttb, 10) + "  dacr " + hex(domains, 10) +
                       "  S=" + (system ? "1" : "0") + " R=" + (rom ? "1" : "0");
    // Without translation there is no table to follow, so nothing is read.
    if (!(control & arm::kControlMmu)) return text + "\n    MMU disabled";

    // One four-byte descriptor covers each megabyte. With ttb 0xa0000000 and va 0xc0123456 the
    // index is 0xc01, so the descriptor lies at 0xa0003004.
    const std::uint32_t first_address = (ttb & 0xFFFFC000) + (va >> 20) * 4;
    const std::uint32_t first = read32(first_address);
    const std::uint32_t domain = (first >> 5) & 0xF;
    // Each domain has two bits in the access register: domain 3 uses bits 6-7.
    text += "\n    L1 @" + hex(first_address, 10) + " = " + hex(first, 10) + "  (" +
            std::string(kFirstLevelKinds[first & 3]) + ", domain " + std::to_string(domain) + ", dacr " +
            std::string(kDomainAccess[(domains >> (2 * domain)) & 3]) + ")";
    switch (first & 3) {
    case 0: return text;
    case 2: return text + ap_line((first >> 10) & 3, system, rom);
    default: break;
    }
    // The shifts leave the index already multiplied by four. For va 0xc0123456 a coarse table is
    // read at offset 0x8c (index from bits 12-19), a fine one at 0x234 (bits 10-19).
    const std::uint32_t second_address = (first & 3) == 1 ? (first & 0xFFFFFC00) | ((va >> 10) & 0x3FC)
                                                          : (first & 0xFFFFF000) | ((va >> 8) & 0xFFC);
    const std::uint32_t second = read32(second_address);
    text += "\n    L2 @" + hex(second_address, 10) + " = " + hex(second, 10) + "  (" +
            std::string(kSecondLevelKinds[second & 3]) + ")";
    if ((second & 3) == 0) return text;
    return text + ap_line(second_level_ap(second, va), system, rom);
}

void report_data_aborts(std::ostream& out, const arm::Cpu& cpu, const DescriptorReader& read32) {
    if (cpu.aborts_seen.empty()) return;
    out << "\ndata aborts (distinct):\n";
    std::size_t shown = 0;
    for (const arm::AbortSeen& abort : cpu.aborts_seen) {
        if (shown++ == arm::kAbortsSeenLimit) break;
        out << "  pc " << hex(abort.pc, 10) << "  va " << hex(abort.fault_address, 10) << "  fsr "
            << hex(abort.status, 6) << " (" << fault_name(abort.status) << ")  mode " << hex(abort.mode, 4) << "\n";
        // The walk uses the registers as they are now, not as they were at the abort, so a page
        // mapped since then can show as valid. Splitting the text lets every line get the extra
        // indent.
        std::istringstream walk(page_walk_text(abort.fault_address, cpu.control, cpu.ttb, cpu.domains, read32));
        for (std::string line; std::getline(walk, line);) out << "    " << line << "\n";
    }
}

void report_undefined(std::ostream& out, const arm::Cpu& cpu, std::size_t rows) {
    if (cpu.undefined_seen.empty()) return;
    out << "\nundefined instructions executed:\n";
    std::size_t shown = 0;
    for (const arm::UndefinedSeen& seen : cpu.undefined_seen) {
        if (shown++ == rows) break;
        out << "  " << hex(seen.address, 10) << "  " << hex(seen.insn, 10) << "\n";
    }
}

void report_watch_hits(std::ostream& out, const arm::Cpu& cpu) {
    if (cpu.watch_hits.empty()) return;
    out << "\naccesses to the watched range:\n";
    for (const arm::WatchHit& hit : cpu.watch_hits) {
        // Process IDs step by 32 MB, so the shift by 25 gives the slot number: 0x06000000 is slot
        // 3.
        out << "  " << hex(hit.address, 10) << " " << (hit.kind == arm::kWatchWrite ? "written by" : "read from")
            << " pc " << hex(hit.r15, 10) << "  slot " << std::to_string(hit.process_id >> 25) << "\n";
    }
}

}  // namespace app
