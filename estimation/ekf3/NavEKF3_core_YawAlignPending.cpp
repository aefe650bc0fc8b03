// NavEKF3_core: entry points of the magnetometer and yaw fusion that the
// aiding control and the GPS intake call. They do nothing in this build:
// the yaw alignments and the declination come with that fusion, which
// replaces this file.
#include "estimation/ekf3/NavEKF3_core.hpp"

void NavEKF3_core::realignYawGPS(bool emergency_reset)
{
    (void)emergency_reset;
    gpsYawResetRequest = false;
}

void NavEKF3_core::alignMagStateDeclination() {}
