// The heading and air-data fusion of one EKF core, on a started core fed
// through the fake DAL: each fusion against a double-precision Kalman
// update whose Jacobian is taken by central differences of the
// observation function (magnetometer axis by axis, declination, Euler yaw,
// airspeed, sideslip with zero sideslip assumed); the yaw fusion's gate on
// the ground and in flight and its 0.5 rad correction limit; the refusals
// of an ill-conditioned covariance; the yaw-only reset in both Euler
// orders; the initial compass alignment; the field states separating
// earth field and interference; the anomaly reset limit; the compass
// timeout; the yaw estimator's resets and their limit per flight; the
// GPS-course alignment after five samples, and with the yaw estimator as
// source only after five valid estimator samples; GPS yaw after a source
// change and after a refused update; the heading held at rest without a
// yaw sensor; the gyro bias reset's variance; and the airspeed paths that
// change nothing.
#include "core/math/HK_Math.hpp"
#include "estimation/ekf3/EKFGSF_yaw.hpp"
#include "tests/estimation/ekf3/EkfFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>

class NavEKF3_heading_test {
public:
    using Core = NavEKF3_core;
    using Method = NavEKF3_core::yawFusionMethod;
    static NavEKF3_core::Matrix24 &P(Core &c) { return c.P; }
    static float *x(Core &c) { return c.states(); }
    static void refreshTnb(Core &c) { c.stateStruct.quat.inverse().rotation_matrix(c.prevTnb); }
    static void enableStates(Core &c, bool mag, bool wind)
    {
        c.inhibitMagStates = c.lastInhibitMagStates = !mag;
        c.inhibitWindStates = !wind;
        c.inhibitDelAngBiasStates = c.inhibitDelVelBiasStates = false;
        for (bool &b : c.dvelBiasAxisInhibit) {
            b = false;
        }
        c.stateIndexLim = wind ? 23 : mag ? 21 : 15;
    }
    static NavEKF3_core::mag_elements &magDelayed(Core &c) { return c.magDataDelayed; }
    static NavEKF3_core::imu_elements &imuDelayed(Core &c) { return c.imuDataDelayed; }
    static NavEKF3_core::yaw_elements &staticYaw(Core &c) { return c.yawAngDataStatic; }
    static NavEKF3_core::tas_elements &tasDelayed(Core &c) { return c.tasDataDelayed; }
    static NavEKF3_core::gps_elements &gpsDelayed(Core &c) { return c.gpsDataDelayed; }
    static void fuseMag(Core &c) { c.FuseMagnetometer(); }
    static void fuseDecl(Core &c, float err) { c.FuseDeclination(err); }
    static bool fuseYaw(Core &c, Method m) { return c.fuseEulerYaw(m); }
    static void fuseTas(Core &c) { c.FuseAirspeed(); }
    static void fuseBeta(Core &c) { c.FuseSideslip(); }
    static void selectTas(Core &c) { c.SelectTasFusion(); }
    static void resetYaw(Core &c, float yaw, float var, NavEKF3_core::rotationOrder o)
    {
        c.resetQuatStateYawOnly(yaw, var, o);
    }
    static void realign(Core &c) { c.realignYawGPS(false); }
    static bool &inFlight(Core &c) { return c.inFlight; }
    static bool &onGround(Core &c) { return c.onGround; }
    static bool &tiltAligned(Core &c) { return c.tiltAlignComplete_; }
    static bool &yawAligned(Core &c) { return c.yawAlignComplete_; }
    static bool magHealth(Core &c) { return c.magHealth; }
    static bool badYaw(Core &c) { return c.faultStatus.bad_yaw; }
    static bool badXmag(Core &c) { return c.faultStatus.bad_xmag; }
    static Vector3<float> magTestRatio(Core &c) { return c.magTestRatio; }
    static float yawTestRatio(Core &c) { return c.yawTestRatio; }
    static float tasTestRatio(Core &c) { return c.tasTestRatio; }
    static float yawResetAngle(Core &c) { return c.yawResetAngle; }
    static float &gpsSpdAccuracy(Core &c) { return c.gpsSpdAccuracy; }
    static float &dtEkfAvg(Core &c) { return c.dtEkfAvg_; }
    static void controlMagYawReset(Core &c) { c.controlMagYawReset(); }
    static float &innovYaw(Core &c) { return c.innovYaw; }
    static float &posDownAtTakeoff(Core &c) { return c.posDownAtTakeoff; }
    static bool useCompass(Core &c) { return c.use_compass(); }
    static EKFGSF_yaw *gsf(Core &c) { return c.yawEstimator; }
    static bool gsfReset(Core &c, bool emergency) { return c.EKFGSF_resetMainFilterYaw(emergency); }
    static bool gsfYaw(Core &c, float &yaw, float &var) { return c.EKFGSF_getYaw(yaw, var); }
    static void selectMag(Core &c) { c.SelectMagFusion(); }
    static uint8_t &gsfValidCount(Core &c) { return c.EKFGSF_yaw_valid_count; }
    static bool &yawSourceReset(Core &c) { return c.yawSourceChanged; }
    static uint32_t lastGpsYawFuse(Core &c) { return c.last_gps_yaw_fuse_ms; }
    static void initYawBuffer(Core &c) { ASSERT_TRUE(c.storedYawAng.init(4)); }
    static void pushYaw(Core &c, const NavEKF3_core::yaw_elements &y) { c.storedYawAng.push(y); }
    static uint32_t &imuTime(Core &c) { return c.imuSampleTime_ms; }
    static bool &notMoving(Core &c) { return c.onGroundNotMoving; }
    static bool &magHealthRef(Core &c) { return c.magHealth; }
    static bool magTimeout(Core &c) { return c.magTimeout; }
    static void initTasBuffer(Core &c) { ASSERT_TRUE(c.storedTAS.init(4)); }
    static void pushTas(Core &c, const NavEKF3_core::tas_elements &t) { c.storedTAS.push(t); }
};

namespace {

using ekf3_test::EkfFixture;
using T = NavEKF3_heading_test;
using Method = NavEKF3_core::yawFusionMethod;
using Order = NavEKF3_core::rotationOrder;

constexpr double PI = 3.14159265358979323846;
constexpr double DEG = PI / 180.0;

// ---------------------------------------------------------------- reference

struct RefState {
    double x[24];
    double P[24][24];
};

using ObsFn = std::function<double(const double *x)>;

// Rotation body to NED of the quaternion x[0..3] (polynomial form) and its
// transpose applied to an NED vector.
void tbn(const double *q, double m[3][3])
{
    const double q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
    m[0][0] = q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3;
    m[0][1] = 2 * (q1 * q2 - q0 * q3);
    m[0][2] = 2 * (q1 * q3 + q0 * q2);
    m[1][0] = 2 * (q1 * q2 + q0 * q3);
    m[1][1] = q0 * q0 - q1 * q1 + q2 * q2 - q3 * q3;
    m[1][2] = 2 * (q2 * q3 - q0 * q1);
    m[2][0] = 2 * (q1 * q3 - q0 * q2);
    m[2][1] = 2 * (q2 * q3 + q0 * q1);
    m[2][2] = q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3;
}

double to_body(const double *q, const double v[3], int axis)
{
    double m[3][3];
    tbn(q, m);
    return m[0][axis] * v[0] + m[1][axis] * v[1] + m[2][axis] * v[2];
}

// One scalar Kalman update: H by central differences over states 0..lim,
// gains zeroed outside `learn`, innovation h(x) - z (wrapped when asked,
// then limited), states and P updated, quaternion normalised.
void ref_fuse(RefState &s, const ObsFn &h, double z, double R, int lim,
              const std::function<bool(int)> &learn, bool wrap = false, double limit = 1e9)
{
    double H[24] = {};
    for (int k = 0; k <= lim; k++) {
        double up[24], dn[24];
        for (int i = 0; i < 24; i++) {
            up[i] = dn[i] = s.x[i];
        }
        const double step = 1e-6;
        up[k] += step;
        dn[k] -= step;
        H[k] = (h(up) - h(dn)) / (2 * step);
    }
    double PH[24] = {}, S = R;
    for (int i = 0; i <= lim; i++) {
        for (int k = 0; k <= lim; k++) {
            PH[i] += s.P[i][k] * H[k];
        }
    }
    for (int k = 0; k <= lim; k++) {
        S += H[k] * PH[k];
    }
    double K[24] = {};
    for (int i = 0; i <= lim; i++) {
        K[i] = learn(i) ? PH[i] / S : 0.0;
    }
    double innov = h(s.x) - z;
    if (wrap) {
        innov = std::remainder(innov, 2 * PI);
    }
    innov = std::max(-limit, std::min(limit, innov));
    for (int i = 0; i <= lim; i++) {
        for (int j = 0; j <= lim; j++) {
            s.P[i][j] -= K[i] * PH[j];
        }
    }
    for (int i = 0; i <= lim; i++) {
        s.x[i] -= K[i] * innov;
    }
    double n = 0;
    for (int i = 0; i < 4; i++) {
        n += s.x[i] * s.x[i];
    }
    for (int i = 0; i < 4; i++) {
        s.x[i] /= std::sqrt(n);
    }
}

// A started core with a tilted, turned attitude and a positive-definite P
// with correlations, copied into a reference.
struct Started {
    EkfFixture f;
    RefState ref{};
    int lim = 15;

    Started(bool mag, bool wind, uint32_t seed)
    {
        f.step_s(3.0f);
        EXPECT_TRUE(f.started);
        NavEKF3_core &c = f.core();
        T::enableStates(c, mag, wind);
        lim = wind ? 23 : mag ? 21 : 15;
        T::dtEkfAvg(c) = 0.012f;
        QuaternionT<float> q;
        q.from_euler(0.1f, -0.05f, 0.7f);
        float *x = T::x(c);
        const float xs[24] = {q.q1,  q.q2,  q.q3,  q.q4,  8.0f,   1.5f,  0.2f, 1.0f,
                              2.0f,  -0.5f, 0.0f,  0.0f,  0.0f,   0.0f,  0.0f, 0.0f,
                              0.21f, 0.02f, 0.42f, 0.01f, -0.02f, 0.03f, 2.0f, -1.0f};
        for (int i = 0; i < 24; i++) {
            x[i] = xs[i];
        }
        T::refreshTnb(c);
        const double d[24] = {1e-3, 1e-3, 1e-3, 1e-3, 0.1,  0.1,  0.1,  1.0,
                              1.0,  1.0,  1e-7, 1e-7, 1e-7, 1e-5, 1e-5, 1e-5,
                              1e-3, 1e-3, 1e-3, 1e-3, 1e-3, 1e-3, 1.0,  1.0};
        // P = L L^T, L lower triangular with small off-diagonal terms
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(-0.1, 0.1);
        double L[24][24] = {};
        for (int i = 0; i <= lim; i++) {
            if (!mag && i >= 16 && i <= 21) {
                continue; // inhibited states correlate with nothing
            }
            L[i][i] = std::sqrt(d[i]);
            for (int j = 0; j < i; j++) {
                if (!mag && j >= 16 && j <= 21) {
                    continue;
                }
                L[i][j] = u(rng) * std::sqrt(d[i] * d[j]);
            }
        }
        auto &P = T::P(c);
        for (int i = 0; i < 24; i++) {
            for (int j = 0; j < 24; j++) {
                double v = 0;
                for (int k = 0; k < 24; k++) {
                    v += L[i][k] * L[j][k];
                }
                P[i][j] = float(v);
            }
        }
        for (int i = 0; i < 24; i++) {
            ref.x[i] = x[i];
            for (int j = 0; j < 24; j++) {
                ref.P[i][j] = P[i][j];
            }
        }
    }
    NavEKF3_core &core() { return f.core(); }

    void expect_matches(const char *what)
    {
        NavEKF3_core &c = core();
        const float *x = T::x(c);
        for (int i = 0; i <= lim; i++) {
            EXPECT_NEAR(x[i], ref.x[i], 2e-5 * std::max(1.0, std::fabs(ref.x[i])))
                << what << " state " << i;
        }
        const auto &P = T::P(c);
        for (int i = 0; i <= lim; i++) {
            for (int j = 0; j <= lim; j++) {
                const double tol = 1e-3 * std::sqrt(ref.P[i][i] * ref.P[j][j]) + 1e-10;
                EXPECT_NEAR(P[i][j], ref.P[i][j], tol) << what << " P " << i << "," << j;
            }
        }
    }
};

bool all_states(int)
{
    return true;
}

bool no_field_states(int i)
{
    return i < 16 || i > 21;
}

// Sets a parameter of the source sets by name, e.g. "1_YAW".
void set_source(HK_NavEKF_Source &src, const char *name, int value)
{
    for (const HK_Param::GroupInfo *g = HK_NavEKF_Source::var_info; g->type != HK_PARAM_NONE; g++) {
        if (std::string(g->name) == name) {
            uint8_t *p = reinterpret_cast<uint8_t *>(&src) + g->offset;
            reinterpret_cast<HK_Int8 *>(p)->set(int8_t(value));
            return;
        }
    }
    ADD_FAILURE() << name;
}

// ------------------------------------------------------------------- tests

TEST(EkfHeading, MagnetometerFusesAxisByAxisLikeADoublePrecisionKalmanUpdate)
{
    Started s(true, false, 11);
    NavEKF3_core &c = s.core();
    // a measurement a few milligauss off the prediction, taken at rest
    double pred[3];
    const double earth[3] = {s.ref.x[16], s.ref.x[17], s.ref.x[18]};
    for (int a = 0; a < 3; a++) {
        pred[a] = to_body(s.ref.x, earth, a) + s.ref.x[19 + a];
    }
    const double meas[3] = {pred[0] + 0.004, pred[1] - 0.003, pred[2] + 0.002};
    T::magDelayed(c).mag = Vector3<float>(float(meas[0]), float(meas[1]), float(meas[2]));
    T::imuDelayed(c).delAng.zero();
    T::imuDelayed(c).delAngDT = 0.012f;
    T::fuseMag(c);
    ASSERT_TRUE(T::magHealth(c));

    const double R = 0.05 * 0.05; // EK3_MAG_M_NSE, no rotation
    for (int a = 0; a < 3; a++) {
        const ObsFn h = [a](const double *x) {
            const double e[3] = {x[16], x[17], x[18]};
            return to_body(x, e, a) + x[19 + a];
        };
        ref_fuse(s.ref, h, meas[a], R, s.lim, all_states);
    }
    s.expect_matches("mag");
}

TEST(EkfHeading, FieldStatesSeparateTheEarthFieldFromTheInterference)
{
    // A vehicle whose attitude is known (reset to the truth before each
    // sample, with a small attitude variance) turns through every heading
    // at three tilts while its compass reads the earth field plus 62 mG of
    // its own interference and 5 mG of noise.
    Started s(true, false, 29);
    NavEKF3_core &c = s.core();
    auto &P = T::P(c);
    for (int i = 0; i < 24; i++) {
        for (int j = 0; j < 24; j++) {
            P[i][j] = 0.0f;
        }
    }
    const float d[22] = {1e-6f,  1e-6f,  1e-6f,  1e-6f,  0.1f,   0.1f,  0.1f,  1.0f,
                         1.0f,   1.0f,   1e-7f,  1e-7f,  1e-7f,  1e-5f, 1e-5f, 1e-5f,
                         25e-4f, 25e-4f, 25e-4f, 25e-4f, 25e-4f, 25e-4f};
    for (int i = 0; i < 22; i++) {
        P[i][i] = d[i];
    }
    const double earth[3] = {0.21, 0.02, 0.42};   // gauss, NED
    const double interf[3] = {0.05, -0.03, 0.02}; // gauss, body
    std::mt19937 rng(31);
    std::normal_distribution<double> noise(0.0, 0.005);
    bool first = true;
    T::imuDelayed(c).delAng.zero();
    T::imuDelayed(c).delAngDT = 0.012f;
    for (int round = 0; round < 3; round++) {
        for (int yaw = 0; yaw < 360; yaw += 10) {
            for (int tilt = -1; tilt <= 1; tilt++) {
                QuaternionT<float> q;
                q.from_euler(float(20 * tilt) * float(DEG), float(-10 * tilt) * float(DEG),
                             float(yaw) * float(DEG));
                float *x = T::x(c);
                x[0] = q.q1;
                x[1] = q.q2;
                x[2] = q.q3;
                x[3] = q.q4;
                for (int i = 0; i < 4; i++) {
                    for (int j = 0; j < 24; j++) {
                        P[i][j] = P[j][i] = 0.0f;
                    }
                    P[i][i] = 1e-6f;
                }
                const double qd[4] = {q.q1, q.q2, q.q3, q.q4};
                double m[3];
                for (int a = 0; a < 3; a++) {
                    m[a] = to_body(qd, earth, a) + interf[a] + noise(rng);
                }
                if (first) {
                    // the field states start from the first sample in NED
                    // and no interference, as a field reset sets them
                    double t[3][3];
                    tbn(qd, t);
                    for (int a = 0; a < 3; a++) {
                        x[16 + a] = float(t[a][0] * m[0] + t[a][1] * m[1] + t[a][2] * m[2]);
                        x[19 + a] = 0.0f;
                    }
                    first = false;
                }
                T::magDelayed(c).mag = Vector3<float>(float(m[0]), float(m[1]), float(m[2]));
                T::fuseMag(c);
                ASSERT_TRUE(T::magHealth(c)) << round << " " << yaw << " " << tilt;
            }
        }
    }
    const float *x = T::x(c);
    for (int a = 0; a < 3; a++) {
        EXPECT_NEAR(x[16 + a], earth[a], 0.020) << "earth axis " << a;
        EXPECT_NEAR(x[19 + a], interf[a], 0.010) << "body axis " << a;
    }
}

TEST(EkfHeading, MagnetometerGateAndRateNoise)
{
    struct Case {
        float offset_ga; // measurement minus prediction on every axis
        float rate_rad_s;
        bool healthy;
    };
    const Case cases[] = {
        {0.01f, 0.0f, true},
        // 3 sigma of (0.05^2 + P) is about 0.16 gauss
        {0.3f, 0.0f, false},
        // the same offset passes while turning at 40 rad/s: R grows by
        // (0.005 x 40)^2
        {0.3f, 40.0f, true},
    };
    for (const Case &k : cases) {
        Started s(true, false, 3);
        NavEKF3_core &c = s.core();
        const double earth[3] = {s.ref.x[16], s.ref.x[17], s.ref.x[18]};
        Vector3<float> m;
        m.x = float(to_body(s.ref.x, earth, 0) + s.ref.x[19]) + k.offset_ga;
        m.y = float(to_body(s.ref.x, earth, 1) + s.ref.x[20]) + k.offset_ga;
        m.z = float(to_body(s.ref.x, earth, 2) + s.ref.x[21]) + k.offset_ga;
        T::magDelayed(c).mag = m;
        T::imuDelayed(c).delAngDT = 0.012f;
        T::imuDelayed(c).delAng = Vector3<float>(0.0f, 0.0f, k.rate_rad_s * 0.012f);
        const float before = T::x(c)[16];
        T::fuseMag(c);
        EXPECT_EQ(T::magHealth(c), k.healthy) << k.offset_ga << " " << k.rate_rad_s;
        EXPECT_EQ(T::x(c)[16] != before, k.healthy) << k.offset_ga << " " << k.rate_rad_s;
        EXPECT_EQ(T::magTestRatio(c).x < 1.0f, k.healthy);
    }
}

TEST(EkfHeading, DeclinationFusionAndItsSkips)
{
    {
        Started s(true, false, 5);
        NavEKF3_core &c = s.core();
        T::fuseDecl(c, 0.34f);
        // the compass declination is 0: the field's own 0.095 rad is
        // pulled towards it
        const ObsFn h = [](const double *x) { return std::atan2(x[17], x[16]); };
        ref_fuse(s.ref, h, 0.0, 0.34 * 0.34, s.lim, all_states, true, 0.5);
        s.expect_matches("declination");
    }
    struct Skip {
        float n, e;
    };
    const Skip skips[] = {
        {0.0005f, 0.2f},  // north below 1 mGauss
        {-0.2f, 0.05f},   // pointing south
        {0.005f, 0.005f}, // horizontal field below 10 mGauss
    };
    for (const Skip &k : skips) {
        Started s(true, false, 5);
        NavEKF3_core &c = s.core();
        T::x(c)[16] = k.n;
        T::x(c)[17] = k.e;
        const float p = T::P(c)[16][16];
        T::fuseDecl(c, 0.34f);
        EXPECT_EQ(T::x(c)[16], k.n);
        EXPECT_EQ(T::x(c)[17], k.e);
        EXPECT_EQ(T::P(c)[16][16], p);
    }
}

TEST(EkfHeading, EulerYawFusionLikeADoublePrecisionKalmanUpdate)
{
    Started s(false, false, 7);
    NavEKF3_core &c = s.core();
    T::staticYaw(c).yawAng = 0.72f;
    T::staticYaw(c).yawAngErr = 0.05f;
    T::staticYaw(c).order = uint8_t(Order::TAIT_BRYAN_321);
    ASSERT_TRUE(T::fuseYaw(c, Method::STATIC));
    const ObsFn h = [](const double *x) {
        double m[3][3];
        tbn(x, m);
        return std::atan2(m[1][0], m[0][0]);
    };
    ref_fuse(s.ref, h, 0.72, 0.05 * 0.05, s.lim, all_states, true, 0.5);
    s.expect_matches("yaw 321");
    EXPECT_FALSE(T::badYaw(c));
}

TEST(EkfHeading, YawGateOnTheGroundAndInFlightAndTheCorrectionLimit)
{
    struct Case {
        bool in_flight;
        float innov_rad; // static reference minus current yaw
        bool fused;
        float max_change; // rad
    };
    const Case cases[] = {
        {false, 0.05f, true, 0.05f},
        // outside the gate: fused on the ground, limited to 0.5 rad
        {false, 1.0f, true, 0.5f},
        // outside the gate in flight: nothing
        {true, 1.0f, false, 0.0f},
    };
    for (const Case &k : cases) {
        Started s(false, false, 9);
        NavEKF3_core &c = s.core();
        // a yaw variance of about 0.04 rad^2, well above R = 0.0025: a
        // fusion moves nearly all the way, and 1 rad is outside the gate
        auto &P = T::P(c);
        for (int i = 0; i < 4; i++) {
            for (int j = 0; j < 4; j++) {
                P[i][j] = i == j ? 0.01f : 0.0f;
            }
        }
        T::inFlight(c) = k.in_flight;
        T::onGround(c) = !k.in_flight;
        float roll, pitch, yaw0;
        QuaternionT<float>(T::x(c)[0], T::x(c)[1], T::x(c)[2], T::x(c)[3])
            .to_euler(roll, pitch, yaw0);
        T::staticYaw(c).yawAng = wrap_PI(yaw0 + k.innov_rad);
        T::staticYaw(c).yawAngErr = 0.05f;
        T::staticYaw(c).order = uint8_t(Order::TAIT_BRYAN_321);
        EXPECT_EQ(T::fuseYaw(c, Method::STATIC), k.fused) << k.innov_rad;
        float yaw1;
        QuaternionT<float>(T::x(c)[0], T::x(c)[1], T::x(c)[2], T::x(c)[3])
            .to_euler(roll, pitch, yaw1);
        const float change = wrap_PI(yaw1 - yaw0);
        EXPECT_LE(fabsf(change), k.max_change + 1e-3f) << k.innov_rad;
        if (k.fused) {
            // towards the reference, most of the way (K near 1 for yaw)
            EXPECT_GT(change * k.innov_rad, 0.0f);
            EXPECT_GT(fabsf(change), 0.8f * k.max_change);
        }
        EXPECT_GT(T::yawTestRatio(c), k.innov_rad > 0.5f ? 1.0f : 0.0f);
    }
}

TEST(EkfHeading, AnIllConditionedCovarianceIsNeverCountedAsAFusedHeading)
{
    struct Case {
        const char *what;
        void (*spoil)(NavEKF3_core::Matrix24 &P);
        bool reinitialised; // the covariance was rebuilt
    };
    const Case cases[] = {
        // a velocity variance too small for its correlation with the
        // attitude: K H P would exceed P[4][4]
        {"KHP above P",
         [](NavEKF3_core::Matrix24 &P) {
             for (int i = 0; i < 4; i++) {
                 P[i][4] = P[4][i] = 0.02f;
             }
             P[4][4] = 1e-4f;
         },
         false},
        // a negative attitude variance: H P H' + R below R
        {"variance below R",
         [](NavEKF3_core::Matrix24 &P) {
             for (int i = 0; i < 4; i++) {
                 P[i][i] = -0.5f;
             }
         },
         true},
    };
    for (const Case &k : cases) {
        Started s(false, false, 13);
        NavEKF3_core &c = s.core();
        k.spoil(T::P(c));
        const float before_state[4] = {T::x(c)[0], T::x(c)[1], T::x(c)[2], T::x(c)[3]};
        const float p44 = T::P(c)[4][4];
        T::staticYaw(c).yawAng = 0.9f;
        T::staticYaw(c).yawAngErr = 0.05f;
        T::staticYaw(c).order = uint8_t(Order::TAIT_BRYAN_321);
        EXPECT_FALSE(T::fuseYaw(c, Method::STATIC)) << k.what;
        EXPECT_TRUE(T::badYaw(c)) << k.what;
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(T::x(c)[i], before_state[i]) << k.what;
        }
        EXPECT_EQ(T::P(c)[4][4] != p44, k.reinitialised) << k.what;
    }
}

// A skipped heading or declination update shows in the fault word (bit 8
// heading, bit 9 declination), outside the bits that decide health, and
// clears with the next update that passes the covariance check.
TEST(EkfHeading, SkippedHeadingAndDeclinationUpdatesShowInTheFaultWord)
{
    struct Case {
        const char *what;
        bool mag;
        void (*spoil)(NavEKF3_core::Matrix24 &P);
        bool (*fuse)(NavEKF3_core &c);
        uint16_t bit;
    };
    const auto yaw = [](NavEKF3_core &c) {
        T::staticYaw(c).yawAng = 0.72f;
        T::staticYaw(c).yawAngErr = 0.05f;
        T::staticYaw(c).order = uint8_t(Order::TAIT_BRYAN_321);
        return T::fuseYaw(c, Method::STATIC);
    };
    const auto decl = [](NavEKF3_core &c) {
        T::x(c)[16] = 0.2f;
        T::x(c)[17] = 0.05f;
        T::fuseDecl(c, 0.34f);
        return true;
    };
    const Case cases[] = {
        // north velocity variance too small for its correlation with the
        // attitude: K H P would exceed P[4][4]
        {"heading", false,
         [](NavEKF3_core::Matrix24 &P) {
             for (int i = 0; i < 4; i++) {
                 P[i][4] = P[4][i] = 0.02f;
             }
             P[4][4] = 1e-4f;
         },
         yaw, 1U << 8},
        // the same against the north field state's correlation
        {"declination", true,
         [](NavEKF3_core::Matrix24 &P) {
             P[4][16] = P[16][4] = 0.01f;
             P[4][4] = 1e-6f;
         },
         decl, 1U << 9},
    };
    for (const Case &k : cases) {
        Started s(k.mag, false, 17);
        NavEKF3_core &c = s.core();
        NavEKF3_core::Matrix24 good;
        memcpy(good, T::P(c), sizeof(good));
        ASSERT_EQ(c.getFilterFaults(), 0U) << k.what;
        k.spoil(T::P(c));
        k.fuse(c);
        EXPECT_EQ(c.getFilterFaults(), k.bit) << k.what;
        EXPECT_EQ(c.getFilterFaults() & NavEKF3_core::HEALTH_FAULT_MASK, 0U) << k.what;
        memcpy(T::P(c), good, sizeof(good));
        EXPECT_TRUE(k.fuse(c)) << k.what;
        EXPECT_EQ(c.getFilterFaults(), 0U) << k.what;
    }
}

TEST(EkfHeading, YawOnlyResetKeepsRollAndPitchInBothOrders)
{
    struct Case {
        Order order;
        float roll, pitch, yaw_from, yaw_to; // deg
    };
    const Case cases[] = {
        {Order::TAIT_BRYAN_321, 10.0f, -5.0f, 30.0f, -150.0f},
        {Order::TAIT_BRYAN_321, -20.0f, 15.0f, 170.0f, -170.0f},
        {Order::TAIT_BRYAN_312, 10.0f, -5.0f, 30.0f, 100.0f},
        {Order::TAIT_BRYAN_312, 5.0f, 80.0f, -60.0f, 45.0f},
    };
    for (const Case &k : cases) {
        Started s(false, false, 1);
        NavEKF3_core &c = s.core();
        QuaternionT<float> q;
        if (k.order == Order::TAIT_BRYAN_321) {
            q.from_euler(k.roll * float(DEG), k.pitch * float(DEG), k.yaw_from * float(DEG));
        } else {
            q.from_vector312(k.roll * float(DEG), k.pitch * float(DEG), k.yaw_from * float(DEG));
        }
        float *x = T::x(c);
        x[0] = q.q1;
        x[1] = q.q2;
        x[2] = q.q3;
        x[3] = q.q4;
        const float before = T::yawResetAngle(c);
        T::resetYaw(c, k.yaw_to * float(DEG), 0.01f, k.order);
        const QuaternionT<float> r(x[0], x[1], x[2], x[3]);
        // the body-to-NED matrix of the expected attitude, in double
        const double cr = std::cos(double(k.roll) * DEG), sr = std::sin(double(k.roll) * DEG);
        const double cp = std::cos(double(k.pitch) * DEG), sp = std::sin(double(k.pitch) * DEG);
        const double cy = std::cos(double(k.yaw_to) * DEG), sy = std::sin(double(k.yaw_to) * DEG);
        double want[3][3];
        if (k.order == Order::TAIT_BRYAN_321) { // Rz(y) Ry(p) Rx(r)
            const double m[3][3] = {{cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr},
                                    {sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr},
                                    {-sp, cp * sr, cp * cr}};
            std::copy(&m[0][0], &m[0][0] + 9, &want[0][0]);
        } else { // Rz(y) Rx(r) Ry(p)
            const double m[3][3] = {{cy * cp - sy * sr * sp, -sy * cr, cy * sp + sy * sr * cp},
                                    {sy * cp + cy * sr * sp, cy * cr, sy * sp - cy * sr * cp},
                                    {-cr * sp, sr, cr * cp}};
            std::copy(&m[0][0], &m[0][0] + 9, &want[0][0]);
        }
        const double qd[4] = {r.q1, r.q2, r.q3, r.q4};
        double got[3][3];
        tbn(qd, got);
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++) {
                EXPECT_NEAR(got[i][j], want[i][j], 2e-6) << k.yaw_to << " " << i << j;
            }
        }
        const double step = std::remainder(double(k.yaw_to - k.yaw_from) * DEG, 2 * PI);
        EXPECT_NEAR(T::yawResetAngle(c) - before, step, 1e-5);
        EXPECT_TRUE(T::yawAligned(c));
    }
}

TEST(EkfHeading, InitialYawAlignmentFromTheCompass)
{
    EkfFixture f;
    f.sensors.cset.available = f.sensors.cset.enabled = true;
    f.sensors.cset.use_for_yaw = true;
    f.sensors.cset.count = 1;
    f.sensors.cset.declination_rad = float(10.0 * DEG);
    f.sensors.compasses[0].healthy = f.sensors.compasses[0].use_for_yaw = true;
    // level, heading 60 deg magnetic: the horizontal field (200 mG
    // towards magnetic north) seen from the body
    const double psi_m = 60.0 * DEG;
    f.sensors.compasses[0].field_mgauss =
        Vector3<float>(float(200.0 * std::cos(psi_m)), float(-200.0 * std::sin(psi_m)), 400.0f);
    f.step_s(3.0f);
    ASSERT_TRUE(f.started);
    NavEKF3_core &c = f.core();
    T::tiltAligned(c) = true;
    for (int i = 0; i < 100; i++) {
        f.sensors.compasses[0].last_update_us = uint32_t(hal_test::now_us());
        f.step(1);
    }
    EXPECT_TRUE(T::yawAligned(c));
    EXPECT_EQ(ekf3_test::count_texts("EKF3 IMU0 MAG0 initial yaw alignment complete"), 1u);
    float roll, pitch, yaw;
    QuaternionT<float>(T::x(c)[0], T::x(c)[1], T::x(c)[2], T::x(c)[3]).to_euler(roll, pitch, yaw);
    // true heading = magnetic heading + declination
    EXPECT_NEAR(yaw, 70.0 * DEG, 1.0 * DEG);
}

TEST(EkfHeading, TheThirdAnomalyResetOfAFlightIsNotMade)
{
    EkfFixture f;
    f.sensors.cset.available = f.sensors.cset.enabled = true;
    f.sensors.cset.use_for_yaw = true;
    f.sensors.cset.count = 1;
    f.sensors.compasses[0].healthy = f.sensors.compasses[0].use_for_yaw = true;
    f.step_s(3.0f);
    ASSERT_TRUE(f.started);
    NavEKF3_core &c = f.core();
    ASSERT_TRUE(T::useCompass(c));
    T::tiltAligned(c) = T::yawAligned(c) = true;
    // the compass agrees with the attitude, so a reset does not turn it
    Matrix3<float> Tnb;
    QuaternionT<float>(T::x(c)[0], T::x(c)[1], T::x(c)[2], T::x(c)[3])
        .inverse()
        .rotation_matrix(Tnb);
    T::magDelayed(c).mag = Tnb * Vector3<float>(0.2f, 0.0f, 0.4f);
    T::controlMagYawReset(c); // the first call only records the attitude
    T::onGround(c) = false;
    T::inFlight(c) = true;
    T::posDownAtTakeoff(c) = 0.0f;
    // each stage: 0.6 m higher (the final reset needs 2.5 m) and the yaw
    // innovation 0.3 rad larger than at the last field reset
    for (int stage = 1; stage <= 3; stage++) {
        T::x(c)[9] = -0.6f * float(stage);
        T::innovYaw(c) = 0.3f * float(stage);
        T::controlMagYawReset(c);
        EXPECT_EQ(ekf3_test::count_texts("EKF3 IMU0 MAG0 ground mag anomaly, yaw re-aligned"),
                  unsigned(std::min(stage, 2)))
            << "stage " << stage;
    }
    // back on the ground the count restarts
    T::onGround(c) = true;
    T::controlMagYawReset(c);
    T::onGround(c) = false;
    T::x(c)[9] = -2.4f;
    T::innovYaw(c) = 1.5f;
    T::controlMagYawReset(c);
    EXPECT_EQ(ekf3_test::count_texts("EKF3 IMU0 MAG0 ground mag anomaly, yaw re-aligned"), 3u);
    EXPECT_EQ(ekf3_test::count_texts("EKF3 IMU0 MAG0 in-flight yaw alignment complete"), 0u);
}

// A ground vehicle's "climb" is its height source drifting: however far
// the height and the yaw innovation move, it makes no anomaly reset.
TEST(EkfHeading, AGroundVehicleMakesNoAnomalyReset)
{
    struct Ground : HK_DAL::Sources {
        void vehicle_state(HK_DAL::VehicleState &s) const override
        {
            s = HK_DAL::VehicleState();
            s.vehicle_class = 1; // ground
            s.armed = true;
        }
        void set_takeoff_expected() override {}
    } ground;
    EkfFixture f;
    HK::dal().set_sources(&ground);
    f.sensors.cset.available = f.sensors.cset.enabled = true;
    f.sensors.cset.use_for_yaw = true;
    f.sensors.cset.count = 1;
    f.sensors.compasses[0].healthy = f.sensors.compasses[0].use_for_yaw = true;
    f.step_s(3.0f);
    ASSERT_TRUE(f.started);
    NavEKF3_core &c = f.core();
    T::tiltAligned(c) = T::yawAligned(c) = true;
    Matrix3<float> Tnb;
    QuaternionT<float>(T::x(c)[0], T::x(c)[1], T::x(c)[2], T::x(c)[3])
        .inverse()
        .rotation_matrix(Tnb);
    T::magDelayed(c).mag = Tnb * Vector3<float>(0.2f, 0.0f, 0.4f);
    T::controlMagYawReset(c);
    T::onGround(c) = false;
    T::inFlight(c) = true;
    T::posDownAtTakeoff(c) = 0.0f;
    for (int stage = 1; stage <= 3; stage++) {
        T::x(c)[9] = -0.6f * float(stage);
        T::innovYaw(c) = 0.3f * float(stage);
        T::controlMagYawReset(c);
    }
    EXPECT_EQ(ekf3_test::count_texts("EKF3 IMU0 MAG0 ground mag anomaly, yaw re-aligned"), 0u);
    HK::dal().set_sources(nullptr);
}

TEST(EkfHeading, EmergencyYawResetsFromTheYawEstimatorAreLimitedPerFlight)
{
    EkfFixture f;
    f.sensors.cset.available = f.sensors.cset.enabled = true;
    f.sensors.cset.use_for_yaw = true;
    f.sensors.cset.count = 1;
    f.sensors.compasses[0].healthy = f.sensors.compasses[0].use_for_yaw = true;
    f.step_s(3.0f);
    ASSERT_TRUE(f.started);
    NavEKF3_core &c = f.core();
    EKFGSF_yaw *gsf = T::gsf(c);
    ASSERT_NE(gsf, nullptr);
    ASSERT_TRUE(T::useCompass(c));
    T::tiltAligned(c) = T::yawAligned(c) = true;

    // the estimator's own drive: level, 3 m/s, turning at 0.3 rad/s for
    // 30 s from north, the GPS velocity along the heading
    const float dt = 0.02f, rate = 0.3f, speed = 3.0f;
    gsf->update(Vector3<float>(), Vector3<float>(0.0f, 0.0f, -9.80665f * dt), dt, dt, true, 0.0f);
    double heading = 0.0;
    for (int i = 0; i < 1500; i++) {
        gsf->update(Vector3<float>(0.0f, 0.0f, rate * dt),
                    Vector3<float>(0.0f, speed * rate * dt, -9.80665f * dt), dt, dt, true, 0.0f);
        heading += double(rate) * double(dt);
        gsf->fuseVelData(Vector2<float>(float(double(speed) * std::cos(heading)),
                                        float(double(speed) * std::sin(heading))),
                         0.5f);
    }
    // usable for a reset (its accuracy is the estimator's own tests' job)
    float gsfYaw, gsfVar;
    ASSERT_TRUE(T::gsfYaw(c, gsfYaw, gsfVar));

    struct Case {
        bool emergency;
        int8_t use_mask;
        bool reset;
        const char *text; // nullptr: no text
    };
    const Case cases[] = {
        // with the compass in use the first is an emergency; it marks the
        // compasses failed, so the next is an alignment from GPS
        {true, 3, true, "EKF3 IMU0 emergency yaw reset"},
        {true, 3, true, "EKF3 IMU0 yaw aligned using GPS"},
        {true, 3, false, nullptr},  // EK3_GSF_RST_MAX 2
        {false, 2, false, nullptr}, // this core's bit of EK3_GSF_USE_MASK clear
        {false, 3, true, "EKF3 IMU0 yaw aligned using GPS"}, // the limit is for emergencies
    };
    for (const Case &k : cases) {
        ekf3_test::texts().clear();
        f.ekf._gsfUseMask.set(k.use_mask);
        T::x(c)[0] = 1.0f; // facing north again
        T::x(c)[1] = T::x(c)[2] = T::x(c)[3] = 0.0f;
        EXPECT_EQ(T::gsfReset(c, k.emergency), k.reset) << k.emergency << " " << int(k.use_mask);
        ASSERT_EQ(ekf3_test::texts().size(), k.text != nullptr ? 1u : 0u);
        float roll, pitch, yaw;
        QuaternionT<float>(T::x(c)[0], T::x(c)[1], T::x(c)[2], T::x(c)[3])
            .to_euler(roll, pitch, yaw);
        if (k.text != nullptr) {
            EXPECT_EQ(ekf3_test::texts()[0].text, k.text);
            EXPECT_NEAR(yaw, gsfYaw, 1e-4);
        } else {
            EXPECT_EQ(yaw, 0.0f);
        }
    }
    EXPECT_FALSE(T::useCompass(c));
}

TEST(EkfHeading, TheCompassTimesOutAfterTenSecondsUnhealthy)
{
    struct Case {
        bool healthy;
        uint32_t unhealthy_ms; // since the last healthy step
        bool timeout;
    };
    const Case cases[] = {
        {false, 10000, false},
        {false, 10001, true},
        {true, 20000, false}, // a healthy step clears it
    };
    for (const Case &k : cases) {
        EkfFixture f;
        f.sensors.cset.available = f.sensors.cset.enabled = true;
        f.sensors.cset.use_for_yaw = true;
        f.sensors.cset.count = 1;
        f.sensors.compasses[0].healthy = f.sensors.compasses[0].use_for_yaw = true;
        f.step_s(3.0f);
        ASSERT_TRUE(f.started);
        NavEKF3_core &c = f.core();
        T::magHealthRef(c) = true;
        T::selectMag(c); // the last healthy step
        T::magHealthRef(c) = k.healthy;
        T::imuTime(c) += k.unhealthy_ms;
        T::selectMag(c);
        EXPECT_EQ(T::magTimeout(c), k.timeout) << k.unhealthy_ms;
    }
}

TEST(EkfHeading, GpsCourseAlignsTheYawAfterFiveGoodSamples)
{
    struct Case {
        float speed_m_s;
        float spd_accuracy;
        int calls;
        bool aligned;
    };
    const Case cases[] = {
        {3.0f, 0.3f, 4, false}, // four samples are not enough
        {3.0f, 0.3f, 5, true},
        // asin(0.5 / 1.5)^2 = 0.115 is above (15 deg)^2: never
        {1.5f, 0.3f, 20, false},
        // at or below 1 m/s nothing is counted
        {1.0f, 0.0f, 20, false},
    };
    for (const Case &k : cases) {
        Started s(false, false, 2);
        NavEKF3_core &c = s.core();
        ekf3_test::texts().clear();
        T::yawAligned(c) = false;
        const double course = 40.0 * DEG;
        T::gpsDelayed(c).vel = Vector3<float>(float(double(k.speed_m_s) * std::cos(course)),
                                              float(double(k.speed_m_s) * std::sin(course)), 0.0f);
        T::gpsSpdAccuracy(c) = k.spd_accuracy;
        for (int i = 0; i < k.calls; i++) {
            T::realign(c);
        }
        EXPECT_EQ(T::yawAligned(c), k.aligned) << k.speed_m_s << " " << k.calls;
        EXPECT_EQ(ekf3_test::count_texts("EKF3 IMU0 yaw aligned to GPS velocity"),
                  k.aligned ? 1u : 0u);
        if (k.aligned) {
            float roll, pitch, yaw;
            QuaternionT<float>(T::x(c)[0], T::x(c)[1], T::x(c)[2], T::x(c)[3])
                .to_euler(roll, pitch, yaw);
            EXPECT_NEAR(yaw, course, 1e-4);
        }
    }
}

TEST(EkfHeading, WithTheYawEstimatorAsSourceTheCourseWaitsForFiveValidSamples)
{
    struct Case {
        uint8_t valid_count; // the yaw estimator's valid samples
        float speed_m_s;
        int steps;
        bool aligned;
    };
    const Case cases[] = {
        {4, 3.0f, 20, false},
        {5, 3.0f, 4, false},
        {5, 3.0f, 5, true},
        {5, 0.9f, 20, false}, // not moving faster than 1 m/s
    };
    for (const Case &k : cases) {
        Started s(false, false, 6);
        NavEKF3_core &c = s.core();
        set_source(s.f.ekf.sources(), "1_YAW", 8);
        ekf3_test::texts().clear();
        T::yawAligned(c) = false;
        T::gsfValidCount(c) = k.valid_count;
        T::gpsDelayed(c).vel = Vector3<float>(0.0f, k.speed_m_s, 0.0f);
        T::gpsSpdAccuracy(c) = 0.3f;
        for (int i = 0; i < k.steps; i++) {
            T::selectMag(c);
        }
        EXPECT_EQ(T::yawAligned(c), k.aligned) << int(k.valid_count) << " " << k.steps;
        EXPECT_EQ(ekf3_test::count_texts("EKF3 IMU0 yaw aligned to GPS velocity"),
                  k.aligned ? 1u : 0u);
    }
}

TEST(EkfHeading, GpsYawAlignsAfterASourceChangeAndCountsOnlyRealFusions)
{
    struct Case {
        const char *what;
        bool source_reset; // the yaw source just changed
        bool spoil_p;      // a covariance the update would break
        bool aligned_text; // "EKF3 IMU0 yaw aligned"
        bool counted;      // the last GPS-yaw fusion time moves on
        float max_error;   // |yaw - GPS yaw| afterwards, rad
    };
    const Case cases[] = {
        {"source change", true, false, true, true, 1e-4f},
        {"fusion", false, false, false, true, 0.5f},
        {"covariance check fails", false, true, false, false, 0.65f},
    };
    for (const Case &k : cases) {
        Started s(false, false, 8);
        NavEKF3_core &c = s.core();
        set_source(s.f.ekf.sources(), "1_YAW", 2);
        T::initYawBuffer(c);
        ekf3_test::texts().clear();
        T::tiltAligned(c) = T::yawAligned(c) = true;
        T::yawSourceReset(c) = k.source_reset;
        if (k.spoil_p) {
            auto &P = T::P(c);
            for (int i = 0; i < 4; i++) {
                P[i][4] = P[4][i] = 0.02f;
            }
            P[4][4] = 1e-4f;
        }
        // the current yaw is 0.7 rad; the GPS says 0.1 rad
        const uint32_t t = T::imuDelayed(c).time_ms;
        T::pushYaw(c, {t, 0.1f, 0.05f, uint8_t(Order::TAIT_BRYAN_321)});
        const uint32_t before = T::lastGpsYawFuse(c);
        T::selectMag(c);
        EXPECT_EQ(ekf3_test::count_texts("EKF3 IMU0 yaw aligned"), k.aligned_text ? 1u : 0u)
            << k.what;
        EXPECT_EQ(T::lastGpsYawFuse(c) != before, k.counted) << k.what;
        EXPECT_FALSE(T::yawSourceReset(c)) << k.what;
        float roll, pitch, yaw;
        QuaternionT<float>(T::x(c)[0], T::x(c)[1], T::x(c)[2], T::x(c)[3])
            .to_euler(roll, pitch, yaw);
        EXPECT_LE(fabsf(wrap_PI(yaw - 0.1f)), k.max_error) << k.what;
        if (!k.source_reset) {
            EXPECT_GT(fabsf(wrap_PI(yaw - 0.1f)), 1e-3f) << k.what;
        }
    }
}

TEST(EkfHeading, AtRestWithoutAYawSensorTheHeadingHolds)
{
    // no compass: every 140 ms a static heading at rest, a zero-innovation
    // one while moving on the ground; both keep the yaw where it is, also
    // for a vehicle at rest since start
    struct Case {
        bool at_rest;
    };
    const Case cases[] = {{true}, {false}};
    for (const Case &k : cases) {
        Started s(false, false, 12);
        NavEKF3_core &c = s.core();
        T::notMoving(c) = k.at_rest;
        T::yawAligned(c) = true;
        // at rest since start: no heading was ever taken for reference
        T::staticYaw(c) = NavEKF3_core::yaw_elements();
        float roll, pitch, yaw0, yaw1;
        QuaternionT<float>(T::x(c)[0], T::x(c)[1], T::x(c)[2], T::x(c)[3])
            .to_euler(roll, pitch, yaw0);
        const float p33 = T::P(c)[3][3];
        for (int i = 0; i < 20; i++) {
            T::imuTime(c) += 150;
            T::selectMag(c);
        }
        QuaternionT<float>(T::x(c)[0], T::x(c)[1], T::x(c)[2], T::x(c)[3])
            .to_euler(roll, pitch, yaw1);
        EXPECT_NEAR(yaw1, yaw0, 0.01f) << k.at_rest;
        EXPECT_GT(T::P(c)[3][3], 0.0f) << k.at_rest;
        EXPECT_LT(T::P(c)[3][3], p33 + 0.01f) << k.at_rest;
    }
}

TEST(EkfHeading, GyroBiasResetVarianceIsHalfADegreePerSecondPerFilterStep)
{
    Started s(false, false, 4);
    NavEKF3_core &c = s.core();
    T::x(c)[10] = 1e-4f;
    T::P(c)[10][4] = T::P(c)[4][10] = 1e-5f;
    c.resetGyroBias();
    // (0.5 deg/s in rad/s x 0.012 s)^2
    const double want = std::pow(0.5 * DEG * 0.012, 2);
    for (int i = 10; i <= 12; i++) {
        EXPECT_NEAR(T::P(c)[i][i], want, want * 1e-5);
        EXPECT_EQ(T::x(c)[i], 0.0f);
    }
    EXPECT_EQ(T::P(c)[10][4], 0.0f);
    EXPECT_EQ(T::P(c)[4][10], 0.0f);
}

TEST(EkfHeading, AirspeedFusionLikeADoublePrecisionKalmanUpdate)
{
    Started s(false, true, 17);
    NavEKF3_core &c = s.core();
    T::tasDelayed(c) = {0, 6.0f, 0.25f, true};
    T::fuseTas(c);
    const ObsFn h = [](const double *x) {
        return std::sqrt(std::pow(x[4] - x[22], 2) + std::pow(x[5] - x[23], 2) + x[6] * x[6]);
    };
    ref_fuse(s.ref, h, 6.0, 0.25, s.lim, no_field_states);
    s.expect_matches("airspeed");
}

TEST(EkfHeading, AirspeedPathsThatFuseNothing)
{
    struct Case {
        const char *what;
        bool wind;      // wind states enabled
        float vn, ve;   // velocity states (wind 2, -1)
        bool allow;     // the sample may be fused
        bool ratio_set; // a test ratio is computed
    };
    const Case cases[] = {
        {"predicted airspeed below 1 m/s", true, 2.5f, -0.5f, true, false},
        {"fusion not allowed", true, 8.0f, 1.5f, false, true},
        {"wind states inhibited", false, 8.0f, 1.5f, true, false},
    };
    for (const Case &k : cases) {
        Started s(false, k.wind, 19);
        NavEKF3_core &c = s.core();
        T::initTasBuffer(c);
        float *x = T::x(c);
        x[4] = k.vn;
        x[5] = k.ve;
        x[6] = 0.0f;
        float before[24];
        std::copy(x, x + 24, before);
        const uint32_t t = T::imuDelayed(c).time_ms;
        T::pushTas(c, {t, 12.0f, 0.25f, k.allow});
        T::selectTas(c);
        for (int i = 0; i < 24; i++) {
            EXPECT_EQ(x[i], before[i]) << k.what << " state " << i;
        }
        EXPECT_EQ(T::tasTestRatio(c) > 0.0f, k.ratio_set) << k.what;
    }
}

TEST(EkfHeading, SideslipFusionWithZeroSideslipAssumed)
{
    Started s(false, true, 23);
    NavEKF3_core &c = s.core();
    // 8 m/s north-east against a 2, -1 wind: about 6 m/s forward, with a
    // sideslip for the heading of 0.7 rad
    T::fuseBeta(c);
    const ObsFn h = [](const double *x) {
        const double rel[3] = {x[4] - x[22], x[5] - x[23], x[6]};
        return to_body(x, rel, 1) / to_body(x, rel, 0);
    };
    ref_fuse(s.ref, h, 0.0, 0.03, s.lim, no_field_states, false, 0.5);
    s.expect_matches("sideslip");
}

} // namespace
