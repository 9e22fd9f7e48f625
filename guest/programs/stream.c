/* Plays without end: a ring of DMA descriptors whose last one leads back to
 * the first feeds a second of sound (a 441 Hz triangle, 22050 Hz stereo) to
 * the codec over and over, and the processor waits in idle mode. The sound
 * path's benchmark runs it for a fixed number of guest seconds. */
#include "ac97.h"
#include "console.h"
#include "irq.h"

#define RATE 22050u
#define FRAMES RATE

static u32 frames[FRAMES];
static struct dma_descriptor descriptors[FRAMES * 4 / DCMD_LENGTH_MAX + 1];
static volatile u32 never;

int main(void) {
  console_init();
  irq_init();
  irq_enable();
  if (!ac97_bring_up()) {
    console_puts("stream: the codec never became ready\n");
    return 0;
  }
  ac97_set_up_playback(RATE);
  for (u32 i = 0; i < FRAMES; ++i) {
    u32 phase = i % 50u; /* 50 frames a period */
    int level = phase < 25u ? -10000 + 800 * (int)phase : 30000 - 800 * (int)phase;
    u16 sample = (u16)level;
    frames[i] = sample | ((u32)sample << 16);
  }
  u32 n = ac97_build_chain(frames, FRAMES, descriptors);
  descriptors[n - 1].ddadr = (u32)&descriptors[0];
  reg_write(DMA_BASE, DMA_DDADR(0), (u32)&descriptors[0]);
  reg_write(DMA_BASE, DMA_DCSR(0), DCSR_RUN);
  console_puts("stream: playing\n");
  irq_wait_for_count(&never, 1);
  return 0;
}
