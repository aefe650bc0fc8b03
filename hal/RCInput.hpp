#pragma once
// HK_HAL::RCInput: the pilot's radio receiver as decoded channel values.
// The board's driver decodes pulses or serial frames on its rcin thread;
// the RC layer reads the channels from the main thread.

#include <cstdint>

namespace HK_HAL {

class RCInput {
public:
    virtual ~RCInput() = default;

    virtual void init() = 0;
    // Default: nothing.
    virtual void teardown() {}
    // True once per new frame of channel values.
    virtual bool new_input() = 0;
    virtual uint8_t num_channels() = 0;
    // Channel value in µs (channels from 0).
    virtual uint16_t read(uint8_t ch) = 0;
    // Copies up to len channel values; returns the count copied.
    virtual uint8_t read(uint16_t *periods, uint8_t len) = 0;
    // Signal strength 0-255, -1 when unknown.
    virtual int16_t get_rssi() = 0;
    // Link quality 0-100 %, -1 when unknown.
    virtual int16_t get_rx_link_quality() = 0;
    // Name of the protocol being decoded, or null.
    virtual const char *protocol() const = 0;
    // Starts receiver binding in the given DSM mode; true when started.
    virtual bool rc_bind(int dsm_mode) = 0;
    // Enables or disables the pulse input.
    virtual void pulse_input_enable(bool enable) = 0;
};

} // namespace HK_HAL
