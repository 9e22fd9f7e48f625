/*
 * Holds the register state of the USB host controller and turns guest accesses into changes of
 * that state. Reads mostly return stored fields, while writes that act as commands go on to the
 * helpers for command status, root-hub power and ports. Events enter through raise, which sets
 * bits in interrupt_status. The interrupt line is then worked out afresh from interrupt_status and
 * interrupt_enable, so code that changes either one has to call refresh_interrupt afterwards.
 */
#include "pxa270/ohci.h"

namespace pxa270 {

u32 Ohci::read(u32 offset) {
    switch (offset) {
    case HcRevision: return revision;
    case HcControl: return control;
    case HcCommandStatus: return command_status;
    case HcInterruptStatus: return interrupt_status;
    case HcInterruptEnable:
    case HcInterruptDisable: return interrupt_enable;
    case HcHCCA: return hcca;
    case HcPeriodCurrentED: return period_current_ed;
    case HcControlHeadED: return control_head_ed;
    case HcControlCurrentED: return control_current_ed;
    case HcBulkHeadED: return bulk_head_ed;
    case HcBulkCurrentED: return bulk_current_ed;
    case HcDoneHead: return done_head;
    case HcFmInterval: return fm_interval;
    // No frame countdown is kept: the guest reads the low 14 bits of the interval, 0x2EDF at
    // start-up.
    case HcFmRemaining: return fm_interval & 0x3FFF;
    case HcFmNumber: return fm_number;
    case HcPeriodicStart: return periodic_start;
    case HcLSThreshold: return ls_threshold;
    case HcRhDescriptorA: return descriptor_a;
    case HcRhDescriptorB: return 0;
    case HcRhStatus: return rh_status;
    case HcRhPortStatus1: return port_status[0];
    case HcRhPortStatus2: return port_status[1];
    case UHCHR: return uhchr;
    case UHCHIE: return uhchie;
    case UHCHIT: return uhchit;
    // emplace leaves an existing entry alone, so a read never overwrites the last written value
    // recorded for that offset.
    default: outside.emplace(offset, 0); return 0;
    }
}

void Ohci::write(u32 offset, u32 value, Intc& intc) {
    switch (offset) {
    case HcControl: control = value; break;
    case HcCommandStatus: write_command_status(value, intc); break;
    case HcInterruptStatus:
        // Writing ones clears: with 0x42 pending, a write of 0x02 leaves 0x40.
        interrupt_status &= ~value;
        ++acknowledged;
        refresh_interrupt(intc);
        break;
    case HcInterruptEnable:
        interrupt_enable |= value;
        refresh_interrupt(intc);
        break;
    case HcInterruptDisable:
        interrupt_enable &= ~value;
        refresh_interrupt(intc);
        break;
    case HcHCCA: hcca = value & ~0xFFu; break;
    case HcPeriodCurrentED: period_current_ed = value; break;
    case HcControlHeadED: control_head_ed = value; break;
    case HcControlCurrentED: control_current_ed = value; break;
    case HcBulkHeadED: bulk_head_ed = value; break;
    case HcBulkCurrentED: bulk_current_ed = value; break;
    case HcDoneHead: done_head = value; break;
    case HcFmInterval: fm_interval = value; break;
    case HcFmNumber: fm_number = value; break;
    case HcPeriodicStart: periodic_start = value; break;
    case HcLSThreshold: ls_threshold = value; break;
    case HcRhDescriptorA:
    case HcRhDescriptorB: break;
    case HcRhStatus: write_rh_status(value); break;
    case HcRhPortStatus1: write_port(0, value, intc); break;
    case HcRhPortStatus2: write_port(1, value, intc); break;
    // With low bits 01 both reset bits are dropped, so 0x61 is stored as 0x60 and a guest polling
    // for the end of the reset sees it at once; 0x63 is stored unchanged.
    case UHCHR: uhchr = (value & UHCHR_RESET_BITS) == UHCHR_BUS_RESET_ONLY ? value & ~UHCHR_RESET_BITS : value; break;
    case UHCHIE: uhchie = value; break;
    case UHCHIT: uhchit = value; break;
    default: outside[offset] = value; break;  // HcRevision, HcFmRemaining and the unknown
    }
}

void Ohci::write_command_status(u32 value, Intc& intc) {
    // Clearing control also makes operational() false; the list heads and port states survive.
    if (value & HOST_CONTROLLER_RESET) {
        control = 0;
        interrupt_status = 0;
        interrupt_enable = 0;
        done_head = 0;
    }
    command_status = value & ~(HOST_CONTROLLER_RESET | CONTROL_LIST_FILLED);
    refresh_interrupt(intc);
}

void Ohci::write_rh_status(u32 value) {
    if (value & SET_GLOBAL_POWER) {
        for (u32& port : port_status) port |= PORT_POWER;
    }
    // Tested second, so clearing wins when a write carries both power bits.
    if (value & CLEAR_GLOBAL_POWER) {
        for (u32& port : port_status) port &= ~PORT_POWER;
    }
}

// The bits of a port write are commands, not new values, so the result is built from the old
// status. Change bits written as one are cleared first, and enabling or resetting needs a
// connected device.
void Ohci::write_port(unsigned port, u32 value, Intc& intc) {
    const u32 old = port_status[port];
    u32 status = old & ~(value & PORT_CHANGE_BITS);
    if ((value & PORT_ENABLED) && (old & PORT_CONNECTED)) status |= PORT_ENABLED;
    if (value & PORT_CONNECTED) status &= ~PORT_ENABLED;
    if (value & PORT_CLEAR_SUSPEND) {
        status &= ~PORT_SUSPENDED;
    } else if (value & PORT_SUSPENDED) {
        status |= PORT_SUSPENDED;
    }
    if ((value & PORT_RESET) && (old & PORT_CONNECTED)) {
        // The reset completes here: a port at 0x101 written with 0x10 becomes 0x100103, enabled
        // and with the reset change flagged.
        port_status[port] = (status | PORT_ENABLED | PORT_RESET_CHANGE) & ~PORT_RESET;
        raise(ROOT_HUB_STATUS_CHANGE, intc);
        return;
    }
    if (value & (PORT_POWER | PORT_CLEAR_POWER)) {
        if (value & PORT_CLEAR_POWER) status &= ~PORT_POWER;
        else status |= PORT_POWER;
    }
    port_status[port] = status;
    refresh_interrupt(intc);
}

void Ohci::raise(u32 status_bits, Intc& intc) {
    ++raised;
    if (!(intc.icmr & (1u << source::usb_host1))) ++raised_masked;
    interrupt_status |= status_bits;
    refresh_interrupt(intc);
}

void Ohci::refresh_interrupt(Intc& intc) const {
    // The line is a level: it drops once the last enabled status bit is acknowledged or disabled,
    // or the master enable goes.
    const bool active = (interrupt_enable & MASTER_INTERRUPT_ENABLE) && (interrupt_status & interrupt_enable) != 0;
    intc.set_source(source::usb_host1, active);
}

void Ohci::attach(unsigned port, Intc& intc) {
    // A port that is already connected raises no second connect event.
    if (port_status[port] & PORT_CONNECTED) return;
    port_status[port] |= PORT_CONNECTED | PORT_CONNECT_CHANGE;
    raise(ROOT_HUB_STATUS_CHANGE, intc);
}

}  // namespace pxa270
