/* String and checksum work of the kind a settings store does: format a value
 * into a line, append it to a small configuration text, split the text into
 * key=value lines, look the keys up, parse the numbers, and checksum the text
 * with a table-driven CRC-32. Compiled as Thumb. */
#include "bench.h"

#define TEXT_SIZE 1024u

static const char base_settings[] =
    "language=fr\n"
    "speech_rate=55\n"
    "speech_pitch=48\n"
    "volume=72\n"
    "keyboard=braille8\n"
    "auto_off_minutes=15\n"
    "bluetooth=off\n"
    "display_cells=18\n"
    "# a comment line the parser skips\n"
    "last_document=\\My Documents\\notes.brl\n";

static const char *const known_keys[] = {
    "auto_off_minutes", "bluetooth", "display_cells", "keyboard", "language",
    "last_document",    "serial",    "speech_pitch",  "speech_rate", "volume",
};
#define KNOWN_KEYS (sizeof known_keys / sizeof known_keys[0])

static char text[TEXT_SIZE];
static u32 crc_table[256];
static int crc_table_ready;

static u32 string_length(const char *s) {
  const char *p = s;
  while (*p) ++p;
  return (u32)(p - s);
}

static int string_compare(const char *a, const char *b) {
  while (*a && *a == *b) ++a, ++b;
  return (int)(u8)*a - (int)(u8)*b;
}

/* Copies at most size - 1 bytes and always terminates; returns the length. */
static u32 string_copy(char *out, const char *in, u32 size) {
  u32 n = 0;
  while (n + 1 < size && in[n]) {
    out[n] = in[n];
    ++n;
  }
  out[n] = 0;
  return n;
}

static u32 format_decimal(char *out, u32 value) {
  char digits[10];
  u32 count = 0;
  do {
    digits[count++] = (char)('0' + value % 10u);
    value /= 10u;
  } while (value != 0);
  for (u32 i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  out[count] = 0;
  return count;
}

static u32 parse_decimal(const char *s, int *ok) {
  u32 value = 0;
  *ok = *s >= '0' && *s <= '9';
  while (*s >= '0' && *s <= '9') value = value * 10u + (u32)(*s++ - '0');
  if (*s) *ok = 0;
  return value;
}

/* Binary search over the sorted key names; -1 when the key is unknown. */
static int find_key(const char *key) {
  int low = 0, high = (int)KNOWN_KEYS - 1;
  while (low <= high) {
    int middle = (low + high) / 2;
    int order = string_compare(key, known_keys[middle]);
    if (order == 0) return middle;
    if (order < 0) high = middle - 1;
    else low = middle + 1;
  }
  return -1;
}

static void build_crc_table(void) {
  for (u32 n = 0; n < 256; ++n) {
    u32 c = n;
    for (int k = 0; k < 8; ++k) c = c & 1u ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    crc_table[n] = c;
  }
  crc_table_ready = 1;
}

u32 text_crc32(const u8 *data, u32 length) {
  if (!crc_table_ready) build_crc_table();
  u32 crc = 0xFFFFFFFFu;
  for (u32 i = 0; i < length; ++i) crc = crc_table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

u32 thumb_popcount(u32 value) {
  u32 count = 0;
  while (value) {
    value &= value - 1;
    ++count;
  }
  return count;
}

u32 thumb_reverse_bits(u32 value) {
  u32 result = 0;
  for (int i = 0; i < 32; ++i) {
    result = result << 1 | (value & 1u);
    value >>= 1;
  }
  return result;
}

/* Walks the text line by line: known keys with numeric values add to the sum,
 * other known keys add their value's length, unknown keys and comments count. */
static u32 parse_settings(char *s) {
  u32 sum = 0;
  while (*s) {
    char *line = s;
    while (*s && *s != '\n') ++s;
    if (*s) *s++ = 0;
    if (*line == '#' || *line == 0) {
      sum += 1000u;
      continue;
    }
    char *value = line;
    while (*value && *value != '=') ++value;
    if (*value) *value++ = 0;
    int key = find_key(line);
    if (key < 0) {
      sum += 7u;
      continue;
    }
    int ok;
    u32 number = parse_decimal(value, &ok);
    sum = sum * 31u + (u32)key + (ok ? number : string_length(value));
  }
  return sum;
}

u32 run_strings(u32 seed) {
  u32 length = string_copy(text, base_settings, TEXT_SIZE);
  length += string_copy(text + length, "serial=", TEXT_SIZE - length);
  length += format_decimal(text + length, seed);
  length += string_copy(text + length, "\nmystery_key=1\n", TEXT_SIZE - length);
  u32 crc = text_crc32((const u8 *)text, length);
  u32 parsed = parse_settings(text);
  return crc ^ parsed ^ length;
}
