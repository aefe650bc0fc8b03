#pragma once
// Sailboat: the vehicle as a boat driven by a sail, with or without a
// motor. From the wind vane's apparent and true wind and a desired speed it
// gives the mainsail, wingsail and mast-rotation positions (percent) and,
// when the motor may help, a throttle; it keeps autopilot headings out of
// the no-go zone around the true wind by sailing close-hauled on the
// current tack, tacking when the course, the cross-track error or a
// request asks for it, and lets the sail out when the boat heels beyond
// SAIL_HEEL_MAX.
//
// Its neighbours (wind, yaw, clock, the speed and heel controllers, the
// navigator's cross-track error) come through SailboatServices
// (borrowed, outlives it). Main thread only.

#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"

#include <cstdint>

class SailboatServices {
public:
    virtual ~SailboatServices() = default;
    virtual uint32_t millis() = 0;
    // Radians relative to the bow, positive from starboard.
    virtual float apparent_wind_rad() = 0;
    // Radians, earth frame, where the wind comes from.
    virtual float true_wind_rad() = 0;
    virtual float true_wind_speed_m_s() = 0;
    // 0 port, 1 starboard.
    virtual bool current_tack() = 0;
    virtual bool wind_speed_sensor() = 0;
    virtual float yaw_rad() = 0;
    // Metres, the waypoint navigator's (positive right of the track).
    virtual float crosstrack_m() = 0;
    // The speed controller's throttle (-1..1) for desired_speed.
    virtual float throttle_out_speed(float desired_speed_m_s) = 0;
    // The heel controller's sail let-out (0..1) for the heel limit.
    virtual float sail_out_from_heel(float heel_max_rad) = 0;
    // A motor exists: skid steering, a throttle output or a frame type.
    virtual bool has_motor() = 0;
    // The mast-rotation output's scaled value.
    virtual float mast_output() = 0;
    virtual void send_text(uint8_t severity, const char *text) = 0;
    // m/s along the bow; false without a speed.
    virtual bool forward_speed(float &speed_m_s) = 0;
    virtual bool autopilot_mode() = 0;
    // Radians, the waypoint navigator's bearing to its waypoint.
    virtual float wp_bearing_rad() = 0;
};

class Sailboat {
public:
    enum class UseMotor : uint8_t {
        NEVER = 0,
        ASSIST = 1,
        ALWAYS = 2,
    };

    Sailboat();
    void set_services(SailboatServices *services) { _services = services; }

    // Start-up: the motor may assist when there is one.
    void init();
    bool enabled() const { return _enable.get() > 0; }

    // The pilot's stick (input -1..1 scaled to +-100, or null without a
    // channel); failsafe or no channel relax the sails.
    void get_pilot_desired_mainsail(bool have_input, float input, bool failsafe, float &mainsail,
                                    float &wingsail, float &mast_rotation) const;
    // Percent outputs for the desired speed (m/s).
    void get_throttle_and_mainsail_out(float desired_speed_m_s, float &throttle, float &mainsail,
                                       float &wingsail, float &mast_rotation);

    bool tack_enabled() const;
    bool tacking() const { return tack_enabled() && _currently_tacking; }
    // True when the heading (centidegrees) lies within the no-go zone
    // plus 10°, or a tack is running.
    bool use_indirect_route(float desired_heading_cd) const;
    // The heading to steer (centidegrees) for the desired one.
    float calc_heading(float desired_heading_cd);

    void handle_tack_request_acro();
    void handle_tack_request_auto();
    float get_tack_heading_rad();
    void clear_tack();

    // False (state kept) when a motor is needed and there is none;
    // report sends "Sailboat: failed to enable motor".
    bool set_motor_state(UseMotor state, bool report_failure = true);
    UseMotor motor_state() const { return _motor_state; }
    bool motor_assist_low_wind() const;
    // m/s: velocity made good toward the waypoint in an autopilot mode,
    // else the forward speed; 0 without a speed.
    float get_VMG() const;

    // SAIL_ parameters, as a ground station sets them.
    HK_Int8 &enable_param() { return _enable; }
    HK_Float &heel_max_param() { return _heel_angle_max; }
    HK_Float &xtrack_max_param() { return _xtrack_max; }
    HK_Float &wndspd_min_param() { return _sail_windspeed_min; }
    float loit_radius() const { return _loit_radius.get(); }

    static const HK_Param::GroupInfo var_info[];

    static constexpr uint32_t TACK_REQUEST_WINDOW_MS = 500;
    static constexpr uint32_t TACK_GAP_MS = 5000;
    static constexpr uint32_t TACK_TIMEOUT_MS = 5000;
    static constexpr uint32_t TACK_ASSIST_TIMEOUT_MS = 15000;

private:
    uint32_t now_ms() const { return _services->millis(); }

    HK_Int8 _enable;              // ENABLE, index 1, 0
    HK_Float _sail_angle_min;     // ANGLE_MIN, 2, deg, 0
    HK_Float _sail_angle_max;     // ANGLE_MAX, 3, deg, 90
    HK_Float _sail_angle_ideal;   // ANGLE_IDEAL, 4, deg, 25
    HK_Float _heel_angle_max;     // HEEL_MAX, 5, deg, 15
    HK_Float _sail_no_go;         // NO_GO_ANGLE, 6, deg, 45
    HK_Float _sail_windspeed_min; // WNDSPD_MIN, 7, m/s, 0
    HK_Float _xtrack_max;         // XTRACK_MAX, 8, m, 10
    HK_Float _loit_radius;        // LOIT_RADIUS, 9, m, 5

    SailboatServices *_services = nullptr;
    UseMotor _motor_state = UseMotor::NEVER;
    bool _currently_tacking = false;
    float _tack_heading_rad = 0.0f;
    uint32_t _tack_request_ms = 0;
    uint32_t _tack_start_ms = 0;
    uint32_t _tack_clear_ms = 0;
    bool _tack_assist = false;

    friend struct SailboatOffsets;
};
