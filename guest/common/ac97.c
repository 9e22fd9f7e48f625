/* A minimal AC97 playback driver: see ac97.h. */
#include "ac97.h"

#include "irq.h"

/* Shared with the interrupt handler, hence volatile. Neither counter is ever reset: a wait ends
   once dma_ends has caught up with dma_started. */
static volatile u32 dma_ends; /* chains that have ended */
static u32 dma_started;        /* chains started */

static void on_dma(u32 source) {
  (void)source;
  u32 pending = reg_read(DMA_BASE, DMA_DINT);
  for (u32 n = 0; n < 32; ++n) {
    if (pending & (1u << n)) {
      /* Writing the status back clears its interrupt bits; a stopped channel
       * stays stopped. */
      u32 dcsr = reg_read(DMA_BASE, DMA_DCSR(n));
      reg_write(DMA_BASE, DMA_DCSR(n), dcsr);
      dma_ends++;
    }
  }
}

int ac97_bring_up(void) {
  /* Cold reset is active low: the zero asserts it and the next write releases it. */
  reg_write(AC97_BASE, AC97_GCR, 0);
  reg_write(AC97_BASE, AC97_GCR, GCR_COLD_RST);
  for (u32 tries = 0; tries < 100000; ++tries) {
    if (reg_read(AC97_BASE, AC97_GSR) & GSR_PCR) return 1;
  }
  return 0;
}

u16 ac97_codec_read(u32 reg) {
  reg_write(AC97_BASE, AC97_GSR, GSR_SDONE);
  u16 value = (u16)reg_read(AC97_BASE, AC97_CODEC + 2 * reg);
  while (!(reg_read(AC97_BASE, AC97_GSR) & GSR_SDONE)) {
  }
  return value;
}

void ac97_codec_write(u32 reg, u16 value) {
  /* Clears the done flag left by an earlier access, so that the loop below waits for this write.
     The loop has no time limit, so the link must be up first. */
  reg_write(AC97_BASE, AC97_GSR, GSR_CDONE);
  reg_write(AC97_BASE, AC97_CODEC + 2 * reg, value);
  while (!(reg_read(AC97_BASE, AC97_GSR) & GSR_CDONE)) {
  }
}

void ac97_set_up_playback(u32 rate) {
  ac97_codec_write(CODEC_POWERDOWN, 0);
  ac97_codec_write(CODEC_MASTER_VOLUME, 0);
  ac97_codec_write(CODEC_PCM_OUT_VOLUME, 0x0808);
  ac97_codec_write(CODEC_EXT_CONTROL, 1); /* variable rate */
  /* Comes after the variable-rate bit, without which the codec stays at its fixed rate. */
  ac97_codec_write(CODEC_DAC_RATE, (u16)rate);
}

u32 ac97_build_chain(const u32 *frames, u32 count, struct dma_descriptor *descriptors) {
  u32 bytes = 4 * count;
  u32 source = (u32)frames;
  u32 n = 0;
  while (bytes > 0) {
    /* For example, 5000 frames are 20000 bytes, split into 8188, 8188 and 3624, so n ends at 3. A
       count of 0 writes no descriptor. */
    u32 length = bytes < DCMD_LENGTH_MAX ? bytes : DCMD_LENGTH_MAX;
    descriptors[n].dsadr = source;
    descriptors[n].dtadr = AC97_PCDR_ADDRESS;
    descriptors[n].dcmd = DCMD_INCSRCADDR | DCMD_WIDTH4 | length;
    descriptors[n].ddadr = (u32)&descriptors[n + 1];
    source += length;
    bytes -= length;
    n++;
  }
  return n;
}

void ac97_start_dma(u32 channel, const u32 *frames, u32 count, struct dma_descriptor *descriptors) {
  u32 n = ac97_build_chain(frames, count, descriptors);
  /* An empty buffer returns before dma_started is raised, since no end interrupt would come to
     match it. */
  if (n == 0) return;
  descriptors[n - 1].ddadr = DDADR_STOP;
  /* Only the last descriptor interrupts, so a chain adds one to dma_ends however many descriptors
     it has. */
  descriptors[n - 1].dcmd |= DCMD_ENDIRQEN;

  /* Attached before the source is unmasked, because irq_dispatch masks a source that has no
     handler. */
  irq_attach(IRQ_DMA, on_dma);
  irq_unmask(IRQ_DMA, 1);
  dma_started++;
  reg_write(DMA_BASE, DMA_DDADR(channel), (u32)&descriptors[0]);
  /* With DCSR_NODESCFETCH clear, the channel begins by fetching the descriptor at DDADR, which
     must therefore be set already. */
  reg_write(DMA_BASE, DMA_DCSR(channel), DCSR_RUN);
}

void ac97_wait_dma(void) { irq_wait_for_count(&dma_ends, dma_started); }

void ac97_play_dma(u32 channel, const u32 *frames, u32 count, struct dma_descriptor *descriptors) {
  ac97_start_dma(channel, frames, count, descriptors);
  ac97_wait_dma();
}

void ac97_play_direct(const u32 *frames, u32 count) {
  for (u32 i = 0; i < count; ++i) reg_write(AC97_BASE, AC97_PCDR, frames[i]);
}
