/* The AC97 sound path: the controller and its codec, and the DMA controller
 * channel that feeds the PCM out data register. A minimal driver for the
 * programs that make sound: bring the link up, set the codec's rate, play a
 * buffer of stereo frames by DMA or by writing PCDR directly. */
#ifndef GUEST_AC97_H
#define GUEST_AC97_H

#include "pxa270.h"

/* DMA controller. */
#define DMA_BASE 0x40000000u
#define DMA_DCSR(n) (0x000u + 4u * (n))
#define DMA_DINT 0x0F0u
#define DMA_DRCMR(n) (0x100u + 4u * (n))
#define DMA_DDADR(n) (0x200u + 16u * (n))
#define DMA_DSADR(n) (0x204u + 16u * (n))
#define DMA_DTADR(n) (0x208u + 16u * (n))
#define DMA_DCMD(n) (0x20Cu + 16u * (n))
#define DCSR_RUN 0x80000000u
#define DCSR_NODESCFETCH 0x40000000u
#define DCSR_STOPSTATE 0x00000008u
#define DCSR_ENDINTR 0x00000004u
#define DDADR_STOP 0x00000001u
#define DCMD_INCSRCADDR 0x80000000u
#define DCMD_INCTRGADDR 0x40000000u
#define DCMD_ENDIRQEN 0x00200000u
#define DCMD_WIDTH4 0x0000C000u
#define DCMD_LENGTH_MAX 8188u /* the largest whole number of words a descriptor moves */
#define IRQ_DMA 25u

/* One DMA descriptor as the controller fetches it: 16-byte aligned. */
struct dma_descriptor {
  u32 ddadr;
  u32 dsadr;
  u32 dtadr;
  u32 dcmd;
} __attribute__((aligned(16)));

/* AC97 controller. */
#define AC97_BASE 0x40500000u
enum {
  AC97_POCR = 0x00,
  AC97_GCR = 0x0C,
  AC97_POSR = 0x10,
  AC97_GSR = 0x1C,
  AC97_CAR = 0x20,
  AC97_PCDR = 0x40,
  AC97_CODEC = 0x200, /* primary codec register r at AC97_CODEC + 2 * r */
};
#define AC97_PCDR_ADDRESS (AC97_BASE + AC97_PCDR)
#define GCR_COLD_RST 0x00000002u
#define GSR_PCR 0x00000100u
#define GSR_SDONE 0x00040000u
#define GSR_CDONE 0x00080000u

/* Codec registers. */
enum {
  CODEC_MASTER_VOLUME = 0x02,
  CODEC_PCM_OUT_VOLUME = 0x18,
  CODEC_POWERDOWN = 0x26,
  CODEC_EXT_CONTROL = 0x2A,
  CODEC_DAC_RATE = 0x2C,
  CODEC_VENDOR_ID1 = 0x7C,
  CODEC_VENDOR_ID2 = 0x7E,
};

/* Cold-resets the AC-link and waits for the codec; returns 0 when it never
 * became ready. */
int ac97_bring_up(void);
u16 ac97_codec_read(u32 reg);
void ac97_codec_write(u32 reg, u16 value);
/* Unmutes, powers up and selects variable-rate playback at `rate` Hz. */
void ac97_set_up_playback(u32 rate);

/* Plays `frames` stereo frames (left in bits 0-15, right in 16-31) from RAM
 * through DMA channel `channel`, using `descriptors` (room for one per
 * DCMD_LENGTH_MAX bytes) as its chain, and waits in idle mode until the end
 * interrupt says the codec has taken them all. Needs irq_init() first. */
void ac97_play_dma(u32 channel, const u32 *frames, u32 count, struct dma_descriptor *descriptors);
/* The same in two halves, so that the program goes on while the sound plays:
 * start the chain, and later wait until every chain started has ended (the
 * frames and descriptors must stay untouched until then). */
void ac97_start_dma(u32 channel, const u32 *frames, u32 count, struct dma_descriptor *descriptors);
void ac97_wait_dma(void);
/* Fills `descriptors` with a chain that moves the frames into PCDR, each descriptor
 * pointing at the next (the last one too: the caller ends or closes the chain), and
 * returns how many it used. */
u32 ac97_build_chain(const u32 *frames, u32 count, struct dma_descriptor *descriptors);
/* Writes the frames straight into PCDR. */
void ac97_play_direct(const u32 *frames, u32 count);

#endif
