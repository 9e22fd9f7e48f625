// The USB drive on the host controller's port 1: a full-speed mass-storage device speaking the
// bulk-only transport with a small SCSI command set, backed by the drive image's store. A host
// failure to read or write the image fails the command (the guest sees a medium error), and is
// told on standard error, rather than handing the guest zeros or claiming success.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillan/fat32.h"
#include "quillan/types.h"
#include "quillan/usb_device.h"

namespace quillan {

class UsbDisk : public Device {
public:
    enum Stage : u8 { kCommand = 0, kDataIn = 1, kDataOut = 2, kStatus = 3 };
    static constexpr u8 kInEndpoint = 1;
    static constexpr u8 kOutEndpoint = 2;
    static constexpr u64 kBlockSize = 512;

    explicit UsbDisk(fat32::Store store) : store(std::move(store)) {}

    std::optional<std::vector<u8>> control(const std::array<u8, 8>& setup, std::span<const u8> data) override;
    std::vector<u8> bulk_in(u8 endpoint, std::size_t max) override;
    void bulk_out(u8 endpoint, std::span<const u8> data) override;
    u8 address() const override { return address_; }
    u64 commands() const override { return commands_; }
    std::string summary() const override;

    fat32::Store store;
    std::vector<u8> data_in;  // waiting for the host from `data_in_taken` on
    std::size_t data_in_taken = 0;
    u64 write_offset = 0;
    u64 write_remaining = 0;
    u8 stage = kCommand;
    u32 tag = 0;
    u32 expected = 0;
    u32 transferred = 0;
    u8 status = 0;
    u8 sense_key = 0;
    u8 asc = 0;
    u8 ascq = 0;
    u8 configuration = 0;
    std::map<u8, u64> opcode_counts;
    u32 last_read_lba = 0xFFFFFFFF;
    u32 highest_read_lba = 0;
    u64 repeat_reads = 0;
    u64 host_errors = 0;        // reads and writes of the image that the host failed
    bool write_failed = false;  // the current WRITE(10) lost data to a host failure

    std::size_t data_in_left() const { return data_in.size() - data_in_taken; }

private:
    std::optional<std::vector<u8>> descriptor(u16 value) const;
    void accept_command(std::span<const u8> wrapper);
    void run_scsi(std::span<const u8> block);
    void fail(u8 key, u8 code, u8 qualifier);
    void host_failure(const char* what, u64 block, const std::string& reason);
    void take_data_out(std::span<const u8> data);

    u8 address_ = 0;
    u64 commands_ = 0;
};

// The name the report gives a SCSI operation code.
const char* scsi_name(u8 opcode);

}  // namespace quillan
