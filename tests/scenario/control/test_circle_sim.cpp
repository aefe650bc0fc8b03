// The Circle mode closed around the simulated rover: a 10 m circle at
// 2 m/s (distance from the centre and the lap time against the truth),
// and the texts of a radius below TURN_RADIUS and of a speed the turn
// cannot carry.
#include "tests/scenario/control/ControlSim.hpp"

namespace {

using control_sim::Truth;

constexpr double PI = 3.14159265358979;

bool has_text(const std::string &console, const std::string &text)
{
    return console.find(text) != std::string::npos;
}

// The centre of the circle through the samples in [t0_s, t1_s): the
// least-squares fit of x² + y² + D x + E y + F = 0 (Kasa), solved by
// Cramer's rule on its 3×3 normal equations.
void fit_centre(const std::vector<Truth> &rows, double t0_s, double t1_s, double &cn, double &ce)
{
    double a[3][3] = {};
    double b[3] = {};
    for (const Truth &t : rows) {
        if (t.t_s < t0_s || t.t_s >= t1_s) {
            continue;
        }
        const double v[3] = {t.pn_m, t.pe_m, 1.0};
        const double z = -(t.pn_m * t.pn_m + t.pe_m * t.pe_m);
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++) {
                a[i][j] += v[i] * v[j];
            }
            b[i] += v[i] * z;
        }
    }
    const auto det3 = [](const double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
               m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double d = det3(a);
    double solution[2];
    for (int k = 0; k < 2; k++) {
        double m[3][3];
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < 3; j++) {
                m[i][j] = j == k ? b[i] : a[i][j];
            }
        }
        solution[k] = det3(m) / d;
    }
    cn = -solution[0] / 2.0;
    ce = -solution[1] / 2.0;
}

// Circle on the switch's last position (1815 µs) from 34 s.
constexpr const char *CIRCLE = "at 34 ch8 1815\n";
constexpr const char *TUNED = "MODE6 9\nATC_STR_RAT_FF 0.6\n";

class CircleSim : public control_sim::ControlSim {};

TEST_F(CircleSim, TenMetreCircleAtTwoMetresPerSecond)
{
    run_frame("rover", 140, std::string(ARM) + CIRCLE,
              std::string(TUNED) + "CIRC_RADIUS 10\nCIRC_SPEED 2\n");
    // The centre is where the vehicle was when Circle was entered.
    const Truth c = *at(34.0);
    const auto entry_radius = [&c](const Truth &t) {
        return std::hypot(t.pn_m - c.pn_m, t.pe_m - c.pe_m);
    };
    // Find when the vehicle is on the circle (within 1 m), then judge the
    // rest of the run.
    double on_s = -1.0;
    for (const Truth &t : rows) {
        if (t.t_s > 34.0 && std::fabs(entry_radius(t) - 10.0) < 1.0) {
            on_s = t.t_s;
            break;
        }
    }
    ASSERT_GT(on_s, 0.0) << "never reached the circle";
    // Let the target's speed ramp (0.5 m/s²) settle first.
    const double judged_s = on_s + 10.0;
    // The circle driven is around the estimate's centre, which the GPS's
    // error offsets from the truth's entry point: fit it, then judge the
    // radius around it.
    Truth fitted = c;
    fit_centre(rows, judged_s, 140.0, fitted.pn_m, fitted.pe_m);
    const double centre_offset = std::hypot(fitted.pn_m - c.pn_m, fitted.pe_m - c.pe_m);
    EXPECT_LT(centre_offset, 2.0) << "circled " << centre_offset << " m off the entry point";
    const auto radius = [&fitted](const Truth &t) {
        return std::hypot(t.pn_m - fitted.pn_m, t.pe_m - fitted.pe_m);
    };
    const double r_max = max_of(judged_s, 140.0, radius);
    const double r_min = -max_of(judged_s, 140.0, [&](const Truth &t) { return -radius(t); });
    EXPECT_LE(r_max, 11.0) << "radius " << r_min << ".." << r_max << " m";
    EXPECT_GE(r_min, 9.0) << "radius " << r_min << ".." << r_max << " m";

    // One lap: the angle around the centre turning through 2 pi.
    double angle = 0.0;
    double last = std::atan2(at(judged_s)->pe_m - fitted.pe_m, at(judged_s)->pn_m - fitted.pn_m);
    double lap_s = -1.0;
    for (const Truth &t : rows) {
        if (t.t_s <= judged_s) {
            continue;
        }
        const double a = std::atan2(t.pe_m - fitted.pe_m, t.pn_m - fitted.pn_m);
        double d = a - last;
        d = d > PI ? d - 2 * PI : (d < -PI ? d + 2 * PI : d);
        angle += d;
        last = a;
        if (std::fabs(angle) >= 2 * PI) {
            lap_s = t.t_s - judged_s;
            break;
        }
    }
    ASSERT_GT(lap_s, 0.0) << "no full lap, turned " << angle << " rad";
    EXPECT_NEAR(lap_s, 2 * PI * 10.0 / 2.0, 0.1 * 31.4) << "a lap took " << lap_s << " s";
    EXPECT_GT(angle, 0.0) << "CIRC_DIR 0 turns clockwise";
}

TEST_F(CircleSim, TooSmallARadiusAndTooFastASpeedAreCorrected)
{
    run_frame("rover", 40, std::string(ARM) + CIRCLE, std::string(TUNED) + "CIRC_RADIUS 0.2\n");
    EXPECT_TRUE(
        has_text(console, "GCS text (severity 4): Circle: radius increased to TURN_RADIUS ( 0.9)"))
        << console;
    // sqrt(0.6 × 9.80665 × 20) = 10.85 m/s.
    run_frame("rover", 40, std::string(ARM) + CIRCLE,
              std::string(TUNED) + "CIRC_RADIUS 20\nCIRC_SPEED 20\n");
    EXPECT_TRUE(has_text(console, "GCS text (severity 4): Circle: max speed is 10.8")) << console;
}

} // namespace
