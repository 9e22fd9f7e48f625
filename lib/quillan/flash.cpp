#include "quillan/flash.h"

#include <algorithm>
#include <cstdio>

namespace quillan {

namespace {

// Command codes, compared against the low 16 bits of a write.
constexpr u16 kCmdProgram = 0x40;
constexpr u16 kCmdProgramAlt = 0x10;
constexpr u16 kCmdErase = 0x20;
constexpr u16 kCmdClearStatus = 0x50;
constexpr u16 kCmdLockSetup = 0x60;
constexpr u16 kCmdReadStatus = 0x70;
constexpr u16 kCmdReadId = 0x90;
constexpr u16 kCmdReadQuery = 0x98;
constexpr u16 kCmdSuspend = 0xB0;
constexpr u16 kCmdConfirm = 0xD0;  // erase confirm, resume, unlock
constexpr u16 kCmdBufferedProgram = 0xE8;
constexpr u16 kLockBlock = 0x01;

// Identifier codes, one chip's value in each 16-bit half.
constexpr u32 kManufacturerIntel = 0x00890089;
constexpr u32 kDeviceStrata256 = 0x001D001D;

constexpr u32 both_chips(u16 value) { return u32(value) | (u32(value) << 16); }

// CFI query table from word index 0x10 to 0x35, one chip's value per entry.
constexpr u32 kQueryFirst = 0x10;
// clang-format off
constexpr std::array<u16, 0x26> kQueryTable = {
    'Q', 'R', 'Y',           // 0x10 query signature
    0x01, 0x00,              // 0x13 primary command set: Intel/Sharp extended
    0x31, 0x00,              // 0x15 extended table at 0x31
    0x00, 0x00, 0x00, 0x00,  // 0x17 no alternate command set
    0x27, 0x36,              // 0x1B Vcc 2.7-3.6 V
    0x00, 0x00,              // 0x1D no Vpp
    0x07, 0x07, 0x0A, 0x00,  // 0x1F typical word, buffer, block erase, chip erase times
    0x04, 0x04, 0x04, 0x00,  // 0x23 maxima as multiples of the typical times
    0x19,                    // 0x27 2^25 bytes per chip
    0x02, 0x00,              // 0x28 x8/x16 interface
    0x05, 0x00,              // 0x2A 32-byte write buffer
    0x01,                    // 0x2C one erase region
    0xFF, 0x00, 0x00, 0x02,  // 0x2D 256 blocks of 128 KiB
    'P', 'R', 'I', '1', '1', // 0x31 extended table signature and version 1.1
};
// clang-format on

}  // namespace

unsigned NorFlash::block_of(u32 offset) { return std::min<u32>(offset >> kBlockShift, kBlockCount - 1); }

u32 NorFlash::array_bytes(u32 offset, unsigned width) const {
    if (u64(offset) + width > data.size()) return 0xFFFFFFFF;
    u32 value = 0;
    for (unsigned i = 0; i < width; ++i) value |= u32(data[offset + i]) << (8 * i);
    return value;
}

u32 NorFlash::identifier(u32 offset) const {
    switch ((offset / 4) % 256) {
    case 0: return kManufacturerIntel;
    case 1: return kDeviceStrata256;
    case 2: return both_chips(locks[block_of(offset)]);
    default: return 0;
    }
}

u32 NorFlash::read(u32 offset, unsigned width) const {
    switch (mode) {
    case FlashMode::ReadArray: return array_bytes(offset, width);
    case FlashMode::ReadId: return identifier(offset);
    case FlashMode::ReadQuery: {
        const u32 index = offset / 4;
        if (index < kQueryFirst || index >= kQueryFirst + kQueryTable.size()) return 0;
        return both_chips(kQueryTable[index - kQueryFirst]);
    }
    default: return both_chips(status);
    }
}

void NorFlash::command(u16 code) {
    switch (code) {
    case kCmdProgram:
    case kCmdProgramAlt: mode = FlashMode::ProgramSetup; break;
    case kCmdErase: mode = FlashMode::EraseSetup; break;
    case kCmdClearStatus:
        status = kStatusReady;
        mode = FlashMode::ReadArray;
        break;
    case kCmdLockSetup: mode = FlashMode::LockSetup; break;
    case kCmdReadStatus: mode = FlashMode::ReadStatus; break;
    case kCmdReadId: mode = FlashMode::ReadId; break;
    case kCmdReadQuery: mode = FlashMode::ReadQuery; break;
    // Operations complete at once, so there is never anything to suspend or resume.
    case kCmdSuspend:
    case kCmdConfirm: break;
    case kCmdBufferedProgram: mode = FlashMode::BufferCount; break;
    default: mode = FlashMode::ReadArray; break;
    }
}

// Programming can only clear bits, so the new bytes are ANDed into the old.
void NorFlash::program(u32 offset, u32 value, unsigned width) {
    if (locks[block_of(offset)] || u64(offset) + width > data.size()) {
        status |= kStatusProgramError;
        return;
    }
    for (unsigned i = 0; i < width; ++i) data[offset + i] &= u8(value >> (8 * i));
    status |= kStatusReady;
}

void NorFlash::erase(u32 offset, u16 confirm) {
    const unsigned block = block_of(offset);
    if (confirm != kCmdConfirm || locks[block]) {
        status |= kStatusEraseError;
        return;
    }
    const u64 start = u64(block) << kBlockShift;
    const u64 end = std::min<u64>(start + kBlockSize, data.size());
    std::fill(data.begin() + start, data.begin() + end, 0xFF);
    status |= kStatusReady;
}

void NorFlash::set_lock(u32 offset, u16 code) {
    if (code == kLockBlock) locks[block_of(offset)] = 1;
    if (code == kCmdConfirm) locks[block_of(offset)] = 0;
}

void NorFlash::write(u32 offset, u32 value, unsigned width) {
    const u16 low = u16(value);
    switch (mode) {
    case FlashMode::ReadArray:
    case FlashMode::ReadStatus:
    case FlashMode::ReadId:
    case FlashMode::ReadQuery: command(low); break;
    case FlashMode::ProgramSetup:
        program(offset, value, width);
        mode = FlashMode::ReadStatus;
        break;
    case FlashMode::EraseSetup:
        erase(offset, low);
        mode = FlashMode::ReadStatus;
        break;
    case FlashMode::LockSetup:
        set_lock(offset, low);
        mode = FlashMode::ReadStatus;
        break;
    case FlashMode::BufferCount:
        remaining = (value & 0xFF) + 1;
        mode = FlashMode::BufferData;
        break;
    case FlashMode::BufferData:
        // Each word is programmed as it arrives; there is no timing to hide it behind.
        program(offset, value, width);
        if (remaining > 1) {
            --remaining;
        } else {
            mode = FlashMode::BufferConfirm;
        }
        break;
    case FlashMode::BufferConfirm: mode = FlashMode::ReadStatus; break;
    }
}

void NorFlash::return_to_read_array() { mode = FlashMode::ReadArray; }

std::optional<std::string> NorFlash::fill(std::span<const u8> contents) {
    if (contents.size() > data.size()) {
        char text[96];
        std::snprintf(text, sizeof text, "flash image is %zu MB, larger than the %zu MB device",
                      contents.size() / 1048576, data.size() / 1048576);
        return std::string(text);
    }
    std::copy(contents.begin(), contents.end(), data.begin());
    std::fill(data.begin() + contents.size(), data.end(), 0xFF);
    return std::nullopt;
}

}  // namespace quillan
