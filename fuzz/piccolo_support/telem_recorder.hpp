// The ESC telemetry store as the Piccolo device-record harness sees it:
// the backend's two update calls land here instead of the store, so the
// target can compare each with the packet that caused it.
#pragma once

#include "io/esc_telem/HK_ESC_Telem_Backend.hpp"

#include <cstdint>

namespace piccolo_fuzz {

struct TelemCall {
    bool rpm = false;   // update_rpm came
    bool telem = false; // update_telem_data came
    uint8_t index = 0;
    float rpm_value = 0.0f;
    float error_rate = 0.0f;
    HK_ESC_Telem_Backend::TelemetryData data;
    uint16_t mask = 0;
    uint8_t calls = 0;
};

// The calls since the last reset.
TelemCall &last_call();
void reset_calls();

} // namespace piccolo_fuzz
