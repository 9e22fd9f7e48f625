/*
 * Drives the FFUART by polling its line status: output waits for room in the transmitter, while
 * input returns at once. Formatted text goes out through console_putc one character at a time,
 * with no buffer beyond a number's digits. console_init has to run first, since it sets the baud
 * rate and enables the unit.
 */
#include "console.h"

#include <stdarg.h>

void console_init(void) {
  reg_write(FFUART_BASE, UART_IER, 0);
  /* While DLAB is set, offsets 0 and 4 reach the divisor and not the data and interrupt registers,
     so it is cleared again before those are used. */
  reg_write(FFUART_BASE, UART_LCR, UART_LCR_DLAB | UART_LCR_8N1);
  reg_write(FFUART_BASE, UART_DLL, 8); /* 14.7456 MHz / (16 * 8) = 115200 baud */
  reg_write(FFUART_BASE, UART_DLH, 0);
  reg_write(FFUART_BASE, UART_LCR, UART_LCR_8N1);
  reg_write(FFUART_BASE, UART_FCR, UART_FCR_TRFIFOE | UART_FCR_RESETRF | UART_FCR_RESETTF);
  reg_write(FFUART_BASE, UART_MCR, 0);
  reg_write(FFUART_BASE, UART_IER, UART_IER_UUE);
}

void console_putc(char c) {
  while (!(reg_read(FFUART_BASE, UART_LSR) & UART_LSR_TDRQ)) {
  }
  reg_write(FFUART_BASE, UART_THR, (u8)c);
}

void console_puts(const char *text) {
  while (*text) console_putc(*text++);
}

int console_try_getc(void) {
  if (!(reg_read(FFUART_BASE, UART_LSR) & UART_LSR_DR)) return -1;
  return (int)(reg_read(FFUART_BASE, UART_RBR) & 0xFF);
}

/* Digits are produced lowest first and printed backwards. The sign goes before zero padding but
   after spaces: -42 prints as -0042 for %05d, and as two spaces and -42 for %5d. */
static void put_number(u32 value, unsigned base, int width, char pad, int negative) {
  char digits[12];
  int count = 0;
  do {
    u32 digit = value % base;
    digits[count++] = (char)(digit < 10 ? '0' + digit : 'a' + digit - 10);
    value /= base;
  } while (value != 0);
  if (negative) {
    if (pad == '0') console_putc('-');
    width--;
  }
  for (int i = count; i < width; ++i) console_putc(pad);
  if (negative && pad != '0') console_putc('-');
  while (count > 0) console_putc(digits[--count]);
}

void console_printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  for (const char *p = format; *p; ++p) {
    if (*p != '%') {
      console_putc(*p);
      continue;
    }
    ++p;
    char pad = ' ';
    int width = 0;
    if (*p == '0') {
      pad = '0';
      ++p;
    }
    while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    switch (*p) {
      case 'c': console_putc((char)va_arg(args, int)); break;
      case 's': {
        const char *text = va_arg(args, const char *);
        int length = 0;
        while (text[length]) ++length;
        for (int i = length; i < width; ++i) console_putc(' ');
        console_puts(text);
        break;
      }
      case 'd': {
        int value = va_arg(args, int);
        /* Negating as unsigned avoids overflow for the most negative int, whose magnitude is
           2147483648. */
        put_number(value < 0 ? 0u - (u32)value : (u32)value, 10, width, pad, value < 0);
        break;
      }
      case 'u': put_number(va_arg(args, u32), 10, width, pad, 0); break;
      case 'x': put_number(va_arg(args, u32), 16, width, pad, 0); break;
      case '%': console_putc('%'); break;
      /* Stepping back lets the loop's ++p land on the terminator and not beyond it. */
      case '\0': --p; break; /* a lone '%' at the end */
      default: console_putc('%'); console_putc(*p); break;
    }
  }
  va_end(args);
}
