/* uart_rx: FFUART receive interrupts. Prints a prompt ending in "Option? "
 * (the text the emulator waits for before it types --input), echoes what
 * arrives, and reports each line. Only a line "end" stops it: until then it
 * waits in idle mode for as long as it takes, as a console does. */
#include "console.h"
#include "irq.h"

#define RING_SIZE 256u
#define LINE_MAX 80u

static volatile u8 ring[RING_SIZE];
static volatile u32 ring_head; /* written by the handler */
static u32 ring_tail;          /* read by the main loop */
static volatile u32 received;
static volatile u32 rx_interrupts;
static volatile u32 dropped;

static void on_ffuart(u32 source) {
  (void)source;
  rx_interrupts++;
  while (reg_read(FFUART_BASE, UART_LSR) & UART_LSR_DR) {
    u8 c = (u8)reg_read(FFUART_BASE, UART_RBR);
    received++;
    if (ring_head - ring_tail < RING_SIZE) {
      ring[ring_head % RING_SIZE] = c;
      ring_head++;
    } else {
      dropped++;
    }
  }
}

/* Waits until a byte is buffered and returns it. */
static u8 next_byte(void) {
  for (;;) {
    irq_disable();
    if (ring_head != ring_tail) {
      u8 c = ring[ring_tail % RING_SIZE];
      ring_tail++;
      irq_enable();
      return c;
    }
    cpu_idle();
    irq_enable();
  }
}

static int is_end(const char *line, u32 length) {
  return length == 3 && line[0] == 'e' && line[1] == 'n' && line[2] == 'd';
}

static void report_line(u32 number, const char *line, u32 length) {
  console_printf("uart_rx: line %u: \"", number);
  for (u32 i = 0; i < length; ++i) console_putc(line[i]);
  console_printf("\" (%u bytes)\n", length);
}

int main(void) {
  console_init();
  console_puts("uart_rx: start\n");
  irq_init();
  irq_attach(IRQ_FFUART, on_ffuart);
  reg_write(FFUART_BASE, UART_IER, UART_IER_UUE | UART_IER_RAVIE);
  irq_unmask(IRQ_FFUART, 1);
  irq_enable();

  console_puts("uart_rx: type lines; \"end\" stops\nOption? ");
  char line[LINE_MAX];
  u32 length = 0;
  u32 lines = 0;
  int last = -1;
  for (;;) {
    int c = next_byte();
    if (c == '\n' && last == '\r') {
      last = c;
      continue; /* the second half of a CR LF */
    }
    last = c;
    if (c == '\r' || c == '\n') {
      console_puts("\n");
      report_line(++lines, line, length);
      if (is_end(line, length)) break;
      length = 0;
      console_puts("Option? ");
    } else if (c == 0x08 || c == 0x7F) {
      if (length > 0) {
        length--;
        console_puts("\b \b");
      }
    } else if (length < LINE_MAX) {
      line[length++] = (char)c;
      console_putc((char)c);
    }
  }

  irq_disable();
  console_printf("uart_rx: %u bytes received in %u interrupts, %u dropped\n", received, rx_interrupts, dropped);
  console_puts("uart_rx: done\n");
  return 0;
}
