/* Plays too slowly: tells the codec 22050 Hz but writes a frame into PCDR
 * only every second sample period, for two seconds, then waits. The host
 * hears the sound at half the speed it needs it, so its queue keeps running
 * dry while the guest is still playing: what a host that cannot keep up with
 * the machine sounds like. The frames are a square wave of 50 frames,
 * +8000 then -8000 on both channels. */
#include "ac97.h"
#include "console.h"

#define RATE 22050u
#define SECONDS 2u
#define FRAMES (SECONDS * RATE / 2u)

static u32 frame(u32 i) {
  u16 sample = (i % 50u) < 25u ? 8000u : (u16)-8000;
  return sample | ((u32)sample << 16);
}

int main(void) {
  console_init();
  if (!ac97_bring_up()) {
    console_puts("trickle: the codec never became ready\n");
    return 0;
  }
  ac97_set_up_playback(RATE);
  console_printf("trickle: %u frames at half of %u Hz\n", FRAMES, RATE);
  /* Two sample periods in timer ticks, as a whole part and a remainder in
   * 22050ths, so that the pace does not drift. */
  const u32 step = 2u * OST_HZ / RATE;
  const u32 step_rest = 2u * OST_HZ % RATE;
  const u32 start = reg_read(OST_BASE, OSCR0);
  u32 due = 0;
  u32 rest = 0;
  for (u32 i = 0; i < FRAMES; ++i) {
    while (reg_read(OST_BASE, OSCR0) - start < due) {
    }
    reg_write(AC97_BASE, AC97_PCDR, frame(i));
    due += step;
    rest += step_rest;
    if (rest >= RATE) {
      rest -= RATE;
      due++;
    }
  }
  console_puts("trickle: done\n");
  return 0;
}
