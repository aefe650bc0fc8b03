#pragma once
// HK_AirspeedLinks: the vehicle's side of the air and water speed front
// end's seams: the primary GPS's fix and 3-D speed, the primary
// barometer's static pressure and the throttle output (function 70). The
// estimator's airspeed innovation and named values to the ground station
// have no source yet (the estimator and the link install theirs); they
// answer as absent.
//
// Borrows the GPS and barometer front ends (they outlive it).
// Context: main thread; static_pressure_pa also from a bus thread (a
// plain read of the barometer's last value).

#include "sensors/airspeed/HK_AirspeedNeighbours.hpp"

class HK_GPS;
class HK_Baro;

class HK_AirspeedLinks final : public HK_AirspeedNeighbours {
public:
    HK_AirspeedLinks(const HK_GPS &gps, const HK_Baro &baro) : _gps(gps), _baro(baro) {}

    bool gps_fix_3d() const override;
    float gps_speed_3d_m_s() const override;
    float throttle_output() const override;
    bool static_pressure_pa(float &pressure_pa) const override;

private:
    const HK_GPS &_gps;
    const HK_Baro &_baro;
};
