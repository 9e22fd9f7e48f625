/* Start-up code shared by the guest programs. The loader enters at _start in
 * Supervisor mode with the MMU off and IRQ and FIQ masked. */

        .syntax unified
        .arm

        .equ MODE_FIQ, 0x11
        .equ MODE_IRQ, 0x12
        .equ MODE_SVC, 0x13
        .equ MODE_ABT, 0x17
        .equ MODE_UND, 0x1B
        .equ NO_INTERRUPTS, 0xC0

        .section .text.start, "ax"
        .global _start
_start:
        /* One small stack per exception mode, then the Supervisor stack. */
        msr     cpsr_c, #(MODE_IRQ | NO_INTERRUPTS)
        ldr     sp, =__irq_stack_top
        msr     cpsr_c, #(MODE_FIQ | NO_INTERRUPTS)
        ldr     sp, =__fiq_stack_top
        msr     cpsr_c, #(MODE_ABT | NO_INTERRUPTS)
        ldr     sp, =__abt_stack_top
        msr     cpsr_c, #(MODE_UND | NO_INTERRUPTS)
        ldr     sp, =__und_stack_top
        msr     cpsr_c, #(MODE_SVC | NO_INTERRUPTS)
        ldr     sp, =__stack_top

        /* The image carries no .bss: clear it. */
        ldr     r0, =__bss_start
        ldr     r1, =__bss_end
        mov     r2, #0
1:      cmp     r0, r1
        strlo   r2, [r0], #4
        blo     1b

        bl      main
        b       halt

        .text

/* halt: mask interrupts and branch to self for good. */
        .global halt
        .type halt, %function
halt:
        msr     cpsr_c, #(MODE_SVC | NO_INTERRUPTS)
halt_spin:
        b       halt_spin

        .global irq_enable
        .type irq_enable, %function
irq_enable:
        mrs     r0, cpsr
        bic     r0, r0, #0x80
        msr     cpsr_c, r0
        bx      lr

        .global irq_disable
        .type irq_disable, %function
irq_disable:
        mrs     r0, cpsr
        orr     r0, r0, #0x80
        msr     cpsr_c, r0
        bx      lr

/* cpu_idle: CP14 register 7 is the power mode; 1 = idle until an interrupt. */
        .global cpu_idle
        .type cpu_idle, %function
cpu_idle:
        mov     r0, #1
        mcr     p14, 0, r0, c7, c0, 0
        bx      lr

/* mmu_enable(table, domains, control_bits): load the translation table base
 * and domain access, flush the TLBs, then set the control bits. The XScale
 * applies a control change a few instructions late, so wait for it the way
 * the manual's CPWAIT sequence does: read back CP15, use the value, branch. */
        .global mmu_enable
        .type mmu_enable, %function
mmu_enable:
        mcr     p15, 0, r0, c2, c0, 0   @ translation table base
        mcr     p15, 0, r1, c3, c0, 0   @ domain access control
        mov     r0, #0
        mcr     p15, 0, r0, c8, c7, 0   @ invalidate instruction and data TLBs
        mrc     p15, 0, r0, c1, c0, 0
        orr     r0, r0, r2
        mcr     p15, 0, r0, c1, c0, 0
        mrc     p15, 0, r0, c2, c0, 0   @ CPWAIT
        mov     r0, r0
        sub     pc, pc, #4
        bx      lr

/* The exception vector table, copied to the page behind 0xFFFF0000 by
 * irq_init. Each entry loads its handler's address from the word 0x20 bytes
 * further on, so the table works wherever it is copied. */
        .section .rodata
        .balign 4
        .global exception_vectors
exception_vectors:
        ldr     pc, [pc, #0x18]
        ldr     pc, [pc, #0x18]
        ldr     pc, [pc, #0x18]
        ldr     pc, [pc, #0x18]
        ldr     pc, [pc, #0x18]
        ldr     pc, [pc, #0x18]
        ldr     pc, [pc, #0x18]
        ldr     pc, [pc, #0x18]
        .word   unexpected_reset
        .word   unexpected_undefined
        .word   unexpected_swi
        .word   unexpected_prefetch_abort
        .word   unexpected_data_abort
        .word   unexpected_reserved
        .word   irq_vector
        .word   unexpected_fiq

        .text
irq_vector:
        sub     lr, lr, #4
        stmfd   sp!, {r0-r3, r12, lr}
        bl      irq_dispatch
        ldmfd   sp!, {r0-r3, r12, pc}^

/* Exceptions these programs never expect: report the kind and the return
 * address on the console, then halt (on the mode's own stack). */
        .macro unexpected name, kind
\name:
        mov     r0, #\kind
        mov     r1, lr
        b       unexpected_exception
        .endm

        unexpected unexpected_reset, 0
        unexpected unexpected_undefined, 1
        unexpected unexpected_swi, 2
        unexpected unexpected_prefetch_abort, 3
        unexpected unexpected_data_abort, 4
        unexpected unexpected_reserved, 5
        unexpected unexpected_fiq, 7

        .ltorg
