/* flashboot: a small bootloader that runs in place from the NOR flash at
 * physical 0. It reads the image header that provisioning leaves at flash
 * 0x40000, and when it names a kernel it jumps to the kernel's first byte in
 * flash, still with the MMU off. */
#include "console.h"

#define FLASH_SIZE 0x04000000u
#define IMAGE_HEADER 0x00040000u
#define IMAGE_HEADER_ID 0x45464748u /* "HGFE" */
#define ERASED_WORD 0xFFFFFFFFu
/* Both 16-bit chips at once: back to read-array mode. */
#define FLASH_READ_ARRAY 0x00FF00FFu

struct image_header {
  u32 id;
  u32 start;  /* the kernel's first address, physical or in the 0x80000000 window */
  u32 length; /* from that address to the end of its highest record */
};

typedef void (*kernel_entry)(void);

/* The kernel window 0x80000000-0x83FFFFFF is the flash seen through the
 * system's static map, so a header written with a virtual start still names
 * the same flash bytes. */
static u32 flash_address(u32 start) { return start & (FLASH_SIZE - 1); }

static struct image_header read_image_header(void) {
  volatile u32 *header = (volatile u32 *)IMAGE_HEADER;
  /* Whoever ran before may have left the flash answering status or query
   * reads; make sure the array itself is read. */
  header[0] = FLASH_READ_ARRAY;
  struct image_header found = {header[0], header[1], header[2]};
  return found;
}

int main(void) {
  console_init();
  console_puts("flashboot: start\n");

  struct image_header header = read_image_header();
  if (header.id == ERASED_WORD) {
    console_puts("flashboot: no kernel\n");
    return 0;
  }
  if (header.id != IMAGE_HEADER_ID) {
    console_printf("flashboot: no kernel: image header id 0x%08x is not 0x%08x\n", header.id, IMAGE_HEADER_ID);
    return 0;
  }
  console_printf("flashboot: image header start 0x%08x length 0x%08x\n", header.start, header.length);

  u32 entry = flash_address(header.start);
  if (header.length == 0 || entry < IMAGE_HEADER + sizeof(struct image_header) || header.length > FLASH_SIZE - entry) {
    console_puts("flashboot: no kernel: the image header does not describe one inside the flash\n");
    return 0;
  }
  console_printf("flashboot: jumping to 0x%08x\n", entry);
  ((kernel_entry)entry)();
  return 0;
}
