/*
 * Answers a calibration request for backends that need none, clearing the saved request so that it
 * does not stay pending.
 */
#include "sensors/windvane/HK_WindVane_Backend.hpp"

#include "hal/StatusTextSink.hpp"
#include "sensors/windvane/HK_WindVane.hpp"

void HK_WindVane_Backend::calibrate()
{
    HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO,
                                 "WindVane: No cal required");
    _frontend._calibration.set_and_save(0);
}
