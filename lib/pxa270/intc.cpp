/*
 * Keeps the pending bits that devices set through set_source and combines them with the guest's
 * mask and level registers. A source whose mask bit is 0 is held back; its level bit makes it an
 * FIQ when 1 and an IRQ when 0. The pending views are computed on each read, so there is no cached
 * result to update after a change. ICHP additionally searches the priority table to name one
 * source of each kind.
 */
#include "pxa270/intc.h"

namespace pxa270 {

namespace {

constexpr u32 ichp_irq_valid = 0x80000000;
constexpr u32 ichp_fiq_valid = 0x00008000;
constexpr u32 ichp_none = 0x3F;
constexpr u32 source_field = 0x3F;

bool is_ipr_low(u32 offset) { return offset >= Intc::IPR0 && offset <= Intc::IPR31; }
bool is_ipr_high(u32 offset) { return offset >= Intc::IPR32 && offset <= Intc::IPR39; }
// Expects an offset already accepted by one of the two range checks, since other registers lie
// between the ranges. 0x98 gives 31 and 0xB0 gives 32, which makes the table contiguous.
unsigned ipr_index(u32 offset) {
    return is_ipr_low(offset) ? (offset - Intc::IPR0) / 4 : 32 + (offset - Intc::IPR32) / 4;
}

}  // namespace

u32 Intc::read(u32 offset) const {
    if (is_ipr_low(offset) || is_ipr_high(offset)) return ipr[ipr_index(offset)];
    switch (offset) {
    case ICIP: return icip();
    case ICMR: return icmr;
    case ICLR: return iclr;
    case ICFP: return icfp();
    case ICPR: return pending[0];
    case ICCR: return iccr;
    case ICHP: return ichp();
    case ICIP2: return icip2();
    case ICMR2: return icmr2;
    case ICLR2: return iclr2;
    case ICFP2: return icfp2();
    case ICPR2: return pending[1];
    default: return 0;
    }
}

void Intc::write(u32 offset, u32 value) {
    if (is_ipr_low(offset) || is_ipr_high(offset)) {
        ipr[ipr_index(offset)] = value;
        return;
    }
    switch (offset) {
    case ICMR: icmr = value; break;
    case ICLR: iclr = value; break;
    case ICCR: iccr = value; break;
    case ICMR2: icmr2 = value; break;
    case ICLR2: iclr2 = value; break;
    // Pending, IRQ/FIQ pending and ICHP are views of the devices' state: the guest
    // cannot set or clear them.
    default: break;
    }
}

void Intc::set_source(unsigned source, bool active) {
    if (source >= source::count) return;
    // Source 40, for example, is bit 8 of the second word.
    const u32 bit = 1u << (source % 32);
    u32& word = pending[source / 32];
    word = active ? (word | bit) : (word & ~bit);
}

bool Intc::is_pending(unsigned source) const {
    if (source >= source::count) return false;
    return (pending[source / 32] >> (source % 32)) & 1;
}

namespace {

// The highest-priority active source of one kind (IRQ or FIQ), or none. With an empty
// priority table the lowest-numbered active source wins; with a programmed table only
// the sources it names can be reported.
struct PrioritySearch {
    const Intc& intc;
    bool want_fiq;

    bool qualifies(unsigned s) const {
        // The table's source field is six bits wide, so s is at most 63 and the bank at most 1.
        const unsigned bank = s / 32;
        const u32 bit = 1u << (s % 32);
        const u32 mask = bank == 0 ? intc.icmr : intc.icmr2;
        const u32 level = bank == 0 ? intc.iclr : intc.iclr2;
        const bool active = (mask & intc.pending[bank] & bit) != 0;
        const bool is_fiq = (level & bit) != 0;
        return active && is_fiq == want_fiq;
    }

    // Table order is the priority order: the first valid entry whose source qualifies wins,
    // whatever its number. On failure `found` is left untouched, so callers must test the result
    // before using it.
    bool find(unsigned& found) const {
        bool table_programmed = false;
        for (u32 entry : intc.ipr) {
            if (!(entry & Intc::priority_valid)) continue;
            table_programmed = true;
            const unsigned s = entry & source_field;
            if (qualifies(s)) {
                found = s;
                return true;
            }
        }
        if (table_programmed) return false;
        for (unsigned s = 0; s < source::count; ++s) {
            if (qualifies(s)) {
                found = s;
                return true;
            }
        }
        return false;
    }
};

}  // namespace

u32 Intc::ichp() const {
    unsigned s = 0;
    // The IRQ half sits in the upper 16 bits, the FIQ half in the lower. With source 26 active as
    // an IRQ and no FIQ the result is 0x801A003F. Both searches share s, which works because this
    // half is complete before the second search overwrites it.
    const u32 irq_half = PrioritySearch{*this, false}.find(s) ? (ichp_irq_valid | (u32{s} << 16)) : (ichp_none << 16);
    const u32 fiq_half = PrioritySearch{*this, true}.find(s) ? (ichp_fiq_valid | s) : ichp_none;
    return irq_half | fiq_half;
}

// Reports entries whether or not their source is pending or unmasked; a source named twice appears
// twice.
std::vector<u32> Intc::programmed_sources() const {
    std::vector<u32> sources;
    for (u32 entry : ipr) {
        if (entry & priority_valid) sources.push_back(entry & source_field);
    }
    return sources;
}

}  // namespace pxa270
