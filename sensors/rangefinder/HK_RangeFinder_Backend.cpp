/*
 * Judges distances against the configured limits and keeps the status and valid count in the state
 * record that the front end reads. A driver that measures on the main thread writes the distance
 * and calls update_status() itself. One that measures on a bus thread calls add_reading() there
 * and publish_average() from its update(). These two share only the sum and count, which the
 * semaphore guards.
 */
#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/Semaphore.hpp"
#include "hal/Util.hpp"

HK_RangeFinder_Backend::HK_RangeFinder_Backend(RangeFinder::RangeFinder_State &state,
                                               HK_RangeFinder_Params &params)
    : _state(state), _params(params)
{
    // Without hal.util the semaphore stays null, and lock() and unlock() then do nothing.
    if (hal.util != nullptr) {
        _sem = hal.util->new_semaphore();
    }
}

HK_RangeFinder_Backend::~HK_RangeFinder_Backend()
{
    delete _sem;
}

RangeFinder::Status HK_RangeFinder_Backend::status() const
{
    // TYPE is read on each call, so setting it to 0 hides the stored status at once without
    // changing it.
    if (_params.type.get() == 0) {
        return RangeFinder::Status::NotConnected;
    }
    return _state.status;
}

bool HK_RangeFinder_Backend::has_data() const
{
    const RangeFinder::Status s = status();
    return s == RangeFinder::Status::OutOfRangeLow || s == RangeFinder::Status::OutOfRangeHigh ||
           s == RangeFinder::Status::Good;
}

uint8_t HK_RangeFinder_Backend::get_mav_distance_sensor_type() const
{
    if (_params.type.get() == 0) {
        return uint8_t(MavType::UNKNOWN);
    }
    return uint8_t(_get_mav_distance_sensor_type());
}

void HK_RangeFinder_Backend::update_status()
{
    // Both comparisons are strict, so a distance exactly on a limit is good.
    const float d = _state.distance_m;
    if (d > float(max_distance_cm()) * 0.01f) {
        _state.status = RangeFinder::Status::OutOfRangeHigh;
        _state.range_valid_count = 0;
    } else if (d < float(min_distance_cm()) * 0.01f) {
        _state.status = RangeFinder::Status::OutOfRangeLow;
        _state.range_valid_count = 0;
    } else {
        _state.status = RangeFinder::Status::Good;
        if (_state.range_valid_count < RangeFinder::VALID_COUNT_MAX) {
            _state.range_valid_count++;
        }
    }
}

void HK_RangeFinder_Backend::set_status(RangeFinder::Status s)
{
    // The distance is left as it was, so after NoData distance_m still holds the last reading and
    // is only meaningful together with the status.
    _state.status = s;
    if (s == RangeFinder::Status::Good) {
        if (_state.range_valid_count < RangeFinder::VALID_COUNT_MAX) {
            _state.range_valid_count++;
        }
    } else {
        _state.range_valid_count = 0;
    }
}

void HK_RangeFinder_Backend::lock() const
{
    if (_sem != nullptr) {
        _sem->take_blocking();
    }
}

void HK_RangeFinder_Backend::unlock() const
{
    if (_sem != nullptr) {
        (void)_sem->give();
    }
}

void HK_RangeFinder_Backend::add_reading(uint32_t value)
{
    lock();
    _reading_sum += value;
    _reading_count++;
    // One more increment would wrap the count to 0 and the pending readings would look like none.
    // Values up to 65535 also keep the sum within 32 bits: 65535 of them add up to 4294836225.
    if (_reading_count == 0xFFFF) {
        _reading_sum /= 2; // main thread very late: halve both, the mean stays
        _reading_count /= 2;
    }
    unlock();
}

void HK_RangeFinder_Backend::publish_average(float metres_per_unit, uint32_t timeout_ms)
{
    // Sum and count are copied and cleared under one lock, so a reading added meanwhile counts
    // either now or in the next call. The arithmetic runs after the unlock to keep the bus
    // thread's wait short.
    lock();
    const uint32_t sum = _reading_sum;
    const uint16_t count = _reading_count;
    _reading_sum = 0;
    _reading_count = 0;
    unlock();
    const uint32_t now_ms = HK_HAL::millis();
    if (count > 0) {
        // For example, a sum of 300 from 3 readings at 0.01 m per unit gives 1.00 m.
        _state.distance_m = float(sum) / float(count) * metres_per_unit;
        _state.last_reading_ms = now_ms;
        update_status();
    } else if (now_ms - _state.last_reading_ms > timeout_ms) {
        set_status(RangeFinder::Status::NoData);
    }
}
