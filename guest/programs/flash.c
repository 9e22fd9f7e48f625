/* flash: drives the NOR flash the way a flash driver does: identifier codes,
 * CFI query, unlock, erase, word program, buffered program and block locking,
 * polling the status register after every operation. Works on the last block
 * (0x03FC0000), whose contents it erases; nothing is written back to a file.
 *
 * The flash is two 16-bit chips on a 32-bit bus, so commands go to both
 * halves of a word and each status or query word carries the same value twice. */
#include "console.h"

#define TEST_BLOCK 0x03FC0000u
#define BLOCK_WORDS (FLASH_BLOCK_SIZE / 4u)
#define BUFFER_WORDS 8u
#define POLL_LIMIT 1000000u

enum {
  CMD_READ_ARRAY = 0xFF,
  CMD_READ_ID = 0x90,
  CMD_READ_QUERY = 0x98,
  CMD_READ_STATUS = 0x70,
  CMD_CLEAR_STATUS = 0x50,
  CMD_PROGRAM = 0x40,
  CMD_BUFFERED_PROGRAM = 0xE8,
  CMD_ERASE = 0x20,
  CMD_CONFIRM = 0xD0,
  CMD_LOCK_SETUP = 0x60,
  CMD_LOCK = 0x01,
  CMD_UNLOCK = 0xD0,
};

#define SR_READY 0x80u
#define SR_ERASE_ERROR 0x20u
#define SR_PROGRAM_ERROR 0x10u

static volatile u32 *word_at(u32 address) { return io_word(address); }
/* Every command goes out doubled through FLASH_CMD, whereas data words are written raw because
   each chip takes its own half of the value. */
static void command(u32 address, u32 code) { *word_at(address) = FLASH_CMD(code); }

/* Polls until both chips are ready; returns one chip's status, or 0 on timeout. */
static u32 wait_ready(u32 address) {
  /* Sends no command of its own: it relies on the preceding operation having left the chips
     answering reads with status. Both halves must show ready, so 0x00800080 ends the loop while
     0x00000080 keeps polling. A returned status has bit 0x80 set, which keeps 0 free to mean a
     timeout. */
  for (u32 i = 0; i < POLL_LIMIT; ++i) {
    u32 status = *word_at(address);
    if ((status & FLASH_CMD(SR_READY)) == FLASH_CMD(SR_READY)) return status & 0xFFFF;
  }
  return 0;
}

/* The index counts bus words, so entry 0x10 sits at byte offset 0x40. Meaningful only while the
   chips are in query mode. */
static u32 query(u32 index) { return *word_at(FLASH_BASE + 4 * index) & 0xFFFF; }

static void identify(void) {
  command(FLASH_BASE, CMD_READ_ID);
  u32 manufacturer = *word_at(FLASH_BASE);
  u32 device = *word_at(FLASH_BASE + 4);
  console_printf("flash: identifier 0x%08x, device 0x%08x\n", manufacturer, device);

  command(FLASH_BASE + 4 * 0x55, CMD_READ_QUERY);
  char qry[4] = {(char)query(0x10), (char)query(0x11), (char)query(0x12), 0};
  /* The size is stored as a power of two: a reading of 25 gives 32 MiB for each chip. */
  u32 chip_bytes = 1u << query(0x27);
  u32 regions = query(0x2C);
  /* The table holds the block count minus one, low byte first, so 0x00FF means 256 blocks. */
  u32 blocks = (query(0x2D) | query(0x2E) << 8) + 1;
  /* Block size is in units of 256 bytes and is per chip: 0x0200 gives 131072 bytes, or 128 KiB. */
  u32 block_bytes = (query(0x2F) | query(0x30) << 8) * 256;
  u32 extended = query(0x15);
  char pri[4] = {(char)query(extended), (char)query(extended + 1), (char)query(extended + 2), 0};
  console_printf("flash: CFI \"%s\", command set 0x%04x, two chips of %u MiB, %u region of %u blocks of %u KiB\n", qry,
                 query(0x13) | query(0x14) << 8, chip_bytes >> 20, regions, blocks, block_bytes >> 10);
  console_printf("flash: write buffer %u bytes, typical word program %u us, block erase %u ms\n",
                 1u << query(0x2A), 1u << query(0x1F), 1u << query(0x21));
  console_printf("flash: extended query \"%s\" version %c.%c\n", pri, (char)query(extended + 3),
                 (char)query(extended + 4));
  /* Until this write, reads of the flash return query data instead of its contents. */
  command(FLASH_BASE, CMD_READ_ARRAY);
}

/* The lock state is the third identifier word of the block, hence byte offset 8. It switches back
   to array mode before returning, so callers can read data straight away. */
static u32 lock_bit(u32 block) {
  command(block, CMD_READ_ID);
  u32 bit = *word_at(block + 8);
  command(block, CMD_READ_ARRAY);
  return bit;
}

/* Leaves the chips in status mode, as erase and the program routines do; clear_status has to run
   before block contents are read. */
static u32 set_lock(u32 block, u32 operation) {
  command(block, CMD_LOCK_SETUP);
  command(block, operation);
  return wait_ready(block);
}

static u32 erase(u32 block) {
  command(block, CMD_ERASE);
  command(block, CMD_CONFIRM);
  return wait_ready(block);
}

static u32 program_word(u32 address, u32 value) {
  command(address, CMD_PROGRAM);
  *word_at(address) = value;
  return wait_ready(address);
}

static u32 buffered_program(u32 address, const u32 *words, u32 count) {
  command(address, CMD_BUFFERED_PROGRAM);
  if (!wait_ready(address)) return 0; /* the buffer is free when the status says ready */
  *word_at(address) = FLASH_CMD(count - 1);
  for (u32 i = 0; i < count; ++i) *word_at(address + 4 * i) = words[i];
  command(address, CMD_CONFIRM);
  return wait_ready(address);
}

/* Error bits stay set in the status register until cleared, so skipping this would let one failed
   operation show up in the next report. The second command ends status mode so that the array can
   be read. */
static void clear_status(void) {
  command(TEST_BLOCK, CMD_CLEAR_STATUS);
  command(TEST_BLOCK, CMD_READ_ARRAY);
}

static int block_is_erased(u32 block) {
  for (u32 i = 0; i < BLOCK_WORDS; ++i) {
    if (*word_at(block + 4 * i) != 0xFFFFFFFFu) return 0;
  }
  return 1;
}

static void report(const char *what, u32 status) {
  console_printf("flash: %s: status 0x%04x%s\n", what, status, status ? "" : " (timed out)");
}

static void erase_and_program(void) {
  report("unlock block 0x03fc0000", set_lock(TEST_BLOCK, CMD_UNLOCK));
  report("erase", erase(TEST_BLOCK));
  clear_status();
  console_printf("flash: block erased: %s\n", block_is_erased(TEST_BLOCK) ? "yes" : "no");

  report("program 0x12345678", program_word(TEST_BLOCK, 0x12345678u));
  /* The result is the AND of both values: 0x12345678 & 0xFFFF00FF = 0x12340078, which locking()
     later expects to find. */
  report("program 0xffff00ff over it", program_word(TEST_BLOCK, 0xFFFF00FFu));
  clear_status();
  console_printf("flash: word reads 0x%08x (programming only clears bits)\n", *word_at(TEST_BLOCK));

  u32 words[BUFFER_WORDS];
  for (u32 i = 0; i < BUFFER_WORDS; ++i) words[i] = 0xA5A50000u + i * 0x11u;
  report("buffered program of 8 words", buffered_program(TEST_BLOCK + 0x100, words, BUFFER_WORDS));
  clear_status();
  u32 matching = 0;
  for (u32 i = 0; i < BUFFER_WORDS; ++i) matching += *word_at(TEST_BLOCK + 0x100 + 4 * i) == words[i];
  console_printf("flash: %u of %u buffered words read back\n", matching, BUFFER_WORDS);
}

/* Depends on erase_and_program having run first: the block must be unlocked, hold 0x12340078 in
   its first word and still be erased at offset 0x200. */
static void locking(void) {
  report("lock", set_lock(TEST_BLOCK, CMD_LOCK));
  clear_status();
  console_printf("flash: lock bit 0x%08x\n", lock_bit(TEST_BLOCK));
  report("erase of the locked block", erase(TEST_BLOCK));
  clear_status();
  /* Zero would clear every bit of an erased word, so a lock that failed to hold is plain to see in
     the check below. */
  report("program into the locked block", program_word(TEST_BLOCK + 0x200, 0));
  clear_status();
  console_printf("flash: locked block kept its data: %s\n",
                 *word_at(TEST_BLOCK) == 0x12340078u && *word_at(TEST_BLOCK + 0x200) == 0xFFFFFFFFu ? "yes" : "no");

  command(TEST_BLOCK, CMD_ERASE);
  /* Arrives as the second cycle of the erase sequence, where only 0xD0 starts the erase. */
  command(TEST_BLOCK, CMD_READ_ARRAY); /* not the confirm code */
  report("erase with a wrong confirm", wait_ready(TEST_BLOCK));
  clear_status();

  /* The block is still locked from the start of this function, so the final erase needs this
     first. */
  report("unlock", set_lock(TEST_BLOCK, CMD_UNLOCK));
  clear_status();
  console_printf("flash: lock bit 0x%08x\n", lock_bit(TEST_BLOCK));
  report("erase", erase(TEST_BLOCK));
  clear_status();
  console_printf("flash: block erased: %s\n", block_is_erased(TEST_BLOCK) ? "yes" : "no");
}

int main(void) {
  console_init();
  console_puts("flash: start\n");
  identify();
  erase_and_program();
  locking();
  command(FLASH_BASE, CMD_READ_ARRAY);
  console_puts("flash: done\n");
  return 0;
}
