/* A flat (identity) section map, as a boot loader sets up before it hands
 * over: RAM cacheable and bufferable, everything else uncached device space,
 * domain 0 as client with full access. Then the MMU, the caches and branch
 * prediction go on, so every fetch and data access is translated. */
#include "bench.h"

#define SECTION_SHIFT 20u
/* Section descriptor: type 2, domain 0, AP = 3. Bit 4 stays clear: on the
 * XScale it is an implementation-defined bit that must be 0. */
#define SECTION_DEVICE 0x00000C02u
#define SECTION_MEMORY 0x00000C0Eu
#define DOMAIN0_CLIENT 0x00000001u
#define CONTROL_MMU 0x00000001u
#define CONTROL_DCACHE 0x00000004u
#define CONTROL_BRANCH_TARGET 0x00000800u
#define CONTROL_ICACHE 0x00001000u

void mmu_enable(u32 *table, u32 domains, u32 control_bits); /* start.S */

static u32 page_table[4096] __attribute__((aligned(16384)));

static int is_ram_section(u32 section) { return section >= 0xA00u && section <= 0xA3Fu; }

void mmu_flat_map_on(void) {
  for (u32 section = 0; section < 4096; ++section) {
    u32 attributes = is_ram_section(section) ? SECTION_MEMORY : SECTION_DEVICE;
    page_table[section] = (section << SECTION_SHIFT) | attributes;
  }
  mmu_enable(page_table, DOMAIN0_CLIENT,
             CONTROL_MMU | CONTROL_DCACHE | CONTROL_BRANCH_TARGET | CONTROL_ICACHE);
}
