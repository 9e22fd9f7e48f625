/* timer_irq: OS timer match interrupts through the interrupt controller.
 *
 * 1. A 10 ms periodic tick on match 0, reprogrammed by its handler, five times.
 * 2. Matches 0 and 1 set to the same count, so both fire together; the
 *    priority table decides which handler runs first (ICHP), in both orders.
 * 3. A match (source 28) left out of a programmed priority table: it still
 *    drives the IRQ line but ICHP never names it, so the dispatcher finds it
 *    in ICIP. */
#include "console.h"
#include "irq.h"

#define TICK_COUNTS (OST_HZ / 100u) /* 10 ms */
#define PERIODIC_TICKS 5u

static volatile u32 ticks;
static volatile u32 fired;       /* match interrupts taken in the current step */
static volatile u32 order[4];    /* their sources, in the order handled */
static volatile u32 first_ichp;  /* ICHP as the first handler of a step saw it */

static void on_tick(u32 source) {
  reg_write(OST_BASE, OSSR, 1u << (source - IRQ_OST0));
  ticks++;
  if (ticks >= PERIODIC_TICKS) return;
  /* Step the match by one period; if the handler ran so late that the count
   * has already passed it, restart from now rather than wait for a wrap. */
  u32 next = reg_read(OST_BASE, OSMR0) + TICK_COUNTS;
  if ((int)(next - reg_read(OST_BASE, OSCR0)) <= 0) next = reg_read(OST_BASE, OSCR0) + TICK_COUNTS;
  reg_write(OST_BASE, OSMR0, next);
}

static void on_match(u32 source) {
  if (fired == 0) first_ichp = reg_read(INTC_BASE, ICHP);
  reg_write(OST_BASE, OSSR, 1u << (source - IRQ_OST0));
  if (fired < 4) order[fired] = source;
  fired++;
}

static void periodic_tick(void) {
  irq_attach(IRQ_OST0, on_tick);
  reg_write(OST_BASE, OSSR, 0xF);
  reg_write(OST_BASE, OSMR0, reg_read(OST_BASE, OSCR0) + TICK_COUNTS);
  reg_write(OST_BASE, OIER, 1u << 0);
  irq_unmask(IRQ_OST0, 1);
  u32 start = reg_read(OST_BASE, OSCR0);
  for (u32 n = 1; n <= PERIODIC_TICKS; ++n) {
    irq_wait_for_count(&ticks, n);
    console_printf("timer_irq: tick %u\n", n);
  }
  u32 elapsed = reg_read(OST_BASE, OSCR0) - start;
  console_printf("timer_irq: %u ticks took at least %u ms: %s\n", PERIODIC_TICKS, (PERIODIC_TICKS - 1) * 10,
                 elapsed >= (PERIODIC_TICKS - 1) * TICK_COUNTS ? "yes" : "no");
  reg_write(OST_BASE, OIER, 0);
  irq_unmask(IRQ_OST0, 0);
}

/* Arms the given matches (bit i = match i) at one count and waits for them. */
static void fire_together(u32 matches, u32 expected) {
  fired = 0;
  reg_write(OST_BASE, OSSR, 0xF);
  u32 when = reg_read(OST_BASE, OSCR0) + 2 * TICK_COUNTS;
  for (u32 i = 0; i < 4; ++i) {
    if (matches & (1u << i)) reg_write(OST_BASE, OSMR0 + 4 * i, when);
  }
  reg_write(OST_BASE, OIER, matches);
  irq_wait_for_count(&fired, expected);
  reg_write(OST_BASE, OIER, 0);
}

static void print_order(const char *label) {
  console_printf("timer_irq: %s: ICHP 0x%08x, handled", label, first_ichp);
  for (u32 i = 0; i < fired && i < 4; ++i) console_printf(" %u", order[i]);
  console_puts("\n");
}

static void priority_order(void) {
  for (u32 source = IRQ_OST0; source <= IRQ_OST3; ++source) {
    irq_attach(source, on_match);
    irq_unmask(source, 1);
  }

  static const u8 one_first[] = {IRQ_OST1, IRQ_OST0};
  irq_set_priorities(one_first, 2);
  fire_together(0x3, 2);
  print_order("match 1 above match 0");

  static const u8 zero_first[] = {IRQ_OST0, IRQ_OST1};
  irq_set_priorities(zero_first, 2);
  fire_together(0x3, 2);
  print_order("match 0 above match 1");

  static const u8 only_zero[] = {IRQ_OST0};
  irq_set_priorities(only_zero, 1);
  fire_together(0x4, 1);
  print_order("match 2 outside the table");
  console_printf("timer_irq: IRQ line asserted with ICHP empty: %s\n",
                 first_ichp == 0x003F003Fu ? "yes" : "no");
}

int main(void) {
  console_init();
  console_puts("timer_irq: start\n");
  irq_init();
  periodic_tick();
  priority_order();
  console_printf("timer_irq: unclaimed interrupts %u\n", irq_unclaimed);
  console_puts("timer_irq: done\n");
  return 0;
}
