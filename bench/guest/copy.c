/* Block moves as drivers and file systems do them: an aligned copy eight
 * words at a time, a byte copy for unaligned heads and tails, a fill, and an
 * Adler-32 over the result. Compiled as ARM. */
#include "bench.h"

#define BUFFER_WORDS 1024u
#define BUFFER_BYTES (BUFFER_WORDS * 4u)

static u32 source[BUFFER_WORDS];
static u32 target[BUFFER_WORDS + 2];

static void copy_words(u32 *out, const u32 *in, u32 words) {
  while (words >= 8) {
    u32 a = in[0], b = in[1], c = in[2], d = in[3];
    u32 e = in[4], f = in[5], g = in[6], h = in[7];
    out[0] = a, out[1] = b, out[2] = c, out[3] = d;
    out[4] = e, out[5] = f, out[6] = g, out[7] = h;
    in += 8, out += 8, words -= 8;
  }
  while (words--) *out++ = *in++;
}

static void copy_bytes(u8 *out, const u8 *in, u32 count) {
  while (count--) *out++ = *in++;
}

/* Copies word-wise when both ends share their alignment, byte-wise otherwise. */
static void copy_block(void *out, const void *in, u32 count) {
  u8 *o = out;
  const u8 *i = in;
  if ((((u32)o ^ (u32)i) & 3u) == 0) {
    while (((u32)o & 3u) && count) *o++ = *i++, --count;
    copy_words((u32 *)o, (const u32 *)i, count / 4u);
    o += count & ~3u, i += count & ~3u, count &= 3u;
  }
  copy_bytes(o, i, count);
}

static void fill_block(void *out, u8 value, u32 count) {
  u8 *o = out;
  u32 pattern = value * 0x01010101u;
  while (((u32)o & 3u) && count) *o++ = value, --count;
  for (; count >= 4; count -= 4, o += 4) *(u32 *)o = pattern;
  while (count--) *o++ = value;
}

static u32 adler32(const u8 *data, u32 length) {
  u32 a = 1, b = 0;
  while (length) {
    u32 chunk = length < 3800u ? length : 3800u; /* small enough that the sums cannot overflow */
    length -= chunk;
    while (chunk--) {
      a += *data++;
      b += a;
    }
    a %= 65521u;
    b %= 65521u;
  }
  return b << 16 | a;
}

u32 run_copies(u32 seed) {
  u32 x = seed | 1u;
  for (u32 i = 0; i < BUFFER_WORDS; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    source[i] = x;
  }
  u8 *bytes = (u8 *)target;
  u32 offset = seed & 7u;
  fill_block(bytes, (u8)seed, BUFFER_BYTES + 8u);
  copy_block(bytes + offset, source, BUFFER_BYTES - 64u);          /* aligned or not, by the seed */
  copy_block(bytes + 1, (const u8 *)source + 3, 509u);              /* ends misaligned to each other: bytes */
  copy_block(bytes + 2048u, (const u8 *)source + 2048u, 2048u);     /* aligned */
  return adler32(bytes, BUFFER_BYTES + 8u) ^ offset;
}
