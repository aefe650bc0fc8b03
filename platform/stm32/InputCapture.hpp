// Timer input capture on the STM32F405, as the RC input uses it: TIM3
// counting at the configured rate (1 MHz for RC input), with the input pin
// feeding channel 2 and, mapped to the same pin, its pair channel 1. Channel
// 1 captures the rising edge and channel 2 the falling edge, so one pulse
// gives both counts; the capture interrupt comes with channel 2's capture
// and the callback reads both CCR values. A channel that captures again
// before its value was read sets its overcapture flag (CCxOF in SR), which
// the callback clears.
//
// On the host the timer watches the pin's level through the simulated pads;
// icu_host_inject_overcapture() (platform/stm32/host) forces the flags.
#pragma once

#include "platform/stm32/Pal.hpp"

#include <cstdint>

namespace stm32 {

struct ICUDriver;

constexpr uint16_t TIM_SR_CC1OF = 1u << 9;
constexpr uint16_t TIM_SR_CC2OF = 1u << 10;

struct ICUConfig {
    uint32_t frequency_hz;               // counter rate
    ioline_t line;                       // input pin (PB5 for TIM3 channel 2)
    uint8_t filter;                      // input filter setting
    void (*capture_cb)(ICUDriver *icup); // interrupt context
    void *user;
};

enum ICUState : uint8_t { ICU_STOP = 0, ICU_ACTIVE = 1 };

struct ICUDriver {
    uint8_t state;
    const ICUConfig *config;
    uint16_t ccr[2]; // channel 1, channel 2
    uint16_t sr;     // status flags (overcapture bits)
    bool unread[2];  // a capture not yet read by the callback (host)
};

extern ICUDriver ICUD3;

void icuStartCapture(ICUDriver *icup, const ICUConfig *config);
void icuStopCapture(ICUDriver *icup);
// CCR of channel 1 or 2 (reading it clears its pending capture).
uint16_t icu_read_ccr(ICUDriver *icup, uint8_t channel);
uint16_t icu_read_sr(const ICUDriver *icup);
void icu_clear_overcapture(ICUDriver *icup);

} // namespace stm32
