// The Quillan board: the whole machine apart from the processor. It owns the SDRAM, the NOR
// flash, the PXA270's peripherals and the board's own devices, decodes every physical access
// that misses the processor's direct RAM path, clocks the devices, and keeps a log of the
// addresses that nothing answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ce_image/ceromfs.h"
#include "pxa270/pxa270.h"
#include "quillan/cpld.h"
#include "quillan/flash.h"
#include "quillan/onewire.h"
#include "quillan/pcmcia.h"
#include "quillan/types.h"
#include "quillan/usb.h"

namespace quillan {

// Hands out memory that the system has already zeroed and leaves it untouched, so the
// 64 MiB of SDRAM costs nothing until the guest uses it.
template <class T>
struct ZeroedAllocator {
    using value_type = T;
    ZeroedAllocator() = default;
    template <class U>
    ZeroedAllocator(const ZeroedAllocator<U>&) {}
    T* allocate(std::size_t n) {
        void* memory = std::calloc(n, sizeof(T));
        if (!memory) throw std::bad_alloc();
        return static_cast<T*>(memory);
    }
    void deallocate(T* memory, std::size_t) { std::free(memory); }
    // Value-initialisation would only write the zeros calloc already gave.
    template <class U>
    void construct(U*) {}
    template <class U, class... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
    bool operator==(const ZeroedAllocator&) const { return true; }
};

// The physical launch address of a loaded image, or why it could not be loaded.
using LoadResult = std::variant<u32, std::string>;

struct Quillan {
    // Physical memory map.
    static constexpr u32 kFlashBase = 0x00000000;
    static constexpr u32 kFlashSize = NorFlash::kSize;
    static constexpr u32 kChipSelect1 = 0x04000000;  // nothing fitted
    static constexpr u32 kChipSelect3 = 0x0C000000;  // nothing fitted
    static constexpr u32 kCpldBase = 0x10000000;
    static constexpr u32 kCardBase = 0x20000000;  // PC Card socket, 512 MiB
    static constexpr u32 kCardEnd = 0x40000000;
    static constexpr u32 kSocRegsBase = 0x40000000;  // peripheral registers up to 0x420FFFFF
    static constexpr u32 kSocRegsEnd = 0x42100000;
    static constexpr u32 kSocLcdBase = 0x44000000;
    static constexpr u32 kSocMemcBase = 0x48000000;
    static constexpr u32 kSocUsbHostBase = 0x4C000000;
    static constexpr u32 kSramBase = 0x5C000000;
    static constexpr u32 kRamBase = 0xA0000000;
    static constexpr u32 kRamSize = 0x4000000;

    static constexpr u32 kWindowMask = 0xFFF00000;  // a 1 MiB window
    static constexpr u32 kCpldOffsetMask = 0x000FFFFF;
    static constexpr u32 kGpioBlock = 0x40E00000;
    static constexpr u32 kMmcRxFifo = pxa270::Pxa270::MMC_BASE + pxa270::Mmc::RXFIFO;
    static constexpr u32 kMmcTxFifo = pxa270::Pxa270::MMC_BASE + pxa270::Mmc::TXFIFO;

    // SoC input pins the board drives. Three sit at fixed levels, re-driven on every poll.
    static constexpr unsigned kPinFixedHigh0 = 0;
    static constexpr unsigned kPinFixedLow14 = 14;
    static constexpr unsigned kPinFixedHigh108 = 108;
    static constexpr unsigned kPinModemIrq = 16;
    static constexpr unsigned kPinOneWire = 22;
    static constexpr unsigned kPinShiftChain = 103;
    static constexpr u32 kPinPollCycles = 100'000;

    static Quillan with_clock(u64 clock_hz);

    pxa270::Pxa270 soc;
    Cpld cpld;
    std::vector<u8, ZeroedAllocator<u8>> sdram;  // 64 MiB of zeros, first byte at physical kRamBase
    NorFlash flash;
    OneWire one_wire;
    Socket socket;  // the PC Card socket, with the CompactFlash card when one is inserted
    u64 cycles_per_ms;
    u64 total_cycles = 0;
    u32 poll_cycles = 0;
    u32 current_pc = 0;
    // Set by every access to the CPLD, the SoC's windows or the PC Card socket: between device
    // ticks only such an access can change what the interrupt controller asserts, so the run
    // loop clears it before a run of instructions and ends the run once it is set.
    u8 devices_touched = 0;
    // Accesses to addresses nothing answers, bounded as pxa270::record_access keeps them.
    std::map<u32, pxa270::AccessStat> unmapped;
    UsbEngine usb;  // the USB schedule engine and the device on port 1 (usb.cpp)

    // The bus the processor sees. All addresses are physical.
    void tick(u32 cycles);
    u8 read8(u32 address);
    u16 read16(u32 address);
    u32 read32(u32 address);
    void write8(u32 address, u8 value);
    void write16(u32 address, u16 value);
    void write32(u32 address, u32 value);
    u16 fetch16(u32 address);
    u32 fetch32(u32 address);
    u8* ram() { return sdram.data(); }
    // The bytes of the 1 KiB page at physical `page` when fetch16 and fetch32 would return
    // them unchanged from an array (RAM, or flash in any command mode), so that the processor
    // may fetch from the page directly; nullptr for every other page.
    const u8* code_page(u32 page) const;

    // The run loop stamps the instruction being executed on the board and the SoC at once
    // (a straight run of instructions sets `current_pc` alone; the SoC's copy is brought up to
    // date before every access that reaches it).
    void set_current_pc(u32 pc) {
        current_pc = pc;
        soc.current_pc = pc;
    }
    // Copies a parsed firmware image into RAM or flash; returns its physical launch address.
    LoadResult load_image(const ce_image::CeImage& image);
    void note_unmapped(u32 address, bool is_write, u32 value);
    // One step of the DMA channel `channel` (dma.cpp): fetches its descriptor when it needs one
    // and moves what it may through this bus. Returns false when it could move nothing.
    bool service_dma_channel(unsigned channel);
    // The USB schedule engine (usb.cpp): one pass over the lists, as every tick makes; the
    // walk of one list, carrying out at most `budget` transfer descriptors; the status stage
    // of a control transfer. Attaching puts a device on port 1 as newly connected.
    void service_usb();
    u32 run_usb_list(u32 head, u32 budget);
    bool finish_usb_control();  // false when the device refused the request's data
    void attach_usb_device(std::unique_ptr<Device> device);

private:
    explicit Quillan(u64 clock_hz);

    // Reads shared by all widths; `width` is 1, 2 or 4 bytes.
    u32 read(u32 address, unsigned width);
    void write(u32 address, u32 value, unsigned width);

    u32 read_cpld(u32 address);
    void write_cpld(u32 address, u16 value);
    u32 read_soc(u32 address, unsigned width);
    void write_soc(u32 address, u32 value, unsigned width);
    u32 read_card(u32 address, unsigned width);
    void write_card(u32 address, u32 value, unsigned width);
    u32 read_ram(u32 offset, unsigned width) const;
    void write_ram(u32 offset, u32 value, unsigned width);

    void drive_fixed_pins();
    void refresh_modem_pin();
    void refresh_chain_pin();
    void update_one_wire();
    void service_dma(u32 cycles);
    void carry_out_td(u32 ed, u32 ed_control, u32 td);
    std::vector<u8> read_guest_bytes(u32 address, u32 length);
    void write_guest_bytes(u32 address, std::span<const u8> bytes);
};

}  // namespace quillan
