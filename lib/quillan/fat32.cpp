/*
 * Lays out an empty FAT32 volume on a disk that lives either in memory or in a host file. Store
 * hides the difference: a negative `fd_` means the bytes are in `memory_`, otherwise it owns the
 * descriptor and closes it. `size_` is the disk proper and leaves out a footer sector at the end
 * of the file. format() takes the layout from geometry(), writes the structures through the Store
 * and ends with a sync; failures come back as text.
 */
#include "quillan/fat32.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillan::fat32 {

namespace {

constexpr u64 kSmallestDisk = 0x100200;    // one MiB and one sector
constexpr u64 kFirstFatOffset = 0x104000;  // partition start plus 32 reserved sectors
constexpr u32 kReservedSectors = 32;
// FAT drivers tell the variants apart by cluster count, and a volume with fewer clusters than this
// would be taken for FAT16.
constexpr u32 kFewestClusters = 65525;
constexpr std::string_view kVhdCookie = "conectix";

std::string host_error(int error) { return std::strerror(error); }

void put16(std::span<u8> bytes, std::size_t at, u16 value) {
    bytes[at] = u8(value);
    bytes[at + 1] = u8(value >> 8);
}

void put32(std::span<u8> bytes, std::size_t at, u32 value) {
    for (unsigned i = 0; i < 4; ++i) bytes[at + i] = u8(value >> (8 * i));
}

void put_text(std::span<u8> bytes, std::size_t at, std::string_view text) {
    std::copy(text.begin(), text.end(), bytes.begin() + at);
}

// Writes all of `bytes` at `offset`, resuming after interruptions and short writes.
bool write_fully(int fd, u64 offset, std::span<const u8> bytes, int& error) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        // A write that moves nothing becomes EIO, or the loop might never end.
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

std::array<u8, 512> mbr(u32 partition_sectors) {
    std::array<u8, 512> sector{};
    const std::size_t entry = 446;
    sector[entry + 0] = 0x00;
    // The cylinder-head-sector fields hold ceiling values, so readers go by the sector numbers
    // stored at +8 and +12.
    sector[entry + 1] = 0xFE;
    sector[entry + 2] = 0xFF;
    sector[entry + 3] = 0xFF;
    sector[entry + 4] = 0x0C;
    sector[entry + 5] = 0xFE;
    sector[entry + 6] = 0xFF;
    sector[entry + 7] = 0xFF;
    put32(sector, entry + 8, u32(kPartitionStart));
    put32(sector, entry + 12, partition_sectors);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

std::array<u8, 512> boot_sector(const Geometry& g, const std::array<u8, 11>& label) {
    std::array<u8, 512> sector{};
    sector[0] = 0xEB;
    sector[1] = 0x58;
    sector[2] = 0x90;
    put_text(sector, 3, "MSWIN4.1");
    put16(sector, 11, u16(kSectorSize));
    sector[13] = u8(g.sectors_per_cluster);
    put16(sector, 14, u16(kReservedSectors));
    sector[16] = 2;
    sector[21] = 0xF8;
    put16(sector, 24, 63);
    put16(sector, 26, 255);
    put32(sector, 28, u32(kPartitionStart));
    put32(sector, 32, g.partition_sectors);
    put32(sector, 36, g.fat_sectors);
    put32(sector, 44, 2);
    // Sector numbers of the FSInfo sector and the backup boot sector; format() must write to the
    // same places.
    put16(sector, 48, 1);
    put16(sector, 50, 6);
    sector[64] = 0x80;
    sector[66] = 0x29;
    put32(sector, 67, kVolumeId);
    std::copy(label.begin(), label.end(), sector.begin() + 71);
    put_text(sector, 82, "FAT32   ");
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

std::array<u8, 512> fsinfo_sector(u32 clusters) {
    std::array<u8, 512> sector{};
    put32(sector, 0, 0x41615252);
    put32(sector, 484, 0x61417272);
    // The root directory occupies cluster 2, so one cluster is gone and the search for a free one
    // starts at 3.
    put32(sector, 488, clusters - 1);
    put32(sector, 492, 3);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

}  // namespace

// ---- Store ------------------------------------------------------------------------------

Store::Store(std::vector<u8> bytes) : size_(bytes.size()), memory_(std::move(bytes)) {}

Store Store::in_memory(u64 size) { return Store(std::vector<u8>(size, 0)); }
Store Store::in_memory(std::vector<u8> bytes) { return Store(std::move(bytes)); }

Store::Store(Store&& other) noexcept : fd_(other.fd_), size_(other.size_), memory_(std::move(other.memory_)) {
    // The source gives up the descriptor, or its destructor would close the one now held here.
    other.fd_ = -1;
}

Store& Store::operator=(Store&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        size_ = other.size_;
        memory_ = std::move(other.memory_);
        other.fd_ = -1;
    }
    return *this;
}

Store::~Store() {
    if (fd_ >= 0) ::close(fd_);
}

// Returns exactly `count` bytes: on a 1000-byte disk, 200 bytes from offset 900 are 100 from the
// disk and 100 zeros.
std::vector<u8> Store::read(u64 offset, u64 count) const {
    std::vector<u8> bytes(count, 0);
    if (offset >= size_) return bytes;
    const u64 available = std::min(count, size_ - offset);
    if (fd_ < 0) {
        std::copy_n(memory_.begin() + std::ptrdiff_t(offset), available, bytes.begin());
        return bytes;
    }
    u64 done = 0;
    while (done < available) {
        const ssize_t n = ::pread(fd_, bytes.data() + done, available - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // what the host cannot deliver stays zero
        done += u64(n);
    }
    return bytes;
}

// When a write crosses the end, memory keeps the part that fits while a file drops it whole. Host
// errors are not reported; write_checked returns them.
void Store::write(u64 offset, std::span<const u8> bytes) {
    if (offset >= size_) return;
    if (fd_ < 0) {
        const u64 fits = std::min<u64>(bytes.size(), size_ - offset);
        std::copy_n(bytes.begin(), fits, memory_.begin() + std::ptrdiff_t(offset));
        return;
    }
    if (bytes.size() > size_ - offset) return;
    int error = 0;
    write_fully(fd_, offset, bytes, error);
}

std::optional<std::string> Store::read_into(u64 offset, std::span<u8> bytes) const {
    // Clearing first makes bytes beyond the disk read as zero, which counts as success; only a
    // failed or short host read is an error.
    std::fill(bytes.begin(), bytes.end(), u8{0});
    if (offset >= size_) return std::nullopt;
    const u64 available = std::min<u64>(bytes.size(), size_ - offset);
    if (fd_ < 0) {
        std::copy_n(memory_.begin() + std::ptrdiff_t(offset), available, bytes.begin());
        return std::nullopt;
    }
    u64 done = 0;
    while (done < available) {
        const ssize_t n = ::pread(fd_, bytes.data() + done, available - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return host_error(errno);
        if (n == 0) return std::string("the image file ends early");
        done += u64(n);
    }
    return std::nullopt;
}

std::optional<std::string> Store::write_checked(u64 offset, std::span<const u8> bytes) {
    // Testing `offset` first keeps the subtraction from wrapping. An empty write exactly at the
    // end is accepted.
    if (offset > size_ || bytes.size() > size_ - offset) return std::string("the write runs past the end of the disk");
    if (fd_ < 0) {
        std::copy(bytes.begin(), bytes.end(), memory_.begin() + std::ptrdiff_t(offset));
        return std::nullopt;
    }
    int error = 0;
    if (!write_fully(fd_, offset, bytes, error)) return host_error(error);
    return std::nullopt;
}

// Leaves `size_` alone, so the footer stays outside the disk that read and write see. In memory a
// gap before `offset` is filled with zeros.
std::optional<std::string> Store::write_past_end(u64 offset, std::span<const u8> bytes) {
    if (fd_ < 0) {
        if (offset + bytes.size() > memory_.size()) memory_.resize(offset + bytes.size(), 0);
        std::copy(bytes.begin(), bytes.end(), memory_.begin() + std::ptrdiff_t(offset));
        return std::nullopt;
    }
    int error = 0;
    if (!write_fully(fd_, offset, bytes, error)) return "cannot write the disk footer: " + host_error(error);
    return std::nullopt;
}

std::optional<std::string> Store::sync() {
    if (fd_ < 0) return std::nullopt;
    if (::fdatasync(fd_) != 0) return host_error(errno);
    return std::nullopt;
}

std::variant<Store, std::string> create_sparse(const std::string& path, u64 size) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return "cannot create " + path + ": " + host_error(errno);
    // The extra sector is room for the footer and is not counted in the Store's size; the
    // stretched file reads as zeros.
    if (::ftruncate(fd, off_t(size + kSectorSize)) != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return "cannot size " + path + ": " + host_error(error);
    }
    return Store(fd, size);
}

std::variant<Store, std::string> open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return "cannot open " + path + ": " + host_error(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return "cannot measure " + path + ": " + host_error(error);
    }
    u64 size = u64(info.st_size);
    // The footer is a sector of its own after the disk's bytes. A failed or short read of the
    // cookie counts as no footer.
    if (size > kSectorSize) {
        char cookie[8] = {};
        if (::pread(fd, cookie, sizeof cookie, off_t(size - kSectorSize)) == ssize_t(sizeof cookie) &&
            std::string_view(cookie, sizeof cookie) == kVhdCookie) {
            size -= kSectorSize;
        }
    }
    return Store(fd, size);
}

// ---- Layout -----------------------------------------------------------------------------

u32 sectors_per_cluster(u64 size) {
    // Each bound is 140,000 clusters of the size it ends. Doubling the cluster there leaves just
    // under 70,000, still above kFewestClusters.
    if (size < 71'680'000) return 1;
    if (size < 143'360'000) return 2;
    if (size < 286'720'000) return 4;
    if (size < 573'440'000) return 8;
    if (size < 1'146'880'000) return 16;
    if (size < 2'293'760'000) return 32;
    return 64;
}

std::variant<Geometry, std::string> geometry(u64 size) {
    if (size < kSmallestDisk) return std::string("the disk is too small to hold a partition");
    Geometry g;
    g.sectors_per_cluster = sectors_per_cluster(size);
    // A cluster costs its own bytes plus a 4-byte entry in each of two tables, hence the 8. For
    // 128 MiB, with 2 sectors per cluster, this gives 129024; the tables then take 1009 sectors
    // each, the partition has 260096, and 129023 clusters remain. A disk that ends before the
    // first table wraps this to a huge estimate, which the check below refuses.
    const u64 estimate = ((size & ~u64{0x1FF}) - kFirstFatOffset) / (kSectorSize * g.sectors_per_cluster + 8);
    // Adds the two reserved entries that precede cluster 2, then rounds up to whole sectors.
    const u64 fat_sectors = (4 * estimate + 8 + kSectorSize - 1) / kSectorSize;
    const u64 partition = size / kSectorSize - kPartitionStart;
    // Must precede the unsigned subtraction below, which would otherwise wrap.
    if (partition <= 2 * fat_sectors + kReservedSectors)
        return std::string("the disk is too small for a file allocation table");
    const u64 clusters = (partition - 2 * fat_sectors - kReservedSectors) / g.sectors_per_cluster;
    if (clusters < kFewestClusters) {
        return std::to_string(clusters) + " clusters is too few for FAT32; the disk must be at least 64 MB";
    }
    // A partition's sector count is 32 bits in both the MBR and the boot sector.
    if (partition > 0xFFFFFFFFull) return std::string("the disk is too large for a FAT32 partition");
    g.fat_sectors = u32(fat_sectors);
    g.partition_sectors = u32(partition);
    g.clusters = u32(std::min<u64>(clusters, 0xFFFFFFFF));
    return g;
}

std::array<u8, 11> label_bytes(std::string_view label) {
    std::array<u8, 11> field;
    field.fill(' ');
    // Longer labels are cut at 11 bytes and shorter ones keep the spaces; only ASCII letters
    // change case, so "card" becomes "CARD" and seven spaces.
    for (std::size_t i = 0; i < std::min<std::size_t>(label.size(), field.size()); ++i) {
        const u8 c = u8(label[i]);
        field[i] = (c >= 'a' && c <= 'z') ? u8(c - 'a' + 'A') : c;
    }
    return field;
}

std::optional<std::string> format(Store& store, std::string_view label) {
    auto chosen = geometry(store.size());
    // Nothing has been written yet, so a refused disk keeps its contents.
    if (const auto* error = std::get_if<std::string>(&chosen)) return *error;
    const Geometry g = std::get<Geometry>(chosen);
    const std::array<u8, 11> name = label_bytes(label);
    const u64 partition = kPartitionStart * kSectorSize;
    auto sector_at = [&](u64 partition_sector) { return partition + partition_sector * kSectorSize; };

    store.write(0, mbr(g.partition_sectors));
    const auto boot = boot_sector(g, name);
    store.write(sector_at(0), boot);
    store.write(sector_at(6), boot);
    const auto info = fsinfo_sector(g.clusters);
    store.write(sector_at(1), info);
    store.write(sector_at(7), info);
    // Entries 0 and 1 are reserved; entry 2 ends the root directory's chain after one cluster.
    // Only these 12 bytes are written, so the rest of both tables must already be zero, which
    // marks clusters free.
    std::array<u8, 12> fat_start{};
    put32(fat_start, 0, 0x0FFFFFF8);
    put32(fat_start, 4, 0x0FFFFFFF);
    put32(fat_start, 8, 0x0FFFFFFF);
    store.write(sector_at(kReservedSectors), fat_start);
    store.write(sector_at(kReservedSectors + g.fat_sectors), fat_start);
    std::array<u8, 32> label_entry{};
    std::copy(name.begin(), name.end(), label_entry.begin());
    label_entry[11] = 0x08;
    // The first data sector follows the second table and starts cluster 2, the root directory; the
    // entry written there is the volume label.
    store.write(sector_at(kReservedSectors + 2 * u64(g.fat_sectors)), label_entry);
    if (auto error = store.sync()) return "cannot write the disk: " + *error;
    return std::nullopt;
}

}  // namespace quillan::fat32
