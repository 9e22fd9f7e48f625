/* keys: the keyboard driver's side of a key press. The key pin (GPIO 11)
 * falls when a key goes down; the handler counts the edge, and the program
 * then scans the twelve rows through the CPLD every millisecond for as long
 * as a key is held or the pin is low, printing every key that goes down or
 * comes up. Escape ends it once every key is up. */
#include "console.h"
#include "irq.h"

#define ROWS 12u
#define ESCAPE 0x1Bu
#define SCAN_PERIOD (OST_HZ / 1000u) /* 1 ms */

/* The key each row and column position holds. Scan row r shows the bits of
 * map row r ^ 1 (the rows are wired in swapped pairs). */
static const u8 key_map[ROWS][8] = {
    {0x00, 0x00, 0x72, 0x5A, 0x31, 0x51, 0x00, 0x00}, {0x70, 0x00, 0x00, 0x71, 0x1B, 0xA1, 0xA0, 0xA2},
    {0x20, 0x00, 0x00, 0x43, 0x33, 0x45, 0x53, 0x00}, {0x00, 0x00, 0x00, 0x58, 0x32, 0x57, 0x41, 0x71},
    {0x00, 0x00, 0x00, 0x42, 0x35, 0x54, 0x46, 0x00}, {0x09, 0x00, 0x00, 0x56, 0x34, 0x52, 0x44, 0x00},
    {0x2E, 0x25, 0xDB, 0x4D, 0x37, 0x55, 0x48, 0x00}, {0xC0, 0x00, 0x00, 0x4E, 0x36, 0x59, 0x47, 0x00},
    {0x00, 0x27, 0xDC, 0xBE, 0x39, 0x4F, 0x4B, 0x00}, {0x00, 0x28, 0xDD, 0xBC, 0x38, 0x49, 0x4A, 0x00},
    {0x00, 0x08, 0x0D, 0xA5, 0xBD, 0xBB, 0xBA, 0x00}, {0xA4, 0x26, 0xDE, 0xBF, 0x30, 0x50, 0x4C, 0x00},
};

static const struct {
  u8 code;
  const char *name;
} key_names[] = {
    {0x08, "Backspace"}, {0x09, "Tab"},         {0x0D, "Enter"},      {0x1B, "Escape"},     {0x20, "Space"},
    {0x25, "Left"},      {0x26, "Up"},          {0x27, "Right"},      {0x28, "Down"},       {0x2E, "Delete"},
    {0x70, "F1"},        {0x71, "F2"},          {0x72, "F3"},         {0xA0, "left Shift"}, {0xA1, "right Shift"},
    {0xA2, "left Ctrl"}, {0xA4, "left Alt"},    {0xA5, "right Alt"},  {0xBA, ";"},          {0xBB, "="},
    {0xBC, ","},         {0xBD, "-"},           {0xBE, "."},          {0xBF, "/"},          {0xC0, "`"},
    {0xDB, "["},         {0xDC, "\\"},          {0xDD, "]"},          {0xDE, "'"},
};

static volatile u32 pin_edges;

static void on_gpio_edge(u32 source) {
  (void)source;
  u32 edges = reg_read(GPIO_BASE, GEDR0);
  reg_write(GPIO_BASE, GEDR0, edges);
  if (edges & gpio_bit(GPIO_KEY)) pin_edges++;
  /* Edges on other banks are not ours; clear them so they cannot repeat. */
  reg_write(GPIO_BASE, GEDR0 + 4, 0xFFFFFFFFu);
  reg_write(GPIO_BASE, GEDR0 + 8, 0xFFFFFFFFu);
  reg_write(GPIO_BASE, GEDR3, 0xFFFFFFFFu);
}

static void print_key(u8 code, const char *what) {
  const char *name = 0;
  for (u32 i = 0; i < sizeof key_names / sizeof key_names[0]; ++i) {
    if (key_names[i].code == code) name = key_names[i].name;
  }
  if (name) console_printf("keys: %s %s (0x%02x)\n", name, what, code);
  else console_printf("keys: %c %s (0x%02x)\n", code, what, code);
}

static void scan(u8 rows[ROWS]) {
  for (u32 row = 0; row < ROWS; ++row) {
    reg_write16(CPLD_BASE, CPLD_KEYSCAN, (u16)row);
    rows[row] = (u8)reg_read16(CPLD_BASE, CPLD_KEYSCAN);
  }
  reg_write16(CPLD_BASE, CPLD_KEYSCAN, ROWS); /* deselect */
}

static int key_pin_low(void) { return !(reg_read(GPIO_BASE, GPLR0) & gpio_bit(GPIO_KEY)); }

static void wait_scan_period(void) {
  u32 start = reg_read(OST_BASE, OSCR0);
  while (reg_read(OST_BASE, OSCR0) - start < SCAN_PERIOD) {
  }
}

/* Sleeps until the key pin has fallen since `handled` edges were seen, or is
 * low already (a key pressed before the edge detection was armed). */
static void wait_for_key_pin(u32 handled) {
  for (;;) {
    irq_disable();
    if (pin_edges != handled || key_pin_low()) break;
    cpu_idle();
    irq_enable();
  }
  irq_enable();
}

/* Prints the keys whose bit is set in `which`, row by row, as `what`. */
static void print_keys(const u8 which[ROWS], const char *what) {
  for (u32 row = 0; row < ROWS; ++row) {
    for (u32 column = 0; column < 8; ++column) {
      if (which[row] & (1u << column)) print_key(key_map[row ^ 1u][column], what);
    }
  }
}

/* Reports changes between two scans, releases first (one scan can see the
 * last key come up and the next go down); returns whether any key is down. */
static int report_changes(const u8 before[ROWS], const u8 now[ROWS], int *escape_seen) {
  u8 released[ROWS], pressed[ROWS];
  int any_down = 0;
  for (u32 row = 0; row < ROWS; ++row) {
    released[row] = before[row] & (u8)~now[row];
    pressed[row] = now[row] & (u8)~before[row];
    any_down |= now[row] != 0;
    for (u32 column = 0; column < 8; ++column) {
      if ((now[row] & (1u << column)) && key_map[row ^ 1u][column] == ESCAPE) *escape_seen = 1;
    }
  }
  print_keys(released, "up");
  print_keys(pressed, "down");
  return any_down;
}

int main(void) {
  console_init();
  console_puts("keys: start\n");
  irq_init();
  irq_attach(IRQ_GPIO_X, on_gpio_edge);
  reg_write(GPIO_BASE, GEDR0, 0xFFFFFFFFu);
  reg_write(GPIO_BASE, GFER0, reg_read(GPIO_BASE, GFER0) | gpio_bit(GPIO_KEY));
  irq_unmask(IRQ_GPIO_X, 1);
  irq_enable();
  console_printf("keys: key pin %s; press keys, Escape ends\n", key_pin_low() ? "low" : "high");

  u8 held[ROWS] = {0};
  u32 handled_edges = 0;
  int escape_seen = 0;
  while (!escape_seen) {
    wait_for_key_pin(handled_edges);
    handled_edges = pin_edges; /* edges during the scans below wake the next round */
    int any_down;
    do {
      u8 now[ROWS];
      scan(now);
      any_down = report_changes(held, now, &escape_seen);
      for (u32 row = 0; row < ROWS; ++row) held[row] = now[row];
      wait_scan_period();
    } while (any_down || key_pin_low());
  }
  irq_disable();
  console_printf("keys: %u key pin edges\n", pin_edges);
  console_puts("keys: done\n");
  return 0;
}
