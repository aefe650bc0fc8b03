// The earth's magnetic field from the World Magnetic Model's spherical
// harmonics, evaluated at run time at the vehicle's position and height.
//
// The coefficient text (the model's .COF file: a header "EPOCH NAME DATE",
// lines "n m g h g_dot h_dot" in nT and nT/year, a line of nines) is
// parsed here and advanced by its secular variation to the decimal year
// given. At each place: WGS-84 geodetic to geocentric coordinates, the
// associated Legendre functions by the unnormalised three-term recurrence
// (then Schmidt quasi-normalised), the potential's gradient summed to the
// file's degree with reference radius 6371.2 km, and the vector turned back
// to geodetic north-east-down.
//
// This is the simulator's truth and deliberately shares nothing with the
// generator of the firmware's tables (tools/wmm_generate.py): the two are
// checked against each other and against an outside reference.
//
// At a pole the horizontal field's direction depends on the meridian: the
// place is taken a millionth of a degree from the pole on the meridian of
// the longitude given, the limit along that meridian.
//
// Host only, double precision; one evaluation costs a few microseconds.
#pragma once

#include <string>

#include "sim/world/MagFieldModel.hpp"

namespace sim {

class WmmField final : public MagFieldModel {
public:
    static constexpr int MAX_DEGREE = 12;

    // Parses coefficients (the .COF text) and fixes the model at
    // decimal_year. A text that does not parse leaves the model invalid:
    // valid() is false, error() says why, and field() answers false.
    WmmField(const char *coefficients, double decimal_year);

    // The built-in coefficients (the firmware's copy) at the build's epoch.
    WmmField();

    bool valid() const { return _error.empty(); }
    const std::string &error() const { return _error; }
    double epoch() const { return _epoch; }

    // North, east and down in nT at lat_deg, lon_deg (geodetic degrees)
    // and alt_m above the ellipsoid. False when the model is invalid.
    bool field_ned_nt(double lat_deg, double lon_deg, double alt_m, double &north_nt,
                      double &east_nt, double &down_nt) const;

    bool field(double lat_deg, double lon_deg, double alt_m, double &intensity_gauss,
               double &declination_deg, double &inclination_deg) const override;

private:
    bool parse(const char *text, double decimal_year);

    double _epoch = 0.0;
    int _degree = 0;
    double _g[MAX_DEGREE + 1][MAX_DEGREE + 1] = {}; // at the chosen year, nT
    double _h[MAX_DEGREE + 1][MAX_DEGREE + 1] = {};
    std::string _error;
};

// The built-in coefficient file's text and the build's epoch.
extern const char WMM_COEFFICIENT_TEXT[];
extern const double WMM_BUILD_EPOCH;

} // namespace sim
