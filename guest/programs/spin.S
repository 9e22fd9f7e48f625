/* spin: computes known values into registers, then branches to itself with
 * interrupts masked, so that a run ends by spinning with this state:
 *   r0 = 5050        (sum of 1..100)
 *   r1 = 6765        (the 20th Fibonacci number)
 *   r2 = 0x6B5AD6AD  (rotate-left-5-and-add checksum of 0..255)
 *   r3 = 0x0C0FFEE0  (a marker)
 *   r4 = 256         (words checksummed)
 * No memory, device or stack is used. */

        .syntax unified
        .arm
        .section .text.start, "ax"
        .global _start
_start:
        msr     cpsr_c, #0xD3           @ Supervisor, IRQ and FIQ masked

        mov     r0, #0                  @ r0 = 1 + 2 + ... + 100
        mov     r5, #100
1:      add     r0, r0, r5
        subs    r5, r5, #1
        bne     1b

        mov     r6, #0                  @ Fibonacci: r1 = F(20)
        mov     r1, #1
        mov     r5, #19
2:      add     r7, r6, r1
        mov     r6, r1
        mov     r1, r7
        subs    r5, r5, #1
        bne     2b

        mov     r2, #0                  @ r2 = rotate-left-5 and add over 0..255
        mov     r4, #0
3:      add     r2, r4, r2, ror #27
        add     r4, r4, #1
        cmp     r4, #256
        bne     3b

        ldr     r3, =0x0C0FFEE0
        mov     r5, #0
        mov     r6, #0
        mov     r7, #0
spin:
        b       spin
        .ltorg
