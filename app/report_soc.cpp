/*
 * Turns the state and access counters of the on-chip blocks into text, one free function per
 * block. Each function reads a const model and writes straight to the caller's stream, so they
 * share no state and can be called in any order. Counters and last values come from the models as
 * they stand at the time of the call. The AC97 and serial sections go through small local helpers
 * that name registers and line up columns.
 */
#include "report_soc.h"

#include <array>
#include <string>
#include <utility>

#include "report.h"

namespace app {

namespace {

// The codec registers a driver writes while bringing the codec up, by their AC97 numbers.
std::string_view codec_register_name(std::uint32_t reg) {
    // A register without a name here gives an empty string, so its row in the codec log still
    // shows number and value. Every result is a literal, which keeps the returned view valid after
    // the call.
    switch (reg) {
    case pxa270::Ac97::REG_RESET: return "reset";
    case pxa270::Ac97::REG_MASTER_VOLUME: return "master vol";
    case pxa270::Ac97::REG_PC_BEEP: return "PC beep";
    case pxa270::Ac97::REG_PCM_OUT_VOLUME: return "PCM out vol";
    case pxa270::Ac97::REG_POWERDOWN: return "powerdown";
    case pxa270::Ac97::REG_EXTENDED_CONTROL: return "ext audio ctrl";
    case pxa270::Ac97::REG_FRONT_DAC_RATE: return "DAC rate";
    default: return "";
    }
}

// One row for one port, with fixed widths so that the three ports' counts stand under each other.
// The first transmit pc is printed whatever the count of sent bytes, so read the two together.
void serial_port_line(std::ostream& out, std::string_view name, const pxa270::Uart& port, std::string_view use) {
    out << "  " << left_aligned(std::string(name), 7) << " " << right_aligned(port.reads, 8) << " reads "
        << right_aligned(port.writes, 8) << " writes " << right_aligned(port.sent, 7) << " bytes sent   first tx pc "
        << hex(port.first_tx_pc, 10) << "   " << use << "\n";
}

}  // namespace

void report_intc(std::ostream& out, const pxa270::Intc& intc) {
    // A source counts only when it is pending, enabled in the mask and clear in the level
    // register, whose set bits route a source to FIQ instead. With pending 0x6, mask 0x4 and level
    // 0, bit 2 survives and the line is true; with level 0x4 it is false. The second register set
    // covers the remaining sources in the same way.
    const bool irq_line = (intc.pending[0] & intc.icmr & ~intc.iclr) != 0 ||
                          (intc.pending[1] & intc.icmr2 & ~intc.iclr2) != 0;
    out << "INTC: mask " << hex(intc.icmr, 10) << "/" << hex(intc.icmr2, 10) << "  pending " << hex(intc.pending[0], 10)
        << "/" << hex(intc.pending[1], 10) << "  irq line " << (irq_line ? "true" : "false") << "\n";
}

void report_ost(std::ostream& out, const pxa270::Ost& ost) {
    out << "\nOST: OSCR " << hex(ost.oscr(), 10) << "  OSMR0 " << hex(ost.osmr[0], 10) << "  OIER " << hex(ost.oier, 10)
        << "  OSSR " << hex(ost.ossr, 10) << "\n";
}

// Names come out in table order, separated by single spaces. Bits outside the table are dropped
// without a mark, so a value with none of these four gives an empty string; the log row prints the
// raw value beside it for that reason.
std::string ac97_control_flags(std::uint32_t value) {
    constexpr std::array<std::pair<std::uint32_t, std::string_view>, 4> kFlags = {{
        {pxa270::Ac97::GCR_COLD_RST, "COLD_RST"},
        {pxa270::Ac97::GCR_WARM_RST, "WARM_RST"},
        {pxa270::Ac97::GCR_ACLINK_OFF, "ACLINK_OFF"},
        {pxa270::Ac97::GCR_GIE, "GIE"},
    }};
    std::string flags;
    for (const auto& [bit, name] : kFlags) {
        if (!(value & bit)) continue;
        if (!flags.empty()) flags += " ";
        flags += name;
    }
    return flags;
}

void report_ac97(std::ostream& out, const pxa270::Ac97& ac97) {
    // AC97 register numbers are even byte offsets while the codec array holds one entry per 16-bit
    // register, hence the halving: offset 0x0A is entry 5.
    out << "\nAC97: link " << (ac97.link ? "up" : "down") << ", beep register "
        << hex(ac97.codec[pxa270::Ac97::REG_PC_BEEP / 2], 6) << ", " << std::to_string(ac97.pcm.size())
        << " PCM words queued\n";
    if (!ac97.control_log.empty()) {
        out << "AC97 control writes (value, GSR at the time):\n";
        for (const auto& [value, gsr] : ac97.control_log)
            out << "  " << hex(value, 10) << "  gsr " << hex(gsr, 10) << "   " << ac97_control_flags(value) << "\n";
    }
    if (!ac97.codec_log.empty()) {
        out << "AC97 codec register writes:\n";
        for (const auto& [reg, value] : ac97.codec_log)
            out << "  reg " << hex(reg, 4) << " <- " << hex(value, 6) << "   " << codec_register_name(reg) << "\n";
    }
}

void report_serial_ports(std::ostream& out, const pxa270::Pxa270& soc) {
    out << "\nserial ports (which the braille display would hang off):\n";
    serial_port_line(out, "FFUART", soc.ffuart, "DB-9 RS-232 and the bootloader console");
    serial_port_line(out, "BTUART", soc.btuart, "Bluetooth module");
    serial_port_line(out, "STUART", soc.stuart, "IrDA");
}

void report_rtc(std::ostream& out, const pxa270::Rtc& rtc) {
    out << "\nreal-time clock: counter now " << std::to_string(rtc.rcnr) << "\n";
    for (unsigned word = 0; word < pxa270::Rtc::counted_words; ++word) {
        // Words the guest neither read nor wrote get no row. The counters are indexed by word, so
        // the row multiplies by 4 to show the register's byte offset: word 3 prints as offset 12.
        if (rtc.reads[word] == 0 && rtc.writes[word] == 0) continue;
        out << "  " << hex(word * 4, 6) << "  " << right_aligned(rtc.reads[word], 6) << " reads "
            << right_aligned(rtc.writes[word], 4) << " writes\n";
    }
}

void report_accesses(std::ostream& out, std::string_view heading,
                     const std::map<std::uint32_t, pxa270::AccessStat>& log, std::size_t rows) {
    if (log.empty()) return;
    out << heading;
    std::size_t shown = 0;
    for (const auto& [address, stat] : log) {
        // The test sees the number of rows already printed, then counts this one. With a limit of
        // 2, the third entry finds 2 and ends the loop; a limit of 0 leaves the heading alone.
        if (shown++ == rows) break;
        out << "  " << hex(address, 10) << "  " << right_aligned(stat.reads, 5) << " reads "
            << right_aligned(stat.writes, 5) << " writes  last " << hex(stat.last_value, 10) << "  first pc "
            << hex(stat.first_pc, 10) << "\n";
    }
}

}  // namespace app
