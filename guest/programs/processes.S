/* processes: leaves in memory what the Windows CE kernel keeps about its
 * processes, for the process scanner to find after the run: the process
 * table, one record per slot with its slot base (dwVMBase, +0x0C) and a
 * pointer to its UTF-16 name (lpszProcName, +0x20), the pointers given as the
 * kernel sees RAM (0x96C00000 onwards); a module record that names a process
 * again; a ROM file entry that names a module in flash; and a kernel record
 * that keeps a copy of the running process's slot base 0x40 bytes after its
 * name pointer, too far for a reference to that name to take it as its slot. It writes that module name into the flash, makes slot 5 the
 * current process (the FCSE process ID) and stops. */

        .syntax unified
        .arm

        .equ RAM_PHYS, 0xA0000000
        .equ RAM_VIEW, 0x96C00000
        .equ ROM_NAME, 0x03F00000        @ flash offset of the module name
        .equ FLASH_VIEW, 0x80000000
        .equ PROGRAM, 0x00400040         @ word program, to both chips
        .equ READ_ARRAY, 0x00FF00FF
        .equ READY, 0x80

        .section .text.start, "ax"
        .global _start
_start:
        /* The clock from a known second, not the host's, so that the report
         * after the run is the same every time. */
        ldr     r0, =0x40900000
        mov     r1, #0
        str     r1, [r0]

        /* The module name as UTF-16 with its 0 unit: two units a word. */
        adr     r4, rom_name_ascii
        ldr     r5, =ROM_NAME
        ldr     r6, =PROGRAM
1:      ldrb    r0, [r4], #1
        ldrb    r1, [r4], #1
        orr     r0, r0, r1, lsl #16
        str     r6, [r5]
        str     r0, [r5]
2:      ldr     r2, [r5]
        tst     r2, #READY
        beq     2b
        add     r5, r5, #4
        cmp     r1, #0
        bne     1b
        ldr     r6, =READ_ARRAY
        str     r6, [r5]

        /* Slot 5 runs: an immediate, so no literal of it lies in memory. */
        mov     r0, #0x0A000000
        mcr     p15, 0, r0, c13, c0, 0
halt:
        b       halt

rom_name_ascii:
        .asciz  "shell.exe"
        .balign 4
        .ltorg

        /* The kernel's data, in the section the linker keeps whole: nothing
         * refers to it but the scanner. */
        .balign 256

/* A process record: procnum, pProxList, hProc, dwVMBase, pTh, aky, BasePtr,
 * hDbgrThrd, lpszProcName, and the rest of the record left 0. */
        .macro process number, handle, name
        .byte   \number, 0, 0, 0
        .word   0
        .word   \handle
        .word   (\number + 1) << 25
        .word   0
        .word   1 << \number
        .word   0x00010000
        .word   0
        .word   \name - RAM_PHYS + RAM_VIEW
        .space  0x80 - 0x24
        .endm

process_table:
        process 0, 0x0002A00E, nk_name
        process 1, 0x0003B01A, filesys_name
        process 2, 0x0004C026, device_name
        process 3, 0x0005D032, gwes_name
        process 4, 0x0006E03E, quenrix_name

/* A module record: its name and the slot of the process that loaded it,
 * device.exe again, which the listing shows once. */
module_record:
        .word   0
        .word   device_name - RAM_PHYS + RAM_VIEW
        .word   0x06000000
        .space  0x74

/* A ROM file entry: a name in flash and its size, with no slot near it. */
rom_entry:
        .word   ROM_NAME + FLASH_VIEW
        .word   0x00001234
        .space  0x78

/* A kernel record that names the running process and, further on, keeps
 * its slot base. */
current_record:
        .word   quenrix_name - RAM_PHYS + RAM_VIEW
        .space  0x3C
        .word   0x0A000000
        .space  0x7C

        .balign 4
        .short  0
/* UTF-16 strings, each with its 0 unit. */
nk_name:        .string16 "NK.EXE"
filesys_name:   .string16 "filesys.exe"
device_name:    .string16 "device.exe"
gwes_name:      .string16 "gwes.exe"
quenrix_name:   .string16 "Quenrix.exe"
dll_name:       .string16 "coredll.dll"
