#pragma once
// HK_CompassLinks: the vehicle's side of the compass front end's seams:
// the armed state (the HAL's soft-armed flag), battery 0's current for
// motor compensation by current, the output channels of the motors for
// per-motor compensation, the primary GPS's fix and position (the
// calibrators' field-strength check), and, once set_ahrs() gives the AHRS,
// its location, roll and pitch and body-to-earth rotation (the
// calibrators' orientation check), with the vehicle's likely-moving time. The
// AHRS has no yaw-only estimator and the DroneCAN probe no provider yet
// (the CAN code installs its own): no yaw estimate, no DroneCAN module.
//
// Context: the armed state from the main thread, the current and the
// rotation from the compass drivers' bus threads (read without a lock: a
// sample taken while the main thread writes sees a mix of two updates,
// which the calibration's hundreds of samples absorb).

#include "estimation/ahrs/HK_AHRS.hpp"
#include "sensors/battery/HK_BattMonitor.hpp"
#include "sensors/compass/HK_CompassNeighbours.hpp"
#include "sensors/gps/HK_GPS.hpp"

class HK_CompassLinks final : public HK_CompassNeighbours {
public:
    // battery is borrowed and must outlive the links.
    explicit HK_CompassLinks(const HK_BattMonitor &battery) : _battery(battery) {}

    // The AHRS whose location and attitude to give (borrowed; null: none).
    void set_ahrs(const HK_AHRS *ahrs) { _ahrs = ahrs; }

    bool armed() const override;
    bool ahrs_location_deg(float &lat_deg, float &lon_deg) const override;
    void ahrs_roll_pitch_rad(float &roll_rad, float &pitch_rad) const override;
    void ahrs_body_to_earth(Matrix3<float> &dcm) const override;
    uint8_t gps_fix_type() const override;
    void gps_location_deg(float &lat_deg, float &lon_deg) const override;
    bool likely_flying_ms(uint32_t &duration_ms) const override;
    bool battery_current_a(float &current_a) const override;
    bool find_output_channel(uint8_t function, uint8_t &channel) const override;
    uint16_t output_pulse_us(uint8_t channel) const override;

private:
    const HK_BattMonitor &_battery;
    const HK_AHRS *_ahrs = nullptr;
};
