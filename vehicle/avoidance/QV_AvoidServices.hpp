#pragma once
// QV_AvoidServices: what simple avoidance needs from the vehicle: the
// clock, the position relative to home and to the estimate's origin (both
// north-east in cm), and the SA record of its interventions. The vehicle
// implements it over its AHRS and logger; tests implement it with fakes.
//
// Context: main thread. Reads return cached values and never block.

#include "core/math/Vector2.hpp"
#include "core/math/Vector3.hpp"

#include <cstdint>

class QV_AvoidServices {
public:
    virtual uint32_t now_ms() const = 0;
    // North-east position relative to home, cm; false without one.
    virtual bool get_position_NE_home_cm(Vector2<float> &pos_cm) const = 0;
    // North-east position relative to the estimate's origin, cm; false
    // without one.
    virtual bool get_position_NE_origin_cm(Vector2<float> &pos_cm) const = 0;
    // SA: state 1 adjusting, 0 ended; velocities in m/s.
    virtual void write_simple_avoidance(uint8_t state, const Vector3<float> &desired_m_s,
                                        const Vector3<float> &modified_m_s, bool back_up) = 0;

protected:
    ~QV_AvoidServices() = default;
};
