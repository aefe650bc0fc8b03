// Test double: an ESC on the other end of the bit-banged serial port: it listens on one
// output pin, decodes each 10-slot burst as a byte (start bit low, data
// least significant first, stop bit high, the line low while the
// active-low channel is active), and after a set number of bytes answers
// with its reply: edges on the same pin at its own baud rate, starting
// reply_delay_us after the last byte ended.
#pragma once

#include "sim/board/OutputBurst.hpp"
#include "tests/support/OutputPadModel.hpp"

#include <cstdint>
#include <vector>

namespace board_test {

class HalfDuplexEsc final : public sim::BurstObserver {
public:
    // Listens on output out, whose pad is line; pads is borrowed.
    HalfDuplexEsc(OutputPadModel &pads, uint8_t out, uint16_t line, uint32_t baud)
        : _pads(pads), _out(out), _line(line), _baud(baud)
    {
    }

    // After after_bytes bytes, send reply.
    void set_reply(uint32_t after_bytes, const std::vector<uint8_t> &reply,
                   uint32_t reply_delay_us = 500)
    {
        _reply_after = after_bytes;
        _reply = reply;
        _reply_delay_us = reply_delay_us;
    }

    void burst(const sim::OutputBurst &b) override;

    // Bytes received, and bursts that were no valid byte.
    const std::vector<uint8_t> &received() const { return _rx; }
    uint32_t framing_errors() const { return _errors; }
    // Bit time of the last byte received, in µs.
    double last_bit_us() const { return _last_bit_us; }

private:
    void send_reply(uint64_t at_us);

    OutputPadModel &_pads;
    uint8_t _out;
    uint16_t _line;
    uint32_t _baud;
    uint32_t _reply_after = 0;
    std::vector<uint8_t> _reply;
    uint32_t _reply_delay_us = 500;
    std::vector<uint8_t> _rx;
    uint32_t _errors = 0;
    double _last_bit_us = 0.0;
};

} // namespace board_test
