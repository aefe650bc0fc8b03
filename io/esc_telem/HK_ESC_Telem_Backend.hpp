// HK_ESC_Telem_Backend: the base of every source of ESC telemetry (the ESC
// serial telemetry, DroneCAN and PiccoloCAN ESC drivers). A source fills a
// TelemetryData record and pushes it, or pushes an RPM, for one ESC index
// (the motor's output channel counted from 0, plus any offset the source
// applies); the values land in the one store, HK_ESC_Telem.
//
// Construct sources after the store: a source built without one stops the
// system ("No ESC frontend"). The pushes may come from any thread.
#pragma once

#include <cstdint>

class HK_ESC_Telem;

class HK_ESC_Telem_Backend {
public:
    // Field mask of an update and of TelemetryData::types.
    enum TelemetryType : uint16_t {
        TEMPERATURE = 1U << 0,
        MOTOR_TEMPERATURE = 1U << 1,
        VOLTAGE = 1U << 2,
        CURRENT = 1U << 3,
        CONSUMPTION = 1U << 4,
        USAGE = 1U << 5,
    };

    // Telemetry of one ESC, also the record a source fills to push values.
    struct TelemetryData {
        int16_t temperature_cdeg = 0; // ESC, centidegrees Celsius
        float voltage = 0.0f;         // V
        float current = 0.0f;         // A
        float consumption_mah = 0.0f; // charge used, mAh
        uint32_t usage_s = 0;         // time in use, s
        int16_t motor_temp_cdeg = 0;  // motor, centidegrees Celsius
        uint32_t last_update_ms = 0;  // ms since boot; 0: never
        uint16_t types = 0;           // union of the masks of all updates
        uint16_t count = 0;           // updates received, wrapping

        // Never updated, or the last update more than 5000 ms before now_ms
        // (0: read the clock).
        bool stale(uint32_t now_ms = 0) const;
    };

    // RPM of one ESC.
    struct RpmData {
        float rpm = 0.0f;            // last reported mechanical RPM
        float prev_rpm = 0.0f;       // the one before it
        float error_rate = 0.0f;     // the source's error figure, percent
        uint32_t last_update_us = 0; // µs since boot; 0: never
        float update_rate_hz = 0.0f; // from the last two reports
        bool data_valid = false;     // cleared 1 s after the last report
    };

    HK_ESC_Telem_Backend();
    virtual ~HK_ESC_Telem_Backend() = default;
    HK_ESC_Telem_Backend(const HK_ESC_Telem_Backend &) = delete;
    HK_ESC_Telem_Backend &operator=(const HK_ESC_Telem_Backend &) = delete;

protected:
    // Forward to the store; indices above 15 are ignored there.
    void update_rpm(uint8_t esc_index, float new_rpm, float error_rate = 0.0f);
    void update_telem_data(uint8_t esc_index, const TelemetryData &new_data, uint16_t mask);

private:
    HK_ESC_Telem &_frontend;
};
