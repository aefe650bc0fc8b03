#include "board_port/I2CDevice.hpp"

#include "hal/InternalErrorReport.hpp"
#include "hal/Util.hpp"

namespace ChibiOS {

I2CDevice::I2CDevice(I2CBus &bus, uint8_t address, uint32_t bus_clock_hz, bool use_smbus,
                     uint32_t timeout_ms, PortServices &services)
    : _bus(bus), _services(services), _address(address), _use_smbus(use_smbus),
      _timeout_ms(timeout_ms)
{
    _bus_id = make_bus_id(BUS_TYPE_I2C, bus.bus_index(), address, 0);
    HK_HAL::Util::snprintf(_name, sizeof(_name), "I2C:%u:%02x", unsigned(bus.bus_index()),
                           unsigned(address));
    if (bus_clock_hz < bus.busclock_hz) {
        bus.busclock_hz = bus_clock_hz;
        bus.config.clock_speed = bus_clock_hz;
        if (bus_clock_hz <= 100000) {
            bus.config.duty_cycle = stm32::STD_DUTY_CYCLE;
        }
        char msg[32];
        HK_HAL::Util::snprintf(msg, sizeof(msg), "I2C%u clock %ukHz\n", unsigned(bus.bus_index()),
                               unsigned(bus_clock_hz / 1000));
        services.console(msg);
    }
}

void I2CDevice::set_address(uint8_t address)
{
    _address = address;
}

uint32_t I2CDevice::attempt_timeout_ms(uint32_t n_bytes) const
{
    const uint32_t clock = _bus.busclock_hz ? _bus.busclock_hz : 1;
    const uint32_t wire_ms = 1 + 2 * ((n_bytes * (8000000 / clock)) / 1000);
    return wire_ms > _timeout_ms ? wire_ms : _timeout_ms;
}

bool I2CDevice::transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len)
{
    if (!_bus.semaphore.check_owner()) {
        char msg[48];
        HK_HAL::Util::snprintf(msg, sizeof(msg), "I2C: not owner of 0x%x for addr 0x%02x\n",
                               unsigned(get_bus_id()), unsigned(_address));
        _services.console(msg);
        return false;
    }
    _bus.config.op_mode = _use_smbus ? stm32::OPMODE_SMBUS_HOST : stm32::OPMODE_I2C;
    if (!_split_transfers) {
        return _transfer(send, send_len, recv, recv_len);
    }
    if (send_len > 0 && !_transfer(send, send_len, nullptr, 0)) {
        return false;
    }
    if (recv_len == 0) {
        return true;
    }
    return _transfer(nullptr, 0, recv, recv_len);
}

bool I2CDevice::_transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len)
{
    stm32::I2CDriver *drv = _bus.driver();
    stm32::i2cAcquireBus(drv);
    if (!_bus.bouncebuffer_setup(send, send_len, recv, recv_len)) {
        stm32::i2cReleaseBus(drv);
        return false;
    }
    bool ok = false;
    for (uint8_t attempt = 0; attempt <= _retries; attempt++) {
        const uint32_t timeout_ms = attempt_timeout_ms(send_len + recv_len);
        const sysinterval_t timeout =
            port_interval_us(timeout_ms > 4294967u ? UINT32_MAX : timeout_ms * 1000u);
        _bus.dma_handle.lock();
        stm32::i2cStart(drv, &_bus.config);
        chSysLock();
        _services.count_i2c_transfer();
        chSysUnlock();
        msg_t msg;
        if (send_len > 0) {
            msg = stm32::i2cMasterTransmitTimeout(drv, _address, send, send_len, recv, recv_len,
                                                  timeout);
        } else {
            msg = stm32::i2cMasterReceiveTimeout(drv, _address, recv, recv_len, timeout);
        }
        stm32::i2cSoftStop(drv);
        _bus.dma_handle.unlock(true);
        if (stm32::i2cGetErrors(drv) & stm32::I2C_ISR_LIMIT) {
            HK_HAL_INTERNAL_ERROR(i2c_isr);
            break;
        }
        _services.add_i2c_isr_count(stm32::i2c_isr_count(drv));
        if (msg == MSG_OK) {
            ok = true;
            break;
        }
        if (msg == MSG_TIMEOUT && _bus.scl_line() != stm32::PAL_NOLINE && _bus.read_sda() == 0) {
            _bus.clear_bus();
        }
    }
    _bus.bouncebuffer_finish(send, recv, recv_len);
    stm32::i2cReleaseBus(drv);
    return ok;
}

bool I2CDevice::read_registers_multiple(uint8_t first_reg, uint8_t *recv, uint32_t recv_len,
                                        uint8_t times)
{
    (void)first_reg;
    (void)recv;
    (void)recv_len;
    (void)times;
    return false;
}

HK_HAL::Device::PeriodicHandle I2CDevice::register_periodic_callback(uint32_t period_usec,
                                                                     PeriodicCb cb)
{
    return _bus.register_periodic_callback(period_usec, cb, this);
}

bool I2CDevice::adjust_periodic_callback(PeriodicHandle h, uint32_t period_usec)
{
    return _bus.adjust_timer(h, period_usec);
}

} // namespace ChibiOS
