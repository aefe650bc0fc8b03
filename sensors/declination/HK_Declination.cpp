#include "sensors/declination/HK_Declination.hpp"

#include <cmath>

#include "core/math/HK_Math.hpp"
#include "core/math/Matrix3.hpp"

namespace {

// The south-west corner of the cell that holds one coordinate, in whole
// degrees, and whether the coordinate lay strictly inside the grid. The
// coordinate is held to [min, max] first, so the float-to-integer
// conversion below always has a representable value.
int cell_edge(float &deg, float min_deg, float max_deg, bool &inside)
{
    if (std::isnan(deg)) {
        deg = 0.0f;
        inside = false;
    }
    if (deg <= min_deg) {
        deg = min_deg;
        inside = false;
        return int(min_deg);
    }
    if (deg >= max_deg) {
        deg = max_deg;
        inside = false;
        // The last cell, ending at the edge.
        return int(max_deg) - int(HK_Declination::SAMPLING_RES);
    }
    return int(std::floor(deg / HK_Declination::SAMPLING_RES)) * int(HK_Declination::SAMPLING_RES);
}

int constrain_index(int i, int hi)
{
    return i < 0 ? 0 : (i > hi ? hi : i);
}

struct Cell {
    int row, column;
    float east_fraction, north_fraction;
};

// Linear between a and b, exactly a at 0 and exactly b at 1, so that a
// position on a node or a cell's far edge gives the stored value.
float lerp(float a, float b, float t)
{
    return a * (1.0f - t) + b * t;
}

float interpolate(const float table[HK_Declination::ROWS][HK_Declination::COLUMNS], const Cell &c)
{
    const float sw = table[c.row][c.column];
    const float se = table[c.row][c.column + 1];
    const float nw = table[c.row + 1][c.column];
    const float ne = table[c.row + 1][c.column + 1];
    const float south = lerp(sw, se, c.east_fraction);
    const float north = lerp(nw, ne, c.east_fraction);
    return lerp(south, north, c.north_fraction);
}

} // namespace

bool HK_Declination::get_mag_field_ef(float lat_deg, float lon_deg, float &intensity_gauss,
                                      float &declination_deg, float &inclination_deg)
{
    bool inside = true;
    const int south_deg = cell_edge(lat_deg, SAMPLING_MIN_LAT, SAMPLING_MAX_LAT, inside);
    const int west_deg = cell_edge(lon_deg, SAMPLING_MIN_LON, SAMPLING_MAX_LON, inside);
    const int step = int(SAMPLING_RES);
    Cell c;
    c.row = constrain_index((south_deg - int(SAMPLING_MIN_LAT)) / step, ROWS - 2);
    c.column = constrain_index((west_deg - int(SAMPLING_MIN_LON)) / step, COLUMNS - 2);
    c.east_fraction = (lon_deg - float(west_deg)) / SAMPLING_RES;
    c.north_fraction = (lat_deg - float(south_deg)) / SAMPLING_RES;
    intensity_gauss = interpolate(intensity_table, c);
    declination_deg = interpolate(declination_table, c);
    inclination_deg = interpolate(inclination_table, c);
    return inside;
}

float HK_Declination::get_declination(float lat_deg, float lon_deg)
{
    float intensity_gauss, declination_deg, inclination_deg;
    (void)get_mag_field_ef(lat_deg, lon_deg, intensity_gauss, declination_deg, inclination_deg);
    return declination_deg;
}

Vector3<float> HK_Declination::get_earth_field_ga(const Location &loc)
{
    float intensity_gauss, declination_deg, inclination_deg;
    (void)get_mag_field_ef(float(loc.lat) * 1.0e-7f, float(loc.lng) * 1.0e-7f, intensity_gauss,
                           declination_deg, inclination_deg);
    Matrix3<float> rotation;
    rotation.from_euler(0.0f, -inclination_deg * HK_DEG_TO_RAD, declination_deg * HK_DEG_TO_RAD);
    return rotation * Vector3<float>(intensity_gauss, 0.0f, 0.0f);
}
