#pragma once
// HK_Airspeed_NMEA: a boat's speed log on a serial port (protocol 34),
// talking NMEA 0183: VHW (speed through the water, term 7 in km/h) and MTW
// (water temperature, term 1 in °C), from any talker. The sensor measures
// speed directly, needs no zero offset, and is not used by the estimator
// unless USE is set again (init sets it to 0 in memory).
//
// Parsing happens in the front end's read, one character at a time; the
// values of a sentence count only when its checksum is good.
//
// Context: main thread.

#include "hal/UARTDriver.hpp"
#include "sensors/airspeed/HK_Airspeed_Backend.hpp"

#include <cstdint>

class HK_Airspeed_NMEA : public HK_Airspeed_Backend {
public:
    static constexpr uint8_t TERM_MAX_CHARS = 14;
    // No good sentence for this long: unhealthy, ms.
    static constexpr uint32_t TIMEOUT_MS = 2000;
    static constexpr float KMH_TO_M_S = 0.2777778f;

    enum class Sentence : uint8_t { MTW, VHW };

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
    // One character; true when it completed a sentence with a good
    // checksum. The sentence's type and values are then readable.
    bool decode(char c);
    Sentence sentence_type() const { return _sentence; }
    float sentence_speed_m_s() const { return _speed_m_s; }
    float sentence_temperature_c() const { return _temperature_c; }

private:
    bool decode_latest_term();

    HK_HAL::UARTDriver *_port = nullptr;
    char _term[TERM_MAX_CHARS + 1] = {};
    uint8_t _term_offset = 0;
    uint8_t _term_number = 0;
    uint8_t _checksum = 0;
    bool _term_is_checksum = false;
    bool _sentence_done = false;
    bool _sentence_valid = false;
    Sentence _sentence = Sentence::MTW;
    float _speed_m_s = 0.0f;
    float _temperature_c = 0.0f;
    float _temp_sum = 0.0f;
    uint16_t _temp_count = 0;
    float _last_speed_m_s = 0.0f;
    float _last_temperature_c = 0.0f;
    uint32_t _last_good_ms = 0;
};
