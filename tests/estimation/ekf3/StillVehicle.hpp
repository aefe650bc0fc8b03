#pragma once
// A level vehicle at rest for the aiding and fusion tests of one EKF3
// core: IMU reading gravity alone, a barometer at 10 Hz, a good GPS at
// 5 Hz and a healthy compass, fed through EkfFixture's loop.

#include "tests/estimation/ekf3/EkfFixture.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ekf3_test {

constexpr float GRAVITY = 9.80665f;

// A level vehicle at rest with a barometer at 10 Hz and a good GPS at
// 5 Hz (10 satellites, HDOP 0.8, accuracies 0.3 m/s, 1 m, 1.5 m) and a
// compass.
struct StillVehicle : EkfFixture {
    using T = NavEKF3_core_test;
    uint32_t last_baro_ms = 0;
    uint32_t last_gps_ms = 0;
    bool gps_on = true;
    bool yaw_aligned = false; // held aligned each loop (no compass fusion here)

    StillVehicle()
    {
        sensors.imu[0].accel_m_s2 = Vector3<float>(0.0f, 0.0f, -GRAVITY);
        sensors.baros[0].healthy = true;
        // a healthy compass for yaw (its fusion is not part of this test)
        sensors.cset.enabled = sensors.cset.available = sensors.cset.use_for_yaw = true;
        sensors.cset.count = sensors.cset.enabled_count = 1;
        sensors.cset.consistent = true;
        sensors.compasses[0].healthy = sensors.compasses[0].use_for_yaw = true;
        sensors.compasses[0].field_mgauss = Vector3<float>(200.0f, 0.0f, -400.0f);
        HK_AHRS_Sensors::Gps &g = sensors.gps_fix[0];
        g.status = HK_AHRS_Sensors::GPS_FIX_3D;
        g.location = Location(-353632610, 1491652300, 58400, Location::AltFrame::ABSOLUTE);
        g.num_sats = 10;
        g.hdop = 80;
        g.speed_accuracy_ok = g.horizontal_accuracy_ok = g.vertical_accuracy_ok = true;
        g.speed_accuracy_m_s = 0.3f;
        g.horizontal_accuracy_m = 1.0f;
        g.vertical_accuracy_m = 1.5f;
    }
    void run(unsigned loops)
    {
        for (unsigned i = 0; i < loops; i++) {
            const uint32_t now = HK_HAL::millis();
            if (now - last_baro_ms >= 100U) {
                last_baro_ms = now;
                sensors.baros[0].last_update_ms = now;
            }
            if (gps_on && now - last_gps_ms >= 200U) {
                last_gps_ms = now;
                sensors.gps_fix[0].last_message_ms = now;
                sensors.gps_fix[0].last_fix_ms = now;
            }
            if (started && yaw_aligned) {
                T::yawAligned(core()) = true;
            }
            step(1);
        }
    }
    void run_s(float s) { run(unsigned(s / dt_s() + 0.5f)); }
    static void set_param(const char *name, float value)
    {
        hk_var_type type;
        HK_Param *p = HK_Param::find(name, &type);
        ASSERT_NE(p, nullptr) << name;
        p->set_float(value, type);
    }
    unsigned text_index(const std::string &text) const
    {
        for (unsigned i = 0; i < ekf3_test::texts().size(); i++) {
            if (ekf3_test::texts()[i].text == text) {
                return i;
            }
        }
        return ~0U;
    }
};

} // namespace ekf3_test
