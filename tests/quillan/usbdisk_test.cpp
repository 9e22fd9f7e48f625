/*
 * Drives the emulated USB disk the way a host would: control requests first, then SCSI commands in
 * the wrappers of USB mass storage. Each command moves through stages, a wrapper on endpoint 2,
 * data in or out if there is any, then a 13-byte status on endpoint 1 that must be read before the
 * next command. The helpers build wrappers and collect status, so the tests can compare data,
 * leftover counts, sense codes and the contents of the backing store.
 */
#include "quillan/usbdisk.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "disk_tools.h"

namespace quillan {
namespace {

constexpr u64 MiB = 1u << 20;
using Bytes = std::vector<u8>;

// Value and length go low byte first, and the index field is left at zero.
std::array<u8, 8> setup(u8 type, u8 request, u16 value, u16 length) {
    return {type, request, u8(value), u8(value >> 8), 0, 0, u8(length), u8(length >> 8)};
}

// A command block wrapper.
Bytes cbw(u32 tag, u32 expected, bool in, Bytes command) {
    // The signature, USBC in ASCII.
    Bytes w = {0x55, 0x53, 0x42, 0x43};
    for (u32 v : {tag, expected})
        for (int i = 0; i < 4; ++i) w.push_back(u8(v >> (8 * i)));
    w.push_back(in ? 0x80 : 0x00);
    w.push_back(0);  // LUN
    // Taken before the padding, so it gives the command's real length. The command field always
    // fills 16 bytes, which makes the wrapper 31 bytes in all.
    w.push_back(u8(command.size()));
    command.resize(16, 0);
    w.insert(w.end(), command.begin(), command.end());
    return w;
}

// SCSI puts the high byte first, unlike the wrapper around it: block 0x1234 becomes 00 00 12 34.
Bytes read10(u32 lba, u16 count) {
    return {0x28, 0, u8(lba >> 24), u8(lba >> 16), u8(lba >> 8), u8(lba), 0, u8(count >> 8), u8(count), 0};
}

// Same layout as the read, with only the operation code changed.
Bytes write10(u32 lba, u16 count) {
    Bytes b = read10(lba, count);
    b[0] = 0x2A;
    return b;
}

struct Csw {
    u32 tag;
    // How many of the expected bytes were not transferred.
    u32 residue;
    u8 status;
};

// Reading the status ends the command, so this can be called only once for each.
Csw status_of(UsbDisk& disk) {
    const Bytes w = disk.bulk_in(1, 64);
    EXPECT_EQ(w.size(), 13u);
    EXPECT_EQ(Bytes(w.begin(), w.begin() + 4), (Bytes{0x55, 0x53, 0x42, 0x53}));
    // The tag and the leftover count have their low byte first.
    auto le = [&](std::size_t at) { return u32(w[at] | w[at + 1] << 8 | w[at + 2] << 16 | u32(w[at + 3]) << 24); };
    return {le(4), le(8), w[12]};
}

// Runs one command with a data-in stage and returns what came in (read in 64-byte packets).
Bytes command_in(UsbDisk& disk, const Bytes& command, u32 length, Csw* csw = nullptr) {
    disk.bulk_out(2, cbw(7, length, true, command));
    Bytes data;
    // A refused command goes straight to its status, so the loop does not run and the result is
    // empty.
    while (disk.stage == UsbDisk::kDataIn) {
        const Bytes piece = disk.bulk_in(1, 64);
        data.insert(data.end(), piece.begin(), piece.end());
    }
    const Csw got = status_of(disk);
    if (csw) *csw = got;
    return data;
}

TEST(UsbDiskControl, Descriptors) {
    UsbDisk disk(fat32::Store::in_memory(MiB));
    EXPECT_EQ(disk.control(setup(0x80, 6, 0x0100, 8), {}), (Bytes{0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x40}));
    // The length asked for is only an upper limit: 8 cuts the descriptor short, while 64 still
    // gives its 18 bytes.
    EXPECT_EQ(disk.control(setup(0x80, 6, 0x0100, 64), {})->size(), 18u);
    const Bytes config = *disk.control(setup(0x80, 6, 0x0200, 255), {});
    // Nine bytes of configuration, nine of interface and two endpoints of seven each. The class is
    // therefore at 9 + 5 = 14 and the endpoint addresses at 18 + 2 = 20 and 25 + 2 = 27.
    ASSERT_EQ(config.size(), 32u);
    EXPECT_EQ(config[14], 0x08);  // mass storage
    EXPECT_EQ(config[20], 0x81);
    EXPECT_EQ(config[27], 0x02);
    EXPECT_EQ(disk.control(setup(0x80, 6, 0x0300, 255), {}), (Bytes{0x04, 0x03, 0x09, 0x04}));
    const Bytes product = *disk.control(setup(0x80, 6, 0x0302, 255), {});
    // Two header bytes and 19 UTF-16 units; the first byte repeats the length, 0x28 being 40.
    ASSERT_EQ(product.size(), 40u);
    EXPECT_EQ(Bytes(product.begin(), product.begin() + 6), (Bytes{0x28, 0x03, 0x4D, 0x00, 0x69, 0x00}));
    EXPECT_EQ(disk.control(setup(0x80, 6, 0x0303, 255), {})->size(), 22u);
}

TEST(UsbDiskControl, RequestsTable) {
    struct Row {
        u8 type, request;
        u16 value;
        std::optional<Bytes> answer;
    };
    UsbDisk disk(fat32::Store::in_memory(MiB));
    // The rows share one disk and their order matters: request 8 returns the configuration last
    // set by request 9, first 1 and at the end 0. A row without an answer is a refused request.
    for (const Row& row :
         {Row{0x80, 0, 0, Bytes{1, 0}}, Row{0x00, 1, 0, Bytes{}}, Row{0x00, 5, 0x0123, Bytes{}},
          Row{0x00, 9, 1, Bytes{}}, Row{0x80, 8, 0, Bytes{1}}, Row{0x81, 10, 0, Bytes{0}}, Row{0x01, 11, 0, Bytes{}},
          Row{0x00, 2, 0, std::nullopt}, Row{0x00, 3, 0, std::nullopt}, Row{0x00, 4, 0, std::nullopt},
          Row{0x00, 7, 0, std::nullopt}, Row{0x80, 12, 0, std::nullopt}, Row{0x80, 6, 0x0304, std::nullopt},
          Row{0x80, 6, 0x0400, std::nullopt}, Row{0xA1, 0xFE, 0, Bytes{0}}, Row{0x21, 0xFF, 0, Bytes{}},
          Row{0x21, 0x01, 0, std::nullopt}, Row{0x00, 9, 0, Bytes{}}, Row{0x80, 8, 0, Bytes{0}}}) {
        EXPECT_EQ(disk.control(setup(row.type, row.request, row.value, 64), {}), row.answer)
            << int(row.type) << " " << int(row.request);
    }
    EXPECT_EQ(disk.address(), 0x23);  // the low byte of the value
}

TEST(UsbDiskScsi, BadWrapperFailsAtStatus) {
    UsbDisk disk(fat32::Store::in_memory(MiB));
    Bytes wrapper = cbw(1, 0, false, {0x00});
    wrapper[0] = 0x56;
    disk.bulk_out(2, wrapper);
    EXPECT_EQ(status_of(disk).status, 1);
    // A wrapper that is not recognised does not count as a command.
    EXPECT_EQ(disk.commands(), 0u);
    disk.bulk_out(2, Bytes(30, 0));  // too short, even with a good start
    EXPECT_EQ(status_of(disk).status, 1);
}

TEST(UsbDiskScsi, InquiryCapacityAndSense) {
    quillan::testing::TempDir dir("mirlet-usbdisk");
    auto made = fat32::create_sparse((dir.path / "d.img").string(), 256 * MiB);
    UsbDisk disk(std::move(std::get<fat32::Store>(made)));
    const Bytes inquiry = command_in(disk, {0x12, 0, 0, 0, 36, 0}, 36);
    ASSERT_EQ(inquiry.size(), 36u);
    // Eight bytes of vendor, sixteen of product filled up with spaces, and four of revision.
    EXPECT_EQ(std::string(inquiry.begin() + 8, inquiry.end()), "VelmarinMirlet Storage  1.00");
    // The answer gives the last block, not the count: 256 MiB is 524288 blocks of 512 bytes, so
    // the last one is 0x7FFFF.
    EXPECT_EQ(command_in(disk, {0x25}, 8), (Bytes{0x00, 0x07, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00}));
    EXPECT_EQ(command_in(disk, {0x1A, 0, 0x3F, 0, 4, 0}, 4), (Bytes{3, 0, 0, 0}));

    Csw csw{};
    EXPECT_TRUE(command_in(disk, read10(524288, 1), 512, &csw).empty());  // one past the end
    EXPECT_EQ(csw.status, 1);
    // No data moved, so everything expected is left over.
    EXPECT_EQ(csw.residue, 512u);
    Bytes sense = command_in(disk, {0x03, 0, 0, 0, 18, 0}, 18);
    // Sense key 5 is an illegal request, and the additional code 0x21 says the block address is
    // out of range.
    EXPECT_EQ(sense[2], 0x05);
    EXPECT_EQ(sense[12], 0x21);
    sense = command_in(disk, {0x03, 0, 0, 0, 18, 0}, 18);  // reading the sense cleared it
    EXPECT_EQ(sense[2], 0x00);

    command_in(disk, {0x23, 0, 0, 0, 0, 0, 0, 0, 12, 0}, 12, &csw);
    EXPECT_EQ(csw.status, 1);
    sense = command_in(disk, {0x03, 0, 0, 0, 18, 0}, 18);
    EXPECT_EQ(sense[2], 0x05);
    // 0x20 is an unknown operation code. The refused command still appears in the summary, by
    // name.
    EXPECT_EQ(sense[12], 0x20);
    EXPECT_NE(disk.summary().find("\n    0x23 READ FORMAT CAPACITIES x1"), std::string::npos) << disk.summary();
    EXPECT_NE(disk.summary().find("\n    0x03 REQUEST SENSE          x3"), std::string::npos) << disk.summary();
}

TEST(UsbDiskScsi, ReadInTwoPiecesThenStatus) {
    Bytes image(MiB);
    // The first term repeats every 256 bytes, so the block number is added to keep neighbouring
    // blocks from looking alike.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = u8(i * 13 + (i >> 9));
    UsbDisk disk(fat32::Store::in_memory(image));
    disk.bulk_out(2, cbw(0xABCD, 4096, true, read10(0, 8)));
    EXPECT_EQ(disk.bulk_in(1, 2048), Bytes(image.begin(), image.begin() + 2048));
    // Half of the 4096 bytes are still to come, so the stage must not change yet.
    EXPECT_EQ(disk.stage, UsbDisk::kDataIn);
    EXPECT_EQ(disk.bulk_in(1, 2048), Bytes(image.begin() + 2048, image.begin() + 4096));
    EXPECT_EQ(disk.stage, UsbDisk::kStatus);
    const Csw csw = status_of(disk);
    EXPECT_EQ(csw.tag, 0xABCDu);
    EXPECT_EQ(csw.residue, 0u);
    EXPECT_EQ(csw.status, 0);

    command_in(disk, read10(100, 1), 512);
    command_in(disk, read10(100, 1), 512);
    // Only the second of the two equal reads counts as a repeat.
    EXPECT_EQ(disk.repeat_reads, 1u);
    EXPECT_EQ(disk.highest_read_lba, 100u);
    EXPECT_NE(disk.summary().find("reads: highest block 100, 1 asked for twice running"), std::string::npos);
}

TEST(UsbDiskScsi, WriteReachesTheStore) {
    UsbDisk disk(fat32::Store::in_memory(MiB));
    disk.bulk_out(2, cbw(3, 1024, false, write10(5, 2)));
    EXPECT_EQ(disk.stage, UsbDisk::kDataOut);
    EXPECT_TRUE(disk.bulk_in(1, 64).empty());  // nothing to read during data out
    // Sixteen packets of 64 bytes make exactly the 1024 announced, and the last of them moves the
    // disk on to its status.
    for (int packet = 0; packet < 16; ++packet) disk.bulk_out(2, Bytes(64, u8(packet)));
    EXPECT_EQ(disk.stage, UsbDisk::kStatus);
    EXPECT_EQ(status_of(disk).status, 0);
    const Bytes written = disk.store.read(5 * 512, 1024);
    EXPECT_EQ(written[0], 0);
    EXPECT_EQ(written[1023], 15);
    EXPECT_EQ(command_in(disk, read10(5, 2), 1024), written);

    // Past the end: refused, and the data goes nowhere.
    disk.bulk_out(2, cbw(4, 512, false, write10(2048, 1)));
    // The host sends its data even for a refused command, and the disk must take it before giving
    // the status.
    disk.bulk_out(2, Bytes(512, 0xEE));
    EXPECT_EQ(status_of(disk).status, 1);
}

// A host that fails to read or write the image fails the command with a medium error, never
// hands the guest zeros or claims success, and says so on standard error.
TEST(UsbDiskScsi, HostFailuresAreMediumErrors) {
    quillan::testing::TempDir dir("mirlet-usbdisk");
    const auto path = dir.path / "d.img";
    auto made = fat32::create_sparse(path.string(), MiB);
    UsbDisk disk(std::move(std::get<fat32::Store>(made)));
    const int fd = quillan::testing::descriptor_of(path);
    ASSERT_GE(fd, 0);
    // Put a directory where the image was: reads fail (EISDIR), writes fail (EBADF).
    const int directory = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    // The disk keeps using the same descriptor number, which from here on refers to the directory.
    ASSERT_EQ(::dup2(directory, fd), fd);
    ::close(directory);

    struct Row {
        Bytes command;
        bool in;
        u8 key, asc;
        const char* said;
    };
    // Sense key 3 is a medium error; 0x11 stands for a failed read and 0x0C for a failed write.
    for (const Row& row :
         {Row{read10(1, 1), true, 0x03, 0x11, "usb disk: cannot read block 1 of the drive image: "},
          Row{write10(2, 1), false, 0x03, 0x0C, "usb disk: cannot write block 2 of the drive image: "}}) {
        ::testing::internal::CaptureStderr();
        disk.bulk_out(2, cbw(9, 512, row.in, row.command));
        Bytes data;
        if (row.in) data = disk.bulk_in(1, 512);
        else disk.bulk_out(2, Bytes(512, 0x77));
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(data.empty());
        const Csw csw = status_of(disk);
        EXPECT_EQ(csw.status, 1);
        const Bytes sense = command_in(disk, {0x03, 0, 0, 0, 18, 0}, 18);
        EXPECT_EQ(sense[2], row.key);
        EXPECT_EQ(sense[12], row.asc);
        // Only the start of the message is compared, since the reason after it is the system's own
        // text.
        EXPECT_EQ(said.rfind(row.said, 0), 0u) << said;
    }
    EXPECT_EQ(disk.host_errors, 2u);
}

}  // namespace
}  // namespace quillan
