#pragma once
// SailboatLinks: the vehicle's side of the sailboat's seams: the wind
// vane's winds and tack, the AHRS yaw, the HAL's clock, the waypoint
// navigator's cross-track error, the speed and heel controllers, the
// mixer's motor and mast outputs and the status texts.
//
// Borrows the vehicle (it outlives the links). Main thread.

#include "vehicle/sailboat/Sailboat.hpp"

class Trakon;

class SailboatLinks final : public SailboatServices {
public:
    explicit SailboatLinks(Trakon &vehicle) : _v(vehicle) {}
    uint32_t millis() override;
    float apparent_wind_rad() override;
    float true_wind_rad() override;
    float true_wind_speed_m_s() override;
    bool current_tack() override;
    bool wind_speed_sensor() override;
    float yaw_rad() override;
    float crosstrack_m() override;
    float throttle_out_speed(float desired_speed_m_s) override;
    float sail_out_from_heel(float heel_max_rad) override;
    bool has_motor() override;
    float mast_output() override;
    void send_text(uint8_t severity, const char *text) override;
    bool forward_speed(float &speed_m_s) override;
    bool autopilot_mode() override;
    float wp_bearing_rad() override;

private:
    Trakon &_v;
};
