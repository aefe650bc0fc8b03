// The earth's magnetic field at a place, as the simulated compasses see it.
//
// The interface gives what a magnetic model gives: intensity, declination
// and inclination at a place. WmmField, the World Magnetic Model's
// spherical harmonics evaluated at run time, is the default; tests put in
// fields of their own.
#pragma once

namespace sim {

class MagFieldModel {
public:
    virtual ~MagFieldModel() = default;

    // The field at lat_deg, lon_deg (degrees) and alt_m (metres above the
    // WGS-84 ellipsoid): intensity in gauss,
    // declination in degrees (east of true north positive) and inclination
    // in degrees (downward positive). Returns false when the model has no
    // data for the place; the outputs are then the nearest it has.
    virtual bool field(double lat_deg, double lon_deg, double alt_m, double &intensity_gauss,
                       double &declination_deg, double &inclination_deg) const = 0;
};

} // namespace sim
