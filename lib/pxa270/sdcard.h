#pragma once

#include <array>
#include <deque>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "pxa270/types.h"

namespace pxa270 {

// The card in the MMC slot: an SD card whose contents are a byte array in memory. Cards of up
// to 1 GiB are standard-capacity (byte addresses, a version 1.0 CSD); larger ones are
// high-capacity (block addresses, a version 2.0 CSD, CCS in the OCR), since a version 1.0 CSD
// cannot describe them. Every byte the host writes marks its 512-byte block dirty for the
// write-back to the image file.
struct SdCard {
    // SD card states.
    static constexpr u8 IDLE = 0;
    static constexpr u8 READY = 1;
    static constexpr u8 IDENT = 2;
    static constexpr u8 STBY = 3;
    static constexpr u8 TRAN = 4;
    static constexpr u8 DATA = 5;
    static constexpr u8 RCV = 6;

    // Data modes.
    static constexpr u8 NO_DATA = 0;
    static constexpr u8 READING = 1;
    static constexpr u8 WRITING = 2;

    static constexpr u64 block_size = 512;
    static constexpr u64 largest_standard = u64{1} << 30;
    static constexpr u32 ocr_voltages = 0x00FF8000;  // 2.7-3.6 V
    static constexpr u32 ocr_powered_up = 0x80000000;
    static constexpr u32 ocr_high_capacity = 0x40000000;  // CCS; HCS in ACMD41's argument

    using Response = std::vector<u8>;
    // A run of consecutive dirty blocks: first block number and count.
    using Run = std::pair<u64, u64>;

    // `contents` is cut down to whole 512-byte blocks.
    explicit SdCard(std::vector<u8> contents);

    std::vector<u8> data;
    u8 state = IDLE;
    u8 mode = NO_DATA;
    bool multi = false;
    u64 pos = 0;
    bool app = false;
    u32 op_cond_calls = 0;
    u32 rca = 0;
    u32 block_length = 0;
    bool host_high_capacity = false;  // the last ACMD41 set HCS
    std::deque<u8> pending;
    std::set<u64> dirty;

    // Set at insertion from the size: cards above 1 GiB are high-capacity.
    bool high_capacity = false;

    static bool needs_high_capacity(u64 size) { return size > largest_standard; }

    // Runs one command; nothing when the card does not answer it.
    std::optional<Response> command(u32 index, u32 argument);
    // One data byte towards the host, and one from it.
    u8 read_byte();
    void write_byte(u8 byte);
    // The transfer's last byte has moved: a single-block transfer is over.
    void end_transfer();

    // Empties `dirty` and returns its blocks as runs of consecutive numbers, in ascending order.
    std::vector<Run> take_dirty_runs();

    u32 status() const { return u32{state} << 9 | 0x100; }
    std::array<u8, 16> cid() const;
    std::array<u8, 16> csd() const;

private:
    std::optional<Response> app_command(u32 index, u32 argument);
    Response op_cond(u32 argument);
    void start_data(u32 argument, u8 data_mode, u8 data_state, bool many);
};

}  // namespace pxa270
