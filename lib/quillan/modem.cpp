/*
 * Bytes the guest writes to the data register gather in `line` until a carriage return or line
 * feed; answer() then picks a reply, which feed() queues in `incoming` for later data reads to
 * take one byte at a time. The interrupt request is worked out afresh from `ier`, `incoming` and
 * `thre_pending`, so no step has to raise or lower it. While DLAB is set in the line control
 * register, the first two registers reach the divisor latch instead, so the guest must clear it
 * before it exchanges data.
 */
#include "quillan/modem.h"

#include <algorithm>
#include <cctype>

namespace quillan {

namespace {

// The line as text: bytes that are not valid UTF-8 become U+FFFD, so only ASCII letters
// and a model string can match.
std::string decode_utf8(const std::string& bytes) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string text;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        // Bounds for the second byte only: they shut out overlong forms (E0, F0), surrogates (ED)
        // and code points above U+10FFFF (F4).
        unsigned char low = 0x80, high = 0xBF;
        if (lead < 0x80) length = 1;
        else if (lead >= 0xC2 && lead <= 0xDF) length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        if (length == 0) {
            text += kReplacement;
            ++i;
            continue;
        }
        // Stops at the first byte that does not fit and leaves it for the next round: E2 82 41
        // gives one replacement, then "A".
        std::size_t taken = 1;
        for (; taken < length && i + taken < bytes.size(); ++taken) {
            const auto next = static_cast<unsigned char>(bytes[i + taken]);
            const unsigned char lo = taken == 1 ? low : 0x80;
            const unsigned char hi = taken == 1 ? high : 0xBF;
            if (next < lo || next > hi) break;
        }
        if (taken == length) {
            text.append(bytes, i, length);
        } else {
            text += kReplacement;  // one replacement for the whole broken sequence
        }
        i += taken;
    }
    return text;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::string> Modem::answer(const std::string& command_line) {
    std::string text = decode_utf8(command_line);
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // For a line of nothing but blanks, `first` is the end and `last` the beginning, hence the
    // comparison before the range is used.
    const auto first = std::find_if_not(text.begin(), text.end(), is_space);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), is_space).base();
    text = first < last ? std::string(first, last) : std::string();
    if (text.size() < 2 || text.compare(0, 2, "AT") != 0) return std::nullopt;
    // Matched anywhere in the line, so "ate0i3" gets the model string as "ATI3" does.
    if (text.find("I3") != std::string::npos || text.find("I0") != std::string::npos) return std::string(kModel);
    return std::string("OK");
}

u8 Modem::read(u32 offset) {
    if (offset >= kWindow) return 0;
    switch (offset >> 1) {
    case kData:
        if (dlab()) return dll;
        if (incoming.empty()) return 0;
        {
            const u8 byte = incoming.front();
            incoming.pop_front();
            return byte;
        }
    case kIer: return dlab() ? dlm : ier;
    case kIirFcr: return interrupt_identification();
    case kLcr: return lcr;
    case kMcr: return mcr;
    case kLsr: return incoming.empty() ? kLsrIdle : kLsrIdle | kLsrDataReady;
    case kMsr: return kMsrLines;
    default: return scr;  // kScr
    }
}

// Received data outranks a transmitter-empty event, which a read of this register reports
// once and so clears.
u8 Modem::interrupt_identification() {
    // With the FIFOs on, waiting data reads as 0xC4 and no event as 0xC1. An outranked transmitter
    // event stays pending for a later read.
    u8 id = kIirNone;
    if ((ier & kIerReceive) && !incoming.empty()) {
        id = kIirReceive;
    } else if ((ier & kIerTransmit) && thre_pending) {
        id = kIirTransmitEmpty;
        thre_pending = false;
    }
    return fifo_enabled ? id | kIirFifos : id;
}

void Modem::write(u32 offset, u8 value) {
    if (offset >= kWindow) return;
    switch (offset >> 1) {
    case kData:
        if (dlab()) {
            dll = value;
        } else {
            transmit(value);
        }
        break;
    case kIer:
        if (dlab()) {
            dlm = value;
        } else {
            // The transmitter is already empty when its interrupt is switched on, so a guest that
            // waits for the interrupt before sending its first byte gets one.
            if ((value & kIerTransmit) && !(ier & kIerTransmit)) thre_pending = true;
            ier = value;
        }
        break;
    case kIirFcr: fifo_enabled = value & 1; break;
    case kLcr: lcr = value; break;
    case kMcr: mcr = value; break;
    case kScr: scr = value; break;
    default: break;  // line and modem status are read-only
    }
}

// The transmitter is empty again at once; a carriage return or line feed ends the line.
void Modem::transmit(u8 byte) {
    thre_pending = true;
    if (byte != '\r' && byte != '\n') {
        if (line.size() < kLineLimit) line.push_back(static_cast<char>(byte));
        return;
    }
    // The line feed of a CR LF pair finds the line empty and ends here, so "AT\r\n" is answered
    // and counted once.
    if (line.empty()) return;
    const std::string command_line = std::move(line);
    line.clear();
    ++lines;
    const auto reply = answer(command_line);
    if (!reply) return;
    const std::string bytes = "\r\n" + *reply + "\r\n";
    // A reply is queued whole or not at all; feed() itself sets no bound.
    if (incoming.size() + bytes.size() <= kIncomingLimit) feed(bytes);
}

void Modem::feed(const std::string& bytes) { incoming.insert(incoming.end(), bytes.begin(), bytes.end()); }

bool Modem::interrupt() const {
    return ((ier & kIerReceive) && !incoming.empty()) || ((ier & kIerTransmit) && thre_pending);
}

}  // namespace quillan
