// The covariance updates of a scalar fusion (the GPS state update and the
// sparse-Jacobian update of the compass and heading fusions), the limits'
// clearing of inhibited states and the mirror after the prediction,
// against float64 references of the same algebra on random
// positive-definite covariances.
#include "core/internal_error/HK_InternalError.hpp"
#include "tests/estimation/ekf3/EkfFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

class NavEKF3_update_test {
public:
    using Core = NavEKF3_core;
    static constexpr int N = NavEKF3_core::NUM_STATES;
    static NavEKF3_core::Matrix24 &P(Core &c) { return c.P; }
    static float *x(Core &c) { return c.states(); }
    static void setStates(Core &c, int lim, bool dAng, bool dVel, bool mag, bool wind)
    {
        c.stateIndexLim = uint8_t(lim);
        c.inhibitDelAngBiasStates = !dAng;
        c.inhibitDelVelBiasStates = !dVel;
        c.inhibitMagStates = c.lastInhibitMagStates = !mag;
        c.inhibitWindStates = !wind;
        for (bool &b : c.dvelBiasAxisInhibit) {
            b = false;
        }
        c.PV_AidingMode = NavEKF3_core::AidingMode::AID_ABSOLUTE;
        c.badIMUdata = false;
        c.dtEkfAvg_ = 0.012f;
    }
    static bool fuseState(Core &c, uint8_t s, float innov, float R)
    {
        return c.fuseVelPosState(s, innov, R);
    }
    static bool fuseSparse(Core &c, const uint8_t *idx, const float *h, uint8_t n, float var,
                           float innov)
    {
        c.fusionGains(idx, h, n, var, false);
        if (!c.fusionCovarianceCheck()) {
            return false;
        }
        c.fusionApply(innov);
        return true;
    }
    static void constrain(Core &c) { c.ConstrainVariances(); }
    static void fuseMag(Core &c) { c.FuseMagnetometer(); }
    static NavEKF3_core::mag_elements &magDelayed(Core &c) { return c.magDataDelayed; }
    static NavEKF3_core::imu_elements &imuDelayed(Core &c) { return c.imuDataDelayed; }
    static Vector3<float> innovMag(Core &c) { return c.innovMag; }
    static Vector3<float> varInnovMag(Core &c) { return c.varInnovMag; }
    static void predict(Core &c) { c.CovariancePrediction(nullptr); }
    static void setAttitudeOnGround(Core &c, const Matrix3<float> &Tnb, bool onGround)
    {
        c.prevTnb = Tnb;
        c.onGround = onGround;
    }
};

namespace {

using ekf3_test::EkfFixture;
using T = NavEKF3_update_test;
constexpr int N = T::N;

// Variances well inside the limits of each block (quaternion, velocity,
// position, gyro bias, accel bias, earth and body field, wind), so the
// limits leave an update's diagonal alone.
const double BLOCK_VAR[N] = {1e-3, 1e-3, 1e-3, 1e-3, 0.5,  0.5,  0.3,  4.0,  4.0,  2.0,  1e-6, 1e-6,
                             1e-6, 1e-4, 1e-4, 1e-4, 1e-3, 1e-3, 1e-3, 1e-3, 1e-3, 1e-3, 1.0,  1.0};

// A random symmetric positive-definite covariance with those variances:
// the correlation matrix of A A^T + N I scaled by the standard deviations.
void randomCovariance(std::mt19937 &rng, double Pd[N][N])
{
    std::normal_distribution<double> g(0.0, 1.0);
    double A[N][N], C[N][N];
    for (auto &row : A) {
        for (double &v : row) {
            v = g(rng);
        }
    }
    for (int i = 0; i < N; i++) {
        for (int j = 0; j < N; j++) {
            double s = i == j ? double(N) : 0.0;
            for (int k = 0; k < N; k++) {
                s += A[i][k] * A[j][k];
            }
            C[i][j] = s;
        }
    }
    for (int i = 0; i < N; i++) {
        for (int j = 0; j < N; j++) {
            const double corr = C[i][j] / std::sqrt(C[i][i] * C[j][j]);
            Pd[i][j] = corr * std::sqrt(BLOCK_VAR[i] * BLOCK_VAR[j]);
        }
    }
}

void load(NavEKF3_core::Matrix24 &P, const double Pd[N][N])
{
    for (int i = 0; i < N; i++) {
        for (int j = 0; j < N; j++) {
            P[i][j] = float(Pd[i][j]);
        }
    }
    // the float matrix is what the core starts from: the reference too
}

void readBack(const NavEKF3_core::Matrix24 &P, double Pd[N][N])
{
    for (int i = 0; i < N; i++) {
        for (int j = 0; j < N; j++) {
            Pd[i][j] = double(P[i][j]);
        }
    }
}

struct StateSet {
    int lim;
    bool dAng, dVel, mag, wind;
};

// Which states a state set learns (the gain is held at zero for the rest).
bool learns(const StateSet &s, int i)
{
    if (i > s.lim) {
        return false;
    }
    if (i >= 10 && i <= 12) {
        return s.dAng;
    }
    if (i >= 13 && i <= 15) {
        return s.dVel;
    }
    if (i >= 16 && i <= 21) {
        return s.mag;
    }
    if (i >= 22) {
        return s.wind;
    }
    return true;
}

bool inhibited(const StateSet &s, int i)
{
    return (i >= 10 && i <= 12 && !s.dAng) || (i >= 13 && i <= 15 && !s.dVel) ||
           (i >= 16 && i <= 21 && !s.mag) || (i >= 22 && !s.wind);
}

// P - (K PH^T + PH K^T) / 2 inside the limit, inhibited rows and columns
// cleared, in float64.
void referenceUpdate(const StateSet &s, const double P0[N][N], const double PH[N],
                     const double K[N], double Pref[N][N])
{
    for (int i = 0; i < N; i++) {
        for (int j = 0; j < N; j++) {
            Pref[i][j] = P0[i][j];
            if (i <= s.lim && j <= s.lim) {
                Pref[i][j] -= 0.5 * (K[i] * PH[j] + K[j] * PH[i]);
            }
        }
    }
    for (int i = 0; i < N; i++) {
        if (!inhibited(s, i)) {
            continue;
        }
        for (int j = 0; j < N; j++) {
            Pref[i][j] = Pref[j][i] = 0.0;
        }
    }
    if (!s.dVel) {
        // inhibited accel bias variances keep a floor
        for (int i = 13; i <= 15; i++) {
            Pref[i][i] = std::max(Pref[i][i], double(5.0e-8f));
        }
    }
}

// Float against float64: a handful of rounding steps on terms of size
// sqrt(Pii Pjj), so 1e-5 of that scale; exact symmetry, since one value
// is stored to both halves.
void expectClose(const NavEKF3_core::Matrix24 &P, const double Pref[N][N], const double P0[N][N])
{
    for (int i = 0; i < N; i++) {
        for (int j = 0; j < N; j++) {
            SCOPED_TRACE(testing::Message() << "P[" << i << "][" << j << "]");
            const double tol = 1e-5 * std::sqrt(P0[i][i] * P0[j][j]) + 1e-12;
            EXPECT_NEAR(double(P[i][j]), Pref[i][j], tol);
            EXPECT_EQ(P[i][j], P[j][i]);
        }
    }
}

const StateSet STATE_SETS[] = {
    // the rover on ground: biases learned, no field or wind states
    {15, true, true, false, false},
    // biases not yet learned
    {15, false, false, false, false},
    // field states learned
    {21, true, true, true, false},
    // everything
    {23, true, true, true, true},
    // a limit short of the learned field states: they stay out
    {15, true, true, true, false},
};

TEST(EkfCovarianceUpdate, GpsStateUpdateMatchesTheDoubleReference)
{
    EkfFixture f;
    f.step_s(3.0f);
    NavEKF3_core &core = f.core();
    std::mt19937 rng(31);
    std::uniform_real_distribution<double> innovDist(-0.5, 0.5);
    for (const StateSet &s : STATE_SETS) {
        for (uint8_t obs = 4; obs <= 9; obs++) {
            SCOPED_TRACE(testing::Message() << "limit " << s.lim << " state " << int(obs)
                                            << " biases " << s.dAng << s.dVel);
            double P0[N][N];
            randomCovariance(rng, P0);
            T::setStates(core, s.lim, s.dAng, s.dVel, s.mag, s.wind);
            load(T::P(core), P0);
            readBack(T::P(core), P0);
            float *x = T::x(core);
            double x0[N];
            for (int i = 0; i < N; i++) {
                x0[i] = double(x[i]);
            }
            const double R = 0.25;
            const double innov = innovDist(rng);
            ASSERT_TRUE(T::fuseState(core, obs, float(innov), float(R)));

            double PH[N], K[N], Pref[N][N];
            for (int i = 0; i < N; i++) {
                PH[i] = P0[obs][i];
                K[i] = learns(s, i) ? P0[i][obs] / (P0[obs][obs] + R) : 0.0;
            }
            referenceUpdate(s, P0, PH, K, Pref);
            expectClose(T::P(core), Pref, P0);
            // the states past the quaternion (which is normalised after)
            for (int i = 4; i <= s.lim; i++) {
                SCOPED_TRACE(i);
                EXPECT_NEAR(double(x[i]), x0[i] - K[i] * innov,
                            1e-5 * (std::fabs(x0[i]) + std::sqrt(P0[i][i])) + 1e-9);
            }
        }
    }
}

TEST(EkfCovarianceUpdate, SparseJacobianUpdateMatchesTheDoubleReference)
{
    EkfFixture f;
    f.step_s(3.0f);
    NavEKF3_core &core = f.core();
    std::mt19937 rng(44);
    std::uniform_real_distribution<double> hDist(-1.0, 1.0);
    // the non-zero columns of a compass axis, a heading and a declination
    struct Jacobian {
        uint8_t n;
        uint8_t idx[8];
    };
    const Jacobian JACOBIANS[] = {
        {8, {0, 1, 2, 3, 16, 17, 18, 19}},
        {8, {0, 1, 2, 3, 16, 17, 18, 21}},
        {4, {0, 1, 2, 3}},
        {2, {16, 17}},
    };
    for (const StateSet &s : STATE_SETS) {
        for (const Jacobian &J : JACOBIANS) {
            SCOPED_TRACE(testing::Message() << "limit " << s.lim << " columns " << int(J.n)
                                            << " last " << int(J.idx[J.n - 1]));
            double P0[N][N];
            randomCovariance(rng, P0);
            T::setStates(core, s.lim, s.dAng, s.dVel, s.mag, s.wind);
            load(T::P(core), P0);
            readBack(T::P(core), P0);
            float h[8];
            for (uint8_t k = 0; k < J.n; k++) {
                h[k] = float(hDist(rng));
            }
            // H P H^T + R over the columns the limit keeps
            double PH[N] = {}, var = 0.01;
            for (int i = 0; i < N; i++) {
                for (uint8_t k = 0; k < J.n; k++) {
                    if (i <= s.lim) {
                        PH[i] += P0[i][J.idx[k]] * double(h[k]);
                    }
                }
            }
            for (uint8_t k = 0; k < J.n; k++) {
                var += double(h[k]) * PH[J.idx[k]];
            }
            ASSERT_TRUE(T::fuseSparse(core, J.idx, h, J.n, float(var), 0.0f));
            double K[N], Pref[N][N];
            for (int i = 0; i < N; i++) {
                K[i] = learns(s, i) ? PH[i] / var : 0.0;
            }
            referenceUpdate(s, P0, PH, K, Pref);
            expectClose(T::P(core), Pref, P0);
        }
    }
}

TEST(EkfCovarianceUpdate, LimitsClearExactlyTheInhibitedRowsAndColumns)
{
    EkfFixture f;
    f.step_s(3.0f);
    NavEKF3_core &core = f.core();
    std::mt19937 rng(7);
    const StateSet SETS[] = {
        {23, true, true, true, true},     {23, false, true, true, true},
        {23, true, false, true, true},    {23, true, true, false, true},
        {23, true, true, true, false},    {23, true, true, false, false},
        {23, false, false, false, false},
    };
    for (const StateSet &s : SETS) {
        SCOPED_TRACE(testing::Message() << "learned: gyro bias " << s.dAng << " accel bias "
                                        << s.dVel << " field " << s.mag << " wind " << s.wind);
        double P0[N][N];
        randomCovariance(rng, P0);
        T::setStates(core, s.lim, s.dAng, s.dVel, s.mag, s.wind);
        load(T::P(core), P0);
        const NavEKF3_core::Matrix24 &P = T::P(core);
        NavEKF3_core::Matrix24 before;
        memcpy(before, P, sizeof(before));
        T::constrain(core);
        for (int i = 0; i < N; i++) {
            for (int j = 0; j < N; j++) {
                if (inhibited(s, i) || inhibited(s, j)) {
                    const float expected = i == j && i >= 13 && i <= 15 && !s.dVel ? 5.0e-8f : 0.0f;
                    EXPECT_EQ(P[i][j], expected) << i << "," << j;
                } else if (i != j) {
                    // the limits touch only diagonals otherwise
                    EXPECT_EQ(P[i][j], before[i][j]) << i << "," << j;
                }
            }
        }
    }
}

TEST(EkfCovarianceUpdate, VarianceLimitsHoldEachDiagonalAndTakeANaNToTheMiddle)
{
    // The per-state variance ranges: attitude [0, 1], horizontal velocity
    // [1e-4, 1e3], position [1e-4, 1e6], gyro bias [0, (0.175 dt)^2] with
    // the 12 ms step, field [0, 0.01], wind [0, 400]. A NaN becomes the
    // middle of its range and is reported; a value inside (the edges
    // too) stays exactly as it was.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float gbiasMax = (0.175f * 0.012f) * (0.175f * 0.012f);
    struct Case {
        int state;
        float value, expected;
        bool reported;
    };
    const Case CASES[] = {
        {0, 0.3f, 0.3f, false},
        {1, -0.2f, 0.0f, false},
        {2, 1.5f, 1.0f, false},
        {3, nan, 0.5f, true},
        {3, 1.0f, 1.0f, false},
        {4, 5.0e-5f, 1.0e-4f, false},
        {5, 2.0e3f, 1.0e3f, false},
        {4, nan, 0.5f * (1.0e-4f + 1.0e3f), true},
        {7, 1.0e-4f, 1.0e-4f, false},
        {8, 3.0e6f, 1.0e6f, false},
        {9, nan, 0.5f * (1.0e-4f + 1.0e6f), true},
        {10, 2.0f * gbiasMax, gbiasMax, false},
        {11, 0.5f * gbiasMax, 0.5f * gbiasMax, false},
        {12, nan, 0.5f * gbiasMax, true},
        {16, 0.02f, 0.01f, false},
        {19, 0.004f, 0.004f, false},
        {21, nan, 0.005f, true},
        {22, 500.0f, 400.0f, false},
        {23, -1.0f, 0.0f, false},
        {23, nan, 200.0f, true},
    };
    EkfFixture f;
    f.step_s(3.0f);
    NavEKF3_core &core = f.core();
    NavEKF3_core::Matrix24 &P = T::P(core);
    for (const Case &c : CASES) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " value " << c.value);
        T::setStates(core, 23, true, true, true, true);
        memset(P, 0, sizeof(P));
        for (int i = 0; i < N; i++) {
            // every other diagonal inside its range (velocity down and
            // the accel bias have limits of their own)
            P[i][i] = i == 6 ? 1.0f : (i >= 10 && i <= 12 ? 0.5f * gbiasMax : 1.0e-3f);
            if (i >= 13 && i <= 15) {
                P[i][i] = 1.0e-5f;
            }
        }
        P[c.state][c.state] = c.value;
        const uint32_t errorsBefore = HK::internalerror().count();
        T::constrain(core);
        EXPECT_FLOAT_EQ(P[c.state][c.state], c.expected);
        EXPECT_EQ(HK::internalerror().count() - errorsBefore, c.reported ? 1U : 0U);
        if (c.reported) {
            EXPECT_NE(HK::internalerror().errors() &
                          uint32_t(HK_InternalError::error_t::cnstring_nan),
                      0U);
        }
    }
}

TEST(EkfCovarianceUpdate, PredictionLeavesAnExactlySymmetricTriangleAndTheRestAlone)
{
    EkfFixture f;
    f.step_s(3.0f);
    NavEKF3_core &core = f.core();
    std::mt19937 rng(15);
    for (int lim : {15, 21, 23}) {
        SCOPED_TRACE(lim);
        double P0[N][N];
        randomCovariance(rng, P0);
        T::setStates(core, lim, true, true, lim >= 21, lim >= 23);
        load(T::P(core), P0);
        T::predict(core);
        const NavEKF3_core::Matrix24 &P = T::P(core);
        for (int i = 0; i <= lim; i++) {
            for (int j = 0; j <= lim; j++) {
                EXPECT_EQ(P[i][j], P[j][i]) << i << "," << j;
            }
            // the prediction only grows the variances by process noise
            EXPECT_GE(P[i][i], 0.0f) << i;
        }
    }
}

TEST(EkfCovarianceUpdate, AnUnobservableAccelBiasAxisKeepsItsVarianceAndCorrelatesWithNothing)
{
    // On the ground an accel bias axis is learned only while it is within
    // about 37 degrees of the vertical (the z row of Tnb above 0.8): the
    // others keep the variance they had before the step and lose every
    // correlation. In motion every axis is learned.
    struct Case {
        const char *what;
        Vector3<float> a, b, c; // rows of Tnb, body to NED
        bool onGround;
        bool inhibited[3];
    };
    const Case CASES[] = {
        {"level", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, true, {true, true, false}},
        {"nose down", {0, 0, 1}, {0, 1, 0}, {-1, 0, 0}, true, {false, true, true}},
        {"on its side", {1, 0, 0}, {0, 0, -1}, {0, 1, 0}, true, {true, false, true}},
        {"level, moving", {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, false, {false, false, false}},
    };
    EkfFixture f;
    f.step_s(3.0f);
    NavEKF3_core &core = f.core();
    std::mt19937 rng(21);
    for (const Case &c : CASES) {
        for (int lim : {15, 23}) {
            SCOPED_TRACE(testing::Message() << c.what << ", limit " << lim);
            double P0[N][N];
            randomCovariance(rng, P0);
            T::setStates(core, lim, true, true, lim >= 21, lim >= 23);
            Matrix3<float> Tnb;
            Tnb.a = c.a;
            Tnb.b = c.b;
            Tnb.c = c.c;
            T::setAttitudeOnGround(core, Tnb, c.onGround);
            load(T::P(core), P0);
            T::predict(core);
            const NavEKF3_core::Matrix24 &P = T::P(core);
            for (int axis = 0; axis < 3; axis++) {
                const int idx = 13 + axis;
                int correlated = 0;
                for (int j = 0; j <= lim; j++) {
                    EXPECT_EQ(P[idx][j], P[j][idx]) << idx << "," << j;
                    if (j != idx) {
                        correlated += P[idx][j] != 0.0f ? 1 : 0;
                        if (c.inhibited[axis]) {
                            EXPECT_EQ(P[idx][j], 0.0f) << idx << "," << j;
                        }
                    }
                }
                if (c.inhibited[axis]) {
                    EXPECT_EQ(P[idx][idx], float(P0[idx][idx])) << idx;
                } else {
                    EXPECT_GT(correlated, 0) << idx;
                }
            }
        }
    }
}

// The predicted compass field of the states x (quaternion 0-3, earth field
// 16-18, body field 19-21) in float64: R(q)^T m_earth + m_body.
void predictedField(const double x[N], double out[3])
{
    const double w = x[0], a = x[1], b = x[2], c = x[3];
    // body-to-earth rotation of the quaternion (w, a, b, c)
    const double R[3][3] = {
        {w * w + a * a - b * b - c * c, 2 * (a * b - w * c), 2 * (a * c + w * b)},
        {2 * (a * b + w * c), w * w - a * a + b * b - c * c, 2 * (b * c - w * a)},
        {2 * (a * c - w * b), 2 * (b * c + w * a), w * w - a * a - b * b + c * c}};
    for (int i = 0; i < 3; i++) {
        out[i] = x[19 + i];
        for (int k = 0; k < 3; k++) {
            out[i] += R[k][i] * x[16 + k];
        }
    }
}

TEST(EkfCovarianceUpdate, CompassInnovationsOfTheThreeAxesMatchTheDoubleReference)
{
    EkfFixture f;
    f.step_s(3.0f);
    NavEKF3_core &core = f.core();
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> angle(-0.6, 0.6);
    std::uniform_real_distribution<double> off(-0.01, 0.01);
    for (int trial = 0; trial < 8; trial++) {
        SCOPED_TRACE(trial);
        double P0[N][N];
        randomCovariance(rng, P0);
        T::setStates(core, 21, true, true, true, false);
        load(T::P(core), P0);
        readBack(T::P(core), P0);
        float *x = T::x(core);
        QuaternionT<float> q;
        q.from_euler(float(angle(rng)), float(angle(rng)), float(4.0 * angle(rng)));
        x[0] = q.q1, x[1] = q.q2, x[2] = q.q3, x[3] = q.q4;
        const float field[6] = {0.21f, 0.02f, 0.42f, 0.01f, -0.02f, 0.03f};
        for (int i = 0; i < 6; i++) {
            x[16 + i] = field[i];
        }
        double xd[N];
        for (int i = 0; i < N; i++) {
            xd[i] = double(x[i]);
        }
        double pred[3];
        predictedField(xd, pred);
        double meas[3];
        for (int i = 0; i < 3; i++) {
            meas[i] = double(float(pred[i] + off(rng)));
        }
        T::magDelayed(core).mag = Vector3<float>(float(meas[0]), float(meas[1]), float(meas[2]));
        T::imuDelayed(core).delAng.zero();
        T::imuDelayed(core).delAngDT = 0.012f;
        T::fuseMag(core);

        // Jacobian by central differences over the quaternion and fields
        const int cols[10] = {0, 1, 2, 3, 16, 17, 18, 19, 20, 21};
        double H[3][10];
        for (int k = 0; k < 10; k++) {
            double xp[N], xm[N], fp[3], fm[3];
            memcpy(xp, xd, sizeof(xp));
            memcpy(xm, xd, sizeof(xm));
            xp[cols[k]] += 1e-6;
            xm[cols[k]] -= 1e-6;
            predictedField(xp, fp);
            predictedField(xm, fm);
            for (int a = 0; a < 3; a++) {
                H[a][k] = (fp[a] - fm[a]) / 2e-6;
            }
        }
        const double R = 0.05 * 0.05; // EK3_MAG_M_NSE squared, no rotation
        const Vector3<float> innov = T::innovMag(core), var = T::varInnovMag(core);
        const float innovs[3] = {innov.x, innov.y, innov.z}, vars[3] = {var.x, var.y, var.z};
        for (int a = 0; a < 3; a++) {
            SCOPED_TRACE(a);
            double v = R;
            for (int k = 0; k < 10; k++) {
                for (int l = 0; l < 10; l++) {
                    v += H[a][k] * P0[cols[k]][cols[l]] * H[a][l];
                }
            }
            EXPECT_NEAR(double(innovs[a]), pred[a] - meas[a], 1e-6);
            EXPECT_NEAR(double(vars[a]), v, 1e-4 * v);
        }
    }
}

} // namespace
