#pragma once
// HK_RangeFinder_MaxsonarSerialLV: MaxBotix LV sonars on a serial port
// (TYPE 13). The sensor sends "R" and its range as decimal digits ended by
// '\r' (inches on the LV models); the driver averages the numbers of a
// call and multiplies by SCALING, whose default it sets to 0.0254 m per
// unit. Read timeout 500 ms.
//
// Context: main thread (front-end update).

#include "sensors/rangefinder/HK_RangeFinder_Backend_Serial.hpp"

class HK_RangeFinder_MaxsonarSerialLV : public HK_RangeFinder_Backend_Serial {
public:
    // Metres per unit the sensor sends (inches).
    static constexpr float DEFAULT_SCALING = 0.0254f;

    HK_RangeFinder_MaxsonarSerialLV(RangeFinder::RangeFinder_State &state,
                                    HK_RangeFinder_Params &params);

protected:
    bool get_reading(float &distance_m) override;
    uint16_t read_timeout_ms() const override { return 500; }
    MavType _get_mav_distance_sensor_type() const override { return MavType::ULTRASOUND; }

private:
    static constexpr uint8_t LINE_MAX = 10;
    char _linebuf[LINE_MAX + 1] = {};
    uint8_t _linebuf_len = 0;
};
