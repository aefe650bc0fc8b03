/*
 * Polls the camera driver and keeps a copy of its latest line of sight with the frame's own time,
 * which get_los_body() serves until it expires.
 */
#include "vehicle/precland/QV_PrecLand_IRLock.hpp"

#include "vehicle/precland/QV_PrecLand.hpp"

void QV_PrecLand_IRLock::init()
{
    (void)_irlock.init(_bus);
}

void QV_PrecLand_IRLock::update()
{
    if (_irlock.update()) {
        Vector3<float> los;
        if (_irlock.get_unit_vector_body(los)) {
            _los_meas_body = los;
            _los_meas_time_ms = _irlock.last_frame_ms();
            _have_los_meas = true;
        }
    }
    // This also runs when no new frame came, so a silent camera's last measurement still ages out.
    _have_los_meas = _have_los_meas && _services.millis() - _los_meas_time_ms <= MEAS_KEEP_MS;
    _healthy = _irlock.healthy();
}

bool QV_PrecLand_IRLock::get_los_body(Vector3<float> &dir_body)
{
    if (!_have_los_meas) {
        return false;
    }
    dir_body = _los_meas_body;
    return true;
}
