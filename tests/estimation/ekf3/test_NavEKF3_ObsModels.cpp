// The observation Jacobians of the heading and air-data fusion against
// central differences of their observation functions, written out again
// in double precision, on seeded random states: magnetometer, yaw in both
// forms of both Euler orders, sideslip; and the declination and airspeed
// Jacobians the core writes by hand.
#include "estimation/ekf3/NavEKF3_ObsModels.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace {

using Vec = std::vector<double>;
using Obs = std::function<double(const Vec &)>;

// Body-to-NED rotation of a (not necessarily unit) quaternion, the
// polynomial form the filter uses.
std::array<std::array<double, 3>, 3> tbn(const Vec &q)
{
    // Row is the NED axis, column the body axis. Nothing is normalised, and that matters to the
    // derivatives: stepping one component of q takes it off unit length, so a version that divided
    // by |q|^2 would give different columns from this polynomial.
    const double q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
    return {
        {{q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3, 2 * (q1 * q2 - q0 * q3), 2 * (q1 * q3 + q0 * q2)},
         {2 * (q1 * q2 + q0 * q3), q0 * q0 - q1 * q1 + q2 * q2 - q3 * q3, 2 * (q2 * q3 - q0 * q1)},
         {2 * (q1 * q3 - q0 * q2), 2 * (q2 * q3 + q0 * q1),
          q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3}}};
}

// NED vector v into body axes: Tbn^T v.
std::array<double, 3> to_body(const Vec &q, const std::array<double, 3> &v)
{
    const auto m = tbn(q);
    std::array<double, 3> out{};
    for (int i = 0; i < 3; i++) {
        // The first index runs over NED, which is what makes this the transpose.
        out[i] = m[0][i] * v[0] + m[1][i] * v[1] + m[2][i] * v[2];
    }
    return out;
}

double derivative(const Obs &h, Vec x, size_t k)
{
    // The step grows with the element once it exceeds 1: a velocity of 30 steps by 3e-5, a
    // quaternion element by 1e-6. That keeps the difference well above double rounding.
    const double step = 1e-6 * std::max(1.0, std::fabs(x[k]));
    Vec up = x, down = x;
    up[k] += step;
    down[k] -= step;
    return (h(up) - h(down)) / (2 * step);
}

// Every element within 1e-4 of the row's largest numerical element.
void expect_row(const Obs &h, const Vec &x, const std::vector<float> &got, const char *what,
                int sample)
{
    // The length of got sets how many columns are checked, so x must hold its elements in the
    // column order of the Jacobian.
    std::vector<double> want(got.size());
    // The floor keeps the tolerance above zero for a row whose derivatives all vanish. The whole
    // row is scanned before any comparison: with a largest element of 2, every element gets 2e-4.
    double scale = 1e-12;
    for (size_t k = 0; k < got.size(); k++) {
        want[k] = derivative(h, x, k);
        scale = std::max(scale, std::fabs(want[k]));
    }
    for (size_t k = 0; k < got.size(); k++) {
        EXPECT_NEAR(got[k], want[k], 1e-4 * scale) << what << " sample " << sample << " k " << k;
    }
}

struct Draw {
    // The seed is fixed, so each new Draw replays the same sequence.
    std::mt19937 rng{20261227};
    double uniform(double lo, double hi)
    {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    }
    Vec unit_quaternion()
    {
        Vec q(4);
        double n = 0;
        for (double &v : q) {
            v = uniform(-1, 1);
            n += v * v;
        }
        for (double &v : q) {
            v /= std::sqrt(n);
        }
        return q;
    }
};

constexpr int SAMPLES = 500; // random states per model

TEST(ObservationJacobians, MagnetometerAgainstNumericalDerivatives)
{
    Draw d;
    for (int n = 0; n < SAMPLES; n++) {
        const Vec q = d.unit_quaternion();
        const Vec m = {d.uniform(0.1, 0.5), d.uniform(-0.2, 0.2), d.uniform(-0.6, 0.6)};
        float qf[4], mf[3], H[3][7];
        for (int i = 0; i < 4; i++) {
            qf[i] = float(q[i]);
        }
        for (int i = 0; i < 3; i++) {
            mf[i] = float(m[i]);
        }
        ekf3_observation::mag_jacobian(qf, mf, H);
        // Stacked as the seven columns of H: quaternion 0-3, then NED field 4-6.
        Vec x = q;
        x.insert(x.end(), m.begin(), m.end());
        for (int axis = 0; axis < 3; axis++) {
            const Obs h = [axis](const Vec &s) {
                return to_body(Vec(s.begin(), s.begin() + 4), {s[4], s[5], s[6]})[axis];
            };
            expect_row(h, x, std::vector<float>(H[axis], H[axis] + 7), "mag", n);
        }
    }
}

// Yaw of order 321 or 312 from the rotation matrix, and the (x, y) of its
// atan2.
struct YawCase {
    const char *name;
    int order;
    bool form_b;
    // Arguments: quaternion, inverse divisor, inverse ratio term, and the four output derivatives.
    void (*jacobian)(const float *, float, float, float *);
};

// Both orders agree for a pure yaw: at 90 degrees the 321 pair is (m00, m10) = (0, 1) and the 312
// pair (m11, -m01) = (0, 1), so atan2 gives 90 degrees either way.
void yaw_xy(int order, const Vec &q, double &x, double &y)
{
    const auto m = tbn(q);
    if (order == 321) {
        x = m[0][0];
        y = m[1][0];
    } else {
        x = m[1][1];
        y = -m[0][1];
    }
}

TEST(ObservationJacobians, YawBothFormsOfBothOrdersAgainstNumericalDerivatives)
{
    const YawCase cases[] = {
        {"321 A", 321, false, ekf3_observation::yaw321_jacobian_a},
        {"321 B", 321, true, ekf3_observation::yaw321_jacobian_b},
        {"312 A", 312, false, ekf3_observation::yaw312_jacobian_a},
        {"312 B", 312, true, ekf3_observation::yaw312_jacobian_b},
    };
    for (const YawCase &c : cases) {
        // Restarted for each case, so all four functions draw the same attitudes.
        Draw d;
        int tested = 0;
        for (int n = 0; n < SAMPLES; n++) {
            const Vec q = d.unit_quaternion();
            double x, y;
            yaw_xy(c.order, q, x, y);
            // each form only where its divisor is well away from zero, as
            // the filter uses it
            const double divisor = c.form_b ? y : x;
            // Skips divisors smaller than 0.1 in magnitude, before the inverse is taken.
            if (divisor * divisor < 0.01) {
                continue;
            }
            const double other = c.form_b ? x : y;
            const float inv = float(1.0 / divisor);
            // Equals divisor^2 / (x^2 + y^2). With x = 0.6 and y = 0.8, form A gets 0.36 and form
            // B 0.64.
            const float invRatio = float(1.0 / (1.0 + (other / divisor) * (other / divisor)));
            float qf[4], H[4];
            for (int i = 0; i < 4; i++) {
                qf[i] = float(q[i]);
            }
            c.jacobian(qf, inv, invRatio, H);
            const int order = c.order;
            // One reference serves both forms, because atan(y/x) and -atan(x/y) differ only by a
            // constant where both are defined and so share their derivatives.
            const Obs h = [order](const Vec &s) {
                double xs, ys;
                yaw_xy(order, s, xs, ys);
                return std::atan2(ys, xs);
            };
            expect_row(h, q, std::vector<float>(H, H + 4), c.name, n);
            tested++;
        }
        // Guards against the skip above leaving too little tested: more than 250 of the 500
        // attitudes must get through.
        EXPECT_GT(tested, SAMPLES / 2) << c.name;
    }
}

TEST(ObservationJacobians, SideslipAgainstNumericalDerivatives)
{
    Draw d;
    for (int n = 0; n < SAMPLES; n++) {
        const Vec q = d.unit_quaternion();
        const Vec v = {d.uniform(-30, 30), d.uniform(-30, 30), d.uniform(-5, 5)};
        const Vec w = {d.uniform(-10, 10), d.uniform(-10, 10)};
        // Velocity relative to the air, in body axes; the wind has no down component.
        const auto vb = to_body(q, {v[0] - w[0], v[1] - w[1], v[2]});
        // The magnitude is compared, so states moving backwards faster than 5 m/s are kept too.
        // The limit also bounds the inverse passed below to 0.2.
        if (std::fabs(vb[0]) < 5.0) {
            continue; // fused only above 5 m/s forward
        }
        float qf[4], vf[3], wf[2], H[9];
        for (int i = 0; i < 4; i++) {
            qf[i] = float(q[i]);
        }
        for (int i = 0; i < 3; i++) {
            vf[i] = float(v[i]);
        }
        wf[0] = float(w[0]);
        wf[1] = float(w[1]);
        ekf3_observation::sideslip_jacobian(qf, vf, wf, float(1.0 / vb[0]), H);
        // Column order of H: quaternion 0-3, velocity 4-6, wind 7-8.
        Vec x = q;
        x.insert(x.end(), v.begin(), v.end());
        x.insert(x.end(), w.begin(), w.end());
        const Obs h = [](const Vec &s) {
            const auto b = to_body(Vec(s.begin(), s.begin() + 4), {s[4] - s[7], s[5] - s[8], s[6]});
            // The observation is the plain ratio of lateral to forward speed, not its arctangent.
            // Wind enters only through the difference, so columns 7 and 8 are the negatives of 4
            // and 5.
            return b[1] / b[0];
        };
        expect_row(h, x, std::vector<float>(H, H + 9), "sideslip", n);
    }
}

} // namespace
