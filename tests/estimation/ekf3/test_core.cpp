// One EKF core fed through the data access layer: set-up sizes from the
// sensor delays, the step cadence at 400 and 50 Hz, the level and slope
// start, the covariance rules, the output predictor's gains, the forced
// reset with its zeroed history, the rotation order and the GPS intake.
#include "tests/estimation/ekf3/EkfFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using ekf3_test::EkfFixture;
using T = NavEKF3_core_test;

constexpr float G = 9.80665f;
constexpr double DEG = 3.14159265358979 / 180.0;

TEST(EkfCore, BufferLengthsFollowTheLongestSensorDelay)
{
    struct Case {
        float gps_lag_s;
        int hgt_delay_ms;
        uint8_t imu_len, obs_len;
    };
    const Case cases[] = {
        // lag    hgt  history obs     (delay/12 + 1, min((d + d/2)/50 + 1, history))
        {0.12f, 60, 11, 4}, // 120 ms: 180/50 + 1 = 4
        {0.22f, 60, 19, 7}, // 220 ms: 330/50 + 1 = 7
        {0.50f, 60, 21, 8}, // lag capped at 250 ms: 375/50 + 1 = 8
        {0.01f, 60, 6, 2},  // compass delay 60 ms rules: 90/50 + 1 = 2
        {0.01f, 100, 9, 4}, // 150/50 + 1 = 4
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gps_lag_s);
        EkfFixture f(50, c.gps_lag_s);
        f.ekf._hgtDelay_ms.set(int16_t(c.hgt_delay_ms));
        f.step(2);
        ASSERT_NE(f.ekf.core(0), nullptr);
        EXPECT_EQ(f.core().imuBufferLength(), c.imu_len);
        EXPECT_EQ(f.core().obsBufferLength(), c.obs_len);
    }
}

TEST(EkfCore, OneCorePerMaskBitLimitedToThePresentImus)
{
    struct Case {
        int mask;
        uint8_t imus;
        uint8_t cores;
        int8_t primary_imu;
    };
    const Case cases[] = {
        {3, 2, 2, 0},
        {2, 2, 1, 1}, // core 0 bound to IMU 1
        {3, 1, 1, 0}, // the second IMU is not there
        {2, 1, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mask);
        EkfFixture f(50, 0.12f, c.imus);
        f.ekf._imu_mask.set(int8_t(c.mask));
        f.step(2);
        EXPECT_EQ(f.ekf.activeCores(), c.cores);
        if (c.cores > 0) {
            EXPECT_EQ(f.core().getIMUIndex(), uint8_t(c.primary_imu));
        }
        EXPECT_EQ(f.ekf.getPrimaryCoreIMUIndex(), c.primary_imu);
    }
}

TEST(EkfCore, StepCadenceAt400And50Hz)
{
    struct Case {
        uint16_t rate_hz;
        bool permit;
        unsigned samples_per_step;
        float avg_step_s;
    };
    const Case cases[] = {
        {400, true, 5, 0.0125f},  // 0.0125 >= 0.012 - 0.00125
        {400, false, 10, 0.025f}, // withheld: forced at 0.024 s
        {50, true, 1, 0.02f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rate_hz * 10 + c.permit);
        EkfFixture f(c.rate_hz);
        f.step(2);
        NavEKF3_core &core = f.core();
        T::permitPredict(core, c.permit);
        unsigned samples = 0, steps = 0, first_gap = 0, last = 0;
        for (unsigned i = 0; i < 3000; i++) {
            hal_test::set_time_us(hal_test::now_us() + uint64_t(1.0e6f / float(c.rate_hz)));
            f.sensors.sample(f.dt_s());
            f.sensors.set.last_update_us = uint32_t(hal_test::now_us());
            HK::dal().start_frame(HK_DAL::FrameType::UpdateFilterEKF3);
            T::readIMUData(core);
            samples++;
            if (T::runUpdates(core)) {
                steps++;
                if (steps == 2) {
                    first_gap = samples - last;
                }
                last = samples;
            }
        }
        EXPECT_EQ(first_gap, c.samples_per_step);
        EXPECT_NEAR(float(samples) / float(steps), float(c.samples_per_step), 0.05f);
        EXPECT_NEAR(T::dtEkfAvg(core), c.avg_step_s, 2e-4f);
    }
}

// Standing still at the given accelerometer reading until the core starts.
struct StartCase {
    const char *what;
    Vector3<float> accel;
    double roll_deg, pitch_deg;
};

TEST(EkfCore, TiltStartsFromGravityOnLevelGroundAndOnASlope)
{
    const double s10 = std::sin(10.0 * DEG), c10 = std::cos(10.0 * DEG);
    const StartCase cases[] = {
        {"level", {0.0f, 0.0f, -G}, 0.0, 0.0},
        {"10 deg nose up", {float(double(G) * s10), 0.0f, float(-double(G) * c10)}, 0.0, 10.0},
        {"10 deg right roll", {0.0f, float(-double(G) * s10), float(-double(G) * c10)}, 10.0, 0.0},
    };
    for (const StartCase &c : cases) {
        SCOPED_TRACE(c.what);
        EkfFixture f;
        f.sensors.imu[0].accel_m_s2 = c.accel;
        f.step_s(3.0f);
        ASSERT_TRUE(f.core().statesInitialised());
        EXPECT_EQ(ekf3_test::count_texts("EKF3 IMU0 initialised"), 1u);
        Vector3<float> e;
        f.core().getEulerAngles(e);
        EXPECT_NEAR(e.x, c.roll_deg * DEG, 0.1 * DEG);
        EXPECT_NEAR(e.y, c.pitch_deg * DEG, 0.1 * DEG);
        EXPECT_NEAR(e.z, 0.0, 0.1 * DEG);
    }
}

TEST(EkfCore, InitialisesOneSecondAfterTheFirstCallAndReportsOnceTheHistoryFilled)
{
    EkfFixture f;
    f.step(1);
    ASSERT_NE(f.ekf.core(0), nullptr);
    f.step(49); // 0.98 s after the first bootstrap call
    EXPECT_EQ(ekf3_test::count_texts("EKF3 IMU0 initialised"), 0u);
    EXPECT_FALSE(f.core().statesInitialised());
    f.step(1);
    EXPECT_TRUE(f.core().statesInitialised());
    EXPECT_FALSE(f.started);
    // Before the filter runs no prediction is permitted, so a record is
    // pushed every 0.024 s (two samples); the 11-record history is filled
    // by its tenth push.
    f.step(19);
    EXPECT_FALSE(f.started);
    f.step(1);
    EXPECT_TRUE(f.started);
}

TEST(EkfCore, ForcedResetOfAStationaryCoreDoesNotIntegrateAZeroedHistory)
{
    EkfFixture f;
    f.step_s(3.0f);
    ASSERT_TRUE(f.started);
    NavEKF3_core &core = f.core();
    // as if the status word had been good until now, and the core then
    // turned unhealthy (status word 0)
    T::lastFilterOk(core) = HK::dal().millis();
    T::badXMag(core) = true;
    f.step_s(5.5f);
    EXPECT_EQ(ekf3_test::count_texts("EKF3 IMU0 forced reset"), 1u);
    for (unsigned i = 0; i < 100; i++) {
        f.step(1);
        Vector3<float> vel;
        float posD = 0.0f;
        f.ekf.getVelNED(vel);
        (void)f.ekf.getPosD(posD);
        ASSERT_LT(std::fabs(vel.z), 0.05f) << i;
        ASSERT_LT(std::fabs(posD), 0.1f) << i;
        ASSERT_LT(std::fabs(T::velocity(core).z), 0.05f) << i;
        ASSERT_LT(std::fabs(T::position(core).z), 0.1f) << i;
    }
}

TEST(EkfCore, ZeroStatusWhileArmedNeverForcesAReset)
{
    EkfFixture f;
    f.step_s(3.0f);
    ASSERT_TRUE(f.started);
    // not armed without a vehicle source: the fixture arms through the
    // data access layer's vehicle state instead
    struct Armed : HK_DAL::Sources {
        void vehicle_state(HK_DAL::VehicleState &s) const override { s.armed = true; }
        void set_takeoff_expected() override {}
    } armed;
    HK::dal().set_sources(&armed);
    T::lastFilterOk(f.core()) = HK::dal().millis();
    f.step_s(8.0f);
    HK::dal().set_sources(nullptr);
    EXPECT_EQ(ekf3_test::count_texts("EKF3 IMU0 forced reset"), 0u);
}

TEST(EkfCore, RotationOrderAvoidsTheSingularAxisWhateverTheYaw)
{
    struct Case {
        double roll_deg, pitch_deg, yaw_deg;
        NavEKF3_core::rotationOrder expected;
    };
    using O = NavEKF3_core::rotationOrder;
    const Case cases[] = {
        {0, 80, 90, O::TAIT_BRYAN_312}, // pitched up: 321 would be near its singularity
        {0, 80, 0, O::TAIT_BRYAN_312},  {80, 0, 90, O::TAIT_BRYAN_321}, // rolled: 312 would be
        {0, 0, 0, O::TAIT_BRYAN_312},                                   // equal: 312
        {10, 0, 45, O::TAIT_BRYAN_321},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.yaw_deg + 1000.0 * c.pitch_deg);
        // NED-to-body rotation from a double-precision 3-2-1 sequence
        const double r = c.roll_deg * DEG, p = c.pitch_deg * DEG, y = c.yaw_deg * DEG;
        // the body X and Y axes' down components: -sin(p) and sin(r) cos(p)
        const double x_down = -std::sin(p), y_down = std::sin(r) * std::cos(p);
        (void)y;
        Matrix3<float> Tbn;
        Tbn.from_euler(float(r), float(p), float(y));
        const Matrix3<float> Tnb = Tbn.transposed();
        EXPECT_NEAR(Tnb.a.z, x_down, 1e-6);
        EXPECT_NEAR(Tnb.b.z, y_down, 1e-6);
        EXPECT_EQ(NavEKF3_core::bestRotationOrder(Tnb), c.expected);
    }
}

TEST(EkfCore, CovarianceRules)
{
    EkfFixture f;
    f.step_s(3.0f);
    ASSERT_TRUE(f.started);
    NavEKF3_core &core = f.core();
    // the bias states are learned from the tilt alignment on
    T::tiltAligned(core) = true;
    f.step(2);
    auto &P = T::P(core);
    T::dtEkfAvg(core) = 0.012f;

    // P77 + P88 above 1e4 freezes rows and columns 7 and 8
    P[7][7] = P[8][8] = 6000.0f;
    P[4][7] = P[7][4] = 3.0f;
    T::covariancePrediction(core);
    EXPECT_EQ(P[7][7], 6000.0f);
    EXPECT_EQ(P[8][8], 6000.0f);
    EXPECT_EQ(P[4][7], 3.0f);
    EXPECT_EQ(P[7][4], 3.0f);
    // below the threshold it grows by the velocity variance
    P[7][7] = P[8][8] = 1.0f;
    P[4][7] = P[7][4] = 0.0f;
    T::covariancePrediction(core);
    EXPECT_GT(P[7][7], 1.0f);

    // the reset accel-bias variance: (0.2 x 1 x 0.012)^2
    P[13][13] = 1e-12f;
    T::constrainVariances(core);
    for (int i = 13; i <= 15; i++) {
        EXPECT_NEAR(P[i][i], 5.76e-6f, 1e-11f);
    }
    EXPECT_EQ(T::states(core)[13], 0.0f);
}

TEST(EkfCore, VerticalVelocityVarianceResetsOnTheSixthConsecutiveClip)
{
    EkfFixture f;
    f.step_s(3.0f);
    NavEKF3_core &core = f.core();
    auto &P = T::P(core);
    T::clipCounter(core) = 0;
    // each step: clip (+83), then the step's decrement (-1)
    const uint32_t expected_counter[] = {82, 164, 246, 328, 410, 0};
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        P[6][6] = 1e-9f;
        P[6][4] = P[4][6] = 1e-5f;
        T::constrainVariances(core);
        if (T::clipCounter(core) > 0) {
            T::clipCounter(core)--;
        }
        EXPECT_EQ(T::clipCounter(core), expected_counter[i]);
        if (i < 5) {
            EXPECT_EQ(P[6][6], 1e-4f);
            EXPECT_EQ(P[6][4], 1e-5f);
        } else {
            EXPECT_NEAR(P[6][6], 0.49f, 1e-6f); // EK3_VELD_M_NSE 0.7 squared
            EXPECT_EQ(P[6][4], 0.0f);
            EXPECT_EQ(P[4][6], 0.0f);
        }
    }
}

TEST(EkfCore, TiltErrorVarianceOfAnIdentityQuaternion)
{
    struct Case {
        float p00, p11, p22, p33;
        float expected;
    };
    const Case cases[] = {
        {0.0f, 0.01f, 0.01f, 0.0f, 0.08f},    // 4 P11 + 4 P22
        {0.5f, 0.0f, 0.0f, 0.5f, 0.0f},       // scalar and yaw parts tilt nothing
        {0.0f, 0.1f, 0.1f, 0.0f, 0.2741557f}, // held at (30 deg)^2
    };
    EkfFixture f;
    f.step_s(3.0f);
    NavEKF3_core &core = f.core();
    for (const Case &c : cases) {
        T::quat(core) = QuaternionT<float>();
        auto &P = T::P(core);
        P[0][0] = c.p00;
        P[1][1] = c.p11;
        P[2][2] = c.p22;
        P[3][3] = c.p33;
        T::calcTiltErrorVariance(core);
        EXPECT_NEAR(core.getTiltErrorVariance(), c.expected, 1e-6f);
    }
}

TEST(EkfCore, OutputTrackingGainAndVerticalFilterFrequency)
{
    struct GainCase {
        float step_s;
        int8_t tau_cs;
        float gain;
    };
    const GainCase gains[] = {
        {0.012f, 25, 0.048f}, // tau 0.25 s
        {0.012f, 5, 0.12f},   // raised to 0.1 s
        {0.012f, 80, 0.024f}, // limited to 0.5 s
        {0.4f, 25, 1.0f},     // never more than one step's worth
    };
    for (const GainCase &c : gains) {
        EXPECT_NEAR(NavEKF3_core::outputTrackingGain(c.step_s, c.tau_cs), c.gain, 1e-6f);
    }
    const struct {
        float hz, omega;
    } omegas[] = {{2.0f, 12.566371f}, {0.01f, 0.6283185f}, {100.0f, 188.49556f}};
    for (const auto &c : omegas) {
        EXPECT_NEAR(NavEKF3_core::verticalFilterOmega(c.hz), c.omega, 1e-4f);
    }
}

TEST(EkfCore, OutputsTrackTheFilterAndAnImuAtTheCentreAddsNoOffset)
{
    EkfFixture f;
    f.step_s(12.0f); // the average step settles at 0.02 s
    NavEKF3_core &core = f.core();
    ASSERT_NEAR(core.dtEkfAvg(), 0.02f, 1e-4f);
    // A 1 m step of the filter's north position is taken up by the outputs
    // over about tau (0.25 s), not at once. Expected values from the
    // tracking loop run on its own: per 0.02 s step, with g = 0.02 / 0.25,
    // I += e; out += g e + 0.1 g^2 I.
    T::position(core).x += 1.0f;
    f.step(1);
    EXPECT_NEAR(T::outputPosition(core).x, 0.08064f, 0.002f);
    f.step_s(1.0f - 0.02f);
    EXPECT_NEAR(T::outputPosition(core).x, 1.063f, 0.01f); // the integral overshoots
    f.step_s(9.0f);
    EXPECT_NEAR(T::outputPosition(core).x, T::position(core).x, 0.005f);
    Vector3<float> vel;
    core.getVelNED(vel);
    EXPECT_EQ(vel.x, T::outputVelocity(core).x);
    EXPECT_EQ(vel.z, T::outputVelocity(core).z);
}

TEST(EkfCore, PosDIsOnTheCommonOriginsDatum)
{
    EkfFixture f;
    f.step_s(3.0f);
    NavEKF3_core &core = f.core();
    T::validOrigin(core) = true;
    T::origin(core) = Location(-353632620, 1491652370, 58400, Location::AltFrame::ABSOLUTE);
    T::gpsRefHgt(core) = 579.0; // this core's datum: 5 m below the common one
    f.ekf.common_origin_valid = true;
    f.ekf.common_EKF_origin = Location(-353632620, 1491652370, 58400, Location::AltFrame::ABSOLUTE);
    T::outputPosition(core).z = -2.0f;
    float posD = 0.0f;
    (void)core.getPosD(posD);
    EXPECT_NEAR(posD, -2.0f + 5.0f, 1e-4f);
}

TEST(EkfCore, GpsIntakeEnvelopesScalerAndTimeStamp)
{
    struct Case {
        bool speed_accuracy;
        float reported;
        uint8_t sats;
        float lag_s;
        float envelope;
    };
    const Case cases[] = {
        {false, 0.0f, 10, 0.12f, 0.0f},                                 // not reported: exactly 0
        {true, 0.1f, 10, 0.12f, 0.5f},                                  // floor EK3_VELNE_M_NSE
        {true, 2.0f, 4, 0.12f, 2.0f},   {true, 80.0f, 5, 0.12f, 50.0f}, // at most 50
        {true, 1.0f, 8, 5.0f, 1.0f}, // a lag longer than the history
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reported);
        EkfFixture f;
        f.step_s(3.0f);
        NavEKF3_core &core = f.core();
        HK_AHRS_Sensors::Gps &g = f.sensors.gps_fix[0];
        g.status = 3;
        g.num_sats = c.sats;
        g.speed_accuracy_ok = c.speed_accuracy;
        g.speed_accuracy_m_s = c.reported;
        g.lag_s = c.lag_s;
        g.last_message_ms = HK_HAL::millis() + 20;
        f.step(1);
        T::readGpsData(core);
        EXPECT_NEAR(T::gpsSpdAccuracy(core), c.envelope, 1e-6f);
        // no absolute aiding yet: the receiver counts least
        EXPECT_EQ(T::gpsNoiseScaler(core), 2.0f);
        EXPECT_GE(T::gpsTime(core), T::delayedImuTime(core));
        EXPECT_LE(T::gpsTime(core), T::newestImuTime(core) + 20u);
    }
}

TEST(EkfCore, GpsBelowA3dFixIsWaitingForAFix)
{
    EkfFixture f;
    f.step_s(3.0f);
    f.sensors.gps_fix[0].status = 2;
    f.sensors.gps_fix[0].last_message_ms = HK_HAL::millis() + 100;
    f.step(1);
    T::readGpsData(f.core());
    EXPECT_STREQ(f.core().prearm_failure_reason(), "Waiting for 3D fix");
}

TEST(EkfCore, ACompassOffsetChangeZeroesTheLearnedBodyField)
{
    EkfFixture f;
    f.sensors.cset.available = f.sensors.cset.enabled = true;
    f.sensors.cset.count = 1;
    f.sensors.compasses[0].healthy = f.sensors.compasses[0].use_for_yaw = true;
    f.sensors.compasses[0].field_mgauss = Vector3<float>(200.0f, 0.0f, 400.0f);
    f.sensors.compasses[0].last_update_us = 1000000;
    f.step_s(3.0f);
    NavEKF3_core &core = f.core();
    struct Case {
        float offset_x;
        bool zeroed;
    };
    const Case cases[] = {{10.0f, true}, {10.0f, false}, {-5.0f, true}};
    uint32_t t_us = 2000000;
    for (const Case &c : cases) {
        T::bodyField(core) = Vector3<float>(0.1f, 0.1f, 0.1f);
        f.sensors.compasses[0].offsets_mgauss.x = c.offset_x;
        t_us += 1000000;
        f.sensors.compasses[0].last_update_us = t_us;
        f.step(1);
        T::readMagData(core);
        EXPECT_EQ(T::bodyField(core).x == 0.0f, c.zeroed);
    }
}

TEST(EkfCore, AnUnhealthyCompassIsSwitchedForTheNextHealthyOneAfterTenSeconds)
{
    struct Case {
        uint8_t count;
        bool second_usable;
        bool switches;
    };
    const Case cases[] = {
        {2, true, true},
        {2, false, false}, // the other one may not give yaw
        {1, false, false}, // a single compass never switches
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count * 10 + c.second_usable);
        EkfFixture f;
        f.sensors.cset.available = f.sensors.cset.enabled = true;
        f.sensors.cset.count = c.count;
        for (uint8_t i = 0; i < c.count; i++) {
            f.sensors.compasses[i].healthy = true;
            f.sensors.compasses[i].use_for_yaw = i == 0 || c.second_usable;
            f.sensors.compasses[i].field_mgauss = Vector3<float>(200.0f, 0.0f, 400.0f);
        }
        f.step_s(3.0f);
        NavEKF3_core &core = f.core();
        // a good sample, read: the last good read is now
        f.sensors.compasses[0].last_update_us = uint32_t(hal_test::now_us());
        f.step(1);
        T::readMagData(core);
        f.sensors.compasses[0].healthy = false;
        f.step_s(9.9f);
        T::readMagData(core);
        EXPECT_EQ(ekf3_test::count_texts("EKF3 IMU0 switching to compass 1"), 0u);
        f.step_s(0.2f);
        T::readMagData(core);
        T::readMagData(core); // switched once only
        EXPECT_EQ(ekf3_test::count_texts("EKF3 IMU0 switching to compass 1"), c.switches ? 1u : 0u);
    }
}

} // namespace
