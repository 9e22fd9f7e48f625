/* Start-up and exception vectors of the bringup program. It has its own, so
 * that what its bring-up report shows depends on nothing but this program:
 * each exception it provokes on purpose is answered here and the program goes
 * on after the instruction that caused it. */

        .syntax unified
        .arm

        .equ MODE_IRQ, 0x12
        .equ MODE_SVC, 0x13
        .equ MODE_ABT, 0x17
        .equ MODE_UND, 0x1B
        .equ NO_INTERRUPTS, 0xC0

        .section .text.start, "ax"
        .global _start
_start:
        msr     cpsr_c, #(MODE_IRQ | NO_INTERRUPTS)
        ldr     sp, =__irq_stack_top
        msr     cpsr_c, #(MODE_ABT | NO_INTERRUPTS)
        ldr     sp, =__abt_stack_top
        msr     cpsr_c, #(MODE_UND | NO_INTERRUPTS)
        ldr     sp, =__und_stack_top
        msr     cpsr_c, #(MODE_SVC | NO_INTERRUPTS)
        ldr     sp, =__stack_top
        ldr     r0, =__bss_start
        ldr     r1, =__bss_end
        mov     r2, #0
1:      cmp     r0, r1
        strlo   r2, [r0], #4
        blo     1b
        bl      main
        .global halt
halt:
        msr     cpsr_c, #(MODE_SVC | NO_INTERRUPTS)
halt_spin:
        b       halt_spin

        .text

/* set_control(bits, mask): control = (control & ~mask) | bits, then the
 * XScale's CPWAIT, so the change has happened when this returns. */
        .global set_control
set_control:
        mrc     p15, 0, r2, c1, c0, 0
        bic     r2, r2, r1
        orr     r2, r2, r0
        mcr     p15, 0, r2, c1, c0, 0
        mrc     p15, 0, r2, c2, c0, 0
        mov     r2, r2
        sub     pc, pc, #4
        bx      lr

/* load_tables(table, domains): the translation table base and the domain
 * access register, with both TLBs emptied. */
        .global load_tables
load_tables:
        mcr     p15, 0, r0, c2, c0, 0
        mcr     p15, 0, r1, c3, c0, 0
        mov     r0, #0
        mcr     p15, 0, r0, c8, c7, 0
        bx      lr

        .global set_process_id
set_process_id:
        mcr     p15, 0, r0, c13, c0, 0
        bx      lr

        .global enable_irq
enable_irq:
        mrs     r0, cpsr
        bic     r0, r0, #0x80
        msr     cpsr_c, r0
        bx      lr

/* Two undefined instructions: the architecturally undefined space, and an
 * access to coprocessor 5, which the XScale does not have. */
        .global undefined_instructions
undefined_instructions:
        .word   0xE7F000F0
        mcr     p5, 0, r0, c0, c0, 0
        bx      lr

/* A SWI from Supervisor mode overwrites lr, so it is kept on the stack. */
        .global software_interrupt
software_interrupt:
        push    {lr}
        swi     0x123456
        pop     {pc}

/* The loads and stores that fault; r0 is the address. */
        .global load_word
load_word:
        ldr     r0, [r0]
        bx      lr
        .global store_word
store_word:
        str     r1, [r0]
        bx      lr

/* The vector table, copied behind 0xFFFF0000; each entry loads its handler
 * from 0x20 bytes further on, so the table works wherever it lies. */
        .section .rodata
        .balign 4
        .global vectors
vectors:
        ldr     pc, [pc, #0x18]
        ldr     pc, [pc, #0x18]
        ldr     pc, [pc, #0x18]
        ldr     pc, [pc, #0x18]
        ldr     pc, [pc, #0x18]
        ldr     pc, [pc, #0x18]
        ldr     pc, [pc, #0x18]
        ldr     pc, [pc, #0x18]
        .word   halt
        .word   on_undefined
        .word   on_swi
        .word   halt
        .word   on_data_abort
        .word   halt
        .word   on_irq
        .word   halt

        .text
/* An undefined instruction or a SWI returns to the instruction after it. */
on_undefined:
on_swi:
        movs    pc, lr
/* A data abort skips the access: lr is the faulting instruction + 8. */
on_data_abort:
        subs    pc, lr, #4
on_irq:
        sub     lr, lr, #4
        stmfd   sp!, {r0-r3, r12, lr}
        bl      irq_handler
        ldmfd   sp!, {r0-r3, r12, pc}^

        .ltorg
