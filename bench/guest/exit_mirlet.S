/* Ending on mirlet: mask interrupts and branch to self; the emulator stops a
 * run that spins on one instruction. */
        .syntax unified
        .arm
        .text
        .global platform_exit
        .type platform_exit, %function
platform_exit:
        msr     cpsr_c, #0xD3
1:      b       1b
