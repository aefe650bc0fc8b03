#pragma once
// HK_AirspeedLinks: the vehicle's side of the air and water speed front
// end's seams: the primary GPS's fix and 3-D speed, the primary
// barometer's static pressure, the throttle output (function 70) and
// named values (NAMED_VALUE_FLOAT) to every active ground-station link.
// The estimator's airspeed innovation has no source yet; it answers as
// absent.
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
    // NAMED_VALUE_FLOAT (name cut to 10 characters, boot time in ms) on
    // every active link; nothing before the link's front end exists.
    void send_named_float(const char *name, float value) override;

private:
    const HK_GPS &_gps;
    const HK_Baro &_baro;
};
