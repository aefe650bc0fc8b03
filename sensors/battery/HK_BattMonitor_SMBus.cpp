/*
 * Polls a smart battery over I2C and publishes what it reports. init() registers a periodic
 * callback that runs the derived driver's timer(), which can use the read helpers here to fill
 * _interim and the fixed values. The helpers do their bus transfer first and hold the semaphore
 * only to store the result, so read() does not wait for the bus. A failed transfer leaves the
 * earlier value in place.
 */
#include "sensors/battery/HK_BattMonitor_SMBus.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/I2CDeviceManager.hpp"
#include "hal/Util.hpp"
#include "sensors/battery/HK_SMBusFrame.hpp"

#include <cstddef>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
const HK_Param::GroupInfo HK_BattMonitor_SMBus::var_info[] = {
    {"I2C_BUS", offsetof(HK_BattMonitor_SMBus, _bus), {0.0f}, 0, 10, HK_PARAM_INT8},
    {"I2C_ADDR", offsetof(HK_BattMonitor_SMBus, _address), {11.0f}, 0, 11, HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

namespace {
constexpr uint32_t SMBUS_CLOCK_HZ = 100000;
constexpr uint32_t SMBUS_TIMEOUT_MS = 20;
constexpr uint32_t TEMPERATURE_VALID_MS = 5000;
} // namespace

HK_BattMonitor_SMBus::HK_BattMonitor_SMBus(HK_BattMonitor &mon,
                                           HK_BattMonitor::BattMonitor_State &mon_state,
                                           HK_BattMonitor_Params &params, uint8_t i2c_bus_default)
    : HK_BattMonitor_Backend(mon, mon_state, params)
{
    // Must come before the set() calls below, or the table's default of 0 would replace the bus
    // number passed in.
    HK_Param::setup_object_defaults(this, var_info);
    _bus.set(int8_t(i2c_bus_default));
    _state.var_info = var_info;
    // Filled from the battery; not saved.
    _params._serial_number.set(-1);
    _params._pack_capacity.set(0);
    // _interim starts zeroed, so the cells are marked absent here; otherwise a read() before the
    // first poll would publish cells of 0 mV.
    for (uint8_t i = 0; i < HK_BattMonitor::MAX_CELLS; i++) {
        _interim.cell_voltages[i] = HK_BattMonitor::CELL_NONE;
    }
    if (hal.util != nullptr) {
        _sem = hal.util->new_semaphore();
    }
}

HK_BattMonitor_SMBus::~HK_BattMonitor_SMBus()
{
    // Backends live for the run (the front end is never destroyed on the
    // board); the device, and with it the periodic callback, goes with
    // this object. Nothing here may call into the kernel: host tests
    // destroy the firmware after the kernel has stopped.
    delete _sem;
}

void HK_BattMonitor_SMBus::take() const
{
    // Without a semaphore, take() and give() do nothing.
    if (_sem != nullptr) {
        _sem->take_blocking();
    }
}

void HK_BattMonitor_SMBus::give() const
{
    if (_sem != nullptr) {
        (void)_sem->give();
    }
}

void HK_BattMonitor_SMBus::init()
{
    if (hal.i2c_mgr == nullptr) {
        return;
    }
    _dev = hal.i2c_mgr->get_device(uint8_t(_bus.get()), uint8_t(_address.get()), SMBUS_CLOCK_HZ,
                                   true, SMBUS_TIMEOUT_MS);
    if (_dev) {
        _timer_handle = _dev->register_periodic_callback(
            _period_us, HK_HAL::Device::PeriodicCb::bind<HK_BattMonitor_SMBus,
                                                         &HK_BattMonitor_SMBus::timer_entry>(this));
    }
}

void HK_BattMonitor_SMBus::timer_entry()
{
    timer();
}

void HK_BattMonitor_SMBus::read()
{
    take();
    for (uint8_t i = 0; i < HK_BattMonitor::MAX_CELLS; i++) {
        _state.cell_voltages[i] = _interim.cell_voltages[i];
    }
    _state.voltage = _interim.voltage;
    _state.current_amps = _interim.current_amps;
    _state.consumed_mah = _interim.consumed_mah;
    _state.temperature = _interim.temperature;
    _state.temperature_time = _interim.temperature_time;
    _state.last_time_micros = _interim.last_time_micros;
    _state.healthy = _interim.healthy;
    const int32_t serial = _serial_number;
    const uint16_t full = _full_charge_capacity;
    give();
    // Parameters are written after give(), from local copies, so the bus thread is not held up
    // while the change is notified. -1 and 0 mean not yet reported and leave the parameter alone.
    if (serial != -1) {
        _params._serial_number.set_and_notify(serial);
    }
    if (full != 0) {
        _params._pack_capacity.set_and_notify(int32_t(full));
    }
}

bool HK_BattMonitor_SMBus::has_temperature() const
{
    // A stamp of 0 means no reading yet. The unsigned difference stays right when the millisecond
    // clock wraps: now 100 and stamp 4294967196 give an age of 200.
    return _state.temperature_time != 0 &&
           HK_HAL::millis() - _state.temperature_time <= TEMPERATURE_VALID_MS;
}

bool HK_BattMonitor_SMBus::get_cycle_count(uint16_t &cycles) const
{
    take();
    const bool ok = _has_cycle_count;
    // Written even when the result is false, in which case it is 0.
    cycles = _cycle_count;
    give();
    return ok;
}

bool HK_BattMonitor_SMBus::read_word(uint8_t cmd, uint16_t &data) const
{
    // Two data bytes, plus the check byte when PEC is in use.
    uint8_t buf[3];
    const uint32_t len = HK_SMBusFrame::word_read_len(_pec_supported);
    if (!_dev || !_dev->read_registers(cmd, buf, len)) {
        return false;
    }
    return HK_SMBusFrame::decode_word(uint8_t(_address.get()), cmd, _pec_supported, buf, len, data);
}

bool HK_BattMonitor_SMBus::read_block(uint8_t cmd, uint8_t *data, uint8_t max_len,
                                      uint8_t &len) const
{
    if (!_dev) {
        return false;
    }
    // The block's size is not known beforehand, so a first transfer fetches just the length byte
    // and a second reads the block again in full.
    uint8_t length = 0;
    if (!_dev->read_registers(cmd, &length, 1) ||
        !HK_SMBusFrame::block_length_ok(length, max_len) || length > HK_SMBusFrame::BLOCK_MAX) {
        return false;
    }
    // Room for the length byte, the largest block and the PEC byte; the BLOCK_MAX test above keeps
    // the second transfer within it even if max_len is larger.
    uint8_t buf[HK_SMBusFrame::BLOCK_MAX + 2];
    const uint32_t n = HK_SMBusFrame::block_read_len(length, _pec_supported);
    if (!_dev->read_registers(cmd, buf, n)) {
        return false;
    }
    return HK_SMBusFrame::decode_block(uint8_t(_address.get()), cmd, _pec_supported, buf, n, data,
                                       max_len, len);
}

bool HK_BattMonitor_SMBus::read_bare(uint8_t cmd, uint8_t *data, uint8_t len) const
{
    return _dev && _dev->read_registers(cmd, data, len);
}

void HK_BattMonitor_SMBus::read_full_charge_capacity()
{
    // Asked until the battery gives a nonzero capacity, then kept for the run. The check takes no
    // semaphore because only the bus thread writes this value.
    if (_full_charge_capacity != 0) {
        return;
    }
    uint16_t data;
    if (read_word(BATTMONITOR_SMBUS_FULL_CHARGE_CAPACITY, data)) {
        take();
        _full_charge_capacity = uint16_t(data * get_capacity_scaler());
        give();
    }
}

void HK_BattMonitor_SMBus::read_remaining_capacity()
{
    // Consumption is derived from the full capacity, so nothing is stored until
    // read_full_charge_capacity() has succeeded.
    const int32_t capacity = _full_charge_capacity;
    if (capacity <= 0) {
        return;
    }
    uint16_t data;
    if (read_word(BATTMONITOR_SMBUS_REMAINING_CAPACITY, data)) {
        // With scaler 1, 5000 mAh full and 3800 left give 1200 consumed. A battery reporting 5100
        // left would give -100, which is stored as 0.
        const int32_t consumed = capacity - int32_t(data) * get_capacity_scaler();
        take();
        _interim.consumed_mah = float(consumed > 0 ? consumed : 0);
        give();
    }
}

void HK_BattMonitor_SMBus::read_temp()
{
    uint16_t data;
    const uint32_t now = HK_HAL::millis();
    if (read_word(BATTMONITOR_SMBUS_TEMP, data)) {
        take();
        // Tenths of a kelvin to Celsius: 2981 becomes 298.1 - 273.15 = 24.95. After failed reads
        // the stamp stays old, and has_temperature() turns false once it is over 5 s old.
        _interim.temperature = float(data) * 0.1f - 273.15f;
        _interim.temperature_time = now;
        give();
    }
}

void HK_BattMonitor_SMBus::read_serial_number()
{
    // The battery's number is 16 bits wide, so it can never equal the -1 that stands for unknown.
    if (_serial_number != -1) {
        return;
    }
    uint16_t data;
    if (read_word(BATTMONITOR_SMBUS_SERIAL, data)) {
        take();
        _serial_number = data;
        give();
    }
}

void HK_BattMonitor_SMBus::read_cycle_count()
{
    // A separate flag is needed because a new battery can truly report 0 cycles.
    if (_has_cycle_count) {
        return;
    }
    uint16_t data;
    if (read_word(BATTMONITOR_SMBUS_CYCLE_COUNT, data)) {
        take();
        _cycle_count = data;
        _has_cycle_count = true;
        give();
    }
}
