#pragma once

#include <map>
#include <vector>

#include "pxa270/ac97.h"
#include "pxa270/clocks.h"
#include "pxa270/dma.h"
#include "pxa270/gpio.h"
#include "pxa270/i2c.h"
#include "pxa270/intc.h"
#include "pxa270/memc.h"
#include "pxa270/mmc.h"
#include "pxa270/ohci.h"
#include "pxa270/ost.h"
#include "pxa270/power.h"
#include "pxa270/types.h"
#include "pxa270/uart.h"

namespace pxa270 {

// Accesses to one physical address that nothing models.
struct AccessStat {
    u32 reads = 0;
    u32 writes = 0;
    u32 first_pc = 0;
    u32 last_value = 0;
};

// Distinct addresses a log of such accesses keeps (about 80 MiB of records at most).
inline constexpr std::size_t kAccessLogLimit = std::size_t{1} << 20;

// Counts an access in `log`. A guest that sweeps unmodelled address space must not be able
// to exhaust the host's memory through the log, and one that polls an address for hours must
// not see its count wrap back to a small number: the log stops taking new addresses at
// kAccessLogLimit, and the counts stop at their maximum.
void record_access(std::map<u32, AccessStat>& log, u32 address, bool is_write, u32 value, u32 pc);

// All of the PXA270's on-chip devices as the guest's drivers see them. The board sends
// every word access to the SoC windows here.
struct Pxa270 {
    // Blocks, chosen by the top twelve bits of the physical address.
    static constexpr u32 DMA_BASE = 0x40000000;
    static constexpr u32 FFUART_BASE = 0x40100000;
    static constexpr u32 BTUART_BASE = 0x40200000;
    static constexpr u32 I2C_BASE = 0x40300000;
    static constexpr u32 AC97_BASE = 0x40500000;
    static constexpr u32 STUART_BASE = 0x40700000;
    static constexpr u32 RTC_BASE = 0x40900000;
    static constexpr u32 OST_BASE = 0x40A00000;
    static constexpr u32 INTC_BASE = 0x40D00000;
    static constexpr u32 GPIO_BASE = 0x40E00000;
    static constexpr u32 POWER_BASE = 0x40F00000;
    static constexpr u32 MMC_BASE = 0x41100000;
    static constexpr u32 CLOCKS_BASE = 0x41300000;
    static constexpr u32 MEMC_BASE = 0x48000000;
    static constexpr u32 USB_HOST_BASE = 0x4C000000;
    static constexpr u32 SRAM_BASE = 0x5C000000;

    static constexpr u32 block_mask = 0xFFF00000;
    static constexpr u32 offset_mask = 0x000FFFFF;
    static constexpr u32 sram_size = 0x40000;

    explicit Pxa270(u64 clock_hz);

    u32 read32(u32 address);
    void write32(u32 address, u32 value);
    // Advances the clocked blocks by guest cycles, OS timer first. Inline, as are the blocks'
    // tests for whether a tick changes anything: the board ticks every few hundred cycles.
    void tick(u32 cycles) {
        ost.tick(cycles, intc);
        rtc.tick(cycles, intc);
        ac97.tick(cycles);
    }
    // Records an access to a register nothing implements.
    void note(u32 address, bool is_write, u32 value);

    u32 current_pc = 0;  // instruction being executed, written by the run loop
    std::map<u32, AccessStat> unimplemented;

    Intc intc;
    Gpio gpio;
    Ost ost;
    Rtc rtc;
    Uart ffuart;
    Uart btuart;
    Uart stuart;
    I2c i2c;
    Dma dma;
    Ac97 ac97;
    std::vector<u8> sram;
    ClocksManager clocks;
    PowerManager power;
    MemoryController memc;
    Mmc mmc;
    Ohci ohci;

private:
    // Stamps the port's first transmission with the current pc before writing.
    void write_uart(Uart& port, u32 offset, u32 value);
};

}  // namespace pxa270
