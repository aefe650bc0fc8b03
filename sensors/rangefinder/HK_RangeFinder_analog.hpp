#pragma once
// HK_RangeFinder_analog: a sensor whose output voltage gives the distance
// (TYPE 1), read from analog input PIN. FUNCTION picks the transfer:
//   0 linear      d = (V - OFFSET) * SCALING
//   1 inverted    d = (OFFSET - V) * SCALING
//   2 hyperbolic  d = SCALING / (V - OFFSET), 0 when V <= OFFSET, at most MAX_CM
// with V in volts (ratiometric when RMETRIC is 1) and d in metres;
// negative results read 0. Every update is a reading.
//
// Context: main thread (front-end update). The analog source is the HAL's.

#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"

class HK_RangeFinder_analog : public HK_RangeFinder_Backend {
public:
    // Takes an analog channel for PIN (none when the board has no analog
    // input: the voltage then reads 0).
    HK_RangeFinder_analog(RangeFinder::RangeFinder_State &state, HK_RangeFinder_Params &params);

    void update() override;

    // The distance of voltage v by the instance's FUNCTION, m.
    float distance_for_voltage(float v) const;

protected:
    MavType _get_mav_distance_sensor_type() const override { return MavType::UNKNOWN; }

private:
    HK_HAL::AnalogSource *_source = nullptr;
};
