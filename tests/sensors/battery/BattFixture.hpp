#pragma once
// The battery front end on the test HAL: a settable clock, analog pins
// whose volts a test sets, an I2C bus whose device at 0x0B a test
// scripts, the parameter store with the front end registered as BATT,
// and a record of the status texts and failsafe calls.

#include "hal/AnalogIn.hpp"
#include "hal/I2CDeviceManager.hpp"
#include "sensors/battery/HK_BattMonitor.hpp"
#include "sensors/battery/HK_BattMonitor_Backend.hpp"
#include "tests/core/mainloop/ParamStore.hpp"
#include "tests/hal/HalFakes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace batt_test {

// Analog pins 0..20 with volts set by the test.
class FakeAnalogIn : public HK_HAL::AnalogIn {
public:
    class Source : public HK_HAL::AnalogSource {
    public:
        explicit Source(FakeAnalogIn &in, int16_t pin) : _in(in), _pin(pin) {}
        float read_average() override { return voltage_average(); }
        float read_latest() override { return voltage_average(); }
        bool set_pin(uint8_t p) override
        {
            _pin = p;
            return p <= 20;
        }
        float voltage_average() override { return _in.volts[_pin]; }
        float voltage_latest() override { return voltage_average(); }
        float voltage_average_ratiometric() override { return voltage_average(); }

    private:
        FakeAnalogIn &_in;
        int16_t _pin;
    };
    void init() override {}
    // The sources stay with the board, as on the real one.
    HK_HAL::AnalogSource *channel(int16_t n) override
    {
        sources.emplace_back(new Source(*this, n));
        return sources.back().get();
    }
    float board_voltage() override { return 5.0f; }
    float servorail_voltage() override { return 0.0f; }
    uint16_t power_status_flags() override { return 0; }
    uint16_t accumulated_power_status_flags() const override { return 0; }
    std::map<int16_t, float> volts;
    std::vector<std::unique_ptr<Source>> sources;
};

// One I2C device whose reads a test answers: respond(reg, buf, len)
// fills buf and returns success. Keeps the periodic callback so that the
// test runs it.
class FakeI2CDevice : public HK_HAL::I2CDevice {
public:
    std::function<bool(uint8_t, uint8_t *, uint32_t)> respond;
    PeriodicCb callback;
    uint32_t period_us = 0;
    uint8_t retries = 0;

    bool set_speed(Speed) override { return true; }
    bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len) override
    {
        if (send_len != 1 || !respond) {
            return false;
        }
        return respond(send[0], recv, recv_len);
    }
    HK_HAL::Semaphore *get_semaphore() override { return nullptr; }
    PeriodicHandle register_periodic_callback(uint32_t p, PeriodicCb cb) override
    {
        period_us = p;
        callback = cb;
        return this;
    }
    bool adjust_periodic_callback(PeriodicHandle, uint32_t) override { return true; }
    bool unregister_callback(PeriodicHandle) override
    {
        callback = PeriodicCb();
        return true;
    }
    void set_retries(uint8_t r) override { retries = r; }
    bool read_registers_multiple(uint8_t, uint8_t *, uint32_t, uint8_t) override { return false; }
    void set_split_transfers(bool) override {}
};

// Hands out one FakeI2CDevice per request and remembers the request.
class FakeI2CManager : public HK_HAL::I2CDeviceManager {
public:
    FakeI2CDevice *last = nullptr;
    uint8_t bus = 0xFF, address = 0;
    uint32_t clock = 0, timeout_ms = 0;
    bool smbus = false;
    std::function<bool(uint8_t, uint8_t *, uint32_t)> respond;

    HK_HAL::OwnPtr<HK_HAL::I2CDevice> get_device(uint8_t b, uint8_t a, uint32_t c, bool s,
                                                 uint32_t t) override
    {
        bus = b;
        address = a;
        clock = c;
        smbus = s;
        timeout_ms = t;
        last = new FakeI2CDevice();
        last->respond = respond;
        return HK_HAL::OwnPtr<HK_HAL::I2CDevice>(last);
    }
    uint32_t get_bus_mask() const override { return 3; }
    uint32_t get_bus_mask_external() const override { return 3; }
    uint32_t get_bus_mask_internal() const override { return 0; }
};

struct FailsafeCall {
    std::string name;
    int8_t action;
};

class BattFixture : public ::testing::Test {
protected:
    static BattFixture *current;

    void SetUp() override
    {
        hal_test::reset();
        current = this;
        texts.clear();
        calls.clear();
        HK_HAL::get_HAL_mutable().analogin = &analog;
        HK_HAL::get_HAL_mutable().i2c_mgr = &i2c;
        HK_HAL::StatusTextSink::set([](uint8_t, const char *t) { current->texts.push_back(t); });
    }
    void TearDown() override
    {
        store.clear();
        mon.reset();
        HK_HAL::get_HAL_mutable().analogin = nullptr;
        HK_HAL::get_HAL_mutable().i2c_mgr = nullptr;
        hal.util->set_soft_armed(false);
        HK_HAL::StatusTextSink::set(nullptr);
        current = nullptr;
    }

    // Builds the front end with priority list prios, registers it and
    // loads the store; configure() then sets parameters before init().
    void build(const int8_t *prios = DEFAULT_PRIORITIES)
    {
        mon.reset(new HK_BattMonitor(
            512,
            HK_BattMonitor::battery_failsafe_fn::bind<BattFixture, &BattFixture::on_failsafe>(this),
            prios));
        store.add_group("BATT", mon.get(), HK_BattMonitor::var_info, 145);
        store.start();
    }
    void on_failsafe(const char *name, const int8_t action) { calls.push_back({name, action}); }

    void set_time_ms(uint64_t ms) { hal_test::set_time_us(ms * 1000ULL); }
    // Runs read() at 10 Hz from from_ms up to (and including) to_ms.
    void run_reads(uint64_t from_ms, uint64_t to_ms)
    {
        for (uint64_t t = from_ms; t <= to_ms; t += 100) {
            set_time_ms(t);
            mon->read();
        }
    }
    bool has_text(const std::string &start) const
    {
        for (const auto &t : texts) {
            if (t.rfind(start, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    static constexpr int8_t DEFAULT_PRIORITIES[] = {5, 2, 1, 4, 3, 0, -1};

    FakeAnalogIn analog;
    FakeI2CManager i2c;
    mainloop_test::ParamStore store;
    std::unique_ptr<HK_BattMonitor> mon;
    std::vector<std::string> texts;
    std::vector<FailsafeCall> calls;
};

inline BattFixture *BattFixture::current = nullptr;

} // namespace batt_test
