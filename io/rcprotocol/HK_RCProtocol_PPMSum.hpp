#pragma once
// HK_RCProtocol_PPMSum: PPM sum on the RC input pin. Each channel is one
// high+low pair of 701..2299 µs; a pair of 2700 µs or more ends the frame.
// Frames of 5 to 18 channels are reported, never as failsafe.

#include "io/rcprotocol/HK_RCProtocol_Backend.hpp"

class HK_RCProtocol_PPMSum : public HK_RCProtocol_Backend {
public:
    explicit HK_RCProtocol_PPMSum(HK_RCProtocol &frontend) : HK_RCProtocol_Backend(frontend) {}
    void process_pulse(uint32_t width_high_us, uint32_t width_low_us) override;

private:
    int8_t _channel_counter = -1; // -1: waiting for a frame gap
    uint16_t _pulses_us[MAX_RCIN_CHANNELS] = {};
};
