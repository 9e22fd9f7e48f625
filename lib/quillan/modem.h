// The board's modem: a 16550-style UART in the first 16 bytes of the CPLD window, one 8-bit
// register every two bytes. Enough of a modem for the firmware's probe: every AT command
// line is answered "OK", the identification commands with the model string; it never dials.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "quillan/types.h"

namespace quillan {

struct Modem {
    // Registers, by offset >> 1.
    static constexpr unsigned kData = 0;  // RBR / THR, DLL with DLAB
    static constexpr unsigned kIer = 1;   // DLM with DLAB
    static constexpr unsigned kIirFcr = 2;
    static constexpr unsigned kLcr = 3;
    static constexpr unsigned kMcr = 4;
    static constexpr unsigned kLsr = 5;
    static constexpr unsigned kMsr = 6;
    static constexpr unsigned kScr = 7;
    static constexpr u32 kWindow = 16;

    static constexpr u8 kLcrDlab = 0x80;
    static constexpr u8 kIerReceive = 0x01;
    static constexpr u8 kIerTransmit = 0x02;
    static constexpr u8 kIirNone = 0x01;
    static constexpr u8 kIirTransmitEmpty = 0x02;
    static constexpr u8 kIirReceive = 0x04;
    static constexpr u8 kIirFifos = 0xC0;
    static constexpr u8 kLsrIdle = 0x60;  // transmitter and holding register empty
    static constexpr u8 kLsrDataReady = 0x01;
    static constexpr u8 kMsrLines = 0xB0;  // carrier detect, data set ready, clear to send
    static constexpr char kModel[] = "TL16C V.90";
    // A command line is at most this long; a guest that never ends its line cannot make the
    // host hold more, and longer lines are kept only up to here.
    static constexpr std::size_t kLineLimit = 4096;
    // Answers the guest never reads are dropped past this, as a real receive buffer overflows.
    static constexpr std::size_t kIncomingLimit = 65536;

    std::string line;         // the command line being typed
    std::deque<u8> incoming;  // answers waiting for the guest
    u64 lines = 0;            // command lines received
    u8 ier = 0;
    u8 lcr = 0;
    u8 mcr = 0;
    u8 scr = 0;
    u8 dll = 0;
    u8 dlm = 0;
    bool fifo_enabled = false;
    bool thre_pending = false;

    // `offset` is within the CPLD window, 0-15; anything past reads 0 and is ignored.
    u8 read(u32 offset);
    void write(u32 offset, u8 value);
    void feed(const std::string& bytes);
    // The interrupt request the board shows on GPIO 16.
    bool interrupt() const;

    // The answer to one command line, or nothing: AT lines only.
    static std::optional<std::string> answer(const std::string& command_line);

private:
    bool dlab() const { return lcr & kLcrDlab; }
    u8 interrupt_identification();
    void transmit(u8 byte);
};

}  // namespace quillan
