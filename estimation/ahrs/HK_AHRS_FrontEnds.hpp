#pragma once
// HK_AHRS_FrontEnds: HK_AHRS_Sensors answered from the system's sensor
// front ends: the inertial sensors (HK::ins()), the barometers
// (HK::baro()), the compasses (HK::compass()), the GPS receivers
// (HK::gps()), the rangefinders (HK::rangefinder()), visual odometry,
// optical flow and the wheel encoders. Without a compass, GPS,
// rangefinder, visual-odometry, flow or wheel-encoder front end their
// reads answer "none".
//
// Borrows the front ends (the compass's, GPS's, rangefinders', visual
// odometry's, flow's and wheel encoders' through set_compass(), set_gps(),
// set_rangefinder(), set_visual_odom(), set_optical_flow() and
// set_wheel_encoder()).
//
// Context: main thread.

#include "estimation/ahrs/HK_AHRS_Sensors.hpp"

class HK_InertialSensor;
class HK_Baro;
class HK_GPS;
class Compass;
class RangeFinder;
class HK_VisualOdom;
class HK_OpticalFlow;
class HK_WheelEncoder;

class HK_AHRS_FrontEnds final : public HK_AHRS_Sensors {
public:
    HK_AHRS_FrontEnds(HK_InertialSensor &ins, HK_Baro &baro) : _ins(ins), _baro(baro) {}
    // The GPS front end (borrowed; null: none).
    void set_gps(HK_GPS *gps) { _gps = gps; }
    // The compass front end (borrowed; null: none).
    void set_compass(::Compass *compass) { _compass = compass; }
    // The rangefinder front end (borrowed; null: none).
    void set_rangefinder(::RangeFinder *rangefinder) { _rangefinder = rangefinder; }
    // The visual-odometry front end (borrowed; null: none).
    void set_visual_odom(HK_VisualOdom *visual_odom) { _visual_odom = visual_odom; }
    // The optical-flow front end (borrowed; null: none).
    void set_optical_flow(const HK_OpticalFlow *flow) { _optical_flow = flow; }
    // The wheel encoders (borrowed; null: none).
    void set_wheel_encoder(const HK_WheelEncoder *encoder) { _wheel_encoder = encoder; }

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

    CompassSet compass_set() const override;
    Compass compass(uint8_t i) const override;
    bool compass_read() override;
    float compass_heading_rad(const Matrix3<float> &dcm) const override;
    void compass_set_board_orientation(Rotation r) override;

    uint8_t gps_count() const override;
    uint8_t gps_primary() const override;
    Gps gps(uint8_t i) const override;

    RangeFinderSet rangefinder_set() const override;
    RangeFinder rangefinder(uint8_t i) const override;

    bool have_visual_odom() const override;
    // FLOW_TYPE set.
    bool optical_flow_enabled() const override;
    // Some wheel encoder with a type and a driver.
    bool wheel_encoder_configured() const override;

private:
    HK_InertialSensor &_ins;
    HK_Baro &_baro;
    HK_GPS *_gps = nullptr;
    ::Compass *_compass = nullptr;
    ::RangeFinder *_rangefinder = nullptr;
    HK_VisualOdom *_visual_odom = nullptr;
    const HK_OpticalFlow *_optical_flow = nullptr;
    const HK_WheelEncoder *_wheel_encoder = nullptr;
};
