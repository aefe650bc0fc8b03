#pragma once
// HK_RpmNeighbours: what the RPM sensors need from the ESC telemetry
// store, which is built above the sensors: the mean motor speed of a set
// of ESCs and the feedback of a measured speed as if an ESC had reported
// it. The defaults answer nothing; the vehicle installs its
// implementation with HK_RPM::set_neighbours().
//
// Context: main thread.

#include <cstdint>

class HK_RpmNeighbours {
public:
    // Mean RPM of the ESCs in mask (bit n = ESC n+1) that report; 0 none.
    virtual float esc_average_motor_rpm(uint32_t mask) const
    {
        (void)mask;
        return 0.0f;
    }
    // Records rpm as the telemetry of ESC esc_index (0-based).
    virtual void esc_update_rpm(uint8_t esc_index, float rpm, float error_rate)
    {
        (void)esc_index;
        (void)rpm;
        (void)error_rate;
    }

protected:
    ~HK_RpmNeighbours() = default;
};
