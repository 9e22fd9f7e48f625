/*
 * Acts as a USB drive in four stages. bulk_out passes a command wrapper to accept_command, which
 * resets the transfer state and lets run_scsi fill data_in, set up a write range or record a
 * failure. Data then moves through bulk_in or take_data_out until the stage turns to status, and
 * the next bulk_in returns the status wrapper and reopens the command stage. Sense values outlive
 * their command so that a later REQUEST SENSE can fetch them. Endpoint 0 goes through control,
 * whose mass-storage reset abandons a transfer half-way.
 */
#include "quillan/usbdisk.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace quillan {

namespace {

constexpr u32 kCommandSignature = 0x43425355;  // "USBC"
constexpr u32 kStatusSignature = 0x53425355;   // "USBS"
constexpr std::size_t kCommandBlockOffset = 15;

constexpr std::array<u8, 18> kDeviceDescriptor = {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x40, 0xC0,
                                                  0x16, 0x01, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
constexpr std::array<u8, 32> kConfigurationDescriptor = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // one interface, bus-powered, 100 mA
    0x09, 0x04, 0x00, 0x00, 0x02, 0x08, 0x06, 0x50, 0x00,  // mass storage, SCSI, bulk-only
    0x07, 0x05, 0x81, 0x02, 0x40, 0x00, 0x00,              // endpoint 1 IN, bulk, 64 bytes
    0x07, 0x05, 0x02, 0x02, 0x40, 0x00, 0x00,              // endpoint 2 OUT, bulk, 64 bytes
};
constexpr std::array<std::string_view, 3> kStrings = {"Velmarin", "Mirlet Storage Card", "MIRLET0001"};
// INQUIRY has fixed fields of 8, 16 and 4 bytes, so these three texts must keep exactly those
// lengths, padded with spaces; a shorter one would shift what follows it.
constexpr std::string_view kVendor = "Velmarin";
constexpr std::string_view kProduct = "Mirlet Storage  ";
constexpr std::string_view kRevision = "1.00";

// Request codes.
constexpr u8 kGetStatus = 0, kClearFeature = 1, kSetAddress = 5, kGetDescriptor = 6, kGetConfiguration = 8,
             kSetConfiguration = 9, kGetInterface = 10, kSetInterface = 11;
constexpr u8 kGetMaxLun = 0xFE, kMassStorageReset = 0xFF;

// SCSI operation codes.
constexpr u8 kTestUnitReady = 0x00, kRequestSense = 0x03, kInquiry = 0x12, kModeSense6 = 0x1A, kStartStop = 0x1B,
             kPreventRemoval = 0x1E, kReadCapacity = 0x25, kRead10 = 0x28, kWrite10 = 0x2A, kSyncCache = 0x35;

// Reads the wrapper's little-endian fields: 55 53 42 43 gives 0x43425355. The caller must make
// sure that four bytes exist from `at` on.
u32 le32(std::span<const u8> bytes, std::size_t at) {
    return u32(bytes[at]) | u32(bytes[at + 1]) << 8 | u32(bytes[at + 2]) << 16 | u32(bytes[at + 3]) << 24;
}

u32 be32(std::span<const u8> bytes, std::size_t at) {
    return u32(bytes[at]) << 24 | u32(bytes[at + 1]) << 16 | u32(bytes[at + 2]) << 8 | u32(bytes[at + 3]);
}

void append_le32(std::vector<u8>& bytes, u32 value) {
    for (unsigned i = 0; i < 4; ++i) bytes.push_back(u8(value >> (8 * i)));
}

void append_be32(std::vector<u8>& bytes, u32 value) {
    for (unsigned i = 0; i < 4; ++i) bytes.push_back(u8(value >> (8 * (3 - i))));
}

// Widens ASCII to UTF-16LE behind a two-byte header, so eight letters give 18 bytes. The one-byte
// length limits the text to 126 characters.
std::vector<u8> string_descriptor(std::string_view text) {
    std::vector<u8> bytes = {u8(2 + 2 * text.size()), 0x03};
    for (char c : text) {
        bytes.push_back(u8(c));
        bytes.push_back(0);
    }
    return bytes;
}

}  // namespace

// Also names codes that run_scsi refuses, such as 0x23 and 0x5A, because accept_command counts a
// code before run_scsi looks at it.
const char* scsi_name(u8 opcode) {
    switch (opcode) {
    case 0x00: return "TEST UNIT READY";
    case 0x03: return "REQUEST SENSE";
    case 0x12: return "INQUIRY";
    case 0x1A: return "MODE SENSE(6)";
    case 0x1B: return "START STOP UNIT";
    case 0x1E: return "PREVENT REMOVAL";
    case 0x23: return "READ FORMAT CAPACITIES";
    case 0x25: return "READ CAPACITY";
    case 0x28: return "READ(10)";
    case 0x2A: return "WRITE(10)";
    case 0x35: return "SYNCHRONIZE CACHE";
    case 0x5A: return "MODE SENSE(10)";
    default: return "unknown";
    }
}

// ---- Endpoint 0 -------------------------------------------------------------------------

std::optional<std::vector<u8>> UsbDisk::descriptor(u16 value) const {
    const u8 type = u8(value >> 8);
    const u8 index = u8(value);
    switch (type) {
    case 1: return std::vector<u8>(kDeviceDescriptor.begin(), kDeviceDescriptor.end());
    case 2: return std::vector<u8>(kConfigurationDescriptor.begin(), kConfigurationDescriptor.end());
    case 3:
        if (index == 0) return std::vector<u8>{0x04, 0x03, 0x09, 0x04};
        if (index <= kStrings.size()) return string_descriptor(kStrings[index - 1]);
        return std::nullopt;
    default: return std::nullopt;
    }
}

std::optional<std::vector<u8>> UsbDisk::control(const std::array<u8, 8>& setup, std::span<const u8>) {
    const u8 type = setup[0];
    const u8 request = setup[1];
    const u16 value = u16(setup[2] | setup[3] << 8);
    const u16 length = u16(setup[6] | setup[7] << 8);
    // Bits 5 and 6 mark a class request, so 0xA1 and 0x21 both come here. An empty vector in reply
    // is success without data, not a stall.
    if ((type & 0x60) == 0x20) {
        if (request == kGetMaxLun) return std::vector<u8>{0x00};
        if (request == kMassStorageReset) {
            stage = kCommand;
            data_in.clear();
            data_in_taken = 0;
            write_remaining = 0;
            return std::vector<u8>{};
        }
        return std::nullopt;
    }
    switch (request) {
    case kGetStatus: return std::vector<u8>{0x01, 0x00};
    case kClearFeature: return std::vector<u8>{};
    case kSetAddress: address_ = u8(value); return std::vector<u8>{};
    case kGetDescriptor: {
        auto answer = descriptor(value);
        // A host may first read only 9 of the 32 configuration bytes to learn the total, and the
        // reply must not exceed what it asked for.
        if (answer && answer->size() > length) answer->resize(length);
        return answer;
    }
    case kGetConfiguration: return std::vector<u8>{configuration};
    case kSetConfiguration: configuration = value != 0 ? 1 : 0; return std::vector<u8>{};
    case kGetInterface: return std::vector<u8>{0x00};
    case kSetInterface: return std::vector<u8>{};
    default: return std::nullopt;
    }
}

// ---- Bulk-only transport ----------------------------------------------------------------

void UsbDisk::bulk_out(u8, std::span<const u8> data) {
    switch (stage) {
    case kCommand: accept_command(data); break;
    case kDataOut: take_data_out(data); break;
    default: break;  // data-in and status stages take nothing from the host
    }
}

void UsbDisk::accept_command(std::span<const u8> wrapper) {
    // With at least 31 bytes, every index used here and in run_scsi, up to wrapper[23], is in
    // range.
    if (wrapper.size() <= 30 || le32(wrapper, 0) != kCommandSignature) {
        status = 1;
        stage = kStatus;
        return;
    }
    tag = le32(wrapper, 4);
    expected = le32(wrapper, 8);
    transferred = 0;
    status = 0;
    // run_scsi appends to data_in for READ CAPACITY, so leftovers must be gone before it runs.
    data_in.clear();
    data_in_taken = 0;
    write_remaining = 0;
    write_failed = false;
    ++commands_;
    ++opcode_counts[wrapper[kCommandBlockOffset]];
    run_scsi(wrapper.subspan(kCommandBlockOffset));
    // The host's length and direction bit choose the stage even when the command failed: a failed
    // IN command then sends an empty packet, and a failed OUT command ends at its first packet.
    if (expected == 0) stage = kStatus;
    else stage = (wrapper[12] & 0x80) ? kDataIn : kDataOut;
}

void UsbDisk::take_data_out(std::span<const u8> data) {
    const u64 count = std::min<u64>(write_remaining, data.size());
    // After a host failure the data is still counted but no longer written, so the stage can end
    // and the host gets the failed status.
    if (count > 0 && !write_failed) {
        if (auto error = store.write_checked(write_offset, data.first(count))) {
            // What reached the image stays; the rest of this command's data is dropped.
            host_failure("write", write_offset / kBlockSize, *error);
            fail(0x03, 0x0C, 0x00);
            write_failed = true;
        }
    }
    write_offset += count;
    write_remaining -= count;
    transferred += u32(data.size());
    // A 512-byte write arriving in 64-byte pieces ends on the eighth call. Whichever of the two
    // lengths is used up first ends the stage.
    if (write_remaining == 0 || transferred >= expected) stage = kStatus;
}

std::vector<u8> UsbDisk::bulk_in(u8, std::size_t max) {
    if (stage == kDataIn) {
        const std::size_t count = std::min(max, data_in_left());
        const auto first = data_in.begin() + std::ptrdiff_t(data_in_taken);
        std::vector<u8> bytes(first, first + std::ptrdiff_t(count));
        // This must be tested before data_in_taken moves. With 512 bytes waiting and a max of 64,
        // seven calls stay in this stage and the eighth, with 64 left, moves on to status.
        if (max >= data_in_left()) stage = kStatus;
        data_in_taken += count;
        transferred += u32(count);
        if (data_in_taken == data_in.size()) {
            data_in.clear();
            data_in_taken = 0;
        }
        return bytes;
    }
    if (stage == kDataOut) return {};
    std::vector<u8> wrapper;
    append_le32(wrapper, kStatusSignature);
    append_le32(wrapper, tag);
    // The residue is what the host expected but did not get: 255 asked for and 36 sent give 219.
    // The comparison keeps the unsigned subtraction from wrapping.
    append_le32(wrapper, expected > transferred ? expected - transferred : 0);
    wrapper.push_back(status);
    stage = kCommand;
    return wrapper;
}

// ---- SCSI -------------------------------------------------------------------------------

void UsbDisk::fail(u8 key, u8 code, u8 qualifier) {
    status = 1;
    sense_key = key;
    asc = code;
    ascq = qualifier;
}

void UsbDisk::host_failure(const char* what, u64 block, const std::string& reason) {
    ++host_errors;
    std::fprintf(stderr, "usb disk: cannot %s block %llu of the drive image: %s\n", what,
                 static_cast<unsigned long long>(block), reason.c_str());
}

void UsbDisk::run_scsi(std::span<const u8> block) {
    const u8 opcode = block[0];
    auto clear_sense = [&] { sense_key = asc = ascq = 0; };
    const u64 capacity = store.size();
    switch (opcode) {
    case kTestUnitReady: clear_sense(); break;
    case kRequestSense:
        data_in = {0x70, 0, sense_key, 0, 0, 0, 0, 10, 0, 0, 0, 0, asc, ascq, 0, 0, 0, 0};
        clear_sense();
        break;
    case kInquiry:
        // The 0x1F counts the bytes after the fifth: 8 here and 28 of text make 36, and 36 - 5 =
        // 31.
        data_in = {0x00, 0x80, 0x02, 0x02, 0x1F, 0x00, 0x00, 0x00};
        data_in.insert(data_in.end(), kVendor.begin(), kVendor.end());
        data_in.insert(data_in.end(), kProduct.begin(), kProduct.end());
        data_in.insert(data_in.end(), kRevision.begin(), kRevision.end());
        break;
    case kModeSense6: data_in = {0x03, 0x00, 0x00, 0x00}; break;
    case kStartStop:
    case kPreventRemoval:
    case kSyncCache: break;
    case kReadCapacity:
        // The reply is the number of the last block, not the number of blocks: a 1 MiB image gives
        // 2047.
        append_be32(data_in, capacity >= kBlockSize ? u32(capacity / kBlockSize - 1) : 0);
        append_be32(data_in, u32(kBlockSize));
        break;
    case kRead10:
    case kWrite10: {
        const u32 lba = be32(block, 2);
        const u64 count = u64(block[7]) << 8 | block[8];
        if (opcode == kRead10) {
            // Counted before the range check, so refused reads are included; only the starting
            // block is compared.
            if (lba == last_read_lba) ++repeat_reads;
            last_read_lba = lba;
            highest_read_lba = std::max(highest_read_lba, lba);
        }
        // The sums are 64-bit, so a high block number cannot wrap past the test. In a 1 MiB image,
        // block 2047 with a count of 1 ends exactly at the capacity and passes, while a count of 2
        // is refused.
        if (u64(lba) * kBlockSize + count * kBlockSize > capacity) {
            fail(0x05, 0x21, 0x00);
            break;
        }
        if (opcode == kWrite10) {
            // Nothing is written yet; take_data_out fills this range as the packets arrive.
            write_offset = u64(lba) * kBlockSize;
            write_remaining = count * kBlockSize;
            break;
        }
        data_in.resize(count * kBlockSize);
        if (auto error = store.read_into(u64(lba) * kBlockSize, data_in)) {
            // Never zeros in place of the drive's data: the read fails as a medium error.
            data_in.clear();
            host_failure("read", lba, *error);
            fail(0x03, 0x11, 0x00);
        }
        break;
    }
    default: fail(0x05, 0x20, 0x00); break;
    }
}

std::string UsbDisk::summary() const {
    std::string text;
    char line[96];
    // The map keeps its keys sorted, so the codes are listed in ascending order, refused ones
    // included.
    for (const auto& [opcode, count] : opcode_counts) {
        // "%#04x" would print a zero code without its 0x.
        std::snprintf(line, sizeof line, "\n    0x%02x %-22s x%llu", opcode, scsi_name(opcode),
                      static_cast<unsigned long long>(count));
        text += line;
    }
    std::snprintf(line, sizeof line, "\n    reads: highest block %u, %llu asked for twice running", highest_read_lba,
                  static_cast<unsigned long long>(repeat_reads));
    return text + line;
}

}  // namespace quillan
