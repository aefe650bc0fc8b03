/*
 * Decodes a radar's CAN frames into distances and tells a radar that sees nothing from one that is
 * silent. handle_frame collects target distances and the time of the last status message; update
 * takes the collected reading or, after the timeout, sets the status.
 */
#include "sensors/rangefinder/HK_RangeFinder_NRA24_CAN.hpp"

#include "hal/HK_HAL_System.hpp"

namespace {
constexpr uint8_t MSG_SENSOR_STATUS = 0xA;
constexpr uint8_t MSG_TARGET = 0xC;
} // namespace

bool HK_RangeFinder_NRA24_CAN::handle_frame(const HK_HAL::CANFrame &frame)
{
    // The identifier holds the message in its low four bits and the sensor in the next four: 0x71C
    // is message 0xC from sensor 1.
    const uint32_t id = frame.id & HK_HAL::CANFrame::MASK_STD_ID;
    const uint8_t sensor_id = uint8_t((id >> 4) & 0x0FU);
    const uint8_t message = uint8_t(id & 0x0FU);
    if (!is_correct_id(sensor_id)) {
        return false;
    }
    if (message == MSG_SENSOR_STATUS) {
        const uint32_t now_ms = HK_HAL::millis();
        lock();
        _last_status_ms = now_ms;
        _have_status = true;
        unlock();
    } else if (message == MSG_TARGET) {
        const int32_t snr = int32_t(uint8_t(frame.data[7] - 128U));
        // A minimum of 0 turns the filter off. A byte of 160 means 32, which a minimum of 40
        // rejects.
        if (snr_min.get() != 0 && snr < snr_min.get()) {
            return false;
        }
        // 0x01 0xF4 is 500 cm, passed on as 5.0 m.
        const uint16_t cm = uint16_t(uint16_t(frame.data[2]) << 8 | frame.data[3]);
        accumulate(float(cm) * 0.01f);
    }
    return true;
}

void HK_RangeFinder_NRA24_CAN::update()
{
    const uint32_t now_ms = HK_HAL::millis();
    float distance_m = 0.0f;
    if (get_reading(distance_m)) {
        _state.distance_m = distance_m;
        _state.last_reading_ms = now_ms;
        update_status();
        return;
    }
    // Short gaps between targets leave the last distance and status in place.
    if (now_ms - _state.last_reading_ms < READ_TIMEOUT_MS) {
        return;
    }
    lock();
    const bool alive = _have_status && now_ms - _last_status_ms < READ_TIMEOUT_MS;
    unlock();
    // A radar that still reports its status is there, with nothing to see.
    set_status(alive ? RangeFinder::Status::NoData : RangeFinder::Status::NotConnected);
}
