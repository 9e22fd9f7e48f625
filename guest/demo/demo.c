/* The Mirlet demo firmware: a friendly serial-console menu that shows a few
 * of the emulated machine's devices at work. Choices arrive on the FFUART
 * (the emulator types its --input text there once it sees "Option?"). */
#include "ac97.h"
#include "console.h"
#include "irq.h"
#include "keyboard.h"

#define TICK_HZ 100u
#define TICK_COUNTS (OST_HZ / TICK_HZ)
#define QUIET_SECONDS 5u
#define RING_SIZE 64u

static volatile u32 ticks; /* OS timer interrupts since start: the uptime */
static volatile u32 keyboard_rounds; /* ticks left to scan the keyboard for (0: idle) */
static void scan_keyboard(void);
static volatile u8 ring[RING_SIZE];
static volatile u32 ring_head;
static u32 ring_tail;

static void on_tick(u32 source) {
  (void)source;
  reg_write(OST_BASE, OSSR, 1u << 0);
  ticks++;
  if (keyboard_rounds) {
    keyboard_rounds--;
    scan_keyboard();
  }
  u32 next = reg_read(OST_BASE, OSMR0) + TICK_COUNTS;
  if ((int)(next - reg_read(OST_BASE, OSCR0)) <= 0) next = reg_read(OST_BASE, OSCR0) + TICK_COUNTS;
  reg_write(OST_BASE, OSMR0, next);
}

/* The keyboard, as a keyboard driver reads it: the key pin (GPIO 11) falls
 * when a key goes down; from then on the twelve rows are scanned through the
 * CPLD at every tick for as long as a key is held or the pin is low. Scan row
 * r shows the keys of map row r ^ 1. Each key that goes down is queued with
 * the modifiers held at that moment, for the main loop to echo. */
#define KEY_QUEUE 32u
#define MOD_SHIFT 1u
#define MOD_CTRL 2u
#define MOD_READ 4u
#define MOD_FN 8u


static u8 keys_seen[KEY_ROWS]; /* the previous scan */
static u8 keys_held[KEY_ROWS]; /* keys down in two scans running: debounced */
static volatile u16 key_queue[KEY_QUEUE]; /* key code | modifiers << 8 */
static volatile u32 key_head;
static u32 key_tail;

static u32 modifier_of(u8 code) {
  switch (code) {
    case 0xA0: case 0xA1: return MOD_SHIFT;
    case 0xA2: return MOD_CTRL;
    case 0xA4: return MOD_READ;
    case 0xA5: return MOD_FN;
    default: return 0;
  }
}

/* One pass over the matrix; queues the keys that went down since the last.
 * A key counts once two scans in a row have seen it, as a keyboard driver
 * debounces: a scan can catch one key coming up and the next going down. */
static void scan_keyboard(void) {
  u8 now[KEY_ROWS], stable[KEY_ROWS];
  u32 mods = 0, any = 0;
  keyboard_scan(now);
  for (u32 row = 0; row < KEY_ROWS; ++row) {
    any |= now[row];
    stable[row] = now[row] & keys_seen[row];
    keys_seen[row] = now[row];
  }
  for (u32 row = 0; row < KEY_ROWS; ++row)
    for (u32 column = 0; column < 8; ++column)
      if (stable[row] & (1u << column)) mods |= modifier_of(key_at(row, column));
  for (u32 row = 0; row < KEY_ROWS; ++row) {
    u8 pressed = stable[row] & (u8)~keys_held[row];
    for (u32 column = 0; column < 8; ++column) {
      u8 code = key_at(row, column);
      if (!(pressed & (1u << column)) || modifier_of(code)) continue;
      if (key_head - key_tail < KEY_QUEUE) key_queue[key_head++ % KEY_QUEUE] = (u16)(code | mods << 8);
    }
    keys_held[row] = stable[row];
  }
  keyboard_rounds = any || key_pin_low() ? 2u : 0u; /* one more look after the last key is up */
}

static void on_key_pin(u32 source) {
  (void)source;
  u32 edges = reg_read(GPIO_BASE, GEDR0);
  reg_write(GPIO_BASE, GEDR0, edges);
  if (edges & gpio_bit(GPIO_KEY)) scan_keyboard();
}

static void on_console(u32 source) {
  (void)source;
  while (reg_read(FFUART_BASE, UART_LSR) & UART_LSR_DR) {
    u8 c = (u8)reg_read(FFUART_BASE, UART_RBR);
    if (ring_head - ring_tail < RING_SIZE) ring[ring_head++ % RING_SIZE] = c;
  }
}

/* The sound chip: the AC-link is brought up and the codec set to 22050 Hz
 * once; a short rising chime (C, E, G) is played by DMA when the demo starts
 * and on choice 6, so the machine is heard before anything is read out. The
 * chime plays while the demo goes on, as a notetaker's sounds do. */
#define SOUND_RATE 22050u
#define CHIME_NOTES 3u
#define NOTE_FRAMES 2646u /* 0.12 s */
#define CHIME_FRAMES (CHIME_NOTES * NOTE_FRAMES)
#define NOTE_ATTACK 110u  /* 5 ms: no click at the start of a note */
#define CHIME_LEVEL 8192 /* a quarter of full scale */

static u32 chime[CHIME_FRAMES];
static struct dma_descriptor chime_descriptors[CHIME_FRAMES * 4 / DCMD_LENGTH_MAX + 1];
static int sound_ready;

/* A triangle wave with a short attack and a straight decay per note. */
static void make_chime(void) {
  static const u32 notes_hz[CHIME_NOTES] = {523, 659, 784};
  u32 *frame = chime;
  for (u32 n = 0; n < CHIME_NOTES; ++n) {
    u32 step = notes_hz[n] * 194783u; /* 2^32 / 22050: one hertz of phase per frame */
    u32 phase = 0;
    for (u32 i = 0; i < NOTE_FRAMES; ++i, phase += step) {
      int p = (int)(phase >> 16);
      int wave = p < 32768 ? 2 * p - 32768 : 98303 - 2 * p;
      int envelope = i < NOTE_ATTACK ? CHIME_LEVEL * (int)i / (int)NOTE_ATTACK
                                     : CHIME_LEVEL * (int)(NOTE_FRAMES - i) / (int)(NOTE_FRAMES - NOTE_ATTACK);
      u16 sample = (u16)(wave * envelope / 32768);
      *frame++ = sample | (u32)sample << 16;
    }
  }
}

static void start_sound(void) {
  if (!ac97_bring_up()) {
    console_puts("Sound: the codec never became ready.\n");
    return;
  }
  ac97_set_up_playback(SOUND_RATE);
  make_chime();
  sound_ready = 1;
}

static void play_chime(void) {
  if (!sound_ready) {
    console_puts("Sound: no codec to play through.\n");
    return;
  }
  ac97_wait_dma(); /* the chime before has ended: its descriptors are free */
  ac97_start_dma(0, chime, CHIME_FRAMES, chime_descriptors);
  console_printf("Sound: a chime of %u frames at %u Hz, playing by DMA.\n", CHIME_FRAMES,
                 ac97_codec_read(CODEC_DAC_RATE));
}

static void start_devices(void) {
  irq_init();
  irq_attach(IRQ_OST0, on_tick);
  irq_attach(IRQ_FFUART, on_console);
  irq_attach(IRQ_GPIO_X, on_key_pin);
  static const u8 priorities[] = {IRQ_OST0, IRQ_FFUART};
  irq_set_priorities(priorities, 2);
  reg_write(GPIO_BASE, GEDR0, gpio_bit(GPIO_KEY));
  reg_write(GPIO_BASE, GFER0, reg_read(GPIO_BASE, GFER0) | gpio_bit(GPIO_KEY));
  reg_write(OST_BASE, OSSR, 0xF);
  reg_write(OST_BASE, OSMR0, reg_read(OST_BASE, OSCR0) + TICK_COUNTS);
  reg_write(OST_BASE, OIER, 1u << 0);
  reg_write(FFUART_BASE, UART_IER, UART_IER_UUE | UART_IER_RAVIE);
  irq_unmask(IRQ_OST0, 1);
  irq_unmask(IRQ_FFUART, 1);
  irq_unmask(IRQ_GPIO_X, 1);
  irq_enable();
  if (key_pin_low()) keyboard_rounds = 2; /* a key went down before the edge was armed */
}

static const struct {
  u8 code;
  const char *name;
} key_names[] = {
    {0x08, "BACKSPACE"}, {0x09, "TAB"}, {0x0D, "ENTER"}, {0x1B, "ESC"},   {0x20, "SPACE"},  {0x25, "LEFT"},
    {0x26, "UP"},        {0x27, "RIGHT"}, {0x28, "DOWN"}, {0x2E, "DEL"},  {0x70, "HELP"},   {0x71, "REPEAT"},
    {0x72, "MENU"},      {0xBA, ";"},   {0xBB, "="},     {0xBC, ","},     {0xBD, "-"},      {0xBE, "."},
    {0xBF, "/"},         {0xC0, "`"},   {0xDB, "["},     {0xDC, "\\"},    {0xDD, "]"},      {0xDE, "'"},
};

/* Echoes a key from the keyboard as "Key: SHIFT+H"; returns the menu choice
 * it stands for (a digit without modifiers), or 0. */
static int echo_key(u16 entry) {
  u8 code = (u8)entry;
  u32 mods = entry >> 8;
  console_puts("Key: ");
  if (mods & MOD_SHIFT) console_puts("SHIFT+");
  if (mods & MOD_CTRL) console_puts("CTRL+");
  if (mods & MOD_READ) console_puts("READ+");
  if (mods & MOD_FN) console_puts("FN+");
  const char *name = 0;
  for (u32 i = 0; i < sizeof key_names / sizeof key_names[0]; ++i)
    if (key_names[i].code == code) name = key_names[i].name;
  if (name) console_printf("%s\n", name);
  else console_printf("%c\n", code);
  return code >= '0' && code <= '9' && mods == 0 ? code : 0;
}

/* The next typed byte, or -1 once QUIET_SECONDS pass with nothing typed.
 * Keys from the keyboard are echoed as they come; a digit is a choice. */
static int wait_for_key(void) {
  u32 deadline = ticks + QUIET_SECONDS * TICK_HZ;
  for (;;) {
    irq_disable();
    if (key_head != key_tail) {
      u16 entry = key_queue[key_tail++ % KEY_QUEUE];
      irq_enable();
      int choice = echo_key(entry);
      if (choice) return choice;
      deadline = ticks + QUIET_SECONDS * TICK_HZ; /* typing is not quiet */
      continue;
    }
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
  if (sound_ready) ac97_wait_dma();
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
               "  5  the keyboard: echo every key typed at it until ESC\n"
               "  6  a chime from the sound chip (AC97 codec, fed by DMA)\n"
               "  9  sleep (the machine powers down)\n"
               "  0  quit\n"
               "\n"
               "Choices come from the emulator's --input option, for example:\n"
               "  mirlet demo.bin --input 1230\n"
               "or as digits typed at the keyboard (--type, --keys-from, --keyboard).\n");
}

/* Choice 5: keys from the keyboard, for as long as they take to come. */
static void echo_keyboard(void) {
  console_puts("Type at the keyboard; ESC goes back to the menu.\n");
  for (;;) {
    irq_disable();
    if (key_head == key_tail) {
      cpu_idle();
      irq_enable();
      continue;
    }
    u16 entry = key_queue[key_tail++ % KEY_QUEUE];
    irq_enable();
    console_puts("  ");
    echo_key(entry);
    if (entry == 0x1B) break;
  }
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
  start_sound();
  play_chime();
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
      case '5': echo_keyboard(); break;
      case '6': play_chime(); break;
      case '9': sleep_forever(); break;
      case '0': break;
      default: console_puts("Please choose 1, 2, 3, 4, 5, 6, 9 or 0.\n"); break;
    }
    if (key == '0') break;
  }
  if (sound_ready) ac97_wait_dma(); /* a chime still playing is heard to its end */
  console_puts("Goodbye.\n");
  return 0;
}
