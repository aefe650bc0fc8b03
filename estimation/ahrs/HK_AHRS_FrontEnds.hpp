#pragma once
// HK_AHRS_FrontEnds: HK_AHRS_Sensors answered from the system's sensor
// front ends: the inertial sensors (HK::ins()) and the barometers
// (HK::baro()). The compass and GPS reads sit in their own two functions
// each (compass_*, gps_*): until those front ends are part of the build
// they answer "no compass" and "no GPS", so the DCM levels and holds yaw
// from the gyros alone and has no position.
//
// Borrows the front ends; built by the vehicle after them.
//
// Context: main thread.

#include "estimation/ahrs/HK_AHRS_Sensors.hpp"

class HK_InertialSensor;
class HK_Baro;

class HK_AHRS_FrontEnds final : public HK_AHRS_Sensors {
public:
    HK_AHRS_FrontEnds(HK_InertialSensor &ins, HK_Baro &baro) : _ins(ins), _baro(baro) {}

    ImuSet ins_set() const override;
    Imu ins(uint8_t i) const override;
    void ins_update() override;
    void ins_wait_for_sample() override;
    void ins_set_board_orientation(Rotation r) override;

    uint8_t baro_count() const override;
    uint8_t baro_primary() const override;
    Baro baro(uint8_t i) const override;
    float baro_climb_rate_m_s() override;
    float baro_eas2tas() override;
    void baro_update_calibration() override;

    CompassSet compass_set() const override { return CompassSet(); }
    Compass compass(uint8_t i) const override
    {
        (void)i;
        return Compass();
    }
    bool compass_read() override { return false; }
    float compass_heading_rad(const Matrix3<float> &dcm) const override
    {
        (void)dcm;
        return 0.0f;
    }
    void compass_set_board_orientation(Rotation r) override { (void)r; }

    uint8_t gps_count() const override { return 0; }
    uint8_t gps_primary() const override { return 0; }
    Gps gps(uint8_t i) const override
    {
        (void)i;
        return Gps();
    }

private:
    HK_InertialSensor &_ins;
    HK_Baro &_baro;
};
