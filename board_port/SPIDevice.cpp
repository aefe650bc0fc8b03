/*
 * Runs one chip's transfers on a shared SPI bus. Both transfer calls end in do_transfer, which
 * takes the bus through set_chip_select and acquire_bus, starts the DMA, sleeps in wait_dma_locked
 * and releases the bus unless it was already held. _cs_forced records that this device holds the
 * bus, so a nested acquire does nothing and the outer holder stays selected. Transfers need the
 * bus semaphore in the caller's hands; clock_pulse takes it itself when the bus is not held.
 */
#include "board_port/SPIDevice.hpp"

#include "hal/InternalErrorReport.hpp"
#include "hal/Util.hpp"

#include <cstring>

namespace ChibiOS {

SPIDevice::SPIDevice(SPIBus &bus, SPIDesc &desc, PortServices &services)
    : _bus(bus), _desc(desc), _services(services),
      _freq_flag_low(derive_freq_flag(bus.spi_num(), desc.lowspeed_hz)),
      _freq_flag_high(derive_freq_flag(bus.spi_num(), desc.highspeed_hz))
{
    _freq_flag = _freq_flag_low;
    _bus_id = make_bus_id(BUS_TYPE_SPI, bus.spi_num(), desc.device, 0);
    HK_HAL::Util::snprintf(_name, sizeof(_name), "SPI:%s:%u:%u", desc.name, unsigned(desc.bus),
                           unsigned(desc.device));
    // The output latch is set high before the pin becomes an output, so the chip is not selected
    // for a moment while the mode changes.
    stm32::palSetLine(desc.cs);
    stm32::palSetLineMode(desc.cs, stm32::PAL_MODE_OUTPUT_PUSHPULL);
    if (desc.bank_select) {
        HK_HAL::SPIDevice::setup_bankselect_callback(desc.bank_select);
    }
    if (desc.register_rw) {
        set_register_rw_callback(desc.register_rw);
    }
}

// Halves the clock from kernel / 2 until it is no higher than freq_hz. With an 80 MHz kernel clock
// and 10 MHz asked, 40 becomes 20, then 10, so two halvings go into the BR field. After seven the
// loop stops, so a lower request still gets kernel / 256.
uint16_t SPIDevice::derive_freq_flag(uint8_t spi_num, uint32_t freq_hz)
{
    uint32_t f = stm32::spi_kernel_clock_hz(spi_num) / 2;
    uint8_t halvings = 0;
    while (f > freq_hz && halvings < 7) {
        f >>= 1;
        halvings++;
    }
    return uint16_t(halvings << stm32::SPI_CR1_BR_SHIFT);
}

// Only the stored divider changes; the peripheral gets it at the next acquire_bus that really
// takes the bus, so a held bus keeps its old rate.
bool SPIDevice::set_speed(Speed speed)
{
    switch (speed) {
    case SPEED_HIGH:
        _freq_flag = _freq_flag_high;
        break;
    case SPEED_LOW:
        _freq_flag = _freq_flag_low;
        break;
    }
    return true;
}

void SPIDevice::set_slowdown(uint8_t slowdown)
{
    // A slowdown of 1 asks for half the row's high speed; 255 becomes 256 and is cut to 32.
    uint32_t div = uint32_t(slowdown) + 1;
    div = div < 1 ? 1 : (div > 32 ? 32 : div);
    _freq_flag_high = derive_freq_flag(_bus.spi_num(), _desc.highspeed_hz / div);
}

void SPIDevice::setup_bankselect_callback(BankSelectCb bank_select)
{
    HK_HAL::SPIDevice::setup_bankselect_callback(bank_select);
    _desc.bank_select = bank_select;
}

void SPIDevice::deregister_bankselect_callback()
{
    HK_HAL::SPIDevice::deregister_bankselect_callback();
    _desc.bank_select = BankSelectCb();
}

bool SPIDevice::acquire_bus(bool acquire, bool skip_cs)
{
    if (!acquire) {
        if (!_cs_forced) {
            return false;
        }
        if (!skip_cs) {
            // The chip is deselected while the bus is still owned; after the release another
            // device may reconfigure the clock.
            stm32::palSetLine(_desc.cs);
        }
        stm32::spiReleaseBus(_bus.driver());
        _cs_forced = false;
        _bus.dma_handle.unlock(true);
        return true;
    }
    if (_cs_forced) {
        return true;
    }
    _bus.dma_handle.lock();
    stm32::spiAcquireBus(_bus.driver());
    _bus.config.ssport = stm32::PAL_PORT(_desc.cs);
    _bus.config.sspad = stm32::PAL_PAD(_desc.cs);
    _bus.config.cr1 = uint16_t(_freq_flag | (_desc.mode & stm32::SPI_CR1_MODE_MASK));
    _bus.config.cr2 = 0;
    _bus.config.end_cb = nullptr;
    _bus.spi_mode = _desc.mode;
    chMtxLock(&_bus.peripheral_mutex);
    // start_peripheral does nothing while the peripheral runs, so the new config needs the stop
    // first.
    _bus.stop_peripheral();
    _bus.start_peripheral();
    chMtxUnlock(&_bus.peripheral_mutex);
    if (!skip_cs) {
        stm32::palClearLine(_desc.cs);
    }
    _cs_forced = true;
    return true;
}

bool SPIDevice::set_chip_select(bool set)
{
    if (!_bus.semaphore.check_owner()) {
        return false;
    }
    return acquire_bus(set, false);
}

bool SPIDevice::wait_dma_locked(uint32_t len)
{
    // For 256 bytes this is 20000 + 32 * 256 = 28192 µs. The 64-bit sum cannot wrap, and the cap
    // keeps the cast from cutting it.
    const uint64_t timeout_us = uint64_t(TIMEOUT_BASE_US) + uint64_t(TIMEOUT_PER_BYTE_US) * len;
    stm32::SPIDriver *drv = _bus.driver();
    const msg_t msg = chThdSuspendTimeoutS(
        &drv->thread,
        port_interval_us(timeout_us > UINT32_MAX ? UINT32_MAX : uint32_t(timeout_us)));
    return msg != MSG_TIMEOUT;
}

bool SPIDevice::do_transfer(const uint8_t *send, uint8_t *recv, uint32_t len)
{
    const bool held_before = _cs_forced;
    if (!set_chip_select(true)) {
        return false;
    }
    if (!_bus.bouncebuffer_setup(send, len, recv, len)) {
        if (!held_before) {
            set_chip_select(false);
        }
        return false;
    }
    stm32::SPIDriver *drv = _bus.driver();
    // The lock is held from the start of the DMA until the wait has parked this thread in
    // drv->thread; otherwise the completion interrupt could fire first and its wake-up would be
    // lost.
    chSysLock();
    _services.count_spi_transfer();
    drv->state = stm32::SPI_ACTIVE;
    if (send && recv) {
        stm32::spiStartExchangeI(drv, len, send, recv);
    } else if (send) {
        stm32::spiStartSendI(drv, len, send);
    } else {
        stm32::spiStartReceiveI(drv, len, recv);
    }
    const bool ok = wait_dma_locked(len);
    chSysUnlock();
    if (!ok) {
        if (!_services.in_expected_delay()) {
            HK_HAL_INTERNAL_ERROR(spi_fail);
        }
        // The DMA is stopped before bouncebuffer_finish, so it cannot go on writing to a buffer
        // that is being handed back.
        stm32::spiAbort(drv);
    }
    _bus.bouncebuffer_finish(send, recv, len);
    if (!held_before) {
        set_chip_select(false);
    }
    return ok;
}

bool SPIDevice::transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len)
{
    if (!_bus.semaphore.check_owner()) {
        return false;
    }
    const bool no_send = send == nullptr || send_len == 0;
    const bool no_recv = recv == nullptr || recv_len == 0;
    if (no_send && no_recv) {
        return true;
    }
    if (no_send || no_recv || (send == recv && send_len == recv_len)) {
        return do_transfer(no_send ? nullptr : send, no_recv ? nullptr : recv,
                           no_recv ? send_len : recv_len);
    }
    // Reading 6 bytes after a 1-byte register address clocks 7 bytes: the reply lands in buf from
    // index 1, and the zeros sent meanwhile are filler.
    const uint32_t total = send_len + recv_len;
    // The second test catches a sum that wrapped past 32 bits and looks small.
    if (total > MAX_STACK_TRANSFER_BYTES || total < send_len) {
        return false;
    }
    uint8_t buf[MAX_STACK_TRANSFER_BYTES];
    memcpy(buf, send, send_len);
    memset(buf + send_len, 0, recv_len);
    if (!do_transfer(buf, buf, total)) {
        return false;
    }
    memcpy(recv, buf + send_len, recv_len);
    return true;
}

bool SPIDevice::transfer_fullduplex(const uint8_t *send, uint8_t *recv, uint32_t len)
{
    if (!_bus.semaphore.check_owner() || len > MAX_STACK_TRANSFER_BYTES) {
        return false;
    }
    uint8_t buf[MAX_STACK_TRANSFER_BYTES];
    memcpy(buf, send, len);
    if (!do_transfer(buf, buf, len)) {
        return false;
    }
    memcpy(recv, buf, len);
    return true;
}

bool SPIDevice::clock_pulse(uint32_t n)
{
    const bool held = _cs_forced;
    if (held && !_bus.semaphore.check_owner()) {
        return false;
    }
    if (!held) {
        _bus.semaphore.take_blocking();
        // With skip_cs the select line stays high, so the chip sees only clocks.
        acquire_bus(true, true);
    }
    stm32::SPIDriver *drv = _bus.driver();
    chSysLock();
    drv->state = stm32::SPI_ACTIVE;
    stm32::spiStartIgnoreI(drv, n);
    const bool ok = wait_dma_locked(n);
    chSysUnlock();
    if (!ok) {
        stm32::spiAbort(drv);
    }
    if (!held) {
        acquire_bus(false, true);
        _bus.semaphore.give();
    }
    return ok;
}

HK_HAL::Device::PeriodicHandle SPIDevice::register_periodic_callback(uint32_t period_usec,
                                                                     PeriodicCb cb)
{
    return _bus.register_periodic_callback(period_usec, cb, this);
}

bool SPIDevice::adjust_periodic_callback(PeriodicHandle h, uint32_t period_usec)
{
    return _bus.adjust_timer(h, period_usec);
}

} // namespace ChibiOS
