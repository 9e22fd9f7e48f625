// The board's 64 MiB of NOR flash: two 32 MiB Intel StrataFlash parts side by side on a
// 32-bit bus, driven with the Intel/Sharp command set and described by a CFI query table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillan/types.h"

namespace quillan {

// What the flash is waiting for, and so what a read shows.
enum class FlashMode {
    ReadArray,
    ReadStatus,
    ReadId,
    ReadQuery,
    ProgramSetup,
    EraseSetup,
    LockSetup,
    BufferCount,
    BufferData,
    BufferConfirm,
};

struct NorFlash {
    static constexpr u32 kSize = 0x4000000;
    static constexpr unsigned kBlockShift = 18;  // 256 KiB: one 128 KiB block of each chip
    static constexpr u32 kBlockSize = 1u << kBlockShift;
    static constexpr unsigned kBlockCount = kSize >> kBlockShift;

    // Status register bits.
    static constexpr u16 kStatusReady = 0x0080;
    static constexpr u16 kStatusEraseError = 0x0020;
    static constexpr u16 kStatusProgramError = 0x0010;

    std::vector<u8> data = std::vector<u8>(kSize, 0xFF);
    std::array<u8, kBlockCount> locks{};  // 0 unlocked, 1 locked
    FlashMode mode = FlashMode::ReadArray;
    u16 status = kStatusReady;
    u32 remaining = 0;  // words a buffered program still expects

    // A bus read of `width` bytes (1, 2 or 4); the bus truncates the result to its width.
    u32 read(u32 offset, unsigned width) const;
    // A bus write of `width` bytes: a command or the operand of the command before it.
    void write(u32 offset, u32 value, unsigned width);

    // Machine reset: back to read-array mode. Locks, status and contents stay.
    void return_to_read_array();
    // Replaces the contents with `contents` followed by erased bytes, or returns why not.
    std::optional<std::string> fill(std::span<const u8> contents);

private:
    void command(u16 code);
    void program(u32 offset, u32 value, unsigned width);
    void erase(u32 offset, u16 confirm);
    void set_lock(u32 offset, u16 code);
    u32 identifier(u32 offset) const;
    u32 array_bytes(u32 offset, unsigned width) const;
    static unsigned block_of(u32 offset);
};

}  // namespace quillan
