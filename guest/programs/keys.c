/* keys: the keyboard driver's side of a key press. The key pin (GPIO 11)
 * falls when a key goes down; the handler counts the edge, and the program
 * then scans the twelve rows through the CPLD every millisecond for as long
 * as a key is held or the pin is low, printing every key that goes down or
 * comes up. Escape ends it once every key is up. */
#include "console.h"
#include "irq.h"
#include "keyboard.h"

#define ESCAPE 0x1Bu
#define SCAN_PERIOD (OST_HZ / 1000u) /* 1 ms */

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
static void print_keys(const u8 which[KEY_ROWS], const char *what) {
  for (u32 row = 0; row < KEY_ROWS; ++row) {
    for (u32 column = 0; column < 8; ++column) {
      if (which[row] & (1u << column)) print_key(key_at(row, column), what);
    }
  }
}

/* Reports changes between two scans, releases first (one scan can see the
 * last key come up and the next go down); returns whether any key is down. */
static int report_changes(const u8 before[KEY_ROWS], const u8 now[KEY_ROWS], int *escape_seen) {
  u8 released[KEY_ROWS], pressed[KEY_ROWS];
  int any_down = 0;
  for (u32 row = 0; row < KEY_ROWS; ++row) {
    released[row] = before[row] & (u8)~now[row];
    pressed[row] = now[row] & (u8)~before[row];
    any_down |= now[row] != 0;
    for (u32 column = 0; column < 8; ++column) {
      if ((now[row] & (1u << column)) && key_at(row, column) == ESCAPE) *escape_seen = 1;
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

  u8 held[KEY_ROWS] = {0};
  u32 handled_edges = 0;
  int escape_seen = 0;
  while (!escape_seen) {
    wait_for_key_pin(handled_edges);
    handled_edges = pin_edges; /* edges during the scans below wake the next round */
    int any_down;
    do {
      u8 now[KEY_ROWS];
      keyboard_scan(now);
      any_down = report_changes(held, now, &escape_seen);
      for (u32 row = 0; row < KEY_ROWS; ++row) held[row] = now[row];
      wait_scan_period();
    } while (any_down || key_pin_low());
  }
  irq_disable();
  console_printf("keys: %u key pin edges\n", pin_edges);
  console_puts("keys: done\n");
  return 0;
}
