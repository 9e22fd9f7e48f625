/* The benchmark's driver: every round runs each workload once, seeded by the
 * checksum so far, so no round can be skipped or reordered without changing
 * the final line. BENCH_ROUNDS sets the size of the run. */
#include "bench.h"

#ifndef BENCH_ROUNDS
#define BENCH_ROUNDS 100
#endif

void bench_main(void) {
  uart_init();
  uart_puts("bench: start\n");
  u32 sum = 2166136261u;
  for (u32 round = 0; round < BENCH_ROUNDS; ++round) {
    sum = fold(sum, run_interpreter(sum ^ round));
    sum = fold(sum, run_strings(sum));
    sum = fold(sum, run_copies(sum));
    sum = fold(sum, run_tables(sum));
  }
  uart_puts("bench: ");
  uart_dec(BENCH_ROUNDS);
  uart_puts(" rounds, checksum 0x");
  uart_hex(sum);
  uart_puts("\n");
}
