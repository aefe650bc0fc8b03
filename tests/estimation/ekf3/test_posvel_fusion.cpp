// Position, velocity and height fusion of one EKF3 core: the sequential
// update against a double-precision Kalman update written out again, the
// skip of an inconsistent update, the position gate and glitch resets, the
// reset without a fresh GPS sample, the ground-effect term, the zero
// height source, the step's pause after a compass fusion and the origin
// datum's height filter.
#include "tests/estimation/ekf3/StillVehicle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using ekf3_test::StillVehicle;
using T = NavEKF3_core_test;

namespace {

constexpr int N = 24;

// A core in absolute aiding with biases learned, wind and field inhibited
// (state-index limit 15), ready for a hand-set update.
struct AidedCore : StillVehicle {
    NavEKF3_core *c = nullptr;
    AidedCore()
    {
        run_s(3.0f);
        c = &core();
        T::aiding(*c) = NavEKF3_core::AidingMode::AID_ABSOLUTE;
        T::tiltAligned(*c) = true;
        T::inhibitWind(*c) = T::inhibitMag(*c) = true;
        T::inhibitDelAng(*c) = T::inhibitDelVel(*c) = false;
        T::stateIndexLim(*c) = 15;
        T::velTimeout(*c) = T::posTimeout(*c) = false;
        T::gpsSampleDue(*c) = false;
        T::useGpsVertVel(*c) = true;
        T::noiseScaler(*c) = 1.0f;
        T::gpsSpdAcc(*c) = 0.8f;
        T::gpsPosAcc(*c) = 2.0f;
        T::posDownObsNoise(*c) = 4.0f;
        T::lastTimeGpsReceived(*c) = T::imuTime(*c);
        T::origin(*c) = Location(-353632610, 1491652300, 58400, Location::AltFrame::ABSOLUTE);
        T::validOrigin(*c) = true;
    }
    // A diagonal covariance: velocity, position and bias variances given.
    void diagonal(float vel, float pos)
    {
        auto &P = T::P(*c);
        for (int i = 0; i < N; i++) {
            for (int j = 0; j < N; j++) {
                P[i][j] = 0.0f;
            }
        }
        for (int i = 0; i <= 3; i++) {
            P[i][i] = 1e-4f;
        }
        for (int i = 4; i <= 6; i++) {
            P[i][i] = vel;
        }
        for (int i = 7; i <= 9; i++) {
            P[i][i] = pos;
        }
        for (int i = 10; i <= 12; i++) {
            P[i][i] = 1e-7f;
        }
        for (int i = 13; i <= 15; i++) {
            P[i][i] = 1e-5f;
        }
    }
    void fuse(bool vel, bool pos, bool hgt)
    {
        T::fuseVel(*c) = vel;
        T::fusePos(*c) = pos;
        T::fuseHgt(*c) = hgt;
        T::fuseVelPosNED(*c);
    }
};

} // namespace

TEST(EkfPosVelFusion, SequentialUpdateMatchesADoublePrecisionKalmanUpdate)
{
    std::mt19937 rng(31);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int trial = 0; trial < 20; trial++) {
        SCOPED_TRACE(trial);
        AidedCore f;
        NavEKF3_core &core = *f.c;
        const float scaler = trial % 2 == 0 ? 1.0f : 1.4f;
        T::noiseScaler(core) = scaler;
        auto &P = T::P(core);
        float *x = T::states(core);

        // prior: a random correlation over states 0-15 scaled by
        // per-group standard deviations
        const double sd[16] = {0.01, 0.01, 0.01, 0.01, 0.7,  0.7,  0.5,  2.0,
                               2.0,  3.0,  3e-4, 3e-4, 3e-4, 5e-3, 5e-3, 5e-3};
        double B[16][16], C[16][16];
        for (int i = 0; i < 16; i++) {
            for (int j = 0; j < 16; j++) {
                B[i][j] = u(rng);
            }
        }
        for (int i = 0; i < 16; i++) {
            for (int j = 0; j < 16; j++) {
                double s = i == j ? 16.0 : 0.0;
                for (int k = 0; k < 16; k++) {
                    s += B[i][k] * B[j][k];
                }
                C[i][j] = s;
            }
        }
        double Pd[N][N] = {};
        for (int i = 0; i < 16; i++) {
            for (int j = 0; j < 16; j++) {
                Pd[i][j] = sd[i] * sd[j] * C[i][j] / std::sqrt(C[i][i] * C[j][j]);
            }
        }
        for (int i = 0; i < N; i++) {
            for (int j = 0; j < N; j++) {
                P[i][j] = float(Pd[i][j]);
                Pd[i][j] = double(P[i][j]);
            }
        }
        // states: a small tilt, some velocity and position
        QuaternionT<float> q;
        q.from_euler(float(0.1 * u(rng)), float(0.1 * u(rng)), float(3.0 * u(rng)));
        T::quat(core) = q;
        T::velocity(core) =
            Vector3<float>(float(2 * u(rng)), float(2 * u(rng)), float(0.3 * u(rng)));
        T::position(core) = Vector3<float>(float(10 * u(rng)), float(10 * u(rng)), float(u(rng)));
        double xd[N];
        for (int i = 0; i < N; i++) {
            xd[i] = double(x[i]);
        }
        float *obs = T::velPosObs(core);
        for (int i = 0; i < 6; i++) {
            obs[i] = x[4 + i] + float((i < 3 ? 0.5 : 2.0) * u(rng));
        }

        // observation variances from the receiver's accuracies:
        // constrain(0.8, VELNE 0.5, 50)^2, constrain(0.8, VELD 0.7, 50)^2,
        // constrain(2, POSNE 0.5, 100)^2, times the noise scaler squared;
        // the height variance as selected
        const double s2 = double(scaler) * double(scaler);
        const double R[6] = {0.64 * s2, 0.64 * s2, 0.64 * s2, 4.0 * s2, 4.0 * s2, 4.0};

        bool axisInhibit[3];
        for (int i = 0; i < 3; i++) {
            axisInhibit[i] = T::dvelAxisInhibit(core)[i];
        }
        f.fuse(true, true, true);

        for (int obsIdx = 0; obsIdx < 6; obsIdx++) {
            const int s = 4 + obsIdx;
            const double innov = xd[s] - double(obs[obsIdx]);
            const double S = Pd[s][s] + R[obsIdx];
            // gains of states 0-15; an accel-bias axis the core holds
            // unobservable learns nothing
            double K[N] = {};
            for (int i = 0; i <= 15; i++) {
                K[i] = i >= 13 && axisInhibit[i - 13] ? 0.0 : Pd[i][s] / S;
            }
            double Ps[N];
            for (int j = 0; j < N; j++) {
                Ps[j] = Pd[s][j];
            }
            for (int i = 0; i < N; i++) {
                for (int j = 0; j < N; j++) {
                    Pd[i][j] -= K[i] * Ps[j];
                }
                xd[i] -= K[i] * innov;
            }
            // with a gain held at zero K H P is not symmetric: the filter
            // keeps the mean of P and its transpose
            for (int i = 0; i < N; i++) {
                for (int j = 0; j < i; j++) {
                    Pd[i][j] = Pd[j][i] = 0.5 * (Pd[i][j] + Pd[j][i]);
                }
            }
            const double qn =
                std::sqrt(xd[0] * xd[0] + xd[1] * xd[1] + xd[2] * xd[2] + xd[3] * xd[3]);
            for (int i = 0; i < 4; i++) {
                xd[i] /= qn;
            }
        }
        for (int i = 0; i < N; i++) {
            const double tol = 1e-4 * (std::fabs(xd[i]) + (i < 16 ? sd[i] : 0.0)) + 1e-9;
            EXPECT_NEAR(double(x[i]), xd[i], tol) << "state " << i;
            for (int j = 0; j < N; j++) {
                const double scale = std::sqrt(std::fabs(Pd[i][i] * Pd[j][j]));
                EXPECT_NEAR(double(P[i][j]), Pd[i][j], 1e-4 * scale + 1e-12)
                    << "P " << i << " " << j;
            }
        }
    }
}

TEST(EkfPosVelFusion, AnUpdateThatWouldBreakTheCovarianceIsSkippedAndFlagged)
{
    AidedCore f;
    NavEKF3_core &core = *f.c;
    f.diagonal(1.0f, 1.0f);
    auto &P = T::P(core);
    // a quaternion variance far smaller than its covariance with the
    // north velocity allows: K P on its diagonal would exceed P00
    P[0][0] = 1e-6f;
    P[0][4] = P[4][0] = 0.01f;
    const float vn = T::velocity(core).x;
    T::velPosObs(core)[0] = vn + 1.0f;
    T::velPosObs(core)[1] = T::velocity(core).y;
    T::velPosObs(core)[2] = T::velocity(core).z;
    f.fuse(true, false, false);
    EXPECT_TRUE(T::badNVel(core));
    EXPECT_EQ(T::velocity(core).x, vn);
    EXPECT_EQ(P[0][0], 1e-6f);
    EXPECT_EQ(P[4][4], 1.0f);
    // a consistent covariance fuses and clears the flag
    f.diagonal(1.0f, 1.0f);
    f.fuse(true, false, false);
    EXPECT_FALSE(T::badNVel(core));
    EXPECT_LT(T::velocity(core).x, vn + 1.0f);
    EXPECT_GT(T::velocity(core).x, vn);
}

TEST(EkfPosVelFusion, PositionGateGlitchRadiusAndTimeout)
{
    struct Case {
        const char *what;
        float innovN;    // observation - state, north, m
        float posVar;    // P77 = P88, m^2
        bool timedOut;   // position timeout
        int glitchRad;   // EK3_GLITCH_RAD, m
        float expectN;   // north position after, m
        float expectVar; // P77 after, m^2 (< 0: not checked)
    };
    // R = constrain(2 m, 0.5, 100)^2 = 4; gate 5 sigma. For 30 m against
    // P 1 the ratio is 900 / ((5 + 5) 25) = 3.6.
    const Case cases[] = {
        {"inside the gate: fused, K = 1 / 5", 5.0f, 1.0f, false, 25, 1.0f, 0.8f},
        {"outside the gate: not fused", 30.0f, 1.0f, false, 25, 0.0f, 1.0f},
        {"outside the gate, timed out: reset to GPS", 30.0f, 1.0f, true, 25, 30.0f, 156.25f},
        {"inside, P77 + P88 = 800 > 625: reset to GPS", 5.0f, 400.0f, false, 25, 5.0f, 156.25f},
        // soft gate: R x 3.6 = 14.4, K = 1 / 15.4
        {"glitch radius 0: fused with a widened variance", 30.0f, 1.0f, false, 0, 30.0f / 15.4f,
         1.0f - 1.0f / 15.4f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AidedCore f;
        NavEKF3_core &core = *f.c;
        f.ekf._gpsGlitchRadiusMax.set(int8_t(c.glitchRad));
        f.diagonal(0.25f, c.posVar);
        T::position(core) = Vector3<float>(0.0f, 0.0f, 0.0f);
        T::posTimeout(core) = c.timedOut;
        float *obs = T::velPosObs(core);
        obs[3] = c.innovN;
        obs[4] = 0.0f;
        // the GPS sample a reset takes: the same point, at rest
        NavEKF3_core::gps_elements &gps = T::gpsDelayed(core);
        Location loc = T::origin(core);
        loc.offset(c.innovN, 0.0f);
        gps.lat = loc.lat;
        gps.lng = loc.lng;
        gps.vel.zero();
        gps.time_ms = T::delayedImuTime(core);
        gps.corrected = true;
        f.fuse(false, true, false);
        EXPECT_NEAR(T::position(core).x, c.expectN, 0.02f);
        EXPECT_NEAR(T::position(core).y, 0.0f, 0.02f);
        if (c.expectVar >= 0.0f) {
            EXPECT_NEAR(T::P(core)[7][7], c.expectVar, 1e-3f * c.expectVar);
        }
    }
}

TEST(EkfPosVelFusion, APositionResetWithoutAFreshGpsSampleKeepsTheVariances)
{
    AidedCore f;
    NavEKF3_core &core = *f.c;
    f.diagonal(0.25f, 3.0f);
    auto &P = T::P(core);
    P[8][8] = 5.0f;
    P[7][4] = P[4][7] = 0.5f;
    P[8][9] = P[9][8] = 0.25f;
    T::position(core) = Vector3<float>(12.0f, -7.0f, 0.0f);
    // the last sample is a second old
    T::lastTimeGpsReceived(core) = T::imuTime(core) - 1000U;
    T::resetPosition(core);
    EXPECT_EQ(T::position(core).x, 12.0f);
    EXPECT_EQ(T::position(core).y, -7.0f);
    EXPECT_EQ(P[7][7], 3.0f);
    EXPECT_EQ(P[8][8], 5.0f);
    EXPECT_EQ(P[7][4], 0.0f);
    EXPECT_EQ(P[4][7], 0.0f);
    EXPECT_EQ(P[8][9], 0.0f);
    Vector2<float> delta;
    EXPECT_EQ(core.getLastPosNorthEastReset(delta), T::imuTime(core));
    EXPECT_EQ(delta.x, 0.0f);
    EXPECT_EQ(delta.y, 0.0f);
}

TEST(EkfPosVelFusion, GroundEffectIgnoresBaroReadingsUpToTheDeadZoneBelow)
{
    struct Case {
        float innovation; // estimate - observation, m (negative: baro reads high)
        float deadZone;   // EK3_GND_EFF_DZ, m
        float correction;
    };
    const Case cases[] = {
        {-2.0f, 4.0f, 1.5f}, // baro 2 m above: pulled back to -0.5
        {-5.0f, 4.0f, 3.5f}, // beyond the dead zone: at most 4 - 0.5
        {-0.3f, 4.0f, 0.0f}, // inside the -0.5 m floor
        {1.0f, 4.0f, 0.0f},  // baro low: untouched
        {-2.0f, 0.2f, 0.0f}, // a dead zone under 0.5 m: no correction at all
        {-2.0f, 0.5f, 0.0f}, {-2.0f, -1.0f, 0.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.innovation);
        SCOPED_TRACE(c.deadZone);
        EXPECT_FLOAT_EQ(NavEKF3_core::groundEffectCorrection(c.innovation, c.deadZone),
                        c.correction);
    }
}

TEST(EkfPosVelFusion, ANoHeightSourceFusesZeroAndJumpsTheHeightToIt)
{
    StillVehicle f;
    f.sensors.baros[0].altitude_m = 0.0f;
    f.run_s(3.0f);
    NavEKF3_core &core = f.core();
    f.sensors.baros[0].altitude_m = 6.0f;
    f.run_s(20.0f);
    EXPECT_LT(T::position(core).z, -4.0f);
    StillVehicle::set_param("EK3_SRC1_POSZ", 0.0f);
    f.run(2);
    EXPECT_NEAR(T::position(core).z, 0.0f, 0.01f);
    // held there by the zero height, fused every 80 ms
    f.run_s(5.0f);
    EXPECT_NEAR(T::position(core).z, 0.0f, 0.5f);
    EXPECT_GT(T::hgtTestRatio(core), 0.0f);
}

TEST(EkfPosVelFusion, ACompassFusionAtFastImuRatesHoldsTheOtherFusionsOneStep)
{
    struct Case {
        const char *what;
        bool magFused;    // the compass was fused in this step
        float dtImu;      // average IMU interval, s
        bool skippedLast; // the last step was held already
        bool expectHeld;  // this step is held
    };
    const Case cases[] = {
        {"400 Hz after a compass fusion: held", true, 0.0025f, false, true},
        {"held last step: not twice in a row", true, 0.0025f, true, false},
        {"no compass fusion", false, 0.0025f, false, false},
        {"50 Hz: the step has time for both", true, 0.02f, false, false},
        {"just at 5 ms: not held", true, 0.005f, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AidedCore f;
        NavEKF3_core &core = *f.c;
        T::magFused(core) = c.magFused;
        T::dtImuAvg(core) = c.dtImu;
        T::posVelDelayed(core) = c.skippedLast;
        T::bodyVelDelayed(core) = c.skippedLast;
        // a held step leaves the GPS sample flag as it was
        T::gpsSampleDue(core) = true;
        const uint32_t passed = T::lastPosPass(core);
        T::selectVelPos(core);
        T::selectBodyOdom(core);
        EXPECT_EQ(T::posVelDelayed(core), c.expectHeld);
        EXPECT_EQ(T::bodyVelDelayed(core), c.expectHeld);
        if (c.expectHeld) {
            EXPECT_TRUE(T::gpsSampleDue(core));
            EXPECT_EQ(T::lastPosPass(core), passed);
        }
    }
}

TEST(EkfPosVelFusion, TheOriginDatumHeightFollowsTheGpsAgainstTheHeightSource)
{
    using SourceZ = HK_NavEKF_Source::SourceZ;
    struct Case {
        const char *what;
        SourceZ source;
        float gpsHgt_m;      // the delayed GPS height above the origin
        bool accuracyGood;   // GPS accuracy good for flight
        double expectMove_m; // datum height change
        float expectVar;     // datum variance after, m^2
    };
    // The vehicle 10 m above the origin (position down -10, P99 0.5), the
    // GPS height accuracy 2 m, the datum variance 1 m^2, one second since
    // the last step. Barometer: variance 1 + 0.05^2; observation variance
    // 4 + 0.5; innovation 10 - 12 = -2; gain 1.0025 / 5.5025; the datum
    // rises by gain x 2 and its variance falls by the gain's share.
    // Rangefinder at 4 m/s: 1 + (0.25 x 4)^2 = 2, gain 2 / 6.5.
    const Case cases[] = {
        {"barometer: a step towards the GPS", SourceZ::BARO, 12.0f, true, 0.3643798, 0.8198546f},
        {"rangefinder: the variance grows with speed", SourceZ::RANGEFINDER, 12.0f, true, 0.6153846,
         1.3846154f},
        {"beyond the 5-sigma gate: only the variance grows", SourceZ::BARO, 40.0f, true, 0.0,
         1.0025f},
        {"GPS accuracy not good: only the variance grows", SourceZ::BARO, 12.0f, false, 0.0,
         1.0025f},
        {"GPS height source: nothing", SourceZ::GPS, 12.0f, true, 0.0, 1.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AidedCore f;
        NavEKF3_core &core = *f.c;
        f.diagonal(0.25f, 1.0f);
        T::P(core)[9][9] = 0.5f;
        T::position(core) = Vector3<float>(0.0f, 0.0f, -10.0f);
        T::velocity(core) = Vector3<float>(0.0f, 4.0f, 0.0f);
        T::activeHgtSource(core) = c.source;
        T::gpsAccuracyGood(core) = c.accuracyGood;
        T::gpsHgtAcc(core) = 2.0f;
        T::gpsDelayed(core).hgt = c.gpsHgt_m;
        T::originHgtVar(core) = 1.0f;
        T::lastOriginHgtTime(core) = T::delayedImuTime(core) - 1000U;
        const double before = T::originHgt(core);
        T::correctOriginHeight(core);
        EXPECT_NEAR(T::originHgt(core) - before, c.expectMove_m, 1e-5);
        EXPECT_NEAR(T::originHgtVar(core), c.expectVar, 1e-5f);
    }
}
