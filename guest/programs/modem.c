/* modem: the board modem behind the CPLD's first 16 bytes, probed as the firmware does
 * when it sets the machine up: AT command lines out, answers read back by polling the
 * line status. Also the transmit-empty interrupt identification. */
#include "console.h"

#define ANSWER_WAIT 100000u

static u8 modem_read(u32 offset) { return (u8)reg_read16(CPLD_BASE, offset); }
static void modem_write(u32 offset, u8 value) { reg_write16(CPLD_BASE, offset, value); }

static void ask(const char *line) {
  for (const char *c = line; *c; ++c) modem_write(CPLD_MODEM_THR, (u8)*c);
  char answer[48];
  u32 length = 0;
  for (u32 tries = 0; tries < ANSWER_WAIT && !(modem_read(CPLD_MODEM_LSR) & 0x01); ++tries) {
  }
  while ((modem_read(CPLD_MODEM_LSR) & 0x01) && length < sizeof answer - 1) {
    char c = (char)modem_read(CPLD_MODEM_RBR);
    if (c != '\r' && c != '\n') answer[length++] = c;
  }
  answer[length] = '\0';
  console_puts("modem: ");
  for (const char *c = line; *c; ++c) {
    if (*c == '\r') console_puts("\\r");
    else console_putc(*c);
  }
  if (length == 0) console_puts(" -> no answer\n");
  else console_printf(" -> \"%s\"\n", answer);
}

int main(void) {
  console_init();
  console_puts("modem: start\n");
  modem_write(CPLD_MODEM_LCR, 0x83); /* divisor latch: 115200 */
  modem_write(CPLD_MODEM_RBR, 0x01);
  modem_write(CPLD_MODEM_IER, 0x00);
  modem_write(CPLD_MODEM_LCR, 0x03); /* 8N1 */
  modem_write(CPLD_MODEM_IIR, 0x01); /* FIFOs on */
  console_printf("modem: line status 0x%02x, modem status 0x%02x, interrupt id 0x%02x\n", modem_read(CPLD_MODEM_LSR),
                 modem_read(0x0C), modem_read(CPLD_MODEM_IIR));
  ask("AT\r");
  ask("ATE0V1\r");
  ask("ATI3\r");
  ask("ati0\r");
  ask("AT&F\r");
  ask("HELLO\r");
  modem_write(CPLD_MODEM_IER, 0x02); /* transmit-empty interrupts */
  u8 first = modem_read(CPLD_MODEM_IIR);
  u8 second = modem_read(CPLD_MODEM_IIR);
  console_printf("modem: transmit empty: interrupt id 0x%02x then 0x%02x\n", first, second);
  modem_write(CPLD_MODEM_IER, 0x00);
  console_puts("modem: done\n");
  return 0;
}
