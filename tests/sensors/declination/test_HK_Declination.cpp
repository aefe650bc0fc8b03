// The magnetic model's table lookup: cells, edges, interpolation and the
// field vector.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sensors/declination/HK_Declination.hpp"

namespace {

// The lookup gives its angles in degrees, while std::cos and std::sin take radians.
constexpr float DEG = 3.14159265f / 180.0f;

// One lookup's result. The values count even when ok is false: the edge tests below read them, so
// the lookup has to fill them in on both paths.
struct Field {
    float intensity, declination, inclination;
    bool ok;
};

Field lookup(float lat, float lon)
{
    Field f;
    f.ok = HK_Declination::get_mag_field_ef(lat, lon, f.intensity, f.declination, f.inclination);
    return f;
}

TEST(HK_Declination, ANodeGivesItsTableEntryExactly)
{
    for (int row = 0; row < HK_Declination::ROWS; row++) {
        for (int column = 0; column < HK_Declination::COLUMNS; column++) {
            // Nodes are 10 degrees apart, counted from the south pole and from longitude -180: row
            // 13 is latitude 40, column 19 is longitude 10.
            const float lat = -90.0f + 10.0f * float(row);
            const float lon = -180.0f + 10.0f * float(column);
            SCOPED_TRACE(testing::Message() << lat << "," << lon);
            const Field f = lookup(lat, lon);
            // Exact comparison works because multiples of ten are exact in float: the position
            // falls right on a node, so the neighbouring nodes get weight 0 and add no rounding.
            EXPECT_EQ(f.intensity, HK_Declination::intensity_table[row][column]);
            EXPECT_EQ(f.declination, HK_Declination::declination_table[row][column]);
            EXPECT_EQ(f.inclination, HK_Declination::inclination_table[row][column]);
            // The outermost nodes still return their table entries, but the lookup reports false
            // there. Latitude 80 (row 17) is the last row that can give true, latitude 90 (row 18)
            // cannot.
            const bool on_edge = row == 0 || row == HK_Declination::ROWS - 1 || column == 0 ||
                                 column == HK_Declination::COLUMNS - 1;
            EXPECT_EQ(f.ok, !on_edge);
        }
    }
}

// Longitudes -180 and 180 are the same meridian, so differing entries would make the declination
// jump when crossing it.
TEST(HK_Declination, TheLastColumnRepeatsTheFirst)
{
    for (int row = 0; row < HK_Declination::ROWS; row++) {
        EXPECT_EQ(HK_Declination::declination_table[row][0],
                  HK_Declination::declination_table[row][HK_Declination::COLUMNS - 1]);
    }
}

TEST(HK_Declination, InterpolatesBilinearlyInsideACell)
{
    // Latitude 42.5, longitude 17.5: a quarter of the way north in the cell
    // from 40 and three quarters east from 10 (row 13, column 19).
    const float sw = HK_Declination::declination_table[13][19];
    const float se = HK_Declination::declination_table[13][20];
    const float nw = HK_Declination::declination_table[14][19];
    const float ne = HK_Declination::declination_table[14][20];
    // The north fraction is (42.5 - 40) / 10 = 0.25 and the east fraction (17.5 - 10) / 10 = 0.75,
    // so the weights are sw 0.1875, se 0.5625, nw 0.0625 and ne 0.1875, which add up to 1. Unequal
    // fractions matter: exchanging the two axes would swap the weights of se and nw and fail here.
    const float expected = 0.75f * (0.25f * sw + 0.75f * se) + 0.25f * (0.25f * nw + 0.75f * ne);
    const Field f = lookup(42.5f, 17.5f);
    EXPECT_TRUE(f.ok);
    EXPECT_NEAR(f.declination, expected, 1e-4f);
    EXPECT_FLOAT_EQ(HK_Declination::get_declination(42.5f, 17.5f), f.declination);
}

TEST(HK_Declination, EdgesAndPositionsOutsideTheGridUseTheEdgeCell)
{
    struct Case {
        float lat, lon;
        int row, column; // the node whose values come back
        const char *what;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Latitude and longitude are held to the grid separately, so 1e30 in both ends at the
    // north-east corner, row 18 and column 36. Not-a-number becomes 0, 0, which is row (0 + 90) /
    // 10 = 9 and column (0 + 180) / 10 = 18.
    const Case cases[] = {
        {90.0f, 20.0f, 18, 20, "north pole: the cell from 80 to 90, its north edge"},
        {-90.0f, 20.0f, 0, 20, "south pole"},
        {40.0f, 180.0f, 13, 36, "longitude 180: the cell from 170 to 180"},
        {40.0f, -180.0f, 13, 0, "longitude -180"},
        {95.0f, 20.0f, 18, 20, "beyond the north pole: held to it"},
        {1e30f, 1e30f, 18, 36, "far out of range"},
        {-inf, -inf, 0, 0, "infinite"},
        {nan, nan, 9, 18, "not a number: taken as 0, 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Field f = lookup(c.lat, c.lon);
        // False is expected even for the not-a-number case, whose substitute 0, 0 is an inner node
        // that gives true when asked for directly. The result therefore has to reflect the
        // position passed in, not the one used instead.
        EXPECT_FALSE(f.ok);
        EXPECT_EQ(f.intensity, HK_Declination::intensity_table[c.row][c.column]);
        EXPECT_EQ(f.declination, HK_Declination::declination_table[c.row][c.column]);
        EXPECT_EQ(f.inclination, HK_Declination::inclination_table[c.row][c.column]);
    }
}

TEST(HK_Declination, NearThePolesDeclinationIsLinearInTheStoredNumbers)
{
    // At 85 N between the nodes at 170 and 180 the declination passes
    // through +-180 in the real field; the lookup does not wrap.
    const float a = lookup(85.0f, 170.0f).declination;
    // Stopping a thousandth of a degree short of 180 keeps this lookup inside the cell that starts
    // at 170, only 1/10000 of its width from the node.
    const float b = lookup(85.0f, 180.0f - 1e-3f).declination;
    const float mid = lookup(85.0f, 175.0f).declination;
    // Plain averaging is the rule being fixed: stored values of 170 and -170 would give 0 midway,
    // where interpolation along the shorter turn would give 180.
    EXPECT_NEAR(mid, 0.5f * (a + b), 0.01f);
}

TEST(HK_Declination, TablesAgreeWithPublishedValuesOfTheModel)
{
    // Rows of the model's world grid as published for an epoch a little
    // earlier than the tables': the field drifts by a few mG and tenths of
    // a degree a year, faster near the north magnetic pole.
    struct Case {
        float lat, lon, intensity, declination, inclination, declination_tolerance;
    };
    // At the north pole the intensity and inclination stay the same for every longitude, while the
    // declination grows with it, from 10.201 at 0 to 100.201 at 90, because the direction called
    // north turns with the meridian. These rows get the wide 4 degree tolerance.
    const Case cases[] = {
        {-90.0f, -180.0f, 0.5451f, 148.834f, -72.021f, 0.4f},
        {-90.0f, 0.0f, 0.5451f, -31.166f, -72.021f, 0.4f},
        {0.0f, -180.0f, 0.3411f, 9.883f, -5.224f, 0.4f},
        {0.0f, -90.0f, 0.2949f, 2.607f, 19.526f, 0.4f},
        {0.0f, 0.0f, 0.3194f, -4.152f, -30.241f, 0.4f},
        {0.0f, 90.0f, 0.4263f, -1.860f, -17.563f, 0.4f},
        {40.0f, -180.0f, 0.4225f, 4.263f, 53.101f, 0.4f},
        {40.0f, -90.0f, 0.5230f, -2.084f, 67.314f, 0.4f},
        {40.0f, 0.0f, 0.4508f, 1.145f, 54.891f, 0.4f},
        {40.0f, 90.0f, 0.5595f, 1.142f, 60.907f, 0.4f},
        {90.0f, -180.0f, 0.5683f, -169.799f, 88.214f, 4.0f},
        {90.0f, 0.0f, 0.5683f, 10.201f, 88.214f, 4.0f},
        {90.0f, 90.0f, 0.5683f, 100.201f, 88.214f, 4.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.lat << "," << c.lon);
        // The rows at the poles and at longitude -180 lie on the grid's edge, where ok is false,
        // so only the values are compared.
        const Field f = lookup(c.lat, c.lon);
        EXPECT_NEAR(f.intensity, c.intensity, 0.003f);
        EXPECT_NEAR(f.declination, c.declination, c.declination_tolerance);
        EXPECT_NEAR(f.inclination, c.inclination, 0.15f);
    }
}

TEST(HK_Declination, EarthFieldPointsAlongDeclinationAndInclination)
{
    // Canberra: the field points east of north and upwards (south of the
    // magnetic equator), with the lookup's intensity.
    const Location canberra(-353000000, 1491000000, 0, Location::AltFrame::ABSOLUTE);
    // Location holds degrees times 1e7, so -353000000 and 1491000000 are the same place as -35.3,
    // 149.1 here.
    const Field f = lookup(-35.3f, 149.1f);
    const Vector3<float> field = HK_Declination::get_earth_field_ga(canberra);
    // Inclination is the angle below the horizontal: its cosine gives the level part, which
    // declination splits into north (x) and east (y), and its sine gives the down part (z).
    const float horizontal = f.intensity * std::cos(f.inclination * DEG);
    EXPECT_NEAR(field.x, horizontal * std::cos(f.declination * DEG), 1e-5f);
    EXPECT_NEAR(field.y, horizontal * std::sin(f.declination * DEG), 1e-5f);
    EXPECT_NEAR(field.z, f.intensity * std::sin(f.inclination * DEG), 1e-5f);
    EXPECT_NEAR(field.length(), f.intensity, 1e-5f);
    // The checks above take their angles from the same lookup, so they would also hold with a
    // wrong sign in the tables. These two fix the real directions: negative z is up, positive y is
    // east.
    EXPECT_LT(field.z, 0.0f);
    EXPECT_GT(field.y, 0.0f);
}

} // namespace
