/*
 * Models an omni-wheel vehicle by recovering body motion from its motor speeds. The constructor
 * picks a frame's factor table and precomputes its least-squares inverse in _solve, so each step
 * needs only a small matrix product. step() lags each motor towards its command, sums their
 * contributions into throttle, steering and lateral demands, and hands the resulting wheel
 * velocity to the shared tyre functions. Motor speeds in _motor persist between steps and are the
 * only state that changes after construction.
 */
#include "sim/world/OmniModel.hpp"

#include "sim/world/GroundContact.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace sim {

namespace {

// One row per motor; rows beyond motors are zero padding and are not used in the sums.
struct OmniFrame {
    uint8_t frame_type;
    unsigned motors;
    double factor[OmniModel::MAX_MOTORS][3]; // throttle, steering, lateral per motor
};

// The omni frames, with the same factors the firmware mixes with.
const OmniFrame FRAMES[] = {
    {1, 3, {{1, -1, -1}, {0, -1, 1}, {1, 1, 1}, {0, 0, 0}}},
    {2, 4, {{1, -1, -1}, {1, -1, 1}, {1, 1, -1}, {1, 1, 1}}},
    {3, 4, {{0, 1, 1}, {1, 0, 0}, {0, -1, 1}, {1, 0, 0}}},
};

constexpr OutputFunction MOTORS[OmniModel::MAX_MOTORS] = {
    OutputFunction::MOTOR1, OutputFunction::MOTOR2, OutputFunction::MOTOR3, OutputFunction::MOTOR4};

// Inverse of a 3x3 matrix; false when it is singular.
bool invert3(const double m[3][3], double inv[3][3])
{
    // Expands along the first row. A determinant near zero means that some mix of the three
    // demands moves no motor, and inv is then left unwritten.
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (std::fabs(det) < 1e-12) {
        return false;
    }
    // Cyclic indices produce the cofactor signs by themselves, so no alternating sign is needed:
    // inv[0][1] becomes (m[2][1] * m[0][2] - m[2][2] * m[0][1]) / det.
    for (int r = 0; r < 3; r++) {
        for (int c = 0; c < 3; c++) {
            // Cofactor of (c, r), divided by the determinant.
            const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
            inv[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
        }
    }
    return true;
}

} // namespace

// Uses the default Params, hence frame type 2 with four motors.
OmniModel::OmniModel(const OutputAssignment &wiring) : OmniModel(Params{}, ActuatorReader(wiring))
{
}

OmniModel::OmniModel(const Params &params, const ActuatorReader &reader)
    : _params(params), _reader(reader)
{
    // An unknown frame type matches no row and leaves _motors at 0, which the assertion below
    // catches.
    for (const OmniFrame &f : FRAMES) {
        if (f.frame_type != params.frame_type) {
            continue;
        }
        _motors = f.motors;
        for (unsigned i = 0; i < MAX_MOTORS; i++) {
            for (int k = 0; k < 3; k++) {
                _factor[i][k] = f.factor[i][k];
            }
        }
    }
    assert(_motors > 0 && "omni frame type must be 1, 2 or 3");

    // Builds the 3x3 matrix A^T A. For frame type 2 the columns are orthogonal, so it is 4 times
    // the identity and each entry of _solve is the motor's factor divided by 4.
    double ata[3][3] = {};
    for (int r = 0; r < 3; r++) {
        for (int c = 0; c < 3; c++) {
            for (unsigned i = 0; i < _motors; i++) {
                ata[r][c] += _factor[i][r] * _factor[i][c];
            }
        }
    }
    double inv[3][3];
    const bool ok = invert3(ata, inv);
    assert(ok && "omni frame table must move the body in all three axes");
    (void)ok;
    // Accumulates into _solve, relying on its zero initialiser.
    for (int r = 0; r < 3; r++) {
        for (unsigned i = 0; i < _motors; i++) {
            for (int k = 0; k < 3; k++) {
                _solve[r][i] += inv[r][k] * _factor[i][k];
            }
        }
    }
}

const char *OmniModel::description() const
{
    return "omni-wheel frame (motors 1 to 4)";
}

// Finds motor speeds first, then yaw rate, then acceleration, since each uses the one before.
// Motor patterns that fit no body motion cancel out: on frame type 2, speeds 1, -1, -1, 1 give
// zero for all three demands, yet the motors still draw current.
void OmniModel::step(const ModelInput &in, double dt_s, ModelOutput &out)
{
    double demand[3] = {0.0, 0.0, 0.0}; // throttle, steering, lateral, -1..1
    double current_a = 0.0;
    for (unsigned i = 0; i < _motors; i++) {
        const double cmd = _reader.esc(*in.actuators, MOTORS[i]);
        _motor[i] = GroundContact::motor_lag(_motor[i], cmd, _params.motor_tau_s, dt_s);
        // Uses the speed just updated, so the current reflects the gap remaining at the end of the
        // step.
        current_a += GroundContact::motor_current_a(cmd, _motor[i], _params.motor);
        for (int k = 0; k < 3; k++) {
            demand[k] += _solve[k][i] * _motor[i];
        }
    }

    const Vec3 &v = in.velocity_hf_m_s;
    // demand follows the factor columns, so lateral is index 2 and becomes the y velocity; index 1
    // is steering, used for yaw below.
    const Vec3 wheels{demand[0] * _params.max_speed_m_s, demand[2] * _params.max_speed_m_s, 0.0};
    const double traction = std::clamp(in.traction, 0.0, 1.0);
    // Yaw follows the motors directly, without inertia of its own, and must be set before
    // tyre_accel, which reads it to compensate for the turning frame.
    out.yaw_rate_rad_s = demand[1] * _params.max_yaw_rate_rad_s * traction;
    out.accel_hf_m_s2 = GroundContact::tyre_accel(wheels, v, out.yaw_rate_rad_s, _params.tyre_tau_s,
                                                  _params.grip_mu, traction) +
                        GroundContact::rolling_resistance(v, _params.rolling_resistance, dt_s);
    // Only the first two motors are reported as wheel speeds, whatever the frame; the current
    // covers them all.
    out.wheel_speed_m_s[0] = _motor[0] * _params.max_speed_m_s;
    out.wheel_speed_m_s[1] = _motor[1] * _params.max_speed_m_s;
    out.motor_current_a = current_a;
}

} // namespace sim
