/* Both builds run from RAM at physical 0xA0000000 (the PXA270's SDRAM bank 0,
 * also where qemu's mainstone board puts its RAM); the stack sits below
 * 0xA3FFF000, where the mirlet loader leaves it. */
ENTRY(_start)

MEMORY
{
  ram (rwx) : ORIGIN = 0xA0000000, LENGTH = 0x03F00000
}

__stack_top = 0xA3FFF000;

SECTIONS
{
  .text : {
    KEEP(*(.text.start))
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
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

  /DISCARD/ : {
    *(.ARM.exidx* .ARM.extab* .comment .note*)
  }
}
