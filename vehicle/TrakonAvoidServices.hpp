#pragma once
// TrakonAvoidServices: simple avoidance's neighbours on the vehicle: the
// clock, the AHRS's position relative to home and to the origin, and the
// SA record in the vehicle's log.
//
// Owned by the vehicle (borrowed reference, the vehicle outlives it).
// Main thread.

#include "vehicle/avoidance/QV_AvoidServices.hpp"

class Trakon;

class TrakonAvoidServices : public QV_AvoidServices {
public:
    explicit TrakonAvoidServices(Trakon &vehicle) : _v(vehicle) {}

    uint32_t now_ms() const override;
    bool get_position_NE_home_cm(Vector2<float> &pos_cm) const override;
    bool get_position_NE_origin_cm(Vector2<float> &pos_cm) const override;
    void write_simple_avoidance(uint8_t state, const Vector3<float> &desired_m_s,
                                const Vector3<float> &modified_m_s, bool back_up) override;

private:
    Trakon &_v;
};
