/* sdcard: drives the MMC controller the way an SD card driver does. It brings
 * the card up (CMD0, CMD8, ACMD41 until the card has powered up, CMD2, CMD3,
 * CMD9, CMD7, ACMD6), then reads and writes single and multiple blocks through
 * the FIFOs and by DMA, and loads code from the card over code it has already
 * run. Block 1 holds a boot counter that each run increments. Then it keeps
 * writing one numbered block every quarter of a guest second, from block 4096
 * on, until the run is stopped. */
#include "console.h"

#define MMC_BASE 0x41100000u
enum {
  MMC_STRPCL = 0x00, MMC_STAT = 0x04, MMC_CLKRT = 0x08, MMC_CMDAT = 0x10, MMC_BLKLEN = 0x1C,
  MMC_NOB = 0x20, MMC_I_MASK = 0x28, MMC_I_REG = 0x2C, MMC_CMD = 0x30, MMC_ARGH = 0x34,
  MMC_ARGL = 0x38, MMC_RES = 0x3C, MMC_RXFIFO = 0x40, MMC_TXFIFO = 0x44,
};
#define STRPCL_STOP 1u
#define STRPCL_START 2u
#define STAT_TIME_OUT_RESPONSE (1u << 1)
#define STAT_CLK_EN (1u << 8)
#define STAT_DATA_TRAN_DONE (1u << 11)
#define STAT_PRG_DONE (1u << 12)
#define STAT_END_CMD_RES (1u << 13)
#define CMDAT_R1 1u
#define CMDAT_R2 2u
#define CMDAT_R3 3u
#define CMDAT_DATA (1u << 2)
#define CMDAT_WRITE (1u << 3)
#define CMDAT_BUSY (1u << 5)
#define CMDAT_INIT (1u << 6)
#define CMDAT_DMA (1u << 7)
#define CMDAT_4BIT (1u << 8)
#define I_RXFIFO_RD_REQ (1u << 5)
#define I_TXFIFO_WR_REQ (1u << 6)

#define DMA_BASE 0x40000000u
#define DMA_DCSR(ch) (0x000u + 4u * (ch))
#define DMA_DRCMR(req) (0x100u + 4u * (req))
#define DMA_DSADR(ch) (0x204u + 16u * (ch))
#define DMA_DTADR(ch) (0x208u + 16u * (ch))
#define DMA_DCMD(ch) (0x20Cu + 16u * (ch))
#define DCSR_RUN (1u << 31)
#define DCSR_NODESCFETCH (1u << 30)
#define DCSR_STOPSTATE (1u << 3)
#define DCMD_INCSRCADDR (1u << 31)
#define DCMD_INCTRGADDR (1u << 30)
#define DCMD_FLOWSRC (1u << 29)
#define DCMD_FLOWTRG (1u << 28)
#define DCMD_WIDTH1 (1u << 14)
#define DRCMR_MAPVLD (1u << 7)
#define DREQ_MMC_RX 21u
#define DREQ_MMC_TX 22u
#define DMA_CHANNEL 3u

#define BLOCK 512u
#define COUNTER_BLOCK 1u
#define FIFO_BLOCK 100u
#define DMA_BLOCK 200u
#define CODE_BLOCK 300u
#define TICK_FIRST_BLOCK 4096u
#define POLL_LIMIT 100000u

static u32 rca;
static int high_capacity;
static u8 buffer[4 * BLOCK] __attribute__((aligned(32)));
static u8 check[4 * BLOCK] __attribute__((aligned(32)));
/* Code that is run, then replaced from the card, then run again. */
static u32 code_area[BLOCK / 4] __attribute__((aligned(1024)));

static u32 mmc(u32 offset) { return reg_read(MMC_BASE, offset); }
static void mmc_set(u32 offset, u32 value) { reg_write(MMC_BASE, offset, value); }

static void stop_clock(void) {
  mmc_set(MMC_STRPCL, STRPCL_STOP);
  for (u32 i = 0; i < POLL_LIMIT && (mmc(MMC_STAT) & STAT_CLK_EN); ++i) {
  }
}

/* Sends a command the way pxamci does (clock stopped, registers written, clock
 * started) and waits for its end. Returns 0 on a response time-out. */
static int command(u32 index, u32 argument, u32 cmdat, u32 *response) {
  stop_clock();
  mmc_set(MMC_CMD, index);
  mmc_set(MMC_ARGH, argument >> 16);
  mmc_set(MMC_ARGL, argument & 0xFFFF);
  mmc_set(MMC_CMDAT, cmdat);
  mmc_set(MMC_STRPCL, STRPCL_START);
  u32 stat = 0;
  for (u32 i = 0; i < POLL_LIMIT; ++i) {
    stat = mmc(MMC_STAT);
    if (stat & STAT_END_CMD_RES) break;
  }
  if (stat & STAT_TIME_OUT_RESPONSE) return 0;
  /* 48-bit responses take three halfwords, 136-bit ones nine; the bits
   * after the command byte come out as 32-bit words, as Linux reads them. */
  if (response) {
    u32 halves = (cmdat & 3u) == CMDAT_R2 ? 9 : 3;
    u32 h[9] = {0};
    for (u32 i = 0; i < halves; ++i) h[i] = mmc(MMC_RES) & 0xFFFF;
    u32 words = halves == 9 ? 4 : 1;
    for (u32 i = 0; i < words; ++i) {
      response[i] = h[2 * i] << 24 | h[2 * i + 1] << 8 | h[2 * i + 2] >> 8;
    }
  }
  return 1;
}

static int app_command(u32 index, u32 argument, u32 cmdat, u32 *response) {
  u32 status;
  if (!command(55, rca << 16, CMDAT_R1, &status) || !(status & (1u << 5))) return 0;
  return command(index, argument, cmdat, response);
}

static u32 address_of(u32 block) { return high_capacity ? block : block * BLOCK; }

static void start_transfer(u32 index, u32 block, u32 count, u32 cmdat) {
  mmc_set(MMC_BLKLEN, BLOCK);
  mmc_set(MMC_NOB, count);
  u32 status;
  command(index, address_of(block), CMDAT_R1 | CMDAT_DATA | CMDAT_4BIT | cmdat, &status);
}

static void wait_stat(u32 bits) {
  for (u32 i = 0; i < POLL_LIMIT && (mmc(MMC_STAT) & bits) != bits; ++i) {
  }
}

static void stop_transmission(void) {
  u32 status;
  command(12, 0, CMDAT_R1 | CMDAT_BUSY, &status);
}

/* Blocks through the FIFOs, a word at a time whenever the controller asks. */
static void fifo_read(u32 block, u32 count, u8 *into) {
  start_transfer(count > 1 ? 18 : 17, block, count, 0);
  u32 *words = (u32 *)into;
  for (u32 i = 0; i < count * BLOCK / 4; ++i) {
    for (u32 k = 0; k < POLL_LIMIT && !(mmc(MMC_I_REG) & I_RXFIFO_RD_REQ) && i == 0; ++k) {
    }
    words[i] = mmc(MMC_RXFIFO);
  }
  wait_stat(STAT_DATA_TRAN_DONE);
  if (count > 1) stop_transmission();
}

static void fifo_write(u32 block, u32 count, const u8 *from) {
  start_transfer(count > 1 ? 25 : 24, block, count, CMDAT_WRITE);
  const u32 *words = (const u32 *)from;
  for (u32 i = 0; i < count * BLOCK / 4; ++i) mmc_set(MMC_TXFIFO, words[i]);
  wait_stat(STAT_DATA_TRAN_DONE | STAT_PRG_DONE);
  if (count > 1) stop_transmission();
}

/* Blocks by DMA: one channel without descriptors, a byte at a time between
 * the FIFO and memory, paced by the controller's FIFO requests, as Linux's
 * pxamci programs its channels. */
static void dma_start(u32 source, u32 target, u32 dcmd) {
  reg_write(DMA_BASE, DMA_DCSR(DMA_CHANNEL), DCSR_NODESCFETCH);
  reg_write(DMA_BASE, DMA_DSADR(DMA_CHANNEL), source);
  reg_write(DMA_BASE, DMA_DTADR(DMA_CHANNEL), target);
  reg_write(DMA_BASE, DMA_DCMD(DMA_CHANNEL), dcmd);
  reg_write(DMA_BASE, DMA_DCSR(DMA_CHANNEL), DCSR_RUN | DCSR_NODESCFETCH);
}

static void dma_wait(void) {
  for (u32 i = 0; i < POLL_LIMIT && !(reg_read(DMA_BASE, DMA_DCSR(DMA_CHANNEL)) & DCSR_STOPSTATE); ++i) {
  }
}

/* The receiving channel runs before the command is sent, as pxamci starts it:
 * it waits for the controller to ask. */
static void dma_read(u32 block, u32 count, u8 *into) {
  reg_write(DMA_BASE, DMA_DRCMR(DREQ_MMC_RX), DRCMR_MAPVLD | DMA_CHANNEL);
  dma_start(MMC_BASE + MMC_RXFIFO, (u32)into, DCMD_INCTRGADDR | DCMD_FLOWSRC | DCMD_WIDTH1 | count * BLOCK);
  start_transfer(count > 1 ? 18 : 17, block, count, CMDAT_DMA);
  dma_wait();
  wait_stat(STAT_DATA_TRAN_DONE);
  if (count > 1) stop_transmission();
}

static void dma_write(u32 block, u32 count, const u8 *from) {
  reg_write(DMA_BASE, DMA_DRCMR(DREQ_MMC_TX), DRCMR_MAPVLD | DMA_CHANNEL);
  start_transfer(count > 1 ? 25 : 24, block, count, CMDAT_WRITE | CMDAT_DMA);
  /* The sending channel only once the command has ended (the PXA27x's erratum 91). */
  dma_start((u32)from, MMC_BASE + MMC_TXFIFO, DCMD_INCSRCADDR | DCMD_FLOWTRG | DCMD_WIDTH1 | count * BLOCK);
  dma_wait();
  wait_stat(STAT_DATA_TRAN_DONE | STAT_PRG_DONE);
  if (count > 1) stop_transmission();
}

static void fill(u8 *bytes, u32 count, u32 seed) {
  for (u32 i = 0; i < count; ++i) bytes[i] = (u8)(seed + i * 13u + (i >> 8));
}

static int same(const u8 *a, const u8 *b, u32 count) {
  for (u32 i = 0; i < count; ++i) {
    if (a[i] != b[i]) return 0;
  }
  return 1;
}

static void say_result(const char *what, int good) { console_printf("sd: %s: %s\n", what, good ? "ok" : "MISMATCH"); }

static int bring_up(void) {
  mmc_set(MMC_I_MASK, 0xFFFFFFFFu); /* polled, no interrupts */
  mmc_set(MMC_CLKRT, 0);
  command(0, 0, CMDAT_INIT, 0);
  u32 r[4];
  if (!command(8, 0x1AA, CMDAT_R1, r) || (r[0] & 0xFFF) != 0x1AA) {
    console_printf("sd: no card answers\n");
    return 0;
  }
  u32 tries = 0;
  do {
    if (!app_command(41, 0x40FF8000u, CMDAT_R3, r)) return 0;
    ++tries;
  } while (!(r[0] & 0x80000000u) && tries < 100);
  high_capacity = (r[0] & 0x40000000u) != 0;
  command(2, 0, CMDAT_R2, r);
  console_printf("sd: CID %08x %08x %08x %08x after %u ACMD41\n", r[0], r[1], r[2], r[3], tries);
  command(3, 0, CMDAT_R1, r);
  rca = r[0] >> 16;
  command(9, rca << 16, CMDAT_R2, r);
  u32 mib;
  if (r[0] >> 30) {
    u32 c_size = (r[1] & 0x3F) << 16 | r[2] >> 16;
    mib = (c_size + 1) / 2;
  } else {
    u32 c_size = (r[1] & 0x3FF) << 2 | r[2] >> 30;
    u32 mult = (r[2] >> 15) & 7;
    u32 read_bl_len = (r[1] >> 16) & 0xF;
    mib = ((c_size + 1) << (mult + 2 + read_bl_len)) >> 20;
  }
  command(7, rca << 16, CMDAT_R1 | CMDAT_BUSY, r);
  app_command(6, 2, CMDAT_R1, r);
  command(16, BLOCK, CMDAT_R1, r);
  console_printf("sd: rca %u, %u MiB, %s, state %u\n", rca, mib, high_capacity ? "high capacity" : "standard capacity",
                 (r[0] >> 9) & 0xF);
  return 1;
}

static u32 run_code(void) { return ((u32(*)(void))(void *)code_area)(); }

static void exercise(void) {
  /* The boot counter. */
  fifo_read(COUNTER_BLOCK, 1, buffer);
  u32 *counter = (u32 *)buffer;
  if (counter[0] != 0x544F4F42u) { /* "BOOT" */
    counter[0] = 0x544F4F42u;
    counter[1] = 0;
  }
  counter[1] += 1;
  fifo_write(COUNTER_BLOCK, 1, buffer);
  console_printf("sd: boot count %u\n", counter[1]);

  /* Each round writes a pattern one way and reads it back another; fill
   * reseeds, so a round only passes on its own data. */
  static const struct {
    const char *what;
    u32 block, count, seed;
    void (*write)(u32, u32, const u8 *);
    void (*read)(u32, u32, u8 *);
    int rewrite; /* 0: read back what the previous round wrote */
  } rounds[] = {
      {"single block through the FIFOs", FIFO_BLOCK, 1, 1, fifo_write, fifo_read, 1},
      {"three blocks through the FIFOs", FIFO_BLOCK + 1, 3, 2, fifo_write, fifo_read, 1},
      {"single block by DMA", DMA_BLOCK, 1, 3, dma_write, dma_read, 1},
      {"four blocks by DMA, read through the FIFOs", DMA_BLOCK + 1, 4, 4, dma_write, fifo_read, 1},
      {"four blocks by DMA both ways", DMA_BLOCK + 1, 4, 4, dma_write, dma_read, 0},
  };
  for (u32 i = 0; i < sizeof rounds / sizeof rounds[0]; ++i) {
    u32 bytes = rounds[i].count * BLOCK;
    if (rounds[i].rewrite) {
      fill(buffer, bytes, rounds[i].seed);
      rounds[i].write(rounds[i].block, rounds[i].count, buffer);
    }
    rounds[i].read(rounds[i].block, rounds[i].count, check);
    say_result(rounds[i].what, same(buffer, check, bytes));
  }

  /* mov r0, #N; bx lr */
  code_area[0] = 0xE3A00001u;
  code_area[1] = 0xE12FFF1Eu;
  u32 before = 0;
  for (int i = 0; i < 1000; ++i) before += run_code();
  u32 *code = (u32 *)buffer;
  code[0] = 0xE3A00002u;
  code[1] = 0xE12FFF1Eu;
  fifo_write(CODE_BLOCK, 1, buffer);
  dma_read(CODE_BLOCK, 1, (u8 *)code_area);
  console_printf("sd: code loaded by DMA returns %u (it returned %u before)\n", run_code(), before / 1000);
}

static u32 oscr(void) { return reg_read(OST_BASE, OSCR0); }

static void __attribute__((noreturn)) tick_forever(void) {
  u32 *record = (u32 *)buffer;
  for (u32 n = 0;; ++n) {
    for (u32 i = 0; i < BLOCK / 4; ++i) record[i] = 0x5449434Bu ^ (n * 0x9E3779B9u) ^ i; /* "TICK" */
    record[0] = 0x5449434Bu;
    record[1] = n;
    fifo_write(TICK_FIRST_BLOCK + n, 1, buffer);
    console_printf("sd: tick %u\n", n);
    u32 start = oscr();
    while (oscr() - start < OST_HZ / 4) {
    }
  }
}

int main(void) {
  console_init();
  if (!bring_up()) return 0;
  exercise();
  tick_forever();
}
