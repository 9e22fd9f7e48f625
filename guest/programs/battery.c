/* battery: the smart battery on the I2C bus (address 0x0B), read as a power driver
 * does with SMBus word and block reads through the PXA270's I2C unit, polling its
 * status register: command byte written, repeated START for the read, STOP with a NAK
 * on the last byte. Also an address nobody answers. */
#include "console.h"

#define I2C_BASE 0x40300000u
enum { IBMR = 0x00, IDBR = 0x08, ICR = 0x10, ISR = 0x18, ISAR = 0x20 };
#define ICR_START 0x0001u
#define ICR_STOP 0x0002u
#define ICR_ACKNAK 0x0004u
#define ICR_TB 0x0008u
#define ICR_SCLE 0x0020u
#define ICR_IUE 0x0040u
#define ICR_UR 0x4000u
#define ISR_ACKNAK 0x0002u
#define ISR_UB 0x0004u
#define ISR_ITE 0x0040u
#define ISR_IRF 0x0080u
#define ISR_BED 0x0400u
#define BATTERY 0x0Bu
#define POLL_LIMIT 100000u

/* Moves one byte and waits for the unit to say it has; returns the status then, or 0
 * when it never did. */
static u32 transfer(u32 control, u32 done_bit) {
  reg_write(I2C_BASE, ICR, ICR_IUE | ICR_SCLE | ICR_TB | control);
  for (u32 i = 0; i < POLL_LIMIT; ++i) {
    u32 status = reg_read(I2C_BASE, ISR);
    if (status & done_bit) {
      reg_write(I2C_BASE, ISR, status & (ISR_ITE | ISR_IRF | ISR_BED));
      return status;
    }
  }
  return 0;
}

/* SMBus read: command, then `count` bytes. Returns how many arrived. */
static u32 smbus_read(u8 command, u8 *bytes, u32 count) {
  reg_write(I2C_BASE, IDBR, BATTERY << 1);
  if (transfer(ICR_START, ISR_ITE) & ISR_ACKNAK) return 0;
  reg_write(I2C_BASE, IDBR, command);
  if (transfer(0, ISR_ITE) & ISR_ACKNAK) return 0;
  reg_write(I2C_BASE, IDBR, (BATTERY << 1) | 1);
  if (transfer(ICR_START, ISR_ITE) & ISR_ACKNAK) return 0;
  for (u32 i = 0; i < count; ++i) {
    u32 last = i + 1 == count ? ICR_STOP | ICR_ACKNAK : 0;
    transfer(last, ISR_IRF);
    bytes[i] = (u8)reg_read(I2C_BASE, IDBR);
  }
  return count;
}

static u32 read_word(u8 command) {
  u8 bytes[2] = {0, 0};
  smbus_read(command, bytes, 2);
  return bytes[0] | (u32)bytes[1] << 8;
}

/* A block read: the count byte first, then the text. */
static void read_text(u8 command, char *text, u32 size) {
  u8 bytes[34];
  smbus_read(command, bytes, 1);
  u32 count = bytes[0] < size - 1 ? bytes[0] : size - 1;
  smbus_read(command, bytes, count + 1);
  for (u32 i = 0; i < count; ++i) text[i] = (char)bytes[i + 1];
  text[count] = '\0';
}

int main(void) {
  console_init();
  console_puts("battery: start\n");
  reg_write(I2C_BASE, ICR, ICR_UR);
  reg_write(I2C_BASE, ISR, 0x7FF);
  reg_write(I2C_BASE, ICR, 0);
  reg_write(I2C_BASE, ICR, ICR_IUE | ICR_SCLE);
  console_printf("battery: bus monitor 0x%x\n", reg_read(I2C_BASE, IBMR));

  u32 millivolts = read_word(0x09);
  console_printf("battery: voltage %u mV\n", millivolts);
  u32 kelvin10 = read_word(0x08);
  console_printf("battery: temperature %u.%u K\n", kelvin10 / 10, kelvin10 % 10);
  console_printf("battery: charge %u%%, remaining %u mAh of %u mAh\n", read_word(0x0D), read_word(0x0F),
                 read_word(0x18));
  console_printf("battery: status 0x%04x, %u cycles\n", read_word(0x16), read_word(0x17));
  char text[33];
  read_text(0x20, text, sizeof text);
  console_printf("battery: manufacturer \"%s\"\n", text);
  read_text(0x21, text, sizeof text);
  console_printf("battery: device \"%s\"\n", text);
  read_text(0x22, text, sizeof text);
  console_printf("battery: chemistry \"%s\"\n", text);

  reg_write(I2C_BASE, IDBR, 0x50 << 1);
  u32 status = transfer(ICR_START, ISR_ITE);
  console_printf("battery: address 0x50 %s, bus %s\n", status & ISR_ACKNAK ? "not acknowledged" : "acknowledged",
                 reg_read(I2C_BASE, ISR) & ISR_UB ? "busy" : "free");
  console_puts("battery: done\n");
  return 0;
}
