// The optical-flow front end: what each measurement carries to the
// estimator, health, the yaw rotation and scale factors every driver
// shares, and the scale calibration from sample selection to the saved
// scalers.
#include "sensors/opticalflow/HK_OpticalFlow_Calibrator.hpp"
#include "tests/sensors/opticalflow/FlowFixture.hpp"

#include <cmath>

using flow_test::count_text;
using flow_test::FlowFixture;
using flow_test::texts;

namespace {

// A driver the test drives by hand; exposes the base's helpers.
class ProbeBackend : public OpticalFlow_backend {
public:
    explicit ProbeBackend(HK_OpticalFlow &f) : OpticalFlow_backend(f) {}
    // Counts calls and delivers nothing, so measurements reach the front end only when a test
    // calls deliver().
    void update() override { ++updates; }
    void deliver(const HK_OpticalFlow::OpticalFlow_state &s) { _update_frontend(s); }
    // Takes the vector by value because _applyYaw() changes its argument in place; the caller's
    // vector stays as it was.
    Vector2<float> yawed(Vector2<float> v) const
    {
        _applyYaw(v);
        return v;
    }
    float fx() const { return _flowScaleFactorX(); }
    float fy() const { return _flowScaleFactorY(); }
    int updates = 0;
};

class FrontEnd : public FlowFixture {
protected:
    ProbeBackend *probe = nullptr;
    void SetUp() override
    {
        FlowFixture::SetUp();
        flow->_type.set(int8_t(HK_OpticalFlow::Type::CXOF));
        probe = new ProbeBackend(*flow);
        // The front end holds the probe from here on, and the fixture's pointer is only a way to
        // reach it. Any non-zero type would do, since the type merely has to let the driver run.
        flow->set_driver(probe);
    }
};

TEST_F(FrontEnd, EachMeasurementReachesTheEstimatorWithMountAndHeight)
{
    // Mounting position and height override are front-end parameters and not part of the driver's
    // state, so the front end must add them to each push. The rates and quality must arrive
    // unchanged.
    flow->_pos_offset.set(Vector3<float>(0.1f, -0.2f, 0.3f));
    flow->_height_override.set(0.5f);
    HK_OpticalFlow::OpticalFlow_state s = {};
    s.surface_quality = 201;
    s.flowRate = Vector2<float>(0.25f, -0.5f);
    s.bodyRate = Vector2<float>(0.01f, 0.02f);
    probe->deliver(s);
    ASSERT_EQ(ekf.pushes.size(), 1U);
    const flow_test::Push &p = ekf.pushes[0];
    EXPECT_EQ(p.quality, 201);
    EXPECT_FLOAT_EQ(p.flow.x, 0.25f);
    EXPECT_FLOAT_EQ(p.flow.y, -0.5f);
    EXPECT_FLOAT_EQ(p.body.y, 0.02f);
    // No cycle has run, so this is the fixture's starting clock of 1000 ms. The same time must
    // reach the estimator and last_update().
    EXPECT_EQ(p.time_ms, 1000U);
    EXPECT_FLOAT_EQ(p.pos.y, -0.2f);
    EXPECT_FLOAT_EQ(p.height, 0.5f);
    EXPECT_EQ(flow->quality(), 201);
    EXPECT_EQ(flow->last_update(), 1000U);
}

TEST_F(FrontEnd, HealthyForLessThan500msAfterAMeasurement)
{
    cycle();
    EXPECT_FALSE(flow->healthy()); // nothing yet
    // An all-zero state still counts as a measurement: health depends on the age of the last
    // delivery, not on its quality.
    probe->deliver({});
    struct Case {
        uint32_t after_ms;
        bool healthy;
    };
    const Case CASES[] = {{0, true}, {499, true}, {500, false}, {2000, false}};
    const uint64_t t0 = hal_test::now_us();
    for (const Case &c : CASES) {
        hal_test::set_time_us(t0 + uint64_t(c.after_ms) * 1000U);
        // Health is worked out in update(), so it has to run after each change of the clock. It is
        // called directly to keep the clock at the value just set.
        flow->update();
        EXPECT_EQ(flow->healthy(), c.healthy) << c.after_ms;
    }
}

TEST_F(FrontEnd, TypeZeroRunsNothing)
{
    // The type is checked on every update, not only at start-up. The installed driver is kept
    // while the type is 0 and carries on when it is set again.
    flow->_type.set(0);
    cycle();
    EXPECT_EQ(probe->updates, 0);
    flow->_type.set(int8_t(HK_OpticalFlow::Type::CXOF));
    cycle();
    EXPECT_EQ(probe->updates, 1);
}

TEST_F(FrontEnd, YawRotatesCounterClockwise)
{
    struct Case {
        int16_t yaw_cd;
        float in_x, in_y, out_x, out_y;
    };
    // Angles are in centidegrees. The rotation is x cos - y sin and x sin + y cos, so 9000 takes
    // (1, 0) to (0, 1), and 4500 splits it into two parts of 0.7071.
    const Case CASES[] = {
        {0, 1.0f, 0.0f, 1.0f, 0.0f},
        {9000, 1.0f, 0.0f, 0.0f, 1.0f},
        {-9000, 1.0f, 0.0f, 0.0f, -1.0f},
        {18000, 0.3f, -0.4f, -0.3f, 0.4f},
        {4500, 1.0f, 0.0f, 0.70710678f, 0.70710678f},
    };
    for (const Case &c : CASES) {
        flow->_yawAngle_cd.set(c.yaw_cd);
        const Vector2<float> v = probe->yawed(Vector2<float>(c.in_x, c.in_y));
        EXPECT_NEAR(v.x, c.out_x, 1e-5f) << c.yaw_cd;
        EXPECT_NEAR(v.y, c.out_y, 1e-5f) << c.yaw_cd;
    }
}

TEST_F(FrontEnd, ScaleFactorsArePartsPerThousand)
{
    struct Case {
        int16_t param;
        float factor;
    };
    const Case CASES[] = {{0, 1.0f}, {250, 1.25f}, {-200, 0.8f}, {-1000, 0.0f}, {1000, 2.0f}};
    for (const Case &c : CASES) {
        flow->_flowScalerX.set(c.param);
        // Y gets the opposite parameter, so its factor is 1 - param / 1000, which is 2 minus X's.
        // For 250 that is 1.25 on X and 0.75 on Y, and reading the wrong parameter for an axis
        // fails the test.
        flow->_flowScalerY.set(int16_t(-c.param));
        EXPECT_NEAR(probe->fx(), c.factor, 1e-6f) << c.param;
        EXPECT_NEAR(probe->fy(), 2.0f - c.factor, 1e-6f) << c.param;
    }
}

// The new value is ((1 + old / 1000) x scalar - 1) x 1000, cut toward zero, so a calibration
// builds on the scaler already in use instead of replacing it. The clamp has to come before the
// conversion: 134068 does not fit an int16, and converting such a float is undefined in C++.
TEST(OpticalFlowScaler, NewScalerTruncatesAndStaysInRange)
{
    struct Case {
        int16_t old_value;
        float scalar;
        int16_t expected;
    };
    const Case CASES[] = {
        {0, 1.25f, 250},        {0, 0.5f, -500},
        {0, 1.05f, 49}, // 1.05 has no exact single-precision form: 49.99995
        {0, 1.0f, 0},           {100, 2.0f, 1200}, // (1.1 x 2 - 1) x 1000
        {250, 0.8f, 0},                            // a second calibration undoing the first
        {32767, 4.0f, 32767},                      // (33.767 x 4 - 1) x 1000 is far past int16
        {-32768, 4.0f, -32768},                    // (-31.768 x 4 - 1) x 1000 likewise below
        {-2000, 0.25f, -1250},                     // (-1 x 0.25 - 1) x 1000
    };
    for (const Case &c : CASES) {
        EXPECT_EQ(HK_OpticalFlow::scaled_param(c.old_value, c.scalar), c.expected)
            << c.old_value << " " << c.scalar;
    }
}

// ---- calibration

class Calibration : public FrontEnd {
protected:
    // Goes up with every sample and is not reset between runs within a test, because a repeated
    // stamp is not taken again.
    uint32_t stamp_ms = 0;
    // Serves one fused sample: the sensor saw gain x the true flow; the
    // estimator predicts true flow + body rate.
    void serve(float true_x, float true_y, float body_x, float body_y, float gain_x, float gain_y)
    {
        ekf.have_sample = true;
        ekf.sample_ms = ++stamp_ms;
        ekf.sample_flow = Vector2<float>(gain_x * true_x, gain_y * true_y);
        ekf.sample_body = Vector2<float>(body_x, body_y);
        ekf.sample_los = Vector2<float>(true_x + body_x, true_y + body_y);
    }
    // Rocks the vehicle: samples alternate in sign and size, all above the
    // rate limit.
    void collect(float gain_x, float gain_y, int n = 60)
    {
        for (int i = 0; i < n; i++) {
            const float sign = (i % 2) == 0 ? 1.0f : -1.0f;
            // The size runs from 2.0 to 2.3 rad/s. This leaves room for the lowest gain used here:
            // 0.2 x 2.0 = 0.4 is still above the limit of about 0.349, whereas a size of 1.7 would
            // give 0.34 and no sample would be taken.
            const float a = sign * (2.0f + 0.05f * float(i % 7));
            serve(a, -a, 0.9f * a, 0.8f * a, gain_x, gain_y);
            // The cycle runs the calibrator, which fetches the sample just served. Serving twice
            // without a cycle in between would overwrite the first sample.
            cycle();
        }
    }
};

TEST_F(Calibration, GainsOfTheSensorBecomeScalers)
{
    flow->start_calibration();
    EXPECT_EQ(count_text("FlowCal: Started"), 1);
    collect(0.8f, 1.25f);
    EXPECT_EQ(count_text("FlowCal: samples collected"), 1);
    // A tolerance of 1 is needed because the parameter is truncated: a scalar just under 1.25
    // gives 249.
    EXPECT_NEAR(flow->_flowScalerX.get(), 250, 1);
    EXPECT_NEAR(flow->_flowScalerY.get(), -200, 1);
    // Built from the stored values, so the message must agree with what was saved whichever way
    // the truncation went.
    const std::string text = "FlowCal: FLOW_FXSCALER=" + std::to_string(flow->_flowScalerX.get()) +
                             ", FLOW_FYSCALER=" + std::to_string(flow->_flowScalerY.get());
    EXPECT_EQ(count_text(text), 1);
    EXPECT_EQ(flow->calibrator()->state(), HK_OpticalFlow_Calibrator::CalState::SUCCESS);
}

// An axis is taken only if both its flow and its body rate reach 20 deg/s, 0.349 rad/s, in either
// direction. Each axis is judged by itself, while too much yaw rate rejects both. The limits are
// inclusive for the rates and for yaw.
TEST_F(Calibration, SamplesAreSelectedByRateYawAndStamp)
{
    flow->start_calibration();
    HK_OpticalFlow_Calibrator &cal = *flow->calibrator();
    struct Case {
        const char *what;
        float flow_x, body_x, flow_y, body_y, yaw;
        bool same_stamp;
        int taken_x, taken_y;
    };
    const Case CASES[] = {
        {"both axes", 0.5f, 0.5f, -0.5f, -0.5f, 0.0f, false, 1, 1},
        {"body X 0.3: X not taken", 1.0f, 0.3f, 0.5f, 0.5f, 0.0f, false, 0, 1},
        {"flow Y below the limit", 0.5f, 0.5f, 0.34f, 0.5f, 0.0f, false, 1, 0},
        {"rates at the limit", 0.34906584f, -0.34906584f, 0.5f, 0.5f, 0.0f, false, 1, 1},
        {"yaw at 20 deg/s", 0.5f, 0.5f, 0.5f, 0.5f, 0.34906584f, false, 1, 1},
        {"yaw above 20 deg/s", 0.5f, 0.5f, 0.5f, 0.5f, -0.36f, false, 0, 0},
        {"the same stamp again", 0.5f, 0.5f, 0.5f, 0.5f, 0.0f, true, 0, 0},
    };
    uint32_t stamp = 100;
    for (const Case &c : CASES) {
        const uint8_t nx = cal.num_samples(0);
        const uint8_t ny = cal.num_samples(1);
        ekf.gyro = Vector3<float>(0.0f, 0.0f, c.yaw);
        // The last row repeats the stamp of the row before, whose sample was refused for its yaw
        // rate. Nothing is taken although yaw is now zero, so a stamp is used up even when its
        // sample was not stored.
        stamp += c.same_stamp ? 0 : 1;
        // The prediction is left at zero, as it plays no part in the selection.
        cal.add_sample(stamp, Vector2<float>(c.flow_x, c.flow_y),
                       Vector2<float>(c.body_x, c.body_y), Vector2<float>());
        EXPECT_EQ(cal.num_samples(0) - nx, c.taken_x) << c.what;
        EXPECT_EQ(cal.num_samples(1) - ny, c.taken_y) << c.what;
    }
}

TEST_F(Calibration, PerfectSamplesKeepTheParameters)
{
    // Non-zero starting values tell "kept" apart from "reset to 0". Putting 30 through the
    // truncating formula with a scalar of 1 could also yield 29, so an exact 30 matters here.
    flow->_flowScalerX.set(30);
    flow->_flowScalerY.set(-40);
    flow->start_calibration();
    collect(1.0f, 1.0f);
    EXPECT_EQ(count_text("FlowCal: perfect scalarx of 1.0"), 1);
    EXPECT_EQ(count_text("FlowCal: perfect scalary of 1.0"), 1);
    EXPECT_EQ(flow->_flowScalerX.get(), 30);
    EXPECT_EQ(flow->_flowScalerY.get(), -40);
    EXPECT_EQ(count_text("FlowCal: FLOW_FXSCALER=30, FLOW_FYSCALER=-40"), 1);
}

TEST_F(Calibration, OneFailingAxisChangesNeitherParameter)
{
    struct Case {
        const char *what;
        float gain_y;
        const char *text;
    };
    // The Y scalar is 1 / gain: 0.1 for a gain of 10 and 5 for a gain of 0.2, on either side of
    // the accepted range of 0.2 to 4.0. X would get a valid 1.25 each time, yet it must not be
    // saved alone. The second case also shows that a calibration can start again after a failure.
    const Case CASES[] = {
        {"Y scalar 0.1", 10.0f, "FlowCal: scalary:0.100 too low (<0.2)"},
        {"Y scalar 5", 0.2f, "FlowCal: scalary:5.000 too high (>4.0)"},
    };
    for (const Case &c : CASES) {
        texts().clear();
        flow->start_calibration();
        collect(0.8f, c.gain_y);
        EXPECT_EQ(count_text(c.text), 1) << c.what;
        EXPECT_EQ(flow->_flowScalerX.get(), 0) << c.what;
        EXPECT_EQ(flow->_flowScalerY.get(), 0) << c.what;
        EXPECT_EQ(flow->calibrator()->state(), HK_OpticalFlow_Calibrator::CalState::FAILED)
            << c.what;
    }
}

TEST_F(Calibration, APoorFitIsRefused)
{
    flow->start_calibration();
    // Predictions scattered around scale 1.25 so widely that no scalar
    // fits: residuals of about 1 rad/s.
    for (int i = 0; i < 60; i++) {
        const float sign = (i % 2) == 0 ? 1.0f : -1.0f;
        ekf.have_sample = true;
        ekf.sample_ms = ++stamp_ms;
        ekf.sample_flow = Vector2<float>(sign * 1.0f, sign * 1.0f);
        ekf.sample_body = Vector2<float>(sign * 0.5f, sign * 0.5f);
        // Half the X samples alone would fit a scalar of 2.75 and half 0.25. Their weights |1.5 -
        // 3.25| = 1.75 and |1.5 - 0.75| = 0.75 pull the result to about 2, inside the accepted
        // range, so the refusal comes from the fit: (0.75² + 1.75²) / 2 is about 1.8, above 0.5. Y
        // fits 1.25 exactly.
        const float scatter = (i % 4) < 2 ? 1.5f : -1.0f;
        ekf.sample_los = Vector2<float>(sign * (1.75f + scatter), sign * 1.75f);
        cycle();
    }
    bool refused = false;
    for (const std::string &t : texts()) {
        // Only the start and the end of the message are matched, because the number between them
        // depends on which samples were used. rfind() with position 0 tests for a prefix.
        refused = refused || (t.rfind("FlowCal: scalarx:", 0) == 0 &&
                              t.find("too high (>0.5)") != std::string::npos);
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(flow->_flowScalerX.get(), 0);
    EXPECT_EQ(flow->_flowScalerY.get(), 0);
}

TEST_F(Calibration, TimeoutProgressAndStop)
{
    flow->stop_calibration(); // no calibrator yet: nothing
    flow->start_calibration();
    // The first stop ends the running calibration and reports it; the second finds nothing running
    // and must stay silent.
    flow->stop_calibration();
    flow->stop_calibration();
    EXPECT_EQ(count_text("FlowCal: Stopped"), 1);
    flow->start_calibration();
    flow->start_calibration(); // already running: no second start
    EXPECT_EQ(count_text("FlowCal: Started"), 2);
    // Samples the estimator gives, too small to be taken, for 121 s.
    ekf.have_sample = true;
    // 1210 cycles of 100 ms make 121 s. At least 30 progress messages in that time means one about
    // every 4 s or sooner, and they stay at 0% since no sample is taken.
    for (int i = 0; i < 121 * 10; i++) {
        ekf.sample_ms = ++stamp_ms;
        cycle(100000);
    }
    EXPECT_EQ(count_text("FlowCal: timeout"), 1);
    EXPECT_GE(count_text("FlowCal: x:0% y:0%"), 30);
    EXPECT_EQ(flow->calibrator()->state(), HK_OpticalFlow_Calibrator::CalState::FAILED);
}

TEST_F(Calibration, ScalarsAndFitsByHand)
{
    flow->start_calibration();
    HK_OpticalFlow_Calibrator &cal = *flow->calibrator();
    // Two X samples (flow, body, prediction): (1, 0.5, 2) and (-0.5, -0.5,
    // -1.1). Weights |1 + 0.5 - 2| = 0.5 and |-0.5 - 0.5 + 1.1| = 0.1;
    // best scalars 1.5 and 1.2; S = (0.5 x 1.5 + 0.1 x 1.2) / 0.6 = 1.45.
    // Residuals at S: -0.05, -0.125; fit (0.0025 + 0.015625) / 2.
    cal.add_sample(1, Vector2<float>(1.0f, 0.0f), Vector2<float>(0.5f, 0.0f),
                   Vector2<float>(2.0f, 0.0f));
    cal.add_sample(2, Vector2<float>(-0.5f, 0.0f), Vector2<float>(-0.5f, 0.0f),
                   Vector2<float>(-1.1f, 0.0f));
    // These are filled in by calc_scalars() and mean something only when it returns true.
    float scalar = 0.0f;
    float fit = 0.0f;
    EXPECT_TRUE(cal.calc_scalars(0, scalar, fit));
    EXPECT_NEAR(scalar, 1.45f, 1e-5f);
    EXPECT_NEAR(fit, (0.0025f + 0.015625f) / 2.0f, 1e-5f);
    // With the flow left as it is, the mean squared residual is 0.13, against about 0.009 at the
    // scalar found above.
    EXPECT_NEAR(cal.calc_mean_squared_residuals(0, 1.0f), (0.25f + 0.01f) / 2.0f, 1e-5f);
    // Y has no samples because its flow and body rates were zero. The call must report failure
    // rather than divide by a zero sum of weights.
    EXPECT_FALSE(cal.calc_scalars(1, scalar, fit));
    EXPECT_EQ(count_text("FlowCal: failed because no samples"), 1);
    // Index 2 is neither X nor Y. The huge result keeps an axis without data from passing for a
    // good fit, which a result of 0 would do.
    EXPECT_GT(cal.calc_mean_squared_residuals(2, 1.0f), 1e29f);
}

} // namespace
