#pragma once
// The barometer front end on a fake clock: the scheduler's sleeps advance
// the clock, the BARO parameter group lives in the test HAL's RAM store,
// and texts sent to the ground station are recorded.

#include "sensors/baro/HK_Baro.hpp"
#include "sensors/baro/HK_Baro_Backend.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/hal/HalFakes.hpp"
#include "hal/StatusTextSink.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace baro_test {

// Sleeps advance the fake clock; on_time sees every millisecond.
class ClockScheduler : public hal_test::FakeScheduler {
public:
    std::function<void(uint64_t)> on_time;
    void advance_us(uint64_t us)
    {
        uint64_t left = us;
        while (left > 0) {
            const uint64_t step = left < 1000 ? left : 1000;
            hal_test::set_time_us(hal_test::now_us() + step);
            left -= step;
            if (on_time) {
                on_time(hal_test::now_us());
            }
        }
    }
    void delay(uint16_t ms) override { advance_us(uint64_t(ms) * 1000u); }
    void delay_microseconds(uint16_t us) override { advance_us(us); }
    void delay_microseconds_boost(uint16_t us) override { advance_us(us); }
};

// Every text sent to the ground station.
inline std::vector<std::string> &texts()
{
    static std::vector<std::string> t;
    return t;
}
inline void record_text(uint8_t, const char *text)
{
    texts().push_back(text);
}
inline bool sent(const std::string &text)
{
    for (const std::string &t : texts()) {
        if (t == text) {
            return true;
        }
    }
    return false;
}

// A sensor whose pressure and temperature the test sets. Each update
// delivers them with a small alternating step, as a real sensor's noise
// keeps the value changing; silent delivers nothing, steady no step.
class FakeBaroBackend : public HK_Baro_Backend {
public:
    explicit FakeBaroBackend(HK_Baro &baro) : HK_Baro_Backend(baro)
    {
        instance = baro.register_sensor();
    }
    uint8_t instance;
    float pressure_pa = 94549.0f;
    float temperature_c = 11.23f;
    bool silent = false;
    bool steady = false;
    bool toggle = false;

    void update() override
    {
        if (silent) {
            return;
        }
        toggle = !toggle;
        const float step = (steady || !toggle) ? 0.0f : 0.02f;
        _copy_to_frontend(instance, pressure_pa + step, temperature_c);
    }
};

// Neighbours the test sets.
class TestNeighbours : public HK_BaroNeighbours {
public:
    bool is_armed = false;
    bool have_origin = false;
    int32_t origin_alt_cm = 0;
    int height_datum_resets = 0;
    bool armed() const override { return is_armed; }
    bool ahrs_origin_alt_cm(int32_t &alt_cm) const override
    {
        alt_cm = origin_alt_cm;
        return have_origin;
    }
    void ahrs_reset_height_datum() override { height_datum_resets++; }
};

class BaroFixture : public ::testing::Test {
protected:
    ClockScheduler sched;
    HK_HAL::Scheduler *saved_sched = nullptr;
    std::unique_ptr<HK_Baro> baro;
    std::unique_ptr<mainloop_test::ParamStore> store;
    std::vector<FakeBaroBackend *> sensors; // owned by the front end
    TestNeighbours neighbours;

    void SetUp() override
    {
        hal_test::reset();
        hal_test::set_time_us(1000000);
        saved_sched = HK_HAL::get_HAL_mutable().scheduler;
        HK_HAL::get_HAL_mutable().scheduler = &sched;
        texts().clear();
        HK_HAL::StatusTextSink::set(record_text);
        baro.reset(new HK_Baro());
        baro->set_neighbours(&neighbours);
        store.reset(new mainloop_test::ParamStore());
        store->add_group("BARO", baro.get(), HK_Baro::var_info, 247);
        store->start();
        sensors.clear();
    }
    void TearDown() override
    {
        HK_HAL::StatusTextSink::set(nullptr);
        store.reset();
        baro.reset();
        HK_HAL::get_HAL_mutable().scheduler = saved_sched;
    }
    FakeBaroBackend &add_sensor(float pressure_pa = 94549.0f)
    {
        FakeBaroBackend *s = new FakeBaroBackend(*baro);
        s->pressure_pa = pressure_pa;
        EXPECT_TRUE(baro->_add_backend(s));
        sensors.push_back(s);
        return *s;
    }
    // One 10 Hz task run: 100 ms pass, then update().
    void step(uint32_t n = 1)
    {
        for (uint32_t i = 0; i < n; i++) {
            sched.advance_us(100000);
            baro->update();
        }
    }
};

} // namespace baro_test
