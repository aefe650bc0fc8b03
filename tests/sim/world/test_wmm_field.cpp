// The simulator's magnetic model against an outside implementation of the
// same model, and the firmware's world tables against the simulator's
// model: the two share no code, so agreement checks both.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sensors/declination/HK_Declination.hpp"
#include "sim/world/WmmField.hpp"

namespace {

// Difference of two angles in degrees, in [-180, 180).
double angle_diff_deg(double a, double b)
{
    double d = std::fmod(a - b + 540.0, 360.0) - 180.0;
    return d;
}

struct Reference {
    double year, lat_deg, lon_deg, alt_km, declination_deg, inclination_deg, intensity_nt;
    double north_nt, east_nt, down_nt;
};

std::vector<Reference> read_reference()
{
    std::vector<Reference> rows;
    std::ifstream in(std::string(HK_TEST_DATA_DIR) + "/wmm/reference-values.csv");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        Reference r;
        char c;
        std::istringstream s(line);
        if (s >> r.year >> c >> r.lat_deg >> c >> r.lon_deg >> c >> r.alt_km >> c >>
            r.declination_deg >> c >> r.inclination_deg >> c >> r.intensity_nt >> c >> r.north_nt >>
            c >> r.east_nt >> c >> r.down_nt) {
            rows.push_back(r);
        }
    }
    return rows;
}

TEST(WmmField, AgreesWithAnOutsideImplementationToItsRounding)
{
    // The reference rounds angles to 0.01 degree and components to 0.1 nT.
    const std::vector<Reference> rows = read_reference();
    ASSERT_FALSE(rows.empty());
    const sim::WmmField at_epoch;
    const sim::WmmField later(sim::WMM_COEFFICIENT_TEXT, 2027.5);
    ASSERT_TRUE(at_epoch.valid()) << at_epoch.error();
    ASSERT_TRUE(later.valid()) << later.error();
    for (const Reference &r : rows) {
        SCOPED_TRACE(testing::Message()
                     << r.year << " " << r.lat_deg << "," << r.lon_deg << " " << r.alt_km << " km");
        const sim::WmmField &model = r.year < 2026.0 ? at_epoch : later;
        double north, east, down, intensity, declination, inclination;
        ASSERT_TRUE(model.field_ned_nt(r.lat_deg, r.lon_deg, r.alt_km * 1000.0, north, east, down));
        ASSERT_TRUE(model.field(r.lat_deg, r.lon_deg, r.alt_km * 1000.0, intensity, declination,
                                inclination));
        EXPECT_NEAR(north, r.north_nt, 0.06);
        EXPECT_NEAR(east, r.east_nt, 0.06);
        EXPECT_NEAR(down, r.down_nt, 0.06);
        EXPECT_NEAR(intensity * 1e5, r.intensity_nt, 0.06);
        EXPECT_NEAR(angle_diff_deg(declination, r.declination_deg), 0.0, 0.006);
        EXPECT_NEAR(inclination, r.inclination_deg, 0.006);
    }
}

TEST(WmmField, RefusesCoefficientTextItCannotUse)
{
    const std::string good_line = "  1  0  -29351.8       0.0       12.0        0.0\n";
    const std::string end = "9999999999\n";
    struct Case {
        std::string text;
        double year;
        const char *what;
    };
    const Case cases[] = {
        {"", 2025.0, "empty"},
        {"WMM-2025\n" + good_line + end, 2025.0, "no epoch"},
        {"2025.0 WMM\n" + good_line, 2025.0, "no end marker"},
        {"2025.0 WMM\n" + end, 2025.0, "no coefficients"},
        {"2025.0 WMM\n  1  0  -29351.8  0.0  12.0\n" + end, 2025.0, "five fields"},
        {"2025.0 WMM\n 13  0  1.0 0.0 0.0 0.0\n" + end, 2025.0, "degree past 12"},
        {"2025.0 WMM\n  1  2  1.0 0.0 0.0 0.0\n" + end, 2025.0, "order above degree"},
        {"2025.0 WMM\n" + good_line + good_line + end, 2025.0, "coefficient twice"},
        {"2025.0 WMM\n  2  0  1.0 0.0 0.0 0.0\n" + end, 2025.0, "degree 1 missing"},
        {std::string(sim::WMM_COEFFICIENT_TEXT), 2024.9, "before the epoch"},
        {std::string(sim::WMM_COEFFICIENT_TEXT), 2030.1, "past the validity"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const sim::WmmField model(c.text.c_str(), c.year);
        EXPECT_FALSE(model.valid());
        EXPECT_FALSE(model.error().empty());
        double i, d, n;
        EXPECT_FALSE(model.field(0.0, 0.0, 0.0, i, d, n));
    }
    // A bare dipole parses and is exact: B = g10 at the equator, northward.
    const std::string axial = "  1  1  0.0  0.0  0.0  0.0\n";
    const sim::WmmField dipole(("2025.0 D\n" + good_line + axial + end).c_str(), 2025.0);
    ASSERT_TRUE(dipole.valid()) << dipole.error();
    double north, east, down;
    ASSERT_TRUE(dipole.field_ned_nt(0.0, 0.0, 0.0, north, east, down));
    // At the equator the geodetic and geocentric frames agree; the ellipsoid
    // puts the point at 6378.137 km against the reference radius 6371.2 km.
    const double ratio = std::pow(6371.2 / 6378.137, 3.0);
    EXPECT_NEAR(north, 29351.8 * ratio, 1e-6);
    EXPECT_NEAR(east, 0.0, 1e-9);
    EXPECT_NEAR(down, 0.0, 1e-6);
}

// The firmware's table lookup against the simulator's model at height 0.
struct Limits {
    double intensity_gauss, declination_deg, inclination_deg;
};

void expect_lookup_near_model(const sim::WmmField &model, double lat_deg, double lon_deg,
                              const Limits &limits)
{
    SCOPED_TRACE(testing::Message() << lat_deg << "," << lon_deg);
    float intensity, declination, inclination;
    (void)HK_Declination::get_mag_field_ef(float(lat_deg), float(lon_deg), intensity, declination,
                                           inclination);
    double m_intensity, m_declination, m_inclination;
    ASSERT_TRUE(model.field(lat_deg, lon_deg, 0.0, m_intensity, m_declination, m_inclination));
    EXPECT_NEAR(double(intensity), m_intensity, limits.intensity_gauss);
    EXPECT_NEAR(angle_diff_deg(double(declination), m_declination), 0.0, limits.declination_deg);
    EXPECT_NEAR(double(inclination), m_inclination, limits.inclination_deg);
}

TEST(WorldTables, HoldTheModelAtEveryNode)
{
    // Including the poles, where the model is taken along each column's
    // meridian, and the repeated last column.
    const sim::WmmField model;
    ASSERT_TRUE(model.valid()) << model.error();
    for (int lat = -90; lat <= 90; lat += 10) {
        for (int lon = -180; lon <= 180; lon += 10) {
            expect_lookup_near_model(model, lat, lon, {1e-4, 0.01, 0.01});
        }
    }
}

TEST(WorldTables, InterpolateWithinTheGridsResolution)
{
    // Between nodes the bilinear lookup departs from the model by the
    // curvature of the field over a 10-degree cell: a few mG and degrees in
    // the worst cells at mid latitudes, much less around the default home.
    const sim::WmmField model;
    for (double lat = -50.0; lat <= 50.0; lat += 2.5) {
        for (double lon = -180.0; lon < 180.0; lon += 2.5) {
            expect_lookup_near_model(model, lat, lon, {0.006, 2.5, 1.5});
        }
    }
    for (double lat = -40.0; lat <= -30.0; lat += 1.0) {
        for (double lon = 144.0; lon <= 154.0; lon += 1.0) {
            expect_lookup_near_model(model, lat, lon, {0.003, 0.4, 0.4});
        }
    }
}

} // namespace
