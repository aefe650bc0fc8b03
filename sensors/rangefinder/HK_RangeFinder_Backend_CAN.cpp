/*
 * Turns the distances a CAN driver decodes on the hub's thread into one mean reading per update on
 * the main thread. A driver checks the sensor id with is_correct_id() and passes metres to
 * accumulate(); update() drains them through get_reading() and sets the status. Both sides touch
 * the sum and count only under the backend semaphore.
 */
#include "sensors/rangefinder/HK_RangeFinder_Backend_CAN.hpp"

#include "hal/HK_HAL_System.hpp"

#include <cstddef>

// The indices are part of each stored value's identity: never renumber.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define CAN_OFS(m) offsetof(HK_RangeFinder_Backend_CAN, m)
// The table is passed on without a length, so the HK_PARAM_NONE entry must stay last.
const HK_Param::GroupInfo HK_RangeFinder_Backend_CAN::var_info[] = {
    {"RECV_ID", CAN_OFS(receive_id), {0.0f}, 0, 10, HK_PARAM_INT32},
    {"SNR_MIN", CAN_OFS(snr_min), {0.0f}, 0, 11, HK_PARAM_INT32},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef CAN_OFS
#pragma GCC diagnostic pop

HK_RangeFinder_Backend_CAN::HK_RangeFinder_Backend_CAN(RangeFinder::RangeFinder_State &state,
                                                       HK_RangeFinder_Params &params)
    : HK_RangeFinder_Backend(state, params)
{
    HK_Param::setup_object_defaults(this, var_info);
    // The table is static, so this pointer stays valid even after the backend is deleted.
    state.var_info = var_info;
}

bool HK_RangeFinder_Backend_CAN::is_correct_id(uint32_t id) const
{
    return receive_id.get() == 0 || uint32_t(receive_id.get()) == id;
}

void HK_RangeFinder_Backend_CAN::accumulate(float distance_m)
{
    lock();
    _sum_m += distance_m;
    _count++;
    unlock();
}

bool HK_RangeFinder_Backend_CAN::get_reading(float &distance_m)
{
    lock();
    const bool have = _count > 0;
    // The test also prevents a division by zero; with no readings distance_m is left untouched.
    if (have) {
        distance_m = _sum_m / float(_count);
        _sum_m = 0.0f;
        _count = 0;
    }
    unlock();
    return have;
}

void HK_RangeFinder_Backend_CAN::update()
{
    float distance_m = 0.0f;
    const uint32_t now_ms = HK_HAL::millis();
    if (get_reading(distance_m)) {
        _state.distance_m = distance_m;
        _state.last_reading_ms = now_ms;
        update_status();
    } else if (now_ms - _state.last_reading_ms >= READ_TIMEOUT_MS) {
        set_status(RangeFinder::Status::NoData);
    }
}
