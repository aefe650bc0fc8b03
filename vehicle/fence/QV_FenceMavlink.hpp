#pragma once
// QV_FenceMavlink: the fence as the ground-station link reports and
// commands it: DO_FENCE_ENABLE's answer and FENCE_STATUS's fields. The
// vehicle's links call these with the vehicle's fence and avoidance; no
// state of its own.
//
// DO_FENCE_ENABLE (param1 as a whole number): without a fence
// UNSUPPORTED; 1 enables a fence that is present (else FAILED), 0
// disables it, 2 disables only the floor; any other value (also a
// non-finite one) FAILED; ACCEPTED otherwise.
//
// FENCE_STATUS: only while the fence is enabled. Breach type 3 (boundary)
// for the circle or the stored fences, else 2 for the maximum altitude, 1
// for the minimum; mitigation 2 (velocity limited) when avoidance limited
// within its window, 1 (none) otherwise, 0 (unknown) without avoidance.
//
// Context: main thread.

#include "mavlink/HK_MAVLinkMessages.hpp"
#include "vehicle/fence/QV_Fence.hpp"

class QV_FenceMavlink {
public:
    // FENCE_BREACH and FENCE_MITIGATE values.
    static constexpr uint8_t BREACH_NONE = 0;
    static constexpr uint8_t BREACH_MINALT = 1;
    static constexpr uint8_t BREACH_MAXALT = 2;
    static constexpr uint8_t BREACH_BOUNDARY = 3;
    static constexpr uint8_t MITIGATE_UNKNOWN = 0;
    static constexpr uint8_t MITIGATE_NONE = 1;
    static constexpr uint8_t MITIGATE_VEL_LIMIT = 2;

    // DO_FENCE_ENABLE on fence (null: the vehicle has none).
    static MAV_RESULT do_fence_enable(QV_Fence *fence, float param1);

    // FENCE_STATUS for fence; have_avoid: the vehicle has avoidance,
    // limited: it limited the velocity within its window. False (nothing
    // to send) without a fence or while it is disabled.
    static bool fence_status(const QV_Fence *fence, bool have_avoid, bool limited,
                             mavlink_fence_status_t &m);

    // FENCE_BREACH of a breach mask (QV_Fence type bits).
    static uint8_t breach_type(uint8_t breaches);
};
