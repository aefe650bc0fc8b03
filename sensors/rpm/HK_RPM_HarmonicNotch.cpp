/*
 * Turns the notch frequency the inertial sensor already tracks into a rotation speed, so no extra
 * sensor is read.
 */
#include "sensors/rpm/HK_RPM_HarmonicNotch.hpp"

#include "hal/HK_HAL_System.hpp"
#include "sensors/imu/HK_InertialSensor.hpp"

void HK_RPM_HarmonicNotch::update()
{
    HK_InertialSensor *ins = HK_InertialSensor::get_singleton();
    if (ins == nullptr) {
        return;
    }
    for (uint8_t i = 0; i < HK_InertialSensor::NUM_NOTCHES; i++) {
        const HK_InertialSensor::HarmonicNotch &notch = ins->harmonic_notch(i);
        if (!notch.params().enabled() || notch.params().tracking_mode() == 0) {
            continue;
        }
        // Hertz to revolutions per minute: 100 Hz with SCALING 1 gives 6000. A later qualifying
        // set overwrites this.
        _state.rate_rpm = notch.calculated_notch_freq_hz[0] * 60.0f * params().scaling;
        _state.signal_quality = 0.5f;
        _state.last_reading_ms = HK_HAL::millis();
    }
}
