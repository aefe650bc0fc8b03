// The earth's field approximated by a tilted dipole at the earth's centre.
//
// The dipole's axis meets the surface at the geomagnetic poles; at the
// surface of a sphere the field is
//     B = B0 (3 (m . r) r - m)
// with r the unit vector to the place and m the unit dipole axis (pointing
// to the geomagnetic south pole). The defaults put the north geomagnetic
// pole at 80.7 N, 72.7 W with B0 = 0.30 gauss: declination and inclination
// come within about twenty degrees of the real field at mid latitudes and
// the intensity within about a quarter, which is enough to exercise
// compass calibration and declination handling.
#pragma once

#include "sim/world/MagFieldModel.hpp"

namespace sim {

class DipoleMagField final : public MagFieldModel {
public:
    struct Params {
        double pole_lat_deg = 80.7;    // north geomagnetic pole
        double pole_lon_deg = -72.7;
        double equator_gauss = 0.30;   // B0: horizontal field at the magnetic equator
    };

    DipoleMagField() : DipoleMagField(Params{}) {}
    explicit DipoleMagField(const Params &params) : _params(params) {}

    // Always has data: returns true for every finite place.
    bool field(double lat_deg, double lon_deg, double &intensity_gauss, double &declination_deg,
               double &inclination_deg) const override;

private:
    Params _params;
};

} // namespace sim
