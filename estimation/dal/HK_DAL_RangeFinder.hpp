#pragma once
// HK_DAL_RangeFinder: the frame's snapshot of the rangefinders: RRNH
// (ground clearance and maximum distance of the downward orientation, the
// count) and RRNI per existing rangefinder (position offset, distance,
// orientation, status). With no rangefinder the count is 0 and nothing is
// written.
//
// Context: main thread, inside HK_DAL::start_frame.

#include "core/math/Rotation.hpp"
#include "estimation/ahrs/HK_AHRS_Sensors.hpp"
#include "estimation/dal/HK_DAL_Record.hpp"
#include "estimation/dal/LogStructure_DAL.hpp"

class HK_DAL;

class HK_DAL_RangeFinder {
public:
    static constexpr uint8_t NUM_SENSORS = HK_AHRS_Sensors::MAX_RANGEFINDERS;

    HK_DAL_RangeFinder();
    void start_frame(HK_DAL &dal, const HK_AHRS_Sensors *sensors);

    uint8_t num_sensors() const { return _RRNH.body.num_sensors; }
    // Only the downward orientation (pitch 270) is snapshotted: any other
    // raises an internal error and reads 0.
    int16_t ground_clearance_cm_orient(Rotation orientation) const;
    int16_t max_distance_cm_orient(Rotation orientation) const;
    // The snapshot of rangefinder i, null at or beyond the count.
    const log_RRNI *get_backend(uint8_t i) const
    {
        return i < num_sensors() ? &_RRNI[i].body : nullptr;
    }

private:
    HK_DAL_Record<log_RRNH> _RRNH;
    HK_DAL_Record<log_RRNI> _RRNI[NUM_SENSORS];
};
