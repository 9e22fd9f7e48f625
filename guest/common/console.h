/* The FFUART console: polled output and a small printf. */
#ifndef GUEST_CONSOLE_H
#define GUEST_CONSOLE_H

#include "pxa270.h"

/* 115200 8N1 with FIFOs on and the unit enabled; receive interrupts off. */
void console_init(void);
void console_putc(char c);
void console_puts(const char *text);
/* printf subset: %c %s %d %u %x with optional zero padding and width
 * (%08x, %4u), and %% . Lines end with a plain "\n". */
void console_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Returns the next received byte, or -1 when none is waiting. */
int console_try_getc(void);

/* Stops the program for good: interrupts masked, then a branch to itself,
 * which the emulator recognises as the end of a run. */
void halt(void) __attribute__((noreturn));

#endif
