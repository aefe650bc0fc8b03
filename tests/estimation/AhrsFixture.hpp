#pragma once
// An HK_AHRS over set sensor readings, on the test HAL's clock: its
// AHRS_ and EK3_ groups registered over an empty parameter store, status
// texts recorded, and step() advancing the clock by one loop and running
// one update on the sample the readings imply.

#include "estimation/ahrs/HK_AHRS.hpp"
#include "hal/StatusTextSink.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/estimation/SensorFakes.hpp"
#include "tests/hal/HalFakes.hpp"

#include <memory>
#include <string>
#include <vector>

namespace estimation_test {

inline std::vector<std::string> &status_texts()
{
    static std::vector<std::string> texts;
    return texts;
}

inline void record_text(uint8_t severity, const char *text)
{
    (void)severity;
    status_texts().push_back(text);
}

inline unsigned count_texts(const std::string &text)
{
    unsigned n = 0;
    for (const std::string &t : status_texts()) {
        n += t == text ? 1 : 0;
    }
    return n;
}

// Clean HAL before anything else is built.
struct HalReset {
    HalReset()
    {
        hal_test::reset();
        hal_test::set_time_us(1000000);
        status_texts().clear();
        HK_HAL::StatusTextSink::set(record_text);
    }
    ~HalReset() { HK_HAL::StatusTextSink::set(nullptr); }
};

struct AhrsFixture : HalReset {
    FakeSensors sensors;
    HK_AHRS ahrs{sensors};
    mainloop_test::ParamStore params;

    explicit AhrsFixture(int8_t ekf_type = 3)
    {
        params.add_group("AHRS_", &ahrs, HK_AHRS::var_info, 241);
        params.add_group("EK3_", &ahrs.ekf(), NavEKF3::var_info, 137);
        params.start();
        ahrs._ekf_type.set(ekf_type);
        HK::dal().set_sensors(&sensors);
        HK::dal().set_sources(&ahrs);
    }
    ~AhrsFixture()
    {
        HK::dal().set_sensors(nullptr);
        HK::dal().set_sources(nullptr);
    }

    // The vehicle's ground start: init, a ground vehicle, reset.
    void start(bool fly_forward = false)
    {
        ahrs.init();
        ahrs.set_vehicle_class(HK_AHRS::VEHICLE_GROUND);
        ahrs.set_fly_forward(fly_forward);
        ahrs.reset();
    }
    // n loops of dt_s on the current readings.
    void step(unsigned n = 1, float dt_s = 0.02f)
    {
        for (unsigned i = 0; i < n; i++) {
            hal_test::set_time_us(hal_test::now_us() + uint64_t(dt_s * 1.0e6f));
            sensors.sample(dt_s);
            sensors.set.last_update_us = uint32_t(hal_test::now_us());
            ahrs.update(true);
        }
    }
};

} // namespace estimation_test
