// Body-frame velocity (odometry) fusion: the generated Jacobian of
// Tbn(q)^T v against a double-precision central difference, and a core
// that, without GPS, starts relative aiding on wheel odometry and follows
// a drive with it.
#include "estimation/ekf3/NavEKF3_CovPredict.hpp"
#include "tests/estimation/ekf3/StillVehicle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

using ekf3_test::StillVehicle;
using T = NavEKF3_core_test;

namespace {

// Tbn(q)^T v in double, with q used as given (not normalised).
void body_velocity(const double q[4], const double v[3], double out[3])
{
    const double q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
    const double Tbn[3][3] = {
        {q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3, 2 * (q1 * q2 - q0 * q3), 2 * (q1 * q3 + q0 * q2)},
        {2 * (q1 * q2 + q0 * q3), q0 * q0 - q1 * q1 + q2 * q2 - q3 * q3, 2 * (q2 * q3 - q0 * q1)},
        {2 * (q1 * q3 - q0 * q2), 2 * (q2 * q3 + q0 * q1), q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3},
    };
    for (int i = 0; i < 3; i++) {
        out[i] = Tbn[0][i] * v[0] + Tbn[1][i] * v[1] + Tbn[2][i] * v[2];
    }
}

} // namespace

TEST(EkfBodyVelocity, JacobianMatchesACentralDifference)
{
    std::mt19937 rng(1434);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int trial = 0; trial < 200; trial++) {
        SCOPED_TRACE(trial);
        double q[4], v[3];
        double n = 0.0;
        for (double &x : q) {
            x = u(rng);
            n += x * x;
        }
        for (double &x : q) {
            x /= std::sqrt(n);
        }
        for (double &x : v) {
            x = 10.0 * u(rng);
        }
        const float qf[4] = {float(q[0]), float(q[1]), float(q[2]), float(q[3])};
        const float vf[3] = {float(v[0]), float(v[1]), float(v[2])};
        float H[3][7];
        ekf3_covariance::body_velocity_jacobian(qf, vf, H);
        // the same point in double as the float inputs
        double x[7];
        for (int k = 0; k < 4; k++) {
            x[k] = double(qf[k]);
        }
        for (int k = 0; k < 3; k++) {
            x[4 + k] = double(vf[k]);
        }
        double ref[3][7];
        double largest = 0.0;
        for (int k = 0; k < 7; k++) {
            const double h = 1e-6;
            double xp[7], xm[7];
            std::copy(x, x + 7, xp);
            std::copy(x, x + 7, xm);
            xp[k] += h;
            xm[k] -= h;
            double bp[3], bm[3];
            body_velocity(xp, xp + 4, bp);
            body_velocity(xm, xm + 4, bm);
            for (int a = 0; a < 3; a++) {
                ref[a][k] = (bp[a] - bm[a]) / (2.0 * h);
                largest = std::max(largest, std::fabs(ref[a][k]));
            }
        }
        for (int a = 0; a < 3; a++) {
            for (int k = 0; k < 7; k++) {
                EXPECT_NEAR(double(H[a][k]), ref[a][k], 1e-4 * largest) << a << " " << k;
            }
        }
    }
}

TEST(EkfBodyVelocity, WheelOdometryWithoutGpsStartsRelativeAiding)
{
    // no GPS position or vertical velocity, wheel encoders for horizontal
    // velocity, heading from the yaw estimator (held aligned here)
    StillVehicle f;
    StillVehicle::set_param("EK3_SRC1_POSXY", 0.0f);
    StillVehicle::set_param("EK3_SRC1_VELXY", 7.0f);
    StillVehicle::set_param("EK3_SRC1_VELZ", 0.0f);
    StillVehicle::set_param("EK3_SRC1_YAW", 8.0f);
    f.yaw_aligned = true;
    f.gps_on = false;
    uint32_t last_wheel_ms = 0;
    for (unsigned i = 0; i < unsigned(60.0f / f.dt_s()); i++) {
        const uint32_t now = HK_HAL::millis();
        if (f.started && now - last_wheel_ms >= 100U) {
            last_wheel_ms = now;
            // standing still: no wheel rotation over 0.1 s
            f.ekf.writeWheelOdom(0.0f, 0.1f, now, Vector3<float>(), 0.1f);
        }
        f.run(1);
    }
    NavEKF3_core &core = f.core();
    const unsigned started = f.text_index("EKF3 IMU0 started relative aiding");
    const unsigned fusing = f.text_index("EKF3 IMU0 fusing odometry");
    ASSERT_NE(started, ~0U);
    ASSERT_NE(fusing, ~0U);
    EXPECT_LT(started, fusing);
    EXPECT_EQ(ekf3_test::count_texts("EKF3 IMU0 fusing odometry"), 1u);
    EXPECT_EQ(core.getAidingMode(), NavEKF3_core::AidingMode::AID_RELATIVE);
    const uint32_t s = core.getFilterStatus();
    EXPECT_NE(s & (1u << NavEKF3_core::STATUS_HORIZ_VEL), 0u);
    EXPECT_NE(s & (1u << NavEKF3_core::STATUS_HORIZ_POS_REL), 0u);
    EXPECT_EQ(s & (1u << NavEKF3_core::STATUS_HORIZ_POS_ABS), 0u);
    // held at rest by the odometry
    Vector3<float> vel;
    core.getVelNED(vel);
    EXPECT_LT(std::sqrt(vel.x * vel.x + vel.y * vel.y), 0.1f);
}

TEST(EkfBodyVelocity, WheelOdometryCarriesTheVelocityOfADrive)
{
    // the same set-up, then 4 s at 0.5 m/s/s north (heading 0) and 10 s at
    // 2 m/s: the wheel's speed is the truth, the IMU reads the
    // acceleration and gravity
    StillVehicle f;
    StillVehicle::set_param("EK3_SRC1_POSXY", 0.0f);
    StillVehicle::set_param("EK3_SRC1_VELXY", 7.0f);
    StillVehicle::set_param("EK3_SRC1_VELZ", 0.0f);
    StillVehicle::set_param("EK3_SRC1_YAW", 8.0f);
    f.yaw_aligned = true;
    f.gps_on = false;
    const float radius = 0.1f;
    float speed = 0.0f, distance = 0.0f;
    uint32_t last_wheel_ms = 0;
    float wheel_angle = 0.0f, last_wheel_angle = 0.0f;
    Vector2<float> start_pos;
    bool moving = false;
    const unsigned loops = unsigned(74.0f / f.dt_s());
    for (unsigned i = 0; i < loops; i++) {
        const float t = float(i) * f.dt_s();
        const float accel = t >= 60.0f && t < 64.0f ? 0.5f : 0.0f;
        if (t >= 60.0f && !moving) {
            moving = true;
            ASSERT_EQ(f.core().getAidingMode(), NavEKF3_core::AidingMode::AID_RELATIVE);
            (void)f.core().getPosNE(start_pos);
        }
        f.sensors.imu[0].accel_m_s2 = Vector3<float>(accel, 0.0f, -ekf3_test::GRAVITY);
        speed += accel * f.dt_s();
        distance += speed * f.dt_s();
        wheel_angle += speed / radius * f.dt_s();
        const uint32_t now = HK_HAL::millis();
        if (f.started && now - last_wheel_ms >= 100U) {
            last_wheel_ms = now;
            f.ekf.writeWheelOdom(wheel_angle - last_wheel_angle, 0.1f, now, Vector3<float>(),
                                 radius);
            last_wheel_angle = wheel_angle;
        }
        f.run(1);
    }
    Vector3<float> vel;
    f.core().getVelNED(vel);
    EXPECT_NEAR(vel.x, 2.0f, 0.1f);
    EXPECT_NEAR(vel.y, 0.0f, 0.1f);
    Vector2<float> pos;
    (void)f.core().getPosNE(pos);
    // 4 m accelerating and 20 m at speed
    EXPECT_NEAR(pos.x - start_pos.x, distance, 0.1f * distance);
    EXPECT_NEAR(distance, 24.0f, 0.1f);
}
