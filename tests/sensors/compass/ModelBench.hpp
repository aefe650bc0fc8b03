#pragma once
// The magnetometer drivers against the simulator's chip models: a world at
// rest (its truth history and clock), the models, and I2C devices that
// carry a driver's transfers to a model as the board's bus would. The
// front end's clock and the models' move together; each device's
// periodic callback runs when it falls due.

#include "hal/Device.hpp"
#include "sim/board/I2cDeviceModel.hpp"
#include "sim/devices/compass/Ak09916Model.hpp"
#include "sim/devices/compass/Bmm150Model.hpp"
#include "sim/devices/compass/Hmc5883Model.hpp"
#include "sim/devices/compass/Icm20948Model.hpp"
#include "sim/devices/compass/Ist8308Model.hpp"
#include "sim/devices/compass/Ist8310Model.hpp"
#include "sim/devices/compass/Lis3mdlModel.hpp"
#include "sim/devices/compass/Mmc3416Model.hpp"
#include "sim/devices/compass/Qmc5883lModel.hpp"
#include "sim/devices/compass/Rm3100Model.hpp"
#include "tests/sensors/compass/CompassFixture.hpp"
#include "tests/sim/devices/DeviceFixture.hpp"

#include <vector>

namespace compass_test {

// The bus lock of a test device: one thread, so taking never waits; it
// only records whether it is held.
class BusSemaphore : public HK_HAL::Semaphore {
public:
    bool take(uint32_t) override
    {
        held = true;
        return true;
    }
    bool take_nonblocking() override { return take(0); }
    bool give() override
    {
        held = false;
        return true;
    }
    bool held = false;
};

class I2cModelDevice : public HK_HAL::Device {
public:
    I2cModelDevice(sim::I2cDeviceModel &model, uint8_t bus, uint8_t address)
        : HK_HAL::Device(BUS_TYPE_I2C), _model(model)
    {
        set_device_bus(bus);
        set_device_address(address);
    }
    bool set_speed(Speed) override { return true; }
    HK_HAL::Semaphore *get_semaphore() override { return &semaphore; }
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
    BusSemaphore semaphore;

private:
    sim::I2cDeviceModel &_model;
};

// A chip as a plain register file the test writes: a write sets the
// pointer (and writes from it), a read reads from it.
class RegisterDevice : public HK_HAL::Device {
public:
    explicit RegisterDevice(uint8_t address) : HK_HAL::Device(BUS_TYPE_I2C)
    {
        set_device_bus(1);
        set_device_address(address);
    }
    bool set_speed(Speed) override { return true; }
    HK_HAL::Semaphore *get_semaphore() override { return &semaphore; }
    PeriodicHandle register_periodic_callback(uint32_t, PeriodicCb) override { return this; }
    bool adjust_periodic_callback(PeriodicHandle, uint32_t) override { return true; }
    bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len) override
    {
        if (send_len > 0) {
            pointer = send[0];
            for (uint32_t i = 1; i < send_len; i++) {
                (*regs)[pointer++] = send[i];
            }
        }
        for (uint32_t i = 0; i < recv_len; i++) {
            recv[i] = (*regs)[pointer++];
        }
        return true;
    }
    uint8_t (*regs)[256] = nullptr; // the test's, borrowed
    uint8_t pointer = 0;
    BusSemaphore semaphore;
};

class ModelBench : public CompassFixture {
protected:
    devtest::Bench bench;
    sim::Lis3mdlModel lis3mdl{"lis3mdl", bench.clock, bench.history, 1};
    sim::Bmm150Model bmm150{"bmm150", bench.clock, bench.history, 1};
    sim::Qmc5883lModel qmc5883l{"qmc5883l", bench.clock, bench.history, 1};
    sim::Rm3100Model rm3100{"rm3100", bench.clock, bench.history, 1};
    sim::Ist8310Model ist8310{"ist8310", bench.clock, bench.history, 1};
    sim::Ist8308Model ist8308{"ist8308", bench.clock, bench.history, 1};
    sim::Hmc5883Model hmc5883_external{"hmc5883", bench.clock, bench.history, 1, true};
    sim::Hmc5883Model hmc5883_internal{"hmc5883", bench.clock, bench.history, 1, false};
    sim::Mmc3416Model mmc3416{"mmc3416", bench.clock, bench.history, 1};
    std::vector<I2cModelDevice *> devices; // owned by the drivers

    void SetUp() override
    {
        CompassFixture::SetUp();
        bench.clock.now = hal_test::now_us();
        sched.on_time = [this](uint64_t now) {
            if (now > bench.clock.now) {
                bench.advance_us(now - bench.clock.now);
            }
            for (I2cModelDevice *d : devices) {
                d->run_to(now);
            }
        };
        compass->init();
    }
    void TearDown() override
    {
        sched.on_time = nullptr;
        CompassFixture::TearDown();
        devices.clear();
    }
    HK_HAL::OwnPtr<HK_HAL::Device> device(sim::I2cDeviceModel &model, uint8_t address,
                                          uint8_t bus = 0)
    {
        I2cModelDevice *d = new I2cModelDevice(model, bus, address);
        devices.push_back(d);
        return HK_HAL::OwnPtr<HK_HAL::Device>(d);
    }
    // Runs the 10 Hz read for n periods.
    void run(uint32_t n)
    {
        for (uint32_t i = 0; i < n; i++) {
            sched.advance_us(100000);
            (void)compass->read();
        }
    }
    // The world's field now, body frame, mG.
    Vector3<float> truth_mg() const
    {
        const sim::Vec3 g = bench.world.world.truth().mag_body_gauss;
        return Vector3<float>(float(g.x * 1000.0), float(g.y * 1000.0), float(g.z * 1000.0));
    }
};

} // namespace compass_test
