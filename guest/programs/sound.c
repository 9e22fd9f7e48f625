/* Plays known waveforms through the AC97 codec at 22050 Hz, so that the
 * emulator's capture can be compared with them sample for sample: a burst by
 * DMA, a pause, a short burst by DMA, a pause, and a burst written straight
 * into PCDR. Each burst's frames are a 32-bit linear congruential sequence
 * from the burst's own seed. */
#include "ac97.h"
#include "console.h"
#include "irq.h"

#define RATE 22050u
#define FIRST_FRAMES 11264u /* about half a second */
#define SHORT_FRAMES 4410u  /* a fifth of a second */
#define DIRECT_FRAMES 11025u
#define PAUSE_SECONDS 2u

static u32 frames[FIRST_FRAMES];
static struct dma_descriptor descriptors[FIRST_FRAMES * 4 / DCMD_LENGTH_MAX + 1];
static volatile u32 timer_fired;

static void fill(u32 seed, u32 count) {
  u32 x = seed;
  for (u32 i = 0; i < count; ++i) {
    x = x * 1664525u + 1013904223u;
    frames[i] = x;
  }
}

static void on_timer(u32 source) {
  (void)source;
  reg_write(OST_BASE, OSSR, 1u << 1);
  reg_write(OST_BASE, OIER, reg_read(OST_BASE, OIER) & ~(1u << 1));
  timer_fired++;
}

static void pause(u32 seconds) {
  u32 target = timer_fired + 1;
  reg_write(OST_BASE, OSMR1, reg_read(OST_BASE, OSCR0) + seconds * OST_HZ);
  reg_write(OST_BASE, OSSR, 1u << 1);
  reg_write(OST_BASE, OIER, reg_read(OST_BASE, OIER) | (1u << 1));
  irq_wait_for_count(&timer_fired, target);
}

int main(void) {
  console_init();
  console_puts("sound: start\n");
  irq_init();
  irq_attach(IRQ_OST1, on_timer);
  irq_unmask(IRQ_OST1, 1);
  irq_enable();
  if (!ac97_bring_up()) {
    console_puts("sound: the codec never became ready\n");
    return 0;
  }
  console_printf("sound: codec %04x %04x\n", ac97_codec_read(CODEC_VENDOR_ID1), ac97_codec_read(CODEC_VENDOR_ID2));
  ac97_set_up_playback(RATE);
  console_printf("sound: rate %u Hz\n", ac97_codec_read(CODEC_DAC_RATE));

  fill(1, FIRST_FRAMES);
  ac97_play_dma(0, frames, FIRST_FRAMES, descriptors);
  console_printf("sound: %u frames by DMA\n", FIRST_FRAMES);
  pause(PAUSE_SECONDS);

  fill(2, SHORT_FRAMES);
  ac97_play_dma(3, frames, SHORT_FRAMES, descriptors);
  console_printf("sound: %u frames by DMA\n", SHORT_FRAMES);
  pause(PAUSE_SECONDS);

  fill(3, DIRECT_FRAMES);
  ac97_play_direct(frames, DIRECT_FRAMES);
  console_printf("sound: %u frames into PCDR\n", DIRECT_FRAMES);
  console_puts("sound: done\n");
  return 0;
}
