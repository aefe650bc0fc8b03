#pragma once
// HK_InsNeighbours: what the inertial front end needs of the attitude
// estimator and of the notification flags, which are built elsewhere. The
// defaults are neutral: the primary gyro is the front end's own choice,
// the trim is zero and the other calls do nothing. The vehicle installs
// its implementation with HK_InertialSensor::set_neighbours().
//
// Context: main thread, except ahrs_primary_gyro(), which the sensors'
// bus threads read without a lock.

#include "core/notify/HK_NotifyState.hpp"
#include "core/math/Vector3.hpp"

#include <cstdint>

// The single-precision vector of the sensor code (a repeated typedef of the
// same type is allowed wherever else it is declared).
typedef Vector3<float> Vector3f;

class HK_InsNeighbours {
public:
    // HK_AHRS::get_primary_gyro_index; ins_primary is the front end's.
    virtual uint8_t ahrs_primary_gyro(uint8_t ins_primary) const { return ins_primary; }
    // HK_AHRS::get_trim (AHRS_TRIM, rad).
    virtual Vector3f ahrs_trim() const { return Vector3f(); }
    // HK_AHRS::set_trim.
    virtual void ahrs_set_trim(const Vector3f &trim_rad) { (void)trim_rad; }
    // HK_AHRS::reset.
    virtual void ahrs_reset() {}
    // HK_AHRS::reset_gyro_drift.
    virtual void ahrs_reset_gyro_drift() {}
    // The notification flag that shows the system is initialising.
    virtual void notify_initialising(bool on) { HK_NotifyState::flags.initialising = on; }
    // The notification flag that gyro calibration has finished.
    virtual void notify_gyro_calibrated() { HK_NotifyState::flags.gyro_calibrated = 1; }

protected:
    ~HK_InsNeighbours() = default;
};
