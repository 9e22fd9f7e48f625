// The USB schedule engine. Descriptors are read and written with the board's word accesses and
// data through the board's memory path, so they may be anywhere the guest can address and a
// transfer into RAM holding compiled code is seen by that code (it compares every word with
// the one it was compiled from).
#include <algorithm>

#include "quillan/quillan.h"

namespace quillan {

namespace {

using pxa270::Ohci;
using E = UsbEngine;

constexpr u32 kPageMask = 0xFFFFF000;
constexpr u32 kDirectionSetup = 0, kDirectionOut = 1, kDirectionIn = 2;

// A TD's buffer: CBP to BE inclusive, crossing at most one 4 KiB page boundary.
struct Segment {
    u32 address;
    u32 length;
};

std::vector<Segment> buffer_segments(u32 cbp, u32 be) {
    if (cbp == 0) return {};
    if ((cbp & kPageMask) == (be & kPageMask)) {
        if (be < cbp) return {};
        return {{cbp, be - cbp + 1}};
    }
    return {{cbp, 0x1000 - (cbp & 0xFFF)}, {be & kPageMask, (be & 0xFFF) + 1}};
}

// A request for data from the device, or one without data, is put to the device at its setup
// stage; one with data for the device waits for that data.
bool answered_at_setup(const std::array<u8, 8>& setup) {
    const bool device_to_host = setup[0] & 0x80;
    const u16 data_length = u16(setup[6] | setup[7] << 8);
    return device_to_host || data_length == 0;
}

}  // namespace

// ---- Guest memory -----------------------------------------------------------------------

std::vector<u8> Quillan::read_guest_bytes(u32 address, u32 length) {
    std::vector<u8> bytes(length);
    const u64 offset = u64(address) - kRamBase;
    if (address >= kRamBase && offset + length <= kRamSize) {
        std::copy_n(sdram.begin() + std::ptrdiff_t(offset), length, bytes.begin());
        return bytes;
    }
    for (u32 i = 0; i < length; ++i) bytes[i] = read8(address + i);
    return bytes;
}

void Quillan::write_guest_bytes(u32 address, std::span<const u8> bytes) {
    const u64 offset = u64(address) - kRamBase;
    if (address >= kRamBase && offset + bytes.size() <= kRamSize) {
        std::copy(bytes.begin(), bytes.end(), sdram.begin() + std::ptrdiff_t(offset));
        return;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) write8(address + u32(i), bytes[i]);
}

// ---- Engine -----------------------------------------------------------------------------

void Quillan::attach_usb_device(std::unique_ptr<Device> device) {
    usb.device = std::move(device);
    soc.ohci.attach(0, soc.intc);
}

void Quillan::service_usb() {
    Ohci& ohci = soc.ohci;
    if (!usb.device || !ohci.operational()) return;
    if (total_cycles >= usb.next_frame) {
        usb.next_frame = total_cycles + cycles_per_ms;
        const u32 before = ohci.fm_number;
        ohci.fm_number = (ohci.fm_number + 1) & 0xFFFF;
        if (ohci.hcca != 0) {
            const u32 at = ohci.hcca + E::kHccaFrameNumber;
            write32(at, (read32(at) & 0xFFFF0000) | ohci.fm_number);
        }
        // Every frame starts with a start-of-frame event, as on the real controller (drivers
        // wait for one before they reuse an unlinked descriptor), and the frame number's top
        // bit changing is the frame-number-overflow event (drivers count the number on past 16
        // bits with it). Neither is counted among the interrupts the report lists.
        ohci.interrupt_status |= Ohci::START_OF_FRAME;
        if ((before ^ ohci.fm_number) & 0x8000) ohci.interrupt_status |= Ohci::FRAME_NUMBER_OVERFLOW;
        ohci.refresh_interrupt(soc.intc);
    }
    ++usb.calls;
    u32 n = 0;
    if (ohci.control & Ohci::CONTROL_LIST_ENABLE) n = run_usb_list(ohci.control_head_ed, E::kMostTdsPerTick);
    if (ohci.control & Ohci::BULK_LIST_ENABLE)
        n += run_usb_list(ohci.bulk_head_ed, n > E::kMostTdsPerTick ? 0 : E::kMostTdsPerTick - n);
    ohci.command_status &= ~(Ohci::CONTROL_LIST_FILLED | Ohci::BULK_LIST_FILLED);
    if (n != 0) {
        ++usb.busy_calls;
        usb.transfers += n;
    }
    // The done queue goes to the guest only once it has taken the previous one (the done-head
    // status bit clear); until then retired descriptors gather on HcDoneHead, as the
    // controller does, so none is lost. A queue that waited goes out as soon as the guest has
    // taken the one before, whether or not anything new was carried out: a driver that sees
    // HcDoneHead stay set with no write-back takes the controller for dead.
    if (ohci.done_head != 0 && !(ohci.interrupt_status & Ohci::WRITEBACK_DONE_HEAD)) {
        if (ohci.hcca != 0) write32(ohci.hcca + E::kHccaDoneHead, ohci.done_head);
        ohci.done_head = 0;
        ohci.raise(Ohci::WRITEBACK_DONE_HEAD, soc.intc);
        usb.busy = 1;
    }
}

u32 Quillan::run_usb_list(u32 head, u32 budget) {
    if (budget == 0) return 0;
    u32 count = 0;
    u32 ed = head & E::kPointerMask;
    for (u32 visited = 0; visited < E::kMostEds && ed != 0; ++visited) {
        const u32 ed_control = read32(ed + E::kEdControl);
        while (!(ed_control & E::kEdSkip)) {
            const u32 head_pointer = read32(ed + E::kEdHead);
            const u32 td = head_pointer & E::kPointerMask;
            if ((head_pointer & E::kEdHalted) || td == (read32(ed + E::kEdTail) & E::kPointerMask)) break;
            carry_out_td(ed, ed_control, td);
            if (++count == budget) return count;
        }
        ed = read32(ed + E::kEdNext) & E::kPointerMask;
    }
    return count;
}

void Quillan::carry_out_td(u32 ed, u32 ed_control, u32 td) {
    Ohci& ohci = soc.ohci;
    Device& device = *usb.device;
    usb.busy = 0;
    const u32 control = read32(td + E::kTdControl);
    const u32 cbp = read32(td + E::kTdBuffer);
    const u32 next = read32(td + E::kTdNext);
    const u32 be = read32(td + E::kTdEnd);
    const std::vector<Segment> segments = buffer_segments(cbp, be);
    u32 length = 0;
    for (const Segment& s : segments) length += s.length;
    const u8 endpoint = u8((ed_control >> 7) & 0xF);
    u32 condition = E::kConditionNone;
    u32 new_cbp = 0;

    switch ((control >> 19) & 3) {
    case kDirectionSetup: {
        const std::vector<u8> packet = read_guest_bytes(cbp, 8);
        std::copy(packet.begin(), packet.end(), usb.setup.begin());
        usb.setup_pending = true;
        usb.control_in.reset();
        usb.control_out.clear();
        if (answered_at_setup(usb.setup)) usb.control_in = device.control(usb.setup, {});
        break;
    }
    case kDirectionOut: {
        std::vector<u8> data;
        for (const Segment& s : segments) {
            const std::vector<u8> piece = read_guest_bytes(s.address, s.length);
            data.insert(data.end(), piece.begin(), piece.end());
        }
        if (endpoint != 0) {
            device.bulk_out(endpoint, data);
        } else if (data.empty()) {
            finish_usb_control();
        } else {
            usb.control_out.insert(usb.control_out.end(), data.begin(), data.end());
        }
        break;
    }
    case kDirectionIn: {
        std::vector<u8> got;
        if (endpoint != 0) {
            got = device.bulk_in(endpoint, length);
        } else if (usb.setup_pending && !answered_at_setup(usb.setup)) {
            // The status stage of a request with data for the device, which reaches it
            // now; one it refuses stalls here.
            if (length != 0 || !finish_usb_control()) condition = E::kConditionStall;
            break;
        } else if (!usb.control_in) {
            condition = E::kConditionStall;
            break;
        } else {
            std::vector<u8>& pending = *usb.control_in;
            const std::size_t count = std::min<std::size_t>(length, pending.size());
            got.assign(pending.begin(), pending.begin() + std::ptrdiff_t(count));
            pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(count));
            if (length == 0) finish_usb_control();
        }
        got.resize(std::min<std::size_t>(got.size(), length));
        std::size_t placed = 0;
        for (const Segment& s : segments) {
            const std::size_t here = std::min<std::size_t>(s.length, got.size() - placed);
            write_guest_bytes(s.address, std::span<const u8>(got).subspan(placed, here));
            placed += here;
            // A short packet leaves CBP at the first byte not filled, so the driver can
            // tell how much arrived; without buffer rounding it is an error.
            if (here < s.length && new_cbp == 0) {
                new_cbp = s.address + u32(here);
                if (!(control & E::kTdRounding)) condition = E::kConditionUnderrun;
            }
        }
        break;
    }
    default: break;  // a reserved direction moves nothing
    }

    const bool halted = condition != E::kConditionNone;
    write32(td + E::kTdControl, (control & 0x0FFFFFFF) | condition << E::kConditionShift);
    write32(td + E::kTdBuffer, new_cbp);
    write32(td + E::kTdNext, ohci.done_head);
    ohci.done_head = td;
    const u32 head = read32(ed + E::kEdHead);
    write32(ed + E::kEdHead, (next & E::kPointerMask) | (head & E::kEdToggleCarry) | (halted ? E::kEdHalted : 0));
}

bool Quillan::finish_usb_control() {
    if (!usb.setup_pending) return true;
    usb.setup_pending = false;
    const bool host_to_device = !(usb.setup[0] & 0x80);
    bool accepted = true;
    if (host_to_device && !usb.control_out.empty())
        accepted = usb.device->control(usb.setup, usb.control_out).has_value();
    usb.control_in.reset();
    usb.control_out.clear();
    return accepted;
}

}  // namespace quillan
