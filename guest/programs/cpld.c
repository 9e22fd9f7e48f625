/* cpld: the board CPLD's 16-bit registers as the boot code uses them: the
 * plain register file, the board revision sample, the keyboard scan
 * register, the modem behind the first 16 bytes and the 256-stage shift chain
 * whose output is GPIO 103. Polled; no interrupts. */
#include "console.h"

#define CHAIN_LIMIT 1024u

static u16 cpld_read(u32 offset) { return reg_read16(CPLD_BASE, offset); }
static void cpld_write(u32 offset, u16 value) { reg_write16(CPLD_BASE, offset, value); }

static void register_file(void) {
  static const struct {
    u16 offset;
    u16 value;
  } cases[] = {{0x020, 0x1234}, {0x040, 0xBEEF}, {0x100, 0x00FF}, {0x1FE, 0x8001}};
  u32 good = 0;
  for (u32 i = 0; i < sizeof cases / sizeof cases[0]; ++i) cpld_write(cases[i].offset, cases[i].value);
  for (u32 i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    u16 value = cpld_read(cases[i].offset);
    console_printf("cpld: register 0x%03x wrote 0x%04x read 0x%04x\n", cases[i].offset, cases[i].value, value);
    good += value == cases[i].value;
  }
  console_printf("cpld: register file %s\n", good == sizeof cases / sizeof cases[0] ? "ok" : "FAILED");
  console_printf("cpld: board revision register 0x0e reads 0x%04x\n", cpld_read(CPLD_MODEM_SCR));
}

static void keyboard(void) {
  console_puts("cpld: keyboard rows");
  for (u16 row = 0; row < 12; ++row) {
    cpld_write(CPLD_KEYSCAN, row);
    console_printf(" %02x", cpld_read(CPLD_KEYSCAN) & 0xFF);
  }
  cpld_write(CPLD_KEYSCAN, 12); /* deselect every row */
  console_puts("\n");
}

static void modem(void) {
  cpld_write(CPLD_MODEM_LCR, 0x03);
  for (const char *c = "ATI3\r"; *c; ++c) cpld_write(CPLD_MODEM_THR, (u8)*c);
  char answer[32];
  u32 length = 0;
  while ((cpld_read(CPLD_MODEM_LSR) & 0x01) && length < sizeof answer - 1) {
    char c = (char)cpld_read(CPLD_MODEM_RBR);
    if (c != '\r' && c != '\n') answer[length++] = c;
  }
  answer[length] = '\0';
  console_printf("cpld: modem answers ATI3 with \"%s\"\n", answer);
}

static u32 chain_output(void) { return (reg_read(GPIO_BASE, GPLR3) >> (GPIO_SHIFT_OUT % 32)) & 1u; }

/* One rising edge of the chain clock with `bit` on the data line; returns
 * the chain's output after the edge. */
static u32 shift(u32 bit) {
  u16 data = bit ? CPLD_SHIFT_DATA : 0;
  cpld_write(CPLD_SHIFT, data);
  cpld_write(CPLD_SHIFT, data | CPLD_SHIFT_CLOCK);
  return chain_output();
}

static void shift_chain(void) {
  for (u32 i = 0; i < CHAIN_LIMIT; ++i) shift(0); /* flush whatever it held */
  if (chain_output()) {
    console_puts("cpld: shift chain output stuck high\n");
    return;
  }
  /* A single 1 followed by 0s: the clocks until it shows are the length. */
  u32 length = 0;
  for (u32 clocks = 1; clocks <= CHAIN_LIMIT && !length; ++clocks) {
    if (shift(clocks == 1)) length = clocks;
  }
  if (!length) {
    console_printf("cpld: shift chain: no response within %u clocks\n", CHAIN_LIMIT);
    return;
  }
  console_printf("cpld: shift chain length %u stages\n", length);

  /* A byte sent in, least significant bit first, comes back out intact. */
  const u32 pattern = 0xA5;
  u32 echoed = 0;
  for (u32 i = 0; i < length - 1; ++i) shift(i < 8 ? (pattern >> i) & 1u : 0);
  for (u32 i = 0; i < 8; ++i) echoed |= shift(0) << i;
  console_printf("cpld: pattern 0x%02x came back as 0x%02x\n", pattern, echoed);
}

int main(void) {
  console_init();
  console_puts("cpld: start\n");
  register_file();
  keyboard();
  modem();
  shift_chain();
  console_puts("cpld: done\n");
  return 0;
}
