// The closed-form covariance prediction against a double-precision
// reference: the motion model written out again here (quaternion product,
// rotation of the delta velocity as q (x) dV (x) q*), differentiated by
// central differences about a random full state with non-zero biases, and
// F P F^T + G Q G^T formed by plain matrix products. Also a few entries
// worked by hand, which pin the conventions the reference shares with the
// code (quaternion order, rotation direction, signs of the bias terms), and
// the rule that nothing outside the upper triangle up to the limit is
// written.
#include "estimation/ekf3/NavEKF3_CovPredict.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

namespace {

using ekf3_covariance::NUM_STATES;
using ekf3_covariance::PredictInputs;

constexpr int N = NUM_STATES;
constexpr int NUM_INPUTS = 6; // delta angle, delta velocity
constexpr double GRAVITY_M_S2 = 9.80665;

// ---- the reference model, in double ---------------------------------------

struct Quat {
    double w, x, y, z;
};

Quat mul(const Quat &a, const Quat &b)
{
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
            a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

// Rotates a body vector into NED: q (x) (0, v) (x) q*, valid for any q
// (for a non-unit q it scales by |q|^2, as the rotation-matrix form does).
void rotate(const Quat &q, const double v[3], double out[3])
{
    const Quat r = mul(mul(q, {0.0, v[0], v[1], v[2]}), {q.w, -q.x, -q.y, -q.z});
    out[0] = r.x;
    out[1] = r.y;
    out[2] = r.z;
}

// x: the 24 states; u: measured delta angle and delta velocity (the bias
// states come off them here, as in the filter).
void transition(const double x[N], const double u[NUM_INPUTS], double dt, double out[N])
{
    for (int i = 0; i < N; i++) {
        out[i] = x[i];
    }
    const Quat q{x[0], x[1], x[2], x[3]};
    const double da[3] = {u[0] - x[10], u[1] - x[11], u[2] - x[12]};
    const double dv[3] = {u[3] - x[13], u[4] - x[14], u[5] - x[15]};
    const Quat qn = mul(q, {1.0, 0.5 * da[0], 0.5 * da[1], 0.5 * da[2]});
    out[0] = qn.w;
    out[1] = qn.x;
    out[2] = qn.y;
    out[3] = qn.z;
    double dv_ned[3];
    rotate(q, dv, dv_ned);
    for (int i = 0; i < 3; i++) {
        out[4 + i] = x[4 + i] + dv_ned[i];
        out[7 + i] = x[7 + i] + x[4 + i] * dt;
    }
    out[6] += GRAVITY_M_S2 * dt;
}

struct Reference {
    double F[N][N];
    double G[N][NUM_INPUTS];
};

// Central differences. The model is at most quadratic in any one variable,
// so the step size only sets the rounding.
void jacobians(const double x[N], const double u[NUM_INPUTS], double dt, Reference &r)
{
    constexpr double STEP = 1e-2;
    double hi[N], lo[N], xp[N], up[NUM_INPUTS];
    for (int c = 0; c < N + NUM_INPUTS; c++) {
        for (int s = 0; s < 2; s++) {
            std::memcpy(xp, x, sizeof(xp));
            std::memcpy(up, u, sizeof(up));
            const double h = s == 0 ? STEP : -STEP;
            if (c < N) {
                xp[c] += h;
            } else {
                up[c - N] += h;
            }
            transition(xp, up, dt, s == 0 ? hi : lo);
        }
        for (int row = 0; row < N; row++) {
            const double d = (hi[row] - lo[row]) / (2.0 * STEP);
            if (c < N) {
                r.F[row][c] = d;
            } else {
                r.G[row][c - N] = d;
            }
        }
    }
}

// F P F^T + G Q G^T, plus the process noise on the diagonal from 10 on.
void reference_next_p(const Reference &r, const float P[N][N], const PredictInputs &in,
                      double out[N][N])
{
    double fp[N][N] = {};
    for (int i = 0; i < N; i++) {
        for (int k = 0; k < N; k++) {
            for (int l = 0; l < N; l++) {
                fp[i][k] += r.F[i][l] * static_cast<double>(P[l][k]);
            }
        }
    }
    double q[NUM_INPUTS];
    for (int m = 0; m < 3; m++) {
        q[m] = static_cast<double>(in.dAngVar[m]);
        q[3 + m] = static_cast<double>(in.dVelVar[m]);
    }
    for (int i = 0; i < N; i++) {
        for (int j = 0; j < N; j++) {
            double sum = 0.0;
            for (int k = 0; k < N; k++) {
                sum += fp[i][k] * r.F[j][k];
            }
            for (int m = 0; m < NUM_INPUTS; m++) {
                sum += r.G[i][m] * q[m] * r.G[j][m];
            }
            out[i][j] = sum;
        }
    }
    for (int i = 10; i < N; i++) {
        out[i][i] += static_cast<double>(in.processNoise[i - 10]);
    }
}

// ---- random cases ---------------------------------------------------------

// Uniform draws straight from the engine's bits, so the cases are the same
// with every standard library.
class Draw {
public:
    explicit Draw(uint32_t seed) : _rng(seed) {}
    double uniform(double lo, double hi) { return lo + (hi - lo) * (_rng() / 4294967296.0); }

private:
    std::mt19937 _rng;
};

struct Case {
    float P[N][N];
    PredictInputs in;
    Reference ref;
};

// A positive-definite P with its diagonal spread log-uniformly over
// [1e-9, 1e3]: a random correlation matrix (A A^T plus a ridge, scaled to a
// unit diagonal) scaled by the standard deviations.
void random_covariance(Draw &d, float P[N][N])
{
    double a[N][N], m[N][N], sd[N];
    for (int i = 0; i < N; i++) {
        for (int j = 0; j < N; j++) {
            a[i][j] = d.uniform(-1.0, 1.0);
        }
        sd[i] = std::sqrt(std::pow(10.0, d.uniform(-9.0, 3.0)));
    }
    for (int i = 0; i < N; i++) {
        for (int j = 0; j < N; j++) {
            m[i][j] = i == j ? 2.0 : 0.0;
            for (int k = 0; k < N; k++) {
                m[i][j] += a[i][k] * a[j][k];
            }
        }
    }
    for (int i = 0; i < N; i++) {
        for (int j = 0; j <= i; j++) {
            const double c = m[i][j] / std::sqrt(m[i][i] * m[j][j]);
            P[i][j] = P[j][i] = static_cast<float>(c * sd[i] * sd[j]);
        }
    }
}

// One case: a unit quaternion, |v| <= 30 m/s, biases inside the filter's
// state limits (gyro +-0.5 rad/s, accel +-1 m/s^2 at the default limit,
// both as per-step deltas), IMU deltas of a moving vehicle, dt 6-40 ms.
void random_case(Draw &d, Case &c)
{
    random_covariance(d, c.P);
    const double dt = d.uniform(0.006, 0.04);
    double x[N], u[NUM_INPUTS];
    double qn = 0.0;
    for (int i = 0; i < 4; i++) {
        x[i] = d.uniform(-1.0, 1.0);
        qn += x[i] * x[i];
    }
    for (int i = 0; i < 4; i++) {
        // Rounded to float first, so the code and the reference see the
        // same attitude.
        x[i] = static_cast<double>(static_cast<float>(x[i] / std::sqrt(qn)));
    }
    const double speed = d.uniform(0.0, 30.0) / std::sqrt(3.0);
    for (int i = 0; i < 3; i++) {
        x[4 + i] = d.uniform(-speed, speed);
        x[7 + i] = d.uniform(-1000.0, 1000.0);
        x[10 + i] = d.uniform(-0.5, 0.5) * dt;
        x[13 + i] = d.uniform(-1.0, 1.0) * dt;
        u[i] = d.uniform(-3.0, 3.0) * dt;
        u[3 + i] = d.uniform(-15.0, 15.0) * dt;
    }
    u[5] -= GRAVITY_M_S2 * dt;
    for (int i = 16; i < N; i++) {
        x[i] = d.uniform(-0.5, 0.5);
    }
    for (int i = 0; i < 3; i++) {
        // The corrected deltas the filter hands over, and the same values
        // back in double as the measured deltas.
        c.in.dAng[i] = static_cast<float>(u[i] - x[10 + i]);
        c.in.dVel[i] = static_cast<float>(u[3 + i] - x[13 + i]);
        u[i] = static_cast<double>(c.in.dAng[i]) + x[10 + i];
        u[3 + i] = static_cast<double>(c.in.dVel[i]) + x[13 + i];
        c.in.dAngVar[i] = static_cast<float>(std::pow(dt * d.uniform(0.001, 0.1), 2.0));
        c.in.dVelVar[i] = static_cast<float>(std::pow(dt * d.uniform(0.05, 5.0), 2.0));
    }
    for (int i = 0; i < 4; i++) {
        c.in.q[i] = static_cast<float>(x[i]);
    }
    c.in.dt = static_cast<float>(dt);
    for (int i = 0; i < 14; i++) {
        c.in.processNoise[i] = static_cast<float>(std::pow(10.0, d.uniform(-14.0, -4.0)));
    }
    jacobians(x, u, static_cast<double>(c.in.dt), c.ref);
}

// A pattern no computed entry can take by chance.
float sentinel(int i, int j)
{
    const uint32_t bits = 0x7fa00000u + static_cast<uint32_t>(i * N + j); // quiet NaNs
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

bool is_sentinel(float f, int i, int j)
{
    const float s = sentinel(i, j);
    return std::memcmp(&f, &s, sizeof(f)) == 0;
}

void fill_sentinel(float m[N][N])
{
    for (int i = 0; i < N; i++) {
        for (int j = 0; j < N; j++) {
            m[i][j] = sentinel(i, j);
        }
    }
}

// Relative to the scale of the entry's row and column.
bool within(double gen, double ref, double ref_ii, double ref_jj)
{
    return std::fabs(gen - ref) <= 1e-4 * std::sqrt(ref_ii * ref_jj) + 1e-12;
}

constexpr int NUM_CASES = 1000;
constexpr uint32_t SEED = 20240611u;

} // namespace

// Every limit the filter uses (9, 12, 15, 21, 23) and those between them:
// each entry of the upper triangle up to the limit matches the reference,
// and every other entry keeps its sentinel bit for bit.
TEST(CovariancePrediction, MatchesTheNumericalReferenceUpToEachLimit)
{
    Draw d(SEED);
    static Case c; // 2.3 KB of P plus 4.6 KB of Jacobian: off the stack
    static float next[N][N];
    static double ref[N][N];
    for (int n = 0; n < NUM_CASES; n++) {
        random_case(d, c);
        reference_next_p(c.ref, c.P, c.in, ref);
        for (int lim = 9; lim <= 23; lim++) {
            fill_sentinel(next);
            ekf3_covariance::predict(c.P, c.in, static_cast<uint8_t>(lim), next);
            for (int i = 0; i < N; i++) {
                for (int j = 0; j < N; j++) {
                    if (i <= j && j <= lim) {
                        const double g = static_cast<double>(next[i][j]);
                        ASSERT_TRUE(within(g, ref[i][j], ref[i][i], ref[j][j]))
                            << "case " << n << " limit " << lim << " entry " << i << "," << j
                            << ": " << g << " against " << ref[i][j];
                    } else {
                        ASSERT_TRUE(is_sentinel(next[i][j], i, j))
                            << "case " << n << " limit " << lim << " wrote " << i << "," << j;
                    }
                }
            }
        }
    }
}

// The quaternion block alone: for a P whose attitude rows and columns are
// zero, as the caller arranges, and for a full P, where it is that block of
// the full prediction. All 16 entries, mirrored exactly.
TEST(CovariancePrediction, QuaternionBlockMatchesTheReference)
{
    Draw d(SEED + 1);
    static Case c;
    static double ref[N][N];
    for (int n = 0; n < NUM_CASES; n++) {
        random_case(d, c);
        for (const bool zeroed : {false, true}) {
            if (zeroed) {
                for (int i = 0; i < N; i++) {
                    for (int k = 0; k < 4; k++) {
                        c.P[i][k] = c.P[k][i] = 0.0f;
                    }
                }
            }
            reference_next_p(c.ref, c.P, c.in, ref);
            float quat[4][4];
            std::memset(quat, 0xff, sizeof(quat));
            ekf3_covariance::predict_quaternion_block(c.P, c.in, quat);
            for (int i = 0; i < 4; i++) {
                for (int j = 0; j < 4; j++) {
                    ASSERT_TRUE(
                        within(static_cast<double>(quat[i][j]), ref[i][j], ref[i][i], ref[j][j]))
                        << "case " << n << (zeroed ? " zeroed" : " full") << " entry " << i << ","
                        << j << ": " << quat[i][j] << " against " << ref[i][j];
                    ASSERT_EQ(std::memcmp(&quat[i][j], &quat[j][i], sizeof(float)), 0)
                        << "case " << n << " entry " << i << "," << j;
                }
            }
        }
    }
}

// Entries worked by hand from the model, on a P that is zero but for the
// variances named in each row. They fix the conventions: the body x axis
// points north at zero yaw and east at 90 degrees of yaw; a roll of 90
// degrees turns body y to down; the attitude error of a gyro bias has the
// opposite sign of the rate it adds; position integrates velocity.
TEST(CovariancePrediction, HandWorkedEntries)
{
    const float S = std::sqrt(0.5f);
    struct Row {
        const char *what;
        float q[4];
        int var_state; // state given variance VAR in P, or -1
        int i, j;      // entry read
        float expected;
    };
    // IMU noise: delta-angle variances (1, 2, 3)e-6, delta-velocity
    // variances (4, 5, 6)e-4; dt 0.02 s; VAR 0.01; zero deltas.
    constexpr float VAR = 0.01f;
    const Row rows[] = {
        {"level: north from body x", {1, 0, 0, 0}, -1, 4, 4, 4e-4f},
        {"level: east from body y", {1, 0, 0, 0}, -1, 5, 5, 5e-4f},
        {"level: down from body z", {1, 0, 0, 0}, -1, 6, 6, 6e-4f},
        {"yaw 90: north from body y", {S, 0, 0, S}, -1, 4, 4, 5e-4f},
        {"yaw 90: east from body x", {S, 0, 0, S}, -1, 5, 5, 4e-4f},
        {"roll 90: east from body z", {S, S, 0, 0}, -1, 5, 5, 6e-4f},
        {"roll 90: down from body y", {S, S, 0, 0}, -1, 6, 6, 5e-4f},
        {"level: no cross term north-east", {1, 0, 0, 0}, -1, 4, 5, 0.0f},
        {"level: q1 from delta angle x", {1, 0, 0, 0}, -1, 1, 1, 0.25e-6f},
        {"level: q3 from delta angle z", {1, 0, 0, 0}, -1, 3, 3, 0.75e-6f},
        {"level: q0 has no first-order noise", {1, 0, 0, 0}, -1, 0, 0, 0.0f},
        {"gyro bias x: q1 variance", {1, 0, 0, 0}, 10, 1, 1, 0.25e-6f + 0.25f * VAR},
        {"gyro bias x: q1 against the bias", {1, 0, 0, 0}, 10, 1, 10, -0.5f * VAR},
        {"accel bias y: east against the bias", {1, 0, 0, 0}, 14, 5, 14, -VAR},
        {"velocity north: position variance", {1, 0, 0, 0}, 4, 7, 7, 0.02f * 0.02f * VAR},
        {"velocity north: position against velocity", {1, 0, 0, 0}, 4, 4, 7, 0.02f * VAR},
        {"wind: carried over", {1, 0, 0, 0}, 22, 22, 22, VAR + 1e-5f},
    };
    for (const Row &r : rows) {
        static float P[N][N];
        static float next[N][N];
        std::memset(P, 0, sizeof(P));
        if (r.var_state >= 0) {
            P[r.var_state][r.var_state] = VAR;
        }
        PredictInputs in{};
        std::memcpy(in.q, r.q, sizeof(in.q));
        in.dt = 0.02f;
        for (int k = 0; k < 3; k++) {
            in.dAngVar[k] = static_cast<float>(k + 1) * 1e-6f;
            in.dVelVar[k] = static_cast<float>(k + 4) * 1e-4f;
        }
        in.processNoise[22 - 10] = 1e-5f;
        ekf3_covariance::predict(P, in, ekf3_covariance::STATE_LIM_MAX, next);
        EXPECT_NEAR(next[r.i][r.j], r.expected, 1e-6f * std::fabs(r.expected) + 1e-12f) << r.what;
    }
}

// Limits outside 9..23: above 23 act as 23 (and write nothing past the
// matrix), below 9 as 9.
TEST(CovariancePrediction, LimitsOutsideTheRangeAreClamped)
{
    struct Row {
        uint8_t limit;
        int written_to;
    };
    const Row rows[] = {{0, 9}, {8, 9}, {24, 23}, {255, 23}};
    Draw d(SEED + 2);
    static Case c;
    static float next[N][N];
    random_case(d, c);
    for (const Row &r : rows) {
        fill_sentinel(next);
        ekf3_covariance::predict(c.P, c.in, r.limit, next);
        for (int i = 0; i < N; i++) {
            for (int j = 0; j < N; j++) {
                const bool written = i <= j && j <= r.written_to;
                EXPECT_EQ(!is_sentinel(next[i][j], i, j), written)
                    << "limit " << int(r.limit) << " entry " << i << "," << j;
            }
        }
    }
}
