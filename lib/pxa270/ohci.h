#pragma once

#include <array>
#include <map>

#include "pxa270/intc.h"
#include "pxa270/types.h"

namespace pxa270 {

// The USB host controller's registers (OHCI 1.0, two root-hub ports) and its root hub. The
// board's schedule engine walks the guest's descriptors and updates these registers; the
// root hub has no timing: a port reset completes within the write.
struct Ohci {
    static constexpr u32 HcRevision = 0x00;
    static constexpr u32 HcControl = 0x04;
    static constexpr u32 HcCommandStatus = 0x08;
    static constexpr u32 HcInterruptStatus = 0x0C;
    static constexpr u32 HcInterruptEnable = 0x10;
    static constexpr u32 HcInterruptDisable = 0x14;
    static constexpr u32 HcHCCA = 0x18;
    static constexpr u32 HcPeriodCurrentED = 0x1C;
    static constexpr u32 HcControlHeadED = 0x20;
    static constexpr u32 HcControlCurrentED = 0x24;
    static constexpr u32 HcBulkHeadED = 0x28;
    static constexpr u32 HcBulkCurrentED = 0x2C;
    static constexpr u32 HcDoneHead = 0x30;
    static constexpr u32 HcFmInterval = 0x34;
    static constexpr u32 HcFmRemaining = 0x38;
    static constexpr u32 HcFmNumber = 0x3C;
    static constexpr u32 HcPeriodicStart = 0x40;
    static constexpr u32 HcLSThreshold = 0x44;
    static constexpr u32 HcRhDescriptorA = 0x48;
    static constexpr u32 HcRhDescriptorB = 0x4C;
    static constexpr u32 HcRhStatus = 0x50;
    static constexpr u32 HcRhPortStatus1 = 0x54;
    static constexpr u32 HcRhPortStatus2 = 0x58;
    static constexpr u32 UHCHR = 0x64;
    static constexpr u32 UHCHIE = 0x68;
    static constexpr u32 UHCHIT = 0x6C;

    static constexpr u32 revision = 0x00000010;
    static constexpr u32 descriptor_a = 0x00000102;  // two ports, power switched per port

    // HcControl
    static constexpr u32 CONTROL_LIST_ENABLE = 1u << 4;
    static constexpr u32 BULK_LIST_ENABLE = 1u << 5;
    static constexpr u32 FUNCTIONAL_STATE = 3u << 6;
    static constexpr u32 OPERATIONAL = 2u << 6;
    // HcCommandStatus
    static constexpr u32 HOST_CONTROLLER_RESET = 1u << 0;
    static constexpr u32 CONTROL_LIST_FILLED = 1u << 1;
    static constexpr u32 BULK_LIST_FILLED = 1u << 2;
    // HcInterruptStatus and HcInterruptEnable
    static constexpr u32 WRITEBACK_DONE_HEAD = 1u << 1;
    static constexpr u32 START_OF_FRAME = 1u << 2;
    static constexpr u32 FRAME_NUMBER_OVERFLOW = 1u << 5;
    static constexpr u32 ROOT_HUB_STATUS_CHANGE = 1u << 6;
    static constexpr u32 MASTER_INTERRUPT_ENABLE = 1u << 31;
    // HcRhStatus writes
    static constexpr u32 CLEAR_GLOBAL_POWER = 1u << 0;
    static constexpr u32 SET_GLOBAL_POWER = 1u << 16;
    // Port status bits
    static constexpr u32 PORT_CONNECTED = 1u << 0;  // write: clear port enable
    static constexpr u32 PORT_ENABLED = 1u << 1;    // write: set port enable
    static constexpr u32 PORT_SUSPENDED = 1u << 2;  // write: set suspend
    static constexpr u32 PORT_CLEAR_SUSPEND = 1u << 3;
    static constexpr u32 PORT_RESET = 1u << 4;
    static constexpr u32 PORT_POWER = 1u << 8;
    static constexpr u32 PORT_CLEAR_POWER = 1u << 9;
    static constexpr u32 PORT_CHANGE_BITS = 0x1Fu << 16;
    static constexpr u32 PORT_CONNECT_CHANGE = 1u << 16;
    static constexpr u32 PORT_RESET_CHANGE = 1u << 20;
    // UHCHR: a reset of the serial bus interface finishes at once unless the controller is
    // held in reset.
    static constexpr u32 UHCHR_RESET_BITS = 3u;
    static constexpr u32 UHCHR_BUS_RESET_ONLY = 1u;

    static constexpr unsigned port_count = 2;

    std::array<u32, port_count> port_status{};
    std::map<u32, u32> outside;  // registers outside the table: last value written
    u64 raised = 0;
    u64 raised_masked = 0;
    u64 acknowledged = 0;

    u32 control = 0;
    u32 command_status = 0;
    u32 interrupt_status = 0;
    u32 interrupt_enable = 0;
    u32 hcca = 0;
    u32 period_current_ed = 0;
    u32 control_head_ed = 0;
    u32 control_current_ed = 0;
    u32 bulk_head_ed = 0;
    u32 bulk_current_ed = 0;
    u32 done_head = 0;
    u32 fm_interval = 0x00002EDF;
    u32 fm_number = 0;
    u32 periodic_start = 0;
    u32 ls_threshold = 0x00000628;
    u32 rh_status = 0;
    u32 uhchr = 0x00000062;
    u32 uhchie = 0;
    u32 uhchit = 0;

    u32 read(u32 offset);
    void write(u32 offset, u32 value, Intc& intc);

    bool operational() const { return (control & FUNCTIONAL_STATE) == OPERATIONAL; }
    // Sets interrupt status bits for an event the model raised, counting it (and whether the
    // guest had source 3 masked at the time).
    void raise(u32 status_bits, Intc& intc);
    // Source 3: master enable set and an enabled status bit set.
    void refresh_interrupt(Intc& intc) const;
    // Start-up: a newly connected device on `port` (0 or 1).
    void attach(unsigned port, Intc& intc);

private:
    void write_command_status(u32 value, Intc& intc);
    void write_rh_status(u32 value);
    void write_port(unsigned port, u32 value, Intc& intc);
};

}  // namespace pxa270
