#pragma once
// Set sensor readings for the estimators: HK_AHRS_Sensors answered from
// plain records a test fills in. ins_update() and ins_wait_for_sample()
// only count their calls (and run on_update, when set, so a test can
// change the readings as samples arrive).

#include "estimation/ahrs/HK_AHRS_Sensors.hpp"

#include <functional>

namespace estimation_test {

class FakeSensors : public HK_AHRS_Sensors {
public:
    FakeSensors()
    {
        set.gyro_count = 1;
        set.accel_count = 1;
        set.loop_rate_hz = 50;
        set.loop_delta_t_s = 0.02f;
        for (Imu &m : imu) {
            m.accel_m_s2 = Vector3<float>(0.0f, 0.0f, -9.80665f);
            m.gyro_healthy = m.accel_healthy = true;
            m.use_gyro = m.use_accel = true;
        }
        imu[1].use_gyro = imu[1].use_accel = false;
    }
    virtual ~FakeSensors() = default;

    // One sample of dt_s at the imu records' rates and forces: the delta
    // angle and velocity they imply.
    void sample(float dt_s)
    {
        set.loop_delta_t_s = dt_s;
        for (Imu &m : imu) {
            m.delta_angle_rad = m.gyro_rad_s * dt_s;
            m.delta_angle_dt_s = dt_s;
            m.delta_angle_ok = true;
            m.delta_velocity_m_s = m.accel_m_s2 * dt_s;
            m.delta_velocity_dt_s = dt_s;
            m.delta_velocity_ok = true;
        }
    }

    ImuSet set;
    Imu imu[MAX_IMUS];
    uint8_t num_baros = 1;
    Baro baros[MAX_BAROS];
    float climb_rate_m_s = 0.0f;
    float eas2tas = 1.0f;
    CompassSet cset;
    Compass compasses[MAX_COMPASSES];
    bool compass_read_ok = true;
    float heading_rad = 0.0f;
    uint8_t num_gps = 0;
    Gps gps_fix[MAX_GPS];
    unsigned ins_updates = 0;
    unsigned ins_waits = 0;
    Rotation orientation = ROTATION_NONE;
    std::function<void()> on_update;

    ImuSet ins_set() const override { return set; }
    Imu ins(uint8_t i) const override { return i < MAX_IMUS ? imu[i] : Imu(); }
    void ins_update() override
    {
        ins_updates++;
        if (on_update) {
            on_update();
        }
    }
    void ins_wait_for_sample() override { ins_waits++; }
    void ins_set_board_orientation(Rotation r) override { orientation = r; }
    uint8_t baro_count() const override { return num_baros; }
    uint8_t baro_primary() const override { return 0; }
    Baro baro(uint8_t i) const override { return i < num_baros ? baros[i] : Baro(); }
    float baro_climb_rate_m_s() override { return climb_rate_m_s; }
    float baro_eas2tas() override { return eas2tas; }
    void baro_update_calibration() override {}
    CompassSet compass_set() const override { return cset; }
    Compass compass(uint8_t i) const override { return i < cset.count ? compasses[i] : Compass(); }
    bool compass_read() override { return compass_read_ok; }
    float compass_heading_rad(const Matrix3<float> &dcm) const override
    {
        (void)dcm;
        return heading_rad;
    }
    void compass_set_board_orientation(Rotation r) override { (void)r; }
    uint8_t gps_count() const override { return num_gps; }
    uint8_t gps_primary() const override { return 0; }
    Gps gps(uint8_t i) const override { return i < MAX_GPS ? gps_fix[i] : Gps(); }
    RangeFinderSet rangefinder_set() const override { return rf_set; }
    RangeFinder rangefinder(uint8_t i) const override
    {
        return i < rf_set.num_sensors && i < MAX_RANGEFINDERS ? rfs[i] : RangeFinder();
    }

    bool have_visual_odom() const override { return visual_odom; }
    bool optical_flow_enabled() const override { return optical_flow; }
    bool wheel_encoder_configured() const override { return wheel_encoder; }

    bool visual_odom = false;   // a visual-odometry sensor configured and present
    bool optical_flow = false;  // FLOW_TYPE set
    bool wheel_encoder = false; // a wheel encoder configured
    RangeFinderSet rf_set;      // no rangefinder unless a test adds one
    RangeFinder rfs[MAX_RANGEFINDERS];
};

} // namespace estimation_test
