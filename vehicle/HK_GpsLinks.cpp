/*
 * Passes the GPS front end's log calls, notifications and board requests on to the logger, the
 * notify flags and the HAL. The logger and AHRS pointers are tested on each call, so the front end
 * may run before they are set; until then log calls are dropped and attitude is refused.
 */
#include "vehicle/HK_GpsLinks.hpp"

#include "io/notify/HK_Notify.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/UARTDriver.hpp"
#include "hal/Util.hpp"

bool HK_GpsLinks::should_log(uint32_t mask)
{
    return _logger != nullptr && _logger->should_log(mask);
}

void HK_GpsLinks::write_block(const void *record, uint16_t size)
{
    if (_logger != nullptr) {
        (void)_logger->WriteBlock(record, size);
    }
}

void HK_GpsLinks::write_event(uint8_t id)
{
    if (_logger != nullptr) {
        _logger->Write_Event(LogEvent(id));
    }
}

void HK_GpsLinks::write_message(const char *text)
{
    if (_logger != nullptr) {
        _logger->Write_Message(text);
    }
}

void HK_GpsLinks::write_streaming_v(const char *name, const char *labels, const char *units,
                                    const char *mults, const char *fmt, va_list ap)
{
    if (_logger != nullptr) {
        // The caller starts and ends ap; once it has been handed on, the caller must not read
        // further arguments from it.
        _logger->WriteV(name, labels, units, mults, fmt, ap, false, true);
    }
}

bool HK_GpsLinks::attitude(Matrix3<float> &body_to_ned, Vector3<float> &gyro_rad_s)
{
    // On false both outputs keep what the caller had in them.
    if (_ahrs == nullptr) {
        return false;
    }
    body_to_ned = _ahrs->get_rotation_body_to_ned();
    gyro_rad_s = _ahrs->get_gyro();
    return true;
}

void HK_GpsLinks::set_gps_notify(uint8_t fix_status, uint8_t num_sats)
{
    HK_Notify::flags.gps_status = fix_status;
    HK_Notify::flags.gps_num_sats = num_sats;
}

bool HK_GpsLinks::armed()
{
    return hal.util != nullptr && hal.util->get_soft_armed();
}

void HK_GpsLinks::console_print(const char *text)
{
    if (hal.console != nullptr) {
        // The text goes in as an argument, so a percent sign in it is printed and not read as a
        // format.
        hal.console->printf("%s", text);
    }
}

HK_HAL::Semaphore *HK_GpsLinks::new_semaphore()
{
    // Null when the HAL has no util, so the caller must test the result.
    return hal.util != nullptr ? hal.util->new_semaphore() : nullptr;
}
