/* onewire: reads the board's 1-Wire serial EEPROM on GPIO 22 the way a bit-banging
 * driver does: the pin's latch is kept at 0 and the line is driven low by making the
 * pin an output, released by making it an input again; every time is measured on the
 * OS timer (3.25 counts a microsecond). Reset and presence, READ ROM with its CRC,
 * then READ MEMORY (after SKIP ROM) of all 128 bytes and of the last two. Polled. */
#include "console.h"

#define GPIO_ONEWIRE 22u

/* Standard 1-Wire slot times, in OS timer counts. */
#define US(n) ((n) * 13u / 4u)
#define RESET_LOW US(500)
#define PRESENCE_SAMPLE US(70)
#define RESET_RECOVERY US(430)
#define WRITE1_LOW US(6)
#define WRITE1_REST US(64)
#define WRITE0_LOW US(60)
#define WRITE0_REST US(10)
#define READ_LOW US(6)
#define READ_SAMPLE US(9)
#define READ_REST US(55)

static u32 now(void) { return reg_read(OST_BASE, OSCR0); }

static void wait_counts(u32 counts) {
  u32 start = now();
  while (now() - start < counts) {
  }
}

static void drive_low(void) {
  u32 offset = gpio_bank_reg(GPDR0, GPIO_ONEWIRE);
  reg_write(GPIO_BASE, offset, reg_read(GPIO_BASE, offset) | gpio_bit(GPIO_ONEWIRE));
}

static void release(void) {
  u32 offset = gpio_bank_reg(GPDR0, GPIO_ONEWIRE);
  reg_write(GPIO_BASE, offset, reg_read(GPIO_BASE, offset) & ~gpio_bit(GPIO_ONEWIRE));
}

static int line_high(void) {
  return (reg_read(GPIO_BASE, gpio_bank_reg(GPLR0, GPIO_ONEWIRE)) & gpio_bit(GPIO_ONEWIRE)) != 0;
}

/* Returns whether a part answered with a presence pulse. */
static int bus_reset(void) {
  drive_low();
  wait_counts(RESET_LOW);
  release();
  wait_counts(PRESENCE_SAMPLE);
  int present = !line_high();
  wait_counts(RESET_RECOVERY);
  return present && line_high();
}

static void write_bit(int bit) {
  drive_low();
  wait_counts(bit ? WRITE1_LOW : WRITE0_LOW);
  release();
  wait_counts(bit ? WRITE1_REST : WRITE0_REST);
}

static int read_bit(void) {
  drive_low();
  wait_counts(READ_LOW);
  release();
  wait_counts(READ_SAMPLE);
  int bit = line_high();
  wait_counts(READ_REST);
  return bit;
}

static void write_byte(u8 byte) {
  for (int i = 0; i < 8; ++i) write_bit((byte >> i) & 1);
}

static u8 read_byte(void) {
  u8 byte = 0;
  for (int i = 0; i < 8; ++i) byte |= (u8)(read_bit() << i);
  return byte;
}

static u8 crc8(const u8 *bytes, u32 count) {
  u8 crc = 0;
  for (u32 i = 0; i < count; ++i) {
    u8 byte = bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      u8 mix = (crc ^ byte) & 1;
      crc >>= 1;
      if (mix) crc ^= 0x8C;
      byte >>= 1;
    }
  }
  return crc;
}

static void read_memory(u32 address, u8 *bytes, u32 count) {
  bus_reset();
  write_byte(0xCC); /* SKIP ROM */
  write_byte(0xF0); /* READ MEMORY */
  write_byte((u8)address);
  write_byte((u8)(address >> 8));
  for (u32 i = 0; i < count; ++i) bytes[i] = read_byte();
}

int main(void) {
  console_init();
  console_puts("onewire: start\n");
  /* The latch stays 0: the pin's direction alone drives the line. */
  reg_write(GPIO_BASE, gpio_bank_reg(GPCR0, GPIO_ONEWIRE), gpio_bit(GPIO_ONEWIRE));
  release();
  wait_counts(US(100));

  console_printf("onewire: presence pulse: %s\n", bus_reset() ? "yes" : "no");
  bus_reset();
  write_byte(0x33); /* READ ROM */
  u8 rom[8];
  for (int i = 0; i < 8; ++i) rom[i] = read_byte();
  console_puts("onewire: identity");
  for (int i = 0; i < 8; ++i) console_printf(" %02x", rom[i]);
  console_printf(", family 0x%02x, CRC %s\n", rom[0], crc8(rom, 7) == rom[7] ? "ok" : "BAD");

  u8 memory[128];
  read_memory(0, memory, sizeof memory);
  for (u32 row = 0; row < 128; row += 16) {
    console_printf("onewire: memory %02x:", row);
    for (u32 i = row; i < row + 16; ++i) console_printf(" %02x", memory[i]);
    console_puts("\n");
  }
  char serial[17];
  for (int i = 0; i < 16; ++i) serial[i] = (memory[i] >= 0x20 && memory[i] < 0x7F) ? (char)memory[i] : '.';
  serial[16] = '\0';
  console_printf("onewire: serial number \"%s\"\n", serial);

  u8 tail[4];
  read_memory(0x7E, tail, sizeof tail);
  console_printf("onewire: from 0x7e: %02x %02x %02x %02x\n", tail[0], tail[1], tail[2], tail[3]);
  console_puts("onewire: done\n");
  return 0;
}
