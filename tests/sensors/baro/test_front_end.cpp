// The barometer front end: the outlier filter, health, primary choice,
// calibration, altitude and sea-level pressure against the standard
// atmosphere, the altitude offset's slew, the field elevation and the
// climb rate.
#include "tests/sensors/baro/BaroFixture.hpp"

#include <cmath>

using baro_test::BaroFixture;
using baro_test::FakeBaroBackend;
using baro_test::sent;

namespace {

class FrontEnd : public BaroFixture {};

// Altitude (m) of p above p0 in the standard troposphere at ground
// temperature t_k: t / L (1 - (p / p0)^(R L / g)).
double isa_altitude_m(double p, double p0, double t_k)
{
    const double lapse = 0.0065, r = 287.05287, g = 9.80665;
    return t_k / lapse * (1.0 - std::pow(p / p0, r * lapse / g));
}

// The pressure at altitude h above the point of p0.
double isa_pressure_pa(double h, double p0, double t_k)
{
    const double lapse = 0.0065, r = 287.05287, g = 9.80665;
    return p0 * std::pow(1.0 - lapse * h / t_k, g / (r * lapse));
}

} // namespace

TEST_F(FrontEnd, RangeFilterAcceptsNearSamplesAndMovesTheMeanOnRejection)
{
    // Each row: the filter primed at 100000 Pa, then one sample.
    const struct {
        int8_t range_pct;
        float sample_pa;
        bool accepted;
        double mean_after_pa;
    } CASES[] = {
        // 6 % away: d = 6000 / 206000 = 0.0291, 200 d = 5.8 <= 10.
        {10, 106000.0f, true, 100000.0 * 0.9 + 106000.0 * 0.1},
        // 11 % away: d = 0.05213, 200 d = 10.4 > 10: rejected, and the
        // mean moves by 0.1 / (10 d) = 0.19183 of the difference.
        {10, 111000.0f, false, 100000.0 + 11000.0 * (0.1 / (10.0 * 11000.0 / 211000.0))},
        // Below the mean by 6 %: d = 6000 / 194000, accepted.
        {10, 94000.0f, true, 100000.0 * 0.9 + 94000.0 * 0.1},
        // The filter off: every finite sample passes, the mean stays unset.
        {0, 150000.0f, true, 0.0},
    };
    for (const auto &c : CASES) {
        TearDown();
        SetUp();
        FakeBaroBackend &s = add_sensor();
        baro->_filter_range.set(c.range_pct);
        EXPECT_TRUE(s.pressure_ok(100000.0f));
        EXPECT_EQ(s.pressure_ok(c.sample_pa), c.accepted) << c.sample_pa;
        EXPECT_NEAR(s.get_mean_pressure(), c.mean_after_pa, 0.02) << c.sample_pa;
        EXPECT_EQ(s.get_error_count(), c.accepted ? 0u : 1u);
    }
}

TEST_F(FrontEnd, RangeFilterRefusesNonFinitePressures)
{
    FakeBaroBackend &s = add_sensor();
    EXPECT_FALSE(s.pressure_ok(NAN));
    EXPECT_FALSE(s.pressure_ok(INFINITY));
    EXPECT_TRUE(s.pressure_ok(94000.0f));
}

TEST_F(FrontEnd, HealthFollowsUpdatesChangesAndLimits)
{
    const struct {
        const char *what;
        uint32_t silent_ms; // time without updates before the check
        uint32_t steady_ms; // time of unchanged values
        float pressure_pa;
        float temperature_c;
        bool healthy;
    } CASES[] = {
        {"fresh and changing", 0, 0, 94549.0f, 11.0f, true},
        {"silent 400 ms", 400, 0, 94549.0f, 11.0f, true},
        {"silent 600 ms", 600, 0, 94549.0f, 11.0f, false},
        {"unchanged 1.9 s", 0, 1900, 94549.0f, 11.0f, true},
        {"unchanged 2.1 s", 0, 2100, 94549.0f, 11.0f, false},
        {"zero pressure", 0, 0, 0.0f, 11.0f, false},
        {"temperature 201 °C", 0, 0, 94549.0f, 201.0f, false},
        {"temperature -201 °C", 0, 0, 94549.0f, -201.0f, false},
        {"temperature 199 °C", 0, 0, 94549.0f, 199.0f, true},
    };
    for (const auto &c : CASES) {
        TearDown();
        SetUp();
        FakeBaroBackend &s = add_sensor();
        baro->calibrate(false);
        s.pressure_pa = c.pressure_pa;
        s.temperature_c = c.temperature_c;
        baro->update();
        if (c.steady_ms > 0) {
            s.steady = true;
            for (uint32_t t = 0; t < c.steady_ms; t += 100) {
                sched.advance_us(100000);
                baro->update();
            }
        }
        if (c.silent_ms > 0) {
            s.silent = true;
            sched.advance_us(uint64_t(c.silent_ms) * 1000u);
            baro->update();
        }
        EXPECT_EQ(baro->healthy(0), c.healthy) << c.what;
    }
}

TEST_F(FrontEnd, PrimaryFallsBackToTheFirstHealthySensor)
{
    const struct {
        int8_t preferred;
        bool silent[3];
        uint8_t primary;
    } CASES[] = {
        {0, {false, false, false}, 0},  {2, {false, false, false}, 2},
        {5, {false, false, false}, 0},                                // no such sensor
        {-1, {false, false, false}, 0}, {2, {false, false, true}, 0}, // preferred one unhealthy
        {1, {true, true, false}, 2},                                  // the only healthy one
        {0, {true, true, true}, 0},                                   // none healthy
    };
    for (const auto &c : CASES) {
        TearDown();
        SetUp();
        for (int i = 0; i < 3; i++) {
            add_sensor();
        }
        baro->calibrate(false);
        baro->_primary_baro.set(c.preferred);
        for (int i = 0; i < 3; i++) {
            sensors[i]->silent = c.silent[i];
        }
        step(6);
        EXPECT_EQ(baro->get_primary(), c.primary) << int(c.preferred);
    }
}

TEST_F(FrontEnd, CalibrationStoresTheSeaLevelPressureOfTheAverage)
{
    add_sensor(94549.0f);
    add_sensor(94560.0f);
    baro->_alt_offset.set_and_save(3.0f);
    baro->calibrate(true);
    EXPECT_TRUE(sent("Calibrating barometer"));
    EXPECT_TRUE(sent("Barometer 1 calibration complete"));
    EXPECT_TRUE(sent("Barometer 2 calibration complete"));
    EXPECT_FLOAT_EQ(mainloop_test::ParamStore::stored(baro->_alt_offset), 0.0f);
    // Field elevation 0: the sea-level pressure is the pressure itself
    // (the average of five samples, two of them 0.02 Pa high), less the
    // single-precision constant's 3.4e-6.
    const float scale = 1.0f - 3.4e-6f;
    EXPECT_NEAR(mainloop_test::ParamStore::stored(baro->_sensors[0].ground_pressure),
                94549.0f * scale, 0.08f);
    EXPECT_NEAR(mainloop_test::ParamStore::stored(baro->_sensors[1].ground_pressure),
                94560.0f * scale, 0.08f);
    // The guessed ground temperature is the sensor's (below 35 °C).
    EXPECT_NEAR(baro->get_ground_temperature(), 11.23f, 1e-4f);
    step();
    EXPECT_TRUE(baro->all_healthy());
    EXPECT_NEAR(baro->get_altitude(0), 0.0f, 0.03f);
}

TEST_F(FrontEnd, AltitudeFollowsTheStandardAtmosphere)
{
    FakeBaroBackend &s = add_sensor(101325.0f);
    baro->_user_ground_temperature.set(15.0f);
    baro->calibrate(true);
    const double p0 = baro->get_ground_pressure(0);
    for (const double p : {101325.0, 100129.0, 95000.0, 89875.0, 70000.0, 103000.0}) {
        s.pressure_pa = float(p);
        s.steady = true;
        baro->update();
        // The single-precision exponent 0.190259 (R L / g = 0.190263) is
        // worth 2 cm per kilometre.
        const double h = isa_altitude_m(p, p0, 288.15);
        EXPECT_NEAR(baro->get_altitude(0), h, 0.02 + 3e-5 * std::fabs(h)) << p;
    }
}

TEST_F(FrontEnd, SeaLevelPressureAtTheFieldElevation)
{
    add_sensor();
    baro->_user_ground_temperature.set(15.0f);
    for (const float h : {0.0f, 580.0f, 1500.0f}) {
        baro->_field_elevation.set(h);
        neighbours.is_armed = false;
        sched.advance_us(2000000);
        baro->update();
        const double expected = 94549.0 * std::pow(1.0 - 0.0065 * double(h) / 288.15, -5.2559934);
        // The single-precision constant 8.651155e30 is 769231^5.2559934 less
        // 3.4e-6 of it: 0.3 Pa at this pressure.
        EXPECT_NEAR(baro->get_sealevel_pressure(94549.0f), expected, expected * 4e-6) << h;
    }
}

TEST_F(FrontEnd, WaterSensorsGiveDepthAsNegativeAltitude)
{
    FakeBaroBackend &s = add_sensor(101325.0f);
    baro->set_type(0, HK_Baro::BARO_TYPE_WATER);
    baro->_specific_gravity.set(1.025f);
    baro->calibrate(true);
    // 1 m of sea water: 9800 Pa x 1.025.
    s.pressure_pa = 101325.0f + 9800.0f * 1.025f;
    s.steady = true;
    baro->update();
    EXPECT_NEAR(baro->get_altitude(0), -1.0f, 1e-3f);
}

TEST_F(FrontEnd, AltitudeOffsetSlewsTwoPercentPerUpdateAndSnaps)
{
    add_sensor();
    baro->calibrate(true);
    baro->_alt_offset.set(10.0f);
    // After n updates 10 (1 - 0.98^n) m, until within 1 cm of 10 m; then
    // exactly 10 m: 10 x 0.98^n < 0.01 from n = 342 on.
    double expected = 0.0;
    for (int n = 1; n <= 345; n++) {
        step();
        if (std::fabs(10.0 - expected) > 0.01) {
            expected = 0.98 * expected + 0.02 * 10.0;
        } else {
            expected = 10.0;
        }
        ASSERT_NEAR(baro->get_alt_offset_active(), expected, 1e-3) << n;
        // The altitude at the calibration point itself is -2.4 cm: the
        // sea-level constant's 3.4e-6 (see SeaLevelPressureAtTheFieldElevation).
        ASSERT_NEAR(baro->get_altitude(0), expected, 0.03) << n;
    }
    EXPECT_EQ(baro->get_alt_offset_active(), 10.0f);
    EXPECT_NEAR(10.0 * (1.0 - std::pow(0.98, 10)), 1.8293, 1e-4);
}

TEST_F(FrontEnd, FieldElevationIsRefusedWhileArmed)
{
    add_sensor();
    baro->calibrate(true);
    neighbours.is_armed = true;
    baro->_field_elevation.set(100.0f);
    step();
    EXPECT_EQ(baro->_field_elevation.get(), 0.0f);
    EXPECT_EQ(baro->get_field_elevation_active(), 0.0f);
    EXPECT_TRUE(sent("Failed to Set Field Elevation: Armed"));
    EXPECT_EQ(neighbours.height_datum_resets, 0);

    neighbours.is_armed = false;
    baro->_field_elevation.set(100.0f);
    step();
    EXPECT_EQ(baro->get_field_elevation_active(), 100.0f);
    EXPECT_TRUE(sent("Field Elevation Set: 100m"));
    EXPECT_EQ(neighbours.height_datum_resets, 1);
    // Re-zeroed at the new elevation: still 0 m above the ground (within
    // the sea-level constant's 2.4 cm).
    step();
    EXPECT_NEAR(baro->get_altitude(0), 0.0f, 0.03f);
}

TEST_F(FrontEnd, FieldElevationComesFromTheOriginWhenUnset)
{
    add_sensor();
    baro->calibrate(true);
    neighbours.have_origin = true;
    neighbours.origin_alt_cm = 58000;
    step();
    EXPECT_FLOAT_EQ(baro->get_field_elevation_active(), 580.0f);
    EXPECT_TRUE(sent("Field Elevation Set: 580m"));
}

TEST_F(FrontEnd, ClimbRateOfASteadyClimb)
{
    FakeBaroBackend &s = add_sensor(101325.0f);
    baro->_user_ground_temperature.set(15.0f);
    baro->calibrate(true);
    const double p0 = baro->get_ground_pressure(0);
    s.steady = true;
    for (int n = 1; n <= 30; n++) {
        // 1 m/s: 0.1 m per 100 ms update.
        s.pressure_pa = float(isa_pressure_pa(0.1 * n, p0, 288.15));
        step();
    }
    EXPECT_NEAR(baro->get_climb_rate(), 1.0f, 0.05f);
}

TEST_F(FrontEnd, ArmingCheckNeedsEverySensorHealthy)
{
    add_sensor();
    FakeBaroBackend &second = add_sensor();
    baro->calibrate(true);
    char buf[40] = {};
    EXPECT_TRUE(baro->arming_checks(sizeof(buf), buf));
    second.silent = true;
    step(6);
    EXPECT_FALSE(baro->arming_checks(sizeof(buf), buf));
    EXPECT_STREQ(buf, "not healthy");
}

TEST_F(FrontEnd, EquivalentToTrueAirspeedRatio)
{
    add_sensor(101325.0f);
    baro->_user_ground_temperature.set(15.0f);
    baro->calibrate(true);
    // At sea level in the standard atmosphere the density is 1.225 kg/m³:
    // ratio sqrt(1.225 / (101325 / (287.26 x 288.15))) = 1.00006.
    const double expected = std::sqrt(1.225 / (101325.0 / (287.26 * 288.15)));
    EXPECT_NEAR(baro->get_EAS2TAS(), expected, 1e-4);
    EXPECT_NEAR(baro->get_air_density_ratio(), 1.0 / (expected * expected), 2e-4);
}

TEST_F(FrontEnd, ClimbRateStartsAtZeroAfterCalibrationAndReZeroing)
{
    // Calibration updates every 10 ms and moves the zero at its end, and a
    // re-zeroing moves it again; none of that is a climb. (The fake
    // sensor's 0.02 Pa steps are 2 mm.)
    FakeBaroBackend &s = add_sensor();
    baro->calibrate(true);
    for (int n = 0; n < 10; n++) {
        step();
        EXPECT_NEAR(baro->get_climb_rate(), 0.0f, 0.03f) << n;
    }
    s.pressure_pa -= 12.0f; // about 1 m up, then re-zeroed there
    step();
    baro->update_calibration();
    for (int n = 0; n < 10; n++) {
        step();
        EXPECT_NEAR(baro->get_climb_rate(), 0.0f, 0.03f) << n;
    }
}
