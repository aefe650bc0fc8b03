#pragma once
// VT_PivotTurn: decides when a skid-steering vehicle should stop and turn
// on the spot instead of driving a curve, and gives the turn rate while it
// does. The waypoint navigator enables it on a skid-steered vehicle and
// asks it at each corner and each loop; while active the navigator holds
// the vehicle still and turns it at PIVOT_RATE until the heading is
// within 5° of the target, then waits PIVOT_DELAY before driving on.
//
// Parameters: group PIVOT_ inside the navigator's WP_ group. Main thread
// only; the attitude controller (borrowed, outlives it) gives the heading
// and the heading-to-rate rule.

#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"

#include <cstdint>

class VT_AttitudeControl;

class VT_PivotTurn {
public:
    explicit VT_PivotTurn(VT_AttitudeControl &atc);
    VT_PivotTurn(const VT_PivotTurn &) = delete;
    VT_PivotTurn &operator=(const VT_PivotTurn &) = delete;

    // Enabled on skid steering; disabling also ends a pivot.
    void enable(bool enable_pivot);
    bool enabled() const { return _enabled; }
    bool active() const { return _enabled && _active; }
    // Whether a heading change (deg) would start a pivot.
    bool would_activate(float heading_change_deg) const;
    // Starts a pivot when the error to desired_heading_deg is above ANGLE
    // (or force), ends it DELAY after the error fell below 5°.
    void check_activation(float desired_heading_deg, bool force_active = false);
    // rad/s toward the heading at PIVOT_RATE; updates the activation.
    float get_turn_rate_rads(float desired_heading_deg, float dt_s);
    // DELAY limited to 0..60 s, in ms.
    uint32_t get_delay_duration_ms() const;

    // Parameters (PIVOT_ANGLE deg, default 60, 5 or less disables;
    // PIVOT_RATE deg/s, default 60; PIVOT_DELAY s, default 0).
    HK_Int16 _angle;
    HK_Int16 _rate;
    HK_Float _delay;
    static const HK_Param::GroupInfo var_info[];

    // Heading error (deg) below which the pivot's end wait starts.
    static constexpr float END_ERROR_DEG = 5.0f;

private:
    VT_AttitudeControl &_atc;
    bool _enabled = false;
    bool _active = false;
    uint32_t _delay_start_ms = 0;
};
