#include "sim/world/SailboatModel.hpp"

#include "sim/world/GroundContact.hpp"
#include "sim/SimConstants.hpp"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

// Sail polar, every 10 degrees of angle of attack from 0 to 180: a soft
// sail's lift rising to its stall near 25 degrees (drag including the
// induced drag of a low aspect-ratio rig), then a flat plate's.
constexpr double POLAR_STEP_RAD = PI / 18.0;
constexpr double LIFT[] = {0.0,  0.9,   1.3,  1.35, 1.2,  1.0,  0.8,  0.55, 0.3, 0.0,
                           -0.3, -0.55, -0.8, -0.9, -0.9, -0.8, -0.6, -0.3, 0.0};
constexpr double DRAG[] = {0.05, 0.12, 0.25, 0.4, 0.55, 0.7, 0.9,  1.05, 1.15, 1.2,
                           1.15, 1.05, 0.9,  0.7, 0.5,  0.3, 0.15, 0.08, 0.05};
constexpr unsigned POLAR_POINTS = sizeof(LIFT) / sizeof(LIFT[0]);
static_assert(sizeof(DRAG) == sizeof(LIFT), "one drag per lift entry");

} // namespace

SailboatModel::SailboatModel(const OutputAssignment &wiring)
    : SailboatModel(Params{}, ActuatorReader(wiring))
{
}

SailboatModel::SailboatModel(const Params &params, const ActuatorReader &reader)
    : _params(params), _reader(reader), _hull(params.hull)
{
}

const char *SailboatModel::description() const
{
    return "sailboat (rudder, mainsail winch, auxiliary motor)";
}

void SailboatModel::polar(double alpha_rad, double &lift, double &drag)
{
    const double pos = std::clamp(alpha_rad, 0.0, PI) / POLAR_STEP_RAD;
    const unsigned i = std::min(unsigned(pos), POLAR_POINTS - 2);
    const double f = pos - double(i);
    lift = LIFT[i] + f * (LIFT[i + 1] - LIFT[i]);
    drag = DRAG[i] + f * (DRAG[i + 1] - DRAG[i]);
}

Vec3 SailboatModel::sail_force(const Vec3 &apparent_hf_m_s, double max_boom_rad) const
{
    const double speed = apparent_hf_m_s.length_xy();
    if (speed <= 0.0) {
        return {};
    }
    // Where the wind comes from, relative to the bow: 0 head to wind,
    // positive from starboard.
    const double awa = std::atan2(-apparent_hf_m_s.y, -apparent_hf_m_s.x);
    const double boom = std::min(std::fabs(awa), max_boom_rad);
    double lift, drag;
    polar(std::fabs(awa) - boom, lift, drag);
    const Vec3 along = apparent_hf_m_s * (1.0 / speed);
    // Lift is across the wind, towards the bow on the leeward side.
    const double side = awa > 0.0 ? 1.0 : -1.0;
    const Vec3 across{-along.y * side, along.x * side, 0.0};
    return (across * lift + along * drag) * (_params.sail_coefficient_1_m * speed * speed);
}

double SailboatModel::steady_heel_rad(double side_m_s2) const
{
    return std::atan2(side_m_s2 * _params.heel_arm_m, GRAVITY_M_S2 * _params.righting_arm_m);
}

void SailboatModel::step(const ModelInput &in, double dt_s, ModelOutput &out)
{
    const ActuatorInput &act = *in.actuators;
    _rudder_cmd = _reader.servo(act, OutputFunction::STEERING, _rudder_cmd);
    _winch_cmd = _reader.winch(act, OutputFunction::MAINSAIL, _winch_cmd);
    _winch = GroundContact::slew(_winch, _winch_cmd, _params.winch_rate_1_s, dt_s);
    const double throttle = _reader.esc(act, OutputFunction::THROTTLE);
    _thrust_m_s2 = GroundContact::motor_lag(_thrust_m_s2, throttle * _params.max_thrust_m_s2,
                                            _params.motor_tau_s, dt_s);

    const Vec3 apparent = in.wind_hf_m_s - in.velocity_hf_m_s;
    const Vec3 sail = sail_force(apparent, _winch * _params.max_sail_angle_rad);
    _hull.step(in, _rudder_cmd, _thrust_m_s2, sail, dt_s, out);

    // The side force heels the hull against its righting moment
    // (semi-implicit Euler: the rate first, then the heel from it).
    const double k2 = _params.roll_gyration_m * _params.roll_gyration_m;
    const double heel_accel = (sail.y * _params.heel_arm_m * std::cos(_heel_rad) -
                               GRAVITY_M_S2 * _params.righting_arm_m * std::sin(_heel_rad)) /
                                  k2 -
                              _params.roll_damping_1_s * _heel_rate_rad_s;
    _heel_rate_rad_s += heel_accel * dt_s;
    _heel_rad += _heel_rate_rad_s * dt_s;
    out.roll_rad = _heel_rad;
    out.roll_rate_rad_s = _heel_rate_rad_s;
    const double speed =
        _params.max_thrust_m_s2 > 0.0 ? _thrust_m_s2 / _params.max_thrust_m_s2 : 0.0;
    out.motor_current_a = GroundContact::motor_current_a(throttle, speed, _params.motor);
}

} // namespace sim
