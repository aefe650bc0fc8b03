#pragma once
// The compass front end on a fake clock: the scheduler's sleeps advance
// the clock, the COMPASS_ group lives in the test HAL's RAM store, texts
// sent to the ground station are recorded, and the neighbours (location,
// armed state, battery current) are set by the test.

#include "hal/StatusTextSink.hpp"
#include "sensors/compass/HK_Compass.hpp"
#include "sensors/compass/HK_Compass_Backend.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <map>
#include <vector>

namespace compass_test {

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
    // Threads are recorded, not run; threads_ok false refuses them.
    bool threads_ok = true;
    std::vector<std::string> thread_names;
    bool thread_create(Functor<void>, const char *name, uint32_t, priority_base, int8_t) override
    {
        thread_names.push_back(name);
        return threads_ok;
    }
    void delay(uint16_t ms) override { advance_us(uint64_t(ms) * 1000u); }
    void delay_microseconds(uint16_t us) override { advance_us(us); }
    void delay_microseconds_boost(uint16_t us) override { advance_us(us); }
};

inline std::vector<std::string> &texts()
{
    static std::vector<std::string> t;
    return t;
}
inline void record_text(uint8_t, const char *text)
{
    texts().push_back(text);
}
inline size_t count_text(const std::string &text)
{
    size_t n = 0;
    for (const std::string &t : texts()) {
        n += t == text ? 1 : 0;
    }
    return n;
}

class FakeCompassBackend;

// The neighbours the test sets. Its DroneCAN probe offers the modules of
// dronecan_ids: each one without a driver yet registers; one that gets a
// state is kept by the front end, a refused one is dropped and offered
// again at the next probe.
class TestNeighbours : public HK_CompassNeighbours {
public:
    std::vector<int32_t> dronecan_ids;
    std::vector<int32_t> have_driver;
    std::vector<FakeCompassBackend *> drivers; // owned by the front end
    uint32_t probes = 0;
    uint32_t registrations = 0;
    void probe_dronecan_compasses(Compass &compass) override;
    bool have_location = false;
    float lat_deg = 0.0f;
    float lon_deg = 0.0f;
    bool is_armed = false;
    float roll_rad = 0.0f;
    float pitch_rad = 0.0f;
    bool have_current = false;
    float current_a = 0.0f;
    bool moving = false;
    uint32_t moving_ms = 0;
    bool have_yaw = false;
    float yaw_rad = 0.0f;
    float yaw_variance = 0.0f;
    uint8_t clip_count = 0;
    // Output function -> channel, channel -> last pulse (µs).
    std::map<uint8_t, uint8_t> channels;
    std::map<uint8_t, uint16_t> pulses;
    mutable unsigned channel_lookups = 0;
    bool find_output_channel(uint8_t function, uint8_t &channel) const override
    {
        channel_lookups++;
        auto it = channels.find(function);
        if (it == channels.end()) {
            return false;
        }
        channel = it->second;
        return true;
    }
    uint16_t output_pulse_us(uint8_t channel) const override
    {
        auto it = pulses.find(channel);
        return it == pulses.end() ? 0 : it->second;
    }
    bool likely_flying_ms(uint32_t &ms) const override
    {
        ms = moving_ms;
        return moving;
    }
    bool yaw_estimate(float &yaw, float &variance, uint8_t &clips) const override
    {
        yaw = yaw_rad;
        variance = yaw_variance;
        clips = clip_count;
        return have_yaw;
    }
    bool ahrs_location_deg(float &lat, float &lon) const override
    {
        lat = lat_deg;
        lon = lon_deg;
        return have_location;
    }
    bool armed() const override { return is_armed; }
    Matrix3<float> dcm = Matrix3<float>::identity();
    uint8_t fix_type = 0;
    void ahrs_body_to_earth(Matrix3<float> &m) const override { m = dcm; }
    uint8_t gps_fix_type() const override { return fix_type; }
    float gps_lat_deg = 0.0f;
    float gps_lon_deg = 0.0f;
    void gps_location_deg(float &lat, float &lon) const override
    {
        lat = gps_lat_deg;
        lon = gps_lon_deg;
    }
    void ahrs_roll_pitch_rad(float &roll, float &pitch) const override
    {
        roll = roll_rad;
        pitch = pitch_rad;
    }
    bool battery_current_a(float &a) const override
    {
        a = current_a;
        return have_current;
    }
};

// A driver whose samples the test hands in; it registers dev_id at
// construction (registered tells whether it got a state).
class FakeCompassBackend : public HK_Compass_Backend {
public:
    explicit FakeCompassBackend(int32_t dev_id) : id(dev_id)
    {
        registered = register_compass(dev_id, instance);
        if (registered) {
            set_dev_id(instance, uint32_t(dev_id));
        }
    }
    void read() override
    {
        if (registered) {
            drain_accumulated_samples(instance);
        }
    }
    void sample(Vector3<float> f)
    {
        if (registered) {
            accumulate_sample(f, instance, 0);
        }
    }
    void external(bool e) { set_external(instance, e); }
    void rotation(Rotation r) { set_rotation(instance, r); }
    int32_t id;
    uint8_t instance = 0;
    bool registered = false;
};

inline void TestNeighbours::probe_dronecan_compasses(Compass &compass)
{
    probes++;
    for (int32_t id : dronecan_ids) {
        bool known = false;
        for (int32_t h : have_driver) {
            known = known || h == id;
        }
        if (known) {
            continue;
        }
        registrations++;
        FakeCompassBackend *d = new FakeCompassBackend(id);
        if (d->registered && compass._add_backend(d)) {
            have_driver.push_back(id);
            drivers.push_back(d);
        } else {
            delete d;
        }
    }
}

// Device ids of I2C chips (bus type 1) for the tables.
inline int32_t i2c_id(uint8_t bus, uint8_t address, uint8_t type)
{
    return int32_t(1u | (uint32_t(bus) << 3) | (uint32_t(address) << 8) | (uint32_t(type) << 16));
}

class CompassFixture : public ::testing::Test {
protected:
    ClockScheduler sched;
    HK_HAL::Scheduler *saved_sched = nullptr;
    std::unique_ptr<Compass> compass;
    std::unique_ptr<mainloop_test::ParamStore> store;
    TestNeighbours neighbours;

    void SetUp() override
    {
        hal_test::reset();
        hal_test::set_time_us(1000000);
        saved_sched = HK_HAL::get_HAL_mutable().scheduler;
        HK_HAL::get_HAL_mutable().scheduler = &sched;
        texts().clear();
        HK_HAL::StatusTextSink::set(record_text);
        neighbours = TestNeighbours();
        compass.reset(new Compass());
        compass->set_neighbours(&neighbours);
        store.reset(new mainloop_test::ParamStore());
        store->add_group("COMPASS_", compass.get(), Compass::var_info, 243);
        store->start();
    }
    void TearDown() override
    {
        HK_HAL::StatusTextSink::set(nullptr);
        store.reset();
        compass.reset();
        HK_HAL::get_HAL_mutable().scheduler = saved_sched;
    }
    // init() with the fake modules of ids (the test HAL has no bus chips).
    void boot(const std::vector<int32_t> &ids)
    {
        neighbours.dronecan_ids = ids;
        compass->init();
    }
    // A 10 Hz read after 100 ms, each registered driver having delivered
    // field once.
    void step(const Vector3<float> &field, uint32_t n = 1)
    {
        for (uint32_t i = 0; i < n; i++) {
            sched.advance_us(100000);
            for (FakeCompassBackend *d : neighbours.drivers) {
                d->sample(field);
            }
            (void)compass->read();
        }
    }
};

} // namespace compass_test
