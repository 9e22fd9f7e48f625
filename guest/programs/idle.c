/* idle: a machine whose keyboard driver never runs. It samples the board
 * revision from the CPLD once, as boot code does (so the CPLD has been used),
 * then waits in idle mode for an interrupt that never comes: keys pressed
 * into the matrix are never scanned, and only the emulator's hold limit lets
 * them go. */
#include "console.h"
#include "irq.h"

int main(void) {
  console_init();
  console_printf("idle: board revision 0x%02x; the keyboard is never scanned\n",
                 reg_read16(CPLD_BASE, CPLD_MODEM_SCR) & 0xFF);
  for (;;) cpu_idle();
}
