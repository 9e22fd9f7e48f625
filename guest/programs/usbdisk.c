/* usbdisk: drives the USB host controller (OHCI) the way a host driver does,
 * polling instead of taking interrupts. It resets the controller, points it at
 * its communication area and its control and bulk lists, powers and resets
 * root-hub port 1, enumerates the drive on it (GET_DESCRIPTOR, SET_ADDRESS,
 * SET_CONFIGURATION), and then speaks the bulk-only transport: INQUIRY,
 * READ CAPACITY, READ(10) of the partition table and the boot sector,
 * WRITE(10) of a pattern into block 1 (in the gap before the partition) read
 * back to compare, a read past the end, and a transfer of new code over code
 * the processor has been running. Then, as a FAT driver would, it lists the
 * root directory, prints the first line of each file, and writes a file of
 * its own, GUEST.TXT. It ends with a timed sequential read. */
#include "console.h"

#define OHCI_BASE 0x4C000000u
enum {
  HC_CONTROL = 0x04, HC_COMMAND_STATUS = 0x08, HC_INTERRUPT_STATUS = 0x0C, HC_INTERRUPT_ENABLE = 0x10,
  HC_HCCA = 0x18, HC_CONTROL_HEAD_ED = 0x20, HC_BULK_HEAD_ED = 0x28, HC_FM_INTERVAL = 0x34,
  HC_FM_NUMBER = 0x3C, HC_PERIODIC_START = 0x40, HC_RH_DESCRIPTOR_A = 0x48, HC_RH_STATUS = 0x50,
  HC_RH_PORT_STATUS1 = 0x54, UHCHR = 0x64,
};
#define UHCHR_FHR 0x2u
#define CONTROL_CLE 0x10u
#define CONTROL_BLE 0x20u
#define CONTROL_OPERATIONAL 0x80u
#define COMMAND_HCR 0x1u
#define COMMAND_CLF 0x2u
#define COMMAND_BLF 0x4u
#define INT_WDH 0x2u
#define INT_RHSC 0x40u
#define INT_MIE 0x80000000u
#define RH_LPSC 0x10000u
#define PORT_CCS 0x1u
#define PORT_PES 0x2u
#define PORT_PRS 0x10u
#define PORT_PPS 0x100u
#define PORT_CSC 0x10000u
#define PORT_PRSC 0x100000u

#define TD_SETUP (0u << 19)
#define TD_OUT (1u << 19)
#define TD_IN (2u << 19)
#define TD_ROUNDING (1u << 18)
#define TD_CC(control) ((control) >> 28)

typedef struct {
  volatile u32 control, tail, head, next;
} ed_t;
typedef struct {
  volatile u32 control, cbp, next, be;
} td_t;

static volatile u32 hcca[64] __attribute__((aligned(256)));
static ed_t control_ed __attribute__((aligned(16)));
static ed_t bulk_in_ed __attribute__((aligned(16)));
static ed_t bulk_out_ed __attribute__((aligned(16)));
static td_t tds[8] __attribute__((aligned(16)));
static u8 setup_packet[8] __attribute__((aligned(4)));
static u8 buffer[8192] __attribute__((aligned(4096)));
static u32 code[128] __attribute__((aligned(4096)));
static u8 csw[16] __attribute__((aligned(4)));
static u8 cbw[32] __attribute__((aligned(4)));
static u32 cbw_tag = 0x1000;
static u32 device_address;

static u32 oscr(void) { return reg_read(OST_BASE, OSCR0); }

/* Waits until the engine has taken every TD of the ED (or halted it), then
 * takes the done queue and acknowledges it. */
static int wait_for(ed_t *ed) {
  u32 start = oscr();
  while ((ed->head & ~0xFu) != (ed->tail & ~0xFu) && !(ed->head & 1u)) {
    if (oscr() - start > OST_HZ) return -1; /* a second: the controller is not running */
  }
  while (!(reg_read(OHCI_BASE, HC_INTERRUPT_STATUS) & INT_WDH)) {
    if (oscr() - start > OST_HZ) return -1;
  }
  hcca[0x84 / 4] = 0;
  reg_write(OHCI_BASE, HC_INTERRUPT_STATUS, INT_WDH);
  return (ed->head & 1u) ? -2 : 0;
}

static void set_td(unsigned i, u32 control, void *data, u32 length) {
  tds[i].control = control | (0xFu << 28); /* "not accessed", as drivers queue them */
  tds[i].cbp = length ? (u32)data : 0;
  tds[i].be = length ? (u32)data + length - 1 : 0;
  tds[i].next = (u32)&tds[i + 1];
}

/* Runs the TDs 0..count-1 on the ED; the TD after them is the tail. */
static int run_tds(ed_t *ed, unsigned count, u32 filled) {
  ed->tail = (u32)&tds[count];
  ed->head = (u32)&tds[0] | (ed->head & 2u);
  reg_write(OHCI_BASE, HC_COMMAND_STATUS, filled);
  return wait_for(ed);
}

/* A control transfer: setup, an optional data stage, status. Returns the
 * bytes received (or sent), or a negative number when it failed. */
static int control(u8 type, u8 request, u16 value, u16 index, void *data, u16 length) {
  setup_packet[0] = type;
  setup_packet[1] = request;
  setup_packet[2] = value & 0xFF;
  setup_packet[3] = value >> 8;
  setup_packet[4] = index & 0xFF;
  setup_packet[5] = index >> 8;
  setup_packet[6] = length & 0xFF;
  setup_packet[7] = length >> 8;
  int in = type & 0x80;
  unsigned n = 0;
  set_td(n++, TD_SETUP, setup_packet, 8);
  if (length) set_td(n++, (in ? TD_IN | TD_ROUNDING : TD_OUT), data, length);
  set_td(n++, in ? TD_OUT : TD_IN, 0, 0); /* the status stage goes the other way */
  int result = run_tds(&control_ed, n, COMMAND_CLF);
  if (result < 0) return result;
  for (unsigned i = 0; i < n; ++i)
    if (TD_CC(tds[i].control) != 0) return -3;
  if (!length) return 0;
  return tds[1].cbp ? (int)(tds[1].cbp - (u32)data) : length;
}

static u32 be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
static u32 le32(const u8 *p) { return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
static void put_le32(u8 *p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = (u8)(v >> (8 * i));
}

/* One bulk-only command: the wrapper out, the data stage in or out, the
 * status wrapper in. Returns the status byte (0 good, 1 failed), or a
 * negative number for a transport failure; *residue gets the residue. */
static int scsi(const u8 *command, unsigned command_length, void *data, u32 length, int in, u32 *residue) {
  for (unsigned i = 0; i < sizeof cbw; ++i) cbw[i] = 0;
  put_le32(cbw, 0x43425355);
  put_le32(cbw + 4, ++cbw_tag);
  put_le32(cbw + 8, length);
  cbw[12] = in ? 0x80 : 0x00;
  cbw[14] = (u8)command_length;
  for (unsigned i = 0; i < command_length; ++i) cbw[15 + i] = command[i];
  set_td(0, TD_OUT, cbw, 31);
  if (run_tds(&bulk_out_ed, 1, COMMAND_BLF) < 0) return -1;
  if (length) {
    set_td(0, in ? TD_IN | TD_ROUNDING : TD_OUT, data, length);
    if (run_tds(in ? &bulk_in_ed : &bulk_out_ed, 1, COMMAND_BLF) < 0) return -2;
  }
  set_td(0, TD_IN | TD_ROUNDING, csw, 13);
  if (run_tds(&bulk_in_ed, 1, COMMAND_BLF) < 0) return -3;
  if (le32(csw) != 0x53425355 || le32(csw + 4) != cbw_tag) return -4;
  if (residue) *residue = le32(csw + 8);
  return csw[12];
}

static int read10(u32 lba, u16 blocks, void *data, u32 *residue) {
  u8 command[10] = {0x28, 0, (u8)(lba >> 24), (u8)(lba >> 16), (u8)(lba >> 8), (u8)lba, 0, (u8)(blocks >> 8), (u8)blocks, 0};
  return scsi(command, 10, data, blocks * 512u, 1, residue);
}

static int write10(u32 lba, u16 blocks, void *data) {
  u8 command[10] = {0x2A, 0, (u8)(lba >> 24), (u8)(lba >> 16), (u8)(lba >> 8), (u8)lba, 0, (u8)(blocks >> 8), (u8)blocks, 0};
  return scsi(command, 10, data, blocks * 512u, 0, 0);
}

static void print_text(const char *label, const u8 *text, unsigned length) {
  console_printf("usbdisk: %s \"", label);
  for (unsigned i = 0; i < length; ++i) console_putc((char)text[i]);
  console_puts("\"\n");
}

static void print_string_descriptor(u8 index, const char *label) {
  int n = control(0x80, 6, 0x0300 | index, 0x0409, buffer, 255);
  if (n < 2) {
    console_printf("usbdisk: string %u failed\n", index);
    return;
  }
  u8 text[64];
  unsigned length = 0;
  for (int i = 2; i + 1 < n && length < sizeof text; i += 2) text[length++] = buffer[i];
  print_text(label, text, length);
}

static int start_controller(void) {
  reg_write(OHCI_BASE, UHCHR, reg_read(OHCI_BASE, UHCHR) & ~UHCHR_FHR);
  reg_write(OHCI_BASE, HC_COMMAND_STATUS, COMMAND_HCR);
  u32 start = oscr();
  while (reg_read(OHCI_BASE, HC_COMMAND_STATUS) & COMMAND_HCR) {
    if (oscr() - start > OST_HZ / 100) return -1;
  }
  for (unsigned i = 0; i < 64; ++i) hcca[i] = 0;
  control_ed.control = 64u << 16; /* address 0, endpoint 0, 64-byte packets */
  control_ed.head = control_ed.tail = (u32)&tds[7];
  control_ed.next = 0;
  bulk_in_ed.control = 64u << 16 | 1u << 7 | 2u << 11; /* endpoint 1, IN */
  bulk_out_ed.control = 64u << 16 | 2u << 7 | 1u << 11; /* endpoint 2, OUT */
  bulk_in_ed.head = bulk_in_ed.tail = bulk_out_ed.head = bulk_out_ed.tail = (u32)&tds[7];
  bulk_in_ed.next = (u32)&bulk_out_ed;
  bulk_out_ed.next = 0;
  reg_write(OHCI_BASE, HC_HCCA, (u32)hcca);
  reg_write(OHCI_BASE, HC_CONTROL_HEAD_ED, (u32)&control_ed);
  reg_write(OHCI_BASE, HC_BULK_HEAD_ED, (u32)&bulk_in_ed);
  reg_write(OHCI_BASE, HC_FM_INTERVAL, 0x27782EDFu);
  reg_write(OHCI_BASE, HC_PERIODIC_START, 0x2A2Fu);
  reg_write(OHCI_BASE, HC_INTERRUPT_STATUS, 0xFFFFFFFFu);
  reg_write(OHCI_BASE, HC_INTERRUPT_ENABLE, INT_MIE | INT_WDH | INT_RHSC);
  reg_write(OHCI_BASE, HC_CONTROL, CONTROL_OPERATIONAL | CONTROL_CLE | CONTROL_BLE);
  reg_write(OHCI_BASE, HC_RH_STATUS, RH_LPSC);
  return 0;
}

static int reset_port(void) {
  u32 status = reg_read(OHCI_BASE, HC_RH_PORT_STATUS1);
  if (!(status & PORT_CCS)) return -1;
  reg_write(OHCI_BASE, HC_RH_PORT_STATUS1, PORT_CSC);
  reg_write(OHCI_BASE, HC_RH_PORT_STATUS1, PORT_PRS);
  u32 start = oscr();
  while (!(reg_read(OHCI_BASE, HC_RH_PORT_STATUS1) & PORT_PRSC)) {
    if (oscr() - start > OST_HZ / 10) return -2;
  }
  reg_write(OHCI_BASE, HC_RH_PORT_STATUS1, PORT_PRSC);
  reg_write(OHCI_BASE, HC_INTERRUPT_STATUS, INT_RHSC);
  return (reg_read(OHCI_BASE, HC_RH_PORT_STATUS1) & PORT_PES) ? 0 : -3;
}

static int enumerate(void) {
  int n = control(0x80, 6, 0x0100, 0, buffer, 8);
  if (n != 8) return -1;
  console_printf("usbdisk: device descriptor: USB %x.%02x, endpoint 0 takes %u bytes\n", buffer[3], buffer[2],
                 buffer[7]);
  if (control(0x00, 5, 1, 0, 0, 0) < 0) return -2;
  device_address = 1;
  control_ed.control |= device_address;
  bulk_in_ed.control |= device_address;
  bulk_out_ed.control |= device_address;
  n = control(0x80, 6, 0x0100, 0, buffer, 18);
  if (n != 18) return -3;
  console_printf("usbdisk: address %u, vendor 0x%04x, product 0x%04x, %u configuration\n", device_address,
                 buffer[8] | buffer[9] << 8, buffer[10] | buffer[11] << 8, buffer[17]);
  n = control(0x80, 6, 0x0200, 0, buffer, 255);
  if (n != 32) return -4;
  console_printf("usbdisk: interface class 0x%02x subclass 0x%02x protocol 0x%02x, endpoints 0x%02x 0x%02x\n",
                 buffer[14], buffer[15], buffer[16], buffer[20], buffer[27]);
  print_string_descriptor(1, "manufacturer");
  print_string_descriptor(2, "product");
  if (control(0x00, 9, 1, 0, 0, 0) < 0) return -5;
  n = control(0xA1, 0xFE, 0, 0, buffer, 1);
  console_printf("usbdisk: configured, max LUN %u\n", n == 1 ? buffer[0] : 99);
  n = control(0x80, 0x33, 0, 0, buffer, 8); /* no such request: a stall */
  console_printf("usbdisk: an unknown request %s\n", n == -2 ? "stalled" : "did not stall");
  control_ed.head = control_ed.tail; /* drop what is left and clear the halt, as drivers do */
  return 0;
}

#define MOV_R0(k) (0xE3A00000u | (k))
#define BX_LR 0xE12FFF1Eu
typedef u32 (*routine)(void);

static u32 call_many(u32 times) {
  routine volatile run = (routine)(void *)code;
  u32 sum = 0;
  for (u32 i = 0; i < times; ++i) sum += run();
  return sum;
}

static void storage(void) {
  u8 inquiry[6] = {0x12, 0, 0, 0, 36, 0};
  u32 residue = 0;
  int status = scsi(inquiry, 6, buffer, 36, 1, &residue);
  if (status != 0) {
    console_printf("usbdisk: INQUIRY failed: %d\n", status);
    return;
  }
  print_text("INQUIRY:", buffer + 8, 28);
  u8 capacity[10] = {0x25};
  status = scsi(capacity, 10, buffer, 8, 1, &residue);
  u32 last = be32(buffer);
  console_printf("usbdisk: READ CAPACITY: %u blocks of %u bytes (%u MB), status %d\n", last + 1, be32(buffer + 4),
                 (last + 1) / 2048, status);

  status = read10(0, 1, buffer, &residue);
  console_printf("usbdisk: READ(10) block 0: status %d, signature %02x%02x, partition type 0x%02x at block %u\n",
                 status, buffer[510], buffer[511], buffer[450], le32(buffer + 454));
  u32 boot = le32(buffer + 454);
  status = read10(boot, 1, buffer, &residue);
  print_text("boot sector file system", buffer + 82, 8);
  print_text("volume label", buffer + 71, 11);

  for (u32 i = 0; i < 1024; ++i) buffer[i] = (u8)(i * 7 + 3);
  status = write10(1, 2, buffer);
  console_printf("usbdisk: WRITE(10) blocks 1-2: status %d\n", status);
  for (u32 i = 0; i < 1024; ++i) buffer[i] = 0;
  status = read10(1, 2, buffer, &residue);
  u32 same = 0;
  for (u32 i = 0; i < 1024; ++i) same += buffer[i] == (u8)(i * 7 + 3);
  console_printf("usbdisk: read back: status %d, %u of 1024 bytes match\n", status, same);

  status = read10(last, 2, buffer, &residue);
  console_printf("usbdisk: READ(10) past the end: status %d, residue %u\n", status, residue);
  u8 sense_command[6] = {0x03, 0, 0, 0, 18, 0};
  status = scsi(sense_command, 6, buffer, 18, 1, &residue);
  console_printf("usbdisk: REQUEST SENSE: key 0x%02x, asc 0x%02x\n", buffer[2], buffer[12]);

  /* New code over code the processor has run many times. */
  code[0] = MOV_R0(1);
  code[1] = BX_LR;
  console_printf("usbdisk: before the transfer 100000 calls return %u\n", call_many(100000));
  for (u32 i = 0; i < 1024; ++i) buffer[i] = 0;
  put_le32(buffer, MOV_R0(2));
  put_le32(buffer + 4, BX_LR);
  write10(3, 1, buffer);
  status = read10(3, 1, code, &residue);
  console_printf("usbdisk: after reading block 3 over it 100000 calls return %u (status %d)\n", call_many(100000),
                 status);
}

static u16 le16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }

/* The FAT32 volume of the first partition: enough of a driver to list the
 * root directory's first cluster, read files' first clusters and add one
 * file of one cluster. */
static struct {
  u32 fat, data, sectors_per_cluster, fats, fat_sectors, root;
} volume;

static u32 cluster_block(u32 cluster) { return volume.data + (cluster - 2) * volume.sectors_per_cluster; }

static int mount(u32 boot) {
  if (read10(boot, 1, buffer, 0) != 0 || le16(buffer + 11) != 512) return -1;
  volume.sectors_per_cluster = buffer[13];
  volume.fats = buffer[16];
  volume.fat_sectors = le32(buffer + 36);
  volume.root = le32(buffer + 44);
  volume.fat = boot + le16(buffer + 14);
  volume.data = volume.fat + volume.fats * volume.fat_sectors;
  return volume.sectors_per_cluster ? 0 : -1;
}

static void list_root(void) {
  static u8 directory[512];
  static u8 contents[512];
  if (read10(cluster_block(volume.root), 1, directory, 0) != 0) return;
  for (u32 at = 0; at < 512; at += 32) {
    const u8 *entry = directory + at;
    if (entry[0] == 0) break;
    if (entry[0] == 0xE5 || entry[11] == 0x0F || (entry[11] & 0x18)) continue;
    u32 size = le32(entry + 28);
    u32 cluster = (u32)le16(entry + 20) << 16 | le16(entry + 26);
    u32 line = 0;
    if (cluster >= 2 && read10(cluster_block(cluster), 1, contents, 0) == 0)
      while (line < size && line < 60 && contents[line] != '\n') ++line;
    char name[13];
    u32 n = 0;
    for (u32 i = 0; i < 8 && entry[i] != ' '; ++i) name[n++] = (char)entry[i];
    if (entry[8] != ' ') name[n++] = '.';
    for (u32 i = 8; i < 11 && entry[i] != ' '; ++i) name[n++] = (char)entry[i];
    name[n] = 0;
    console_printf("usbdisk: file %s, %u bytes: \"", name, size);
    for (u32 i = 0; i < line; ++i) console_putc((char)contents[i]);
    console_puts("\"\n");
  }
}

/* GUEST.TXT: one cluster taken from the first FAT sector, marked in every
 * FAT, its text written, and a short entry in the first free root slot. */
static void write_guest_file(void) {
  static const char text[] = "written by the guest over USB\n";
  static u8 sector[512];
  if (read10(volume.fat, 1, sector, 0) != 0) return;
  u32 cluster = 0;
  for (u32 k = 3; k < 128 && !cluster; ++k)
    if ((le32(sector + 4 * k) & 0x0FFFFFFFu) == 0) cluster = k;
  if (!cluster) return;
  for (u32 i = 0; i < 512; ++i) buffer[i] = i < sizeof text - 1 ? (u8)text[i] : 0;
  int status = write10(cluster_block(cluster), 1, buffer);
  put_le32(sector + 4 * cluster, 0x0FFFFFFFu);
  for (u32 copy = 0; copy < volume.fats; ++copy) status |= write10(volume.fat + copy * volume.fat_sectors, 1, sector);
  if (read10(cluster_block(volume.root), 1, sector, 0) != 0) return;
  u32 slot = 0;
  while (slot < 512 && sector[slot] != 0 && sector[slot] != 0xE5) slot += 32;
  if (slot == 512) return;
  for (u32 i = 0; i < 32; ++i) sector[slot + i] = 0;
  for (u32 i = 0; i < 11; ++i) sector[slot + i] = (u8)"GUEST   TXT"[i];
  sector[slot + 11] = 0x20;
  sector[slot + 20] = (u8)(cluster >> 16);
  sector[slot + 21] = (u8)(cluster >> 24);
  sector[slot + 26] = (u8)cluster;
  sector[slot + 27] = (u8)(cluster >> 8);
  put_le32(sector + slot + 28, sizeof text - 1);
  status |= write10(cluster_block(volume.root), 1, sector);
  console_printf("usbdisk: wrote GUEST.TXT in cluster %u: status %d\n", cluster, status);
}

/* 16 MiB in READ(10)s of 8 KiB, timed by the OS timer (3.25 ticks a
 * microsecond): enough that the rest of the program is small beside it when
 * the benchmark measures the host's time. */
static void timed_read(void) {
  const u32 blocks = 32768;
  u32 start = oscr();
  u32 failed = 0;
  for (u32 lba = 0; lba < blocks; lba += 16) failed += read10(4096 + lba, 16, buffer, 0) != 0;
  u32 ticks = oscr() - start;
  console_printf("usbdisk: read %u KB in %u us of guest time, %u failed\n", blocks / 2, ticks / 13 * 4, failed);
}

int main(void) {
  console_init();
  console_puts("usbdisk: start\n");
  console_printf("usbdisk: root hub descriptor A 0x%08x\n", reg_read(OHCI_BASE, HC_RH_DESCRIPTOR_A));
  if (start_controller() != 0) {
    console_puts("usbdisk: the controller did not come out of reset\n");
    return 0;
  }
  u32 frame = reg_read(OHCI_BASE, HC_FM_NUMBER);
  u32 port = reg_read(OHCI_BASE, HC_RH_PORT_STATUS1);
  console_printf("usbdisk: port 1 status 0x%08x: %s\n", port, (port & PORT_CCS) ? "device connected" : "empty");
  if (!(port & PORT_CCS)) return 0;
  int result = reset_port();
  console_printf("usbdisk: port reset: %s, status 0x%08x\n", result == 0 ? "enabled" : "failed",
                 reg_read(OHCI_BASE, HC_RH_PORT_STATUS1));
  if (result != 0) return 0;
  result = enumerate();
  if (result != 0) {
    console_printf("usbdisk: enumeration failed at step %d\n", -result);
    return 0;
  }
  storage();
  if (read10(0, 1, buffer, 0) == 0 && mount(le32(buffer + 454)) == 0) {
    list_root();
    write_guest_file();
  } else {
    console_puts("usbdisk: no FAT32 volume\n");
  }
  timed_read();
  console_printf("usbdisk: frames moved on: %s\n", reg_read(OHCI_BASE, HC_FM_NUMBER) != frame ? "yes" : "no");
  console_puts("usbdisk: done\n");
  return 0;
}
