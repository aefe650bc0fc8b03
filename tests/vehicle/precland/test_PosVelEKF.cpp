// The one-axis position-velocity filter: a step worked by hand, then a
// long fixed-seed sequence of predictions and fusions against a
// double-precision filter written in the textbook matrix form (P = F P F'
// + Q, K = P H' / (H P H' + R), P = (I - K H) P), which shares nothing
// with the scalar shortcuts under test.
#include "vehicle/precland/PosVelEKF.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

TEST(PosVelEKF, OneStepWorkedByHand)
{
    PosVelEKF f;
    f.init(0.0f, 1.0f, 0.0f, 4.0f);
    // dt 1 s, the velocity up by 0.5, noise 0.1: P00 = 1 + 4, P01 = 4,
    // P11 = 4 + 0.01.
    f.predict(1.0f, 0.5f, 0.1f);
    EXPECT_FLOAT_EQ(f.getPos(), 0.0f);
    EXPECT_FLOAT_EQ(f.getVel(), 0.5f);
    EXPECT_FLOAT_EQ(f.P00(), 5.0f);
    EXPECT_FLOAT_EQ(f.P01(), 4.0f);
    EXPECT_FLOAT_EQ(f.P11(), 4.01f);
    // z = 2, R = 1: S = 6, innovation 2 (taken once): pos 10/6, vel
    // 0.5 + 8/6; P00 5/6, P01 4/6, P11 4.01 - 16/6.
    EXPECT_FLOAT_EQ(f.getPosNIS(2.0f, 1.0f), 4.0f / 6.0f);
    f.fusePos(2.0f, 1.0f);
    EXPECT_FLOAT_EQ(f.getPos(), 10.0f / 6.0f);
    EXPECT_FLOAT_EQ(f.getVel(), 0.5f + 8.0f / 6.0f);
    EXPECT_FLOAT_EQ(f.P00(), 5.0f / 6.0f);
    EXPECT_FLOAT_EQ(f.P01(), 4.0f / 6.0f);
    EXPECT_NEAR(f.P11(), 4.01f - 16.0f / 6.0f, 1e-6f);
}

// The same filter in matrix form, double precision.
struct Reference {
    double x[2];
    double P[2][2];
    void predict(double dt, double dv, double noise)
    {
        const double F[2][2] = {{1.0, dt}, {0.0, 1.0}};
        const double nx0 = F[0][0] * x[0] + F[0][1] * x[1];
        const double nx1 = F[1][0] * x[0] + F[1][1] * x[1] + dv;
        x[0] = nx0;
        x[1] = nx1;
        double FP[2][2];
        for (int i = 0; i < 2; i++) {
            for (int j = 0; j < 2; j++) {
                FP[i][j] = F[i][0] * P[0][j] + F[i][1] * P[1][j];
            }
        }
        for (int i = 0; i < 2; i++) {
            for (int j = 0; j < 2; j++) {
                P[i][j] = FP[i][0] * F[j][0] + FP[i][1] * F[j][1];
            }
        }
        P[1][1] += noise * noise;
    }
    void fuse(double z, double R)
    {
        const double S = P[0][0] + R;
        const double K[2] = {P[0][0] / S, P[1][0] / S};
        const double y = z - x[0];
        x[0] += K[0] * y;
        x[1] += K[1] * y;
        double NP[2][2];
        for (int i = 0; i < 2; i++) {
            for (int j = 0; j < 2; j++) {
                NP[i][j] = P[i][j] - K[i] * P[0][j];
            }
        }
        for (int i = 0; i < 2; i++) {
            for (int j = 0; j < 2; j++) {
                P[i][j] = NP[i][j];
            }
        }
    }
};

TEST(PosVelEKF, MatchesTheMatrixFormOverALongRun)
{
    std::mt19937 rng(44);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    PosVelEKF f;
    f.init(3.0f, 0.25f, -1.0f, 4.0f);
    Reference ref{{3.0, -1.0}, {{0.25, 0.0}, {0.0, 4.0}}};
    // 400 Hz steps, a measurement every 20 ms as a camera gives them.
    for (int k = 0; k < 4000; k++) {
        const double dt = 0.0025;
        const double dv = 0.01 * u(rng);
        const double noise = dt * 2.5;
        f.predict(float(dt), float(dv), float(noise));
        ref.predict(dt, dv, noise);
        if (k % 8 == 0) {
            const double z = 3.0 - 0.0025 * k + 0.05 * u(rng);
            const double R = 0.0009 + 0.0004 * (u(rng) + 1.0);
            EXPECT_NEAR(f.getPosNIS(float(z), float(R)),
                        (z - ref.x[0]) * (z - ref.x[0]) / (ref.P[0][0] + R),
                        1e-3 +
                            1e-3 * std::fabs((z - ref.x[0]) * (z - ref.x[0]) / (ref.P[0][0] + R)));
            f.fusePos(float(z), float(R));
            ref.fuse(z, R);
        }
        ASSERT_NEAR(f.getPos(), ref.x[0], 1e-4) << k;
        ASSERT_NEAR(f.getVel(), ref.x[1], 1e-3) << k;
        ASSERT_NEAR(f.P00(), ref.P[0][0], 1e-6 + 1e-3 * ref.P[0][0]) << k;
        ASSERT_NEAR(f.P01(), ref.P[0][1], 1e-6 + 1e-3 * std::fabs(ref.P[0][1])) << k;
        ASSERT_NEAR(f.P11(), ref.P[1][1], 1e-6 + 1e-3 * ref.P[1][1]) << k;
    }
}

} // namespace
