/* Programs that run in place from the NOR flash, which the board maps at
 * physical 0, with the MMU off: a bootloader at 0 and a kernel further up.
 * The run address comes from the link command (__flash_run_address, given with
 * --defsym); code and constants stay in flash, while .bss, the mode stacks and
 * the Supervisor stack (top 0xA3FFF000) live in RAM at 0xA0000000.
 *
 * Nothing copies initialised data from flash to RAM, and flash cannot be
 * written like memory, so a writable .data section is refused at link time. */

ENTRY(_start)

__stack_top = 0xA3FFF000;

SECTIONS
{
  . = __flash_run_address;

  .text : {
    KEEP(*(.text.vectors))
    KEEP(*(.text.start))
    *(.text .text.*)
  }

  .rodata : ALIGN(4) {
    *(.rodata .rodata.*)
  }

  .data : ALIGN(4) {
    *(.data .data.*)
  }
  ASSERT(SIZEOF(.data) == 0, "flash programs cannot have initialised writable data")

  .bss 0xA0000000 (NOLOAD) : ALIGN(4) {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  }

  .stacks (NOLOAD) : ALIGN(8) {
    . += 0x1000;
    __irq_stack_top = .;
    . += 0x400;
    __fiq_stack_top = .;
    . += 0x400;
    __abt_stack_top = .;
    . += 0x400;
    __und_stack_top = .;
  }

  /DISCARD/ : {
    *(.ARM.exidx* .ARM.extab* .comment .note*)
  }
}
