/* kernel: stands in for the operating system a bootloader starts. It is
 * linked at its run address in flash (physical 0x41000) and runs in place with
 * the MMU off; its image records carry the same bytes at 0x80041000, the
 * kernel's address in the system's static map, which is where provisioning
 * expects a kernel. It says where it found itself running and stops. */
#include "console.h"

/* The address this very code is executing at, as the processor sees it. */
static u32 __attribute__((noinline)) current_address(void) {
  u32 here;
  __asm__ volatile("sub %0, pc, #8" : "=r"(here));
  return here;
}

int main(void) {
  console_init();
  console_printf("kernel: running at 0x%08x\n", current_address());
  return 0;
}
