/* Guest programs run from RAM (physical 0xA0000000-0xA3FFFFFF) with the
 * loader's initial stack top at 0xA3FFF000. The 1 MiB section at 0xA3E00000
 * is kept free: irq_init maps it at 0xFFF00000 for the high exception vectors
 * (0xFFFF0000 lands on 0xA3EF0000). The stack grows down below 0xA3FFF000 in
 * the last section. */

ENTRY(_start)

MEMORY
{
  ram (rwx) : ORIGIN = 0xA0000000, LENGTH = 0x03E00000
}

__vector_section_phys = 0xA3E00000;
__vector_page_phys = 0xA3EF0000;
__stack_top = 0xA3FFF000;

SECTIONS
{
  .text : {
    KEEP(*(.text.start))
    *(.text .text.*)
  } > ram

  .rodata : ALIGN(4) {
    *(.rodata .rodata.*)
  } > ram

  .data : ALIGN(4) {
    *(.data .data.*)
    . = ALIGN(4);
  } > ram

  .bss (NOLOAD) : ALIGN(4) {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > ram

  .stacks (NOLOAD) : ALIGN(8) {
    . += 0x1000;
    __irq_stack_top = .;
    . += 0x400;
    __fiq_stack_top = .;
    . += 0x400;
    __abt_stack_top = .;
    . += 0x400;
    __und_stack_top = .;
  } > ram

  /DISCARD/ : {
    *(.ARM.exidx* .ARM.extab* .comment .note*)
  }
}
