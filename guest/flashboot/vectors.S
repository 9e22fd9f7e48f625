/* The exception vectors at flash offset 0, where the processor starts after
 * reset and takes every exception while the MMU is off (or on, with the low
 * vectors). Reset runs the bootloader; anything else, in the bootloader or in
 * a kernel that has not installed vectors of its own yet, is reported on the
 * console with its return address, and the machine halts. */

        .syntax unified
        .arm

        .section .text.vectors, "ax"
        .global flash_vectors
flash_vectors:
        b       _start
        b       trap_undefined
        b       trap_swi
        b       trap_prefetch_abort
        b       trap_data_abort
        b       trap_reserved
        b       trap_irq
        b       trap_fiq

        .macro trap name, kind
\name:
        mov     r0, #\kind
        mov     r1, lr
        b       unexpected_exception
        .endm

        trap trap_undefined, 1
        trap trap_swi, 2
        trap trap_prefetch_abort, 3
        trap trap_data_abort, 4
        trap trap_reserved, 5
        trap trap_irq, 6
        trap trap_fiq, 7
