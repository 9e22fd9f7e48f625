/* Polled output on the FFUART, 8N1, lines ending in a plain "\n". */
#include "bench.h"

#define FFUART_BASE 0x40100000u
#define UART_THR 0x00u
/* Shares its offset with UART_THR, as UART_DLH does with UART_IER; the DLAB bit in UART_LCR
   selects which register of each pair an access reaches. */
#define UART_DLL 0x00u
#define UART_IER 0x04u
#define UART_DLH 0x04u
#define UART_FCR 0x08u
#define UART_LCR 0x0Cu
#define UART_MCR 0x10u
#define UART_LSR 0x14u
#define UART_IER_UUE 0x40u       /* unit enable */
#define UART_LCR_DLAB 0x80u
#define UART_LCR_8N1 0x03u
#define UART_FCR_FIFOS_RESET 0x07u /* enable, reset receive and transmit */
#define UART_LSR_TDRQ 0x20u      /* room in the transmit FIFO */

static volatile u32 *uart_register(u32 offset) { return (volatile u32 *)(FFUART_BASE + offset); }

/* The divisor goes in while DLAB is set; clearing DLAB brings offset 0x04 back to UART_IER, so the
   final write enables the unit instead of changing the divisor. */
void uart_init(void) {
  *uart_register(UART_IER) = 0;
  *uart_register(UART_LCR) = UART_LCR_DLAB | UART_LCR_8N1;
  *uart_register(UART_DLL) = 8; /* 14.7456 MHz / (16 * 8) = 115200 baud */
  *uart_register(UART_DLH) = 0;
  *uart_register(UART_LCR) = UART_LCR_8N1;
  *uart_register(UART_FCR) = UART_FCR_FIFOS_RESET;
  *uart_register(UART_MCR) = 0;
  *uart_register(UART_IER) = UART_IER_UUE;
}

static void uart_putc(char c) {
  /* Spins without a timeout until the FIFO has room, so output is never dropped. */
  while (!(*uart_register(UART_LSR) & UART_LSR_TDRQ)) {
  }
  *uart_register(UART_THR) = (u8)c;
}

void uart_puts(const char *text) {
  while (*text) uart_putc(*text++);
}

void uart_hex(u32 value) {
  for (int shift = 28; shift >= 0; shift -= 4) uart_putc("0123456789abcdef"[(value >> shift) & 0xFu]);
}

void uart_dec(u32 value) {
  /* Ten digits hold the largest u32, 4294967295. */
  char digits[10];
  int count = 0;
  /* Runs at least once, so zero prints "0"; digits are stored lowest first, 120 as 0, 2, 1, and
     sent backwards. */
  do {
    digits[count++] = (char)('0' + value % 10u);
    value /= 10u;
  } while (value != 0);
  while (count > 0) uart_putc(digits[--count]);
}
