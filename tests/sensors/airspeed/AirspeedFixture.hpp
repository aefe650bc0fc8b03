/*
 * Runs the airspeed front end and its drivers in a single thread against readings set by hand or
 * simulated chips. A delay or a direct advance_us() call moves the HAL clock in small slices;
 * after each, on_time first brings the bench world to the same moment and then polls the live I2C
 * devices, whose due callbacks read the chip models. Drivers get these devices from
 * ModelI2CManager, which looks in its chips map, so a test must attach its models before init().
 * AirspeedFixture puts the doubles into the global HAL in SetUp and restores the saved pointers in
 * TearDown.
 */
#pragma once
// The air and water speed front end on a fake clock: the scheduler's
// sleeps advance the clock (and a bench world with it), the ARSPD group
// lives in the test HAL's RAM store, texts sent to the ground station are
// recorded, and the board's I2C buses, analog inputs and board voltage
// are doubles the test sets. I2C devices carry a driver's transfers to
// the simulator's chip models, running the periodic callback when due.

#include "hal/AnalogIn.hpp"
#include "hal/AnalogSource.hpp"
#include "hal/HAL.hpp"
#include "hal/I2CDevice.hpp"
#include "hal/I2CDeviceManager.hpp"
#include "hal/StatusTextSink.hpp"
#include "sensors/airspeed/HK_Airspeed.hpp"
#include "sensors/airspeed/HK_Airspeed_Backend.hpp"
#include "sim/board/I2cDeviceModel.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/hal/HalFakes.hpp"
#include "sim/world/PhysicsStepper.hpp"
#include "tests/sim/devices/DeviceFixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace airspeed_test {

// Sleeps advance the fake clock; on_time sees every 500 µs.
class ClockScheduler : public hal_test::FakeScheduler {
public:
    std::function<void(uint64_t)> on_time;
    void advance_us(uint64_t us)
    {
        uint64_t left = us;
        // A wait of 1200 µs becomes slices of 500, 500 and 200. The clock has already moved when
        // on_time runs, so work that falls due inside a long wait is seen less than 500 µs late
        // instead of at its end. A wait of 0 leaves the clock alone and calls nothing.
        while (left > 0) {
            const uint64_t step = left < 500 ? left : 500;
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

// One list for the whole process, because the text sink takes a plain function that cannot carry a
// fixture pointer. It outlives each test, so SetUp has to clear it or counts would include texts
// from earlier tests.
inline std::vector<std::string> &texts()
{
    static std::vector<std::string> t;
    return t;
}
inline void record_text(uint8_t, const char *text)
{
    texts().push_back(text);
}
// Counts exact matches of the whole text, not substrings, so a test can also prove that a message
// was sent once and not repeated.
inline int count_text(const std::string &text)
{
    int n = 0;
    for (const std::string &t : texts()) {
        n += t == text ? 1 : 0;
    }
    return n;
}

// A device on a simulated I2C bus; transfers go to a chip model.
class ModelI2CDevice : public HK_HAL::I2CDevice {
public:
    ModelI2CDevice(sim::I2cDeviceModel &model, uint8_t bus, uint8_t address,
                   std::vector<ModelI2CDevice *> &registry)
        : _model(model), _registry(registry)
    {
        _bus_id = make_bus_id(BUS_TYPE_I2C, bus, address, 0);
        // The device enters itself in the manager's list so that the clock hook can poll it, and
        // its destructor takes it out again. The list must therefore outlive the device.
        _registry.push_back(this);
    }
    ~ModelI2CDevice() override
    {
        for (auto it = _registry.begin(); it != _registry.end(); ++it) {
            if (*it == this) {
                _registry.erase(it);
                break;
            }
        }
    }
    bool set_speed(Speed) override { return true; }
    HK_HAL::Semaphore *get_semaphore() override { return nullptr; }
    PeriodicHandle register_periodic_callback(uint32_t period_us, PeriodicCb cb) override
    {
        // One callback is held per device: a second registration replaces the first. The handle
        // returned is the device itself, and adjust_periodic_callback() ignores the handle it is
        // given.
        callback = cb;
        period = period_us;
        return this;
    }
    bool adjust_periodic_callback(PeriodicHandle, uint32_t period_us) override
    {
        period = period_us;
        return true;
    }
    bool read_registers_multiple(uint8_t, uint8_t *, uint32_t, uint8_t) override { return false; }
    void set_split_transfers(bool) override {}
    bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len) override
    {
        // A dead chip is imitated before the model is touched: nothing is recorded in
        // sent_first_bytes and the model sees no traffic. The periodic callback still runs, so the
        // driver meets the failure on its own schedule.
        if (fail_all) {
            return false;
        }
        if (send_len > 0) {
            // The first byte is noted before the model answers, so a command the chip refuses is
            // in the record too. Reads without a send part leave no entry.
            sent_first_bytes.push_back(send[0]);
            if (!_model.i2c_write(send, send_len)) {
                _model.i2c_stop();
                return false;
            }
        }
        // A send followed by a receive reaches the model without a stop between them, as one
        // combined transfer. The stop comes once at the end, and also after a refused write, so
        // the model is never left inside an open transfer.
        if (recv_len > 0) {
            _model.i2c_read(recv, recv_len);
        }
        _model.i2c_stop();
        return true;
    }
    void run_to(uint64_t now_us)
    {
        if (!callback || period == 0) {
            return;
        }
        // The first poll only sets the due time, one period ahead. With a period of 20000 µs and a
        // first poll at 1000500, the first call comes at 1020500.
        if (next_us == 0) {
            next_us = now_us + period;
        }
        // If more than one period has passed, the callback runs once for each. Adding the period
        // to the old due time, not to now, keeps the rate exact although polls come on slice
        // borders.
        while (next_us <= now_us) {
            callback();
            next_us += period;
        }
    }

    PeriodicCb callback;
    uint32_t period = 0;
    uint64_t next_us = 0;
    bool fail_all = false;
    std::vector<uint8_t> sent_first_bytes;

private:
    sim::I2cDeviceModel &_model;
    std::vector<ModelI2CDevice *> &_registry;
};

// The board's I2C buses: chip models attached at (bus, address).
class ModelI2CManager : public HK_HAL::I2CDeviceManager {
public:
    std::map<std::pair<uint8_t, uint8_t>, sim::I2cDeviceModel *> chips;
    std::vector<ModelI2CDevice *> devices; // live devices, owned by drivers
    std::vector<std::pair<uint8_t, uint8_t>> requests;
    uint32_t external_mask = 0x2; // bus 1 external
    uint32_t internal_mask = 0x1; // bus 0 internal

    HK_HAL::OwnPtr<HK_HAL::I2CDevice> get_device(uint8_t bus, uint8_t address, uint32_t, bool,
                                                 uint32_t) override
    {
        // Noted before the lookup, so probes of empty addresses are counted as well. Tests use
        // this to check the order and number of addresses a driver tries.
        requests.push_back({bus, address});
        auto it = chips.find({bus, address});
        if (it == chips.end()) {
            // An empty address still gives a device, not null, so a driver can only learn from
            // failing transfers that no chip is there. Such a device is not in the devices list
            // and is never polled.
            return HK_HAL::OwnPtr<HK_HAL::I2CDevice>(new NackDevice(bus, address));
        }
        return HK_HAL::OwnPtr<HK_HAL::I2CDevice>(
            new ModelI2CDevice(*it->second, bus, address, devices));
    }
    uint32_t get_bus_mask() const override { return external_mask | internal_mask; }
    uint32_t get_bus_mask_external() const override { return external_mask; }
    uint32_t get_bus_mask_internal() const override { return internal_mask; }

private:
    // Nothing at this address: every transfer fails.
    class NackDevice : public HK_HAL::I2CDevice {
    public:
        NackDevice(uint8_t bus, uint8_t address)
        {
            _bus_id = make_bus_id(BUS_TYPE_I2C, bus, address, 0);
        }
        bool set_speed(Speed) override { return true; }
        HK_HAL::Semaphore *get_semaphore() override { return nullptr; }
        PeriodicHandle register_periodic_callback(uint32_t, PeriodicCb) override { return nullptr; }
        bool adjust_periodic_callback(PeriodicHandle, uint32_t) override { return false; }
        bool read_registers_multiple(uint8_t, uint8_t *, uint32_t, uint8_t) override
        {
            return false;
        }
        void set_split_transfers(bool) override {}
        bool transfer(const uint8_t *, uint32_t, uint8_t *, uint32_t) override { return false; }
    };
};

// An analog input whose voltage the test sets.
class FakeAnalogSource : public HK_HAL::AnalogSource {
public:
    float ratiometric_v = 0.0f;
    uint8_t pin = 0;
    bool refuse_pin = false;
    float read_average() override { return 0.0f; }
    float read_latest() override { return 0.0f; }
    bool set_pin(uint8_t p) override
    {
        // The pin is recorded even when it is refused, so a test can see what was asked for in
        // both cases.
        pin = p;
        return !refuse_pin;
    }
    float voltage_average() override { return ratiometric_v; }
    float voltage_latest() override { return ratiometric_v; }
    float voltage_average_ratiometric() override { return ratiometric_v; }
};

class FakeAnalogIn : public HK_HAL::AnalogIn {
public:
    FakeAnalogSource source;
    float board_v = 5.0f;
    bool no_channels = false;
    std::vector<int16_t> opened;
    void init() override {}
    HK_HAL::AnalogSource *channel(int16_t n) override
    {
        // Every channel number gets the same source, so one voltage serves whichever pin the
        // driver opens. The number is noted even when no channel is given out.
        opened.push_back(n);
        return no_channels ? nullptr : &source;
    }
    float board_voltage() override { return board_v; }
    float servorail_voltage() override { return 0.0f; }
    uint16_t power_status_flags() override { return 0; }
    uint16_t accumulated_power_status_flags() const override { return 0; }
};

// Neighbours the test sets.
class TestNeighbours : public HK_AirspeedNeighbours {
public:
    bool fix_3d = true;
    float gps_speed = 0.0f;
    bool have_health = false;
    float innovation = 0.0f;
    float innovation_variance = 1.0f;
    float throttle = 0.0f;
    std::vector<std::pair<std::string, float>> named;
    bool gps_fix_3d() const override { return fix_3d; }
    float gps_speed_3d_m_s() const override { return gps_speed; }
    bool airspeed_health(float &innov, float &var, uint32_t &age_ms) const override
    {
        // The outputs are filled in whatever have_health says, so the return value alone tells the
        // caller whether they count.
        innov = innovation;
        var = innovation_variance;
        age_ms = 10;
        return have_health;
    }
    float throttle_output() const override { return throttle; }
    float static_pa = -1.0f; // no barometer
    bool static_pressure_pa(float &p) const override
    {
        // The default of -1 is still written to p but returns false. A test gives the front end a
        // barometer by setting a pressure above 0.
        p = static_pa;
        return static_pa > 0.0f;
    }
    void send_named_float(const char *name, float value) override
    {
        named.push_back({name, value});
    }
};

// A driver whose readings the test sets.
class FakeBackend : public HK_Airspeed_Backend {
public:
    FakeBackend(HK_Airspeed &f, uint8_t i) : HK_Airspeed_Backend(f, i) {}
    float pressure_pa = 0.0f;
    bool pressure_ok = true;
    bool direct = false;
    float speed_m_s = 0.0f;
    bool init() override { return true; }
    bool get_differential_pressure(float &p) override
    {
        // On failure p keeps the caller's value, so a caller that ignores the result works on with
        // its old number. get_airspeed() differs: it writes the speed in either case and shares
        // the same pressure_ok flag.
        if (pressure_ok) {
            p = pressure_pa;
        }
        return pressure_ok;
    }
    bool get_temperature(float &t) override
    {
        t = 21.5f;
        return true;
    }
    bool has_airspeed() override { return direct; }
    bool get_airspeed(float &s) override
    {
        s = speed_m_s;
        return pressure_ok;
    }
};

class AirspeedFixture : public ::testing::Test {
protected:
    ClockScheduler sched;
    HK_HAL::Scheduler *saved_sched = nullptr;
    HK_HAL::I2CDeviceManager *saved_i2c = nullptr;
    HK_HAL::AnalogIn *saved_analog = nullptr;
    ModelI2CManager i2c;
    FakeAnalogIn analog;
    devtest::Bench bench;
    std::unique_ptr<HK_Airspeed> airspeed;
    std::unique_ptr<mainloop_test::ParamStore> store;
    TestNeighbours neighbours;

    // A test may call TearDown and then SetUp again to get a new front end, store and empty text
    // list. Whatever it set on i2c and analog stays as it was.
    void SetUp() override
    {
        hal_test::reset();
        hal_test::set_time_us(1000000);
        // The bench clock starts level with the HAL clock; otherwise the first slice would make
        // the world run through the whole difference at once.
        bench.clock.now = hal_test::now_us();
        HK_HAL::HAL &h = HK_HAL::get_HAL_mutable();
        saved_sched = h.scheduler;
        saved_i2c = h.i2c_mgr;
        saved_analog = h.analogin;
        h.scheduler = &sched;
        h.i2c_mgr = &i2c;
        h.analogin = &analog;
        texts().clear();
        HK_HAL::StatusTextSink::set(record_text);
        sched.on_time = [this](uint64_t now) {
            if (now > bench.clock.now) {
                bench.advance_us(now - bench.clock.now);
            }
            // The loop runs over a copy because devices add and remove themselves: a callback that
            // opened one would change the vector being walked.
            const std::vector<ModelI2CDevice *> devs = i2c.devices;
            for (ModelI2CDevice *d : devs) {
                d->run_to(now);
            }
        };
        airspeed.reset(new HK_Airspeed());
        airspeed->set_neighbours(&neighbours);
        store.reset(new mainloop_test::ParamStore());
        store->add_group("ARSPD", airspeed.get(), HK_Airspeed::var_info, 10);
        store->start();
    }
    void TearDown() override
    {
        // The hook goes first so that no later clock step can poll devices during the teardown.
        // The store goes before the front end because it was given a pointer to the front end's
        // parameters.
        sched.on_time = nullptr;
        HK_HAL::StatusTextSink::set(nullptr);
        store.reset();
        airspeed.reset();
        HK_HAL::HAL &h = HK_HAL::get_HAL_mutable();
        h.scheduler = saved_sched;
        h.i2c_mgr = saved_i2c;
        h.analogin = saved_analog;
    }
    HK_Airspeed_Params &p1() { return airspeed->params(0); }
    // Enables sensor 1 with a fake driver; returns it.
    FakeBackend &fake_sensor(uint8_t i = 0, int8_t type = HK_Airspeed::TYPE_I2C_MS4525)
    {
        airspeed->_enable.set(1);
        airspeed->params(i).type.set(type);
        // set_driver() places the backend directly, so neither a bus probe nor init() is involved.
        // The fixture does not delete it; the reference is for changing its readings between
        // steps.
        FakeBackend *b = new FakeBackend(*airspeed, i);
        airspeed->set_driver(i, b);
        return *b;
    }
    // One 10 Hz task run: 100 ms pass, then update().
    void step(uint32_t n = 1)
    {
        for (uint32_t i = 0; i < n; i++) {
            // Time passes before the update, so the 200 slices of 500 µs let the drivers'
            // callbacks gather samples for update() to use.
            sched.advance_us(100000);
            airspeed->update();
        }
    }
    // Sets a steady wind from the north (the bench vehicle faces north at
    // rest): a headwind of speed_m_s.
    void set_headwind(double speed_m_s)
    {
        sim::EnvironmentConfig c = bench.world.world.environment().config();
        c.wind_speed_m_s = speed_m_s;
        c.wind_from_deg = 0.0;
        // Without gusts the flow stays constant, so a reading can be compared with a single value.
        // The short advance at the end lets the world take up the new wind before a test reads its
        // truth.
        c.gust_sigma_m_s = 0.0;
        const char *error = nullptr;
        ASSERT_TRUE(bench.world.world.environment().configure(c, error)) << error;
        sched.advance_us(10000);
    }
};

} // namespace airspeed_test
