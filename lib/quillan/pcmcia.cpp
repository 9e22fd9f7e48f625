#include "quillan/pcmcia.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace quillan {

namespace {

void append(std::vector<u8>& bytes, std::initializer_list<u8> more) { bytes.insert(bytes.end(), more); }

void append_text(std::vector<u8>& bytes, std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0x00);
}

// The card information structure: code, link (body length), body; 0xFF ends it.
std::vector<u8> build_cis() {
    std::vector<u8> cis;
    append(cis, {0x01, 0x02, 0x00, 0xFF});  // device: none in common memory
    std::vector<u8> version{0x04, 0x01};    // version/product: PC Card 4.1
    append_text(version, "Velmarin");
    append_text(version, "Mirlet Storage Card");
    append(version, {0x00, 0x00, 0xFF});
    cis.push_back(0x15);
    cis.push_back(static_cast<u8>(version.size()));
    cis.insert(cis.end(), version.begin(), version.end());
    append(cis, {0x21, 0x02, 0x04, 0x01});                    // function id: fixed disk
    append(cis, {0x22, 0x02, 0x01, 0x01});                    // function extension: ATA interface
    append(cis, {0x22, 0x03, 0x02, 0x0C, 0x0F});              // function extension: ATA features
    append(cis, {0x1A, 0x05, 0x01, 0x01, 0x00, 0x02, 0x01});  // configuration: registers at 0x200, COR only
    append(cis, {0x1B, 0x09, 0xC1, 0x41, 0x99, 0x01, 0x55, 0x64, 0xF0, 0xFF, 0xFF});  // memory-mapped entry
    append(cis, {0x14, 0x00});                                                        // no link
    cis.push_back(0xFF);                                                              // end
    return cis;
}

// ATA strings: two characters a word, the first in the high byte, padded with spaces.
void put_ata_string(std::vector<u8>& block, unsigned first_word, unsigned words, std::string_view text) {
    for (unsigned i = 0; i < words * 2; ++i) {
        const char c = i < text.size() ? text[i] : ' ';
        // `i ^ 1` swaps the bytes of each word: for first word 27, character 0 goes to byte 55 and
        // character 1 to byte 54.
        block[2 * first_word + (i ^ 1)] = static_cast<u8>(c);
    }
}

// Low byte first, unlike the strings: 0x044A in word 0 stores 4A at byte 0 and 04 at byte 1.
void put_word(std::vector<u8>& block, unsigned word, u16 value) {
    block[2 * word] = static_cast<u8>(value);
    block[2 * word + 1] = static_cast<u8>(value >> 8);
}

}  // namespace

// ---- Card --------------------------------------------------------------------------------

Card Card::with_data(std::vector<u8> contents) {
    Card card;
    card.cis = build_cis();
    // Counts whole sectors only; a shorter tail stays in `data` uncounted. This must come before
    // the move below, which takes the contents away.
    card.sectors = static_cast<u32>(std::min<std::size_t>(contents.size() / kSectorSize, UINT32_MAX));
    card.data = std::move(contents);
    return card;
}

// Joins the registers into 28 bits, with only the low four of drive/head taking part: drive/head
// 0xE1, cylinder 0x02 and 0x03, sector 0x04 give 0x1020304.
u32 Card::lba() const {
    return u32(drive_head & 0x0F) << 24 | u32(cylinder_high) << 16 | u32(cylinder_low) << 8 | sector_number;
}

// The 28-bit address carries through the four registers; drive/head's upper bits stay.
void Card::set_lba(u32 value) {
    sector_number = static_cast<u8>(value);
    cylinder_low = static_cast<u8>(value >> 8);
    cylinder_high = static_cast<u8>(value >> 16);
    drive_head = static_cast<u8>((drive_head & 0xF0) | ((value >> 24) & 0x0F));
}

std::vector<u8> Card::identify_block() const {
    std::vector<u8> block(kSectorSize, 0);
    // A cylinder is 16 heads of 63 sectors, 1008 in all, matching words 3 and 6. 100000 sectors
    // give 99 cylinders; the result is kept between 1 and 65535 to fit its word.
    const u16 cylinders = sectors < 1008 ? 1 : static_cast<u16>(std::min<u32>(sectors / 1008, 65535));
    const u32 total = std::max<u32>(sectors, 1);
    put_word(block, 0, 0x044A);
    put_word(block, 1, cylinders);
    put_word(block, 3, 16);
    put_word(block, 6, 63);
    put_ata_string(block, 10, 10, "MIRLET0000000000001 ");
    put_word(block, 20, 3);
    put_word(block, 21, 8);
    put_word(block, 22, 4);
    put_ata_string(block, 23, 4, "1.0     ");
    put_ata_string(block, 27, 20, "Mirlet Storage Card");
    put_word(block, 47, 0x8010);
    put_word(block, 49, 0x0200);
    put_word(block, 51, 0x0200);
    put_word(block, 53, 0x0003);
    put_word(block, 54, cylinders);
    put_word(block, 55, 16);
    put_word(block, 56, 63);
    // Both pairs carry the exact sector count, low word first, including what the cylinder
    // division rounds off: 100000 (0x186A0) is stored as 0x86A0, then 0x0001.
    for (unsigned word : {57u, 60u}) {
        put_word(block, word, static_cast<u16>(total));
        put_word(block, word + 1, static_cast<u16>(total >> 16));
    }
    return block;
}

u32 Card::read_attribute(u32 address) const {
    // The description occupies even addresses only, one byte each, so address 6 reads `cis[3]`.
    // The configuration register is tested before the description and wins where they share an
    // address.
    if (address & 1) return 0;
    const u32 at = address & 0x1FFFE;
    if (at == kCorSocket || at == kCorTuple) return cor;
    const u32 index = (address >> 1) & 0xFFFF;
    // Past the end reads 0xFF, the same code that ends the description, so a guest scanning too
    // far still meets an end mark.
    return index < cis.size() ? cis[index] : 0xFF;
}

void Card::write_attribute(u32 address, u32 value) {
    const u32 at = address & 0x1FFFF;
    if (at != kCorSocket && at != kCorTuple) return;
    // The value is stored before the reset and `soft_reset` leaves `cor` alone, so the reset bit
    // reads back until the next write.
    cor = static_cast<u8>(value);
    if (cor & kCorReset) soft_reset();
}

// Drops a transfer in progress; a partly written sector is lost and `data` keeps its old contents.
// The address, count and feature registers keep their values.
void Card::soft_reset() {
    status = kReady;
    error = 0;
    transfer = Transfer::Idle;
    remaining = 0;
    buffer.clear();
    pos = 0;
}

u32 Card::read_register(u32 address, unsigned width) {
    switch (address & 0xF) {
    case kData: return read_data(width);
    case kError:
    case kAltError: return error;
    case kSectorCount: return sector_count;
    case kSectorNumber: return sector_number;
    case kCylinderLow: return cylinder_low;
    case kCylinderHigh: return cylinder_high;
    case kDriveHead: return drive_head;
    case kStatusCommand:
    case kAltStatusControl: return status;
    case kDriveAddress: return 1;
    default: return 0;
    }
}

void Card::write_register(u32 address, u32 value, unsigned width) {
    const u8 byte = static_cast<u8>(value);
    switch (address & 0xF) {
    case kData: write_data(value, width); break;
    case kError: features = byte; break;
    case kSectorCount: sector_count = byte; break;
    case kSectorNumber: sector_number = byte; break;
    case kCylinderLow: cylinder_low = byte; break;
    case kCylinderHigh: cylinder_high = byte; break;
    case kDriveHead: drive_head = byte; break;
    case kStatusCommand: command(byte); break;
    case kAltStatusControl:
        if (byte & kSoftReset) soft_reset();
        break;
    default: break;
    }
}

void Card::abort() {
    status = kReady | kErr;
    error = kAborted;
    // With the transfer idle the data register goes quiet: reads give 0 and writes are ignored,
    // whatever is left in `buffer`.
    transfer = Transfer::Idle;
}

void Card::command(u8 code) {
    status = kReady;
    error = 0;
    switch (code) {
    case 0x00: break;
    case 0x20:
    case 0x21:  // read sectors
        if (!inside(lba())) return abort();
        remaining = sector_count;
        buffer.assign(data.begin() + std::size_t{lba()} * kSectorSize,
                      data.begin() + (std::size_t{lba()} + 1) * kSectorSize);
        pos = 0;
        transfer = Transfer::Reading;
        status = kReady | kDataRequest;
        break;
    case 0x30:
    case 0x31:  // write sectors
        if (!inside(lba())) return abort();
        remaining = sector_count;
        buffer.assign(kSectorSize, 0);
        pos = 0;
        transfer = Transfer::Writing;
        status = kReady | kDataRequest;
        break;
    case 0x90: error = 0x01; break;  // execute diagnostic: no error
    case 0x91:                       // initialise device parameters
    case 0xE1:                       // idle immediate
    case 0xE3:                       // idle
    case 0xE5:                       // check power mode
    case 0xEF: break;                // set features
    case 0xEC:
    case 0xA1:  // identify
        buffer = identify_block();
        pos = 0;
        remaining = 1;
        transfer = Transfer::Reading;
        status = kReady | kDataRequest;
        break;
    default: abort(); break;
    }
}

u32 Card::read_data(unsigned width) {
    if (transfer != Transfer::Reading) return 0;
    const unsigned n = width < 2 ? 1 : width;
    u32 value = 0;
    for (unsigned i = 0; i < n; ++i) {
        // The lowest byte comes first: 34 12 read with width 2 gives 0x1234. Bytes past the end of
        // the buffer read as 0 and are not taken from the next sector.
        if (pos + i < buffer.size()) value |= u32{buffer[pos + i]} << (8 * i);
    }
    pos += n;
    if (pos >= buffer.size()) next_read_sector();
    return value;
}

void Card::next_read_sector() {
    const u8 was = remaining;
    if (remaining > 0) --remaining;
    // Returns before the address steps, so the registers end on the last sector transferred: a
    // read of 3 sectors from 10 finishes at 12.
    if (was <= 1) {
        transfer = Transfer::Idle;
        status = kReady;
        return;
    }
    set_lba(lba() + 1);
    pos = 0;
    // A read that runs off the end fails only here, after the guest has received the sectors that
    // exist.
    if (!inside(lba())) {
        status = kReady | kErr;
        error = kAborted;
        transfer = Transfer::Idle;
        return;
    }
    std::copy_n(data.begin() + std::size_t{lba()} * kSectorSize, kSectorSize, buffer.begin());
    status = kReady | kDataRequest;
}

void Card::write_data(u32 value, unsigned width) {
    if (transfer != Transfer::Writing) return;
    const unsigned n = width < 2 ? 1 : width;
    // Bytes beyond the sector's end are dropped, not carried into the next one.
    for (unsigned i = 0; i < n && pos < kSectorSize; ++i) buffer[pos++] = static_cast<u8>(value >> (8 * i));
    if (pos < kSectorSize) return;
    if (inside(lba())) {
        std::copy(buffer.begin(), buffer.end(), data.begin() + std::size_t{lba()} * kSectorSize);
        ++sectors_written;
    }
    const u8 was = remaining;
    if (remaining > 0) --remaining;
    // As with reads, the address steps only when another sector follows. The buffer needs no
    // clearing, because all of it is overwritten before the next store.
    if (was >= 2) {
        set_lba(lba() + 1);
        pos = 0;
        status = kReady | kDataRequest;
    } else {
        transfer = Transfer::Idle;
        status = kReady;
    }
}

// ---- Socket ------------------------------------------------------------------------------

Space Socket::space_of(u32 address) {
    switch ((address >> 26) & 3) {
    case 2: return Space::Attribute;
    case 3: return Space::Io;
    default: return Space::Common;
    }
}

void Socket::note(Space space, u32 offset, u32 pc, bool is_write, u32 value) {
    const auto key = std::make_pair(space, offset);
    auto it = accesses.find(key);
    if (it == accesses.end()) {
        // A full log takes no new offsets, but those already in it keep counting. `first_pc` is
        // set only when an entry is created.
        if (accesses.size() >= pxa270::kAccessLogLimit) return;
        it = accesses.emplace(key, pxa270::AccessStat{}).first;
        it->second.first_pc = pc;
    }
    pxa270::AccessStat& stat = it->second;
    u32& count = is_write ? stat.writes : stat.reads;
    // Stops at the maximum, so a busy register never wraps back to a small count.
    if (count != UINT32_MAX) ++count;
    if (is_write) stat.last_value = value;
}

u32 Socket::read(u32 address, unsigned width, u32 pc) {
    const Space space = space_of(address);
    // Logged before the checks below, so accesses to an empty socket are counted too.
    note(space, address & kOffsetMask, pc, false, 0);
    // Where nothing answers, the read gives all ones at any width. Past this line `card` is known
    // to be present.
    if ((address & kSocketOneBit) || !card || space == Space::Common) return 0xFFFFFFFF;
    if (space == Space::Attribute) return card->read_attribute(address);
    return card->read_register(address, width);
}

void Socket::write(u32 address, u32 value, unsigned width, u32 pc) {
    const Space space = space_of(address);
    note(space, address & kOffsetMask, pc, true, value);
    // The same cases that read as all ones swallow writes; the log entry is their only trace.
    if ((address & kSocketOneBit) || !card || space == Space::Common) return;
    if (space == Space::Attribute) {
        card->write_attribute(address, value);
    } else {
        card->write_register(address, value, width);
    }
}

}  // namespace quillan
