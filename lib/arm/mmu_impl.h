#pragma once
// The bus-generic bodies of arm/mmu.h that stay out of line. Included only by the one file
// that compiles them for the board's bus (quillan/processor.cpp) and by tests that run the
// processor on buses of their own; every other file calls the board's copy.
#include "arm/mmu.h"

namespace arm::detail {

template <class B>
[[gnu::noinline]] u32 walk_tables(Cpu& cpu, B& bus, u32 va, TlbEntry& slot) {
    cpu.forget_code_page();  // the slot about to be refilled may be the code page's
    const u32 first = bus.read32((cpu.ttb & 0xFFFFC000) | ((va >> 20) * 4));
    const u32 domain = (first >> 5) & 0xF;
    const u32 access = (cpu.domains >> (2 * domain)) & 3;
    const u32 domain_bits = domain << 4;
    u32 page = 0;
    u32 ap = 0;
    bool section = false;
    switch (first & 3) {
    case 0: return kFaultSectionTranslation;
    case 2:
        if (access == 0) return domain_bits | kFaultSectionDomain;
        page = (first & 0xFFF00000) | (va & 0xFFC00);
        ap = (first >> 10) & 3;
        section = true;
        break;
    default: {
        const bool coarse = (first & 3) == 1;
        const u32 second_address = coarse ? (first & 0xFFFFFC00) | (((va >> 12) & 0xFF) * 4)
                                          : (first & 0xFFFFF000) | (((va >> 10) & 0x3FF) * 4);
        if (access == 0) return domain_bits | kFaultPageDomain;
        const u32 second = bus.read32(second_address);
        switch (second & 3) {
        case 0: return domain_bits | kFaultPageTranslation;
        case 1:  // large page, 64 KiB, four subpages
            page = (second & 0xFFFF0000) | (va & 0xFC00);
            ap = (second >> (4 + 2 * ((va >> 14) & 3))) & 3;
            break;
        case 2:  // small page, 4 KiB, four subpages
            page = (second & 0xFFFFF000) | (va & 0xC00);
            ap = (second >> (4 + 2 * ((va >> 10) & 3))) & 3;
            break;
        default:
            if (coarse) {
                // XScale extended small page, 4 KiB with one AP for the whole page; bits 9-6
                // are the TEX/X cache attributes, which change nothing here. Linux maps every
                // vmalloc'd page (kernel stacks among them) this way.
                page = (second & 0xFFFFF000) | (va & 0xC00);
            } else {  // tiny page, 1 KiB
                page = second & 0xFFFFFC00;
            }
            ap = (second >> 4) & 3;
            break;
        }
        break;
    }
    }
    const bool manager = access == 3;
    cpu.tlb->note_filled((va >> 10) & (kTlbEntries - 1));
    slot.tag = va >> 10;
    slot.page = page;
    slot.ram_offset = ram_offset_of_page(page);
    slot.ap = u8(ap);
    slot.allowed = manager ? u8(0xF) : client_permissions(ap, cpu.control & kControlSystem, cpu.control & kControlRom);
    slot.domain = u8(domain);
    slot.manager = manager ? 1 : 0;
    slot.section = section ? 1 : 0;
    slot.ram_modes = slot.ram_offset == kNotRam ? 0 : ram_modes_of(slot.allowed);
    return 0;
}

}  // namespace arm::detail
