// The board's USB schedule engine: what the host controller's hardware does with the
// endpoint and transfer descriptors the guest's OHCI driver leaves in memory. On every board
// tick it walks the control and bulk lists, carries each transfer descriptor out against the
// attached device, retires it to the done queue and raises the done-head interrupt; it also
// moves the frame number in the controller's communication area on once per guest
// millisecond. The periodic lists are never walked.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "quillan/types.h"
#include "quillan/usb_device.h"

namespace quillan {

struct UsbEngine {
    // Descriptor layouts (byte offsets of their words).
    static constexpr u32 kEdControl = 0, kEdTail = 4, kEdHead = 8, kEdNext = 12;
    static constexpr u32 kTdControl = 0, kTdBuffer = 4, kTdNext = 8, kTdEnd = 12;
    static constexpr u32 kHccaFrameNumber = 0x80;
    static constexpr u32 kHccaDoneHead = 0x84;
    static constexpr u32 kPointerMask = ~0xFu;
    static constexpr u32 kEdHalted = 1u << 0;
    static constexpr u32 kEdToggleCarry = 1u << 1;
    static constexpr u32 kEdSkip = 1u << 14;
    static constexpr u32 kTdRounding = 1u << 18;  // a short IN packet is no error
    static constexpr u32 kConditionShift = 28;
    static constexpr u32 kConditionNone = 0;
    static constexpr u32 kConditionStall = 4;
    static constexpr u32 kConditionUnderrun = 9;
    static constexpr u32 kMostEds = 64;
    static constexpr u32 kMostTdsPerTick = 64;

    std::unique_ptr<Device> device;
    u64 next_frame = 0;
    u64 calls = 0;
    u64 busy_calls = 0;
    u64 transfers = 0;
    // The control pipe of endpoint 0.
    bool setup_pending = false;
    std::array<u8, 8> setup{};
    std::vector<u8> control_out;
    std::optional<std::vector<u8>> control_in;  // nothing: the request is stalled
    u8 busy = 0;
};

}  // namespace quillan
