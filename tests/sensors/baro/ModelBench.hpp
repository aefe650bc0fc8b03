#pragma once
// The barometer drivers against the simulator's chip models: a world at
// rest (its truth history and clock), the models, and devices that carry
// a driver's transfers to a model as the board's bus would. The front
// end's clock and the models' move together; each device's periodic
// callback runs when it falls due.

#include "sim/board/I2cDeviceModel.hpp"
#include "sim/board/SpiDeviceModel.hpp"
#include "sim/devices/baro/Bmp280Model.hpp"
#include "sim/devices/baro/Lps22hModel.hpp"
#include "sim/devices/baro/Ms5611Model.hpp"
#include "tests/sensors/baro/BaroFixture.hpp"
#include "tests/sim/devices/DeviceFixture.hpp"

#include "hal/Device.hpp"

#include <vector>

namespace baro_test {

// The bus side a driver sees; transfers go to a model.
class ModelDevice : public HK_HAL::Device {
public:
    ModelDevice(BusType type, uint8_t bus, uint8_t address) : HK_HAL::Device(type)
    {
        set_device_bus(bus);
        set_device_address(address);
    }
    bool set_speed(Speed) override { return true; }
    HK_HAL::Semaphore *get_semaphore() override { return nullptr; }
    PeriodicHandle register_periodic_callback(uint32_t period_us, PeriodicCb cb) override
    {
        callback = cb;
        callback_period_us = period_us;
        return this;
    }
    bool adjust_periodic_callback(PeriodicHandle, uint32_t period_us) override
    {
        callback_period_us = period_us;
        return true;
    }
    bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len) override
    {
        if (send_len > 0 && fail_first_byte >= 0 && send[0] == uint8_t(fail_first_byte)) {
            failures++;
            return false;
        }
        sent_first_bytes.push_back(send_len > 0 ? send[0] : -1);
        return model_transfer(send, send_len, recv, recv_len);
    }
    // Runs the callback when due at now_us.
    void run_to(uint64_t now_us)
    {
        if (!callback || callback_period_us == 0) {
            return;
        }
        if (next_us == 0) {
            next_us = now_us + callback_period_us;
        }
        while (next_us <= now_us) {
            callback();
            next_us += callback_period_us;
        }
    }

    PeriodicCb callback;
    uint32_t callback_period_us = 0;
    uint64_t next_us = 0;
    int fail_first_byte = -1; // transfers starting with this byte fail
    uint32_t failures = 0;
    std::vector<int> sent_first_bytes;

protected:
    virtual bool model_transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv,
                                uint32_t recv_len) = 0;
};

class SpiModelDevice : public ModelDevice {
public:
    SpiModelDevice(sim::SpiDeviceModel &model, uint8_t bus, uint8_t devno)
        : ModelDevice(BUS_TYPE_SPI, bus, devno), _model(model)
    {
    }

protected:
    bool model_transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv,
                        uint32_t recv_len) override
    {
        _model.select();
        for (uint32_t i = 0; i < send_len; i++) {
            (void)_model.exchange(send[i]);
        }
        for (uint32_t i = 0; i < recv_len; i++) {
            recv[i] = _model.exchange(0x00);
        }
        _model.deselect();
        return true;
    }

private:
    sim::SpiDeviceModel &_model;
};

class I2cModelDevice : public ModelDevice {
public:
    I2cModelDevice(sim::I2cDeviceModel &model, uint8_t bus, uint8_t address)
        : ModelDevice(BUS_TYPE_I2C, bus, address), _model(model)
    {
    }

protected:
    bool model_transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv,
                        uint32_t recv_len) override
    {
        bool ok = true;
        if (send_len > 0) {
            ok = _model.i2c_write(send, send_len);
        }
        if (ok && recv_len > 0) {
            _model.i2c_read(recv, recv_len);
        }
        _model.i2c_stop();
        return ok;
    }

private:
    sim::I2cDeviceModel &_model;
};

class ModelBench : public BaroFixture {
protected:
    devtest::Bench bench;
    sim::Bmp280Model bmp280{bench.clock, bench.history, 1};
    sim::Lps22hModel lps22h{bench.clock, bench.history, 1};
    sim::Ms5611Model ms5611{bench.clock, bench.history, 1};
    std::vector<ModelDevice *> devices; // owned by the drivers

    void SetUp() override
    {
        BaroFixture::SetUp();
        bench.clock.now = hal_test::now_us();
        devices.clear();
        sched.on_time = [this](uint64_t now) {
            if (now > bench.clock.now) {
                bench.advance_us(now - bench.clock.now);
            }
            for (ModelDevice *d : devices) {
                d->run_to(now);
            }
        };
    }
    void TearDown() override
    {
        sched.on_time = nullptr;
        BaroFixture::TearDown();
    }
    // The board's devices (bus numbers as in their ids): bmp280 on SPI2
    // device 2, lps22h on SPI1 device 2, the MS5611 at 0x77 on I2C bus 0.
    SpiModelDevice *bmp280_device()
    {
        SpiModelDevice *d = new SpiModelDevice(bmp280, 2, 2);
        devices.push_back(d);
        return d;
    }
    SpiModelDevice *lps22h_device()
    {
        SpiModelDevice *d = new SpiModelDevice(lps22h, 1, 2);
        devices.push_back(d);
        return d;
    }
    I2cModelDevice *ms5611_device()
    {
        I2cModelDevice *d = new I2cModelDevice(ms5611, 0, 0x77);
        devices.push_back(d);
        return d;
    }
    // The world's pressure and temperature now.
    double truth_pa() const { return bench.world.world.truth().pressure_pa; }
    double truth_c() const { return bench.world.world.truth().temperature_c; }
};

} // namespace baro_test
