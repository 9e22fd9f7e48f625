/* bringup: touches every corner of the machine that the bring-up report
 * describes, each in a known way, so that its report can be checked line by
 * line: calls (one repeated, some through an alias of its own code in slot 0),
 * every kind of exception, data aborts under each kind of translation table
 * entry, the watched range (run it with --watch-read 0xa0300000 16), GPIO
 * edges, a programmed priority table, the OS timer, the real-time clock, the
 * AC97 link and codec, the serial ports, the I2C bus, the empty PC Card
 * socket and SD slot, registers no model implements, addresses nothing
 * answers, and the CPLD's board identification register. */
#include "pxa270.h"

void set_control(u32 bits, u32 mask);
void load_tables(u32 *table, u32 domains);
void set_process_id(u32 id);
void enable_irq(void);
void undefined_instructions(void);
void software_interrupt(void);
u32 load_word(u32 address);
void store_word(u32 address, u32 value);
extern const u32 vectors[16];

#define CONTROL_MMU 0x0001u
#define CONTROL_ALIGN 0x0002u
#define CONTROL_SYSTEM 0x0100u
#define CONTROL_HIGH_VECTORS 0x2000u

/* First-level descriptors: section, coarse and fine tables; AP in bits 11-10,
 * the domain in bits 8-5. */
#define SECTION(phys, ap, domain) ((phys) | ((ap) << 10) | ((domain) << 5) | 2u)
#define COARSE(table, domain) ((u32)(table) | ((domain) << 5) | 1u)
#define FINE(table, domain) ((u32)(table) | ((domain) << 5) | 3u)
/* Second-level descriptors with one AP per subpage (large and small) or one
 * for the page (tiny). */
#define LARGE(phys, ap0, ap1, ap2, ap3) ((phys) | ((ap3) << 10) | ((ap2) << 8) | ((ap1) << 6) | ((ap0) << 4) | 1u)
#define SMALL(phys, ap0, ap1, ap2, ap3) ((phys) | ((ap3) << 10) | ((ap2) << 8) | ((ap1) << 6) | ((ap0) << 4) | 2u)
#define TINY(phys, ap) ((phys) | ((ap) << 4) | 3u)

/* Domain 0 client, domain 1 no access, domain 2 manager. */
#define DOMAINS 0x31u

#define VECTOR_SECTION_PHYS 0xA3E00000u
#define VECTOR_PAGE_PHYS 0xA3EF0000u
#define ALIAS_VA 0x00100000u   /* this program's first MiB again, in slot 0 */
#define WATCHED 0xA0300000u    /* the range the test watches */
#define BTUART_BASE_ADDRESS 0x40200000u
#define FAULT_ROUNDS 20u

static u32 l1[4096] __attribute__((aligned(16384)));
static u32 coarse[256] __attribute__((aligned(1024)));
static u32 fine[1024] __attribute__((aligned(4096)));
static volatile u32 ticks;

static void serial_puts(const char *text) {
  reg_write(FFUART_BASE, UART_IER, UART_IER_UUE);
  for (; *text; ++text) {
    while (!(reg_read(FFUART_BASE, UART_LSR) & UART_LSR_TDRQ)) {
    }
    reg_write(FFUART_BASE, UART_THR, (u32)*text);
  }
}

static void build_tables(void) {
  for (u32 section = 0; section < 4096; ++section) l1[section] = SECTION(section << 20, 3u, 0u);
  l1[0xFFF] = SECTION(VECTOR_SECTION_PHYS, 3u, 0u);
  l1[ALIAS_VA >> 20] = SECTION(0xA0000000u, 3u, 0u);
  l1[0x003] = 0;                              /* nothing mapped */
  l1[0x004] = SECTION(0xA0400000u, 3u, 1u);   /* a domain with no access */
  l1[0x005] = SECTION(0xA0500000u, 0u, 0u);   /* AP 0: read-only with S */
  l1[0x006] = COARSE(coarse, 0u);
  l1[0x007] = FINE(fine, 0u);
  l1[0x008] = COARSE(coarse, 2u);             /* the same table, as manager */
  /* Coarse: page 0 unmapped, page 1 small with subpage 2 read-only, pages
   * 16-31 one large page with its second 16 KiB read-only. */
  coarse[1] = SMALL(0xA0601000u, 3u, 3u, 0u, 3u);
  for (u32 i = 16; i < 32; ++i) coarse[i] = LARGE(0xA0610000u, 3u, 0u, 3u, 3u);
  /* Fine: tiny page 1 read-only. */
  fine[1] = TINY(0xA0700400u, 0u);
}

static void install_vectors(void) {
  volatile u32 *page = (volatile u32 *)VECTOR_PAGE_PHYS;
  for (u32 i = 0; i < 16; ++i) page[i] = vectors[i];
}

/* Called five times in a row from one place, then once from another. */
static u32 __attribute__((noinline)) twice(u32 value) { return value * 2u; }

/* Called at its own address and at its alias in slot 0. */
static u32 __attribute__((noinline)) add_three(u32 value) { return value + 3u; }

/* The alias exists only once the MMU is on. */
static void calls(int through_alias) {
  volatile u32 sum = 0;
  for (u32 i = 0; i < 5; ++i) sum += twice(i);
  sum += twice(sum);
  if (through_alias) {
    u32 (*alias)(u32) = (u32 (*)(u32))((u32)add_three - 0xA0000000u + ALIAS_VA);
    sum += alias(sum);
  }
  sum += add_three(sum);
}

static void data_aborts(void) {
  load_word(0x00300004u);                    /* section translation */
  load_word(0x00400008u);                    /* section domain */
  load_word(0x00500000u);                    /* a read of a read-only section is fine */
  store_word(0x00500010u, 1);                /* section permission */
  load_word(0x00600020u);                    /* page translation */
  store_word(0x00601800u, 2);                /* small page permission, subpage 2 */
  store_word(0x00610000u, 3);                /* large page subpage 0 is writable */
  store_word(0x00614000u, 4);                /* large page permission, subpage 1 */
  store_word(0x00700400u, 5);                /* tiny page permission */
  store_word(0x00814000u, 6);                /* a manager ignores the AP */
  load_word(0x00800020u);                    /* but not a missing page */
  store_word(0x00300004u, 7);                /* the same place again: the same entry */
  load_word(0x00300004u);
  set_control(CONTROL_ALIGN, CONTROL_ALIGN);
  load_word(WATCHED + 0x102u);               /* alignment */
  set_control(0, CONTROL_ALIGN);
}

void irq_handler(void) {
  reg_write(OST_BASE, OSSR, 1u);
  reg_write(INTC_BASE, ICMR, reg_read(INTC_BASE, ICMR) & ~(1u << IRQ_OST0));
  ticks++;
}

static void timer_interrupt(void) {
  /* A priority table that names the timer and the GPIOs but not the USB host. */
  reg_write(INTC_BASE, IPR0, IPR_VALID | IRQ_OST0);
  reg_write(INTC_BASE, IPR0 + 4, IPR_VALID | IRQ_GPIO_X);
  reg_write(INTC_BASE, IPR0 + 8, IPR_VALID | IRQ_GPIO0);
  reg_write(OST_BASE, OSSR, 0xF);
  reg_write(OST_BASE, OSMR0, reg_read(OST_BASE, OSCR0) + 3250u);
  reg_write(OST_BASE, OIER, 1u);
  reg_write(INTC_BASE, ICMR, 1u << IRQ_OST0);
  enable_irq();
  while (ticks == 0) {
  }
  /* Left pending and masked: the report shows it. */
  reg_write(OST_BASE, OSMR1, reg_read(OST_BASE, OSCR0) + 100u);
  reg_write(OST_BASE, OIER, 3u);
  while (!(reg_read(OST_BASE, OSSR) & 2u)) {
  }
}

static void gpio_edges(void) {
  reg_write(GPIO_BASE, GRER0, 1u << GPIO_KEY);
  reg_write(GPIO_BASE, GFER0, (1u << GPIO_KEY) | (1u << GPIO_MODEM_IRQ));
  reg_write(GPIO_BASE, GRER3, 1u << (100 - 96));
}

static void real_time_clock(void) {
  reg_write(0x40900000u, 0x00, 1000000000u); /* RCNR */
  reg_read(0x40900000u, 0x00);
  reg_read(0x40900000u, 0x00);
  reg_write(0x40900000u, 0x08, 0);           /* RTSR */
}

static void ac97_codec(void) {
  const u32 ac97 = 0x40500000u;
  reg_write(ac97, 0x0C, 0x2u);               /* GCR: cold reset */
  while (!(reg_read(ac97, 0x1C) & 0x100u)) { /* GSR: primary codec ready */
  }
  reg_write(ac97, 0x0C, 0x3u);               /* and the interrupt enable */
  reg_write(ac97, 0x200 + 2 * 0x02, 0x0000); /* master volume */
  reg_write(ac97, 0x200 + 2 * 0x18, 0x0808); /* PCM out volume */
  reg_write(ac97, 0x200 + 2 * 0x2A, 0x0001); /* variable rate */
  reg_write(ac97, 0x200 + 2 * 0x2C, 22050);  /* DAC rate */
  reg_write(ac97, 0x200 + 2 * 0x0A, 0x0010); /* PC beep */
  reg_write(ac97, 0x200 + 2 * 0x5A, 0x0001); /* a vendor register */
}

static void unmodelled(void) {
  reg_read(0x44000000u, 0);                  /* the LCD controller */
  reg_write(0x40B00000u, 0, 7);              /* PWM 0 */
  reg_write(0x40B00000u, 0, 9);
  reg_read(0x50000000u, 0);                  /* nothing on the bus here */
  reg_write(0x08000000u, 4, 0x12345678u);    /* nor on chip select 2 */
  reg_read16(CPLD_BASE, CPLD_MODEM_SCR);     /* the board identification */
  reg_read(BTUART_BASE_ADDRESS, UART_LSR);
}

/* The smart battery's voltage, then a slave that is not there. */
#define I2C_BASE 0x40300000u
enum { IDBR = 0x08, ICR = 0x10, ISR = 0x18 };
#define ICR_START 0x0001u
#define ICR_STOP 0x0002u
#define ICR_ACKNAK 0x0004u
#define ICR_TB 0x0008u
#define ICR_SCLE 0x0020u
#define ICR_IUE 0x0040u
#define ISR_ACKNAK 0x0002u
#define ISR_ITE 0x0040u
#define ISR_IRF 0x0080u
#define ISR_BED 0x0400u

static u32 i2c_transfer(u32 control, u32 done_bit) {
  reg_write(I2C_BASE, ICR, ICR_IUE | ICR_SCLE | ICR_TB | control);
  for (u32 i = 0; i < 100000u; ++i) {
    u32 status = reg_read(I2C_BASE, ISR);
    if (status & done_bit) {
      reg_write(I2C_BASE, ISR, status & (ISR_ITE | ISR_IRF | ISR_BED));
      return status;
    }
  }
  return 0;
}

static void i2c_bus(void) {
  const u32 battery = 0x0B;
  reg_write(I2C_BASE, IDBR, battery << 1);
  i2c_transfer(ICR_START, ISR_ITE);
  reg_write(I2C_BASE, IDBR, 0x09); /* voltage */
  i2c_transfer(0, ISR_ITE);
  reg_write(I2C_BASE, IDBR, (battery << 1) | 1);
  i2c_transfer(ICR_START, ISR_ITE);
  i2c_transfer(0, ISR_IRF);
  i2c_transfer(ICR_STOP | ICR_ACKNAK, ISR_IRF);
  reg_write(I2C_BASE, IDBR, 0x50 << 1);
  if (i2c_transfer(ICR_START, ISR_ITE) & ISR_ACKNAK) i2c_transfer(ICR_STOP, ISR_ITE);
}

/* The PC Card socket with no card in it: a byte of the card information
 * structure in attribute memory, the ATA status where a card in memory-mapped
 * mode keeps its registers, and a byte of common memory. */
static void card_socket(void) {
  (void)*(volatile u8 *)io_address(0x28000000u);
  (void)*(volatile u8 *)io_address(0x2C000007u);
  (void)*(volatile u8 *)io_address(0x20000010u);
}

/* The SD controller with its slot empty: CMD0, which wants no answer, and
 * CMD8, which gets none. */
static void sd_controller(void) {
  const u32 mmc = 0x41100000u;
  reg_write(mmc, 0x30, 0);        /* CMD */
  reg_write(mmc, 0x34, 0);        /* ARGH */
  reg_write(mmc, 0x38, 0);        /* ARGL */
  reg_write(mmc, 0x10, 0);        /* CMDAT: no response */
  reg_write(mmc, 0x00, 2);        /* STRPCL: start the clock */
  reg_write(mmc, 0x30, 8);
  reg_write(mmc, 0x38, 0x1AA);
  reg_write(mmc, 0x10, 1);        /* R1 */
}

static void watched(void) {
  store_word(WATCHED, 0x11);
  store_word(WATCHED + 12, 0x22);
  load_word(WATCHED + 4);
  load_word(WATCHED + 16);                   /* just past the range */
  set_process_id(0x0A000000u);               /* slot 5 */
  load_word(WATCHED);
}

int main(void) {
  serial_puts("bringup: start\n");
  calls(0);
  build_tables();
  install_vectors();
  load_tables(l1, DOMAINS);
  set_control(CONTROL_MMU | CONTROL_SYSTEM | CONTROL_HIGH_VECTORS, CONTROL_MMU | CONTROL_SYSTEM | CONTROL_HIGH_VECTORS);
  calls(1);
  /* Often enough that the code which faults runs compiled as well as
   * interpreted; each distinct fault is listed once all the same. */
  for (u32 round = 0; round < FAULT_ROUNDS; ++round) {
    undefined_instructions();
    software_interrupt();
    data_aborts();
  }
  timer_interrupt();
  gpio_edges();
  real_time_clock();
  ac97_codec();
  unmodelled();
  i2c_bus();
  card_socket();
  sd_controller();
  watched();
  calls(0);
  serial_puts("bringup: done\n");
  return 0;
}
