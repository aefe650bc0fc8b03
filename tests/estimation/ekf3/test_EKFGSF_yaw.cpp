// The Gaussian-sum yaw estimator against a level ground vehicle driven in
// double precision: the IMU's delta angles and delta velocities and the
// GPS velocity follow from the heading and speed profile (specific force
// = longitudinal and centripetal acceleration minus gravity, in body
// axes). Covers the tilt alignment, the tilt filters' gain and gyro bias
// learning, the bank's start, its prediction and fusion steps against a
// textbook Kalman and Bayes update in double, the yaw converging from
// every start, the resets, and the log records' layout.
#include "core/internal_error/HK_InternalError.hpp"
#include "estimation/ekf3/EKFGSF_yaw.hpp"
#include "estimation/ekf3/LogStructure_EKFGSF.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr double G = 9.80665;
constexpr double PI = 3.14159265358979323846;
constexpr double DEG = PI / 180.0;
constexpr uint8_t N = EKFGSF_yaw::NUM_MODELS;

// The core accepts the estimator's yaw for its own below this variance
// (15 degrees, squared) and below this velocity innovation length.
constexpr float YAW_VALID_VARIANCE = 0.0685389f;
constexpr float YAW_VALID_INNOV_M_S = 2.0f;

double sq(double x)
{
    return x * x;
}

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

// Body-to-earth rotation of the 3-2-1 Euler angles, in double.
struct Rot {
    double m[3][3];
};
Rot from_euler(double roll, double pitch, double yaw)
{
    const double cr = cos(roll), sr = sin(roll), cp = cos(pitch), sp = sin(pitch);
    const double cy = cos(yaw), sy = sin(yaw);
    return Rot{{{cp * cy, sr * sp * cy - cr * sy, cr * sp * cy + sr * sy},
                {cp * sy, sr * sp * sy + cr * cy, cr * sp * sy - sr * cy},
                {-sp, sr * cp, cr * cp}}};
}

Rot mul(const Rot &a, const Rot &b)
{
    Rot out{};
    for (int r = 0; r < 3; r++) {
        for (int c = 0; c < 3; c++) {
            for (int k = 0; k < 3; k++) {
                out.m[r][c] += a.m[r][k] * b.m[k][c];
            }
        }
    }
    return out;
}

// The same attitude with its yaw replaced, in whichever Euler order is
// further from its singularity: 3-2-1 while the body y axis is nearer the
// vertical than x, else Rz(yaw) Rx(roll) Ry(pitch) with the 3-1-2 roll and
// pitch of the same down direction.
Rot with_yaw(double roll, double pitch, double yaw)
{
    const Rot tilt = from_euler(roll, pitch, 0.0);
    const double *down = tilt.m[2];
    if (fabs(down[0]) < fabs(down[1])) {
        return from_euler(roll, pitch, yaw);
    }
    const double roll312 = asin(down[1]);
    const double pitch312 = atan2(-down[0], down[2]);
    const Rot rz{{{cos(yaw), -sin(yaw), 0}, {sin(yaw), cos(yaw), 0}, {0, 0, 1}}};
    const Rot rx{{{1, 0, 0}, {0, cos(roll312), -sin(roll312)}, {0, sin(roll312), cos(roll312)}}};
    const Rot ry{
        {{cos(pitch312), 0, sin(pitch312)}, {0, 1, 0}, {-sin(pitch312), 0, cos(pitch312)}}};
    return mul(rz, mul(rx, ry));
}

// Specific force of a body at rest with this roll and pitch: minus
// gravity, in body axes (-g times earth down seen from the body).
Vector3<float> still_specific_force(double roll, double pitch, double g_scale = 1.0)
{
    const Rot r = from_euler(roll, pitch, 0.0);
    const double g = G * g_scale;
    return Vector3<float>(float(-g * r.m[2][0]), float(-g * r.m[2][1]), float(-g * r.m[2][2]));
}

// One leg of a drive: constant longitudinal acceleration and yaw rate.
struct Leg {
    double duration_s;
    double accel_m_s2;
    double yaw_rate_rad_s;
};

// A level vehicle driving legs from rest. Each step gives the IMU's delta
// angle and delta velocity over the step (integrated exactly: the body
// frame sees (a, V r, -g)) and the GPS velocity at its end.
class LevelDrive {
public:
    LevelDrive(double heading_rad, std::vector<Leg> legs) : _yaw(heading_rad), _legs(legs) {}

    // False once every leg has been driven.
    bool step(double dt_s, Vector3<double> &delta_angle, Vector3<double> &delta_velocity)
    {
        while (_leg < _legs.size() && _leg_time_s >= _legs[_leg].duration_s - 1e-9) {
            _leg++;
            _leg_time_s = 0.0;
        }
        if (_leg >= _legs.size()) {
            return false;
        }
        const Leg &l = _legs[_leg];
        const double v0 = _speed;
        delta_angle = Vector3<double>(0.0, 0.0, l.yaw_rate_rad_s * dt_s);
        delta_velocity = Vector3<double>(
            l.accel_m_s2 * dt_s, l.yaw_rate_rad_s * (v0 * dt_s + 0.5 * l.accel_m_s2 * dt_s * dt_s),
            -G * dt_s);
        _speed += l.accel_m_s2 * dt_s;
        _yaw = wrap_pi(_yaw + l.yaw_rate_rad_s * dt_s);
        _leg_time_s += dt_s;
        _time_s += dt_s;
        return true;
    }
    double yaw() const { return _yaw; }
    double time_s() const { return _time_s; }
    Vector2<float> velocity_ne() const
    {
        return Vector2<float>(float(_speed * cos(_yaw)), float(_speed * sin(_yaw)));
    }

private:
    double _yaw;
    double _speed = 0.0;
    double _time_s = 0.0;
    double _leg_time_s = 0.0;
    size_t _leg = 0;
    std::vector<Leg> _legs;
};

// Stand still, speed up to 3 m/s, turn right 90 degrees and left again
// at 20 deg/s, with straight legs between, then stop.
std::vector<Leg> standard_drive()
{
    const double turn = 20.0 * DEG;
    return {{5.0, 0.0, 0.0},   {3.0, 1.0, 0.0}, {5.0, 0.0, 0.0},  {4.5, 0.0, turn}, {5.0, 0.0, 0.0},
            {4.5, 0.0, -turn}, {5.0, 0.0, 0.0}, {3.0, -1.0, 0.0}, {2.0, 0.0, 0.0}};
}

constexpr double STEP_S = 0.02;     // one EKF3 prediction step, 50 Hz
constexpr int GPS_EVERY_STEPS = 10; // 5 Hz GPS

Vector3<float> tofloat(const Vector3<double> &v)
{
    return Vector3<float>(float(v.x), float(v.y), float(v.z));
}

// A fresh estimator, tilt-aligned on a still, level vehicle.
std::unique_ptr<EKFGSF_yaw> aligned_level(bool run = true)
{
    auto gsf = std::make_unique<EKFGSF_yaw>();
    const Vector3<float> dv = still_specific_force(0.0, 0.0) * float(STEP_S);
    gsf->update(Vector3<float>(), dv, float(STEP_S), float(STEP_S), run, 0.0f);
    return gsf;
}

float yaw_of(const Matrix3<float> &R)
{
    float yaw = 0.0f;
    R.to_euler(nullptr, nullptr, &yaw);
    return yaw;
}

} // namespace

// ---- tilt filters ---------------------------------------------------------

TEST(EKFGSF_yaw, TiltAlignsOnlyOnASpecificForceNearGravity)
{
    struct Case {
        double g_scale;
        bool aligns;
    };
    const Case cases[] = {
        {0.0, false}, {0.5, false},  {0.89, false}, {0.91, true}, {1.0, true},
        {1.09, true}, {1.11, false}, {1.2, false},  {2.0, false},
    };
    for (const Case &c : cases) {
        EKFGSF_yaw gsf;
        const Vector3<float> dv = still_specific_force(0.0, 0.0, c.g_scale) * float(STEP_S);
        gsf.update(Vector3<float>(), dv, float(STEP_S), float(STEP_S), true, 0.0f);
        EXPECT_EQ(gsf.is_tilt_aligned(), c.aligns) << c.g_scale << " g";
        for (uint8_t i = 0; i < N; i++) {
            EXPECT_EQ(gsf.get_tilt_model(i).aligned, c.aligns) << c.g_scale << " g";
            if (!c.aligns) {
                // No model ran: the matrices are still zero.
                EXPECT_TRUE(gsf.get_tilt_model(i).R == Matrix3<float>()) << c.g_scale << " g";
            }
        }
        // A fusion on an unaligned bank starts nothing either.
        gsf.fuseVelData(Vector2<float>(1.0f, 0.0f), 0.5f);
        float yaw = 0.0f;
        float var = 0.0f;
        EXPECT_EQ(gsf.getYawData(yaw, var, nullptr), c.aligns) << c.g_scale << " g";
    }
}

TEST(EKFGSF_yaw, TiltAlignmentTakesRollAndPitchFromTheSpecificForce)
{
    struct Case {
        double roll_deg;
        double pitch_deg;
    };
    const Case cases[] = {{0, 0}, {30, 0}, {0, -20}, {-15, 10}, {60, 45}, {170, 5}};
    for (const Case &c : cases) {
        EKFGSF_yaw gsf;
        const Vector3<float> dv =
            still_specific_force(c.roll_deg * DEG, c.pitch_deg * DEG) * float(STEP_S);
        gsf.update(Vector3<float>(), dv, float(STEP_S), float(STEP_S), false, 0.0f);
        ASSERT_TRUE(gsf.is_tilt_aligned());
        // The body's x axis levelled is north: zero yaw.
        const Rot want = from_euler(c.roll_deg * DEG, c.pitch_deg * DEG, 0.0);
        for (uint8_t i = 0; i < N; i++) {
            const Matrix3<float> &R = gsf.get_tilt_model(i).R;
            const Vector3<float> rows[3] = {R.a, R.b, R.c};
            for (int r = 0; r < 3; r++) {
                EXPECT_NEAR(rows[r].x, want.m[r][0], 1e-5) << c.roll_deg << "/" << c.pitch_deg;
                EXPECT_NEAR(rows[r].y, want.m[r][1], 1e-5) << c.roll_deg << "/" << c.pitch_deg;
                EXPECT_NEAR(rows[r].z, want.m[r][2], 1e-5) << c.roll_deg << "/" << c.pitch_deg;
            }
        }
    }

    // Aligned once only: a later specific force in another direction is a
    // measurement for the tilt filter, not a new alignment.
    EKFGSF_yaw gsf;
    gsf.update(Vector3<float>(), still_specific_force(0, 0) * float(STEP_S), float(STEP_S),
               float(STEP_S), false, 0.0f);
    gsf.update(Vector3<float>(), still_specific_force(40 * DEG, 0) * float(STEP_S), float(STEP_S),
               float(STEP_S), false, 0.0f);
    float roll = 0.0f;
    gsf.get_tilt_model(0).R.to_euler(&roll, nullptr, nullptr);
    EXPECT_LT(fabsf(roll), float(1.0 * DEG));
}

TEST(EKFGSF_yaw, AccelGainFollowsTheFilteredAccelMagnitude)
{
    // A 0.5 s interval makes the accel filter's coefficient 1, so the
    // filtered accel is the step's own.
    struct Case {
        double g_ratio;
        float airspeed_m_s;
        float gain;
    };
    const Case cases[] = {
        {1.0, 0.0f, 0.2f},                            // full gain at 1 g
        {1.01, 0.0f, 0.19208f},                       // 0.2 (3 - 2.02)^2
        {1.2, 0.0f, 0.072f},                          // 0.2 (3 - 2.4)^2
        {1.5, 0.0f, 0.0f},                            // falls to zero at 1.5 g
        {1.6, 0.0f, 0.0f},      {0.8, 0.0f, 0.072f},  // 0.2 (1.6 - 1)^2
        {0.75, 0.0f, 0.05f},                          // 0.2 (0.5)^2
        {0.5, 0.0f, 0.0f},                            // and at 0.5 g
        {0.3, 0.0f, 0.0f},      {1.2, 10.0f, 0.128f}, // with airspeed: 0.2 (2 - 1.2)^2
        {1.6, 10.0f, 0.032f},                         // 0.2 (0.4)^2
        {2.5, 10.0f, 0.05f},                          // 0.2 (-0.5)^2: rises again past 2 g
        {0.8, 10.0f, 0.072f},                         // below 1 g airspeed changes nothing
    };
    for (const Case &c : cases) {
        std::unique_ptr<EKFGSF_yaw> gsf = aligned_level(false);
        const float dt = 0.5f;
        gsf->update(Vector3<float>(), still_specific_force(0, 0, c.g_ratio) * dt, dt, dt, false,
                    c.airspeed_m_s);
        EXPECT_NEAR(gsf->get_accel_gain(), c.gain, 2e-5f)
            << c.g_ratio << " g, airspeed " << c.airspeed_m_s;
    }
}

TEST(EKFGSF_yaw, GyroBiasIsLearnedWhileRotatingSlowlyAndClamped)
{
    // A still, level vehicle whose gyro reads a constant bias on x.
    // Roll and pitch show the bias through the accelerometer; yaw (z)
    // cannot. Above 0.175 rad/s of measured rate nothing is learned.
    struct Case {
        double bias_x_rad_s;
        float learned_x;
        float tolerance;
    };
    const Case cases[] = {
        {0.02, 0.02f, 1e-3f},         {-0.05, -0.05f, 1e-3f},
        {0.15, 0.08726646f, 1e-6f},                      // held at 5 deg/s
        {-0.15, -0.08726646f, 1e-6f}, {0.2, 0.0f, 0.0f}, // rotating too fast to learn
    };
    for (const Case &c : cases) {
        std::unique_ptr<EKFGSF_yaw> gsf = aligned_level(false);
        const Vector3<float> da(float(c.bias_x_rad_s * STEP_S), 0.0f, 0.0f);
        const Vector3<float> dv = still_specific_force(0, 0) * float(STEP_S);
        for (int k = 0; k < int(200.0 / STEP_S); k++) {
            gsf->update(da, dv, float(STEP_S), float(STEP_S), false, 0.0f);
        }
        for (uint8_t i = 0; i < N; i++) {
            const Vector3<float> &b = gsf->get_tilt_model(i).gyro_bias;
            EXPECT_NEAR(b.x, c.learned_x, c.tolerance) << c.bias_x_rad_s;
            EXPECT_NEAR(b.y, 0.0f, 1e-4f) << c.bias_x_rad_s;
            EXPECT_EQ(b.z, 0.0f) << c.bias_x_rad_s;
        }
        if (fabs(c.bias_x_rad_s) < 0.08) {
            // With the bias learned the tilt is level again.
            float roll = 0.0f;
            gsf->get_tilt_model(0).R.to_euler(&roll, nullptr, nullptr);
            EXPECT_LT(fabsf(roll), float(0.1 * DEG)) << c.bias_x_rad_s;
        }
    }
}

TEST(EKFGSF_yaw, GyroBiasIsLearnedAtTheFilterRate)
{
    // Small angles, level and still: the tilt error e and the learned bias
    // b^ follow e' = b - b^ - k e and b^' = 0.04 k e with the tilt gain
    // k = 0.2 at 1 g, so b^/b = 1 - (p2 exp(p1 t) - p1 exp(p2 t)) / (p2 - p1)
    // with p1, p2 the roots of s^2 + k s + 0.04 k.
    const double k = 0.2;
    const double disc = sqrt(k * k - 4.0 * 0.04 * k);
    const double p1 = (-k + disc) / 2.0;
    const double p2 = (-k - disc) / 2.0;
    const double bias = 0.01;
    const double times_s[] = {5.0, 10.0, 20.0, 40.0};

    std::unique_ptr<EKFGSF_yaw> gsf = aligned_level(false);
    const Vector3<float> da(0.0f, float(bias * STEP_S), 0.0f);
    const Vector3<float> dv = still_specific_force(0, 0) * float(STEP_S);
    int steps = 0;
    for (double t : times_s) {
        for (; steps < int(t / STEP_S + 0.5); steps++) {
            gsf->update(da, dv, float(STEP_S), float(STEP_S), false, 0.0f);
        }
        const double fraction = 1.0 - (p2 * exp(p1 * t) - p1 * exp(p2 * t)) / (p2 - p1);
        EXPECT_NEAR(double(gsf->get_tilt_model(1).gyro_bias.y) / bias, fraction, 0.01) << t << " s";
    }
}

TEST(EKFGSF_yaw, ANaNGyroBiasBecomesZero)
{
    // A delta angle of NaN spoils the tilt matrices; the bias learned
    // from them on the next step is NaN and is zeroed, not kept, and
    // without raising an internal error on the way.
    std::unique_ptr<EKFGSF_yaw> gsf = aligned_level(false);
    const uint32_t errors_before = HK::internalerror().count();
    gsf->setGyroBias(Vector3<float>(0.01f, 0.01f, 0.01f));
    const Vector3<float> dv = still_specific_force(0, 0) * float(STEP_S);
    gsf->update(Vector3<float>(NAN, 0.0f, 0.0f), dv, float(STEP_S), float(STEP_S), false, 0.0f);
    gsf->update(Vector3<float>(), dv, float(STEP_S), float(STEP_S), false, 0.0f);
    for (uint8_t i = 0; i < N; i++) {
        EXPECT_TRUE(gsf->get_tilt_model(i).gyro_bias.is_zero()) << int(i);
    }
    EXPECT_EQ(HK::internalerror().count(), errors_before);
}

TEST(EKFGSF_yaw, TiltMatrixStaysARotationWhileTurning)
{
    // Minutes of turning on level ground: the integrated matrix keeps
    // unit, orthogonal rows and its yaw follows the turn. Each step is
    // first order, R (I + [theta]x) brought back to unit rows, which turns
    // by atan(theta) rather than theta: 3e-5 rad short at 1.5 rad/s.
    struct Case {
        double rate_rad_s;
        double seconds;
    };
    const Case cases[] = {{0.5, 120.0}, {-1.5, 60.0}, {0.05, 300.0}};
    for (const Case &c : cases) {
        std::unique_ptr<EKFGSF_yaw> gsf = aligned_level(false);
        const Vector3<float> da(0.0f, 0.0f, float(c.rate_rad_s * STEP_S));
        const Vector3<float> dv = still_specific_force(0, 0) * float(STEP_S);
        const int n = int(c.seconds / STEP_S + 0.5);
        for (int k = 0; k < n; k++) {
            gsf->update(da, dv, float(STEP_S), float(STEP_S), false, 0.0f);
        }
        const Matrix3<float> &R = gsf->get_tilt_model(4).R;
        EXPECT_NEAR(R.a.length_squared(), 1.0f, 1e-4f) << c.rate_rad_s;
        EXPECT_NEAR(R.b.length_squared(), 1.0f, 1e-4f) << c.rate_rad_s;
        EXPECT_NEAR(R.c.length_squared(), 1.0f, 1e-4f) << c.rate_rad_s;
        EXPECT_NEAR(R.a * R.b, 0.0f, 1e-4f) << c.rate_rad_s;
        EXPECT_NEAR(R.a * R.c, 0.0f, 1e-4f) << c.rate_rad_s;
        EXPECT_NEAR(R.b * R.c, 0.0f, 1e-4f) << c.rate_rad_s;
        const double turned = n * atan(c.rate_rad_s * STEP_S);
        EXPECT_NEAR(wrap_pi(double(yaw_of(R)) - turned), 0.0, 1e-3) << c.rate_rad_s;
    }
}

TEST(EKFGSF_yaw, AirspeedRemovesTheCentripetalAccelerationOfATurn)
{
    // A level, coordinated turn at 20 deg/s and 3 m/s for a minute: the
    // accelerometer reads (0, V r, -g). Taken for gravity it tilts the
    // models towards the apparent vertical, atan(V r / g) = 6.1 deg off;
    // with the airspeed the centripetal term is removed and they stay
    // level.
    struct Case {
        float airspeed_m_s;
        double min_tilt_deg;
        double max_tilt_deg;
    };
    const Case cases[] = {{0.0f, 1.5, 12.0}, {3.0f, 0.0, 0.2}};
    const double rate = 20.0 * DEG;
    const double speed = 3.0;
    for (const Case &c : cases) {
        std::unique_ptr<EKFGSF_yaw> gsf = aligned_level(false);
        const Vector3<float> da(0.0f, 0.0f, float(rate * STEP_S));
        const Vector3<float> dv(0.0f, float(speed * rate * STEP_S), float(-G * STEP_S));
        for (int k = 0; k < int(60.0 / STEP_S); k++) {
            gsf->update(da, dv, float(STEP_S), float(STEP_S), false, c.airspeed_m_s);
        }
        for (uint8_t i = 0; i < N; i++) {
            const double tilt_deg = acos(double(gsf->get_tilt_model(i).R.c.z)) / DEG;
            EXPECT_GE(tilt_deg, c.min_tilt_deg) << c.airspeed_m_s << " m/s, model " << int(i);
            EXPECT_LE(tilt_deg, c.max_tilt_deg) << c.airspeed_m_s << " m/s, model " << int(i);
        }
    }
}

TEST(EKFGSF_yaw, SetGyroBiasSetsEveryModel)
{
    std::unique_ptr<EKFGSF_yaw> gsf = aligned_level(false);
    const Vector3<float> bias(0.01f, -0.02f, 0.03f);
    gsf->setGyroBias(bias);
    for (uint8_t i = 0; i < N; i++) {
        EXPECT_TRUE(gsf->get_tilt_model(i).gyro_bias == bias);
    }
    // A still vehicle whose gyro reads exactly that bias keeps it and
    // stays level.
    const Vector3<float> da = bias * float(STEP_S);
    for (int k = 0; k < 500; k++) {
        gsf->update(da, still_specific_force(0, 0) * float(STEP_S), float(STEP_S), float(STEP_S),
                    false, 0.0f);
    }
    float roll = 0.0f;
    float pitch = 0.0f;
    gsf->get_tilt_model(3).R.to_euler(&roll, &pitch, nullptr);
    EXPECT_LT(fabsf(roll), 1e-4f);
    EXPECT_LT(fabsf(pitch), 1e-4f);
    EXPECT_NEAR(gsf->get_tilt_model(3).gyro_bias.x, 0.01f, 1e-6f);
}

// ---- starting the bank ----------------------------------------------------

TEST(EKFGSF_yaw, NoYawDataBeforeTheFirstFusionOrWithoutTheRunFlag)
{
    float yaw = 1.0f;
    float var = 1.0f;
    float innov = 1.0f;
    uint8_t clipped = 9;

    EKFGSF_yaw fresh;
    EXPECT_FALSE(fresh.getYawData(yaw, var, &clipped));
    EXPECT_FALSE(fresh.getVelInnovLength(innov));

    // Aligned and running, but no fusion yet.
    std::unique_ptr<EKFGSF_yaw> gsf = aligned_level(true);
    EXPECT_FALSE(gsf->getYawData(yaw, var, &clipped));

    // A fusion while the core does not run the bank is ignored.
    std::unique_ptr<EKFGSF_yaw> idle = aligned_level(false);
    idle->fuseVelData(Vector2<float>(2.0f, 0.0f), 0.5f);
    EXPECT_FALSE(idle->getYawData(yaw, var, &clipped));
    EXPECT_FALSE(idle->is_initialised());

    // Outputs untouched by the refusals.
    EXPECT_EQ(yaw, 1.0f);
    EXPECT_EQ(var, 1.0f);
    EXPECT_EQ(innov, 1.0f);
    EXPECT_EQ(clipped, 9);
}

TEST(EKFGSF_yaw, FirstFusionStartsFiveHypothesesAroundTheCircle)
{
    // A tilted vehicle: the hypotheses replace only the yaw of each tilt
    // model, in whichever Euler order suits it.
    struct Case {
        double roll_deg;
        double pitch_deg;
    };
    const Case cases[] = {{0, 0}, {10, -5}, {-3, 25}, {40, 41}};
    const double want_yaw_deg[N] = {-144, -72, 0, 72, 144};
    for (const Case &c : cases) {
        EKFGSF_yaw gsf;
        const Vector3<float> dv =
            still_specific_force(c.roll_deg * DEG, c.pitch_deg * DEG) * float(STEP_S);
        gsf.update(Vector3<float>(), dv, float(STEP_S), float(STEP_S), true, 0.0f);
        gsf.fuseVelData(Vector2<float>(0.3f, -0.4f), 0.7f);

        float yaw = 0.0f;
        float var = 0.0f;
        uint8_t clipped = 9;
        ASSERT_TRUE(gsf.getYawData(yaw, var, &clipped));
        EXPECT_NEAR(var, float((36.0 * DEG) * (36.0 * DEG)), 1e-6f);
        EXPECT_EQ(clipped, 0);
        for (uint8_t i = 0; i < N; i++) {
            const EKFGSF_yaw::EKFModel &e = gsf.get_ekf_model(i);
            EXPECT_FLOAT_EQ(e.X[0], 0.3f);
            EXPECT_FLOAT_EQ(e.X[1], -0.4f);
            EXPECT_NEAR(e.X[2], want_yaw_deg[i] * DEG, 1e-6);
            EXPECT_NEAR(e.P[0][0], 0.49f, 1e-6f);
            EXPECT_NEAR(e.P[1][1], 0.49f, 1e-6f);
            EXPECT_NEAR(e.P[2][2], float((36.0 * DEG) * (36.0 * DEG)), 1e-6f);
            EXPECT_EQ(e.P[0][1], 0.0f);
            EXPECT_FLOAT_EQ(gsf.get_weight(i), 0.2f);
            // The tilt model now points its hypothesis, tilt unchanged.
            const Rot want = with_yaw(c.roll_deg * DEG, c.pitch_deg * DEG, want_yaw_deg[i] * DEG);
            const Matrix3<float> &R = gsf.get_tilt_model(i).R;
            const Vector3<float> rows[3] = {R.a, R.b, R.c};
            for (int r = 0; r < 3; r++) {
                EXPECT_NEAR(rows[r].x, want.m[r][0], 2e-5) << c.roll_deg << "/" << int(i);
                EXPECT_NEAR(rows[r].y, want.m[r][1], 2e-5) << c.roll_deg << "/" << int(i);
                EXPECT_NEAR(rows[r].z, want.m[r][2], 2e-5) << c.roll_deg << "/" << int(i);
            }
        }
    }
}

TEST(EKFGSF_yaw, VelocityAccuracyIsFlooredAtHalfAMetrePerSecond)
{
    struct Case {
        float accuracy_m_s;
        float variance;
    };
    const Case cases[] = {
        {0.1f, 0.25f}, {0.0f, 0.25f}, {-1.0f, 0.25f}, {0.5f, 0.25f},
        {0.6f, 0.36f}, {2.0f, 4.0f},  {NAN, 0.25f},
    };
    for (const Case &c : cases) {
        std::unique_ptr<EKFGSF_yaw> gsf = aligned_level(true);
        gsf->fuseVelData(Vector2<float>(), c.accuracy_m_s);
        ASSERT_TRUE(gsf->is_initialised()) << c.accuracy_m_s;
        EXPECT_FLOAT_EQ(gsf->get_ekf_model(0).P[0][0], c.variance) << c.accuracy_m_s;

        // The same floor applies to the measurement noise of a fusion: the
        // innovation covariance is P + R.
        gsf->update(Vector3<float>(), still_specific_force(0, 0) * float(STEP_S), float(STEP_S),
                    float(STEP_S), true, 0.0f);
        const float p00 = gsf->get_ekf_model(0).P[0][0];
        gsf->fuseVelData(Vector2<float>(), c.accuracy_m_s);
        EXPECT_NEAR(gsf->get_ekf_model(0).S[0][0], p00 + c.variance, 1e-6f) << c.accuracy_m_s;
    }
}

TEST(EKFGSF_yaw, ProcessNoiseGrowsWithTheIntervals)
{
    // A still, level vehicle: the rotated delta velocity has no horizontal
    // part, so one prediction adds only the process noise, (2 m/s/s times
    // the delta velocity interval)^2 on each velocity and (0.1 rad/s times
    // the delta angle interval)^2 on yaw, to the starting 0.25 and
    // (36 deg)^2.
    struct Case {
        float delta_angle_dt;
        float delta_velocity_dt;
    };
    const Case cases[] = {{0.02f, 0.02f}, {0.5f, 0.5f}, {0.5f, 0.1f}, {0.1f, 0.4f}};
    for (const Case &c : cases) {
        std::unique_ptr<EKFGSF_yaw> gsf = aligned_level(true);
        gsf->fuseVelData(Vector2<float>(), 0.5f);
        gsf->update(Vector3<float>(), still_specific_force(0, 0) * c.delta_velocity_dt,
                    c.delta_angle_dt, c.delta_velocity_dt, true, 0.0f);
        const double q_vel = sq(2.0 * double(c.delta_velocity_dt));
        const double q_yaw = sq(0.1 * double(c.delta_angle_dt));
        for (uint8_t i = 0; i < N; i++) {
            const EKFGSF_yaw::EKFModel &e = gsf->get_ekf_model(i);
            EXPECT_NEAR(e.P[0][0], 0.25 + q_vel, 1e-6) << c.delta_angle_dt << "/" << int(i);
            EXPECT_NEAR(e.P[1][1], 0.25 + q_vel, 1e-6) << c.delta_angle_dt << "/" << int(i);
            EXPECT_NEAR(e.P[2][2], 0.3947842 + q_yaw, 1e-7) << c.delta_angle_dt << "/" << int(i);
            EXPECT_NEAR(e.P[0][2], 0.0f, 1e-7f);
            EXPECT_NEAR(e.P[1][2], 0.0f, 1e-7f);
        }
    }
}

// ---- one prediction and one fusion against double precision ---------------

namespace {

// A running bank on the standard drive, stepped by the test.
struct DrivenBank {
    EKFGSF_yaw gsf;
    LevelDrive drive;
    int steps = 0;

    explicit DrivenBank(double heading_rad, std::vector<Leg> legs = standard_drive())
        : drive(heading_rad, legs)
    {
        gsf.update(Vector3<float>(), still_specific_force(0, 0) * float(STEP_S), float(STEP_S),
                   float(STEP_S), true, 0.0f);
    }
    // One prediction step; true when a GPS velocity is due after it.
    bool predict(Vector3<double> &dv)
    {
        Vector3<double> da;
        if (!drive.step(STEP_S, da, dv)) {
            ADD_FAILURE() << "drive ended";
            return false;
        }
        gsf.update(tofloat(da), tofloat(dv), float(STEP_S), float(STEP_S), true, 0.0f);
        return (steps++ % GPS_EVERY_STEPS) == 0;
    }
    void run_s(double seconds)
    {
        const int n = int(seconds / STEP_S + 0.5);
        Vector3<double> dv;
        for (int k = 0; k < n; k++) {
            if (predict(dv)) {
                gsf.fuseVelData(drive.velocity_ne(), 0.5f);
            }
        }
    }
};

// The yaw of a tilt matrix in the Euler order further from its
// singularity: 3-2-1 unless the body x axis is nearer the vertical than y.
double model_yaw(const Matrix3<float> &R)
{
    if (fabsf(R.c.x) < fabsf(R.c.y)) {
        return atan2(double(R.b.x), double(R.a.x));
    }
    return atan2(-double(R.a.y), double(R.b.y));
}

struct Snapshot {
    EKFGSF_yaw::EKFModel ekf[N];
    Matrix3<float> R[N];
    double w[N];
    explicit Snapshot(const EKFGSF_yaw &gsf)
    {
        for (uint8_t i = 0; i < N; i++) {
            ekf[i] = gsf.get_ekf_model(i);
            R[i] = gsf.get_tilt_model(i).R;
            w[i] = gsf.get_weight(i);
        }
    }
};

// One prediction: the yaw taken from the (just updated) tilt matrix, the
// velocity moved on by the delta velocity rotated into earth axes,
// P' = F P F^T + Q by explicit products, and the composite as the
// weighted circular mean.
void expect_prediction(const EKFGSF_yaw &gsf, const Snapshot &before, const Vector3<double> &dv,
                       double t_s)
{
    const double dt = STEP_S;
    double sin_sum = 0.0, cos_sum = 0.0;
    double yaw[N];
    for (uint8_t i = 0; i < N; i++) {
        const Matrix3<float> &R = gsf.get_tilt_model(i).R;
        const EKFGSF_yaw::EKFModel &e = gsf.get_ekf_model(i);
        const EKFGSF_yaw::EKFModel &p = before.ekf[i];
        yaw[i] = model_yaw(R);
        EXPECT_NEAR(e.X[2], yaw[i], 1e-5) << t_s << " s, model " << int(i);
        const double dvn = double(R.a.x) * dv.x + double(R.a.y) * dv.y + double(R.a.z) * dv.z;
        const double dve = double(R.b.x) * dv.x + double(R.b.y) * dv.y + double(R.b.z) * dv.z;
        EXPECT_NEAR(e.X[0], double(p.X[0]) + dvn, 2e-5) << t_s << " s, model " << int(i);
        EXPECT_NEAR(e.X[1], double(p.X[1]) + dve, 2e-5) << t_s << " s, model " << int(i);

        const double F[3][3] = {{1, 0, -dve}, {0, 1, dvn}, {0, 0, 1}};
        double FP[3][3] = {};
        double Pn[3][3] = {};
        for (int r = 0; r < 3; r++) {
            for (int c = 0; c < 3; c++) {
                for (int k = 0; k < 3; k++) {
                    FP[r][c] += F[r][k] * double(p.P[k][c]);
                }
            }
        }
        for (int r = 0; r < 3; r++) {
            for (int c = 0; c < 3; c++) {
                for (int k = 0; k < 3; k++) {
                    Pn[r][c] += FP[r][k] * F[c][k];
                }
            }
        }
        Pn[0][0] += (2.0 * dt) * (2.0 * dt);
        Pn[1][1] += (2.0 * dt) * (2.0 * dt);
        Pn[2][2] += (0.1 * dt) * (0.1 * dt);
        for (int r = 0; r < 3; r++) {
            for (int c = 0; c < 3; c++) {
                EXPECT_NEAR(e.P[r][c], Pn[r][c], 1e-5 * (1.0 + fabs(Pn[r][c])))
                    << t_s << " s, model " << int(i) << " P" << r << c;
            }
        }
        sin_sum += double(gsf.get_weight(i)) * sin(yaw[i]);
        cos_sum += double(gsf.get_weight(i)) * cos(yaw[i]);
    }
    // While the weights are nearly equal the hypotheses' mean direction is
    // undefined (the weighted unit vectors cancel): nothing to compare.
    if (hypot(sin_sum, cos_sum) < 0.1) {
        return;
    }
    const double mean = atan2(sin_sum, cos_sum);
    double var = 0.0;
    for (uint8_t i = 0; i < N; i++) {
        const double d = wrap_pi(yaw[i] - mean);
        var += double(gsf.get_weight(i)) * (d * d + double(gsf.get_ekf_model(i).P[2][2]));
    }
    float got_yaw = 0.0f;
    float got_var = 0.0f;
    ASSERT_TRUE(gsf.getYawData(got_yaw, got_var, nullptr));
    EXPECT_NEAR(wrap_pi(double(got_yaw) - mean), 0.0, 2e-5) << t_s << " s";
    EXPECT_NEAR(got_var, var, 2e-5 * (1.0 + var)) << t_s << " s";
}

struct FusionTally {
    int limited = 0; // model corrections held to a 5-sigma innovation
    int clipped = 0; // weights held at the floor
};

// One fusion against a textbook Kalman update (K = P H^T S^-1 with the
// step of an innovation beyond 5 sigma scaled back to 5 sigma) and Bayes'
// rule with the bivariate normal density, weights floored at 1e-5.
void expect_fusion(const EKFGSF_yaw &gsf, const Snapshot &before, const Vector2<float> &vel,
                   float accuracy_m_s, double t_s, FusionTally &tally)
{
    const double r = double(accuracy_m_s) * double(accuracy_m_s);
    double w[N];
    double w_sum = 0.0;
    int clipped = 0;
    for (uint8_t i = 0; i < N; i++) {
        const EKFGSF_yaw::EKFModel &p = before.ekf[i];
        const EKFGSF_yaw::EKFModel &e = gsf.get_ekf_model(i);
        const double y[2] = {double(p.X[0]) - double(vel.x), double(p.X[1]) - double(vel.y)};
        const double S[2][2] = {{double(p.P[0][0]) + r, double(p.P[0][1])},
                                {double(p.P[1][0]), double(p.P[1][1]) + r}};
        const double det = S[0][0] * S[1][1] - S[0][1] * S[1][0];
        const double Si[2][2] = {{S[1][1] / det, -S[0][1] / det}, {-S[1][0] / det, S[0][0] / det}};
        const double t =
            y[0] * (Si[0][0] * y[0] + Si[0][1] * y[1]) + y[1] * (Si[1][0] * y[0] + Si[1][1] * y[1]);
        const double scale = t > 25.0 ? sqrt(25.0 / t) : 1.0;
        tally.limited += t > 25.0 ? 1 : 0;
        EXPECT_NEAR(e.innov[0], y[0], 1e-5) << t_s << " s, model " << int(i);
        EXPECT_NEAR(e.innov[1], y[1], 1e-5) << t_s << " s, model " << int(i);
        EXPECT_NEAR(e.S[0][0], S[0][0], 1e-6) << t_s << " s, model " << int(i);
        EXPECT_NEAR(e.S[0][1], S[0][1], 1e-6) << t_s << " s, model " << int(i);
        EXPECT_NEAR(e.S[1][1], S[1][1], 1e-6) << t_s << " s, model " << int(i);

        double K[3][2];
        for (int row = 0; row < 3; row++) {
            K[row][0] = double(p.P[row][0]) * Si[0][0] + double(p.P[row][1]) * Si[1][0];
            K[row][1] = double(p.P[row][0]) * Si[0][1] + double(p.P[row][1]) * Si[1][1];
        }
        for (int row = 0; row < 3; row++) {
            const double x = double(p.X[row]) - scale * (K[row][0] * y[0] + K[row][1] * y[1]);
            EXPECT_NEAR(e.X[row], x, 2e-5) << t_s << " s, model " << int(i) << " X" << row;
            for (int col = 0; col < 3; col++) {
                double pn = double(p.P[row][col]) -
                            (K[row][0] * double(p.P[0][col]) + K[row][1] * double(p.P[1][col]));
                if (row == col && pn < 1e-6) {
                    pn = 1e-6;
                }
                EXPECT_NEAR(e.P[row][col], pn, 1e-5 * (1.0 + fabs(pn)))
                    << t_s << " s, model " << int(i) << " P" << row << col;
            }
        }
        // The tilt matrix turned about earth down by the yaw change: its
        // yaw moved by it, its down row untouched.
        const double dpsi = double(e.X[2]) - double(p.X[2]);
        const Matrix3<float> &R = gsf.get_tilt_model(i).R;
        EXPECT_NEAR(wrap_pi(model_yaw(R) - model_yaw(before.R[i]) - dpsi), 0.0, 2e-5)
            << t_s << " s, model " << int(i);
        EXPECT_TRUE(R.c == before.R[i].c) << t_s << " s, model " << int(i);

        const double density = exp(-0.5 * t) / (2.0 * PI * sqrt(det));
        w[i] = density * before.w[i];
        if (w[i] < 1e-5) {
            w[i] = 1e-5;
            clipped++;
        }
        w_sum += w[i];
    }
    ASSERT_LT(clipped, int(N)) << t_s << " s";
    tally.clipped += clipped;
    uint8_t got_clipped = 0;
    float yaw = 0.0f;
    float var = 0.0f;
    ASSERT_TRUE(gsf.getYawData(yaw, var, &got_clipped));
    EXPECT_EQ(got_clipped, clipped) << t_s << " s";
    double innov_length = 0.0;
    for (uint8_t i = 0; i < N; i++) {
        EXPECT_NEAR(gsf.get_weight(i), w[i] / w_sum, 1e-5) << t_s << " s, model " << int(i);
        const EKFGSF_yaw::EKFModel &e = gsf.get_ekf_model(i);
        innov_length += w[i] / w_sum * hypot(double(e.innov[0]), double(e.innov[1]));
    }
    float got_length = 0.0f;
    ASSERT_TRUE(gsf.getVelInnovLength(got_length));
    EXPECT_NEAR(got_length, innov_length, 1e-4 * (1.0 + innov_length)) << t_s << " s";
}

} // namespace

TEST(EKFGSF_yaw, EveryStepMatchesADoublePrecisionReference)
{
    // From the start of the drive through speeding up, the first turn and
    // the straight after it: the models' predicted velocities fan out, the
    // far ones beyond 5 sigma, then the bank closes in on the truth.
    struct Case {
        double heading_deg;
        float accuracy_m_s;
    };
    const Case cases[] = {{30, 0.5f}, {-100, 1.0f}, {160, 0.7f}};
    for (const Case &c : cases) {
        DrivenBank b(c.heading_deg * DEG);
        FusionTally tally;
        Vector3<double> dv;
        bool started = false;
        while (b.drive.time_s() < 24.0 && !::testing::Test::HasFailure()) {
            const Snapshot before_predict(b.gsf);
            const bool gps_due = b.predict(dv);
            if (started) {
                expect_prediction(b.gsf, before_predict, dv, b.drive.time_s());
            }
            if (gps_due) {
                const Snapshot before_fusion(b.gsf);
                b.gsf.fuseVelData(b.drive.velocity_ne(), c.accuracy_m_s);
                if (started) {
                    expect_fusion(b.gsf, before_fusion, b.drive.velocity_ne(), c.accuracy_m_s,
                                  b.drive.time_s(), tally);
                }
                started = true;
            }
        }
    }
}

TEST(EKFGSF_yaw, AnOutlyingModelsCorrectionIsHeldToFiveSigma)
{
    // A hard start (3 m/s/s for a second) without GPS: the models far from
    // the truth predict velocities metres per second away and are
    // corrected only as far as a 5-sigma innovation would take them, and
    // their weights drop to the floor; the models near the truth carry on.
    const double headings_deg[] = {0, 100, -170};
    for (double h : headings_deg) {
        DrivenBank b(h * DEG, {{1.0, 0.0, 0.0}, {1.0, 3.0, 0.0}, {1.0, 0.0, 0.0}});
        Vector3<double> dv;
        b.predict(dv);
        b.gsf.fuseVelData(b.drive.velocity_ne(), 0.5f);
        while (b.drive.time_s() < 2.0 - 1e-9) {
            b.predict(dv);
        }
        const Snapshot before(b.gsf);
        b.gsf.fuseVelData(b.drive.velocity_ne(), 0.5f);
        FusionTally tally;
        expect_fusion(b.gsf, before, b.drive.velocity_ne(), 0.5f, b.drive.time_s(), tally);
        EXPECT_GE(tally.limited, 2) << h;
        EXPECT_GE(tally.clipped, 2) << h;
    }
}

TEST(EKFGSF_yaw, WeightsStayEqualWhileStandingStill)
{
    // Without acceleration every hypothesis explains a zero velocity
    // equally well: nothing is learned.
    DrivenBank b(75.0 * DEG);
    b.run_s(4.9);
    for (uint8_t i = 0; i < N; i++) {
        EXPECT_NEAR(b.gsf.get_weight(i), 0.2f, 1e-4f) << int(i);
    }
    float yaw = 0.0f;
    float var = 0.0f;
    ASSERT_TRUE(b.gsf.getYawData(yaw, var, nullptr));
    EXPECT_GT(var, YAW_VALID_VARIANCE);
}

namespace {

struct DriveResult {
    bool valid = false;            // the core would accept the yaw at the end
    double first_valid_s = -1.0;   // when it first would
    double max_error_deg = 0.0;    // largest error from the first valid fusion on
    double max_error_sigmas = 0.0; // the same, in the estimate's own sigmas
    double final_error_deg = 0.0;
    float final_variance = 0.0f;
};

struct DriveSetup {
    Vector3<double> gyro_bias_rad_s; // added to the measured rates
    bool bias_known = false;         // and handed to the bank when it starts
    double gps_noise_m_s = 0.0;      // 1 sigma, fixed seed
    float gps_accuracy_m_s = 0.5f;
};

// Runs the standard drive from `heading`.
DriveResult drive_from(double heading_rad, const DriveSetup &setup = DriveSetup())
{
    EKFGSF_yaw gsf;
    LevelDrive drive(heading_rad, standard_drive());
    std::mt19937 rng(1234);
    std::normal_distribution<double> noise(0.0, 1.0);
    DriveResult out;
    Vector3<double> da, dv;
    int k = 0;
    gsf.update(tofloat(setup.gyro_bias_rad_s * STEP_S), still_specific_force(0, 0) * float(STEP_S),
               float(STEP_S), float(STEP_S), true, 0.0f);
    if (setup.bias_known) {
        gsf.setGyroBias(tofloat(setup.gyro_bias_rad_s));
    }
    while (drive.step(STEP_S, da, dv)) {
        gsf.update(tofloat(da + setup.gyro_bias_rad_s * STEP_S), tofloat(dv), float(STEP_S),
                   float(STEP_S), true, 0.0f);
        if ((k++ % GPS_EVERY_STEPS) != 0) {
            continue;
        }
        Vector2<float> vel = drive.velocity_ne();
        if (setup.gps_noise_m_s > 0.0) {
            vel.x += float(setup.gps_noise_m_s * noise(rng));
            vel.y += float(setup.gps_noise_m_s * noise(rng));
        }
        gsf.fuseVelData(vel, setup.gps_accuracy_m_s);

        float yaw = 0.0f, var = 0.0f, innov = 0.0f;
        if (!gsf.getYawData(yaw, var, nullptr) || !gsf.getVelInnovLength(innov)) {
            continue;
        }
        const double err_deg = fabs(wrap_pi(double(yaw) - drive.yaw())) / DEG;
        const bool valid = var > 0.0f && var < YAW_VALID_VARIANCE && innov < YAW_VALID_INNOV_M_S;
        if (valid && out.first_valid_s < 0.0) {
            out.first_valid_s = drive.time_s();
        }
        if (out.first_valid_s >= 0.0) {
            out.max_error_deg = std::max(out.max_error_deg, err_deg);
            out.max_error_sigmas =
                std::max(out.max_error_sigmas, err_deg * DEG / sqrt(double(var)));
        }
        out.valid = valid;
        out.final_error_deg = err_deg;
        out.final_variance = var;
    }
    return out;
}

} // namespace

// Once the estimate is good enough for the core (sigma below 15 deg,
// velocity innovations below 2 m/s) the truth must lie within that bound
// and within three of the estimate's own sigmas. The tilt filters take
// the turns' centripetal and the starts' longitudinal acceleration partly
// for gravity, which costs some degrees in and after each turn; the next
// manoeuvre brings the estimate back.
TEST(EKFGSF_yaw, YawConvergesFromEveryStartingHeading)
{
    // Starting headings between, on and at the wrap of the hypotheses.
    const double headings_deg[] = {-179.5, -150, -100, -36, 0, 30, 72, 100, 144, 179.5};
    for (double h : headings_deg) {
        const DriveResult r = drive_from(h * DEG);
        EXPECT_TRUE(r.valid) << h;
        // Standing still tells nothing; speeding up to 3 m/s and the
        // first turn are enough.
        EXPECT_GT(r.first_valid_s, 5.0) << h;
        EXPECT_LT(r.first_valid_s, 23.0) << h;
        EXPECT_LT(r.max_error_deg, 15.0) << h;
        EXPECT_LT(r.max_error_sigmas, 3.0) << h;
        EXPECT_LT(r.final_error_deg, 4.0) << h;
        EXPECT_LT(r.final_variance, YAW_VALID_VARIANCE) << h;
    }
}

TEST(EKFGSF_yaw, YawConvergesWithGpsNoiseAndGyroBias)
{
    struct Case {
        double heading_deg;
        DriveSetup setup;
    };
    const Case cases[] = {
        {-120, {{0.0, 0.0, 0.0}, false, 0.2, 0.3f}},       // GPS noise
        {-60, {{0.0, 0.0, 0.0}, false, 0.4, 0.6f}},        // more noise, accuracy says so
        {50, {{0.01, -0.01, 0.005}, true, 0.1, 0.5f}},     // the core's bias handed over
        {170, {{0.0, 0.0, 0.005}, false, 0.1, 0.5f}},      // yaw drift the fusion must hold
        {-10, {{0.003, 0.003, -0.003}, false, 0.1, 0.5f}}, // a small bias to learn
    };
    for (const Case &c : cases) {
        const DriveResult r = drive_from(c.heading_deg * DEG, c.setup);
        EXPECT_TRUE(r.valid) << c.heading_deg;
        EXPECT_GT(r.first_valid_s, 0.0) << c.heading_deg;
        // A bias still being learned tilts the models a little more.
        EXPECT_LT(r.max_error_deg, 20.0) << c.heading_deg;
        EXPECT_LT(r.max_error_sigmas, 3.0) << c.heading_deg;
        EXPECT_LT(r.final_error_deg, 6.0) << c.heading_deg;
    }
}

// ---- resets ---------------------------------------------------------------

TEST(EKFGSF_yaw, ClearingTheRunFlagDropsTheBankAndTheNextFusionRestartsIt)
{
    DrivenBank b(100.0 * DEG);
    b.run_s(22.0);
    float yaw = 0.0f;
    float var = 0.0f;
    ASSERT_TRUE(b.gsf.getYawData(yaw, var, nullptr));
    ASSERT_LT(var, YAW_VALID_VARIANCE);

    // The core stops the bank.
    const Vector3<float> dv = still_specific_force(0, 0) * float(STEP_S);
    b.gsf.update(Vector3<float>(), dv, float(STEP_S), float(STEP_S), false, 0.0f);
    EXPECT_FALSE(b.gsf.getYawData(yaw, var, nullptr));
    float innov = 0.0f;
    EXPECT_FALSE(b.gsf.getVelInnovLength(innov));
    b.gsf.fuseVelData(Vector2<float>(1.0f, 2.0f), 0.5f);
    EXPECT_FALSE(b.gsf.getYawData(yaw, var, nullptr));

    // Running again: fresh hypotheses from the current velocity, the tilt
    // models keep their tilt.
    b.gsf.update(Vector3<float>(), dv, float(STEP_S), float(STEP_S), true, 0.0f);
    b.gsf.fuseVelData(Vector2<float>(1.0f, 2.0f), 0.5f);
    ASSERT_TRUE(b.gsf.getYawData(yaw, var, nullptr));
    EXPECT_NEAR(var, 0.3947842f, 1e-6f);
    for (uint8_t i = 0; i < N; i++) {
        const EKFGSF_yaw::EKFModel &e = b.gsf.get_ekf_model(i);
        EXPECT_FLOAT_EQ(e.X[0], 1.0f);
        EXPECT_FLOAT_EQ(e.X[1], 2.0f);
        EXPECT_NEAR(e.X[2], (-144.0 + 72.0 * i) * DEG, 1e-6);
        EXPECT_NEAR(yaw_of(b.gsf.get_tilt_model(i).R), (-144.0 + 72.0 * i) * DEG, 1e-5);
        EXPECT_NEAR(b.gsf.get_tilt_model(i).R.c.z, 1.0f, 1e-3f);
        EXPECT_FLOAT_EQ(b.gsf.get_weight(i), 0.2f);
    }
}

TEST(EKFGSF_yaw, AFusionNoModelExplainsResetsTheBank)
{
    // Still at the first fusion, then a measurement 20 m/s away that no
    // hypothesis can have predicted: every weight is clipped.
    struct Case {
        Vector2<float> velocity;
        bool resets;
    };
    const Case cases[] = {
        {{20.0f, 0.0f}, true}, {{0.0f, -8.0f}, true}, {{0.5f, 0.5f}, false}, // within the noise
    };
    for (const Case &c : cases) {
        std::unique_ptr<EKFGSF_yaw> gsf = aligned_level(true);
        gsf->fuseVelData(Vector2<float>(), 0.5f);
        const Vector3<float> dv = still_specific_force(0, 0) * float(STEP_S);
        gsf->update(Vector3<float>(), dv, float(STEP_S), float(STEP_S), true, 0.0f);
        gsf->fuseVelData(c.velocity, 0.5f);

        float yaw = 0.0f;
        float var = 0.0f;
        uint8_t clipped = 9;
        EXPECT_EQ(gsf->getYawData(yaw, var, &clipped), !c.resets) << c.velocity.x;
        if (!c.resets) {
            EXPECT_EQ(clipped, 0);
            continue;
        }
        for (uint8_t i = 0; i < N; i++) {
            EXPECT_FLOAT_EQ(gsf->get_weight(i), 0.2f);
        }
        // The next fusion of the running bank starts it again, from the
        // new measurement.
        gsf->update(Vector3<float>(), dv, float(STEP_S), float(STEP_S), true, 0.0f);
        gsf->fuseVelData(c.velocity, 0.5f);
        ASSERT_TRUE(gsf->getYawData(yaw, var, &clipped)) << c.velocity.x;
        EXPECT_EQ(clipped, 0) << c.velocity.x; // not the collapse's five
        EXPECT_FLOAT_EQ(gsf->get_ekf_model(2).X[0], c.velocity.x);
        EXPECT_FLOAT_EQ(gsf->get_ekf_model(2).X[1], c.velocity.y);
    }
}

TEST(EKFGSF_yaw, FusionBeforeTiltAlignmentLeavesTheHypothesesIntact)
{
    // The core may run the bank before the estimator has seen a specific
    // force near 1 g (here 1.2 g while starting on the move). A fusion
    // then must not start the bank, or the later tilt alignment would
    // write the same zero yaw into all five models.
    EKFGSF_yaw gsf;
    gsf.update(Vector3<float>(), still_specific_force(0, 0, 1.2) * float(STEP_S), float(STEP_S),
               float(STEP_S), true, 0.0f);
    gsf.fuseVelData(Vector2<float>(2.0f, 0.0f), 0.5f);
    float yaw = 0.0f;
    float var = 0.0f;
    EXPECT_FALSE(gsf.getYawData(yaw, var, nullptr));

    gsf.update(Vector3<float>(), still_specific_force(0, 0) * float(STEP_S), float(STEP_S),
               float(STEP_S), true, 0.0f);
    ASSERT_TRUE(gsf.is_tilt_aligned());
    gsf.update(Vector3<float>(), still_specific_force(0, 0) * float(STEP_S), float(STEP_S),
               float(STEP_S), true, 0.0f);
    gsf.fuseVelData(Vector2<float>(2.0f, 0.0f), 0.5f);
    ASSERT_TRUE(gsf.getYawData(yaw, var, nullptr));
    for (uint8_t i = 0; i < N; i++) {
        EXPECT_NEAR(yaw_of(gsf.get_tilt_model(i).R), (-144.0 + 72.0 * i) * DEG, 1e-5) << int(i);
    }
}

// ---- log records ----------------------------------------------------------

namespace {

template <typename T> T field(const uint8_t *record, size_t offset)
{
    T v;
    memcpy(&v, record + offset, sizeof(v));
    return v;
}

} // namespace

TEST(EKFGSF_yaw, LogRecordsFollowTheirFormats)
{
    log_XKY0 first;
    log_XKY1 second;
    memset(&first, 0xEE, sizeof(first));
    std::unique_ptr<EKFGSF_yaw> gsf = aligned_level(true);
    EXPECT_FALSE(gsf->build_log_records(5, LOG_XKY0_MSG, LOG_XKY1_MSG, 0, first, second));
    EXPECT_EQ(field<uint8_t>(reinterpret_cast<uint8_t *>(&first), 0), 0xEE);
    gsf->Log_Write(5, LOG_XKY0_MSG, LOG_XKY1_MSG, 0); // no logger: nothing, no fault

    // A fresh bank: hypotheses -144..144 deg logged as 0..360, equal
    // weights, and a 36 deg sigma (pi/5 rad).
    gsf->fuseVelData(Vector2<float>(), 0.5f);
    ASSERT_TRUE(gsf->build_log_records(123456789012ULL, 57, 58, 1, first, second));
    const uint8_t *r0 = reinterpret_cast<const uint8_t *>(&first);
    // "QBffffffffffff": header 3, TimeUS 8, C 1, twelve floats.
    ASSERT_EQ(sizeof(first), size_t(3 + 8 + 1 + 12 * 4));
    EXPECT_EQ(r0[0], 0xA3);
    EXPECT_EQ(r0[1], 0x95);
    EXPECT_EQ(r0[2], 57);
    EXPECT_EQ(field<uint64_t>(r0, 3), 123456789012ULL);
    EXPECT_EQ(field<uint8_t>(r0, 11), 1);
    EXPECT_NEAR(field<float>(r0, 12), 0.0f, 1e-4f);  // YC
    EXPECT_NEAR(field<float>(r0, 16), 36.0f, 1e-4f); // YCS
    const float yaws[N] = {216.0f, 288.0f, 0.0f, 72.0f, 144.0f};
    for (uint8_t i = 0; i < N; i++) {
        EXPECT_NEAR(field<float>(r0, 20 + 4 * i), yaws[i], 1e-3f) << int(i);
        EXPECT_FLOAT_EQ(field<float>(r0, 40 + 4 * i), 0.2f) << int(i);
    }

    // After driving: the composite follows the truth, the innovations are
    // the models' own, north then east.
    DrivenBank b(-100.0 * DEG);
    b.run_s(30.0);
    ASSERT_TRUE(b.gsf.build_log_records(7, 57, 58, 0, first, second));
    float yaw = 0.0f;
    float var = 0.0f;
    ASSERT_TRUE(b.gsf.getYawData(yaw, var, nullptr));
    EXPECT_NEAR(field<float>(r0, 12), fmod(double(yaw) / DEG + 360.0, 360.0), 1e-3);
    EXPECT_NEAR(field<float>(r0, 12), 260.0f, 5.0f); // -100 deg, as 0..360
    EXPECT_NEAR(field<float>(r0, 16), sqrt(double(var)) / DEG, 1e-3);
    const uint8_t *r1 = reinterpret_cast<const uint8_t *>(&second);
    // "QBffffffffff": header 3, TimeUS 8, C 1, ten floats.
    ASSERT_EQ(sizeof(second), size_t(3 + 8 + 1 + 10 * 4));
    EXPECT_EQ(r1[2], 58);
    EXPECT_EQ(field<uint64_t>(r1, 3), 7ULL);
    EXPECT_EQ(field<uint8_t>(r1, 11), 0);
    for (uint8_t i = 0; i < N; i++) {
        const EKFGSF_yaw::EKFModel &e = b.gsf.get_ekf_model(i);
        EXPECT_EQ(field<float>(r1, 12 + 4 * i), e.innov[0]) << int(i);
        EXPECT_EQ(field<float>(r1, 32 + 4 * i), e.innov[1]) << int(i);
        const double yaw_deg = fmod(double(e.X[2]) / DEG + 720.0, 360.0);
        EXPECT_NEAR(field<float>(r0, 20 + 4 * i), yaw_deg, 1e-3) << int(i);
    }
}
