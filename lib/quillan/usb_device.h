// A device on the USB host's root hub, as the board's schedule engine reaches it: control
// requests on endpoint 0 and bulk data on the other endpoints.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillan/types.h"

namespace quillan {

class Device {
public:
    virtual ~Device() = default;
    // A control request with the data of its OUT stage; nothing means stall.
    virtual std::optional<std::vector<u8>> control(const std::array<u8, 8>& setup, std::span<const u8> data) = 0;
    // At most `max` bytes from an IN endpoint.
    virtual std::vector<u8> bulk_in(u8 endpoint, std::size_t max) = 0;
    // Data for an OUT endpoint.
    virtual void bulk_out(u8 endpoint, std::span<const u8> data) = 0;
    // The address the host assigned.
    virtual u8 address() const = 0;
    // A count the device reports (for a drive: storage commands received).
    virtual u64 commands() const = 0;
    // A device-specific description for the report.
    virtual std::string summary() const = 0;
};

}  // namespace quillan
