// SbusOutReceiver: a servo or flight controller taking the board's SBUS
// output on a USART, behind the inverter a user fits (the board has none).
// It reads the line as an SBUS receiver does, at 100000 baud with even
// parity and two stop bits: a byte sent with any other setting arrives as
// a framing error (another baud or stop bits) or a parity error (no or odd
// parity). Bytes more than IDLE_GAP_US apart start a new frame; each frame
// is kept with its first byte's time, its sixteen 11-bit values and what
// was wrong with it: the line errors above, or its layout (not 25 bytes,
// no 0x0F start or 0x00 end byte).
//
// Kernel context only; the same run gives the same frames at the same
// virtual times.
#pragma once

#include "sim/board/UsartModel.hpp"

#include <cstdint>
#include <vector>

namespace sim {

class SbusOutReceiver {
public:
    static constexpr uint32_t BAUD = 100000;
    static constexpr uint8_t FRAME_BYTES = 25;
    static constexpr uint8_t NUM_VALUES = 16;
    static constexpr uint32_t IDLE_GAP_US = 1000;

    struct Frame {
        uint64_t at_us;
        uint16_t values[NUM_VALUES];
        uint8_t flags; // byte 23: bit 2 frame lost, bit 3 failsafe
        bool framing_error;
        bool parity_error;
        bool layout_error;
        uint8_t length;
    };

    // Listens to usart's TX (borrowed; null: bytes come by on_bytes).
    explicit SbusOutReceiver(UsartModel *usart);
    ~SbusOutReceiver();
    SbusOutReceiver(const SbusOutReceiver &) = delete;
    SbusOutReceiver &operator=(const SbusOutReceiver &) = delete;

    // Bytes that left the board's TX pin at now_us, sent with line.
    void on_bytes(const uint8_t *data, size_t n, uint64_t now_us, const UsartModel::Line &line);
    // Ends the frame being received (the run is over).
    void flush();

    const std::vector<Frame> &frames() const { return _frames; }

    // The sixteen values of a 25-byte frame: 11 bits each, least
    // significant bit first from byte 1. False unless it starts with 0x0F
    // and ends with 0x00.
    static bool decode(const uint8_t *frame, size_t n, uint16_t values[NUM_VALUES], uint8_t &flags);

private:
    void finish();

    UsartModel *_usart;
    std::vector<Frame> _frames;
    std::vector<uint8_t> _bytes;
    uint64_t _start_us = 0;
    uint64_t _last_us = 0;
    bool _framing = false;
    bool _parity = false;
};

} // namespace sim
