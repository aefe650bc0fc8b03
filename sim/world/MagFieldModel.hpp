// The earth's magnetic field at a place, as the simulated compasses see it.
//
// The interface has the shape of the firmware's magnetic model lookup
// (intensity, declination and inclination at a latitude and longitude),
// so that once the firmware's model tables exist the simulator can read
// the same field the firmware expects through an adapter of its own.
// Until then DipoleMagField stands in.
#pragma once

namespace sim {

class MagFieldModel {
public:
    virtual ~MagFieldModel() = default;

    // The field at lat_deg, lon_deg (degrees): intensity in gauss,
    // declination in degrees (east of true north positive) and inclination
    // in degrees (downward positive). Returns false when the model has no
    // data for the place; the outputs are then the nearest it has.
    virtual bool field(double lat_deg, double lon_deg, double &intensity_gauss,
                       double &declination_deg, double &inclination_deg) const = 0;
};

} // namespace sim
