// The USB schedule engine against a scripted device: control transfers in their stages, bulk
// transfers, the done queue, frames, halts and the per-tick budget.
#include "quillan/usb.h"

#include <gtest/gtest.h>

#include <deque>

#include "quillan/quillan.h"

namespace quillan {
namespace {

using pxa270::Ohci;
using Bytes = std::vector<u8>;

// Stands in for a USB device: it records what the engine hands over and answers from a fixed
// script, so a test can tell both what reached the device and when.
struct FakeDevice : Device {
    std::vector<std::pair<std::array<u8, 8>, Bytes>> requests;  // control calls, with their data
    // The endpoint and payload of each bulk packet the device received.
    std::vector<std::pair<u8, Bytes>> outs;
    // What the device has left to send; a test fills it and bulk_in takes from the front.
    Bytes in_data;
    std::optional<Bytes> control(const std::array<u8, 8>& setup, std::span<const u8> data) override {
        // Recorded before the answer is chosen, so refused requests count as well.
        requests.emplace_back(setup, Bytes(data.begin(), data.end()));
        // Byte 1 is the request code, and 6 is GET_DESCRIPTOR. All 18 bytes come back whatever
        // length was asked for, which leaves splitting them over the IN stages to the engine.
        if (setup[1] == 6) return Bytes{0x12, 0x01, 0x10, 0x01, 0, 0, 0, 0x40, 0xC0, 0x16, 1, 0, 0, 1, 1, 2, 3, 1};
        // An empty answer means accepted without data. The request type in byte 0 is not looked
        // at, so a class request with code 9 is accepted too.
        if (setup[1] == 5 || setup[1] == 9) return Bytes{};
        // No answer means the request is refused, which the tests expect to see as a stall.
        return std::nullopt;
    }
    // Hands over at most max bytes and removes them. With 100 bytes waiting, calls for 64 return
    // 64, 36 and then none.
    Bytes bulk_in(u8, std::size_t max) override {
        const std::size_t n = std::min(max, in_data.size());
        Bytes got(in_data.begin(), in_data.begin() + std::ptrdiff_t(n));
        in_data.erase(in_data.begin(), in_data.begin() + std::ptrdiff_t(n));
        return got;
    }
    void bulk_out(u8 endpoint, std::span<const u8> data) override {
        outs.emplace_back(endpoint, Bytes(data.begin(), data.end()));
    }
    u8 address() const override { return 0; }
    u64 commands() const override { return 0; }
    std::string summary() const override { return ""; }
};

// The area shared with the controller: the tests read the frame number at offset 0x80 and the head
// of the done queue at 0x84.
constexpr u32 kHcca = 0xA0100000;
// The two endpoint descriptors are four words each, so they sit 16 bytes apart.
constexpr u32 kControlEd = 0xA0100100;
constexpr u32 kBulkEd = 0xA0100110;
constexpr u32 kTds = 0xA0101000;  // TD i at kTds + 16 i
// Each TD has 0x100 bytes of its own here, so a queued length must not exceed 256.
constexpr u32 kBuffers = 0xA0110000;
// Bits 19 and 20 of a TD's first word give the direction: 0 setup, 1 out, 2 in. Bit 18 allows a
// packet shorter than the buffer without an error.
constexpr u32 kSetup = 0, kOut = 1u << 19, kIn = 2u << 19, kRound = 1u << 18;

// A board with the fake device attached and the controller running, with both lists enabled but
// empty. Tests write descriptors into guest memory, call tick and read back what the engine left
// there.
struct UsbEngineTest : ::testing::Test {
    // At 63 MHz a one-millisecond frame lasts 63 000 cycles.
    Quillan board = Quillan::with_clock(63'000'000);
    FakeDevice* device = nullptr;

    void SetUp() override {
        auto fake = std::make_unique<FakeDevice>();
        // The board takes ownership on the next line, so the plain pointer is fetched first; it is
        // only for looking at the device.
        device = fake.get();
        board.attach_usb_device(std::move(fake));
        Ohci& ohci = board.soc.ohci;
        ohci.write(Ohci::HcHCCA, kHcca, board.soc.intc);
        ohci.write(Ohci::HcControlHeadED, kControlEd, board.soc.intc);
        ohci.write(Ohci::HcBulkHeadED, kBulkEd, board.soc.intc);
        // Bit 31 is the master enable and bit 1 the done queue interrupt.
        ohci.write(Ohci::HcInterruptEnable, 0x80000002, board.soc.intc);
        ohci.write(Ohci::HcControl, 0xB0, board.soc.intc);  // operational, control and bulk lists
        empty_ed(kControlEd, 0);
        empty_ed(kBulkEd, 1);
    }
    u32 td(unsigned i) const { return kTds + 16 * i; }
    u32 buffer(unsigned i) const { return kBuffers + 0x100 * i; }
    // Equal head and tail pointers make the queue empty. The TD they name is never carried out:
    // number 200 for the control ED, and 200 + 0x10 = 216 for the bulk one.
    void empty_ed(u32 ed, u32 endpoint, u32 next = 0) {
        // The endpoint number starts at bit 7 and the largest packet size, 64, at bit 16; the
        // device address is left at 0.
        board.write32(ed, endpoint << 7 | 64 << 16);
        board.write32(ed + 4, td(200 + (ed & 0xF0)));
        board.write32(ed + 8, td(200 + (ed & 0xF0)));
        board.write32(ed + 12, next);
    }
    // Queues TDs first..first+count-1 on `ed` with the given directions and buffer lengths.
    void queue(u32 ed, unsigned first, const std::vector<std::pair<u32, u32>>& tds) {
        for (unsigned k = 0; k < tds.size(); ++k) {
            const auto [control, length] = tds[k];
            board.write32(td(first + k), control);
            // A zero pointer marks a transfer without data. The fourth word is the address of the
            // last byte, not one past it: 8 bytes in buffer 0 run from 0xA0110000 to 0xA0110007.
            board.write32(td(first + k) + 4, length ? buffer(first + k) : 0);
            board.write32(td(first + k) + 8, td(first + k + 1));
            board.write32(td(first + k) + 12, length ? buffer(first + k) + length - 1 : 0);
        }
        // Writing a plain address also clears the flags kept in the low bits of the head pointer,
        // the halt among them.
        board.write32(ed + 8, td(first));
        // The tail names the TD after the last one, where the engine must stop.
        board.write32(ed + 4, td(first + unsigned(tds.size())));
    }
    // The packet must hold at least eight bytes; the last two are the data length, low byte first.
    void put_setup(unsigned i, Bytes packet) {
        for (unsigned k = 0; k < 8; ++k) board.write8(buffer(i) + k, packet[k]);
    }
    Bytes bytes_at(u32 address, u32 length) {
        Bytes b;
        for (u32 k = 0; k < length; ++k) b.push_back(board.read8(address + k));
        return b;
    }
    // The top four bits of the first word hold the result: 0 is success, 4 a stall and 9 a data
    // underrun.
    u32 condition(unsigned i) { return board.read32(td(i)) >> 28; }
    void tick() { board.tick(128); }
};

TEST_F(UsbEngineTest, NothingHappensWhenNotOperational) {
    // The list enable bits stay on, so it is the state alone that keeps the engine from working.
    board.soc.ohci.write(Ohci::HcControl, 0x30, board.soc.intc);  // reset state
    put_setup(0, {0x80, 6, 0, 1, 0, 0, 18, 0});
    queue(kControlEd, 0, {{kSetup, 8}});
    tick();
    EXPECT_EQ(board.usb.calls, 0u);
    EXPECT_TRUE(device->requests.empty());
    EXPECT_EQ(board.read32(kHcca + 0x80), 0u);
    EXPECT_EQ(board.soc.ohci.fm_number, 0u);
}

TEST_F(UsbEngineTest, FramesMoveOncePerGuestMillisecond) {
    // The upper half is a marker to show that the engine stores only 16 bits of frame number.
    board.write32(kHcca + 0x80, 0xBEEF0000);
    tick();  // the first tick starts frame 1
    EXPECT_EQ(board.soc.ohci.fm_number, 1u);
    for (int i = 0; i < 491; ++i) tick();  // 492 ticks of 128 cycles = 62 976 cycles
    EXPECT_EQ(board.soc.ohci.fm_number, 1u);
    tick();  // 63 104: past the next frame start (128 + 63 000)
    EXPECT_EQ(board.soc.ohci.fm_number, 1u);
    // This makes 494 ticks, or 63 232 cycles, the first multiple of 128 beyond 63 128.
    tick();
    EXPECT_EQ(board.soc.ohci.fm_number, 2u);
    EXPECT_EQ(board.read32(kHcca + 0x80), 0xBEEF0002u);
    EXPECT_EQ(board.usb.calls, 494u);
    EXPECT_EQ(board.usb.busy_calls, 0u);
}

// Each frame raises start-of-frame; the frame number's top bit changing, either way, raises
// frame-number overflow. Neither counts among the interrupts raised.
TEST_F(UsbEngineTest, FrameEventsStartOfFrameAndOverflow) {
    Ohci& ohci = board.soc.ohci;
    ohci.write(Ohci::HcInterruptEnable, Ohci::START_OF_FRAME | Ohci::FRAME_NUMBER_OVERFLOW, board.soc.intc);
    const u64 raised = ohci.raised;
    struct Row {
        u32 before;
        bool overflow;
    };
    // 0x7FFF becomes 0x8000 and sets bit 15, and 0xFFFF becomes 0 and clears it. 0x7FFE and 0x8000
    // go up by one with the bit unchanged.
    for (const Row& row :
         {Row{0x0000, false}, Row{0x7FFE, false}, Row{0x7FFF, true}, Row{0x8000, false}, Row{0xFFFF, true}}) {
        ohci.fm_number = row.before;
        // Writing ones clears status bits, so each row starts without the events of the row
        // before.
        ohci.write(Ohci::HcInterruptStatus, 0xFFFFFFFF, board.soc.intc);
        ASSERT_FALSE(board.soc.intc.is_pending(pxa270::source::usb_host1));
        // Makes a frame due at the very next tick instead of up to 63 000 cycles later.
        board.usb.next_frame = 0;
        tick();
        EXPECT_EQ(ohci.fm_number, (row.before + 1) & 0xFFFF);
        EXPECT_EQ(board.read32(kHcca + 0x80) & 0xFFFF, (row.before + 1) & 0xFFFF);
        EXPECT_EQ(ohci.interrupt_status & Ohci::START_OF_FRAME, Ohci::START_OF_FRAME) << row.before;
        EXPECT_EQ((ohci.interrupt_status & Ohci::FRAME_NUMBER_OVERFLOW) != 0, row.overflow) << row.before;
        EXPECT_TRUE(board.soc.intc.is_pending(pxa270::source::usb_host1));
    }
    EXPECT_EQ(ohci.raised, raised);
}

TEST_F(UsbEngineTest, GetDescriptorInStages) {
    // Asks for 64 bytes where the device has 18: the first IN takes 8, the second the remaining
    // 10.
    put_setup(0, {0x80, 6, 0, 1, 0, 0, 64, 0});
    queue(kControlEd, 0, {{kSetup, 8}, {kIn | kRound, 8}, {kIn | kRound, 64}, {kOut, 0}});
    tick();
    ASSERT_EQ(device->requests.size(), 1u);
    EXPECT_EQ(bytes_at(buffer(1), 8), (Bytes{0x12, 0x01, 0x10, 0x01, 0, 0, 0, 0x40}));
    EXPECT_EQ(bytes_at(buffer(2), 10), (Bytes{0xC0, 0x16, 1, 0, 0, 1, 1, 2, 3, 1}));
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(condition(i), 0u) << i;
    // The short second IN leaves CBP at the first byte it did not fill; full ones clear it.
    EXPECT_EQ(board.read32(td(2) + 4), buffer(2) + 10);
    EXPECT_EQ(board.read32(td(1) + 4), 0u);
    EXPECT_FALSE(board.usb.setup_pending);
    // The head has reached the tail, so all four TDs are finished.
    EXPECT_EQ(board.read32(kControlEd + 8), td(4));
    // The done queue: the last TD first, each pointing at the one before.
    EXPECT_EQ(board.read32(kHcca + 0x84), td(3));
    // Once a TD is finished its next pointer is reused as the link of the done queue.
    EXPECT_EQ(board.read32(td(3) + 8), td(2));
    EXPECT_EQ(board.read32(td(1) + 8), td(0));
    EXPECT_EQ(board.read32(td(0) + 8), 0u);
    EXPECT_EQ(board.soc.ohci.done_head, 0u);
    EXPECT_TRUE(board.soc.intc.is_pending(pxa270::source::usb_host1));
    EXPECT_EQ(board.usb.transfers, 4u);
    EXPECT_EQ(board.usb.busy, 1);
}

TEST_F(UsbEngineTest, RequestsWithoutDataReachTheDeviceAtSetup) {
    // The length field is zero, so there is no data stage to wait for.
    put_setup(0, {0x00, 5, 3, 0, 0, 0, 0, 0});
    queue(kControlEd, 0, {{kSetup, 8}});
    tick();
    ASSERT_EQ(device->requests.size(), 1u);
    EXPECT_EQ(device->requests[0].first[1], 5);
    // The status stage comes a tick later; it must succeed without calling the device a second
    // time.
    queue(kControlEd, 1, {{kIn, 0}});
    tick();
    EXPECT_EQ(condition(1), 0u);
    EXPECT_EQ(device->requests.size(), 1u);
}

TEST_F(UsbEngineTest, HostToDeviceDataReachesTheDeviceAtStatus) {
    put_setup(0, {0x21, 9, 0, 0, 0, 0, 4, 0});
    for (unsigned k = 0; k < 4; ++k) board.write8(buffer(1) + k, u8(0xA0 + k));
    queue(kControlEd, 0, {{kSetup, 8}, {kOut, 4}});
    tick();
    // The four bytes are held back, since the device gets request and data together in one call.
    EXPECT_TRUE(device->requests.empty());
    queue(kControlEd, 2, {{kIn, 0}});
    tick();
    ASSERT_EQ(device->requests.size(), 1u);
    EXPECT_EQ(device->requests[0].second, (Bytes{0xA0, 0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(condition(2), 0u);
    // A request with data that the device refuses stalls at its status stage.
    put_setup(3, {0x21, 0x22, 0, 0, 0, 0, 1, 0});
    queue(kControlEd, 3, {{kSetup, 8}, {kOut, 1}, {kIn, 0}});
    tick();
    // The refused request was recorded too, which makes two.
    EXPECT_EQ(device->requests.size(), 2u);
    EXPECT_EQ(condition(5), 4u);
}

TEST_F(UsbEngineTest, RefusedRequestStallsAndHaltsUntilCleared) {
    put_setup(0, {0x80, 0x33, 0, 0, 0, 0, 8, 0});
    queue(kControlEd, 0, {{kSetup, 8}, {kIn | kRound, 8}, {kOut, 0}});
    tick();
    EXPECT_EQ(condition(1), 4u);
    // Bit 0 of the head pointer is the halt flag; the queue has still moved past the failed TD.
    EXPECT_EQ(board.read32(kControlEd + 8), td(2) | 1);  // halted at the next TD
    const u64 transfers = board.usb.transfers;
    tick();
    EXPECT_EQ(board.usb.transfers, transfers);
    board.write32(kControlEd + 8, td(2));  // the driver clears the halt
    // Takes the first done queue, as a driver would along with clearing the halt.
    board.soc.ohci.write(Ohci::HcInterruptStatus, 2, board.soc.intc);
    tick();
    EXPECT_EQ(board.usb.transfers, transfers + 1);
}

TEST_F(UsbEngineTest, SkippedOrEmptyEdsCarryOutNothing) {
    queue(kBulkEd, 0, {{kOut, 4}});
    // Bit 14 of the first word tells the controller to skip this ED.
    board.write32(kBulkEd, board.read32(kBulkEd) | 1u << 14);
    tick();
    EXPECT_TRUE(device->outs.empty());
    // Drops the skip bit, so now only the pointer comparison can stop the transfer.
    board.write32(kBulkEd, 1 << 7);
    board.write32(kBulkEd + 4, td(0) | 2);  // HeadP equal to TailP but for the low bits
    tick();
    EXPECT_TRUE(device->outs.empty());
    EXPECT_EQ(board.usb.busy_calls, 0u);
}

TEST_F(UsbEngineTest, BulkTransfersAndShortPackets) {
    device->in_data = Bytes(100, 0x5C);
    for (unsigned k = 0; k < 31; ++k) board.write8(buffer(0) + k, u8(k));
    queue(kBulkEd, 0, {{kOut, 31}, {kIn | kRound, 64}, {kIn | kRound, 64}, {kIn, 64}});
    tick();
    ASSERT_EQ(device->outs.size(), 1u);
    EXPECT_EQ(device->outs[0].first, 1);
    EXPECT_EQ(device->outs[0].second.size(), 31u);
    EXPECT_EQ(bytes_at(buffer(1), 64), Bytes(64, 0x5C));
    EXPECT_EQ(condition(2), 0u);  // 36 bytes, rounding allowed
    EXPECT_EQ(board.read32(td(2) + 4), buffer(2) + 36);
    EXPECT_EQ(condition(3), 9u);  // nothing at all, no rounding: data underrun, ED halted
    EXPECT_EQ(board.read32(kBulkEd + 8) & 1, 1u);
}

TEST_F(UsbEngineTest, BufferAcrossAPageBoundary) {
    device->in_data.resize(32);
    for (unsigned k = 0; k < 32; ++k) device->in_data[k] = u8(k + 1);
    // Written by hand because queue keeps each buffer in one piece, while this one lies in two
    // separate 4 KB pages.
    board.write32(td(0), kIn | kRound);
    board.write32(td(0) + 4, 0xA0120FF0);  // 16 bytes to the end of this page...
    board.write32(td(0) + 8, td(1));
    board.write32(td(0) + 12, 0xA012500F);  // ...then 16 from the start of BE's page
    board.write32(kBulkEd + 8, td(0));
    board.write32(kBulkEd + 4, td(1));
    tick();
    EXPECT_EQ(bytes_at(0xA0120FF0, 16)[15], 16);
    EXPECT_EQ(bytes_at(0xA0125000, 16)[0], 17);
    EXPECT_EQ(bytes_at(0xA0125000, 16)[15], 32);
    // The page that follows the first in memory stays untouched, so the engine jumped and did not
    // simply run on.
    EXPECT_EQ(board.read8(0xA0121000), 0);
}

TEST_F(UsbEngineTest, DoneQueueGathersUntilTheGuestTakesIt) {
    queue(kBulkEd, 0, {{kOut, 1}});
    tick();
    EXPECT_EQ(board.read32(kHcca + 0x84), td(0));
    EXPECT_EQ(board.soc.ohci.raised, 2u);  // attach, then the done queue
    queue(kBulkEd, 1, {{kOut, 1}, {kOut, 1}});
    tick();
    // The guest has not taken the first queue: the new TDs wait on HcDoneHead.
    EXPECT_EQ(board.read32(kHcca + 0x84), td(0));
    EXPECT_EQ(board.soc.ohci.done_head, td(2));
    EXPECT_EQ(board.read32(td(2) + 8), td(1));
    EXPECT_EQ(board.read32(td(1) + 8), 0u);
    board.soc.ohci.write(Ohci::HcInterruptStatus, 2, board.soc.intc);
    queue(kBulkEd, 3, {{kOut, 1}});
    tick();
    EXPECT_EQ(board.read32(kHcca + 0x84), td(3));
    // Newly finished TDs go in front of those still waiting, so the guest gets 3, 2, 1 as one
    // chain and a single interrupt.
    EXPECT_EQ(board.read32(td(3) + 8), td(2));
    EXPECT_EQ(board.soc.ohci.raised, 3u);
}

TEST_F(UsbEngineTest, AWaitingDoneQueueGoesOutOnceTakenWithNothingNewToDo) {
    queue(kBulkEd, 0, {{kOut, 1}});
    tick();
    queue(kBulkEd, 1, {{kOut, 1}});
    tick();
    EXPECT_EQ(board.soc.ohci.done_head, td(1));
    // Wipes the old entry so that the value read after the next tick must be freshly written.
    board.write32(kHcca + 0x84, 0);
    board.soc.ohci.write(Ohci::HcInterruptStatus, 2, board.soc.intc);
    EXPECT_FALSE(board.soc.intc.is_pending(pxa270::source::usb_host1));
    tick();  // nothing queued: the waiting TD is written back all the same
    EXPECT_EQ(board.read32(kHcca + 0x84), td(1));
    EXPECT_EQ(board.soc.ohci.done_head, 0u);
    EXPECT_TRUE(board.soc.intc.is_pending(pxa270::source::usb_host1));
    // The last tick only delivered the queue, so it does not count as busy.
    EXPECT_EQ(board.usb.busy_calls, 2u);
    EXPECT_EQ(board.usb.transfers, 2u);
}

TEST_F(UsbEngineTest, SeventyTdsTakeTwoTicks) {
    // Empty OUTs, six more than the 64 TDs one tick will carry out.
    std::vector<std::pair<u32, u32>> outs(70, {kOut, 0});
    queue(kControlEd, 0, outs);
    queue(kBulkEd, 100, {{kOut, 1}});
    tick();
    EXPECT_EQ(board.usb.transfers, 64u);
    // The control list used up the whole budget, so the bulk list had to wait.
    EXPECT_TRUE(device->outs.empty());
    EXPECT_EQ(board.read32(kControlEd + 8), td(64));
    tick();
    // The remaining six control TDs and the one bulk TD fit in the second tick: 64 + 6 + 1 = 71.
    EXPECT_EQ(board.usb.transfers, 71u);
    EXPECT_EQ(device->outs.size(), 1u);
}

}  // namespace
}  // namespace quillan
