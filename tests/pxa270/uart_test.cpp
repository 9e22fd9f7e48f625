/*
 * Exercises the UART model through its register reads and writes, each of which is handed the
 * interrupt controller so that the model can raise or drop its source there. Results are checked
 * on two sides: the port's own state, such as the queues, latches and counters, and the pending
 * bit in the controller. The fixture builds a new port and controller per test, so what an offset
 * means depends on the line control writes made earlier in the same test.
 */
#include "pxa270/uart.h"

#include <gtest/gtest.h>

#include <vector>

namespace pxa270 {
namespace {

struct UartFixture : ::testing::Test {
    Intc intc;
    Uart port{source::ffuart};

    bool source_pending() const { return intc.is_pending(source::ffuart); }
};

TEST_F(UartFixture, DivisorLatchHidesTransmitAndInterruptEnable) {
    // 0x83 is 0x03 with the divisor latch bit 0x80 set. While that bit is set, the two offsets
    // below reach dll and dlh, so 0x41 must not be sent and 0x02 must not enable an interrupt.
    port.write(Uart::LCR, 0x83, intc);
    port.write(Uart::RBR_THR_DLL, 0x41, intc);
    port.write(Uart::IER_DLH, 0x02, intc);
    EXPECT_TRUE(port.tx.empty());
    EXPECT_EQ(port.sent, 0u);
    EXPECT_EQ(port.dll, 0x41u);
    EXPECT_EQ(port.dlh, 0x02u);
    EXPECT_EQ(port.ier, 0u);
    EXPECT_EQ(port.read(Uart::RBR_THR_DLL, intc), 0x41u);
    EXPECT_EQ(port.read(Uart::IER_DLH, intc), 0x02u);

    port.write(Uart::LCR, 0x03, intc);
    port.write(Uart::RBR_THR_DLL, 0x41, intc);
    EXPECT_EQ(port.tx, std::vector<u8>{0x41});
    EXPECT_EQ(port.sent, 1u);
    // With the latch bit clear this offset reads the interrupt enables again, still 0 because the
    // 0x02 went to dlh.
    EXPECT_EQ(port.read(Uart::IER_DLH, intc), 0u);
}

TEST_F(UartFixture, TransmitKeepsTheLowByteUntilTaken) {
    port.write(Uart::RBR_THR_DLL, 0x1234, intc);
    port.write(Uart::RBR_THR_DLL, 'k', intc);
    EXPECT_EQ(port.take_output(), (std::vector<u8>{0x34, 'k'}));
    EXPECT_TRUE(port.tx.empty());
    EXPECT_TRUE(port.take_output().empty());
    // sent is a running total: take_output empties tx but leaves the count, here 2.
    EXPECT_EQ(port.sent, 2u);
}

TEST_F(UartFixture, FirstTransmissionIsOnlyTheFirstThrWrite) {
    EXPECT_FALSE(port.starts_first_transmission(Uart::LCR));
    port.write(Uart::LCR, Uart::LCR_DLAB, intc);
    EXPECT_FALSE(port.starts_first_transmission(Uart::RBR_THR_DLL));
    port.write(Uart::LCR, 0, intc);
    // The question is asked before the write it concerns. It holds for the transmit offset while
    // the latch bit is clear and nothing has been sent yet.
    EXPECT_TRUE(port.starts_first_transmission(Uart::RBR_THR_DLL));
    port.write(Uart::RBR_THR_DLL, 'x', intc);
    EXPECT_FALSE(port.starts_first_transmission(Uart::RBR_THR_DLL));
}

TEST_F(UartFixture, ReceiveQueueDrainsInOrderWithLineStatus) {
    port.push_input("ab", intc);
    EXPECT_EQ(port.read(Uart::FOR, intc), 2u);
    std::vector<u32> status;
    std::vector<u32> data;
    for (int i = 0; i < 3; ++i) {
        status.push_back(port.read(Uart::LSR, intc));
        data.push_back(port.read(Uart::RBR_THR_DLL, intc));
    }
    // 0x61 is the constant 0x60 (transmitter empty) plus 0x01 while a byte waits. Reading the
    // status takes nothing from the queue; reading the data does, and an empty queue gives 0.
    EXPECT_EQ(status, (std::vector<u32>{0x61, 0x61, 0x60}));
    EXPECT_EQ(data, (std::vector<u32>{0x61, 0x62, 0}));
    EXPECT_EQ(port.read(Uart::FOR, intc), 0u);
}

// One row of the table. In ier, 0x01 enables receive, 0x02 transmit and 0x40 the unit itself;
// without 0x40 iir still names a cause but the source stays quiet.
struct InterruptCase {
    const char* name;
    u32 fcr;
    u32 ier;
    unsigned queued;
    // 0x01 means no cause, 0x02 transmit and 0x04 receive, which wins when both apply. Enabled
    // FIFOs add 0xC0, so 0xC2 is a transmit cause with FIFOs on.
    u32 iir;
    bool pending;
};

class UartInterruptTable : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(UartInterruptTable, IdentificationAndSource) {
    const InterruptCase& c = GetParam();
    Intc intc;
    Uart port{source::btuart};
    port.write(Uart::IIR_FCR, c.fcr, intc);
    port.write(Uart::IER_DLH, c.ier, intc);
    for (unsigned i = 0; i < c.queued; ++i) port.push_input(u8('0' + i), intc);
    EXPECT_EQ(port.read(Uart::IIR_FCR, intc), c.iir);
    // Checked after the identification read on purpose: in the 0x42 rows the request must survive
    // that read.
    EXPECT_EQ(intc.is_pending(source::btuart), c.pending);
    EXPECT_EQ(intc.pending[0] & ~(1u << source::btuart), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, UartInterruptTable,
                         ::testing::Values(InterruptCase{"idle", 0, 0, 0, 0x01, false},
                                           InterruptCase{"receive_enabled_empty", 0, 0x41, 0, 0x01, false},
                                           InterruptCase{"receive_enabled_data", 0, 0x41, 1, 0x04, true},
                                           InterruptCase{"receive_data_without_unit_enable", 0, 0x01, 1, 0x04, false},
                                           InterruptCase{"transmit_without_unit_enable", 0, 0x02, 0, 0x02, false},
                                           InterruptCase{"transmit_always_empty", 0, 0x42, 0, 0x02, true},
                                           InterruptCase{"receive_before_transmit", 0, 0x43, 2, 0x04, true},
                                           InterruptCase{"fifos_on", 0x01, 0x42, 0, 0xC2, true},
                                           InterruptCase{"data_without_receive_enable", 0x01, 0x40, 3, 0xC1, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(UartFixture, ReceiveInterruptFollowsTheQueue) {
    port.write(Uart::IER_DLH, 0x41, intc);
    EXPECT_FALSE(source_pending());
    port.push_input(u8{'z'}, intc);
    EXPECT_TRUE(source_pending());
    // Taking the last byte drops the request by itself; there is no separate acknowledge.
    EXPECT_EQ(port.read(Uart::RBR_THR_DLL, intc), u32{'z'});
    EXPECT_FALSE(source_pending());
}

TEST_F(UartFixture, FifoResetEmptiesTheReceiveQueue) {
    port.write(Uart::IER_DLH, 0x41, intc);
    port.push_input("hello", intc);
    // 0x07 is the enable bit 0x01 plus both reset bits, so the queue is emptied and its request
    // dropped while 0xC0 stays in the identification.
    port.write(Uart::IIR_FCR, 0x07, intc);
    EXPECT_TRUE(port.rx.empty());
    EXPECT_FALSE(source_pending());
    EXPECT_EQ(port.read(Uart::IIR_FCR, intc) & 0xC0, 0xC0u);
    port.push_input("x", intc);
    port.write(Uart::IIR_FCR, 0x01, intc);  // no reset bit: the byte stays
    EXPECT_EQ(port.rx.size(), 1u);
}

TEST_F(UartFixture, PlainRegistersAndFixedStatus) {
    struct Case {
        u32 offset;
        u32 value;
        u32 read;
    };
    // Rows give offset, value written and value read back. Line and modem status ignore the write,
    // and offsets without a register read 0.
    for (const Case c : {Case{Uart::LCR, 0x1B, 0x1B}, Case{Uart::MCR, 0x0B, 0x0B}, Case{Uart::SPR, 0x5A, 0x5A},
                         Case{Uart::ISR, 0x03, 0x03}, Case{Uart::LSR, 0xFF, 0x60}, Case{Uart::MSR, 0x00, 0xB0},
                         Case{Uart::FOR, 0x10, 0}, Case{0x28, 0x77, 0}, Case{0x1000, 0x77, 0}}) {
        Intc fresh_intc;
        Uart fresh{source::stuart};
        fresh.write(c.offset, c.value, fresh_intc);
        EXPECT_EQ(fresh.read(c.offset, fresh_intc), c.read) << std::hex << c.offset;
        // Accesses are counted even at offsets that hold nothing, such as 0x1000.
        EXPECT_EQ(fresh.reads, 1u);
        EXPECT_EQ(fresh.writes, 1u);
        EXPECT_TRUE(fresh.tx.empty());
    }
}

}  // namespace
}  // namespace pxa270
