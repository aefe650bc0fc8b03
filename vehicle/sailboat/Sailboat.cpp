/*
 * Turns wind, heel and a desired speed into sail positions and throttle, and turns a desired
 * heading into one the boat can sail. calc_heading runs the tack as a small state machine: it
 * starts a tack toward a fixed heading, watches the yaw, and ends it through clear_tack on arrival
 * or timeout. The two halves meet in _tack_assist, which calc_heading sets when a tack is slow and
 * the throttle code reads to bring in the motor. The services must be set before headings or tack
 * requests are handled, since the clock and the wind come from them.
 */
#include "vehicle/sailboat/Sailboat.hpp"

#include "core/math/HK_Math.hpp"

#include <cmath>
#include <cstddef>

namespace {

// Stands for zero when speeds, limits and angles are compared.
constexpr float SMALL = 1.1920929e-7f;
constexpr float DEG_TO_RAD = 0.017453292f;
constexpr float RAD_TO_DEG = 57.29578f;
constexpr float PI = 3.14159265f;
// A tack is over once the yaw is this close to its heading.
constexpr float TACK_REACHED_RAD = 0.17453292f;

float clamp(float v, float lo, float hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// A friend of Sailboat, because offsetof has to name its private members.
struct SailboatOffsets {
    static constexpr size_t enable = offsetof(Sailboat, _enable);
    static constexpr size_t angle_min = offsetof(Sailboat, _sail_angle_min);
    static constexpr size_t angle_max = offsetof(Sailboat, _sail_angle_max);
    static constexpr size_t angle_ideal = offsetof(Sailboat, _sail_angle_ideal);
    static constexpr size_t heel_max = offsetof(Sailboat, _heel_angle_max);
    static constexpr size_t no_go = offsetof(Sailboat, _sail_no_go);
    static constexpr size_t wndspd_min = offsetof(Sailboat, _sail_windspeed_min);
    static constexpr size_t xtrack_max = offsetof(Sailboat, _xtrack_max);
    static constexpr size_t loit_radius = offsetof(Sailboat, _loit_radius);
};
const HK_Param::GroupInfo Sailboat::var_info[] = {
    {"ENABLE", SailboatOffsets::enable, {0.0f}, HK_Param::FLAG_ENABLE, 1, HK_PARAM_INT8},
    {"ANGLE_MIN", SailboatOffsets::angle_min, {0.0f}, 0, 2, HK_PARAM_FLOAT},
    {"ANGLE_MAX", SailboatOffsets::angle_max, {90.0f}, 0, 3, HK_PARAM_FLOAT},
    {"ANGLE_IDEAL", SailboatOffsets::angle_ideal, {25.0f}, 0, 4, HK_PARAM_FLOAT},
    {"HEEL_MAX", SailboatOffsets::heel_max, {15.0f}, 0, 5, HK_PARAM_FLOAT},
    {"NO_GO_ANGLE", SailboatOffsets::no_go, {45.0f}, 0, 6, HK_PARAM_FLOAT},
    {"WNDSPD_MIN", SailboatOffsets::wndspd_min, {0.0f}, 0, 7, HK_PARAM_FLOAT},
    {"XTRACK_MAX", SailboatOffsets::xtrack_max, {10.0f}, 0, 8, HK_PARAM_FLOAT},
    {"LOIT_RADIUS", SailboatOffsets::loit_radius, {5.0f}, 0, 9, HK_PARAM_FLOAT},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

Sailboat::Sailboat()
{
    HK_Param::setup_object_defaults(this, var_info);
}

// Needs the services to be set already. Without a motor the state stays NEVER, and no message is
// sent.
void Sailboat::init()
{
    (void)set_motor_state(UseMotor::ASSIST, false);
}

void Sailboat::get_pilot_desired_mainsail(bool have_input, float input, bool failsafe,
                                          float &mainsail, float &wingsail,
                                          float &mast_rotation) const
{
    if (failsafe || !have_input) {
        // 100 is the mainsail fully let out; zero centres the wingsail and the mast.
        mainsail = 100.0f;
        wingsail = 0.0f;
        mast_rotation = 0.0f;
        return;
    }
    mainsail = clamp(input, 0.0f, 100.0f);
    // Unlike the mainsail, the wingsail keeps the sign: a stick at -40 gives mainsail 0 and
    // wingsail -40.
    wingsail = clamp(input, -100.0f, 100.0f);
    mast_rotation = wingsail;
}

bool Sailboat::set_motor_state(UseMotor state, bool report_failure)
{
    // NEVER is accepted without a motor. Missing services count as no motor.
    if (state != UseMotor::NEVER && (_services == nullptr || !_services->has_motor())) {
        if (report_failure && _services != nullptr) {
            _services->send_text(4, "Sailboat: failed to enable motor");
        }
        return false;
    }
    _motor_state = state;
    return true;
}

// The default minimum wind speed of 0 turns this off, and so does the lack of a wind speed sensor.
bool Sailboat::motor_assist_low_wind() const
{
    return _motor_state == UseMotor::ASSIST && _sail_windspeed_min.get() >= SMALL &&
           _services != nullptr && _services->wind_speed_sensor() &&
           _services->true_wind_speed_m_s() < _sail_windspeed_min.get();
}

// While the motor drives the boat, because it is set to ALWAYS or the wind is too low, headings
// are steered directly and no tack is needed.
bool Sailboat::tack_enabled() const
{
    return enabled() && _motor_state != UseMotor::ALWAYS && !motor_assist_low_wind();
}

void Sailboat::get_throttle_and_mainsail_out(float desired_speed_m_s, float &throttle,
                                             float &mainsail, float &wingsail, float &mast_rotation)
{
    if (!enabled() || _services == nullptr) {
        throttle = 0.0f;
        mainsail = 0.0f;
        wingsail = 0.0f;
        mast_rotation = 0.0f;
        return;
    }
    // In ASSIST the motor helps in two cases: a tack that calc_heading found too slow, and low
    // wind.
    if (_motor_state == UseMotor::ALWAYS ||
        (_motor_state == UseMotor::ASSIST && (_tack_assist || motor_assist_low_wind()))) {
        throttle = 100.0f * _services->throttle_out_speed(desired_speed_m_s);
    } else {
        throttle = 0.0f;
    }
    if (_motor_state == UseMotor::ALWAYS) {
        mainsail = 100.0f;
        wingsail = 0.0f;
        mast_rotation = 0.0f;
        return;
    }
    const float heel = 100.0f * _services->sail_out_from_heel(_heel_angle_max.get() * DEG_TO_RAD);
    const float wind_deg = _services->apparent_wind_rad() * RAD_TO_DEG;
    const float wind_abs = fabsf(wind_deg);
    // The sign of the side the wind comes from: 1 for starboard, -1 for port or dead ahead.
    const float side = wind_deg > 0.0f ? 1.0f : -1.0f;
    const float angle_min = _sail_angle_min.get();
    const float angle_max = _sail_angle_max.get();
    const float ideal = _sail_angle_ideal.get();

    if (desired_speed_m_s < SMALL) {
        mainsail = 100.0f;
    } else {
        // With the default angles, wind at 70 degrees gives 70 - 25 = 45, halfway between 0 and
        // 90, so 50 percent. A heel output of 10 lets the sail out to 60.
        const float angle = clamp(wind_abs - ideal, angle_min, angle_max);
        mainsail = clamp(linear_interpolate(0.0f, 100.0f, angle, angle_min, angle_max) + heel, 0.0f,
                         100.0f);
    }

    // Heel takes power off the wingsail: an output of 30 leaves 70, signed by the wind side. The
    // sign flips below for a desired speed of zero or less.
    wingsail = (100.0f - (heel < 100.0f ? heel : 100.0f)) * side;
    if (desired_speed_m_s <= 0.0f) {
        wingsail = -wingsail;
    }

    if (desired_speed_m_s < SMALL || wind_abs < ideal) {
        mast_rotation = 0.0f;
        return;
    }
    float a;
    if (wind_abs < ideal + 90.0f) {
        // Heel shrinks the ideal angle that is subtracted. For wind at 60 degrees and an ideal of
        // 25, no heel gives 35 and a heel output of 50 gives 60 - 12.5 = 47.5.
        const float keep = 1.0f - heel * 0.01f;
        a = side * (wind_abs - ideal * (keep > 0.0f ? keep : 0.0f));
    } else if (wind_abs <= 135.0f) {
        a = side * 90.0f;
    } else {
        // Running downwind the mast stays on the side it is on.
        a = _services->mast_output() > 0.0f ? 90.0f : -90.0f;
    }
    mast_rotation = linear_interpolate(-100.0f, 100.0f, a, -angle_max, angle_max);
}

bool Sailboat::use_indirect_route(float desired_heading_cd) const
{
    if (!tack_enabled()) {
        return false;
    }
    if (_currently_tacking) {
        return true;
    }
    const float d = wrap_PI(_services->true_wind_rad() - desired_heading_cd * 0.01f * DEG_TO_RAD);
    // The 10 degree margin widens the default zone to 55 degrees on each side of the wind.
    return fabsf(d) <= (_sail_no_go.get() + 10.0f) * DEG_TO_RAD;
}

float Sailboat::calc_heading(float desired_heading_cd)
{
    if (!tack_enabled()) {
        return desired_heading_cd;
    }
    const uint32_t now = now_ms();
    const float wind = _services->true_wind_rad();
    const float no_go = _sail_no_go.get() * DEG_TO_RAD;
    const float d = wrap_PI(wind - desired_heading_cd * 0.01f * DEG_TO_RAD);
    // The two close-hauled headings. With wind from 0 and a no-go angle of 45 degrees, port is 45
    // and starboard is 315.
    const float port = wrap_2PI(wind + no_go);
    const float starboard = wrap_2PI(wind - no_go);
    const bool tack = _services->current_tack();
    bool should_tack = false;

    if (fabsf(d) > no_go && !_currently_tacking) {
        const bool side = d > -SMALL;
        // The desired heading is sailable. It is steered directly when it lies on the current
        // tack, or when turning to it through the wind would take 180 degrees or more, since
        // turning downwind is then no longer. With 100 and 90 degrees the upwind turn is 190 and
        // the downwind one 170.
        if (tack == side || fabsf(d) + fabsf(_services->apparent_wind_rad()) >= PI) {
            return desired_heading_cd;
        }
        should_tack = true;
    }
    if (_tack_request_ms != 0 && !should_tack && !_currently_tacking) {
        should_tack = now - _tack_request_ms < TACK_REQUEST_WINDOW_MS;
        // A request is used once, even when it has come too late to count.
        _tack_request_ms = 0;
    }
    const float xtrack_max = _xtrack_max.get();
    if (fabsf(xtrack_max) >= SMALL && !should_tack && !_currently_tacking) {
        const float xtrack = _services->crosstrack_m();
        if (fabsf(xtrack) >= xtrack_max) {
            // Each sign of the error asks for a tack from one side only, so the same error does
            // not ask again once the boat has changed tack.
            should_tack = (xtrack >= SMALL && tack) || (xtrack <= -SMALL && !tack);
        }
    }
    // Counted from the end of the last tack, which keeps the boat from tacking back and forth. A
    // tack refused here leaves the boat close-hauled on its present side.
    if (should_tack && now - _tack_clear_ms > TACK_GAP_MS) {
        _services->send_text(6, "Sailboat: Tacking");
        // Fixed for the whole tack, so a wind shift does not move the target.
        _tack_heading_rad = tack ? port : starboard;
        _currently_tacking = true;
        _tack_start_ms = now;
    }
    if (!_currently_tacking) {
        return (tack ? starboard : port) * RAD_TO_DEG * 100.0f;
    }
    if (fabsf(wrap_PI(_tack_heading_rad - _services->yaw_rad())) < TACK_REACHED_RAD) {
        clear_tack();
    } else if (now - _tack_start_ms > TACK_TIMEOUT_MS) {
        // After 5 s the motor is brought in if it may assist, and the tack gets until 15 s;
        // otherwise it is given up at once.
        if (_motor_state == UseMotor::ASSIST && now - _tack_start_ms < TACK_ASSIST_TIMEOUT_MS) {
            _tack_assist = true;
        } else {
            _services->send_text(6, "Sailboat: Tacking timed out");
            clear_tack();
        }
    }
    // clear_tack leaves the heading in place, so the call that ends a tack still steers to it.
    return _tack_heading_rad * RAD_TO_DEG * 100.0f;
}

void Sailboat::handle_tack_request_acro()
{
    if (!tack_enabled() || _currently_tacking) {
        return;
    }
    const float yaw = _services->yaw_rad();
    _currently_tacking = true;
    // Mirrors the yaw across the wind: yaw 50 and wind 90 give 50 + 2 * 40 = 130 degrees.
    _tack_heading_rad = wrap_2PI(yaw + 2.0f * wrap_PI(_services->true_wind_rad() - yaw));
    _tack_request_ms = now_ms();
}

// Just notes the time; calc_heading decides, and drops a request that is 500 ms old or more.
void Sailboat::handle_tack_request_auto()
{
    if (!tack_enabled() || _currently_tacking) {
        return;
    }
    _tack_request_ms = now_ms();
}

float Sailboat::get_tack_heading_rad()
{
    // The 5 s limit runs from the request made in handle_tack_request_acro. The heading is
    // returned even when the tack has just ended.
    if (fabsf(wrap_PI(_tack_heading_rad - _services->yaw_rad())) < TACK_REACHED_RAD ||
        now_ms() - _tack_request_ms > TACK_GAP_MS) {
        clear_tack();
    }
    return _tack_heading_rad;
}

void Sailboat::clear_tack()
{
    _currently_tacking = false;
    _tack_assist = false;
    _tack_request_ms = 0;
    // now_ms dereferences the services, hence the test. The stamp starts the gap that calc_heading
    // waits before the next tack.
    _tack_clear_ms = _services != nullptr ? now_ms() : 0;
}

float Sailboat::get_VMG() const
{
    float speed = 0.0f;
    if (_services == nullptr || !_services->forward_speed(speed)) {
        return 0.0f;
    }
    if (!_services->autopilot_mode()) {
        return speed;
    }
    // At 2 m/s and 60 degrees off the bearing this is 1 m/s; beyond 90 degrees it turns negative.
    return speed * cosf(wrap_PI(_services->wp_bearing_rad() - _services->yaw_rad()));
}
