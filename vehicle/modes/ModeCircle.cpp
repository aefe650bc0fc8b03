/*
 * Steers the vehicle round a circle by moving a target point along it and handing that point's
 * position, velocity and acceleration to the shared position controller. Entry fixes centre,
 * radius, speed and start angle. An outside centre runs the same entry first and then overwrites
 * those values. Each update advances the angle, runs the controller, and passes its turn rate and
 * speed to steering and throttle. Positions are metres north and east of the origin, and angles
 * run from north towards east, so a growing angle is clockwise seen from above.
 */
#include "vehicle/modes/ModeCircle.hpp"

#include "core/math/HK_Math.hpp"
#include "vehicle/Trakon.hpp"

#include <cmath>
#include <cstddef>

namespace {
constexpr float GRAVITY_M_S2 = 9.80665f;
// Keeps the radius above zero, since update() divides by it.
constexpr float RADIUS_MIN_M = 0.5f;
constexpr float REACHED_MIN_M = 0.2f;
constexpr float RAD_TO_DEG = 57.29578f;
constexpr float PI_F = 3.14159265f;
} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// The defaults are repeated in the constructor below, so change both together.
const HK_Param::GroupInfo ModeCircle::Params::var_info[] = {
    {"_RADIUS", offsetof(ModeCircle::Params, radius), {20.0f}, 0, 1, HK_PARAM_FLOAT},
    {"_SPEED", offsetof(ModeCircle::Params, speed), {0.0f}, 0, 2, HK_PARAM_FLOAT},
    {"_DIR", offsetof(ModeCircle::Params, direction), {0.0f}, 0, 3, HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

ModeCircle::Params::Params()
{
    radius.set(20.0f);
    speed.set(0.0f);
    direction.set(0);
}

// Run this before check_speed(), because the speed allowed depends on the final radius.
void ModeCircle::check_radius()
{
    const float turn_radius = rover.g2().turn_radius.get();
    if (_radius_m < turn_radius) {
        _radius_m = turn_radius;
        rover.send_text_f(4, "Circle: radius increased to TURN_RADIUS (%4.1f)",
                          double(turn_radius));
    }
}

void ModeCircle::check_speed()
{
    // From v²/r = a, the top speed is sqrt(a * r). With 0.2 g, a 20 m circle allows about 6.3 m/s
    // and a 5 m one about 3.1 m/s. A limit of zero or less gives speed 0 instead of the root of a
    // negative number.
    const float limit_sq = rover.control.get_turn_lat_accel_max_g() * GRAVITY_M_S2 * _radius_m;
    const float speed_max = limit_sq > 0.0f ? sqrtf(limit_sq) : 0.0f;
    if (_speed_m_s > speed_max) {
        _speed_m_s = speed_max;
        rover.send_text_f(4, "Circle: max speed is %4.1f", double(speed_max));
    }
}

float ModeCircle::accel_limit() const
{
    const float atc_accel =
        rover.control.get_accel_max() > 0.0f ? rover.control.get_accel_max() : 0.0f;
    float accel =
        rover.control.get_decel_max() < atc_accel ? rover.control.get_decel_max() : atc_accel;
    if (accel < SMALL) {
        accel = 1.0f;
    }
    const float wp_accel = rover.wp_nav._accel_max.get();
    if (wp_accel >= SMALL && wp_accel < accel) {
        accel = wp_accel;
    }
    return accel;
}

bool ModeCircle::_enter()
{
    const VT_AttitudeControl::Inputs &in = rover.control.inputs();
    if (!in.have_position) {
        return false;
    }
    _center_ne_m = Vector2<float>(in.pos_north_m, in.pos_east_m);
    // The centre reported is the one driven around.
    if (in.have_location) {
        _center = in.location;
    }
    const float r = std::fabs(params.radius.get());
    _radius_m = r > RADIUS_MIN_M ? r : RADIUS_MIN_M;
    check_radius();
    _ccw = params.direction.get() == 1;
    _speed_m_s =
        params.speed.get() >= SMALL ? params.speed.get() : rover.wp_nav.get_default_speed();
    // The target waits at the point of the circle straight ahead of the nose, one radius away,
    // until update() sees the vehicle reach the edge.
    _angle_rad = in.yaw_rad;
    _current_speed_m_s = 0.0f;
    check_speed();

    const float accel = accel_limit();
    const float jerk = rover.wp_nav._jerk_max.get() >= SMALL ? rover.wp_nav._jerk_max.get() : accel;
    // Must follow check_speed(), so that the controller gets the speed already cut for the turn.
    rover.pos_control.set_limits(_speed_m_s, accel,
                                 rover.control.get_turn_lat_accel_max_g() * GRAVITY_M_S2, jerk);
    (void)rover.pos_control.init();
    _angle_total_rad = 0.0f;
    _reached_edge = false;
    _dist_to_edge_m = 0.0f;
    return true;
}

bool ModeCircle::set_center(const Location &center, float radius_m, bool counter_clockwise)
{
    Vector2<float> center_cm;
    // Converted before anything is changed, so a centre that cannot be converted leaves the
    // running circle as it was.
    if (!center.get_vector_xy_from_origin_NE(center_cm)) {
        return false;
    }
    // Entry resets the angle total, the edge flag and the target speed. It also puts the centre at
    // the vehicle, which is why the requested centre and radius are written after it.
    if (!_enter()) {
        return false;
    }
    _center_ne_m = center_cm * 0.01f;
    const float r = std::fabs(radius_m);
    _radius_m = r > RADIUS_MIN_M ? r : RADIUS_MIN_M;
    check_radius();
    // A small circle (a mission's few turns) cannot carry the speed a
    // large one can: the same speed rule as entry.
    check_speed();
    // Entry set the controller's limit for the parameter radius; a tighter circle may have cut the
    // speed since, so the limit is brought down to match.
    if (_speed_m_s < rover.pos_control.get_speed_max()) {
        rover.pos_control.set_limits(_speed_m_s, rover.pos_control.get_accel_max(),
                                     rover.pos_control.get_lat_accel_max(),
                                     rover.pos_control.get_jerk_max());
    }
    _ccw = counter_clockwise;
    const VT_AttitudeControl::Inputs &in = rover.control.inputs();
    const Vector2<float> from_center(in.pos_north_m - _center_ne_m.x,
                                     in.pos_east_m - _center_ne_m.y);
    // Starts the target at the point of the circle nearest the vehicle. At the centre itself that
    // bearing is undefined, so the heading is used.
    if (from_center.length() >= SMALL) {
        _angle_rad = atan2f(from_center.y, from_center.x);
    } else {
        _angle_rad = in.yaw_rad;
    }
    _center = center;
    return true;
}

// Refuses zero and negative speeds. One too fast for the radius is cut and still returns true. The
// controller's limit is raised when needed but not lowered here.
bool ModeCircle::set_desired_speed(float speed_m_s)
{
    if (speed_m_s < SMALL) {
        return false;
    }
    _speed_m_s = speed_m_s;
    check_speed();
    if (_speed_m_s > rover.pos_control.get_speed_max()) {
        rover.pos_control.set_limits(_speed_m_s, rover.pos_control.get_accel_max(),
                                     rover.pos_control.get_lat_accel_max(),
                                     rover.pos_control.get_jerk_max());
    }
    return true;
}

void ModeCircle::update()
{
    const VT_AttitudeControl::Inputs &in = rover.control.inputs();
    // Without a position the target does not advance, so the angle and total stay where they were.
    if (!in.have_position) {
        (void)stop_vehicle();
        return;
    }
    const float dt = rover.loop_period_s();
    const Vector2<float> from_center(in.pos_north_m - _center_ne_m.x,
                                     in.pos_east_m - _center_ne_m.y);
    _distance_to_destination = from_center.length();
    _dist_to_edge_m = std::fabs(_distance_to_destination - _radius_m);
    const float tolerance =
        rover.g2().turn_radius.get() > REACHED_MIN_M ? rover.g2().turn_radius.get() : REACHED_MIN_M;
    // Latched until the next entry: drifting off the circle later does not halt the target.
    if (!_reached_edge && _dist_to_edge_m <= tolerance) {
        _reached_edge = true;
    }
    // The target moves off only once the vehicle is on the circle.
    const float target_speed = _reached_edge ? _speed_m_s : 0.0f;
    const float step_max = 0.5f * rover.pos_control.get_accel_max() * dt;
    // Limits the change per update in both directions. At 1 m/s² and a 0.02 s loop the speed moves
    // by at most 0.01 m/s.
    const float step = HK_CONSTRAIN_FLOAT(target_speed - _current_speed_m_s, -step_max, step_max);
    _current_speed_m_s += step;

    // Angular rate is v / r: 2 m/s on 20 m gives 0.1 rad/s.
    float rate = _current_speed_m_s / _radius_m;
    if (_ccw) {
        rate = -rate;
    }
    _angle_rad = wrap_PI(_angle_rad + rate * dt);
    // Not wrapped, unlike the angle, so it counts whole turns; it goes negative when
    // counter-clockwise.
    _angle_total_rad += rate * dt;

    const float ca = cosf(_angle_rad);
    const float sa = sinf(_angle_rad);
    const Vector2<float> pos(_center_ne_m.x + _radius_m * ca, _center_ne_m.y + _radius_m * sa);
    // Along the circle: the angle plus 90° (clockwise seen from above).
    const float cv = cosf(_angle_rad + 0.5f * PI_F);
    const float sv = sinf(_angle_rad + 0.5f * PI_F);
    Vector2<float> vel(_current_speed_m_s * cv, _current_speed_m_s * sv);
    if (_ccw) {
        vel = -vel;
    }
    // Negative because it points inwards along the radius: 2 m/s on 20 m gives -0.2 m/s². The
    // tangential part is the speed change actually applied this step, after the limit.
    const float centripetal = -_current_speed_m_s * _current_speed_m_s / _radius_m;
    const float tangential = dt > 0.0f ? step / dt : 0.0f;
    Vector2<float> accel(centripetal * ca - tangential * sa, centripetal * sa + tangential * ca);
    // Counter-clockwise flips only the tangential part; the pull towards the centre is the same
    // either way.
    if (_ccw) {
        accel =
            Vector2<float>(centripetal * ca + tangential * sa, centripetal * sa - tangential * ca);
    }
    // The target has to be set before the controller runs, and its turn rate and speed read only
    // afterwards.
    rover.pos_control.set_pos_vel_accel_target(pos, vel, accel);
    rover.pos_control.update(dt);
    calc_steering_from_turn_rate(rover.pos_control.get_desired_turn_rate());
    calc_throttle(rover.pos_control.get_desired_speed(), true);
}

// Bearing to the centre, not to the moving target, in degrees within ±180. Gives 0 without a
// position or when on the centre.
float ModeCircle::wp_bearing() const
{
    const VT_AttitudeControl::Inputs &in = rover.control.inputs();
    const Vector2<float> to_center(_center_ne_m.x - in.pos_north_m, _center_ne_m.y - in.pos_east_m);
    if (!in.have_position || (std::fabs(to_center.x) < SMALL && std::fabs(to_center.y) < SMALL)) {
        return 0.0f;
    }
    return atan2f(to_center.y, to_center.x) * RAD_TO_DEG;
}

// Direction of the controller's position error in degrees, or 0 when there is no error and so no
// direction.
float ModeCircle::nav_bearing() const
{
    const Vector2<float> err = rover.pos_control.get_pos_error();
    if (err.is_zero()) {
        return 0.0f;
    }
    return atan2f(err.y, err.x) * RAD_TO_DEG;
}

float ModeCircle::get_desired_lat_accel() const
{
    return rover.pos_control.get_desired_lat_accel();
}
