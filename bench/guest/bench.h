/* The guest benchmark: a firmware-like mix of work whose results fold into one
 * checksum, so that two machines running the same object code can be compared
 * by the line they print. */
#ifndef BENCH_H
#define BENCH_H

typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

/* Folds one result into the running checksum (FNV-1a style over the word). */
static inline u32 fold(u32 sum, u32 value) {
  for (int i = 0; i < 4; ++i) {
    sum ^= (value >> (8 * i)) & 0xFFu;
    sum *= 16777619u;
  }
  return sum;
}

/* Console on the FFUART (uart.c, ARM). */
void uart_init(void);
void uart_puts(const char *text);
void uart_hex(u32 value);
void uart_dec(u32 value);

/* Workloads: each takes a seed derived from everything before it and returns
 * its own checksum. */
u32 run_interpreter(u32 seed); /* interp.c, Thumb */
u32 run_strings(u32 seed);     /* strings.c, Thumb */
u32 run_copies(u32 seed);      /* copy.c, ARM */
u32 run_tables(u32 seed);      /* tables.c, ARM */

/* Small Thumb helpers that the ARM dispatch table calls through pointers. */
u32 thumb_popcount(u32 value);
u32 thumb_reverse_bits(u32 value);
u32 text_crc32(const u8 *data, u32 length);

/* The end of the run: what the platform does once the checksum is out
 * (exit_mirlet.S or exit_qemu.S). */
void platform_exit(void) __attribute__((noreturn));

#endif
