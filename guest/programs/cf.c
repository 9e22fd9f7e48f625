/* cf: the CompactFlash card in the PC Card socket, in memory-mapped mode as the firmware's
 * storage driver uses it: the card information structure in attribute memory, the
 * configuration option register, IDENTIFY DEVICE, a read of sector 0, a write of two
 * sectors (1 and 2) with a pattern and their read-back, and a read past the last sector.
 * Task-file registers are bytes, the data register is read and written 16 bits at a time. */
#include "console.h"

#define CF_ATTRIBUTE 0x28000000u
#define CF_IO 0x2C000000u
enum {
  ATA_DATA = 0,
  ATA_ERROR = 1,
  ATA_COUNT = 2,
  ATA_SECTOR = 3,
  ATA_CYL_LOW = 4,
  ATA_CYL_HIGH = 5,
  ATA_DRIVE_HEAD = 6,
  ATA_STATUS = 7, /* write: command */
  ATA_CONTROL = 14,
};
#define ST_BUSY 0x80u
#define ST_DRQ 0x08u
#define ST_ERR 0x01u
#define POLL_LIMIT 100000u

static u8 attribute(u32 offset) { return *(volatile u8 *)io_address(CF_ATTRIBUTE + offset); }
static u8 ata_read(u32 reg) { return *(volatile u8 *)io_address(CF_IO + reg); }
static void ata_write(u32 reg, u8 value) { *(volatile u8 *)io_address(CF_IO + reg) = value; }
static u16 data_read(void) { return *io_half(CF_IO + ATA_DATA); }
static void data_write(u16 value) { *io_half(CF_IO + ATA_DATA) = value; }

/* Waits until the card is not busy; returns the status. */
static u8 wait_ready(void) {
  u8 status = ata_read(ATA_STATUS);
  for (u32 i = 0; i < POLL_LIMIT && (status & ST_BUSY); ++i) status = ata_read(ATA_STATUS);
  return status;
}

static void select_sectors(u32 lba, u8 count) {
  ata_write(ATA_COUNT, count);
  ata_write(ATA_SECTOR, (u8)lba);
  ata_write(ATA_CYL_LOW, (u8)(lba >> 8));
  ata_write(ATA_CYL_HIGH, (u8)(lba >> 16));
  ata_write(ATA_DRIVE_HEAD, (u8)(0xE0 | ((lba >> 24) & 0x0F)));
}

/* Reads `count` sectors into `words`; returns the final status. */
static u8 read_sectors(u32 lba, u8 count, u16 *words) {
  select_sectors(lba, count);
  ata_write(ATA_STATUS, 0x20);
  for (u32 s = 0; s < count; ++s) {
    u8 status = wait_ready();
    if (!(status & ST_DRQ)) return status;
    for (u32 i = 0; i < 256; ++i) words[s * 256 + i] = data_read();
  }
  return wait_ready();
}

static u8 write_sectors(u32 lba, u8 count, const u16 *words) {
  select_sectors(lba, count);
  ata_write(ATA_STATUS, 0x30);
  for (u32 s = 0; s < count; ++s) {
    u8 status = wait_ready();
    if (!(status & ST_DRQ)) return status;
    for (u32 i = 0; i < 256; ++i) data_write(words[s * 256 + i]);
  }
  return wait_ready();
}

/* An ATA string: two characters a word, the first in the high byte; trailing spaces cut. */
static void ata_string(const u16 *words, u32 first, u32 count, char *text) {
  u32 length = 0;
  for (u32 w = first; w < first + count; ++w) {
    text[length++] = (char)(words[w] >> 8);
    text[length++] = (char)words[w];
  }
  while (length > 0 && text[length - 1] == ' ') --length;
  text[length] = '\0';
}

static u16 buffer[512];
static u16 pattern[512];

int main(void) {
  console_init();
  console_puts("cf: start\n");

  /* The CIS: walk the tuples and print the version/product strings. */
  u32 at = 0;
  u32 tuples = 0;
  while (at < 256) {
    u8 code = attribute(2 * at);
    if (code == 0xFF) break;
    u8 link = attribute(2 * (at + 1));
    if (code == 0x15) {
      console_puts("cf: product");
      u32 i = at + 4;
      for (int field = 0; field < 2; ++field) {
        console_puts(" \"");
        for (char c; (c = (char)attribute(2 * i)) != 0; ++i) console_putc(c);
        ++i;
        console_puts("\"");
      }
      console_puts("\n");
    }
    ++tuples;
    at += 2 + link;
  }
  console_printf("cf: %u tuples, CIS of %u bytes\n", tuples, at + 1);

  *(volatile u8 *)io_address(CF_ATTRIBUTE + 0x200) = 0x80; /* configuration: reset */
  *(volatile u8 *)io_address(CF_ATTRIBUTE + 0x200) = 0x00; /* memory-mapped, index 0 */
  console_printf("cf: status after reset 0x%02x\n", wait_ready());

  ata_write(ATA_STATUS, 0xEC);
  u8 status = wait_ready();
  for (u32 i = 0; i < 256; ++i) buffer[i] = data_read();
  char text[41];
  ata_string(buffer, 27, 20, text);
  console_printf("cf: identify status 0x%02x, model \"%s\"\n", status, text);
  ata_string(buffer, 10, 10, text);
  u32 sectors = buffer[60] | (u32)buffer[61] << 16;
  console_printf("cf: serial \"%s\", %u sectors (%u KB), %u/%u/%u\n", text, sectors, sectors / 2, buffer[1], buffer[3],
                 buffer[6]);

  status = read_sectors(0, 1, buffer);
  console_printf("cf: sector 0 read, status 0x%02x, first words %04x %04x\n", status, buffer[0], buffer[1]);

  for (u32 i = 0; i < 512; ++i) pattern[i] = (u16)(0xC0DE ^ (i * 0x0101));
  status = write_sectors(1, 2, pattern);
  console_printf("cf: sectors 1-2 written, status 0x%02x\n", status);
  for (u32 i = 0; i < 512; ++i) buffer[i] = 0;
  status = read_sectors(1, 2, buffer);
  u32 same = 0;
  for (u32 i = 0; i < 512; ++i) same += buffer[i] == pattern[i];
  console_printf("cf: sectors 1-2 read back, status 0x%02x, %u of 512 words match\n", status, same);

  status = read_sectors(sectors, 1, buffer);
  console_printf("cf: read past the end: status 0x%02x, error 0x%02x\n", status, ata_read(ATA_ERROR));
  ata_write(ATA_STATUS, 0xC4);
  console_printf("cf: unknown command: status 0x%02x, error 0x%02x\n", ata_read(ATA_STATUS), ata_read(ATA_ERROR));
  ata_write(ATA_CONTROL, 0x04);
  ata_write(ATA_CONTROL, 0x00);
  console_printf("cf: after soft reset: status 0x%02x\n", wait_ready());
  console_puts("cf: done\n");
  return 0;
}
