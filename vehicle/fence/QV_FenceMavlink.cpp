/*
 * Turns a fence command into calls on the vehicle's fence, and the fence's breach state into the
 * fields of a status message. The functions share no state and work only on the fence passed in;
 * fence_status uses breach_type to reduce the breach mask to one value.
 */
#include "vehicle/fence/QV_FenceMavlink.hpp"

#include <cmath>

MAV_RESULT QV_FenceMavlink::do_fence_enable(QV_Fence *fence, float param1)
{
    if (fence == nullptr) {
        return MAV_RESULT_UNSUPPORTED;
    }
    // Whole numbers only; a value outside int range (or NaN) names no
    // action and must not reach the conversion.
    if (!std::isfinite(param1) || param1 <= -1.0f || param1 >= 3.0f) {
        return MAV_RESULT_FAILED;
    }
    // Values strictly between -1 and 3 truncate to 0, 1 or 2.
    switch (int(param1)) {
    case 0:
        fence->enable(false);
        return MAV_RESULT_ACCEPTED;
    case 1:
        if (!fence->present()) {
            return MAV_RESULT_FAILED;
        }
        fence->enable(true);
        return MAV_RESULT_ACCEPTED;
    case 2:
        fence->disable_floor();
        return MAV_RESULT_ACCEPTED;
    default:
        return MAV_RESULT_FAILED;
    }
}

uint8_t QV_FenceMavlink::breach_type(uint8_t breaches)
{
    // The order sets the priority when several bits are set: circle plus maximum altitude reports
    // 3, not 2.
    if ((breaches & (QV_Fence::TYPE_CIRCLE | QV_Fence::TYPE_POLYGON)) != 0) {
        return BREACH_BOUNDARY;
    }
    if ((breaches & QV_Fence::TYPE_ALT_MAX) != 0) {
        return BREACH_MAXALT;
    }
    if ((breaches & QV_Fence::TYPE_ALT_MIN) != 0) {
        return BREACH_MINALT;
    }
    return BREACH_NONE;
}

bool QV_FenceMavlink::fence_status(const QV_Fence *fence, bool have_avoid, bool limited,
                                   mavlink_fence_status_t &m)
{
    if (fence == nullptr || !fence->enabled()) {
        return false;
    }
    // Clears the caller's struct first; on a false return it is left untouched.
    m = mavlink_fence_status_t{};
    const uint8_t breaches = fence->get_breaches();
    m.breach_status = breaches != 0 ? 1 : 0;
    m.breach_count = fence->get_breach_count();
    m.breach_type = breach_type(breaches);
    m.breach_time = fence->get_breach_time_ms();
    if (!have_avoid) {
        m.breach_mitigation = MITIGATE_UNKNOWN;
    } else {
        m.breach_mitigation = limited ? MITIGATE_VEL_LIMIT : MITIGATE_NONE;
    }
    return true;
}
