#include "irq.h"

#include "console.h"

#define SOURCE_COUNT 40u
#define SECTION_SHIFT 20u
/* Section descriptor: type 2, domain 0, AP = 3 (read and write for every
 * mode). Bit 4 stays clear: other ARMv5 cores want it set, but on the XScale
 * it is the implementation-defined bit that must be 0. RAM is marked
 * cacheable and bufferable, devices not. */
#define SECTION_DEVICE 0x00000C02u
#define SECTION_MEMORY 0x00000C0Eu
#define HIGH_VECTORS 0xFFFF0000u
#define CONTROL_MMU 0x00000001u
#define CONTROL_HIGH_VECTORS 0x00002000u
#define DOMAIN0_CLIENT 0x00000001u

extern const u32 exception_vectors[16]; /* 8 branches and 8 handler addresses */
extern u8 __vector_page_phys[];         /* RAM behind 0xFFFF0000, from the linker script */
extern u8 __vector_section_phys[];      /* the 1 MiB section holding it */

void mmu_enable(u32 *table, u32 domains, u32 control_bits); /* in crt0.S */

static u32 page_table[4096] __attribute__((aligned(16384)));
static irq_handler handlers[SOURCE_COUNT];
volatile u32 irq_unclaimed;

static int is_ram_section(u32 section) { return section >= 0xA00u && section <= 0xA3Fu; }

static void build_flat_map(void) {
  for (u32 section = 0; section < 4096; ++section) {
    u32 attributes = is_ram_section(section) ? SECTION_MEMORY : SECTION_DEVICE;
    page_table[section] = (section << SECTION_SHIFT) | attributes;
  }
  page_table[HIGH_VECTORS >> SECTION_SHIFT] = (u32)__vector_section_phys | SECTION_MEMORY;
}

static void install_vectors(void) {
  volatile u32 *page = (volatile u32 *)__vector_page_phys;
  for (u32 i = 0; i < 16; ++i) page[i] = exception_vectors[i];
}

void irq_init(void) {
  irq_disable();
  reg_write(INTC_BASE, ICMR, 0);
  reg_write(INTC_BASE, ICMR2, 0);
  reg_write(INTC_BASE, ICLR, 0);
  reg_write(INTC_BASE, ICLR2, 0);
  reg_write(INTC_BASE, ICCR, 1); /* only unmasked sources wake the core from idle */
  irq_set_priorities(0, 0);
  for (u32 i = 0; i < SOURCE_COUNT; ++i) handlers[i] = 0;
  build_flat_map();
  install_vectors();
  mmu_enable(page_table, DOMAIN0_CLIENT, CONTROL_MMU | CONTROL_HIGH_VECTORS);
}

void irq_attach(u32 source, irq_handler handler) {
  if (source < SOURCE_COUNT) handlers[source] = handler;
}

void irq_unmask(u32 source, int enable) {
  if (source >= SOURCE_COUNT) return;
  u32 offset = source < 32 ? ICMR : ICMR2;
  u32 bit = 1u << (source % 32);
  u32 mask = reg_read(INTC_BASE, offset);
  reg_write(INTC_BASE, offset, enable ? mask | bit : mask & ~bit);
}

static u32 ipr_offset(u32 index) { return index < 32 ? IPR0 + 4 * index : IPR32 + 4 * (index - 32); }

void irq_set_priorities(const u8 *sources, u32 count) {
  for (u32 i = 0; i < SOURCE_COUNT; ++i)
    reg_write(INTC_BASE, ipr_offset(i), i < count ? IPR_VALID | sources[i] : 0);
}

/* The highest-priority pending IRQ: ICHP when it names one; otherwise the
 * lowest pending bit, because a programmed priority table hides sources it
 * does not list while they still assert the IRQ line. Returns -1 when idle. */
static int next_source(void) {
  u32 highest = reg_read(INTC_BASE, ICHP);
  if (highest & ICHP_IRQ_VALID) return (int)ICHP_IRQ_SOURCE(highest);
  u32 low = reg_read(INTC_BASE, ICIP);
  u32 high = reg_read(INTC_BASE, ICIP2);
  for (u32 source = 0; source < SOURCE_COUNT; ++source) {
    u32 word = source < 32 ? low : high;
    if (word & (1u << (source % 32))) return (int)source;
  }
  return -1;
}

/* Called from the IRQ vector with IRQs masked. */
void irq_dispatch(void) {
  for (;;) {
    int source = next_source();
    if (source < 0) return;
    if (handlers[source]) {
      handlers[source]((u32)source);
    } else {
      /* Nobody claims it: mask it, or it would fire forever. */
      irq_unmask((u32)source, 0);
      irq_unclaimed++;
    }
  }
}

static const char *const exception_names[8] = {
    "reset", "undefined instruction", "software interrupt", "prefetch abort",
    "data abort", "reserved", "IRQ", "FIQ",
};

/* Called from the vectors of exceptions these programs never expect. */
void unexpected_exception(u32 kind, u32 return_address) {
  console_printf("guest: unexpected %s, return address 0x%08x\n", exception_names[kind & 7], return_address);
  halt();
}

void irq_wait_for_count(volatile u32 *counter, u32 target) {
  for (;;) {
    irq_disable();
    if (*counter >= target) break;
    cpu_idle();
    irq_enable(); /* the pending interrupt is taken here */
  }
  irq_enable();
}
