#pragma once
// QV_PrecLand_Backend: one landing-target sensor as the estimator sees it:
// a line of sight in the sensor's own frame (z along its boresight, x up
// the image's right-hand side as the sensor defines it), the time it was
// taken, whether a measurement is on hand and, when the sensor knows it,
// the distance to the target.
//
// Main thread only (a bus driver hands its frames over under its own
// semaphore before update() copies them).

#include "core/math/Vector3.hpp"
#include "mavlink/HK_MAVLinkMessages.hpp"

#include <cstdint>

class QV_PrecLand_Backend {
public:
    virtual ~QV_PrecLand_Backend() = default;

    // Once, from the estimator's init().
    virtual void init() = 0;
    // Every estimator update, before the measurement is read.
    virtual void update() = 0;
    // The last line of sight, a unit vector in the sensor frame; false
    // without one.
    virtual bool get_los_body(Vector3<float> &dir_body) = 0;
    // When the last line of sight was taken (ms).
    virtual uint32_t los_meas_time_ms() = 0;
    // A measurement recent enough to use.
    virtual bool have_los_meas() = 0;
    // Metres along the line of sight; 0 when the sensor does not know.
    virtual float distance_to_target() { return 0.0f; }
    // A LANDING_TARGET received at time_ms; ignored by sensors on a bus.
    virtual void handle_msg(const mavlink_landing_target_t &packet, uint32_t time_ms)
    {
        (void)packet;
        (void)time_ms;
    }

    bool healthy() const { return _healthy; }

protected:
    bool _healthy = false;
};
