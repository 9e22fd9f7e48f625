/* The Mirlet demo firmware: a friendly serial-console menu that shows a few
 * of the emulated machine's devices at work. Choices arrive on the FFUART
 * (the emulator types its --input text there once it sees "Option?"). */
#include "console.h"
#include "irq.h"

#define TICK_HZ 100u
#define TICK_COUNTS (OST_HZ / TICK_HZ)
#define QUIET_SECONDS 5u
#define RING_SIZE 64u

static volatile u32 ticks; /* OS timer interrupts since start: the uptime */
static volatile u8 ring[RING_SIZE];
static volatile u32 ring_head;
static u32 ring_tail;

static void on_tick(u32 source) {
  (void)source;
  reg_write(OST_BASE, OSSR, 1u << 0);
  ticks++;
  u32 next = reg_read(OST_BASE, OSMR0) + TICK_COUNTS;
  if ((int)(next - reg_read(OST_BASE, OSCR0)) <= 0) next = reg_read(OST_BASE, OSCR0) + TICK_COUNTS;
  reg_write(OST_BASE, OSMR0, next);
}

static void on_console(u32 source) {
  (void)source;
  while (reg_read(FFUART_BASE, UART_LSR) & UART_LSR_DR) {
    u8 c = (u8)reg_read(FFUART_BASE, UART_RBR);
    if (ring_head - ring_tail < RING_SIZE) ring[ring_head++ % RING_SIZE] = c;
  }
}

static void start_devices(void) {
  irq_init();
  irq_attach(IRQ_OST0, on_tick);
  irq_attach(IRQ_FFUART, on_console);
  static const u8 priorities[] = {IRQ_OST0, IRQ_FFUART};
  irq_set_priorities(priorities, 2);
  reg_write(OST_BASE, OSSR, 0xF);
  reg_write(OST_BASE, OSMR0, reg_read(OST_BASE, OSCR0) + TICK_COUNTS);
  reg_write(OST_BASE, OIER, 1u << 0);
  reg_write(FFUART_BASE, UART_IER, UART_IER_UUE | UART_IER_RAVIE);
  irq_unmask(IRQ_OST0, 1);
  irq_unmask(IRQ_FFUART, 1);
  irq_enable();
}

/* The next typed byte, or -1 once QUIET_SECONDS pass with nothing typed. */
static int wait_for_key(void) {
  u32 deadline = ticks + QUIET_SECONDS * TICK_HZ;
  for (;;) {
    irq_disable();
    if (ring_head != ring_tail) {
      u8 c = ring[ring_tail++ % RING_SIZE];
      irq_enable();
      return c;
    }
    if ((int)(ticks - deadline) >= 0) {
      irq_enable();
      return -1;
    }
    cpu_idle();
    irq_enable();
  }
}

static void show_uptime(void) {
  u32 now = ticks;
  console_printf("Uptime: %u.%02u seconds (%u timer interrupts at %u Hz).\n", now / TICK_HZ, now % TICK_HZ, now,
                 TICK_HZ);
}

static void show_board(void) {
  u16 revision = reg_read16(CPLD_BASE, CPLD_MODEM_SCR);
  console_printf("Board revision: 0x%04x (CPLD register 0x0e).\n", revision);
}

static u32 flash_query(u32 index) { return *io_word(FLASH_BASE + 4 * index) & 0xFFFF; }

static void show_flash(void) {
  *io_word(FLASH_BASE) = FLASH_CMD(0x90); /* read identifier codes */
  u32 manufacturer = *io_word(FLASH_BASE) & 0xFFFF;
  u32 device = *io_word(FLASH_BASE + 4) & 0xFFFF;
  *io_word(FLASH_BASE) = FLASH_CMD(0x98); /* CFI query */
  int is_cfi = flash_query(0x10) == 'Q' && flash_query(0x11) == 'R' && flash_query(0x12) == 'Y';
  u32 chip_mib = (1u << flash_query(0x27)) >> 20;
  u32 block_kib = (flash_query(0x2F) | flash_query(0x30) << 8) * 256 / 1024;
  u32 blocks = (flash_query(0x2D) | flash_query(0x2E) << 8) + 1;
  u32 buffer = 1u << flash_query(0x2A);
  *io_word(FLASH_BASE) = FLASH_CMD(0xFF); /* back to reading the array */
  if (!is_cfi) {
    console_puts("Flash: no CFI answer.\n");
    return;
  }
  console_printf("Flash: manufacturer 0x%04x%s, device 0x%04x.\n", manufacturer,
                 manufacturer == 0x89 ? " (Intel)" : "", device);
  console_printf("Flash: two chips of %u MiB side by side, %u MiB in all, %u erase blocks of %u KiB per chip,\n",
                 chip_mib, 2 * chip_mib, blocks, block_kib);
  console_printf("       %u-byte write buffer per chip.\n", buffer);
}

static u32 cp15_main_id(void) {
  u32 id;
  __asm__ volatile("mrc p15, 0, %0, c0, c0, 0" : "=r"(id));
  return id;
}

static void show_processor(void) {
  u32 id = cp15_main_id();
  u32 implementer = id >> 24;
  console_printf("Processor: main ID 0x%08x, implementer 0x%02x%s, ARMv5TE.\n", id, implementer,
                 implementer == 0x69 ? " (Intel XScale)" : "");
}

/* Gives the UART time to send what is still queued (about 87 us a character
 * at 115200 baud) before the machine powers down. */
static void drain_console(void) {
  u32 start = reg_read(OST_BASE, OSCR0);
  while (reg_read(OST_BASE, OSCR0) - start < OST_HZ / 100u) {
  }
}

static void sleep_forever(void) {
  console_puts("Going to sleep (CP14 power mode 3). Good night.\n");
  drain_console();
  irq_disable();
  for (;;) {
    u32 sleep_mode = 3;
    __asm__ volatile("mcr p14, 0, %0, c7, c0, 0" : : "r"(sleep_mode));
  }
}

static void show_menu(void) {
  console_puts("\n"
               "  1  uptime, counted from OS timer interrupts\n"
               "  2  board revision, from the CPLD\n"
               "  3  flash memory, from its CFI query\n"
               "  4  processor identification\n"
               "  9  sleep (the machine powers down)\n"
               "  0  quit\n"
               "\n"
               "Choices come from the emulator's --input option, for example:\n"
               "  mirlet demo.bin --input 1230\n");
}

static void tour(void) {
  console_puts("\nNothing was typed, so here is everything once.\n");
  show_uptime();
  show_board();
  show_flash();
  show_processor();
}

int main(void) {
  console_init();
  console_puts("\n"
               "Mirlet demo firmware\n"
               "This little program stands in for the notetaker's bootloader and shows\n"
               "a few of the emulated machine's devices at work.\n");
  start_devices();
  show_menu();

  int typed_anything = 0;
  for (;;) {
    console_puts("\nOption? ");
    int key;
    do {
      key = wait_for_key();
    } while (key == '\r' || key == '\n' || key == ' ' || key == '\t');
    if (key < 0) {
      if (!typed_anything) tour();
      else console_printf("\nNo choice for %u seconds.\n", QUIET_SECONDS);
      break;
    }
    typed_anything = 1;
    console_printf("%c\n", key >= ' ' && key < 0x7F ? key : '?');
    switch (key) {
      case '1': show_uptime(); break;
      case '2': show_board(); break;
      case '3': show_flash(); break;
      case '4': show_processor(); break;
      case '9': sleep_forever(); break;
      case '0': break;
      default: console_puts("Please choose 1, 2, 3, 4, 9 or 0.\n"); break;
    }
    if (key == '0') break;
  }
  console_puts("Goodbye.\n");
  return 0;
}
