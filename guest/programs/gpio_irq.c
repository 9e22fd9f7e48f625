/* gpio_irq: GPIO edge interrupts from three board signals.
 *
 * 1. GPIO 103, the CPLD shift chain's output: a 1 clocked into the chain
 *    reaches the output 256 clocks later (rising edge), a 0 after it as well
 *    (falling edge).
 * 2. GPIO 16, the modem's interrupt request: a command line makes the modem
 *    queue its answer (rising edge); reading the answer out drops it again.
 * 3. GPIO 22, the 1-Wire line: driving it low is a falling edge; after a reset
 *    pulse the EEPROM's presence pulse holds the line low for a while before
 *    it rises.
 * Every edge is taken by the interrupt handler (sources 8, 9, 10), which
 * clears GEDR and logs the pin with its level; the main program reports. */
#include "console.h"
#include "irq.h"

#define MAX_EVENTS 16u
#define ONEWIRE_RESET_COUNTS 1900u /* 585 us: inside the 431-738 us reset window */

struct edge {
  u32 pin;
  u32 level;
  u32 time; /* OSCR when handled */
};

static volatile struct edge events[MAX_EVENTS];
static volatile u32 event_count;
static u32 events_reported;

static const u32 gedr_offsets[4] = {GEDR0, GEDR0 + 4, GEDR0 + 8, GEDR3};
static const u32 gplr_offsets[4] = {GPLR0, GPLR0 + 4, GPLR0 + 8, GPLR3};

static void on_gpio_edge(u32 source) {
  (void)source;
  u32 now = reg_read(OST_BASE, OSCR0);
  for (u32 bank = 0; bank < 4; ++bank) {
    u32 edges = reg_read(GPIO_BASE, gedr_offsets[bank]);
    if (!edges) continue;
    reg_write(GPIO_BASE, gedr_offsets[bank], edges);
    u32 levels = reg_read(GPIO_BASE, gplr_offsets[bank]);
    for (u32 bit = 0; bit < 32; ++bit) {
      if (!(edges & (1u << bit)) || event_count >= MAX_EVENTS) continue;
      volatile struct edge *event = &events[event_count++];
      event->pin = 32 * bank + bit;
      event->level = (levels >> bit) & 1u;
      event->time = now;
    }
  }
}

static void arm_edges(u32 pin, int rising, int falling) {
  u32 bit = gpio_bit(pin);
  u32 grer = reg_read(GPIO_BASE, gpio_bank_reg(GRER0, pin));
  u32 gfer = reg_read(GPIO_BASE, gpio_bank_reg(GFER0, pin));
  reg_write(GPIO_BASE, gpio_bank_reg(GRER0, pin), rising ? grer | bit : grer & ~bit);
  reg_write(GPIO_BASE, gpio_bank_reg(GFER0, pin), falling ? gfer | bit : gfer & ~bit);
}

/* Prints the edges logged since the last call. */
static void report_events(void) {
  irq_disable();
  u32 count = event_count;
  irq_enable();
  for (; events_reported < count; ++events_reported)
    console_printf("gpio_irq: edge on GPIO %u, now %s\n", events[events_reported].pin,
                   events[events_reported].level ? "high" : "low");
}

static void shift_clock(u32 bit) {
  u16 data = bit ? CPLD_SHIFT_DATA : 0;
  reg_write16(CPLD_BASE, CPLD_SHIFT, data);
  reg_write16(CPLD_BASE, CPLD_SHIFT, data | CPLD_SHIFT_CLOCK);
}

/* Clocks `bit` into the chain until an edge arrives; returns the clocks used. */
static u32 clock_until_edge(u32 bit, u32 limit) {
  u32 before = event_count;
  for (u32 clocks = 1; clocks <= limit; ++clocks) {
    shift_clock(bit);
    if (event_count != before) return clocks; /* the IRQ is taken right after the write */
  }
  return 0;
}

static void shift_chain_edges(void) {
  arm_edges(GPIO_SHIFT_OUT, 1, 1);
  reg_write16(CPLD_BASE, CPLD_SHIFT, 0);
  u32 rise = clock_until_edge(1, 300);
  console_printf("gpio_irq: shift chain: GPIO 103 changed after %u clocks of 1\n", rise);
  u32 fall = clock_until_edge(0, 300);
  console_printf("gpio_irq: shift chain: GPIO 103 changed after %u clocks of 0\n", fall);
  report_events();
  arm_edges(GPIO_SHIFT_OUT, 0, 0);
}

static void modem_edges(void) {
  arm_edges(GPIO_MODEM_IRQ, 1, 1);
  reg_write16(CPLD_BASE, CPLD_MODEM_LCR, 0x03);
  reg_write16(CPLD_BASE, CPLD_MODEM_IER, 0x01); /* received data interrupt */
  const char *command = "AT\r";
  for (const char *c = command; *c; ++c) reg_write16(CPLD_BASE, CPLD_MODEM_THR, (u8)*c);
  report_events();

  char answer[32];
  u32 length = 0;
  while ((reg_read16(CPLD_BASE, CPLD_MODEM_LSR) & 0x01) && length < sizeof answer - 1) {
    char c = (char)reg_read16(CPLD_BASE, CPLD_MODEM_RBR);
    if (c != '\r' && c != '\n') answer[length++] = c;
  }
  answer[length] = '\0';
  console_printf("gpio_irq: modem answered \"%s\"\n", answer);
  report_events();
  reg_write16(CPLD_BASE, CPLD_MODEM_IER, 0);
  arm_edges(GPIO_MODEM_IRQ, 0, 0);
}

static void onewire_edges(void) {
  u32 bit = gpio_bit(GPIO_ONEWIRE);
  arm_edges(GPIO_ONEWIRE, 1, 1);
  /* Drive low: latch 0, then make the pin an output. */
  reg_write(GPIO_BASE, gpio_bank_reg(GPCR0, GPIO_ONEWIRE), bit);
  u32 start = reg_read(OST_BASE, OSCR0);
  reg_write(GPIO_BASE, gpio_bank_reg(GPDR0, GPIO_ONEWIRE),
            reg_read(GPIO_BASE, gpio_bank_reg(GPDR0, GPIO_ONEWIRE)) | bit);
  while (reg_read(OST_BASE, OSCR0) - start < ONEWIRE_RESET_COUNTS) {
  }
  /* Release: back to an input; the line's pull-up and the EEPROM decide. */
  u32 before = event_count;
  u32 released = reg_read(OST_BASE, OSCR0); /* read first: the edge may interrupt right after the write */
  reg_write(GPIO_BASE, gpio_bank_reg(GPDR0, GPIO_ONEWIRE),
            reg_read(GPIO_BASE, gpio_bank_reg(GPDR0, GPIO_ONEWIRE)) & ~bit);
  while (event_count == before && reg_read(OST_BASE, OSCR0) - released < 3250) {
  }
  int held = event_count != before ? (int)(events[before].time - released) : 0;
  report_events();
  /* Without a part on the bus the line rises as soon as it is released; the
   * EEPROM's presence pulse keeps it low for about 600 counts (185 us). */
  console_printf("gpio_irq: 1-Wire presence pulse: %s\n", held >= 300 ? "yes" : "no");
  arm_edges(GPIO_ONEWIRE, 0, 0);
}

int main(void) {
  console_init();
  console_puts("gpio_irq: start\n");
  irq_init();
  irq_attach(IRQ_GPIO0, on_gpio_edge);
  irq_attach(IRQ_GPIO1, on_gpio_edge);
  irq_attach(IRQ_GPIO_X, on_gpio_edge);
  for (u32 bank = 0; bank < 4; ++bank) reg_write(GPIO_BASE, gedr_offsets[bank], 0xFFFFFFFFu);
  irq_unmask(IRQ_GPIO0, 1);
  irq_unmask(IRQ_GPIO1, 1);
  irq_unmask(IRQ_GPIO_X, 1);
  irq_enable();

  shift_chain_edges();
  modem_edges();
  onewire_edges();

  irq_disable();
  console_printf("gpio_irq: %u edges in all\n", event_count);
  console_puts("gpio_irq: done\n");
  return 0;
}
