#pragma once
// The rangefinder front end with an I2C manager of one bus whose one chip
// a test models: on_transfer(send, recv) answers each transfer the driver
// makes (a register read is a one-byte send and a read; a write is a
// send only). The chip keeps the driver's periodic callback so a test
// runs the bus thread's cycle by hand, and its checked-register table is
// the device base's own.

#include "hal/I2CDevice.hpp"
#include "hal/I2CDeviceManager.hpp"
#include "tests/sensors/rangefinder/RangeFinderFixture.hpp"

#include <functional>
#include <string>
#include <vector>

namespace rangefinder_test {

class FakeChip : public HK_HAL::I2CDevice {
public:
    using Handler =
        std::function<bool(const std::vector<uint8_t> &send, uint8_t *recv, uint32_t recv_len)>;
    Handler *handler = nullptr; // borrowed from the fixture
    PeriodicCb callback;
    uint32_t period_us = 0;
    bool split = false;
    uint8_t retries = 0;

    bool set_speed(Speed) override { return true; }
    bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len) override
    {
        if (handler == nullptr || !*handler) {
            return false;
        }
        const std::vector<uint8_t> s(send, send + send_len);
        return (*handler)(s, recv, recv_len);
    }
    HK_HAL::Semaphore *get_semaphore() override { return nullptr; }
    PeriodicHandle register_periodic_callback(uint32_t p, PeriodicCb cb) override
    {
        period_us = p;
        callback = cb;
        return this;
    }
    bool adjust_periodic_callback(PeriodicHandle, uint32_t) override { return true; }
    void set_retries(uint8_t r) override { retries = r; }
    bool read_registers_multiple(uint8_t, uint8_t *, uint32_t, uint8_t) override { return false; }
    void set_split_transfers(bool s) override { split = s; }
    void place(uint8_t bus, uint8_t address)
    {
        set_device_bus(bus);
        set_device_address(address);
    }
};

class OneChipBus : public HK_HAL::I2CDeviceManager {
public:
    FakeChip *chip = nullptr; // the last device handed out (owned by the driver)
    FakeChip::Handler handler;
    std::vector<uint8_t> addresses; // every address asked for

    HK_HAL::OwnPtr<HK_HAL::I2CDevice> get_device(uint8_t bus, uint8_t address, uint32_t, bool,
                                                 uint32_t) override
    {
        addresses.push_back(address);
        chip = new FakeChip();
        chip->place(bus, address);
        chip->handler = &handler;
        return HK_HAL::OwnPtr<HK_HAL::I2CDevice>(chip);
    }
    uint32_t get_bus_mask() const override { return 1; }
    uint32_t get_bus_mask_external() const override { return 1; }
    uint32_t get_bus_mask_internal() const override { return 0; }
};

class I2cChipFixture : public RangeFinderFixture {
protected:
    OneChipBus bus;

    void SetUp() override
    {
        RangeFinderFixture::SetUp();
        bus.addresses.clear();
        bus.chip = nullptr;
        HK_HAL::get_HAL_mutable().i2c_mgr = &bus;
        hal_test::drivers().console.text.clear();
    }
    void TearDown() override
    {
        RangeFinderFixture::TearDown();
        HK_HAL::get_HAL_mutable().i2c_mgr = nullptr;
    }
    const std::string &console() { return hal_test::drivers().console.text; }
    // Instance 0 of TYPE type (ADDR addr) built against the modelled chip.
    HK_RangeFinder_Backend *make(int8_t type, int8_t addr = 0)
    {
        params(0).type.set(type);
        params(0).address.set(addr);
        rf->init(ROTATION_PITCH_270);
        return rf->get_backend(0);
    }
    // One pass of the driver's bus-thread callback.
    void tick()
    {
        ASSERT_NE(bus.chip, nullptr);
        ASSERT_TRUE(bool(bus.chip->callback));
        bus.chip->callback();
    }
};

} // namespace rangefinder_test
