/* Start-up: Supervisor mode with interrupts masked, a stack, a cleared .bss,
 * then the MMU on over a flat map, the benchmark, and the platform's exit. */
        .syntax unified
        .arm

        .equ SVC_NO_INTERRUPTS, 0xD3

        .section .text.start, "ax"
        .global _start
_start:
        msr     cpsr_c, #SVC_NO_INTERRUPTS
        ldr     sp, =__stack_top
        ldr     r0, =__bss_start
        ldr     r1, =__bss_end
        mov     r2, #0
1:      cmp     r0, r1
        strlo   r2, [r0], #4
        blo     1b
        bl      mmu_flat_map_on
        bl      bench_main
        b       platform_exit

        .text

/* mmu_enable(table, domains, control_bits): translation table base, domain
 * access, TLB flush, then the control bits. The XScale applies a control
 * change a few instructions late, so finish with the CPWAIT sequence: read
 * CP15 back, use the value, branch. */
        .global mmu_enable
        .type mmu_enable, %function
mmu_enable:
        mcr     p15, 0, r0, c2, c0, 0
        mcr     p15, 0, r1, c3, c0, 0
        mov     r0, #0
        mcr     p15, 0, r0, c8, c7, 0
        mrc     p15, 0, r0, c1, c0, 0
        orr     r0, r0, r2
        mcr     p15, 0, r0, c1, c0, 0
        mrc     p15, 0, r0, c2, c0, 0
        mov     r0, r0
        sub     pc, pc, #4
        bx      lr

        .ltorg
