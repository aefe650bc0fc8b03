// The wheels' signal models: quadrature edges from a wheel's turn and RPM
// pulses, with their times, phases and faults worked out from the wheel's
// geometry.
#include "sim/devices/rpm/RpmPulseModel.hpp"
#include "sim/devices/wheelencoder/QuadratureEncoderModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using Edge = sim::QuadratureEncoderModel::Edge;

// One revolution a second: surface speed 2 pi r.
const double REV_M_S = 2.0 * M_PI * 0.05;

// Runs the model at speed for seconds in 1 ms steps, and one step more;
// returns the edges up to the end (the last may round either side of it).
std::vector<Edge> turn(sim::QuadratureEncoderModel &m, double speed_m_s, double seconds)
{
    std::vector<Edge> edges;
    const long steps = std::lround(seconds * 1000.0);
    for (long i = 0; i <= steps; i++) {
        m.advance(speed_m_s, uint64_t(i) * 1000U, 1000U, edges);
    }
    while (!edges.empty() && double(edges.back().at_us) > seconds * 1e6 + 1.0) {
        edges.pop_back();
    }
    return edges;
}

TEST(QuadratureEncoderModel, a_revolution_is_cpr_edges_in_phase_order_at_their_times)
{
    struct Case {
        double speed_m_s;
        int step; // phase change per edge
    };
    const Case cases[] = {{REV_M_S, +1}, {-REV_M_S, -1}, {REV_M_S / 4.0, +1}};
    for (const Case &c : cases) {
        sim::QuadratureEncoderModel m(3200.0, 0.05);
        const double seconds = std::fabs(REV_M_S / c.speed_m_s);
        const std::vector<Edge> edges = turn(m, c.speed_m_s, seconds);
        ASSERT_EQ(edges.size(), 3200u) << c.speed_m_s;
        EXPECT_NEAR(m.position_counts(), (3200.0 + 3200.0 / (seconds * 1000.0)) * c.step, 1e-6)
            << "a step past the revolution";
        // (A, B) by phase 0..3: 00, 01, 11, 10.
        const uint8_t a_of[4] = {0, 0, 1, 1}, b_of[4] = {0, 1, 1, 0};
        int phase = 0;
        for (size_t k = 0; k < edges.size(); k++) {
            phase = (phase + c.step + 4) % 4;
            EXPECT_EQ(edges[k].a, a_of[phase]) << k;
            EXPECT_EQ(edges[k].b, b_of[phase]) << k;
            EXPECT_FALSE(edges[k].unseen);
            // Starting mid-count: edge k at (k + 0.5) / 3200 of the turn.
            EXPECT_NEAR(double(edges[k].at_us), (double(k) + 0.5) / 3200.0 * seconds * 1e6, 1.0)
                << k;
        }
    }
}

TEST(QuadratureEncoderModel, faults_hide_edges_or_lose_pulses)
{
    // Skips: one edge in eight unseen from the first, the levels still
    // change.
    sim::QuadratureEncoderModel skip(3200.0, 0.05);
    skip.skip_phases(10);
    const std::vector<Edge> a = turn(skip, REV_M_S, 1.0);
    ASSERT_EQ(a.size(), 3200u);
    unsigned unseen = 0;
    for (size_t k = 0; k < a.size(); k++) {
        if (a[k].unseen) {
            EXPECT_EQ(k % sim::QuadratureEncoderModel::SKIP_SPACING, 0u) << k;
            unseen++;
        }
    }
    EXPECT_EQ(unseen, 10u);
    // Lost pulses: line A keeps its level through 3 of its pulses, so its
    // 6 changes never happen; B's all do.
    sim::QuadratureEncoderModel miss(3200.0, 0.05);
    miss.miss_pulses(3);
    const std::vector<Edge> b = turn(miss, REV_M_S, 1.0);
    unsigned a_changes = 0, b_changes = 0;
    uint8_t la = 0, lb = 0;
    for (const Edge &e : b) {
        a_changes += e.a != la ? 1 : 0;
        b_changes += e.b != lb ? 1 : 0;
        la = e.a;
        lb = e.b;
    }
    EXPECT_EQ(a_changes, 1600u - 6u);
    EXPECT_EQ(b_changes, 1600u);
    // A full cycle later the lines are in step with the wheel again.
    EXPECT_EQ(miss.a(), skip.a());
    EXPECT_EQ(miss.b(), skip.b());
}

TEST(RpmPulseModel, pulses_rise_once_a_period_and_faults_bounce_or_drop_them)
{
    using RpmEdge = sim::RpmPulseModel::Edge;
    struct Case {
        double hz; // 0: one pulse a revolution of the wheel
        double speed_m_s;
        bool bounce, dropout;
        size_t edges;        // in one second
        uint64_t first_rise; // µs
    };
    const Case cases[] = {
        {100.0, 0.0, false, false, 200, 5000},
        {0.0, 4.0 * REV_M_S, false, false, 8, 125000}, // 4 revolutions a second
        {0.0, -4.0 * REV_M_S, false, false, 8, 125000},
        {100.0, 0.0, true, false, 400, 5000}, // two more edges a rise
        {100.0, 0.0, false, true, 0, 0},
    };
    for (const Case &c : cases) {
        sim::RpmPulseModel m(1.0, 0.05);
        m.set_frequency_hz(c.hz);
        m.set_bounce(c.bounce);
        m.set_dropout(c.dropout);
        std::vector<RpmEdge> edges;
        for (uint64_t t = 0; t <= 1000000; t += 1000) {
            m.advance(c.speed_m_s, t, 1000, edges);
        }
        while (!edges.empty() && edges.back().at_us > 1000000 + 1) {
            edges.pop_back();
        }
        ASSERT_EQ(edges.size(), c.edges) << c.hz << " " << c.speed_m_s;
        if (edges.empty()) {
            continue;
        }
        // The line starts low: half a period low, then the first rise.
        EXPECT_EQ(edges[0].level, 1);
        EXPECT_NEAR(double(edges[0].at_us), double(c.first_rise), 1.0);
        uint64_t last_rise = 0;
        for (size_t k = 0; k < edges.size(); k++) {
            const bool flick = c.bounce && k % 4 != 0 && k % 4 != 3;
            if (edges[k].level == 1 && !flick && k % (c.bounce ? 4 : 2) == 0) {
                if (last_rise != 0) {
                    EXPECT_NEAR(double(edges[k].at_us - last_rise), 2.0 * double(c.first_rise),
                                1.0);
                }
                last_rise = edges[k].at_us;
            }
        }
    }
}

} // namespace
