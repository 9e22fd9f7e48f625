// The PC Card socket behind the PXA270's card interface, with a CompactFlash card in
// memory-mapped mode: the card information structure and the configuration option register
// in attribute memory, and the ATA task file with sector reads, sector writes and IDENTIFY
// in the I/O space. The socket decodes the whole card window 0x20000000-0x3FFFFFFF and keeps
// a record of every address the guest touched there.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "pxa270/pxa270.h"
#include "quillan/types.h"

namespace quillan {

// The card window's regions, chosen by address bits 27-26.
enum class Space : u8 { Common, Attribute, Io };

struct Card {
    enum class Transfer : u8 { Idle, Reading, Writing };

    static constexpr std::size_t kSectorSize = 512;
    // Task-file registers, by address & 0xF in the I/O space.
    static constexpr u32 kData = 0, kError = 1, kSectorCount = 2, kSectorNumber = 3, kCylinderLow = 4,
                         kCylinderHigh = 5, kDriveHead = 6, kStatusCommand = 7, kAltError = 13, kAltStatusControl = 14,
                         kDriveAddress = 15;
    static constexpr u8 kReady = 0x40, kDataRequest = 0x08, kErr = 0x01;
    static constexpr u8 kAborted = 0x04;
    static constexpr u8 kSoftReset = 0x04;  // device control bit 2
    static constexpr u8 kCorReset = 0x80;   // configuration option register bit 7
    // The configuration option register answers where the card's own configuration tuple
    // puts it (0x200) and at 0x400, where drivers written for this socket look.
    static constexpr u32 kCorTuple = 0x200, kCorSocket = 0x400;

    // Builds the CIS and the registers' initial values around the contents.
    static Card with_data(std::vector<u8> contents);

    std::vector<u8> cis;
    std::vector<u8> data;    // sector n is bytes 512n to 512n + 511
    u32 sectors = 0;         // whole sectors in `data`
    std::vector<u8> buffer;  // the sector being transferred (empty or 512 bytes)
    std::size_t pos = 0;
    u8 sector_number = 0;
    u8 cylinder_low = 0;
    u8 cylinder_high = 0;
    u8 drive_head = 0;
    u8 features = 0;
    u8 sector_count = 1;
    u8 status = kReady;
    u8 error = 0;
    Transfer transfer = Transfer::Idle;
    u8 remaining = 0;
    u8 cor = 0;
    u64 sectors_written = 0;  // sectors the guest wrote into `data`, for the write-back

    u32 lba() const;
    u32 read_attribute(u32 address) const;
    void write_attribute(u32 address, u32 value);
    u32 read_register(u32 address, unsigned width);
    void write_register(u32 address, u32 value, unsigned width);
    void soft_reset();
    // The 512 bytes IDENTIFY DEVICE returns.
    std::vector<u8> identify_block() const;

private:
    bool inside(u32 sector) const { return sector < sectors; }
    void set_lba(u32 value);
    void command(u8 code);
    void abort();
    u32 read_data(unsigned width);
    void write_data(u32 value, unsigned width);
    void next_read_sector();
};

struct Socket {
    static constexpr u32 kSocketOneBit = 1u << 28;  // 0x30000000-0x3FFFFFFF: the second socket, empty
    static constexpr u32 kOffsetMask = 0x03FFFFFF;

    std::optional<Card> card;
    // What the guest touched, by space and offset; bounded like the board's other logs.
    std::map<std::pair<Space, u32>, pxa270::AccessStat> accesses;

    static Space space_of(u32 address);
    // `width` is the access width in bytes: 1, 2 or 4.
    u32 read(u32 address, unsigned width, u32 pc);
    void write(u32 address, u32 value, unsigned width, u32 pc);
    void note(Space space, u32 offset, u32 pc, bool is_write, u32 value);
};

}  // namespace quillan
