// The DMA engine: moves what the SoC's DMA channels describe through the board's own bus, so a
// channel can copy between any two memories or devices and every write lands exactly as the
// processor's would (compiled code compares each word with the one it was compiled from, so
// code that DMA replaces is never run stale).
#include <algorithm>
#include <optional>

#include "quillan/quillan.h"

namespace quillan {

namespace {

using pxa270::Ac97;
using pxa270::Dma;
using pxa270::Mmc;

}  // namespace

bool Quillan::service_dma_channel(unsigned n) {
    Dma& dma = soc.dma;
    Dma::Channel& channel = dma.channels[n];
    const bool no_fetch = channel.dcsr & Dma::DCSR_NODESCFETCH;
    if (!no_fetch && (channel.dcmd & Dma::DCMD_LENGTH) == 0) {
        const u32 at = channel.ddadr & ~0xFu;
        channel.ddadr = read32(at);
        channel.dsadr = read32(at + 4);
        channel.dtadr = read32(at + 8);
        channel.dcmd = read32(at + 12);
    }

    const u32 old_length = channel.dcmd & Dma::DCMD_LENGTH;
    u32 length = old_length;
    const u32 unit = Dma::unit_bytes(channel.dcmd);
    const bool increment_source = channel.dcmd & Dma::DCMD_INCSRCADDR;
    const bool increment_target = channel.dcmd & Dma::DCMD_INCTRGADDR;

    // The codec takes sound no faster than it plays it.
    if (!increment_target && channel.dtadr == Ac97::PCDR_ADDRESS) {
        Ac97& ac97 = soc.ac97;
        const u64 allowed = std::min<u64>(length / unit, ac97.owed);
        ac97.owed -= allowed;
        if (allowed == 0) return false;
        length = std::min<u32>(length, u32(allowed) * unit);
    }

    // A channel that the MMC controller's FIFO request drives moves at most one FIFO's worth
    // per step, and only while the controller asks: a read's channel is started before its
    // command is sent and must not take bytes the card has not yet produced.
    const Mmc& mmc = soc.mmc;
    const bool paced_rx = (channel.dcmd & Dma::DCMD_FLOWSRC) && dma.maps(Mmc::RX_REQUEST, n);
    const bool paced_tx = (channel.dcmd & Dma::DCMD_FLOWTRG) && dma.maps(Mmc::TX_REQUEST, n);
    const bool paced = paced_rx || paced_tx;
    const auto requested = [&] { return paced_rx ? mmc.rx_dma_request() : mmc.tx_dma_request(); };
    if (paced) {
        if (!requested()) return false;
        length = std::min(length, Mmc::FIFO_BYTES);
    }

    u32 source = channel.dsadr;
    u32 target = channel.dtadr;
    u32 moved = 0;
    for (; length - moved >= unit; moved += unit) {
        if (paced && !requested()) break;
        switch (unit) {
        case 1: write8(target, read8(source)); break;
        case 2: write16(target, read16(source)); break;
        default: write32(target, read32(source)); break;
        }
        if (increment_source) source += unit;
        if (increment_target) target += unit;
    }
    channel.dsadr = source;
    channel.dtadr = target;
    channel.dcmd = (channel.dcmd & ~Dma::DCMD_LENGTH) | (old_length - moved);
    if (moved < old_length) return true;

    // The descriptor is done.
    const bool stops = no_fetch || (channel.ddadr & Dma::DDADR_STOP);
    if (channel.dcmd & Dma::DCMD_ENDIRQEN) channel.dcsr |= Dma::DCSR_ENDINTR;
    if (channel.dcmd & Dma::DCMD_STARTIRQEN) channel.dcsr |= Dma::DCSR_STARTINTR;
    if (stops) channel.dcsr = (channel.dcsr & ~Dma::DCSR_RUN) | Dma::DCSR_STOPSTATE;
    dma.refresh_interrupt(soc.intc);
    return true;
}

// Serves the runnable channels in order of number, at most one step per cycle ticked. A
// channel held back by the codec's pace is passed over for the rest of the tick, so that
// sound waiting on the codec never holds up a transfer on a higher-numbered channel.
void Quillan::service_dma(u32 cycles) {
    if (!soc.dma.started) return;
    u32 passed_over = 0;
    for (u32 calls = 0; calls < cycles; ++calls) {
        const std::optional<unsigned> channel = soc.dma.next_runnable(passed_over);
        if (!channel) {
            if (passed_over == 0) soc.dma.started = false;  // every channel has stopped
            return;
        }
        if (!service_dma_channel(*channel)) passed_over |= 1u << *channel;
    }
}

}  // namespace quillan
