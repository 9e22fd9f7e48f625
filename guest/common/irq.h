/* Interrupt support for programs that run from RAM.
 *
 * The exception vectors live at physical 0, which on this board is the NOR
 * flash holding the real bootloader. Rather than reprogram the flash, irq_init
 * does what Windows CE itself does: it turns the MMU on with a flat (identity)
 * section map and selects the high vectors (control register bit 13), with the
 * 1 MiB section at 0xFFF00000 mapped onto RAM where it has copied its vector
 * table. Everything else keeps its physical address, so device registers and
 * RAM are reached exactly as before. */
#ifndef GUEST_IRQ_H
#define GUEST_IRQ_H

#include "pxa270.h"

typedef void (*irq_handler)(u32 source);

/* Builds the page table, installs the vectors, enables the MMU with high
 * vectors, masks every source and leaves the CPU's IRQ bit set. */
void irq_init(void);
/* Calls handler for source (0-39); the handler must clear the cause. */
void irq_attach(u32 source, irq_handler handler);
/* Unmasks (enable != 0) or masks one source in ICMR/ICMR2. */
void irq_unmask(u32 source, int enable);
/* Programs the priority table: sources[0] into IPR0 (highest), and so on;
 * the remaining IPR entries are cleared. */
void irq_set_priorities(const u8 *sources, u32 count);

/* CPSR I bit. */
void irq_enable(void);
void irq_disable(void);

/* Enters the CP14 idle power mode and returns once an unmasked source is
 * pending. Call it with IRQs disabled after testing the condition you wait
 * for, then enable IRQs so that the handler runs: no wake-up can be lost. */
void cpu_idle(void);

/* Source counts seen by the dispatcher, for the programs' reports. */
extern volatile u32 irq_unclaimed; /* sources pending with no handler, masked off */

/* Sleeps in idle mode until *counter reaches target; IRQs are enabled on return. */
void irq_wait_for_count(volatile u32 *counter, u32 target);

#endif
