// EscSignalLine: the signal wire between one output pin and the ESC on
// it, for the ESC's bootloader. The host sends on the wire through the
// output timer's burst DMA, one burst of ten bit slots a byte (start bit
// low, eight data bits least significant first, stop bit high; the
// channel active-low so a full slot is a low bit); the line decodes each
// such burst at the bootloader's rate, hands the byte to its
// EscBootloaderModel and drives the answer back onto the same pad as
// level changes at the same rate (one idle bit between bytes), then
// releases it to its pull-up. A gap of LINE_IDLE_US between the host's
// bytes drops a half-received request, as the bootloader's receive
// time-out would; any other burst on the pin (DShot frames) starts the
// motor firmware again.
//
// Kernel context: the burst callback and its scheduled pad events (in
// interrupt context, as the pad driver requires). Borrowed: nothing; the
// model is owned.
#pragma once

#include "platform/stm32/Pal.hpp"
#include "sim/board/OutputBurst.hpp"
#include "sim/devices/esc/EscBootloaderModel.hpp"

#include <cstdint>
#include <deque>
#include <string>

namespace sim {

class EscSignalLine final : public BurstObserver {
public:
    static constexpr uint32_t BAUD = 19200;
    static constexpr uint64_t LINE_IDLE_US = 20000;

    // The ESC on 0-based output out (0..7), pad line.
    EscSignalLine(uint8_t out, stm32::ioline_t line, EscBootloaderModel::Kind kind,
                  EscBootloaderModel::Fault fault);
    ~EscSignalLine();
    EscSignalLine(const EscSignalLine &) = delete;
    EscSignalLine &operator=(const EscSignalLine &) = delete;

    void burst(const OutputBurst &b) override;

    // The pad line of output out (0..7), false past the board's eight.
    static bool output_line(uint8_t out, stm32::ioline_t &line);

    uint8_t output() const { return _out; }
    const EscBootloaderModel &model() const { return _model; }
    EscBootloaderModel &model() { return _model; }
    // Host bytes decoded, and serial bursts that were no valid byte.
    uint32_t bytes_received() const { return _bytes; }
    uint32_t framing_errors() const { return _framing_errors; }
    // One line for the end of a run: the output (1-based), the counts and
    // the SHA-256 of the whole 64 KB flash and of the EEPROM as they are.
    std::string summary() const;

private:
    struct Edge {
        uint64_t at_us;
        uint8_t level; // 2: release the pad
    };
    bool serial_slot(const OutputBurst &b) const;
    bool decode(const OutputBurst &b, uint8_t &byte);
    void send(const EscBootloaderModel::Answer &a, uint64_t end_us);
    void next_edge();

    const uint8_t _out;
    const stm32::ioline_t _line;
    EscBootloaderModel _model;
    uint64_t _last_byte_end_us = 0;
    uint32_t _bytes = 0;
    uint32_t _framing_errors = 0;
    std::deque<Edge> _edges;
    uint64_t _event = 0; // the pending pad event, 0 none
    uint64_t _send_end_us = 0;
};

} // namespace sim
