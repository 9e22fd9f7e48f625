/* instruments: gives the run loop's records something to show. It prints on the BTUART
 * and the STUART through a few nested calls, sends text through a one-byte output routine
 * that takes its byte in r1 (as a kernel's debug output routine may), switches the FCSE
 * process ID between three slots with work in each, some of it in Thumb code and some at
 * addresses below the kernel's (through an alias of its own code), and then goes to sleep.
 *
 * The console names the addresses a test needs: the one-byte routine, and a word that the
 * program reads once. */
#include "console.h"

#define BTUART_BASE 0x40200000u
#define STUART_BASE 0x40700000u
/* An alias of the program's 1 MiB below the kernel: VA 0x02000000 shows PA 0xA0000000, so
 * that in slot 1 (process ID 0x02000000) VA 0x00000000 shows it too. */
#define ALIAS_BASE 0x02000000u
#define LOAD_BASE 0xA0000000u
#define TABLE_ADDRESS 0xA0200000u

volatile u32 watched_word = 0x1234;
volatile u32 sink;

static void uart_init(u32 base) {
  reg_write(base, UART_IER, 0);
  reg_write(base, UART_LCR, UART_LCR_8N1);
  reg_write(base, UART_FCR, UART_FCR_TRFIFOE | UART_FCR_RESETRF | UART_FCR_RESETTF);
  reg_write(base, UART_IER, UART_IER_UUE);
}

static __attribute__((noinline)) void uart_putc(u32 base, u8 c) {
  while (!(reg_read(base, UART_LSR) & UART_LSR_TDRQ)) {
  }
  reg_write(base, UART_THR, c);
}

static __attribute__((noinline)) void uart_write(u32 base, const u8 *bytes, u32 n) {
  for (u32 k = 0; k < n; ++k) uart_putc(base, bytes[k]);
}

static __attribute__((noinline)) void bt_report(void) {
  static const u8 bytes[] = {'A', 0x00, 0x0A, 'b', 't', 0x0D, 0x0A};
  uart_write(BTUART_BASE, bytes, sizeof bytes);
}

/* The one-byte output routine: the byte comes in r1. */
__attribute__((noinline)) void debug_out(u32 channel, u32 byte) {
  sink = channel + byte;
}

static __attribute__((noinline)) void debug_puts(const char *text) {
  while (*text) debug_out(0, (u8)*text++);
}

/* Work in Thumb code. */
__attribute__((noinline, target("thumb"))) u32 thumb_work(u32 n) {
  u32 x = 1;
  for (u32 k = 0; k < n; ++k) x = x * 33 + (k ^ (x >> 3));
  return x;
}

/* Work in ARM code; it is also called through the alias below the kernel. */
__attribute__((noinline)) u32 arm_work(u32 n) {
  u32 x = 7;
  for (u32 k = 0; k < n; ++k) {
    if (x & 1) x = x * 3 + 1;
    else x >>= 1;
    x += k;
  }
  return x;
}

static void set_process_id(u32 id) {
  __asm__ volatile("mcr p15, 0, %0, c13, c0, 0" : : "r"(id));
}

/* A flat map of 1 MiB sections, the alias added, and the MMU on. */
static void mmu_on(void) {
  volatile u32 *table = (volatile u32 *)TABLE_ADDRESS;
  for (u32 k = 0; k < 4096; ++k) table[k] = (k << 20) | 0xC02; /* read/write, uncached */
  table[ALIAS_BASE >> 20] = LOAD_BASE | 0xC02;
  u32 control;
  __asm__ volatile("mcr p15, 0, %0, c2, c0, 0" : : "r"(TABLE_ADDRESS));
  __asm__ volatile("mcr p15, 0, %0, c3, c0, 0" : : "r"(0xFFFFFFFFu)); /* every domain: manager */
  __asm__ volatile("mcr p15, 0, %0, c8, c7, 0" : : "r"(0));
  __asm__ volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(control));
  __asm__ volatile("mcr p15, 0, %0, c1, c0, 0" : : "r"(control | 1));
}

typedef u32 (*work_fn)(u32);

static work_fn below_kernel(u32 base) {
  return (work_fn)((u32)&arm_work - LOAD_BASE + base);
}

int main(void) {
  console_init();
  console_printf("instruments: debug_out at 0x%08x, watched word at 0x%08x\n", (u32)&debug_out,
                 (u32)&watched_word);
  uart_init(BTUART_BASE);
  uart_init(STUART_BASE);
  mmu_on();

  bt_report();
  uart_write(STUART_BASE, (const u8 *)"st", 2);
  debug_puts("kernel: up\n");

  u32 x = watched_word;
  for (u32 round = 0; round < 3; ++round) {
    set_process_id(0x02000000u); /* slot 1: the alias at VA 0 */
    x += below_kernel(0)(3000);
    set_process_id(0x42000000u); /* slot 33 */
    x += thumb_work(2000);
    set_process_id(0);
    x += below_kernel(ALIAS_BASE)(1500) + arm_work(1500);
  }
  sink = x;
  console_printf("instruments: done, 0x%08x\n", x);

  /* Sleep: CP14 power mode 3. */
  __asm__ volatile("mcr p14, 0, %0, c7, c0, 0" : : "r"(3));
  for (;;) {
  }
}
