/* Table-driven code: a message loop that dispatches through a table of
 * handlers (some of them Thumb, reached by interworking calls), a sort and a
 * binary search over a small record table, and a byte-wise lookup table.
 * Compiled as ARM. */
#include "bench.h"

#define RECORDS 48u
#define MESSAGES 256u

typedef u32 (*handler)(u32 argument);

struct record {
  u32 key;
  u32 value;
};

static struct record records[RECORDS];

static u32 on_rotate(u32 x) { return x << 7 | x >> 25; }
static u32 on_square(u32 x) { return x * x + 3u; }
static u32 on_swap_halves(u32 x) { return x << 16 | x >> 16; }
static u32 on_divide(u32 x) { return x / 7u + x % 13u; }

static u32 on_crc(u32 x) {
  u8 bytes[4] = {(u8)x, (u8)(x >> 8), (u8)(x >> 16), (u8)(x >> 24)};
  return text_crc32(bytes, 4);
}

static handler const handlers[8] = {
    on_rotate, thumb_popcount, on_square, thumb_reverse_bits,
    on_swap_halves, on_divide, on_crc, thumb_popcount,
};

/* Gray code of each nibble: a table a lookup replaces arithmetic with. */
static const u8 nibble_gray[16] = {0, 1, 3, 2, 6, 7, 5, 4, 12, 13, 15, 14, 10, 11, 9, 8};

static u32 gray_bytes(u32 x) {
  u32 result = 0;
  for (int shift = 0; shift < 32; shift += 4) result |= (u32)nibble_gray[(x >> shift) & 0xFu] << shift;
  return result;
}

static void sort_records(void) {
  for (u32 i = 1; i < RECORDS; ++i) {
    struct record moving = records[i];
    u32 j = i;
    while (j > 0 && records[j - 1].key > moving.key) {
      records[j] = records[j - 1];
      --j;
    }
    records[j] = moving;
  }
}

static const struct record *find_record(u32 key) {
  u32 low = 0, high = RECORDS;
  while (low < high) {
    u32 middle = (low + high) / 2u;
    if (records[middle].key < key) low = middle + 1;
    else high = middle;
  }
  return low < RECORDS && records[low].key == key ? &records[low] : 0;
}

u32 run_tables(u32 seed) {
  u32 state = seed;
  for (u32 i = 0; i < MESSAGES; ++i) {
    u32 message = (state >> 3) & 7u;
    state = handlers[message](state ^ i) + gray_bytes(state);
  }
  u32 x = state | 1u;
  for (u32 i = 0; i < RECORDS; ++i) {
    x = x * 1103515245u + 12345u;
    records[i].key = x >> 8 & 0xFFFu;
    records[i].value = x;
  }
  sort_records();
  u32 found = 0, missed = 0;
  for (u32 key = 0; key < 0x1000u; key += 37u) {
    const struct record *r = find_record(key);
    if (r) found += r->value;
    else ++missed;
  }
  return state ^ found ^ missed << 20 ^ records[RECORDS / 2].key;
}
