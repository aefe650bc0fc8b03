#pragma once
// ModeDock (8, "DOCK"): drives onto the landing target (the dock) that
// QV_PrecLand tracks, with the position controller. The dock position is
// refreshed from the estimator every pass and kept when it gives none
// for a while. With heading correction (DOCK_HDG_CORR_EN) the point
// driven to lies back from the dock along the docking direction (the
// compass heading DOCK_DIR the vehicle drives onto the dock with) by
// DOCK_HDG_CORR_WT times the remaining distance along it, so the vehicle
// swings onto that line first; within ACCEPT_DIST_M it drives straight
// at the dock. Speed falls off when the dock is off to the side close by
// and as the stopping distance runs out.
//
// Docking completes ("Dock: Docking complete") within DOCK_STOP_DIST, or
// within ACCEPT_DIST_M when the estimator has lost the target (a camera
// loses a target it is about to touch); then a boat loiters, anything
// else stops. A sensor facing backwards (PLND_ORIENT 4) docks reversing.
//
// Entry needs an enabled estimator with an acquired target ("Dock: target
// not acquired"), and DOCK_DIR set when heading correction is on ("Dock:
// Set DOCK_DIR or disable heading correction").

#include "core/math/Vector2.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "vehicle/modes/Mode.hpp"

class ModeDock : public Mode {
public:
    // Group DOCK: _SPEED m/s (0: WP_SPEED), _DIR deg (-1: unset),
    // _HDG_CORR_EN (0/1), _HDG_CORR_WT (default 0.75), _STOP_DIST m
    // (default 0.3).
    struct Params {
        HK_Float speed;
        HK_Float dir;
        HK_Int8 hdg_corr_enable;
        HK_Float hdg_corr_weight;
        HK_Float stopping_dist;
        Params();
        static const HK_Param::GroupInfo var_info[];
    };

    static constexpr float ACCEPT_DIST_M = 3.0f;
    // cm of sideways offset at which the slow-down is full.
    static constexpr float LATERAL_SCALE_CM = 20.0f;

    using Mode::Mode;
    Number mode_number() const override { return Number::DOCK; }
    const char *name4() const override { return "DOCK"; }
    void update() override;
    bool is_autopilot_mode() const override { return true; }
    float get_distance_to_destination() const override { return _distance_to_destination; }
    bool reached_destination() const override { return _docking_complete; }

    // The speed to drive with (m/s; negative in reverse) for a desired
    // speed, after the slow-down near the dock as seen from the vehicle
    // now; public for the tests.
    float apply_slowdown(float desired_speed) const;

    Params params;

protected:
    bool _enter() override;

private:
    // The position controller's acceleration limit for docking (m/s²).
    float accel_limit() const;

    Vector2<float> _dock_pos_rel_origin_cm;
    Vector2<float> _dock_dir;
    bool _docking_complete = false;
    bool _loitering = false;
};
