/* Register map of the PXA270 blocks and the board devices the guest programs
 * drive. Offsets follow the PXA270 developer's manual; each block has a base
 * address and its registers as offsets, read and written with reg_read/reg_write. */
#ifndef GUEST_PXA270_H
#define GUEST_PXA270_H

#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef unsigned int u32; /* plain int width, so printf formats match */

/* A device address as a pointer the compiler cannot reason about: the flash
 * sits at address 0, which GCC would otherwise treat as a null pointer. */
static inline volatile void *io_address(u32 address) {
  volatile void *pointer;
  __asm__("" : "=r"(pointer) : "0"(address));
  return pointer;
}
static inline volatile u32 *io_word(u32 address) { return (volatile u32 *)io_address(address); }
static inline volatile u16 *io_half(u32 address) { return (volatile u16 *)io_address(address); }

static inline u32 reg_read(u32 base, u32 offset) { return *io_word(base + offset); }
static inline void reg_write(u32 base, u32 offset, u32 value) { *io_word(base + offset) = value; }
static inline u16 reg_read16(u32 base, u32 offset) { return *io_half(base + offset); }
static inline void reg_write16(u32 base, u32 offset, u16 value) { *io_half(base + offset) = value; }

/* Full-function UART: the console. */
#define FFUART_BASE 0x40100000u
enum {
  UART_RBR = 0x00, /* receive buffer (read, DLAB clear) */
  UART_THR = 0x00, /* transmit holding (write, DLAB clear) */
  UART_DLL = 0x00, /* divisor latch low (DLAB set) */
  UART_IER = 0x04,
  UART_DLH = 0x04, /* divisor latch high (DLAB set) */
  UART_IIR = 0x08, /* read */
  UART_FCR = 0x08, /* write */
  UART_LCR = 0x0C,
  UART_MCR = 0x10,
  UART_LSR = 0x14,
  UART_MSR = 0x18,
  UART_SPR = 0x1C,
  UART_ISR = 0x20,
  UART_FOR = 0x24,
};
#define UART_IER_RAVIE 0x01u /* receiver data available interrupt */
#define UART_IER_TIE 0x02u   /* transmit data request interrupt */
#define UART_IER_UUE 0x40u   /* unit enable */
#define UART_LSR_DR 0x01u    /* a received byte is waiting */
#define UART_LSR_TDRQ 0x20u  /* transmit FIFO can take a byte */
#define UART_LCR_DLAB 0x80u
#define UART_LCR_8N1 0x03u
#define UART_FCR_TRFIFOE 0x01u
#define UART_FCR_RESETRF 0x02u
#define UART_FCR_RESETTF 0x04u

/* Interrupt controller. */
#define INTC_BASE 0x40D00000u
enum {
  ICIP = 0x00,
  ICMR = 0x04,
  ICLR = 0x08,
  ICFP = 0x0C,
  ICPR = 0x10,
  ICCR = 0x14,
  ICHP = 0x18,
  IPR0 = 0x1C, /* IPR0-IPR31 follow at 4-byte steps */
  ICIP2 = 0x9C,
  ICMR2 = 0xA0,
  ICLR2 = 0xA4,
  ICFP2 = 0xA8,
  ICPR2 = 0xAC,
  IPR32 = 0xB0, /* IPR32-IPR39 */
};
#define ICHP_IRQ_VALID 0x80000000u
#define ICHP_IRQ_SOURCE(hp) (((hp) >> 16) & 0x3Fu)
#define IPR_VALID 0x80000000u

/* Interrupt sources. */
enum {
  IRQ_GPIO0 = 8,
  IRQ_GPIO1 = 9,
  IRQ_GPIO_X = 10, /* GPIO 2-127 */
  IRQ_STUART = 20,
  IRQ_BTUART = 21,
  IRQ_FFUART = 22,
  IRQ_OST0 = 26, /* OS timer match 0; matches 1-3 follow */
  IRQ_OST1 = 27,
  IRQ_OST2 = 28,
  IRQ_OST3 = 29,
  IRQ_RTC_HZ = 30,
  IRQ_RTC_ALARM = 31,
};

/* OS timer, counting at 3.25 MHz. */
#define OST_BASE 0x40A00000u
enum {
  OSMR0 = 0x00,
  OSMR1 = 0x04,
  OSMR2 = 0x08,
  OSMR3 = 0x0C,
  OSCR0 = 0x10,
  OSSR = 0x14,
  OWER = 0x18,
  OIER = 0x1C,
};
#define OST_HZ 3250000u

/* GPIO, four banks of 32 pins; bank 3 sits apart at +0x100. */
#define GPIO_BASE 0x40E00000u
enum {
  GPLR0 = 0x00, GPLR3 = 0x100,
  GPDR0 = 0x0C, GPDR3 = 0x10C,
  GPSR0 = 0x18, GPSR3 = 0x118,
  GPCR0 = 0x24, GPCR3 = 0x124,
  GRER0 = 0x30, GRER3 = 0x130,
  GFER0 = 0x3C, GFER3 = 0x13C,
  GEDR0 = 0x48, GEDR3 = 0x148,
};
/* Offset of a per-bank GPIO register for pin's bank, from the bank-0 offset. */
static inline u32 gpio_bank_reg(u32 bank0_offset, u32 pin) {
  u32 bank = pin / 32;
  return bank == 3 ? bank0_offset + 0x100 : bank0_offset + 4 * bank;
}
static inline u32 gpio_bit(u32 pin) { return 1u << (pin % 32); }

/* Board CPLD on chip select 4: 16-bit registers. */
#define CPLD_BASE 0x10000000u
enum {
  CPLD_MODEM_RBR = 0x00, /* modem UART, one 8-bit register every two bytes */
  CPLD_MODEM_THR = 0x00,
  CPLD_MODEM_IER = 0x02,
  CPLD_MODEM_IIR = 0x04,
  CPLD_MODEM_LCR = 0x06,
  CPLD_MODEM_LSR = 0x0A,
  CPLD_MODEM_SCR = 0x0E, /* also sampled by the boot code as the board revision */
  CPLD_SHIFT = 0x400,    /* shift chain: bit 5 clock, bit 4 data in */
  CPLD_KEYSCAN = 0x402,  /* keyboard: write a row, read its key bits */
};
#define CPLD_SHIFT_CLOCK 0x20u
#define CPLD_SHIFT_DATA 0x10u
#define GPIO_SHIFT_OUT 103u /* shift chain output */
#define GPIO_MODEM_IRQ 16u
#define GPIO_ONEWIRE 22u
#define GPIO_KEY 11u

/* NOR flash at physical 0: two 16-bit Intel StrataFlash chips side by side,
 * so every command is written to both halves of a 32-bit word. */
#define FLASH_BASE 0x00000000u
#define FLASH_CMD(c) ((u32)(c) * 0x00010001u)
#define FLASH_BLOCK_SIZE 0x40000u /* 128 KiB per chip, two chips */

#endif
