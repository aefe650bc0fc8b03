#pragma once
// HK_RCInputDecoder: the board's RC input driver (ChibiOS::RCInput) sees
// the RC protocol front end, HK::RC(), through this adapter of its Decoder
// interface. The vehicle installs it on the board before the board
// configuration starts the driver. Calls come from the rcin thread (init
// from the main thread at start-up). The board's capture pairs each low
// level with the following high; the adapter hands the decoders each high
// with the following low, as they expect.

#include "board_port/RCInput.hpp"

class HK_RCInputDecoder : public ChibiOS::RCInput::Decoder {
public:
    void init() override;
    void process_pulse(uint32_t width_s0, uint32_t width_s1) override;
    bool new_input() override;
    uint8_t num_channels() override;
    void read(uint16_t *values, uint8_t n) override;
    int16_t get_RSSI() override;
    int16_t get_rx_link_quality() override;
    const char *protocol_name() override;
    bool locked_from_serial() override;
    void start_bind() override;

private:
    uint32_t _last_high_us = 0; // the board's last high level, µs
};
