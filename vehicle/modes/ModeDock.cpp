/*
 * Drives the vehicle to a dock whose position comes from the precision landing target, using the
 * shared position controller. Entry needs an acquired target and sets the controller's limits and
 * driving direction. Each update then refreshes the dock position, optionally aims at a point
 * short of the dock to line up, and slows the demanded speed for sideways offset and remaining
 * distance. Once docking completes, the mode stays finished and holds by stopping, or by running
 * Loiter's update on a boat. The dock position is kept in centimetres from the origin, while the
 * control sums are in metres.
 */
#include "vehicle/modes/ModeDock.hpp"

#include "core/math/HK_Math.hpp"
#include "hal/HK_HAL.hpp"
#include "vehicle/Trakon.hpp"

#include <cmath>
#include <cstddef>

namespace {
constexpr float GRAVITY_M_S2 = 9.80665f;
constexpr float RAD_PER_DEG = 0.017453292f;
constexpr float ACCEL_DEFAULT_M_S2 = 20.0f;
constexpr float LAT_G_MIN = 0.1f;
constexpr float SLOW_SPEED_M_S = 0.5f;
} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The defaults are repeated in the constructor below and must agree with it.
const HK_Param::GroupInfo ModeDock::Params::var_info[] = {
    {"_SPEED", offsetof(ModeDock::Params, speed), {0.0f}, 0, 1, HK_PARAM_FLOAT},
    {"_DIR", offsetof(ModeDock::Params, dir), {-1.0f}, 0, 2, HK_PARAM_FLOAT},
    {"_HDG_CORR_EN", offsetof(ModeDock::Params, hdg_corr_enable), {0.0f}, 0, 3, HK_PARAM_INT8},
    {"_HDG_CORR_WT", offsetof(ModeDock::Params, hdg_corr_weight), {0.75f}, 0, 4, HK_PARAM_FLOAT},
    {"_STOP_DIST", offsetof(ModeDock::Params, stopping_dist), {0.3f}, 0, 5, HK_PARAM_FLOAT},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

ModeDock::Params::Params()
{
    speed.set(0.0f);
    dir.set(-1.0f);
    hdg_corr_enable.set(0);
    hdg_corr_weight.set(0.75f);
    stopping_dist.set(0.3f);
}

// Uses the smaller of the acceleration and deceleration limits, or 20 m/s² if that is near zero. A
// waypoint limit is applied only when it is lower still.
float ModeDock::accel_limit() const
{
    const float atc_accel =
        rover.control.get_accel_max() > 0.0f ? rover.control.get_accel_max() : 0.0f;
    float accel =
        rover.control.get_decel_max() < atc_accel ? rover.control.get_decel_max() : atc_accel;
    if (accel < SMALL) {
        accel = ACCEL_DEFAULT_M_S2;
    }
    const float wp_accel = rover.wp_nav._accel_max.get();
    if (wp_accel >= SMALL && wp_accel < accel) {
        accel = wp_accel;
    }
    return accel;
}

bool ModeDock::_enter()
{
    if (!rover.precland.enabled() || !rover.precland.target_acquired()) {
        rover.send_text(5, "Dock: target not acquired");
        return false;
    }
    // The default direction of -1 counts as not set, and heading correction has no line to follow
    // without one.
    if (params.hdg_corr_enable.get() != 0 && params.dir.get() < 0.0f) {
        rover.send_text(5, "Dock: Set DOCK_DIR or disable heading correction");
        return false;
    }
    const float speed =
        params.speed.get() >= SMALL ? params.speed.get() : rover.wp_nav.get_default_speed();
    const float accel = accel_limit();
    float lat_g = rover.control.get_turn_lat_accel_max_g();
    // Keeps the lateral limit at 0.1 g (about 0.98 m/s²) or more, even if the configured one is
    // lower.
    lat_g = lat_g > LAT_G_MIN ? lat_g : LAT_G_MIN;
    const float jerk = rover.wp_nav._jerk_max.get() >= SMALL ? rover.wp_nav._jerk_max.get() : accel;
    rover.pos_control.set_limits(speed, accel, lat_g * GRAVITY_M_S2, jerk);
    (void)rover.pos_control.init();
    // apply_slowdown() reads this flag back to choose the sign of the speed it returns.
    rover.pos_control.set_reversed(rover.precland.sensor_reversed());
    const float dir_rad = params.dir.get() * RAD_PER_DEG;
    // Unit vector, north then east, of the approach direction; update() uses it only when heading
    // correction is on.
    _dock_dir = Vector2<float>(cosf(dir_rad), sinf(dir_rad));
    _docking_complete = false;
    _loitering = false;
    (void)rover.precland.get_target_position_cm(_dock_pos_rel_origin_cm);
    return true;
}

// Returns a signed speed no larger in size than the one asked for. Demands under 0.5 m/s pass
// through unchanged, sign included.
float ModeDock::apply_slowdown(float desired_speed) const
{
    if (fabsf(desired_speed) < SLOW_SPEED_M_S) {
        return desired_speed;
    }
    const VT_AttitudeControl::Inputs &in = rover.control.inputs();
    const Vector2<float> rel_cm =
        _dock_pos_rel_origin_cm - Vector2<float>(in.pos_north_m, in.pos_east_m) * 100.0f;
    const float c = cosf(in.yaw_rad);
    const float s = sinf(in.yaw_rad);
    // Turns the north/east offset to the dock into distances along and across the vehicle's
    // heading.
    const float forward_cm = rel_cm.x * c + rel_cm.y * s;
    const float lateral_cm = -rel_cm.x * s + rel_cm.y * c;
    float lateral_factor = fabsf(lateral_cm) / LATERAL_SCALE_CM;
    lateral_factor = lateral_factor < 1.0f ? lateral_factor : 1.0f;
    // Grows from 0 at 15 m ahead to 1 at 5 m or nearer, so sideways offset matters more close in.
    // At 10 m ahead it is 0.5; with a lateral factor of 0.6, a 2 m/s demand becomes 2 * (1 - 0.3)
    // = 1.4 m/s.
    float dist_factor = 1.0f - (forward_cm * 0.01f - 5.0f) / 10.0f;
    dist_factor = dist_factor < 0.0f ? 0.0f : (dist_factor > 1.0f ? 1.0f : dist_factor);
    float speed = fabsf(desired_speed) * (1.0f - lateral_factor * dist_factor);
    speed = speed > SLOW_SPEED_M_S ? speed : SLOW_SPEED_M_S;
    const float stop_m = fabsf(rel_cm.length() * 0.01f - params.stopping_dist.get());
    // Highest speed that can still brake to rest at the stopping distance, sqrt(2 * a * s). At 1
    // m/s², with the dock 2.3 m away and a 0.3 m stopping distance, it is 2 m/s. Applied after the
    // 0.5 m/s floor, so the final approach can go slower than that floor.
    const float speed_max = sqrtf(2.0f * rover.pos_control.get_accel_max() * stop_m);
    speed = speed < speed_max ? speed : speed_max;
    return rover.pos_control.get_reversed() ? -speed : speed;
}

void ModeDock::update()
{
    // Completion is latched until the next entry, so a dock position that moves afterwards does
    // not restart the approach.
    if (_docking_complete) {
        if (_loitering) {
            rover.mode_loiter.update();
        } else {
            (void)stop_vehicle();
        }
        return;
    }
    const bool have_target = rover.precland.get_target_position_cm(_dock_pos_rel_origin_cm);
    const VT_AttitudeControl::Inputs &in = rover.control.inputs();
    // Throttle goes to zero and steering is centred, but docking is not ended; the approach
    // carries on once a position returns.
    if (!in.have_position) {
        output_throttle(0.0f);
        rover.motors.set_steering(0.0f, true);
        return;
    }
    const Vector2<float> vehicle_m(in.pos_north_m, in.pos_east_m);
    const Vector2<float> dock_m = _dock_pos_rel_origin_cm * 0.01f;
    const Vector2<float> rel_m = dock_m - vehicle_m;
    _distance_to_destination = rel_m.length();
    // Finishes at the stopping distance, or a little earlier if the target is lost when already
    // within ACCEPT_DIST_M. Losing it further out does not end the approach.
    if (_distance_to_destination <= params.stopping_dist.get() ||
        (_distance_to_destination < ACCEPT_DIST_M && !have_target)) {
        _docking_complete = true;
        _reached_destination = true;
        rover.send_text(6, "Dock: Docking complete");
        // If Loiter refuses entry, the flag stays false and later updates stop the vehicle
        // instead.
        if (rover.is_boat()) {
            _loitering = rover.mode_loiter.enter();
        }
        (void)stop_vehicle();
        return;
    }
    Vector2<float> target_m = dock_m;
    if (params.hdg_corr_enable.get() != 0 && _distance_to_destination >= ACCEPT_DIST_M) {
        // Aims at a point on the approach line, short of the dock by a share of the distance along
        // that line. With direction 0 (north), weight 0.75, the vehicle at (0, 4) and the dock at
        // (10, 0), the distance along is 10 and the target is (2.5, 0). The point slides towards
        // the dock as the vehicle closes in. Within ACCEPT_DIST_M the dock itself is the target.
        const float along = fabsf(rel_m * _dock_dir);
        target_m = dock_m - _dock_dir * (params.hdg_corr_weight.get() * along);
    }
    const float dt = rover.loop_period_s();
    rover.pos_control.input_pos_target(target_m, dt);
    rover.pos_control.update(dt);
    calc_steering_from_turn_rate(rover.pos_control.get_desired_turn_rate());
    // The slowdown changes the throttle demand only; the turn rate is used as the controller gave
    // it.
    const float speed = apply_slowdown(rover.pos_control.get_desired_speed());
    calc_throttle(speed, true);

    // Dock and target positions are logged in centimetres but the distance in metres. The label,
    // unit, multiplier and format strings need one entry per value, in the same order.
    rover.logger.WriteStreaming("DOCK", "TimeUS,DockX,DockY,DockDist,TPosX,TPosY,DSpd,DTrnRt",
                                "smmmmmnE", "FBB0BB00", "Qfffffff", HK_HAL::micros64(),
                                double(_dock_pos_rel_origin_cm.x),
                                double(_dock_pos_rel_origin_cm.y), double(_distance_to_destination),
                                double(target_m.x * 100.0f), double(target_m.y * 100.0f),
                                double(speed), double(rover.pos_control.get_desired_turn_rate()));
}
