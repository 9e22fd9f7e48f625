/*
 * Reads and changes the root directory of the FAT32 partition inside a disk image; subdirectories
 * are passed over. Opening checks the partition table and boot sector and derives the layout from
 * which cluster numbers become byte offsets in the store. Reading follows a file's cluster chain
 * through the first FAT, while changes go to every FAT copy and also adjust the FSInfo free count.
 * Creating a file writes its data, then its chain, then its directory entries, so a name appears
 * only once its contents are in place. Allocation merely finds free clusters, so callers must link
 * them before allocating again.
 */
#include "quillan/fatfile.h"

#include <algorithm>

namespace quillan::fatfile {

namespace {

constexpr u64 kSector = fat32::kSectorSize;
constexpr u64 kSlotSize = 32;
constexpr u8 kFreeSlot = 0xE5;
constexpr u8 kEndOfDirectory = 0x00;
// Contains the bit of `kLabelBit`, so code that tells the entry kinds apart must compare with this
// whole value before testing that bit.
constexpr u8 kLongNameAttribute = 0x0F;
constexpr u8 kLabelBit = 0x08;
constexpr u8 kDirectoryBit = 0x10;
constexpr u8 kLastLongEntry = 0x40;
// A FAT32 entry has 28 significant bits; the top four are reserved and are masked off before a
// value is compared or followed.
constexpr u32 kEntryMask = 0x0FFFFFFF;
constexpr u32 kEndOfChain = 0x0FFFFFFF;
constexpr u32 kLastDataCluster = 0x0FFFFFF7;
// The FAT date packs years since 1980 from bit 9, the month from bit 5 and the day from bit 0: 46
// << 9 | 1 << 5 | 1 = 0x5C21.
constexpr u16 kDate2026 = 0x5C21;  // 1 January 2026
constexpr unsigned kUnitsPerEntry = 13;
constexpr unsigned kLastTail = 999;
// FAT's own limit on the entries of one directory; a root chain that runs on past it (looping,
// on a damaged or hostile drive) is not read further.
constexpr std::size_t kMostRootSlots = 65536;
// Where a long-name entry keeps its thirteen UTF-16 units.
constexpr std::array<u8, kUnitsPerEntry> kUnitOffsets = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
constexpr std::string_view kShortNameSpecials = "!#$%&'()-@^_`{}~";

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of `at`
// matters. The caller must make sure that `at + 1` lies inside the span.
u16 le16(std::span<const u8> bytes, std::size_t at) { return u16(bytes[at] | bytes[at + 1] << 8); }

u32 le32(std::span<const u8> bytes, std::size_t at) {
    return u32(bytes[at]) | u32(bytes[at + 1]) << 8 | u32(bytes[at + 2]) << 16 | u32(bytes[at + 3]) << 24;
}

void put16(std::span<u8> bytes, std::size_t at, u16 value) {
    bytes[at] = u8(value);
    bytes[at + 1] = u8(value >> 8);
}

void put32(std::span<u8> bytes, std::size_t at, u32 value) {
    for (unsigned i = 0; i < 4; ++i) bytes[at + i] = u8(value >> (8 * i));
}

// The lead byte carries the high bits and each following byte six more. U+00E9 gives 0xC0 | 3 and
// 0x80 | 0x29, that is C3 A9. Callers pass code points up to 0x10FFFF with no surrogates, which
// the last branch relies on.
void append_utf8(std::string& text, u32 code) {
    if (code < 0x80) {
        text += char(code);
    } else if (code < 0x800) {
        text += char(0xC0 | code >> 6);
        text += char(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        text += char(0xE0 | code >> 12);
        text += char(0x80 | (code >> 6 & 0x3F));
        text += char(0x80 | (code & 0x3F));
    } else {
        text += char(0xF0 | code >> 18);
        text += char(0x80 | (code >> 12 & 0x3F));
        text += char(0x80 | (code >> 6 & 0x3F));
        text += char(0x80 | (code & 0x3F));
    }
}

constexpr u32 kReplacement = 0xFFFD;

// The code points of UTF-8 text; each byte that does not start a well-formed sequence
// becomes U+FFFD.
std::vector<u32> decode_utf8(std::string_view text) {
    std::vector<u32> codes;
    std::size_t i = 0;
    while (i < text.size()) {
        const u8 lead = u8(text[i]);
        unsigned length = 0;
        u32 code = 0;
        // The smallest code point that needs this many bytes. It rejects overlong forms: C0 80
        // decodes to 0, which is below 0x80.
        u32 least = 0;
        if (lead < 0x80) {
            length = 1, code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, code = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, code = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, code = lead & 0x07, least = 0x10000;
        }
        // A length of 0 marks a byte that cannot lead a sequence. The size check comes before the
        // loop so that a sequence cut off by the end of the text is never read past it.
        bool good = length != 0 && i + length <= text.size();
        for (unsigned k = 1; good && k < length; ++k) {
            const u8 next = u8(text[i + k]);
            good = (next & 0xC0) == 0x80;
            // Each continuation byte shifts in six bits: E2 82 AC starts as 0x2, becomes 0x82 and
            // ends as 0x20AC.
            code = code << 6 | (next & 0x3F);
        }
        good = good && code >= least && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        codes.push_back(good ? code : kReplacement);
        // After a bad sequence only one byte is skipped, so a valid character that starts right
        // behind a broken lead byte is still decoded.
        i += good ? length : 1;
    }
    return codes;
}

std::string lossy_utf8(std::span<const u8> bytes) {
    std::string text;
    for (u32 code : decode_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
        append_utf8(text, code);
    return text;
}

std::vector<u16> utf16_units(std::string_view text) {
    std::vector<u16> units;
    for (u32 code : decode_utf8(text)) {
        if (code >= 0x10000) {
            // Beyond 0xFFFF the code is split into a surrogate pair: U+1F600 less 0x10000 is
            // 0xF600, whose upper ten bits give D83D and lower ten DE00.
            code -= 0x10000;
            units.push_back(u16(0xD800 | code >> 10));
            units.push_back(u16(0xDC00 | (code & 0x3FF)));
        } else {
            units.push_back(u16(code));
        }
    }
    return units;
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string from_utf16(const std::vector<u16>& units) {
    std::string text;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const u32 unit = units[i];
        // A high surrogate counts only with a low one directly after it, and both are then
        // consumed. Either half on its own falls to the next branch, which keeps surrogates out of
        // the UTF-8 output.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            append_utf8(text, 0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            append_utf8(text, kReplacement);
        } else {
            append_utf8(text, unit);
        }
    }
    return text;
}

// A long-name entry's units, each of its three groups up to its first 0x0000 or 0xFFFF.
std::vector<u16> long_name_units(std::span<const u8> slot) {
    std::vector<u16> units;
    const std::array<std::pair<unsigned, unsigned>, 3> groups = {{{0, 5}, {5, 11}, {11, 13}}};
    for (const auto& [first, end] : groups) {
        for (unsigned k = first; k < end; ++k) {
            const u16 unit = le16(slot, kUnitOffsets[k]);
            // Leaves only the current group. In a padded entry the units after the terminator are
            // 0xFFFF, so the later groups stop at once.
            if (unit == 0x0000 || unit == 0xFFFF) break;
            units.push_back(unit);
        }
    }
    return units;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r' ||
                             text.back() == '\v' || text.back() == '\f'))
        text.pop_back();
    return text;
}

std::string short_entry_name(std::span<const u8> slot) {
    // Name and extension are fixed fields of 8 and 3 bytes padded with spaces, with the dot not
    // stored. "README  " and "TXT" become "README.TXT"; a blank extension adds no dot.
    const std::string base = trimmed(lossy_utf8(slot.subspan(0, 8)));
    const std::string extension = trimmed(lossy_utf8(slot.subspan(8, 3)));
    return extension.empty() ? base : base + "." + extension;
}

bool is_kept(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           kShortNameSpecials.find(c) != std::string_view::npos;
}

// Characters outside the short-name set, such as spaces, dots and non-ASCII bytes, are dropped
// rather than replaced: "my file" becomes "MYFILE".
std::string kept_upper(std::string_view text) {
    std::string kept;
    for (char c : text) {
        if (!is_kept(c)) continue;
        kept += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    }
    return kept;
}

bool is_free(const Slot& slot) { return slot.bytes[0] == kEndOfDirectory || slot.bytes[0] == kFreeSlot; }

// Builds the entry that carries the file's cluster and size. The first cluster is stored in two
// halves, the high one at 20 and the low one at 26: cluster 0x12345 is written as 0x0001 and
// 0x2345. `list` joins them again.
std::array<u8, 32> short_entry(const ShortName& name, u32 cluster, u32 size) {
    std::array<u8, 32> entry{};
    std::copy(name.begin(), name.end(), entry.begin());
    entry[11] = 0x20;
    put16(entry, 18, kDate2026);
    put16(entry, 20, u16(cluster >> 16));
    put16(entry, 24, kDate2026);
    put16(entry, 26, u16(cluster));
    put32(entry, 28, size);
    return entry;
}

// The long-name entries of `units`, in the order they are written: last chunk first.
std::vector<std::array<u8, 32>> long_entries(const std::vector<u16>& units, u8 checksum) {
    // Rounds up to whole entries of 13 units: 13 units take one entry, 14 take two. An empty name
    // still gets one.
    const std::size_t count = std::max<std::size_t>(1, (units.size() + kUnitsPerEntry - 1) / kUnitsPerEntry);
    std::vector<std::array<u8, 32>> entries;
    for (std::size_t sequence = count; sequence >= 1; --sequence) {
        std::array<u8, 32> entry{};
        // Sequence numbers count from 1 at the start of the name, and the highest also carries the
        // flag 0x40. With two entries the first one written has 0x42 and the second 0x01.
        entry[0] = u8(sequence | (sequence == count ? kLastLongEntry : 0));
        entry[11] = kLongNameAttribute;
        entry[13] = checksum;
        for (unsigned k = 0; k < kUnitsPerEntry; ++k) {
            const std::size_t at = (sequence - 1) * kUnitsPerEntry + k;
            // The name is closed by one 0x0000 and the rest filled with 0xFFFF. For 20 units, the
            // second entry holds units 13 to 19, the terminator and five fillers. A name that
            // fills its last entry exactly gets no terminator.
            u16 unit = 0xFFFF;
            if (at < units.size()) unit = units[at];
            else if (at == units.size()) unit = 0x0000;
            put16(entry, kUnitOffsets[k], unit);
        }
        entries.push_back(entry);
    }
    return entries;
}

}  // namespace

// ---- Short names ------------------------------------------------------------------------

ShortName short_name(std::string_view name, unsigned n) {
    std::string_view base = name;
    std::string_view extension;
    const std::size_t dot = name.rfind('.');
    // A dot in first place does not start an extension, so ".profile" is all base and gives
    // "PROFIL~1".
    if (dot != std::string_view::npos && dot != 0) {
        base = name.substr(0, dot);
        extension = name.substr(dot + 1);
    }
    std::string tail = std::to_string(n);
    tail.insert(tail.begin(), '~');
    std::string kept_base = kept_upper(base);
    // The base is cut to leave room for the tail, so the number survives whole. "quarterly
    // report.docx" with n = 12 keeps "QUART", giving "QUART~12" and the extension "DOC".
    kept_base.resize(std::min(kept_base.size(), 8 - std::min<std::size_t>(tail.size(), 8)));
    const std::string field = (kept_base + tail).substr(0, 8);
    const std::string kept_extension = kept_upper(extension).substr(0, 3);
    ShortName result;
    result.fill(' ');
    std::copy(field.begin(), field.end(), result.begin());
    std::copy(kept_extension.begin(), kept_extension.end(), result.begin() + 8);
    return result;
}

u8 short_name_checksum(const ShortName& name) {
    u8 sum = 0;
    // Rotates the sum right by one bit and adds the next byte, modulo 256. Every long-name entry
    // stores this value to tie it to its short entry, so it has to be computed from the final
    // short name.
    for (u8 byte : name) sum = u8(((sum & 1) << 7) + (sum >> 1) + byte);
    return sum;
}

// ---- Mounting and positions -------------------------------------------------------------

std::variant<Volume, std::string> Volume::open(fat32::Store store) {
    const std::vector<u8> mbr = store.read(0, kSector);
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) return std::string("no partition table");
    // The start sector in the first of the four MBR partition entries: the table begins at byte
    // 446 and the field lies 8 bytes into an entry. The other three entries are not looked at.
    const u32 start = le32(mbr, 454);
    if (start == 0) return std::string("no partition");
    const std::vector<u8> boot = store.read(u64(start) * kSector, kSector);
    if (boot[510] != 0x55 || boot[511] != 0xAA) return std::string("no boot record");
    const u16 sector_size = le16(boot, 11);
    if (sector_size != kSector) return std::to_string(sector_size) + "-byte sectors are not supported";
    // From here on the store belongs to the volume and `store` is moved from, so later code must
    // go through `volume.store_`.
    Volume volume(std::move(store));
    volume.partition_start_ = start;
    volume.fat_count_ = boot[16];
    volume.sectors_per_cluster_ = boot[13];
    volume.fat_sectors_ = le32(boot, 36);
    // The cluster size is a divisor further down, so a zero has to be turned away here.
    if (volume.fat_count_ == 0 || volume.sectors_per_cluster_ == 0 || volume.fat_sectors_ == 0)
        return std::string("this is not a FAT32 volume");
    volume.reserved_sectors_ = le16(boot, 14);
    volume.root_cluster_ = le32(boot, 44);
    volume.fsinfo_sector_ = le16(boot, 48);
    // Counted in sectors from the start of the partition, not of the disk. With 32 reserved
    // sectors and two FATs of 1000 sectors, the data begins at sector 2032.
    volume.data_start_ = u64(volume.fat_count_) * volume.fat_sectors_ + volume.reserved_sectors_;
    const u64 total = le32(boot, 32);
    // The comparison guards the unsigned subtraction, which would wrap if the boot sector claimed
    // a total smaller than its own tables.
    const u64 counted = total > volume.data_start_ ? (total - volume.data_start_) / volume.sectors_per_cluster_ : 0;
    // Never more clusters than the image holds: a boot sector that claims more (a damaged or
    // hostile one: the guest writes it) would have a looping chain walked, and its clusters
    // gathered, billions of times over.
    const u64 disk_sectors = volume.store_.size() / kSector;
    const u64 first_data = u64(start) + volume.data_start_;
    const u64 held = disk_sectors > first_data ? (disk_sectors - first_data) / volume.sectors_per_cluster_ : 0;
    volume.cluster_count_ = u32(std::min(counted, held));
    return volume;
}

u64 Volume::cluster_offset(u32 cluster) const {
    // Cluster numbers start at 2, so the caller must not pass 0 or 1. With a partition at 2048,
    // data at 2032 and 8 sectors per cluster, cluster 3 lies at sector 8 + 2048 + 2032 = 4088.
    return ((u64(cluster) - 2) * sectors_per_cluster_ + partition_start_ + data_start_) * kSector;
}

u64 Volume::fat_entry_offset(u32 cluster, u32 copy) const {
    // Copies of the FAT lie one after another behind the reserved sectors, four bytes per cluster.
    // With 32 reserved sectors and 1000 per FAT, cluster 5 in copy 1 is 20 bytes into sector 2048
    // + 32 + 1000 = 3080.
    return (partition_start_ + reserved_sectors_ + u64(copy) * fat_sectors_) * kSector + 4 * u64(cluster);
}

// Uses the first FAT only. A read the host fails comes back as zero, which `chain` takes as the
// end.
u32 Volume::fat_entry(u32 cluster) const { return le32(store_.read(fat_entry_offset(cluster, 0), 4), 0) & kEntryMask; }

// Updates every copy so that the FATs stay alike. Host errors are ignored, which is why the undo
// paths can use it after a failed write.
void Volume::set_fat_entry(u32 cluster, u32 value) {
    std::array<u8, 4> bytes;
    put32(bytes, 0, value);
    for (u32 copy = 0; copy < fat_count_; ++copy) store_.write(fat_entry_offset(cluster, copy), bytes);
}

// Returns at the first copy that fails, with the earlier copies already changed. `create` answers
// by zeroing the entry in all copies.
std::optional<std::string> Volume::set_fat_entry_checked(u32 cluster, u32 value) {
    std::array<u8, 4> bytes;
    put32(bytes, 0, value);
    for (u32 copy = 0; copy < fat_count_; ++copy) {
        if (auto error = store_.write_checked(fat_entry_offset(cluster, copy), bytes)) return error;
    }
    return std::nullopt;
}

// ---- Reading ----------------------------------------------------------------------------

std::vector<u32> Volume::chain(u32 first) const {
    std::vector<u32> clusters;
    u32 cluster = first;
    // A free entry (0) and the end-of-chain marks both fall outside the range and stop the walk.
    // The size limit ends a looping chain: on a volume of 100 clusters at most 100 numbers are
    // returned. A `first` of 0 gives an empty chain.
    while (cluster >= 2 && cluster <= kLastDataCluster && clusters.size() < cluster_count_) {
        clusters.push_back(cluster);
        cluster = fat_entry(cluster);
    }
    return clusters;
}

// Returns free slots and those behind the end mark too, because `create` looks for room among
// them; a reader of names must stop at the mark itself.
std::vector<Slot> Volume::root_slots() const {
    std::vector<Slot> slots;
    for (u32 cluster : chain(root_cluster_)) {
        if (slots.size() >= kMostRootSlots) break;
        const u64 at = cluster_offset(cluster);
        const std::vector<u8> bytes = store_.read(at, cluster_bytes());
        for (u64 i = 0; i + kSlotSize <= bytes.size() && slots.size() < kMostRootSlots; i += kSlotSize) {
            Slot slot;
            // The position on the whole disk, so a slot can be written back without knowing its
            // cluster.
            slot.offset = at + i;
            std::copy_n(bytes.begin() + std::ptrdiff_t(i), kSlotSize, slot.bytes.begin());
            slots.push_back(slot);
        }
    }
    return slots;
}

std::vector<Entry> Volume::list() const {
    std::vector<Entry> entries;
    std::vector<u16> long_name;
    for (const Slot& slot : root_slots()) {
        const u8 first = slot.bytes[0];
        const u8 attribute = slot.bytes[11];
        if (first == kEndOfDirectory) break;
        if (first == kFreeSlot) {
            long_name.clear();
        } else if (attribute == kLongNameAttribute) {
            std::vector<u16> units = long_name_units(slot.bytes);
            // Long-name entries are stored last chunk first, so each one goes in front of what has
            // been gathered.
            long_name.insert(long_name.begin(), units.begin(), units.end());
        } else if (attribute & (kLabelBit | kDirectoryBit)) {
            // A label or directory is not listed, and the long name collected for it must not pass
            // to the next file.
            long_name.clear();
        } else {
            Entry entry;
            entry.name = long_name.empty() ? short_entry_name(slot.bytes) : from_utf16(long_name);
            entry.slot = slot.offset;
            entry.size = le32(slot.bytes, 28);
            entry.cluster = u32(le16(slot.bytes, 20)) << 16 | le16(slot.bytes, 26);
            entries.push_back(std::move(entry));
            long_name.clear();
        }
    }
    return entries;
}

// Returns at most `entry.size` bytes, and fewer if the chain ends early. Unreadable bytes come
// back as zeros; `read_file_checked` reports the failure instead.
std::vector<u8> Volume::read_file(const Entry& entry) const {
    std::vector<u8> bytes;
    if (entry.cluster == 0) return bytes;
    const std::vector<u32> clusters = chain(entry.cluster);
    // Consecutive clusters are read as one piece.
    for (std::size_t i = 0; i < clusters.size() && bytes.size() < entry.size;) {
        std::size_t run = 1;
        // Clusters still needed, rounded up, so a chain longer than the file is not read to its
        // end. For 10000 bytes in 4096-byte clusters 5, 6 and 9, the first pass wants 3 and reads
        // 5 and 6 together; the second wants 1 and reads 9. The 12288 bytes are then cut to 10000.
        const u64 wanted = (u64(entry.size) - bytes.size() + cluster_bytes() - 1) / cluster_bytes();
        while (i + run < clusters.size() && run < wanted && clusters[i + run] == clusters[i] + run) ++run;
        const std::vector<u8> piece = store_.read(cluster_offset(clusters[i]), run * cluster_bytes());
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        i += run;
    }
    if (bytes.size() > entry.size) bytes.resize(entry.size);
    return bytes;
}

std::variant<std::vector<u8>, std::string> Volume::read_file_checked(const Entry& entry) const {
    std::vector<u8> bytes;
    if (entry.cluster == 0) return bytes;
    std::vector<u32> clusters;
    std::array<u8, 4> link{};
    for (u32 cluster = entry.cluster;
         cluster >= 2 && cluster <= kLastDataCluster && clusters.size() < cluster_count_;) {
        clusters.push_back(cluster);
        // Stops before reading the link of the last needed cluster, so a host failure there cannot
        // spoil a file whose data is complete.
        if (u64(clusters.size()) * cluster_bytes() >= entry.size) break;  // the rest is not needed
        if (auto error = store_.read_into(fat_entry_offset(cluster, 0), link))
            return "cannot read the drive: " + *error;
        cluster = le32(link, 0) & kEntryMask;
    }
    for (std::size_t i = 0; i < clusters.size() && bytes.size() < entry.size;) {
        std::size_t run = 1;
        const u64 wanted = (u64(entry.size) - bytes.size() + cluster_bytes() - 1) / cluster_bytes();
        while (i + run < clusters.size() && run < wanted && clusters[i + run] == clusters[i] + run) ++run;
        const std::size_t at = bytes.size();
        // Grows the buffer first, then fills exactly the new part: `at` is the old size, so the
        // span from there is as long as the run.
        bytes.resize(at + run * cluster_bytes());
        if (auto error = store_.read_into(cluster_offset(clusters[i]), std::span<u8>(bytes).subspan(at)))
            return "cannot read the drive: " + *error;
        i += run;
    }
    if (bytes.size() > entry.size) bytes.resize(entry.size);
    return bytes;
}

// Returns `count` free clusters in ascending order, which lets `create` write neighbours together,
// or an error if there are too few. Nothing is marked as used: a second call before the FAT is
// updated would return the same clusters.
std::variant<std::vector<u32>, std::string> Volume::allocate(u32 count) const {
    std::vector<u32> free;
    if (count == 0) return free;
    // The first FAT, a sector at a time.
    const u64 last = u64(cluster_count_) + 1;
    // One sector holds 128 entries. Reading it whole saves a store access per cluster; the range
    // check below drops entries 0 and 1 and those beyond the last cluster.
    const u64 per_sector = kSector / 4;
    for (u64 sector_first = 0; sector_first <= last && free.size() < count; sector_first += per_sector) {
        const std::vector<u8> sector = store_.read(fat_entry_offset(u32(sector_first), 0), kSector);
        for (u64 k = 0; k < per_sector && free.size() < count; ++k) {
            const u64 cluster = sector_first + k;
            if (cluster < 2 || cluster > last) continue;
            if ((le32(sector, 4 * k) & kEntryMask) == 0) free.push_back(u32(cluster));
        }
    }
    if (free.size() < count) return std::string("the drive is full");
    return free;
}

// ---- Writing ----------------------------------------------------------------------------

// Keeps the FSInfo sector's free-cluster count true, as every FAT32 writer must: checkers
// report a stale count as damage. A count marked unknown, or a sector that is not FSInfo,
// is left alone.
void Volume::change_free_count(int64_t delta) {
    // A positive `delta` means clusters were freed, a negative one that they were taken. The
    // FSInfo sector must lie among the reserved sectors and cannot be sector 0, which is the boot
    // sector.
    if (fsinfo_sector_ == 0 || fsinfo_sector_ >= reserved_sectors_ || delta == 0) return;
    const u64 at = (partition_start_ + fsinfo_sector_) * kSector;
    const std::vector<u8> info = store_.read(at, kSector);
    if (le32(info, 0) != 0x41615252 || le32(info, 484) != 0x61417272) return;
    const u32 count = le32(info, 488);
    if (count == 0xFFFFFFFF) return;
    // Clamping keeps a wrong stored count from wrapping: a count of 2 with a delta of -5 becomes
    // 0, not a huge unsigned number.
    const int64_t changed = std::clamp<int64_t>(int64_t(count) + delta, 0, int64_t(cluster_count_));
    std::array<u8, 4> bytes;
    put32(bytes, 0, u32(changed));
    store_.write(at + 488, bytes);
}

void Volume::remove(const Entry& entry) {
    // The whole chain is collected before any entry is cleared, because clearing one erases the
    // link to the next. An empty file has cluster 0 and so frees nothing.
    const std::vector<u32> clusters = chain(entry.cluster);
    for (u32 cluster : clusters) set_fat_entry(cluster, 0);
    change_free_count(int64_t(clusters.size()));
    const std::array<u8, 1> free = {kFreeSlot};
    store_.write(entry.slot, free);
    const std::vector<Slot> slots = root_slots();
    auto at = std::find_if(slots.begin(), slots.end(), [&](const Slot& s) { return s.offset == entry.slot; });
    // The long-name entries stand directly before the short one, so the walk goes backwards and
    // stops at the first slot of another kind. Slots are marked 0xE5, not 0x00, since 0x00 would
    // hide the files behind them.
    while (at != slots.end() && at != slots.begin()) {
        --at;
        if (at->bytes[11] != kLongNameAttribute) break;
        store_.write(at->offset, free);
    }
}

// Adds one zeroed cluster to the root directory; every 0x00 slot before it becomes 0xE5 so
// that a reader stopping at 0x00 still finds what follows.
std::optional<std::string> Volume::grow_root(std::vector<Slot>& slots) {
    // `slots` must be the current content of the root. It is kept in step with the disk, and the
    // new cluster's slots are appended to it.
    if (slots.size() + cluster_bytes() / kSlotSize > kMostRootSlots) return std::string("the root directory is full");
    const std::array<u8, 1> free = {kFreeSlot};
    for (Slot& slot : slots) {
        if (slot.bytes[0] != kEndOfDirectory) continue;
        store_.write(slot.offset, free);
        slot.bytes[0] = kFreeSlot;
    }
    auto allocated = allocate(1);
    if (auto* error = std::get_if<std::string>(&allocated)) return *error;
    const u32 cluster = std::get<std::vector<u32>>(allocated).front();
    // Zeroed before it is linked, so that old data in the cluster is never read as directory
    // entries.
    store_.write(cluster_offset(cluster), std::vector<u8>(cluster_bytes(), 0));
    const std::vector<u32> root = chain(root_cluster_);
    if (root.empty()) return std::string("the root directory has no clusters");
    set_fat_entry(root.back(), cluster);
    set_fat_entry(cluster, kEndOfChain);
    change_free_count(-1);
    // The new slots are all 0x00, matching the cluster just written; the first one that stays
    // unused marks the end of the directory.
    for (u64 i = 0; i < cluster_bytes(); i += kSlotSize) slots.push_back(Slot{cluster_offset(cluster) + i, {}});
    return std::nullopt;
}

// Replaces a file whose listed name matches exactly, case included. The old file is removed first,
// so its clusters and slots can be used again for the new one.
std::optional<std::string> Volume::create(std::string_view name, std::span<const u8> bytes) {
    for (const Entry& entry : list()) {
        if (entry.name == name) {
            remove(entry);
            break;
        }
    }
    if (bytes.size() > 0xFFFFFFFFull) return std::string("the file is too large for FAT32");
    const u64 per_cluster = cluster_bytes();
    // An empty file owns no cluster: its entry's first cluster is 0, as FAT requires.
    const u64 needed = (bytes.size() + per_cluster - 1) / per_cluster;
    // Also makes the narrowing to `u32` below lossless, as `cluster_count_` is itself a `u32`.
    if (needed > cluster_count_) return std::string("the drive is full");
    auto allocated = allocate(u32(needed));
    if (auto* error = std::get_if<std::string>(&allocated)) return *error;
    const std::vector<u32> clusters = std::get<std::vector<u32>>(std::move(allocated));
    // Taken off before the clusters are marked; each later failure that frees them must add the
    // same number back.
    change_free_count(-int64_t(clusters.size()));

    // What has been marked so far is given back when the host fails a write (a full host
    // disk cannot fill the image's holes): no chain is left owning clusters no entry names.
    auto give_back = [&](const std::string& error) {
        for (u32 cluster : clusters) set_fat_entry(cluster, 0);
        change_free_count(int64_t(clusters.size()));
        return "cannot write the drive: " + error;
    };

    // The data, consecutive clusters in one write of at most 1 MiB, the last zero-padded.
    const std::size_t longest_run = std::max<std::size_t>(1, (1u << 20) / per_cluster);
    for (std::size_t i = 0; i < clusters.size();) {
        std::size_t run = 1;
        while (i + run < clusters.size() && run < longest_run && clusters[i + run] == clusters[i] + run) ++run;
        // Both ends are clipped to the data. With 10000 bytes and 4096-byte clusters, a last run
        // starting at index 2 copies bytes 8192 to 10000 and leaves the other 2288 zero.
        const u64 from = std::min<u64>(i * per_cluster, bytes.size());
        const u64 to = std::min<u64>((i + run) * per_cluster, bytes.size());
        std::vector<u8> piece(run * per_cluster, 0);
        std::copy(bytes.begin() + std::ptrdiff_t(from), bytes.begin() + std::ptrdiff_t(to), piece.begin());
        if (auto error = store_.write_checked(cluster_offset(clusters[i]), piece)) return give_back(*error);
        i += run;
    }
    for (std::size_t i = 0; i < clusters.size(); ++i) {
        // Links each cluster to the next: 5, 6 and 9 are written as 5 to 6, 6 to 9 and 9 to the
        // end mark. This must come before `grow_root`, whose own allocation would otherwise pick
        // the same clusters.
        const u32 next = i + 1 < clusters.size() ? clusters[i + 1] : kEndOfChain;
        if (auto error = set_fat_entry_checked(clusters[i], next)) return give_back(*error);
    }

    // Read after the old file's removal, so its freed slots count as room and its short name is no
    // longer taken.
    std::vector<Slot> slots = root_slots();
    std::vector<ShortName> taken;
    for (const Slot& slot : slots) {
        if (is_free(slot) || slot.bytes[11] == kLongNameAttribute) continue;
        ShortName existing;
        std::copy_n(slot.bytes.begin(), existing.size(), existing.begin());
        taken.push_back(existing);
    }
    ShortName chosen = short_name(name, kLastTail);
    // Short names must be unique within a directory, so the lowest tail number not in use is
    // picked, starting from ~1.
    for (unsigned n = 1; n <= kLastTail; ++n) {
        const ShortName candidate = short_name(name, n);
        if (std::find(taken.begin(), taken.end(), candidate) == taken.end()) {
            chosen = candidate;
            break;
        }
    }
    std::vector<std::array<u8, 32>> entries = long_entries(utf16_units(name), short_name_checksum(chosen));
    // The short entry goes last, directly behind its long-name entries, which is where `list`
    // expects it.
    entries.push_back(short_entry(chosen, clusters.empty() ? 0 : clusters.front(), u32(bytes.size())));

    // The first run of free slots long enough for them all, else a new root cluster.
    std::size_t run_start = slots.size();
    for (std::size_t i = 0, run = 0; i < slots.size(); ++i) {
        run = is_free(slots[i]) ? run + 1 : 0;
        if (run == entries.size()) {
            // The run ends at `i`, so it began `run - 1` slots earlier: three free slots ending at
            // index 6 start at 7 - 3 = 4.
            run_start = i + 1 - run;
            break;
        }
    }
    if (run_start == slots.size()) {
        // `run_start` is the old slot count and therefore the index of the first slot that
        // `grow_root` appends.
        auto error = grow_root(slots);
        // Only one cluster is added, so the entries must fit in it. A 512-byte cluster has 16
        // slots, room for 15 long-name entries or 195 units; a name of 196 units needs 17 slots.
        if (!error && entries.size() * kSlotSize > per_cluster) error = "that name is too long for this drive";
        if (error) {
            // The data has no entry to own it: give its clusters back.
            for (u32 cluster : clusters) set_fat_entry(cluster, 0);
            change_free_count(int64_t(clusters.size()));
            return error;
        }
    }
    for (std::size_t k = 0; k < entries.size(); ++k) {
        if (auto error = store_.write_checked(slots[run_start + k].offset, entries[k])) {
            const std::array<u8, 1> free = {kFreeSlot};
            // Includes slot `k` itself, since the failed write may have left part of an entry
            // there. The slots are freed before the clusters, so no entry is left pointing at a
            // chain that was given back.
            for (std::size_t undo = 0; undo <= k; ++undo) store_.write(slots[run_start + undo].offset, free);
            return give_back(*error);
        }
    }
    if (auto error = store_.sync()) return "cannot write the drive: " + *error;
    return std::nullopt;
}

}  // namespace quillan::fatfile
