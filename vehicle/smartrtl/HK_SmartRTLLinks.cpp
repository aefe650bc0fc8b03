/*
 * Passes the path store's requests straight on to the HAL or to the vehicle's AHRS and logger,
 * adding no locking or caching.
 */
#include "vehicle/smartrtl/HK_SmartRTLLinks.hpp"

#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/Scheduler.hpp"
#include "hal/StatusTextSink.hpp"
#include "vehicle/Trakon.hpp"

uint32_t HK_SmartRTLLinks::millis()
{
    return HK_HAL::millis();
}

uint32_t HK_SmartRTLLinks::micros()
{
    return HK_HAL::micros();
}

bool HK_SmartRTLLinks::position_ned(Vector3<float> &pos_m)
{
    return _v.ahrs.get_relative_position_NED_origin(pos_m);
}

void HK_SmartRTLLinks::write_log(bool active, uint16_t num_points, uint16_t max_points,
                                 uint8_t action, const Vector3<float> &point)
{
    _v.logger.Write_SRTL(active, num_points, max_points, action, point);
}

void HK_SmartRTLLinks::send_text(uint8_t severity, const char *text)
{
    // Passed as an argument, not as the format, so a percent sign in the text prints literally.
    HK_HAL::StatusTextSink::send(severity, "%s", text);
}

void HK_SmartRTLLinks::register_io_process(Functor<void> proc)
{
    // With no scheduler the call does nothing, and the caller is not told.
    if (hal.scheduler != nullptr) {
        hal.scheduler->register_io_process(proc);
    }
}

HK_HAL::Semaphore *HK_SmartRTLLinks::new_semaphore()
{
    // Allocates nothing: each call returns the same member, so callers share one lock and must not
    // delete it.
    return &_path_sem;
}
