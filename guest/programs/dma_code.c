/* DMA copies new code over code the processor has been running, and the
 * processor then runs the new code: the emulator must never run what it
 * compiled from the old words. The routine is a leaf function in RAM that
 * returns a constant; it is called until it is well worn, replaced by DMA
 * with one returning another constant, and called again, also with the copy
 * landing one word at a time in the middle of a longer routine. */
#include "ac97.h"
#include "console.h"

#define MOV_R0(k) (0xE3A00000u | (k)) /* mov r0, #k */
#define ADD_R0(k) (0xE2800000u | (k)) /* add r0, r0, #k */
#define BX_LR 0xE12FFF1Eu
#define CALLS 100000u

typedef u32 (*routine)(void);

static u32 code[8] __attribute__((aligned(32)));
static u32 replacement[8] __attribute__((aligned(32)));
static struct dma_descriptor descriptor;

static u32 call_many(u32 times) {
  routine volatile run = (routine)(void *)code;
  u32 sum = 0;
  for (u32 i = 0; i < times; ++i) sum += run();
  return sum;
}

/* Copies `words` words from replacement to code by DMA channel 5, with a
 * descriptor fetched from RAM, and waits for the channel to stop. */
static void dma_copy(u32 first, u32 words) {
  descriptor.ddadr = DDADR_STOP;
  descriptor.dsadr = (u32)&replacement[first];
  descriptor.dtadr = (u32)&code[first];
  descriptor.dcmd = DCMD_INCSRCADDR | DCMD_INCTRGADDR | DCMD_WIDTH4 | 4 * words;
  reg_write(DMA_BASE, DMA_DDADR(5), (u32)&descriptor);
  reg_write(DMA_BASE, DMA_DCSR(5), DCSR_RUN);
  while (!(reg_read(DMA_BASE, DMA_DCSR(5)) & DCSR_STOPSTATE)) {
  }
}

int main(void) {
  console_init();
  console_puts("dma_code: start\n");

  code[0] = MOV_R0(1);
  code[1] = BX_LR;
  console_printf("dma_code: before the copy %u calls return %u\n", CALLS, call_many(CALLS));
  replacement[0] = MOV_R0(2);
  replacement[1] = BX_LR;
  dma_copy(0, 2);
  console_printf("dma_code: after the copy %u calls return %u\n", CALLS, call_many(CALLS));

  /* A longer routine: 1 + 1 + 1 + 1 + 1 + 1. DMA replaces its fourth word. */
  code[0] = MOV_R0(1);
  for (u32 i = 1; i < 6; ++i) code[i] = ADD_R0(1);
  code[6] = BX_LR;
  console_printf("dma_code: six steps of one: %u\n", call_many(CALLS) / CALLS);
  replacement[3] = ADD_R0(100);
  dma_copy(3, 1);
  console_printf("dma_code: one step replaced by a hundred: %u\n", call_many(CALLS) / CALLS);
  console_puts("dma_code: done\n");
  return 0;
}
