#pragma once
// HK_BaroNeighbours: what the barometer front end needs of the attitude
// estimator and the airspeed sensor, which are built elsewhere. The
// defaults are neutral: no origin, no airspeed vector, disarmed, no
// outside-air temperature, and a height-datum reset that does nothing. The
// vehicle installs its implementation with HK_Baro::set_neighbours().
//
// Context: main thread.

#include "core/math/Vector3.hpp"

#include <cstdint>

typedef Vector3<float> Vector3f;

class HK_BaroNeighbours {
public:
    // The estimator's origin altitude (cm above mean sea level); false
    // while it has none.
    virtual bool ahrs_origin_alt_cm(int32_t &alt_cm) const
    {
        (void)alt_cm;
        return false;
    }
    // The true airspeed vector in the body frame (m/s); false when unknown.
    virtual bool ahrs_airspeed_vector_true(Vector3f &vec_m_s) const
    {
        (void)vec_m_s;
        return false;
    }
    // Re-bases the estimator's height on the barometer's new zero.
    virtual void ahrs_reset_height_datum() {}
    // Whether the vehicle is armed.
    virtual bool armed() const { return false; }
    // The primary airspeed sensor's air temperature (°C); false without a
    // healthy airspeed sensor that measures one.
    virtual bool airspeed_temperature_c(float &temp_c) const
    {
        (void)temp_c;
        return false;
    }

protected:
    ~HK_BaroNeighbours() = default;
};
