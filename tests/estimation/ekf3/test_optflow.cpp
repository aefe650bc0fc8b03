// Optical-flow fusion and the terrain estimate of one EKF core through the
// fake DAL: the generated flow and terrain Jacobians against
// double-precision central differences; the flow observation (height
// override, sensor offset, tilt and rate limits, the zero rates of a
// vehicle that has not taken off); the terrain filter's range and flow
// updates against a scalar Kalman update in double; the automatic
// rangefinder height switching; and a vehicle without GPS that starts
// relative aiding on flow and follows a drive with it.
#include "estimation/ekf3/NavEKF3_ObsModels.hpp"
#include "sensors/opticalflow/HK_OpticalFlow.hpp"
#include "tests/estimation/ekf3/StillVehicle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

// Static access to the core's members for the tests below. Most getters return a reference, so a
// test can write the state it needs just before a step and read it back after; innov, ratio and
// inhibitTerrain only read results.
class NavEKF3_flow_test {
public:
    using of_elements = NavEKF3_core::of_elements;
    // Sets the noise variance, 0.25 squared or 0.0625 (rad/s)^2, before every call, so the result
    // does not depend on what an earlier step left in R_LOS. With really false the prediction and
    // innovation are still computed, but nothing is fused.
    static void fuse(NavEKF3_core &c, const of_elements &of, bool really)
    {
        c.R_LOS = 0.25f * 0.25f; // EK3_FLOW_M_NSE
        c.FuseOptFlow(of, really);
    }
    // Both due flags are written on every call, so a test picks a range update, a flow update or
    // neither, and no flag left from an earlier loop can add a second one. The range is stored
    // even when it is not due.
    static void terrainStep(NavEKF3_core &c, const of_elements &of, bool flowDue, bool rangeDue,
                            float range_m)
    {
        c.ofDataToFuse = flowDue;
        c.rangeDataToFuse = rangeDue;
        c.rangeDataDelayed.rng = range_m;
        c.EstimateTerrainOffset(of);
    }
    static void selectFlow(NavEKF3_core &c) { c.SelectFlowFusion(); }
    static void pushFlow(NavEKF3_core &c, const of_elements &of) { c.storedOF.push(of); }
    static bool flowBuffer(NavEKF3_core &c) { return c.storedOF.is_allocated(); }
    static HK_NavEKF_Source::SourceZ rngSwitch(NavEKF3_core &c, HK_NavEKF_Source::SourceZ posz)
    {
        return c.rangefinderHeightSwitch(posz);
    }
    static float &Popt(NavEKF3_core &c) { return c.Popt; }
    // velocity variances v^2 with no covariance to other states
    static void setVelocityVariance(NavEKF3_core &c, float v2)
    {
        // States 4 to 6 are the NED velocity. The inner loop clears the whole row and column, the
        // diagonal included, so the variance has to be written after it; the two-sided assignment
        // keeps P symmetric.
        for (uint8_t i = 4; i <= 6; i++) {
            for (uint8_t j = 0; j < NavEKF3_core::NUM_STATES; j++) {
                c.P[i][j] = c.P[j][i] = 0.0f;
            }
            c.P[i][i] = v2;
        }
    }
    static float &terrain(NavEKF3_core &c) { return c.terrainState; }
    static uint32_t &terrainValidTime(NavEKF3_core &c) { return c.gndHgtValidTime_ms; }
    static uint32_t &lastTerrainStep(NavEKF3_core &c) { return c.timeAtLastAuxEKF_ms; }
    static Vector2<float> &terrainPosNE(NavEKF3_core &c) { return c.terrainPosNE; }
    static bool &gpsStored(NavEKF3_core &c) { return c.gpsDataToFuse; }
    static bool inhibitTerrain(NavEKF3_core &c) { return c.inhibitGndState; }
    static uint32_t &lastFlowFuse(NavEKF3_core &c) { return c.prevFlowFuseTime_ms; }
    static Vector2<float> innov(NavEKF3_core &c) { return c.innovOptFlow; }
    static const float *ratio(NavEKF3_core &c) { return c.flowTestRatio; }
    static uint32_t &status(NavEKF3_core &c) { return c.filterStatus; }
    static uint32_t now(NavEKF3_core &c) { return c.imuSampleTime_ms; }
    static bool &takeOff(NavEKF3_core &c) { return c.takeOffDetected; }
    static void setTilt(NavEKF3_core &c, float roll, float pitch, float yaw)
    {
        // The attitude is held twice, as the quaternion and as the NED-to-body matrix prevTnb.
        // Both are set here, since changing one alone would leave the code that reads the other at
        // the old tilt.
        c.stateStruct.quat.from_euler(roll, pitch, yaw);
        c.stateStruct.quat.inverse().rotation_matrix(c.prevTnb);
    }
    static void flowDelayedTime(NavEKF3_core &c, of_elements &of)
    {
        // Flow is fused at the delayed time horizon, not at the current time. Stamping the sample
        // with the delayed IMU time makes it due in the next selectFlow call, without running the
        // filter forward.
        of.time_ms = c.imuDataDelayed.time_ms;
    }
    static void detectTakeoff(NavEKF3_core &c) { c.detectOptFlowTakeoff(); }
    static void detectFlight(NavEKF3_core &c) { c.detectFlight(); }
    static uint32_t &armedAt(NavEKF3_core &c) { return c.timeAtArming_ms; }
    static Vector3<float> &gyroBias(NavEKF3_core &c) { return c.stateStruct.gyro_bias; }
    static float &newestRange(NavEKF3_core &c) { return c.rangeDataNew.rng; }
    static float &takeoffRange(NavEKF3_core &c) { return c.rngAtStartOfFlight; }
    static float &auxRngRatio(NavEKF3_core &c) { return c.auxRngTestRatio; }
    static bool &flowValid(NavEKF3_core &c) { return c.flowDataValid; }
};

namespace {

using ekf3_test::StillVehicle;
using F = NavEKF3_flow_test;
using T = NavEKF3_core_test;
using SourceZ = HK_NavEKF_Source::SourceZ;

constexpr double PI = 3.14159265358979323846;
constexpr float DEG = float(PI / 180.0);

// Tnb(q) v in double, with q used as given.
void body_velocity(const double q[4], const double v[3], double out[3])
{
    // The quaternion is deliberately not normalised here: the central differences move one
    // component at a time off unit length, and a normalisation would change the derivative being
    // compared.
    const double q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
    const double Tbn[3][3] = {
        {q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3, 2 * (q1 * q2 - q0 * q3), 2 * (q1 * q3 + q0 * q2)},
        {2 * (q1 * q2 + q0 * q3), q0 * q0 - q1 * q1 + q2 * q2 - q3 * q3, 2 * (q2 * q3 - q0 * q1)},
        {2 * (q1 * q3 - q0 * q2), 2 * (q2 * q3 + q0 * q1), q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3},
    };
    for (int i = 0; i < 3; i++) {
        // The row index runs over the sum, so this multiplies by the transpose of Tbn and turns
        // NED into body axes.
        out[i] = Tbn[0][i] * v[0] + Tbn[1][i] * v[1] + Tbn[2][i] * v[2];
    }
}

// The flow rates a downward sensor sees: X = vb_y / range, Y = -vb_x /
// range.
void flow_rates(const double q[4], const double v[3], double range, double out[2])
{
    // Level and heading north at 2 m/s with a range of 1 m, vb is (2, 0, 0) and the rates are (0,
    // -2): forward motion shows as a negative Y rate, motion to the right as a positive X rate.
    double vb[3];
    body_velocity(q, v, vb);
    out[0] = vb[1] / range;
    out[1] = -vb[0] / range;
}

// Draws a unit quaternion of any attitude, upside down included, and a velocity of up to 10 m/s on
// each axis.
void random_state(std::mt19937 &rng, double q[4], double v[3])
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    double n = 0.0;
    for (int k = 0; k < 4; k++) {
        q[k] = u(rng);
        n += q[k] * q[k];
    }
    for (int k = 0; k < 4; k++) {
        // Rounding to float and back gives the double reference exactly the numbers the float
        // function will receive, so the comparison measures the Jacobian and not a difference in
        // its inputs.
        q[k] = float(q[k] / std::sqrt(n));
    }
    for (int k = 0; k < 3; k++) {
        v[k] = float(10.0 * u(rng));
    }
}

TEST(EkfOptFlow, FlowJacobianMatchesACentralDifference)
{
    std::mt19937 rng(1646);
    std::uniform_real_distribution<double> urange(0.1, 20.0);
    for (int trial = 0; trial < 200; trial++) {
        SCOPED_TRACE(trial);
        double x[7];
        // x holds the quaternion in 0 to 3 and the velocity in 4 to 6, the same order as the seven
        // columns of H, so one index k serves for both the step and the column.
        random_state(rng, x, x + 4);
        const double range = float(urange(rng));
        const float qf[4] = {float(x[0]), float(x[1]), float(x[2]), float(x[3])};
        const float vf[3] = {float(x[4]), float(x[5]), float(x[6])};
        float H[2][7];
        ekf3_observation::flow_jacobian(qf, vf, float(1.0 / range), H);
        double ref[2][7];
        double largest = 0.0;
        for (int k = 0; k < 7; k++) {
            // In double, a step of 1e-6 leaves a truncation error of the order of h squared and a
            // rounding error near 1e-10 of the rate, both far below the 1e-4 tolerance. In float
            // such a step would be lost in rounding.
            const double h = 1e-6;
            double xp[7], xm[7];
            std::copy(x, x + 7, xp);
            std::copy(x, x + 7, xm);
            xp[k] += h;
            xm[k] -= h;
            double fp[2], fm[2];
            flow_rates(xp, xp + 4, range, fp);
            flow_rates(xm, xm + 4, range, fm);
            for (int a = 0; a < 2; a++) {
                ref[a][k] = (fp[a] - fm[a]) / (2.0 * h);
                largest = std::max(largest, std::fabs(ref[a][k]));
            }
        }
        for (int a = 0; a < 2; a++) {
            for (int k = 0; k < 7; k++) {
                // The tolerance scales with the largest element of both rows. An element that
                // nearly cancels to zero carries the rounding error of its larger terms and could
                // not meet a bound relative to its own size.
                EXPECT_NEAR(double(H[a][k]), ref[a][k], 1e-4 * largest) << a << " " << k;
            }
        }
    }
}

TEST(EkfOptFlow, TerrainJacobianMatchesACentralDifference)
{
    // rate = flow_rates with the range (terrain - pd) / Tbn[2][2],
    // differentiated by the terrain height
    std::mt19937 rng(1639);
    std::uniform_real_distribution<double> uh(0.2, 30.0);
    for (int trial = 0; trial < 200; trial++) {
        SCOPED_TRACE(trial);
        double q[4], v[3];
        random_state(rng, q, v);
        const double pd = -5.0;
        const double terrain = pd + double(float(uh(rng)));
        // This is Tbn[2][2], the cosine of the tilt. Dividing the height by it gives the range
        // along the sensor axis: 1 m of height at 60 degrees of tilt is a range of 2 m.
        const double c22 = q[0] * q[0] - q[1] * q[1] - q[2] * q[2] + q[3] * q[3];
        auto rates = [&](double t, double out[2]) { flow_rates(q, v, (t - pd) / c22, out); };
        // The step grows with the height above the terrain, so its relative size is the same at
        // 0.2 m as at 30 m and it can never carry the terrain past the vehicle.
        const double h = 1e-6 * (terrain - pd);
        double fp[2], fm[2];
        rates(terrain + h, fp);
        rates(terrain - h, fm);
        const float qf[4] = {float(q[0]), float(q[1]), float(q[2]), float(q[3])};
        const float vf[3] = {float(v[0]), float(v[1]), float(v[2])};
        float H[2];
        // With the range written out, a rate is vb * c22 / (terrain - pd), whose derivative by the
        // terrain is the negative of vb * c22 / (terrain - pd)^2. That is why the function takes
        // the inverse of the squared height and not the inverse range.
        ekf3_observation::terrain_flow_jacobian(qf, vf,
                                                float(1.0 / ((terrain - pd) * (terrain - pd))), H);
        for (int a = 0; a < 2; a++) {
            const double ref = (fp[a] - fm[a]) / (2.0 * h);
            // The floor of 1e-3 keeps the tolerance at 1e-7 or more, so a derivative that happens
            // to be close to zero is not held to an impossibly small error.
            EXPECT_NEAR(double(H[a]), ref, 1e-4 * std::max(std::fabs(ref), 1e-3)) << a;
        }
    }
}

// A ground vehicle (or, with ground false, one that may take off).
struct VehicleClass : HK_DAL::Sources {
    bool ground = true;
    bool armed = false;
    // The fields are copied out at each call, so a test can change armed between loops and the
    // filter sees the change the next time it asks. Everything else is reset to its default.
    void vehicle_state(HK_DAL::VehicleState &s) const override
    {
        s = HK_DAL::VehicleState();
        s.vehicle_class = ground ? 1 : 0;
        s.armed = armed;
    }
    void set_takeoff_expected() override {}
};

// A still vehicle with GPS whose core has started; tests then set its
// states and call the flow steps directly.
struct FlowCore : StillVehicle {
    VehicleClass cls;
    explicit FlowCore(bool ground = true)
    {
        cls.ground = ground;
        // The sources go in before the run, so the core goes through its start-up with the chosen
        // vehicle class. The access layer is handed a pointer to a member of this fixture.
        HK::dal().set_sources(&cls);
        StillVehicle::set_param("EK3_SRC1_VELXY", 5.0f);
        run_s(3.0f);
    }
    // The destructor body runs before cls is destroyed, so the global access layer lets go of the
    // pointer while it is still valid and the next test does not inherit it.
    ~FlowCore() { HK::dal().set_sources(nullptr); }
    NavEKF3_core &c() { return core(); }
    // level at yaw 0 moving at v (NED), terrain h below the vehicle
    void set_motion(const Vector3<float> &v, float h)
    {
        // This also levels the vehicle, so a test that wants a tilt calls setTilt afterwards. Down
        // is positive: the vehicle sits at -2, and h of 1 m puts the terrain at -1.
        F::setTilt(c(), 0.0f, 0.0f, 0.0f);
        T::velocity(c()) = v;
        T::position(c()) = Vector3<float>(0.0f, 0.0f, -2.0f);
        F::terrain(c()) = -2.0f + h;
    }
};

// The raw and the compensated rates are equal, which describes a sensor without body rotation. A
// test that needs them to differ overwrites flowRadXY afterwards.
F::of_elements flow_sample(float compX, float compY)
{
    F::of_elements of{};
    of.flowRadXY = Vector2<float>(compX, compY);
    of.flowRadXYcomp = Vector2<float>(compX, compY);
    return of;
}

TEST(EkfOptFlow, ThePredictedRatesFollowTheRangeTheSampleAndTheTiltGive)
{
    // the predicted rates the fusion keeps for the calibration, from the
    // body velocity over the range along the sensor axis
    struct Case {
        const char *what;
        Vector3<float> vel; // NED
        float hagl, roll, pitch, override_m;
        Vector3<float> offset; // sensor from the IMU, body
        float predX, predY;
    };
    // Rolled 20 degrees, 1 m/s to the right gives cos 20 along body y over a range of 1 / cos 20,
    // so the rate is cos 20 squared, about 0.883. In the offset row the sensor is 1 - 0.2 = 0.8 m
    // up, hence -1 / 0.8 = -1.25.
    const float c20 = std::cos(20.0f * DEG), s20 = std::sin(20.0f * DEG);
    const Case cases[] = {
        {"forward at 2 m/s, 1 m up", {2, 0, 0}, 1.0f, 0, 0, 0, {}, 0.0f, -2.0f},
        {"right at 1 m/s, 0.5 m up", {0, 1, 0}, 0.5f, 0, 0, 0, {}, 2.0f, 0.0f},
        {"a 0.1 m override replaces 3 m", {1, 0, 0}, 3.0f, 0, 0, 0.1f, {}, 0.0f, -10.0f},
        {"a sensor 0.2 m below the IMU", {1, 0, 0}, 1.0f, 0, 0, 0, {0, 0, 0.2f}, 0.0f, -1.25f},
        // rolled 20 deg: the range along the axis is h / cos; the body
        // velocity of (0, 1, 0) NED is (0, cos, -sin)
        {"rolled 20 deg", {0, 1, 0}, 1.0f, 20.0f * DEG, 0, 0, {}, c20 * c20, 0.0f},
        {"pitched 20 deg", {1, 0, 0}, 1.0f, 0, 20.0f * DEG, 0, {}, 0.0f, -c20 * c20},
    };
    (void)s20;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        FlowCore f;
        f.set_motion(k.vel, k.hagl);
        F::setTilt(f.c(), k.roll, k.pitch, 0.0f);
        F::of_elements of = flow_sample(0.0f, 0.0f);
        of.heightOverride = k.override_m;
        of.body_offset = k.offset;
        // Fusing is off, so the states set above are not corrected and the kept prediction belongs
        // to exactly this motion.
        F::fuse(f.c(), of, false);
        uint32_t t = 0;
        Vector2<float> raw, body, pred;
        ASSERT_TRUE(f.c().getOptFlowSample(t, raw, body, pred));
        EXPECT_NEAR(pred.x, k.predX, 1e-4f);
        EXPECT_NEAR(pred.y, k.predY, 1e-4f);
        // innovation = predicted - measured (zero here)
        EXPECT_NEAR(F::innov(f.c()).x, k.predX, 1e-4f);
        EXPECT_NEAR(F::innov(f.c()).y, k.predY, 1e-4f);
    }
}

TEST(EkfOptFlow, TheRateLimitRejectsEitherSignAndTheGateBadSamples)
{
    struct Case {
        const char *what;
        float raw; // both axes, rad/s (compensated the same)
        bool really;
        bool fused;
    };
    const Case cases[] = {
        {"a consistent sample", 0.0f, true, true},
        {"+3 rad/s is beyond the 2.5 limit", 3.0f, true, false},
        {"-3 rad/s is beyond it too", -3.0f, true, false},
        {"not fusing for navigation", 0.0f, false, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        FlowCore f;
        f.set_motion(Vector3<float>(), 1.0f);
        // the predicted rates of 0 match a 0 measurement; with a raw rate
        // of +-3 the compensated one stays 0 (a matching body rate)
        F::of_elements of = flow_sample(0.0f, 0.0f);
        of.flowRadXY = Vector2<float>(k.raw, k.raw);
        F::lastFlowFuse(f.c()) = 0;
        F::fuse(f.c(), of, k.really);
        EXPECT_EQ(F::lastFlowFuse(f.c()) != 0, k.fused);
        // The ratio stays below 1 in each row, which shows that the 3 rad/s samples were turned
        // down by the rate limit and not by the innovation gate.
        EXPECT_LT(F::ratio(f.c())[0], 1.0f);
    }
    // a sample far off the prediction fails the 3-sigma gate
    FlowCore f;
    f.set_motion(Vector3<float>(), 1.0f);
    F::lastFlowFuse(f.c()) = 0;
    // A small velocity variance keeps the gate tight. At 1 m the innovation variance is about
    // 0.0625 + 0.01 = 0.0725, so three sigma is about 0.81 rad/s and the 2 rad/s sample lies well
    // outside. A wide variance could let it through.
    F::setVelocityVariance(f.c(), 0.01f);
    const Vector3<float> v0 = T::velocity(f.c());
    F::fuse(f.c(), flow_sample(2.0f, 2.0f), true);
    EXPECT_EQ(F::lastFlowFuse(f.c()), 0u);
    EXPECT_GT(F::ratio(f.c())[0], 1.0f);
    // Compared exactly, because a rejected sample must leave the state untouched, not just nearly
    // so.
    EXPECT_EQ(T::velocity(f.c()).x, v0.x);
}

TEST(EkfOptFlow, TiltBeyondFortyFiveDegreesNeitherFusesNorEstimatesTerrain)
{
    struct Case {
        float pitch_deg;
        bool used;
    };
    // 44 and 46 degrees bracket the limit closely; 10 and 60 show that the result holds well away
    // from it.
    const Case cases[] = {{10.0f, true}, {44.0f, true}, {46.0f, false}, {60.0f, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.pitch_deg);
        FlowCore f;
        StillVehicle::set_param("EK3_FLOW_USE", 1.0f);
        // Without a buffer the pushed sample would not be there to fuse, and the two rows that
        // expect no fusion would pass for the wrong reason.
        ASSERT_TRUE(F::flowBuffer(f.c()));
        f.set_motion(Vector3<float>(), 1.0f);
        F::setTilt(f.c(), 0.0f, k.pitch_deg * DEG, 0.0f);
        F::of_elements of = flow_sample(0.0f, 0.0f);
        F::flowDelayedTime(f.c(), of);
        F::pushFlow(f.c(), of);
        // Cleared right before the step, so a non-zero time afterwards can only come from a fusion
        // in this call.
        F::lastFlowFuse(f.c()) = 0;
        F::selectFlow(f.c());
        EXPECT_EQ(F::lastFlowFuse(f.c()) != 0, k.used);
    }
}

TEST(EkfOptFlow, BeforeTakeOffAFlyingVehicleSeesZeroRatesAGroundVehicleWhatItMeasures)
{
    struct Case {
        const char *what;
        bool ground;
        float hagl;
        float expectedInnovY; // predicted 0 (at rest) minus the measurement
    };
    // The middle row differs from the first only in the vehicle class and from the last only in
    // the height, so both conditions are needed for the zero rates. There the 0.5 rad/s is
    // replaced and the innovation is 0 - 0; in the others it is 0 - 0.5.
    const Case cases[] = {
        {"ground vehicle, 0.2 m", true, 0.2f, -0.5f},
        {"may take off, 0.2 m: zero rates", false, 0.2f, 0.0f},
        {"may take off, 1 m up: as measured", false, 1.0f, -0.5f},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        FlowCore f(k.ground);
        F::takeOff(f.c()) = false;
        f.set_motion(Vector3<float>(), k.hagl);
        F::of_elements of = flow_sample(0.0f, 0.5f);
        F::flowDelayedTime(f.c(), of);
        F::pushFlow(f.c(), of);
        F::selectFlow(f.c());
        EXPECT_NEAR(F::innov(f.c()).y, k.expectedInnovY, 1e-5f);
    }
}

TEST(EkfOptFlow, FlowTakeOffNeedsASecondArmedThenABodyRateOrARisingRange)
{
    // |gyro - bias| against 0.1 rad/s, the range rise against 0.1 m, once
    // armed for more than a second; on the ground it is cleared.
    struct Case {
        const char *what;
        bool armed;
        uint32_t armed_ms;
        Vector3<float> gyro_rad_s, bias_rad_s;
        float range_rise_m;
        bool before, expected;
    };
    const Vector3<float> none;
    // The two-axis row has a magnitude of 0.113 rad/s, above the limit although neither axis is,
    // so the test is on the vector length. With bias, 0.15 - 0.1 leaves 0.05 and is not enough,
    // while 0.05 + 0.1 gives 0.15 and is. The range counts only when it rises.
    const Case cases[] = {
        {"disarmed, turning: cleared", false, 5000, {0, 0, 0.3f}, none, 0, true, false},
        {"armed, still", true, 5000, none, none, 0.0f, false, false},
        {"armed, turning at 0.15 rad/s", true, 5000, {0, 0, 0.15f}, none, 0, false, true},
        {"armed, rolling at -0.15 rad/s", true, 5000, {-0.15f, 0, 0}, none, 0, false, true},
        {"armed, 0.08 + 0.08 on two axes", true, 5000, {0.08f, 0.08f, 0}, none, 0, false, true},
        {"armed, 0.05 rad/s", true, 5000, {0, 0, 0.05f}, none, 0, false, false},
        {"0.15 rad/s of it bias", true, 5000, {0, 0, 0.15f}, {0, 0, 0.1f}, 0, false, false},
        {"0.05 rad/s against a -0.1 bias",
         true,
         5000,
         {0, 0, 0.05f},
         {0, 0, -0.1f},
         0,
         false,
         true},
        {"turning, armed only 0.9 s", true, 900, {0, 0, 0.3f}, none, 0, false, false},
        {"range up 0.15 m", true, 5000, none, none, 0.15f, false, true},
        {"range up 0.05 m", true, 5000, none, none, 0.05f, false, false},
        {"range down 0.5 m", true, 5000, none, none, -0.5f, false, false},
        {"once detected, kept while still", true, 5000, none, none, 0, true, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        FlowCore f(false);
        f.cls.armed = k.armed;
        // two seconds on the rate, for the data access layer's filtered
        // gyro to settle on it
        f.sensors.imu[0].gyro_rad_s = k.gyro_rad_s;
        // The run comes before the writes below, since the loops update the arming time, the bias
        // and the take-off flag themselves and would replace the values chosen for the case.
        f.run_s(2.0f);
        ASSERT_NEAR((HK::dal().ins().get_gyro(0) - k.gyro_rad_s).length(), 0.0f, 1e-3f);
        NavEKF3_core &c = f.c();
        ASSERT_EQ(c.getOnGround(), !k.armed);
        // Moves the arming time back instead of waiting. The arithmetic is unsigned, so the age
        // comes out as armed_ms even if this subtraction wraps.
        F::armedAt(c) = F::now(c) - k.armed_ms;
        // The state holds the bias as an angle per filter step, not as a rate, so it is multiplied
        // by the average step: 0.1 rad/s at a 10 ms step would be stored as 0.001 rad.
        F::gyroBias(c) = k.bias_rad_s * T::dtEkfAvg(c);
        F::takeoffRange(c) = 0.3f;
        F::newestRange(c) = 0.3f + k.range_rise_m;
        F::takeOff(c) = k.before;
        F::detectTakeoff(c);
        EXPECT_EQ(F::takeOff(c), k.expected);
    }
}

TEST(EkfOptFlow, FlowSamplesRunTheTakeOffDetectionIntoTheStatusWord)
{
    FlowCore f(false);
    NavEKF3_core &c = f.c();
    const Vector3<float> level;
    f.cls.armed = true;
    f.sensors.imu[0].gyro_rad_s = Vector3<float>(0.0f, 0.0f, 0.3f);
    struct Phase {
        const char *what;
        bool armed;
        float seconds;
        bool detected;
    };
    // a sample every 100 ms; detection needs a second armed
    const Phase phases[] = {
        {"armed and turning, the first 0.5 s", true, 0.5f, false},
        {"armed and turning, past a second", true, 1.5f, true},
        {"disarmed", false, 1.0f, false},
    };
    uint32_t last_ms = 0;
    for (const Phase &p : phases) {
        SCOPED_TRACE(p.what);
        f.cls.armed = p.armed;
        // Adding a half rounds to the nearest number of loops; plain truncation could drop one
        // when the division comes out just below a whole number.
        for (unsigned i = 0; i < unsigned(p.seconds / f.dt_s() + 0.5f); i++) {
            const uint32_t now = HK_HAL::millis();
            if (now - last_ms >= 100U) {
                last_ms = now;
                // Written before the loop runs, so that loop can already take it in. The flow and
                // body rates are zero: detection here rests on the gyro alone, and the samples
                // only cause it to run.
                f.ekf.writeOptFlowMeas(255, Vector2<float>(), Vector2<float>(), now, level, 0.0f);
            }
            f.run(1);
        }
        EXPECT_EQ(F::takeOff(c), p.detected);
        EXPECT_EQ((c.getFilterStatus() & (1U << NavEKF3_core::STATUS_TAKEOFF_DETECTED)) != 0,
                  p.detected);
    }
}

TEST(EkfOptFlow, AGroundVehicleWhoseRangeGrowsHalfAMetreIsInFlight)
{
    // armed, no flying time and no climb: the range reading against the
    // one it had while disarmed
    struct Case {
        float rise_m;
        bool in_flight;
    };
    // 0.45 and 0.55 m bracket the half metre, and the 1 m drop shows that the sign counts.
    const Case cases[] = {{0.0f, false}, {0.45f, false}, {0.55f, true}, {-1.0f, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.rise_m);
        FlowCore f(true);
        F::newestRange(f.c()) = 0.4f;
        // One loop while disarmed copies the newest range into the start-of-flight reference. From
        // 0.4 m, the 0.55 m row then reads 0.95 m. Arming before this loop would leave the
        // reference without that reading.
        f.run(1);
        ASSERT_FLOAT_EQ(F::takeoffRange(f.c()), 0.4f);
        f.cls.armed = true;
        f.run(1);
        ASSERT_FALSE(f.c().getInFlight());
        F::newestRange(f.c()) = 0.4f + k.rise_m;
        F::detectFlight(f.c());
        EXPECT_EQ(f.c().getInFlight(), k.in_flight);
    }
}

TEST(EkfOptFlow, TheStatusReportCarriesTheRangeRatioOnlyWhileTheTerrainMatters)
{
    // sqrt of the terrain estimator's range test ratio (0.36 -> 0.6) with
    // the rangefinder holding the height under EK3_RNG_USE_HGT, or in
    // relative aiding on valid flow; 0 otherwise
    using Aid = NavEKF3_core::AidingMode;
    struct Case {
        const char *what;
        float use_hgt;
        SourceZ active;
        Aid aiding;
        bool flow_valid;
        float expected;
    };
    const SourceZ B = SourceZ::BARO, R = SourceZ::RANGEFINDER;
    const Case cases[] = {
        {"relative on valid flow", -1.0f, B, Aid::AID_RELATIVE, true, 0.6f},
        {"relative, flow stale", -1.0f, B, Aid::AID_RELATIVE, false, 0.0f},
        {"absolute on valid flow", -1.0f, B, Aid::AID_ABSOLUTE, true, 0.0f},
        {"rangefinder height by switching", 50.0f, R, Aid::AID_ABSOLUTE, false, 0.6f},
        {"rangefinder height, switching off", -1.0f, R, Aid::AID_ABSOLUTE, false, 0.0f},
        {"switching on, barometer height", 50.0f, B, Aid::AID_NONE, false, 0.0f},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        FlowCore f;
        StillVehicle::set_param("EK3_RNG_USE_HGT", k.use_hgt);
        NavEKF3_core &c = f.c();
        F::auxRngRatio(c) = 0.36f;
        T::activeHgtSource(c) = k.active;
        T::aiding(c) = k.aiding;
        F::flowValid(c) = k.flow_valid;
        EXPECT_NEAR(c.getTerrainVariance(), k.expected, 1e-6f);
        // Starts at -1, which no case expects, so a front end that returned true without writing
        // the value would fail the rows that expect 0 as well.
        float front = -1.0f;
        EXPECT_TRUE(f.ekf.getTerrainVariance(front));
        EXPECT_NEAR(front, k.expected, 1e-6f);
    }
}

// One scalar Kalman update of the terrain from a range taken level:
// predicted range = terrain - pd, H = 1.
struct RangeRef {
    double terrain, var;
    void update(double pd, double range, double R)
    {
        // For the row 0.5 m further: the innovation is 2.0 - 2.5 = -0.5, S is 0.25 + 0.5 = 0.75
        // and K is 1/3, so the terrain moves down by 0.167 m and the variance falls from 0.25 to
        // 0.167.
        const double innov = (terrain - pd) - range;
        const double S = var + R;
        const double K = var / S;
        terrain -= K * innov;
        var -= K * var;
    }
};

TEST(EkfOptFlow, TheTerrainFollowsTheRangefinderAsAScalarKalmanFilter)
{
    struct Case {
        const char *what;
        float terrain0, var0; // terrain down m, variance before
        float range;
        bool accepted;
    };
    // pd -2 m; R = EK3_RNG_M_NSE 0.5 as a variance; gate 5 sigma
    const Case cases[] = {
        {"agrees", 0.0f, 0.25f, 2.0f, true},
        {"0.5 m further", 0.0f, 0.25f, 2.5f, true},
        {"0.4 m nearer, wide variance", 0.0f, 4.0f, 1.6f, true},
        {"10 m further fails the gate", 0.0f, 0.25f, 12.0f, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        FlowCore f;
        StillVehicle::set_param("EK3_SRC1_VELXY", 3.0f);
        f.set_motion(Vector3<float>(), 2.0f);
        F::terrain(f.c()) = k.terrain0;
        F::Popt(f.c()) = k.var0;
        F::terrainValidTime(f.c()) = F::now(f.c()); // no re-initialisation
        F::lastTerrainStep(f.c()) = F::now(f.c());  // no process noise
        // The same place as the vehicle's own horizontal position, so no distance counts as
        // travelled and Popt enters the update exactly as set.
        F::terrainPosNE(f.c()) = Vector2<float>(0.0f, 0.0f);
        F::terrainStep(f.c(), flow_sample(0, 0), false, true, k.range);
        EXPECT_FALSE(F::inhibitTerrain(f.c()));
        RangeRef ref{k.terrain0, k.var0};
        // For a rejected range the reference is left at its starting values, so the terrain and
        // the variance must both come back unchanged.
        if (k.accepted) {
            ref.update(-2.0, k.range, 0.5);
        }
        EXPECT_NEAR(F::terrain(f.c()), ref.terrain, 1e-5);
        EXPECT_NEAR(F::Popt(f.c()), ref.var, 1e-6);
    }
}

TEST(EkfOptFlow, TheTerrainIsReinitialisedFromATiltedRangeAfterFiveSeconds)
{
    FlowCore f;
    StillVehicle::set_param("EK3_SRC1_VELXY", 3.0f);
    f.set_motion(Vector3<float>(), 2.0f);
    F::setTilt(f.c(), 30.0f * DEG, 0.0f, 0.0f);
    F::terrain(f.c()) = 7.0f; // stale
    F::terrainValidTime(f.c()) = F::now(f.c()) - 5001U;
    // a 3 m slant range rolled 30 deg: 3 cos 30 below the vehicle
    F::terrainStep(f.c(), flow_sample(0, 0), false, true, 3.0f);
    // 3 cos 30 is 2.598, so the terrain must land at 0.598. A Kalman correction would keep part of
    // the stale 7 m, so only a direct reset can meet this tolerance.
    EXPECT_NEAR(F::terrain(f.c()), -2.0f + 3.0f * std::cos(30.0f * DEG), 1e-4f);
    EXPECT_EQ(F::terrainValidTime(f.c()), F::now(f.c()));
}

TEST(EkfOptFlow, FlowFixesTheTerrainOnlyInTerrainModeMovingFastOnGps)
{
    // true height 4 m; flying north at 6 m/s the sensor sees -1.5 rad/s on
    // Y; the estimate starts at 2 m
    struct Case {
        const char *what;
        float flowUse;
        float speed;
        bool gps;
        bool learns;
    };
    // Each of the last three rows takes away one condition of the first, so each is shown to be
    // needed by itself.
    const Case cases[] = {
        {"terrain mode, 6 m/s, GPS", 2.0f, 6.0f, true, true},
        {"navigation mode", 1.0f, 6.0f, true, false},
        {"below 5 m/s", 2.0f, 4.0f, true, false},
        {"no GPS stored", 2.0f, 6.0f, false, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        FlowCore f;
        StillVehicle::set_param("EK3_FLOW_USE", k.flowUse);
        f.set_motion(Vector3<float>(k.speed, 0.0f, 0.0f), 2.0f);
        F::Popt(f.c()) = 1.0f;
        // The sample time stands still, so the loop repeats one situation. At the starting 2 m the
        // predicted rate is -3 rad/s against a measured -1.5, and the noise added each pass keeps
        // the variance from shrinking to nothing before the height reaches 4 m.
        for (int i = 0; i < 200; i++) {
            F::gpsStored(f.c()) = k.gps;
            F::lastTerrainStep(f.c()) = F::now(f.c());
            // as if 1 m travelled since the last step: terrain process noise
            F::terrainPosNE(f.c()) = Vector2<float>(-1.0f, 0.0f);
            F::terrainStep(f.c(), flow_sample(0.0f, -k.speed / 4.0f), true, false, 0.0f);
        }
        const float hagl = F::terrain(f.c()) - T::position(f.c()).z;
        if (k.learns) {
            EXPECT_NEAR(hagl, 4.0f, 0.1f);
        } else {
            // Not merely a poor estimate but no change at all: the terrain state must be
            // inhibited, not slowly pulled by the flow.
            EXPECT_NEAR(hagl, 2.0f, 1e-5f);
            EXPECT_TRUE(F::inhibitTerrain(f.c()));
        }
    }
}

TEST(EkfOptFlow, TheRangefinderTakesTheHeightLowAndSlowAndLeavesItHighOrFast)
{
    // a 10 m rangefinder, EK3_RNG_USE_HGT 50: the limit is 5 m, the
    // rangefinder is taken below 3.5 m; EK3_RNG_USE_SPD 2: distrusted above
    // 2 m/s, trusted below 1 m/s
    struct Case {
        const char *what;
        float hagl, speed;
        bool velValid, stable, confirmed;
        float pitch_deg;
        SourceZ posz, active, expected;
    };
    const SourceZ B = SourceZ::BARO, R = SourceZ::RANGEFINDER, G = SourceZ::GPS;
    // The gap from 3.5 to 5 m and the one from 1 to 2 m/s are hysteresis: inside them the answer
    // depends on the active source, so the paired rows differ only there. When the rangefinder is
    // not used the result is posz, as the GPS row shows. The 3 m/s row passes because the velocity
    // is not valid and so is not judged.
    const Case cases[] = {
        {"low and slow", 2.0f, 0.5f, true, true, true, 0, B, B, R},
        {"between the limits: kept (baro)", 4.0f, 0.5f, true, true, true, 0, B, B, B},
        {"between the limits: kept (range)", 4.0f, 0.5f, true, true, true, 0, B, R, R},
        {"above the limit", 5.5f, 0.5f, true, true, true, 0, B, R, B},
        {"above the limit, GPS set", 5.5f, 0.5f, true, true, true, 0, G, R, G},
        {"too fast", 2.0f, 2.5f, true, true, true, 0, B, R, B},
        {"in the speed band: not taken", 2.0f, 1.5f, true, true, true, 0, B, B, B},
        {"in the speed band: kept", 2.0f, 1.5f, true, true, true, 0, B, R, R},
        {"terrain unsteady", 2.0f, 0.5f, true, false, true, 0, B, R, B},
        {"no velocity, steady", 2.0f, 3.0f, false, true, true, 0, B, B, R},
        {"terrain not confirmed", 2.0f, 0.5f, true, true, false, 0, B, B, B},
        {"tilted 50 deg", 2.0f, 0.5f, true, true, true, 50, B, B, B},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        FlowCore f;
        f.sensors.rf_set.num_sensors = 1;
        // 1000 cm is the 10 m from which the limits follow: 50 percent gives 5 m, and 70 percent
        // of that gives 3.5 m.
        f.sensors.rf_set.max_distance_cm_down = 1000;
        f.sensors.rfs[0].orientation = 25;
        f.sensors.rfs[0].status = 4;
        f.sensors.rfs[0].distance_cm = 200;
        // The loops let the access layer pick up the rangefinder. The states are set after them,
        // since running the filter would move them on.
        f.run(2);
        ASSERT_NE(HK::dal().rangefinder(), nullptr);
        StillVehicle::set_param("EK3_RNG_USE_HGT", 50.0f);
        f.set_motion(Vector3<float>(k.speed, 0.0f, 0.0f), k.hagl);
        F::setTilt(f.c(), 0.0f, k.pitch_deg * DEG, 0.0f);
        F::status(f.c()) = k.velValid ? 1u << NavEKF3_core::STATUS_HORIZ_VEL : 0u;
        f.c().setTerrainHgtStable(k.stable);
        // 0.5 s and 1.5 s lie on either side of the age at which a terrain height stops counting
        // as confirmed.
        F::terrainValidTime(f.c()) = k.confirmed ? F::now(f.c()) - 500U : F::now(f.c()) - 1500U;
        T::activeHgtSource(f.c()) = k.active;
        EXPECT_EQ(int(F::rngSwitch(f.c(), k.posz)), int(k.expected));
    }
}

// A vehicle without GPS, flow for horizontal velocity, heading held
// aligned, on a ground vehicle's flow sensor 1 m above flat ground
// (height override; 2 m/s then reads 2 rad/s, inside EK3_MAX_FLOW).
struct FlowVehicle : StillVehicle {
    VehicleClass cls;
    uint32_t last_flow_ms = 0;
    static constexpr float HEIGHT_M = 1.0f;
    FlowVehicle()
    {
        HK::dal().set_sources(&cls);
        // Position and vertical velocity get no source, which leaves flow as the one horizontal
        // measurement: whatever aiding starts in these tests comes from it.
        StillVehicle::set_param("EK3_SRC1_POSXY", 0.0f);
        StillVehicle::set_param("EK3_SRC1_VELXY", 5.0f);
        StillVehicle::set_param("EK3_SRC1_VELZ", 0.0f);
        StillVehicle::set_param("EK3_SRC1_YAW", 8.0f);
        yaw_aligned = true;
        gps_on = false;
    }
    ~FlowVehicle() { HK::dal().set_sources(nullptr); }
    // one loop moving north at speed (level, yaw 0): the sensor reads
    // raw = -(predicted rates) with no body rotation
    void run_flow(float speed)
    {
        const uint32_t now = HK_HAL::millis();
        if (started && now - last_flow_ms >= 100U) {
            last_flow_ms = now;
            // The sign is opposite to flow_rates: 2 m/s north at 1 m is sent as +2 on Y, while the
            // filter predicts -2. Samples go out at most every 100 ms and not before the filter
            // has started.
            const Vector2<float> raw(0.0f, speed / HEIGHT_M);
            ekf.writeOptFlowMeas(255, raw, Vector2<float>(), now, Vector3<float>(), HEIGHT_M);
        }
        run(1);
    }
};

TEST(EkfOptFlow, FlowWithoutGpsStartsRelativeAiding)
{
    FlowVehicle f;
    for (unsigned i = 0; i < unsigned(60.0f / f.dt_s()); i++) {
        f.run_flow(0.0f);
    }
    NavEKF3_core &core = f.core();
    const unsigned started = f.text_index("EKF3 IMU0 started relative aiding");
    const unsigned fusing = f.text_index("EKF3 IMU0 fusing optical flow");
    // text_index gives ~0U for a message that was never sent, so these two checks prove that both
    // messages appeared.
    ASSERT_NE(started, ~0U);
    ASSERT_NE(fusing, ~0U);
    // Counted as well as found, so that a message repeated with each flow sample would fail.
    EXPECT_EQ(ekf3_test::count_texts("EKF3 IMU0 fusing optical flow"), 1u);
    EXPECT_EQ(core.getAidingMode(), NavEKF3_core::AidingMode::AID_RELATIVE);
    const uint32_t s = core.getFilterStatus();
    EXPECT_NE(s & (1u << NavEKF3_core::STATUS_HORIZ_VEL), 0u);
    // Flow measures motion over the ground and not a place on it, so the velocity may be reported
    // as good while the absolute position must not be.
    EXPECT_EQ(s & (1u << NavEKF3_core::STATUS_HORIZ_POS_ABS), 0u);
    uint32_t t = 0;
    Vector2<float> raw, body, pred;
    EXPECT_TRUE(f.ekf.getOptFlowSample(t, raw, body, pred));
    EXPECT_NE(t, 0u);
}

TEST(EkfOptFlow, TerrainModeNeverAidsNavigation)
{
    FlowVehicle f;
    StillVehicle::set_param("EK3_FLOW_USE", 2.0f);
    for (unsigned i = 0; i < unsigned(40.0f / f.dt_s()); i++) {
        f.run_flow(0.0f);
    }
    EXPECT_EQ(f.text_index("EKF3 IMU0 fusing optical flow"), ~0U);
    EXPECT_EQ(f.core().getAidingMode(), NavEKF3_core::AidingMode::AID_NONE);
}

TEST(EkfOptFlow, FlowCarriesTheVelocityOfADrive)
{
    // 60 s at rest, 4 s at 0.5 m/s/s north, 10 s at 2 m/s
    FlowVehicle f;
    float speed = 0.0f, distance = 0.0f;
    Vector2<float> start_pos;
    bool moving = false;
    // 60 s at rest, 4 s of acceleration and 10 s at constant speed.
    const unsigned loops = unsigned(74.0f / f.dt_s());
    for (unsigned i = 0; i < loops; i++) {
        const float t = float(i) * f.dt_s();
        const float accel = t >= 60.0f && t < 64.0f ? 0.5f : 0.0f;
        // On the first driving loop the filter must already be in relative aiding. The position is
        // noted here because a relative solution has an arbitrary origin and drift at rest must
        // not count as distance.
        if (t >= 60.0f && !moving) {
            moving = true;
            ASSERT_EQ(f.core().getAidingMode(), NavEKF3_core::AidingMode::AID_RELATIVE);
            (void)f.core().getPosNE(start_pos);
        }
        // The accelerometer has to tell the same story as the flow: 0.5 m/s/s forward while
        // speeding up, and gravity alone otherwise. A mismatch would make the prediction and the
        // flow disagree.
        f.sensors.imu[0].accel_m_s2 = Vector3<float>(accel, 0.0f, -ekf3_test::GRAVITY);
        speed += accel * f.dt_s();
        distance += speed * f.dt_s();
        f.run_flow(speed);
    }
    Vector3<float> vel;
    f.core().getVelNED(vel);
    EXPECT_NEAR(vel.x, 2.0f, 0.1f);
    EXPECT_NEAR(vel.y, 0.0f, 0.1f);
    Vector2<float> pos;
    (void)f.core().getPosNE(pos);
    // Checks the test's own profile before it is used as the truth: 0.5 * 0.5 * 4^2 = 4 m while
    // accelerating plus 2 * 10 = 20 m at speed.
    EXPECT_NEAR(distance, 24.0f, 0.1f);
    // The allowance is a tenth of the way, about 2.4 m, since the position is only the integral of
    // the velocity and its errors add up.
    EXPECT_NEAR(pos.x - start_pos.x, distance, 0.1f * distance);
    EXPECT_NEAR(pos.y - start_pos.y, 0.0f, 0.1f * distance);
}

TEST(EkfOptFlow, OldParametersGiveAFittedFlowSensorTheSecondSet)
{
    // a store never saved with source sets: the first start converts the
    // old parameters; a fitted flow sensor (FLOW_TYPE 4) becomes the
    // second set's horizontal velocity
    struct Case {
        const char *what;
        float flowType;
        float expectedVelXY;
    };
    const Case cases[] = {{"flow fitted", 4.0f, 5.0f}, {"no flow sensor", 0.0f, 0.0f}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Declared before the fixture so that it outlives it: the parameter table is given a
        // pointer to this object.
        HK_OpticalFlow flow;
        ekf3_test::EkfFixture f;
        // Drops the groups the fixture registered and builds the table again with the flow group
        // in it, before the store is started.
        f.params.clear();
        f.params.add_group("EK3_", &f.ekf, NavEKF3::var_info, 137);
        f.params.add_group("FLOW", &flow, HK_OpticalFlow::var_info, 251);
        f.params.start();
        // This has to come after the store has started and before the first step, because the
        // conversion reads FLOW_TYPE when the filter first starts.
        StillVehicle::set_param("FLOW_TYPE", k.flowType);
        f.step_s(2.0f);
        hk_var_type type;
        HK_Param *p = HK_Param::find("EK3_SRC2_VELXY", &type);
        ASSERT_NE(p, nullptr);
        // 5 is the value the other tests write to EK3_SRC1_VELXY to select flow; 0 leaves the
        // second set without a horizontal velocity source.
        EXPECT_EQ(p->cast_to_float(type), k.expectedVelXY);
        // Empties the table while the objects it points to still exist, so that no entry for flow
        // is left behind for the next case.
        f.params.clear();
    }
}

} // namespace
