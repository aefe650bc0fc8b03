// Wind, atmosphere, magnetic field and the configuration checks.
#include "SimWorldFixture.hpp"

#include "sim/world/WmmField.hpp"
#include "sim/world/Environment.hpp"

#include <limits>

namespace {

using namespace simtest;
using sim::Environment;
using sim::EnvironmentConfig;

TEST(Environment, StandardAtmosphere)
{
    struct Case {
        double alt_m, offset_c, pressure_pa, temperature_c;
    };
    // Temperature falls 6.5 degrees per km from 15 at sea level: 15 - 6.5 * 5 = -17.5 at 5000 m,
    // and 15 + 2.6 = 17.6 at -400 m.
    const Case cases[] = {
        {0.0, 0.0, 101325.0, 15.0},    {1000.0, 0.0, 89874.6, 8.5}, {5000.0, 0.0, 54019.9, -17.5},
        {-400.0, 0.0, 106223.4, 17.6}, // below sea level (Dead Sea shore)
        {1000.0, 10.0, 89874.6, 18.5}, // a warm day: temperature only
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.alt_m);
        EnvironmentConfig cfg;
        cfg.temperature_offset_c = c.offset_c;
        const Environment env(cfg, 1, nullptr);
        // The table's pressures are rounded to 0.1 Pa, hence the wide tolerance; temperature is
        // linear in height and can be checked almost exactly.
        EXPECT_NEAR(env.pressure_pa(c.alt_m), c.pressure_pa, 0.5);
        EXPECT_NEAR(env.temperature_c(c.alt_m), c.temperature_c, 1e-9);
    }
}

TEST(Environment, GustsHaveTheirDeviationAroundTheMeanWind)
{
    EnvironmentConfig cfg;
    cfg.wind_speed_m_s = 4.0;
    cfg.wind_from_deg = 90.0; // from the east: blows west
    cfg.gust_sigma_m_s = 1.5;
    cfg.gust_tau_s = 2.0;
    Environment env(cfg, 42, nullptr);
    // Running sums give mean and deviation without storing two million samples. The squares are
    // taken about the expected means, 0 north and -4 east, so a shifted mean would also show up as
    // a larger deviation.
    double sum_n = 0.0, sum_e = 0.0, sq_n = 0.0, sq_e = 0.0;
    // Neighbouring samples are strongly correlated, so simulated time matters more than the number
    // of steps. For exponentially correlated gusts the mean of 2000 s still scatters by about 1.5
    // * sqrt(2 * 2 / 2000) = 0.07 m/s, which the tolerance of 0.15 has to cover.
    const long steps = 2000000; // 2000 s at 1 kHz: a thousand correlation times
    for (long i = 0; i < steps; i++) {
        env.step(DT_S);
        const sim::Vec3 w = env.wind_ned_m_s();
        sum_n += w.x;
        sum_e += w.y;
        sq_n += w.x * w.x;
        sq_e += (w.y + 4.0) * (w.y + 4.0);
        // Wind and gusts are horizontal, so the vertical part is exactly zero. ASSERT ends the
        // test at the first failure instead of reporting it for every step.
        ASSERT_EQ(w.z, 0.0);
    }
    const double n = double(steps);
    EXPECT_NEAR(sum_n / n, 0.0, 0.15);
    EXPECT_NEAR(sum_e / n, -4.0, 0.15);
    EXPECT_NEAR(std::sqrt(sq_n / n), 1.5, 0.15);
    EXPECT_NEAR(std::sqrt(sq_e / n), 1.5, 0.15);
}

TEST(Environment, ConfigurationOutOfRangeIsRefused)
{
    // Every comparison with NaN is false, so a check written as "below minimum or above maximum"
    // would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        // A pointer to member lets one table set and read back different fields with the same
        // code.
        double EnvironmentConfig::*field;
        double value;
        bool ok;
    };
    // The limits themselves are allowed: 60 passes and 60.1 does not, and a current of -10 passes.
    // The gust time must be above zero.
    const Case cases[] = {
        {&EnvironmentConfig::wind_speed_m_s, 0.0, true},
        {&EnvironmentConfig::wind_speed_m_s, 60.0, true},
        {&EnvironmentConfig::wind_speed_m_s, 60.1, false},
        {&EnvironmentConfig::wind_speed_m_s, -0.1, false},
        {&EnvironmentConfig::wind_speed_m_s, nan, false},
        {&EnvironmentConfig::wind_from_deg, 359.0, true},
        {&EnvironmentConfig::wind_from_deg, 361.0, false},
        {&EnvironmentConfig::gust_sigma_m_s, -1.0, false},
        {&EnvironmentConfig::gust_tau_s, 0.0, false},
        {&EnvironmentConfig::gust_tau_s, 1e-3, true},
        {&EnvironmentConfig::current_east_m_s, -10.0, true},
        {&EnvironmentConfig::current_north_m_s, 11.0, false},
        {&EnvironmentConfig::temperature_offset_c, nan, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        EnvironmentConfig cfg;
        // The other fields keep their defaults, so a refusal can only come from this one.
        cfg.*c.field = c.value;
        Environment env(EnvironmentConfig{}, 1, nullptr);
        const char *error = nullptr;
        EXPECT_EQ(env.configure(cfg, error), c.ok);
        if (c.ok) {
            EXPECT_EQ(env.config().*c.field, c.value);
        } else {
            // strlen must not be given null, so the test stops here if no message was set.
            ASSERT_NE(error, nullptr);
            EXPECT_GT(strlen(error), 0u);
            // The old configuration stays.
            EXPECT_EQ(env.config().*c.field, EnvironmentConfig{}.*c.field);
        }
    }
}

// A field model with a fixed answer, to check how the World uses one.
struct FixedField final : sim::MagFieldModel {
    bool field(double, double, double, double &i, double &d, double &n) const override
    {
        i = 0.5;
        d = 10.0;
        n = 60.0;
        return true;
    }
};

TEST(World, CompassFieldFollowsTheModelAndTheHeading)
{
    const FixedField fixed;
    struct Case {
        float heading_deg;
        double body_x, body_y; // horizontal field 0.25 G at 10 degrees east of north
    };
    // The horizontal share of the 0.5 G field at 60 degrees inclination: 0.5 * cos(60) = 0.25.
    const double h = 0.25;
    const double d = 10.0 * PI / 180.0;
    // Turning into the body frame subtracts the heading from the field's direction. At heading 100
    // that is 10 - 100 = -90 degrees, so x = 0 and y = -h.
    const Case cases[] = {
        {0.0f, h * std::cos(d), h * std::sin(d)},
        {10.0f, h, 0.0},   // pointing at magnetic north
        {100.0f, 0.0, -h}, // magnetic north on the left
        {190.0f, -h, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.heading_deg);
        sim::WorldConfig cfg = config_heading(c.heading_deg);
        // The configuration holds only a pointer; the model is declared outside the loop and so
        // outlives each world that uses it.
        cfg.mag = &fixed;
        SimWorld s(sim::Frame::ROVER, cfg);
        s.run(0.01);
        EXPECT_NEAR(s.truth().mag_body_gauss.x, c.body_x, 1e-6);
        EXPECT_NEAR(s.truth().mag_body_gauss.y, c.body_y, 1e-6);
        // Turning a level vehicle about the vertical leaves the down part unchanged, so all
        // headings share one value.
        EXPECT_NEAR(s.truth().mag_body_gauss.z, 0.5 * std::sin(60.0 * PI / 180.0), 1e-6);
    }
}

TEST(World, CompassTruthIsTheMagneticModelAtTheVehicle)
{
    // Level, heading north: the body frame is north-east-down, so the
    // compass truth is the model's field at home (its height included).
    const sim::WmmField model;
    // No model is set here, so this also checks that a world left to its default agrees with
    // WmmField.
    sim::WorldConfig cfg = config_heading(0.0f);
    SimWorld s(sim::Frame::ROVER, cfg);
    s.run(0.01);
    double north_nt, east_nt, down_nt;
    ASSERT_TRUE(model.field_ned_nt(cfg.home.lat_deg, cfg.home.lon_deg, double(cfg.home.alt_m),
                                   north_nt, east_nt, down_nt));
    // One nanotesla is 1e-5 gauss, so 50 000 nT would read as 0.5 G.
    EXPECT_NEAR(s.truth().mag_body_gauss.x, north_nt * 1e-5, 1e-6);
    EXPECT_NEAR(s.truth().mag_body_gauss.y, east_nt * 1e-5, 1e-6);
    EXPECT_NEAR(s.truth().mag_body_gauss.z, down_nt * 1e-5, 1e-6);
}

} // namespace
