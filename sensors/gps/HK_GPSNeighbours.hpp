#pragma once
// HK_GPSNeighbours: what the GPS front end and its drivers need of parts
// built elsewhere: the binary log (record writes, the mask check, events
// and texts), the attitude estimator (attitude and gyro rates for the
// moving-baseline yaw check), the notification flags, the armed state, the
// console and the board's semaphores. The defaults are neutral: nothing is
// logged or shown, no attitude is known, disarmed, no semaphore. The
// vehicle installs its implementation with HK_GPS::set_neighbours().
//
// Context: main thread (inside HK_GPS::update).

#include "core/math/Matrix3.hpp"
#include "core/math/Vector3.hpp"
#include "hal/HK_HAL_Namespace.hpp"

#include <cstdarg>
#include <cstdint>

class HK_GPSNeighbours {
public:
    // True when the log runs and any bit of mask is set in LOG_BITMASK.
    virtual bool should_log(uint32_t mask)
    {
        (void)mask;
        return false;
    }
    // Writes one whole record (header included).
    virtual void write_block(const void *record, uint16_t size)
    {
        (void)record;
        (void)size;
    }
    // Writes an EV record with this event id.
    virtual void write_event(uint8_t event_id) { (void)event_id; }
    // Writes a text (MSG) record.
    virtual void write_message(const char *text) { (void)text; }
    // Writes a self-described streaming record (the back ends may thin it
    // out by rate): name, labels, units, mults and fmt are constant texts,
    // the values follow fmt with the usual argument promotions (floats as
    // double). The name is the record's identity, matched by pointer.
    virtual void write_streaming_v(const char *name, const char *labels, const char *units,
                                   const char *mults, const char *fmt, va_list ap)
    {
        (void)name;
        (void)labels;
        (void)units;
        (void)mults;
        (void)fmt;
        (void)ap;
    }
    void write_streaming(const char *name, const char *labels, const char *units, const char *mults,
                         const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        write_streaming_v(name, labels, units, mults, fmt, ap);
        va_end(ap);
    }
    // The body-to-NED rotation and the body gyro rates (rad/s); false
    // while the estimator has none.
    virtual bool attitude(Matrix3<float> &body_to_ned, Vector3<float> &gyro_rad_s)
    {
        (void)body_to_ned;
        (void)gyro_rad_s;
        return false;
    }
    // The primary receiver's fix status (0..6) and satellite count, for
    // the notification flags; every update.
    virtual void set_gps_notify(uint8_t fix_status, uint8_t num_sats)
    {
        (void)fix_status;
        (void)num_sats;
    }

    // Whether the vehicle is armed (no configuration is saved then).
    virtual bool armed() { return false; }
    // A line for the board's console.
    virtual void console_print(const char *text) { (void)text; }
    // A new semaphore of the board (owned by the caller), or null. Init.
    virtual HK_HAL::Semaphore *new_semaphore() { return nullptr; }

protected:
    ~HK_GPSNeighbours() = default;
};
