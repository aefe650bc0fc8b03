#pragma once
// HK_Airspeed_NMEA: a boat's speed log on a serial port (protocol 34),
// talking NMEA 0183: VHW (speed through the water, term 7 in km/h) and MTW
// (water temperature, term 1 in °C), from any talker. The sensor measures
// speed directly, needs no zero offset, and is not used by the estimator
// unless USE is set again (init sets it to 0 in memory).
//
// Parsing (HK_NMEAWaterParser) happens in the front end's read, one
// character at a time; a sentence's values count only when its checksum
// is good.
//
// Context: main thread.

#include "hal/UARTDriver.hpp"
#include "sensors/airspeed/HK_Airspeed_Backend.hpp"
#include "sensors/airspeed/HK_NMEAWaterParser.hpp"

#include <cstdint>

class HK_Airspeed_NMEA : public HK_Airspeed_Backend {
public:
    // No good sentence for this long: unhealthy, ms.
    static constexpr uint32_t TIMEOUT_MS = 2000;

    HK_Airspeed_NMEA(HK_Airspeed &frontend, uint8_t instance);

    // Finds the first port on protocol 34 and opens it; false without one.
    bool init() override;
    bool has_airspeed() override { return true; }
    // Parses what arrived; speed is the mean of this read's VHW speeds, or
    // the last one. True while a good sentence came within TIMEOUT_MS.
    bool get_airspeed(float &airspeed_m_s) override;
    // Mean of the MTW temperatures since the last call, or the last one;
    // false without a port.
    bool get_temperature(float &temperature_c) override;

    // Tests and fuzzing: parse on port (borrowed) without a serial manager.
    void set_port(HK_HAL::UARTDriver *port) { _port = port; }
    HK_NMEAWaterParser &parser() { return _parser; }

private:
    HK_NMEAWaterParser _parser;
    HK_HAL::UARTDriver *_port = nullptr;
    float _temp_sum = 0.0f;
    uint16_t _temp_count = 0;
    float _last_speed_m_s = 0.0f;
    float _last_temperature_c = 0.0f;
    uint32_t _last_good_ms = 0;
};
