#pragma once
// The inertial front end on a fake clock with a fake chip driver: the
// scheduler's sleeps advance the clock, and every sensor instant that
// passes delivers one sample of the driver's current rate and force
// through the real sample path, as a chip's bus thread would.

#include "sensors/imu/HK_InertialSensor.hpp"
#include "sensors/imu/HK_InertialSensor_Backend.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace ins_test {

// A chip with one gyro and one accel at rate_hz, silent while silent.
class FakeBackend : public HK_InertialSensor_Backend {
public:
    FakeBackend(HK_InertialSensor &imu, uint16_t rate_hz, uint32_t id)
        : HK_InertialSensor_Backend(imu), rate_hz(rate_hz), id(id)
    {
    }
    uint16_t rate_hz;
    uint32_t id;
    uint8_t gyro_instance = 0xFF;
    uint8_t accel_instance = 0xFF;
    bool silent = false;
    Vector3f gyro_rad_s;
    Vector3f accel_m_s2{0.0f, 0.0f, -9.80665f};
    uint64_t next_us = 0;

    void start() override
    {
        ASSERT_TRUE(_imu.register_gyro(gyro_instance, rate_hz, id));
        ASSERT_TRUE(_imu.register_accel(accel_instance, rate_hz, id));
    }
    bool update() override
    {
        update_accel(accel_instance);
        update_gyro(gyro_instance);
        return true;
    }
    // One sample now, silent or not.
    void deliver_one()
    {
        Vector3f a = accel_m_s2;
        Vector3f g = gyro_rad_s;
        _rotate_and_correct_accel(accel_instance, a);
        _rotate_and_correct_gyro(gyro_instance, g);
        _notify_new_accel_raw_sample(accel_instance, a);
        _notify_new_gyro_raw_sample(gyro_instance, g);
    }
    // A bus fault on both instances.
    void fault()
    {
        _inc_gyro_error_count(gyro_instance);
        _inc_accel_error_count(accel_instance);
    }
    // Delivers the samples due up to now_us.
    void run_to(uint64_t now_us)
    {
        const uint64_t period = 1000000u / rate_hz;
        if (next_us == 0) {
            next_us = now_us + period;
        }
        while (next_us <= now_us) {
            if (!silent && gyro_instance != 0xFF) {
                deliver_one();
            }
            next_us += period;
        }
    }
};

// Sleeps advance the fake clock; each step delivers the samples due.
class ClockScheduler : public hal_test::FakeScheduler {
public:
    std::function<void(uint64_t)> on_time;
    uint32_t boost_calls = 0;
    uint32_t polls = 0; // 100 µs boosted sleeps (the data wait's polls)

    void advance_us(uint64_t us)
    {
        // In steps of 25 µs, so the 40 kHz of instants stay in order.
        uint64_t left = us;
        while (left > 0) {
            const uint64_t step = left < 25 ? left : 25;
            hal_test::set_time_us(hal_test::now_us() + step);
            left -= step;
            if (on_time) {
                on_time(hal_test::now_us());
            }
        }
    }
    void delay(uint16_t ms) override { advance_us(uint64_t(ms) * 1000u); }
    void delay_microseconds(uint16_t us) override { advance_us(us); }
    void delay_microseconds_boost(uint16_t us) override
    {
        boost_calls++;
        if (us == 100) {
            polls++;
        }
        advance_us(us);
    }
};

class InsFixture : public ::testing::Test {
protected:
    ClockScheduler sched;
    HK_HAL::Scheduler *saved_sched = nullptr;
    std::unique_ptr<HK_InertialSensor> ins;
    std::vector<FakeBackend *> chips; // owned by the front end

    void SetUp() override
    {
        hal_test::reset();
        hal_test::set_time_us(100000);
        saved_sched = HK_HAL::get_HAL_mutable().scheduler;
        HK_HAL::get_HAL_mutable().scheduler = &sched;
        chips.clear();
        ins.reset(new HK_InertialSensor());
        sched.on_time = [this](uint64_t now) {
            for (FakeBackend *c : chips) {
                c->run_to(now);
            }
        };
    }
    void TearDown() override
    {
        sched.on_time = nullptr;
        ins.reset();
        HK_HAL::get_HAL_mutable().scheduler = saved_sched;
    }
    // Adds a chip and starts every chip as init() would, without the gyro
    // calibration (INS_GYR_CAL 0) unless calibrate.
    FakeBackend &add_chip(uint16_t rate_hz, uint32_t id)
    {
        FakeBackend *c = new FakeBackend(*ins, rate_hz, id);
        EXPECT_TRUE(ins->_add_backend(c));
        chips.push_back(c);
        return *c;
    }
    void start(uint16_t loop_rate_hz, bool calibrate = false)
    {
        for (FakeBackend *c : chips) {
            c->start();
        }
        ins->_gyro_cal_timing.set(calibrate ? 1 : 0);
        ins->init(loop_rate_hz);
    }
    // One main-loop iteration: wait, publish, then work_us of tasks.
    void loop(uint32_t work_us = 0)
    {
        ins->wait_for_sample();
        ins->update();
        sched.advance_us(work_us);
    }
};

} // namespace ins_test
