#pragma once
// HK_GPS_Backend: the base of every GPS driver. A driver is bound to one
// of the front end's state records and, for serial receivers, to one
// serial port. The base supplies the default answers of the driver
// interface and the logic the drivers share: time-of-week tracking (turns
// the receiver's time stamps into jitter-free local fix times and learns
// the receiver's message interval), the moving-baseline yaw check,
// ground speed and course from a velocity, and the detection text.
//
// Context: main thread, inside HK_GPS::update. The port is borrowed from
// the HAL and outlives the driver.

#include "core/mainloop/JitterCorrection.hpp"
#include "sensors/gps/HK_GPS.hpp"

#include <cstdint>

class HK_GPS_Backend {
public:
    // Stores the references; clears the state's accuracy flags.
    HK_GPS_Backend(HK_GPS &gps, HK_GPS::GPS_State &state, HK_HAL::UARTDriver *port);
    virtual ~HK_GPS_Backend() = default;

    // Parses waiting input into the state record; true when a new fix
    // was completed.
    virtual bool read() = 0;
    virtual HK_GPS::GPS_FixStatus highest_supported_status() { return HK_GPS::GPS_OK_FIX_3D; }
    virtual bool is_configured() { return true; }
    // Writes correction bytes when the port's free space is greater than
    // len; drops them otherwise.
    virtual void inject_data(const uint8_t *data, uint16_t len);
    virtual bool supports_mavlink_gps_rtk_message() const { return false; }
    virtual void handle_msg(const mavlink_message_t &msg) { (void)msg; }
    virtual void broadcast_configuration_failure_reason() const {}
    // Lag of the fixes in s; false while unknown.
    virtual bool get_lag(float &lag_s) const
    {
        lag_s = 0.2f;
        return true;
    }
    virtual bool is_healthy() const { return true; }
    virtual bool logging_healthy() const { return true; }
    virtual const char *name() const = 0;
    // Writes the detection text into the log.
    virtual void Write_HK_Logger_Log_Startup_messages() const;
    virtual bool prepare_for_arming() { return true; }
    // A complete RTCM3 frame waiting to go to the partner receiver.
    virtual bool get_RTCMV3(const uint8_t *&bytes, uint16_t &len)
    {
        (void)bytes;
        (void)len;
        return false;
    }
    virtual void clear_RTCMV3() {}
    virtual bool get_error_codes(uint32_t &error_codes) const
    {
        (void)error_codes;
        return false;
    }
    virtual void set_pps_desired_freq(uint8_t freq_hz) { (void)freq_hz; }

    // The receiver's time of week of the last fix, ms.
    uint32_t get_last_itow_ms() const;
    // Sends "GPS n: detected as ..." (severity 6).
    void broadcast_gps_type() const;
    // The detection text into buffer (always terminated).
    void _detection_message(char *buffer, uint8_t buflen) const;

    // Ground speed and course from the state's velocity.
    static void velocity_to_speed_course(HK_GPS::GPS_State &s);

    // The message interval learned from the time stamps, ms (0 unknown).
    uint32_t learned_interval_ms() const { return _rate_ms; }

protected:
    HK_HAL::UARTDriver *port;
    HK_GPS &gps;
    HK_GPS::GPS_State &state;

    // Every message carrying the receiver's time of week: itow in ms and
    // the message's length in bytes.
    void check_new_itow(uint32_t itow, uint32_t msg_length);
    // Stores the altitude; with GPS_DRV_OPTIONS bit 4 and an undulation,
    // the height above the ellipsoid instead.
    void set_alt_amsl_cm(HK_GPS::GPS_State &s, int32_t alt_amsl_cm);
    // The moving-baseline yaw check on the receiver's heading (degrees),
    // horizontal distance and down distance (m); returns have_gps_yaw.
    bool calculate_moving_base_yaw(float reported_heading_deg, float reported_distance_m,
                                   float reported_d_m);
    bool calculate_moving_base_yaw(HK_GPS::GPS_State &s, float reported_heading_deg,
                                   float reported_distance_m, float reported_d_m);
    bool should_log() const;
    // A driver whose receiver times its own fixes (no time-of-week
    // tracking here) reports the last fix's time of week, ms.
    void set_last_itow_ms(uint32_t itow_ms)
    {
        _last_itow_ms = itow_ms;
        _have_itow = true;
    }

private:
    JitterCorrection jitter_correction{500, 100};
    uint32_t _last_itow_ms = 0;
    bool _have_itow = false;
    uint64_t _pseudo_itow_us = 0;
    uint32_t _itow_offset_ms = 0;
    uint32_t _last_ms = 0;
    uint32_t _rate_ms = 0;
    uint32_t _last_rate_ms = 0;
    uint16_t _rate_counter = 0;
};
