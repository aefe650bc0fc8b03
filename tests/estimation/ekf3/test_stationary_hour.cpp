// One simulated hour of a core on a level, stationary vehicle: IMU samples
// with the inertial chip's default noise and a fixed bias within its
// limits, 50 Hz, no aiding. After every step the covariance stays
// symmetric, finite, non-negative on its diagonal (positive for the
// states the filter learns) and within the variance limits, and nothing
// raises an internal error.
#include "tests/estimation/ekf3/EkfFixture.hpp"
#include "tests/estimation/ekf3/InternalErrorCatcher.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using ekf3_test::EkfFixture;
using T = NavEKF3_core_test;

// The inertial chip's defaults: bias up to 0.5 deg/s and 0.1 m/s/s, noise
// density 0.007 deg/s/sqrt(Hz) and 160 ug/sqrt(Hz); a sample averaging
// over 0.02 s has the density / sqrt(0.02 s) as its sd.
constexpr double DEG = 3.14159265358979 / 180.0;
constexpr double DT_S = 0.02;
const double GYRO_SD = 0.007 * DEG / std::sqrt(DT_S);
const double ACCEL_SD = 160e-6 * 9.80665 / std::sqrt(DT_S);

TEST(EkfStationaryHour, CovarianceStaysSymmetricPositiveAndBounded)
{
    ekf3_test::InternalErrorCatcher errors;
    EkfFixture f;
    std::mt19937 rng(20261227);
    std::normal_distribution<double> gyro_noise(0.0, GYRO_SD), accel_noise(0.0, ACCEL_SD);
    const Vector3<float> gyro_bias(float(0.4 * DEG), float(-0.3 * DEG), float(0.2 * DEG));
    const Vector3<float> accel_bias(0.08f, -0.05f, 0.06f);
    auto noisy = [&] {
        HK_AHRS_Sensors::Imu &imu = f.sensors.imu[0];
        imu.gyro_rad_s = gyro_bias + Vector3<float>(float(gyro_noise(rng)), float(gyro_noise(rng)),
                                                    float(gyro_noise(rng)));
        imu.accel_m_s2 = Vector3<float>(0.0f, 0.0f, -9.80665f) + accel_bias +
                         Vector3<float>(float(accel_noise(rng)), float(accel_noise(rng)),
                                        float(accel_noise(rng)));
    };
    for (int i = 0; i < 200 && !f.started; i++) {
        noisy();
        f.step(1);
    }
    ASSERT_TRUE(f.started);
    NavEKF3_core &core = f.core();
    const unsigned steps = 180000; // one hour at 50 Hz
    bool tilt_aligned_before = false;
    for (unsigned n = 0; n < steps; n++) {
        noisy();
        f.step(1);
        const auto &P = T::P(core);
        const float dt = core.dtEkfAvg();
        bool ok = true;
        for (int i = 0; i < 24 && ok; i++) {
            ok = std::isfinite(P[i][i]) && P[i][i] >= 0.0f;
            for (int j = 0; j < i && ok; j++) {
                ok = std::isfinite(P[i][j]) &&
                     std::fabs(P[i][j] - P[j][i]) <= 1e-6f * std::sqrt(P[i][i] * P[j][j]);
            }
        }
        ASSERT_TRUE(ok) << "step " << n;
        // velocity, position and (from the step after the tilt alignment:
        // the learning modes are set before the alignment is checked)
        // both biases are learned: positive
        for (int i = 4; i <= (tilt_aligned_before ? 15 : 9); i++) {
            ASSERT_GT(P[i][i], 0.0f) << "step " << n << " state " << i;
        }
        tilt_aligned_before = core.tiltAlignComplete();
        for (int i = 0; i <= 3; i++) {
            ASSERT_LE(P[i][i], 1.0f) << n;
        }
        for (int i = 4; i <= 5; i++) {
            ASSERT_GE(P[i][i], 1e-4f) << n;
            ASSERT_LE(P[i][i], 1000.0f) << n;
        }
        ASSERT_GE(P[6][6], 1e-4f) << n;
        for (int i = 7; i <= 9; i++) {
            ASSERT_GE(P[i][i], 1e-4f) << n;
            ASSERT_LE(P[i][i], 1e6f) << n;
        }
        for (int i = 10; i <= 12; i++) {
            ASSERT_LE(P[i][i], (0.175f * dt) * (0.175f * dt) * 1.0001f) << n;
        }
        for (int i = 13; i <= 15; i++) {
            ASSERT_LE(P[i][i], (10.0f * dt) * (10.0f * dt) * 1.0001f) << n;
        }
        // no NaN, no ill-conditioned compass update, initialised (bits
        // 0-7); a skipped heading update (bit 8) is reported but allowed
        ASSERT_EQ(core.getFilterFaults() & NavEKF3_core::HEALTH_FAULT_MASK, 0u) << n;
    }
    EXPECT_TRUE(errors.kinds().empty());
    EXPECT_EQ(ekf3_test::count_texts("EKF3 IMU0 forced reset"), 0u);
}

} // namespace
