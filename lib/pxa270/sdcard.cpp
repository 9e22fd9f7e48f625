/*
 * Answers SD commands and moves data bytes for a card held in memory. A command returns a raw
 * response and may open a data phase, either by queueing register bytes in `pending` or by
 * pointing `pos` into `data`; bytes then move one at a time until end_transfer or CMD12 closes the
 * phase. Blocks the host writes gather in `dirty` until take_dirty_runs hands them over. Order
 * matters, since CMD55 must come directly before an application command.
 */
#include "pxa270/sdcard.h"

#include <algorithm>

namespace pxa270 {

namespace {

using Response = SdCard::Response;

// Six bytes as on the wire: index, argument high byte first, then a zero CRC field with the end
// bit set.
Response r1(u32 index, u32 argument) {
    return {static_cast<u8>(index & 0x3F),  static_cast<u8>(argument >> 24), static_cast<u8>(argument >> 16),
            static_cast<u8>(argument >> 8), static_cast<u8>(argument),       0x01};
}

Response r2(const std::array<u8, 16>& reg) {
    Response bytes(1 + reg.size());
    bytes[0] = 0x3F;
    std::copy(reg.begin(), reg.end(), bytes.begin() + 1);
    return bytes;
}

Response r3(u32 ocr) {
    return {
        0x3F, static_cast<u8>(ocr >> 24), static_cast<u8>(ocr >> 16), static_cast<u8>(ocr >> 8), static_cast<u8>(ocr),
        0xFF};
}

constexpr std::array<u8, 8> scr = {0x02, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// CMD6's 512-bit switch status: 100 mA at most, and in every function group only the
// default function, so a host keeps the card at default speed.
std::array<u8, 64> switch_status() {
    std::array<u8, 64> status{};
    status[1] = 100;
    // The 16-bit support masks are big-endian, so their low bytes sit at 3, 5, up to 13, and bit 0
    // there stands for function 0.
    for (unsigned group = 0; group < 6; ++group) status[3 + 2 * group] = 0x01;
    return status;
}

}  // namespace

SdCard::SdCard(std::vector<u8> contents) : data(std::move(contents)) {
    data.resize(data.size() / block_size * block_size);
    // Decided after the cut: 1 GiB plus 100 bytes shrinks to 1 GiB and stays standard-capacity.
    high_capacity = needs_high_capacity(data.size());
}

std::array<u8, 16> SdCard::cid() const {
    return {0x00, 0x4B, 0x51, 0x56, 0x49, 0x42, 0x45, 0x6E, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x12, 0x01};
}

std::array<u8, 16> SdCard::csd() const {
    const u64 size = data.size();
    if (high_capacity) {
        // Version 2.0: C_SIZE counts 512 KiB units, 22 bits.
        const u32 c = static_cast<u32>((size / (512 * 1024) - 1) & 0x3FFFFF);
        return {0x40,
                0x0E,
                0x00,
                0x32,
                0x5B,
                0x59,
                0x00,
                static_cast<u8>((c >> 16) & 0x3F),
                static_cast<u8>(c >> 8),
                static_cast<u8>(c),
                0x7F,
                0x80,
                0x0A,
                0x40,
                0x00,
                0x01};
    }
    // The unit is 512 blocks of 512 bytes and the field holds the count less one; the test keeps a
    // smaller card from wrapping below zero. A 1 GiB card gives 4095, split into 0x03, 0xFF and
    // 0xED in bytes 6 to 8.
    const u32 c = size < 262144 ? 0 : static_cast<u32>((size / 262144 - 1) & 0xFFF);
    return {0x00,
            0x26,
            0x00,
            0x32,
            0x5B,
            0x59,
            static_cast<u8>((c >> 10) & 3),
            static_cast<u8>((c >> 2) & 0xFF),
            static_cast<u8>(((c & 3) << 6) | 0x2D),
            0xB7,
            0xFF,
            0x80,
            0x0A,
            0x40,
            0x00,
            0x01};
}

SdCard::Response SdCard::op_cond(u32 argument) {
    ++op_cond_calls;
    // The first call answers without the powered-up bit, so a host has to ask again before the
    // card becomes READY.
    if (op_cond_calls < 2) return r3(ocr_voltages);
    state = READY;
    host_high_capacity = (argument & ocr_high_capacity) != 0;
    u32 ocr = ocr_voltages | ocr_powered_up;
    if (high_capacity) ocr |= ocr_high_capacity;
    return r3(ocr);
}

void SdCard::start_data(u32 argument, u8 data_mode, u8 data_state, bool many) {
    // Block 8 on a high-capacity card is byte 4096. Widening first matters from block 0x800000 on,
    // where the product passes 32 bits.
    pos = high_capacity ? u64{argument} * block_size : argument;
    // Register data a host never collected must not end up in front of the blocks.
    pending.clear();
    mode = data_mode;
    state = data_state;
    multi = many;
}

std::optional<SdCard::Response> SdCard::app_command(u32 index, u32 argument) {
    switch (index) {
    case 13:
        pending.insert(pending.end(), 64, 0);
        mode = READING;
        return r1(index, status());
    case 41: return op_cond(argument);
    case 51:
        pending.insert(pending.end(), scr.begin(), scr.end());
        mode = READING;
        return r1(index, status());
    default: return r1(index, status());  // ACMD6 and the rest change nothing
    }
}

std::optional<SdCard::Response> SdCard::command(u32 index, u32 argument) {
    index &= 0x3F;
    const bool application = app;
    // Cleared before dispatch, so CMD55 affects only the command right after it.
    app = false;
    if (application) return app_command(index, argument);
    switch (index) {
    case 0:
        mode = NO_DATA;
        state = IDLE;
        pending.clear();
        return std::nullopt;
    case 1: return op_cond(argument);
    case 2: state = IDENT; return r2(cid());
    case 3: {
        state = STBY;
        // An address in the upper half is adopted; otherwise the card picks 1 and returns it
        // there. Argument 0x00020000 gives rca 2, argument 0 the answer 0x00010700, whose low part
        // is STBY, 3 << 9, plus 0x100.
        const bool given = argument > 0xFFFF;
        rca = given ? argument >> 16 : 1;
        return r1(index, given ? 0x00000700 : 0x00010700);
    }
    case 6: {
        const auto status_bits = switch_status();
        pending.insert(pending.end(), status_bits.begin(), status_bits.end());
        mode = READING;
        return r1(index, status());
    }
    case 7: {
        const bool selected = (argument >> 16) == rca;
        state = selected ? TRAN : STBY;
        return r1(index, selected ? 0x00000900 : 0x00000700);
    }
    case 5:
    case 52:
    case 53:
        // A memory card has no I/O functions and lets SDIO's commands time out, which is how a
        // host (Linux first tries SDIO) tells it from an SDIO card.
        return std::nullopt;
    case 8: return r1(index, argument & 0xFFF);
    case 9: return r2(csd());
    case 10: return r2(cid());
    case 12:
        mode = NO_DATA;
        state = TRAN;
        multi = false;
        return r1(index, 0x00000900);
    case 16: block_length = argument; return r1(index, status());
    case 17:
    case 18: start_data(argument, READING, DATA, index == 18); return r1(index, 0x00000B00);
    case 24:
    case 25: start_data(argument, WRITING, RCV, index == 25); return r1(index, 0x00000D00);
    case 55: app = true; return r1(index, u32{state} << 9 | 0x120);
    default: return r1(index, status());
    }
}

u8 SdCard::read_byte() {
    // Queued register bytes go first, whatever the mode. Beyond the card's end a read yields 0 and
    // `pos` still moves on.
    if (!pending.empty()) {
        const u8 byte = pending.front();
        pending.pop_front();
        return byte;
    }
    if (mode != READING) return 0xFF;
    const u8 byte = pos < data.size() ? data[pos] : 0;
    ++pos;
    return byte;
}

void SdCard::write_byte(u8 byte) {
    if (mode != WRITING) return;
    // Bytes past the end are dropped. The set keeps one entry per block however many of its bytes
    // arrive.
    if (pos < data.size()) {
        data[pos] = byte;
        dirty.insert(pos / block_size);
    }
    ++pos;
}

void SdCard::end_transfer() {
    if (multi) return;
    mode = NO_DATA;
    // Only DATA and RCV lie above TRAN; a register read made in a lower state leaves that state
    // alone.
    if (state > TRAN) state = TRAN;
}

// Relies on the set's ascending order: blocks 4, 5, 6 and 9 become (4, 3) and (9, 1). The marks
// are gone afterwards, so the caller holds the only record of what to write back.
std::vector<SdCard::Run> SdCard::take_dirty_runs() {
    std::vector<Run> runs;
    for (const u64 block : dirty) {
        if (!runs.empty() && runs.back().first + runs.back().second == block) {
            ++runs.back().second;
        } else {
            runs.emplace_back(block, 1);
        }
    }
    dirty.clear();
    return runs;
}

}  // namespace pxa270
