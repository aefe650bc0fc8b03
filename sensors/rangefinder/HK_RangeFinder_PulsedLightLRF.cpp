/*
 * Drives a LidarLite over I2C with the work split between two threads. detect builds the object,
 * and init settles the variant, writes its settings and registers timer, which then runs on the
 * bus thread. timer starts measurements and calls collect, which filters a raw reading into
 * _pending; update, on the main thread, empties _pending into the state record. The two variant
 * flags decide how often a measurement has to be commanded.
 */
#include "sensors/rangefinder/HK_RangeFinder_PulsedLightLRF.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Semaphore.hpp"
#include "hal/UARTDriver.hpp"

#include <new>
#include <utility>

namespace {
// LidarLite register map (the maker's operating manual).
constexpr uint8_t ACQ_COMMAND = 0x00;
constexpr uint8_t ACQ_CONFIG_REG = 0x02;    // v3HP: maximum acquisition count
constexpr uint8_t OUTER_LOOP_COUNT = 0x11;  // v2: 0xFF = free running
constexpr uint8_t MEASURE_DELAY = 0x45;     // v2: delay between measurements
constexpr uint8_t HW_VERSION = 0x41;        // hardware version
constexpr uint8_t SW_VERSION = 0x4F;        // software version
constexpr uint8_t FULL_DELAY_HIGH = 0x8F;   // distance, 2 bytes BE cm (auto-increment)
constexpr uint8_t ACQUIRE_WITH_BIAS = 0x04; // measure with receiver bias correction
// Hardware versions above this are the second generation.
constexpr uint8_t V2_HW_VERSION_MIN = 0x15;
constexpr uint8_t SETTING_TRIES = 10;
// The checked-register list is re-verified once every this many cycles.
constexpr uint8_t CHECK_EVERY = 11;
// The v2 setup uses all three slots; a variant with more settings needs a larger value.
constexpr uint8_t MAX_SETTINGS = 3;
} // namespace

HK_RangeFinder_PulsedLightLRF::HK_RangeFinder_PulsedLightLRF(RangeFinder::RangeFinder_State &state,
                                                             HK_RangeFinder_Params &params,
                                                             HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev,
                                                             RangeFinder::Type type)
    : HK_RangeFinder_Backend(state, params), _dev(std::move(dev)),
      _v2_hardware(type == RangeFinder::Type::PLI2CV3),
      _v3hp_hardware(type == RangeFinder::Type::PLI2CV3HP)
{
}

HK_RangeFinder_Backend *HK_RangeFinder_PulsedLightLRF::detect(RangeFinder::RangeFinder_State &state,
                                                              HK_RangeFinder_Params &params,
                                                              HK_HAL::OwnPtr<HK_HAL::I2CDevice> dev,
                                                              RangeFinder::Type type)
{
    if (!dev) {
        return nullptr;
    }
    auto *b = new (std::nothrow) HK_RangeFinder_PulsedLightLRF(state, params, std::move(dev), type);
    // The driver owns the device by now, so deleting it after a failed init frees the device as
    // well.
    if (b != nullptr && !b->init()) {
        delete b;
        return nullptr;
    }
    return b;
}

bool HK_RangeFinder_PulsedLightLRF::lidar_transfer(const uint8_t *send, uint32_t send_len,
                                                   uint8_t *recv, uint32_t recv_len)
{
    return _dev->transfer(send, send_len, recv, recv_len);
}

// Each setting written here joins the checked list that timer re-verifies, so
// setup_checked_registers has to run first. Ten failed writes make the setting, and with it init,
// fail.
bool HK_RangeFinder_PulsedLightLRF::write_setting(uint8_t reg, uint8_t value)
{
    for (uint8_t i = 0; i < SETTING_TRIES; i++) {
        if (_dev->write_register(reg, value, true)) {
            return true;
        }
    }
    return false;
}

bool HK_RangeFinder_PulsedLightLRF::init()
{
    // The bus is held from here until the give below, so a failure in between only clears ok; an
    // early return would leave the semaphore taken.
    HK_HAL::Semaphore *bus_sem = _dev->get_semaphore();
    if (bus_sem != nullptr) {
        bus_sem->take_blocking();
    }
    _dev->set_retries(3);
    _dev->set_split_transfers(true);
    bool ok = true;
    if (!_v2_hardware && !_v3hp_hardware) {
        uint8_t hw = 0, sw = 0;
        if (!_dev->read_registers(HW_VERSION, &hw, 1) ||
            !_dev->read_registers(SW_VERSION, &sw, 1) || hw == 0 || sw == 0) {
            if (hal.console != nullptr) {
                hal.console->printf("PulsedLightI2C: bad version 0x%02x 0x%02x\n", unsigned(hw),
                                    unsigned(sw));
            }
            ok = false;
        }
        // A version of exactly 0x15 already counts as v2. After a failed read the result has no
        // effect, as ok is false and init returns false.
        _v2_hardware = hw >= V2_HW_VERSION_MIN;
    }
    if (ok) {
        ok = _dev->setup_checked_registers(MAX_SETTINGS, CHECK_EVERY);
    }
    if (ok && _v2_hardware) {
        // Continuous measuring: the collect phase runs from the start.
        ok = write_setting(MEASURE_DELAY, 0x28) && write_setting(OUTER_LOOP_COUNT, 0xFF) &&
             write_setting(ACQ_COMMAND, ACQUIRE_WITH_BIAS);
    } else if (ok && _v3hp_hardware) {
        ok = write_setting(ACQ_CONFIG_REG, 0x80);
    } else if (ok) {
        ok = write_setting(ACQ_COMMAND, 0x00);
    }
    if (bus_sem != nullptr) {
        (void)bus_sem->give();
    }
    if (!ok) {
        return false;
    }
    // Set before the callback is registered, so the first timer pass sees the right phase: a
    // free-running v2 can be read at once, the others need a measurement started first.
    _phase = _v2_hardware ? Phase::Collect : Phase::Acquire;
    if (hal.console != nullptr) {
        hal.console->printf("Found LidarLite device=0x%x v2=%d v3hp=%d\n",
                            unsigned(_dev->get_bus_address()), int(_v2_hardware),
                            int(_v3hp_hardware));
    }
    (void)_dev->register_periodic_callback(
        PERIOD_US, FUNCTOR_BIND_MEMBER(&HK_RangeFinder_PulsedLightLRF::timer, void));
    return true;
}

// Hands a reading over only if it lies within MAX_STEP_CM of the previous raw value. The raw value
// is remembered even when rejected, so a real move is accepted at the second reading: after 200, a
// 500 is dropped, then 505 passes with a step of 5.
void HK_RangeFinder_PulsedLightLRF::collect()
{
    const uint8_t reg = FULL_DELAY_HIGH;
    uint8_t b[2] = {};
    if (!lidar_transfer(&reg, 1, b, 2)) {
        lock();
        _pending.failed = true;
        // A failed read also drops a reading that update has not picked up yet.
        _pending.have_reading = false;
        unlock();
        return;
    }
    const uint16_t raw_cm = uint16_t(uint16_t(b[0]) << 8 | b[1]);
    const int32_t step = int32_t(raw_cm) - int32_t(_last_raw_cm);
    _last_raw_cm = raw_cm;
    if (step > int32_t(MAX_STEP_CM) || step < -int32_t(MAX_STEP_CM)) {
        return; // a jump: wait for a second reading to confirm it
    }
    lock();
    _pending.have_reading = true;
    _pending.failed = false;
    _pending.distance_cm = raw_cm;
    _pending.time_ms = HK_HAL::millis();
    unlock();
}

// A v2 device measures by itself and is normally only read. A v3HP is read and started again in
// the same pass, giving one read every 20 ms; the first generation alternates between starting and
// reading, giving one every 40 ms.
void HK_RangeFinder_PulsedLightLRF::timer()
{
    if (!_dev->check_next_register()) {
        // The sensor lost a setting (a brown-out): re-arm acquisition.
        uint8_t cmd[2] = {ACQ_COMMAND, ACQUIRE_WITH_BIAS};
        (void)lidar_transfer(cmd, 2, nullptr, 0);
    }
    if (_phase == Phase::Acquire) {
        const uint8_t cmd[2] = {ACQ_COMMAND, ACQUIRE_WITH_BIAS};
        (void)lidar_transfer(cmd, 2, nullptr, 0);
        _phase = Phase::Collect;
        return;
    }
    collect();
    if (_v3hp_hardware) {
        const uint8_t cmd[2] = {ACQ_COMMAND, ACQUIRE_WITH_BIAS};
        (void)lidar_transfer(cmd, 2, nullptr, 0);
    } else if (!_v2_hardware) {
        _phase = Phase::Acquire;
    }
}

// Takes and clears the hand-over under one lock, so a reading is applied once. When a rejected
// jump left nothing behind, the distance, time and status stay as they were.
void HK_RangeFinder_PulsedLightLRF::update()
{
    lock();
    const Pending p = _pending;
    _pending = Pending{};
    unlock();
    if (p.have_reading) {
        _state.distance_m = float(p.distance_cm) * 0.01f;
        _state.last_reading_ms = p.time_ms;
        update_status();
    } else if (p.failed) {
        set_status(RangeFinder::Status::NoData);
    }
}
