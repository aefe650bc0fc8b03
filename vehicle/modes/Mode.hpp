#pragma once
// Mode: one driving mode of the vehicle. The base gives each mode its
// number and four-letter name, the queries other parts ask of the current
// mode (may it arm, does it need a position, where is it going), the entry
// and exit protocol that Trakon::set_mode drives, and the shared operations
// with which modes turn the pilot's sticks into steering, throttle,
// heading or speed demands and turn speed and turn-rate demands into motor
// commands through the steering and speed controller (ModeControl) and the
// motor mixer (HK_MotorsUGV).
//
// The vehicle builds each mode once and keeps it until power-off; a mode
// holds a reference to the vehicle (borrowed, outlives it). Main thread
// only: Trakon::update_current_mode calls the current mode's update()
// once per loop.

#include <cstdint>

class Trakon;
struct Location;

class Mode {
public:
    // The numbers of MODE1..MODE6, INITIAL_MODE and the MAVLink custom
    // mode. 2, 13 and 14 name no mode.
    enum class Number : uint8_t {
        MANUAL = 0,
        ACRO = 1,
        STEERING = 3,
        HOLD = 4,
        LOITER = 5,
        FOLLOW = 6,
        SIMPLE = 7,
        DOCK = 8,
        CIRCLE = 9,
        AUTO = 10,
        RTL = 11,
        SMART_RTL = 12,
        GUIDED = 15,
        INITIALISING = 16,
    };

    explicit Mode(Trakon &vehicle) : rover(vehicle) {}
    virtual ~Mode() = default;
    Mode(const Mode &) = delete;
    Mode &operator=(const Mode &) = delete;

    virtual Number mode_number() const = 0;
    virtual const char *name4() const = 0;
    // One loop's demands to the mixer.
    virtual void update() = 0;

    virtual bool is_autopilot_mode() const { return false; }
    virtual bool in_guided_mode() const { return false; }
    virtual bool allows_arming_from_transmitter() const { return !is_autopilot_mode(); }
    virtual bool allows_arming() const { return true; }
    virtual bool has_manual_input() const { return false; }
    virtual bool attitude_stabilized() const { return true; }
    virtual bool requires_position() const { return true; }
    virtual bool requires_velocity() const { return true; }
    // Degrees, degrees, metres and m/s²: in an autopilot mode the waypoint
    // navigator's bearing to the waypoint, desired heading, crosstrack
    // error and lateral acceleration; 0 outside them.
    virtual float wp_bearing() const;
    virtual float nav_bearing() const;
    virtual float crosstrack_error() const;
    virtual float get_desired_lat_accel() const;
    // Metres.
    virtual float get_distance_to_destination() const { return 0.0f; }
    virtual bool get_desired_location(Location &destination) const
    {
        (void)destination;
        return false;
    }
    // Hands destination and next (unset: none) to the waypoint navigator;
    // the navigator's result.
    virtual bool set_desired_location(const Location &destination, const Location &next);
    virtual bool reached_destination() const { return true; }
    virtual bool set_desired_speed(float speed_m_s)
    {
        (void)speed_m_s;
        return false;
    }
    // A sailboat tack request: autopilot modes tack at the next heading
    // decision; nothing without sails.
    virtual void handle_tack_request();

    // Called only by Trakon::set_mode. enter() refuses (false) while the
    // vehicle is soft-armed without a good position when the mode needs
    // one, or a velocity when it needs that and the filter has none, or
    // when the mode's own entry refuses.
    bool enter();
    void exit() { _exit(); }

    // Pilot input, from the mapped channels. Steering +-4500, throttle and
    // lateral +-100 (percent), speed m/s, heading centidegrees 0..35999.99.
    // During the radio failsafe steering, throttle and lateral are 0 (and
    // the heading-and-speed input gives zero speed, keeping the heading).
    void get_pilot_input(float &steering_out, float &throttle_out) const;
    void get_pilot_desired_steering_and_throttle(float &steering_out, float &throttle_out) const;
    void get_pilot_desired_steering_and_speed(float &steering_out, float &speed_out) const;
    // Returns false during the radio failsafe (speed 0, heading untouched).
    bool get_pilot_desired_heading_and_speed(float &heading_cd, float &speed_out) const;
    void get_pilot_desired_lateral(float &lateral_out) const;

    // m/s, limited to 0..30: SPEED_MAX, or cruise speed over cruise
    // throttle (0.05..1), else the cruise speed.
    float calc_speed_max(float cruise_speed_m_s, float cruise_throttle) const;
    // The pilot may only speed the vehicle up in its current direction.
    float calc_speed_nudge(float target_speed_m_s, bool reversed) const;

    // Throttle for a target speed to the mixer.
    virtual void calc_throttle(float target_speed_m_s, bool avoidance_enabled);
    void calc_steering_from_turn_rate(float turn_rate_rad_s);
    void calc_steering_to_heading(float heading_cd, float rate_max_deg_s = 0.0f);
    void calc_steering_from_lateral_acceleration(float lat_accel_m_s2, bool reversed);
    // Steering (+-4500) to the mixer with speed scaling.
    void set_steering(float steering);
    // Brings the vehicle to rest; true once stopped.
    bool stop_vehicle();
    // One loop toward the navigator's destination.
    void navigate_to_waypoint();
    // m/s: RTL_SPEED when rtl and it is positive, else WP_SPEED.
    float get_speed_default(bool rtl = false) const;
    void set_reversed(bool value);

protected:
    virtual bool _enter() { return true; }
    virtual void _exit() {}
    // Throttle to the mixer after the balance bot's pitch control.
    void output_throttle(float throttle);

    Trakon &rover;
    // The navigator's distance to the destination, refreshed by the
    // navigating operations (m).
    float _distance_to_destination = 0.0f;
    bool _reached_destination = false;
    // Centidegrees, for the modes that steer to a heading.
    float _desired_heading_cd = 0.0f;

    // A number below this counts as zero (single-precision epsilon).
    static constexpr float SMALL = 1.1920929e-7f;
};
