/*
 * Advances one vehicle through simulated time and derives what its sensors would feel. step()
 * moves the environment on, runs the turntable and the vehicle model, integrates velocity,
 * position and heading, and ends in update_truth(), after which the recorder gets the result. The
 * setters mostly store a request that step() picks up later, while sensor faults are kept aside
 * and sensor_truth() adds their offsets to a copy. _truth is state as well as output: the next
 * step reads its velocity and yaw back.
 */
#include "sim/world/World.hpp"

#include "sim/SimConstants.hpp"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

// How far (radians of latitude or longitude, about 6 m) the vehicle moves
// before the magnetic field is looked up again.
constexpr double MAG_REFRESH_RAD = 1e-6;

// Takes off whole turns: 3.5 becomes about -2.783. Both -pi and pi are left as they are.
double wrap_pi(double a)
{
    while (a > PI) {
        a -= 2.0 * PI;
    }
    while (a < -PI) {
        a += 2.0 * PI;
    }
    return a;
}

// Every component of v within +-limit (false for NaN).
bool within(const Vec3 &v, double limit)
{
    // An infinite component fails too, so the callers need no separate finiteness test.
    return std::fabs(v.x) <= limit && std::fabs(v.y) <= limit && std::fabs(v.z) <= limit;
}

// v reduced in length by at most step, never reversed.
Vec3 shrink(const Vec3 &v, double step)
{
    const double len = v.length();
    // A zero vector takes the first branch, so nothing divides by a zero length. Length 1.0 with
    // step 0.4 is scaled by 0.6.
    return len <= step ? Vec3{} : v * ((len - step) / len);
}

} // namespace

World::World(const WorldConfig &config, std::unique_ptr<VehicleModel> model,
             const ActuatorInput &actuators)
    : _environment(config.environment, config.seed, config.mag), _model(std::move(model)),
      _actuators(actuators)
{
    _position.lat_rad = config.home.lat_deg * DEG_TO_RAD;
    _position.lon_rad = config.home.lon_deg * DEG_TO_RAD;
    _position.alt_m = double(double(config.home.alt_m));
    _truth.yaw_rad = wrap_pi(double(config.home.heading_deg) * DEG_TO_RAD);
    // update_truth() looks the field up again only after a move beyond MAG_REFRESH_RAD, so the
    // field at home has to be set before its first call.
    _mag_at = _position;
    _mag_ned_gauss = _environment.mag_field_ned_gauss(config.home.lat_deg, config.home.lon_deg,
                                                      double(config.home.alt_m));
    // A default output means level and at rest, which makes truth() complete before any step.
    ModelOutput rest;
    update_truth(rest, Vec3{});
}

bool World::push(double speed_m_s)
{
    if (!std::isfinite(speed_m_s) || std::fabs(speed_m_s) > MAX_PUSH_M_S) {
        return false;
    }
    // A push of 1 m/s over 0.05 s is 20 m/s^2. A new push replaces what is left of the one before.
    _push.accel_m_s2 = speed_m_s / PUSH_DURATION_S;
    _push.left_s = PUSH_DURATION_S;
    return true;
}

bool World::step(double dt_s)
{
    // Written as a negation so that NaN is refused as well.
    if (!(dt_s > 0.0 && dt_s <= MAX_STEP_S)) {
        return false;
    }
    // Comes before the wind and current are read, so that the model sees those of this step.
    _environment.step(dt_s);

    const double yaw = _truth.yaw_rad;
    // Into the heading frame (a turn by -yaw) and back, with one cosine
    // and sine of the heading.
    const double cy = std::cos(yaw);
    const double sy = std::sin(yaw);
    ModelInput in;
    in.actuators = &_actuators;
    in.yaw_rad = yaw;
    // Heading east, an eastward velocity of 3 m/s becomes 3 m/s forward.
    in.velocity_hf_m_s = rotate_z(_truth.velocity_ned_m_s, cy, -sy);
    in.wind_hf_m_s = rotate_z(_environment.wind_ned_m_s(), cy, -sy);
    in.current_hf_m_s = rotate_z(_environment.current_ned_m_s(), cy, -sy);
    in.traction = 1.0 - _slip;
    in.held = _turntable.active;
    if (_turntable.active) {
        // The table moves before the model runs, so a held body gets the pose that this step ends
        // with.
        step_turntable(dt_s);
        in.held_pitch_rad = _turntable.pitch_rad;
        in.held_pitch_rate_rad_s = _turntable.pitch_rate_rad_s;
    }
    // Spreads the last part of a push over the whole step and so keeps the impulse exact: with
    // 0.002 s left in a 0.004 s step, half the acceleration acts. The time also runs down on the
    // turntable, so a push made there is spent, not saved for the release.
    const double push_s = std::min(_push.left_s, dt_s);
    in.push_m_s2 = _turntable.active ? 0.0 : _push.accel_m_s2 * push_s / dt_s;
    _push.left_s -= push_s;
    ModelOutput out;
    _model->step(in, dt_s, out);
    // The shove goes either to the model's own body or to the whole vehicle; adding it in both
    // places would count it twice.
    if (!out.push_taken) {
        out.accel_hf_m_s2.x += in.push_m_s2;
    }
    // The model has still been stepped, so its devices' state runs on, but its output is replaced:
    // wheel speeds and motor current read zero while held.
    if (_turntable.active) {
        out = ModelOutput{};
        out.roll_rad = _turntable.roll_rad;
        out.pitch_rad = _turntable.pitch_rad;
        out.roll_rate_rad_s = _turntable.roll_rate_rad_s;
        out.pitch_rate_rad_s = _turntable.pitch_rate_rad_s;
        out.yaw_rate_rad_s = _turntable.yaw_rate_rad_s;
    }

    const Vec3 v0 = _truth.velocity_ned_m_s;
    Vec3 v1 = v0 + rotate_z(out.accel_hf_m_s2, cy, sy) * dt_s;
    v1.z = 0.0; // on the ground or the water surface
    // Replaces the model's acceleration altogether, so the actuators cannot push through an
    // obstacle. With a 0.01 s step, 0.5 m/s is lost per step, and 2 m/s is gone after four.
    if (_blocked) {
        v1 = shrink(v0, COLLISION_DECEL_M_S2 * dt_s);
    }
    // Placed after the collision so that the table wins: the vehicle stops at once, without the
    // crush.
    if (_turntable.active) {
        v1 = Vec3{};
    }
    // The mean velocity feeds both the flat offset and the ellipsoid position, which keeps the two
    // in step. Its z is zero, so _position stays at home's altitude and height changes live in
    // _lift alone.
    const Vec3 mean = (v0 + v1) * 0.5;
    _truth.position_ned_m += mean * dt_s;
    _position = Wgs84::advance(_position, mean, dt_s);
    _truth.velocity_ned_m_s = v1;
    _truth.yaw_rad = wrap_pi(yaw + out.yaw_rate_rad_s * dt_s);
    const double lift_step_m = _time_s >= _lift.start_s ? _lift.rate_m_s * dt_s : 0.0;
    const double lift_left_m = _lift.target_m - _lift.offset_m;
    // Landing on the target once it is within one step prevents overshoot and hunting around it.
    // Before start_s the step is zero and the offset holds.
    _lift.offset_m = std::fabs(lift_left_m) <= lift_step_m
                         ? _lift.target_m
                         : _lift.offset_m + std::copysign(lift_step_m, lift_left_m);
    // Time moves on before update_truth(), so the record carries the time of the step's end.
    _time_s += dt_s;
    // Uses the velocity change that really took place, not the model's acceleration, so that a
    // collision or a sudden hold shows up in the specific force.
    update_truth(out, (v1 - v0) * (1.0 / dt_s));
    if (_recorder != nullptr) {
        _recorder->record(_truth);
    }
    return true;
}

void World::update_truth(const ModelOutput &out, const Vec3 &accel_ned_m_s2)
{
    GroundTruth &t = _truth;
    // Rounded from the running total each time, so rounding errors to whole microseconds do not
    // add up.
    t.time_us = uint64_t(std::llround(_time_s * 1e6));
    t.lat_deg = _position.lat_rad / DEG_TO_RAD;
    t.lon_deg = _position.lon_rad / DEG_TO_RAD;
    t.alt_m = _position.alt_m + _lift.offset_m;
    // Overwrites the integrated z, since down is the negative of the lift's offset.
    t.position_ned_m.z = -_lift.offset_m;
    t.roll_rad = out.roll_rad;
    t.pitch_rad = out.pitch_rad;
    t.attitude = Quat::from_euler(t.roll_rad, t.pitch_rad, t.yaw_rad);

    // Body rates from the Euler angle rates (3-2-1 kinematics).
    const double sr = std::sin(t.roll_rad), cr = std::cos(t.roll_rad);
    const double sp = std::sin(t.pitch_rad), cp = std::cos(t.pitch_rad);
    const double yaw_rate = out.yaw_rate_rad_s;
    // A level vehicle turning at w gets (0, 0, w); with the nose straight up the same turn appears
    // as -w about the body's x axis.
    t.gyro_rad_s = {out.roll_rate_rad_s - yaw_rate * sp,
                    out.pitch_rate_rad_s * cr + yaw_rate * sr * cp,
                    yaw_rate * cr * cp - out.pitch_rate_rad_s * sr};

    const Vec3 gravity{0.0, 0.0, GRAVITY_M_S2};
    // An accelerometer feels acceleration minus gravity: at rest and level this is (0, 0,
    // -GRAVITY_M_S2).
    t.accel_body_m_s2 = t.attitude.rotate_inverse(accel_ned_m_s2 - gravity);

    // Compared with the place of the last lookup, not the last step, so slow movement adds up
    // until it triggers a new one.
    if (std::fabs(_position.lat_rad - _mag_at.lat_rad) > MAG_REFRESH_RAD ||
        std::fabs(_position.lon_rad - _mag_at.lon_rad) > MAG_REFRESH_RAD) {
        _mag_at = _position;
        _mag_ned_gauss = _environment.mag_field_ned_gauss(t.lat_deg, t.lon_deg, t.alt_m);
    }
    // Turned in each call even when the field is reused, because the attitude may have changed.
    t.mag_body_gauss = t.attitude.rotate_inverse(_mag_ned_gauss);
    t.pressure_pa = _environment.pressure_pa(t.alt_m);
    t.temperature_c = _environment.temperature_c(t.alt_m);
    t.wind_ned_m_s = _environment.wind_ned_m_s();
    t.current_ned_m_s = _environment.current_ned_m_s();
    t.wheel_speed_m_s[0] = out.wheel_speed_m_s[0];
    t.wheel_speed_m_s[1] = out.wheel_speed_m_s[1];
    t.motor_current_a = out.motor_current_a;
    t.collided = _blocked;
}

GroundTruth World::sensor_truth() const
{
    // Works on a copy, so the faults reach the sensors but not the motion or the recorded truth.
    GroundTruth t = _truth;
    const Vec3 jump = _faults.gps_jump_ned_m;
    if (jump.dot(jump) > 0.0) {
        // Moving for one second at the jump taken as a velocity shifts the position by that many
        // metres.
        const Geodetic moved = Wgs84::advance(_position, jump, 1.0);
        t.lat_deg = moved.lat_rad / DEG_TO_RAD;
        t.lon_deg = moved.lon_rad / DEG_TO_RAD;
        t.alt_m = moved.alt_m;
        t.position_ned_m += jump;
    }
    // Added in body axes after the rotation, so the interference turns with the vehicle.
    t.mag_body_gauss += _faults.compass_interference_gauss;
    return t;
}

bool World::set_altitude_offset(double offset_m, double rate_m_s, double start_s)
{
    if (!std::isfinite(offset_m) || !std::isfinite(rate_m_s) || !std::isfinite(start_s) ||
        std::fabs(offset_m) > MAX_ALTITUDE_OFFSET_M || !(rate_m_s > 0.0) || start_s < 0.0) {
        return false;
    }
    // offset_m is left alone, so a new target is approached from the height reached so far.
    _lift.target_m = offset_m;
    _lift.rate_m_s = rate_m_s;
    _lift.start_s = start_s;
    return true;
}

bool World::sensor_failed(SimSensor sensor) const
{
    // The range test comes first because the sensor's number indexes the array; COUNT or above
    // answers false.
    return sensor < SimSensor::COUNT && _faults.failed[unsigned(sensor)];
}

void World::set_sensor_failed(SimSensor sensor, bool failed)
{
    if (sensor < SimSensor::COUNT) {
        _faults.failed[unsigned(sensor)] = failed;
    }
}

bool World::set_gps_jump(const Vec3 &offset_ned_m)
{
    if (!within(offset_ned_m, MAX_GPS_JUMP_M)) {
        return false;
    }
    _faults.gps_jump_ned_m = offset_ned_m;
    return true;
}

bool World::set_compass_interference(const Vec3 &field_body_gauss)
{
    if (!within(field_body_gauss, MAX_INTERFERENCE_GAUSS)) {
        return false;
    }
    _faults.compass_interference_gauss = field_body_gauss;
    return true;
}

bool World::set_turntable(double roll_rad, double pitch_rad, double yaw_rate_rad_s,
                          double roll_rate_rad_s, double pitch_rate_rad_s)
{
    if (!(std::fabs(roll_rad) <= PI && std::fabs(pitch_rad) <= PI &&
          std::isfinite(yaw_rate_rad_s) && std::isfinite(roll_rate_rad_s) &&
          std::isfinite(pitch_rate_rad_s))) {
        return false;
    }
    // Replaces the whole struct, which puts the rocking members back to zero and so ends any
    // rocking under way.
    _turntable =
        Turntable{true, roll_rad, pitch_rad, yaw_rate_rad_s, roll_rate_rad_s, pitch_rate_rad_s};
    return true;
}

void World::step_turntable(double dt_s)
{
    Turntable &tt = _turntable;
    // A zero period marks a table that tumbles at constant rates.
    if (!(tt.rock_period_s > 0.0)) {
        tt.roll_rad = wrap_pi(tt.roll_rad + tt.roll_rate_rad_s * dt_s);
        tt.pitch_rad = wrap_pi(tt.pitch_rad + tt.pitch_rate_rad_s * dt_s);
        return;
    }
    // Angles and rates of the same instant, the end of this step: each
    // angle the exact integral of its rate.
    tt.rock_time_s += dt_s;
    const double w_rad_s = 2.0 * PI / tt.rock_period_s;
    const double c = std::cos(w_rad_s * tt.rock_time_s);
    const double s = std::sin(w_rad_s * tt.rock_time_s);
    tt.roll_rate_rad_s = tt.rock_roll_rate_rad_s * c;
    tt.pitch_rate_rad_s = tt.rock_pitch_rate_rad_s * c;
    // With a peak rate of 1 rad/s and a period of 2 s, the angle peaks at 1 / pi, about 0.318 rad,
    // after 0.5 s, just as the rate passes through zero.
    tt.roll_rad = tt.rock_roll_rate_rad_s / w_rad_s * s;
    tt.pitch_rad = tt.rock_pitch_rate_rad_s / w_rad_s * s;
}

bool World::set_rocking(double roll_rate_rad_s, double pitch_rate_rad_s, double period_s)
{
    // The amplitude rate x period / (2 pi) solved for the rate at pi/4: a 2 s period allows about
    // 2.47 rad/s. A period that is not above zero is refused below, whatever this gives.
    const double max_rate_rad_s = (PI / 4.0) * 2.0 * PI / period_s;
    if (!(period_s > 0.0) || !std::isfinite(period_s) || !std::isfinite(roll_rate_rad_s) ||
        !std::isfinite(pitch_rate_rad_s) || std::fabs(roll_rate_rad_s) > max_rate_rad_s ||
        std::fabs(pitch_rate_rad_s) > max_rate_rad_s) {
        return false;
    }
    // Clears the earlier pose and rock_time_s, so each rocking starts level at t = 0, where the
    // cosine is 1 and the rates are at their peaks.
    _turntable = Turntable{};
    _turntable.active = true;
    _turntable.rock_period_s = period_s;
    _turntable.rock_roll_rate_rad_s = roll_rate_rad_s;
    _turntable.rock_pitch_rate_rad_s = pitch_rate_rad_s;
    _turntable.roll_rate_rad_s = roll_rate_rad_s;
    _turntable.pitch_rate_rad_s = pitch_rate_rad_s;
    return true;
}

bool World::set_wheel_slip(double fraction)
{
    if (!(fraction >= 0.0 && fraction <= 1.0)) {
        return false;
    }
    // step() passes 1 - _slip to the model as traction.
    _slip = fraction;
    return true;
}

} // namespace sim
