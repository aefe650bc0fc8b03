#pragma once
// QV_FenceServices: what the fence and its loader need from the vehicle
// around them: the clock, status texts, the estimate's origin, home and
// position, the log and the ground-station links. The vehicle implements
// it over its AHRS, logger and links; tests implement it with fakes.
//
// Context: main thread. Reads return cached values and never block.

#include "core/common/Location.hpp"
#include "core/math/Vector3.hpp"

#include <cstdint>

class QV_FenceServices {
public:
    // Milliseconds since boot.
    virtual uint32_t now_ms() const = 0;
    // A status text to every link (and the log), severity 0..7.
    virtual void send_text(uint8_t severity, const char *text) = 0;
    // The estimate's origin; false while it has none.
    virtual bool get_origin(Location &origin) const = 0;
    // Home; false while it is not set.
    virtual bool get_home(Location &home) const = 0;
    // The current position; false without one.
    virtual bool get_location(Location &loc) const = 0;
    // The position relative to home, north-east-down in m; false without
    // a position or home.
    virtual bool get_relative_position_NED_home(Vector3<float> &ned_m) const = 0;
    // An EV record with this event id.
    virtual void log_event(uint8_t id) = 0;
    // The stored fence changed: rewrite its FNCE records into the log.
    virtual void log_fence() = 0;
    // Ask every link to send FENCE_STATUS.
    virtual void request_fence_status() = 0;

protected:
    ~QV_FenceServices() = default;
};
