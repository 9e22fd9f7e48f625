/* Ending under qemu-system-arm -semihosting: SYS_EXIT (0x18) with the reason
 * ADP_Stopped_ApplicationExit (0x20026), which qemu turns into exit status 0. */
        .syntax unified
        .arm
        .text
        .global platform_exit
        .type platform_exit, %function
platform_exit:
        mov     r0, #0x18
        ldr     r1, =0x20026
        svc     0x123456
1:      b       1b
        .ltorg
