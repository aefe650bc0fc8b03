#pragma once
// HK_Camera_Backend: one camera of the trigger (slot 0 or 1). It keeps the
// picture count and time, a pending trigger waiting for the minimum
// interval, a timed series of pictures, distance triggering, and the
// hot-shoe feedback (an edge interrupt on the feedback pin, or 1 kHz
// polling where the board refuses the interrupt). Each picture is stamped
// with the position and attitude of its moment and logged: a TRIG record
// at the trigger and a CAM record at the feedback with a feedback pin,
// else a CAM record at once.
//
// The subclasses (HK_Camera_Servo, HK_Camera_Relay) drive the output.
// Main thread (the 50 Hz update and the front end's calls, under its
// lock), except the feedback handlers (interrupt or timer thread), which
// only store a time and a count.
#include "io/camera/HK_CameraServices.hpp"
#include "io/camera/HK_Camera_Params.hpp"
#include "mavlink/HK_MAVLinkMessages.hpp"

#include <cstdint>

class HK_Camera_Backend {
public:
    // Log record ids of the vehicle's table: CAM and TRIG.
    static constexpr uint8_t LOG_CAMERA_MSG = 80;
    static constexpr uint8_t LOG_TRIGGER_MSG = 81;
    // "QBHIHLLeeeccC" with its 3-byte header.
    static constexpr uint8_t LOG_CAMERA_LEN = 46;
    static constexpr uint8_t TICKS_PER_SECOND = 50;

    // params and services borrowed; both outlive the back end.
    HK_Camera_Backend(HK_Camera_Params &params, HK_CameraServices &services, uint8_t instance,
                      uint32_t log_mask);
    virtual ~HK_Camera_Backend() = default;
    HK_Camera_Backend(const HK_Camera_Backend &) = delete;
    HK_Camera_Backend &operator=(const HK_Camera_Backend &) = delete;

    // 50 Hz: the common update (video by the armed state, the pending
    // trigger, the feedback, the series, the distance trigger).
    virtual void update();
    // A picture now, unless the last one is less than INTRVAL_MIN ago (then
    // it stays pending and is retried each update; false) or the output is
    // still busy with the last (false).
    bool take_picture();
    // Pictures every interval_ms, count of them (negative: no end). False
    // for an interval of 0.
    bool take_multiple_pictures(uint32_t interval_ms, int16_t count);
    void stop_capture();
    // Video, zoom, focus and tracking: the servo and relay cameras have
    // none.
    virtual bool record_video(bool start)
    {
        (void)start;
        return false;
    }
    // DIGICAM_CONFIGURE's fields; nothing by default.
    virtual void configure(float shooting_mode, float shutter_speed, float aperture, float iso,
                           int32_t exposure_type, int32_t command_id, float engine_cutoff_time)
    {
        (void)shooting_mode;
        (void)shutter_speed;
        (void)aperture;
        (void)iso;
        (void)exposure_type;
        (void)command_id;
        (void)engine_cutoff_time;
    }
    // DIGICAM_CONTROL's fields: shooting_command 1 takes a picture.
    void control(float session, float zoom_pos, float zoom_step, float focus_lock,
                 int32_t shooting_command, int32_t command_id);

    // The last picture's CAMERA_FEEDBACK (false before the first).
    bool feedback(mavlink_camera_feedback_t &out) const;

    // CAMERA_CAP_FLAGS_CAPTURE_IMAGE: all these cameras can do.
    static constexpr uint32_t CAP_FLAGS_CAPTURE_IMAGE = 2;
    // CAMERA_CAPTURE_STATUS image_status: idle, or a series running.
    static constexpr uint8_t IMAGE_STATUS_IDLE = 0;
    static constexpr uint8_t IMAGE_STATUS_INTERVAL_IDLE = 2;
    // The camera as CAMERA_INFORMATION at time_boot_ms: image capture
    // only; no vendor, model, firmware, lens or resolution (0) and no
    // focal length or sensor size (not-a-number).
    void camera_information(uint32_t time_boot_ms, mavlink_camera_information_t &out) const;
    // CAMERA_SETTINGS: image mode (0); zoom and focus levels unknown
    // (not-a-number): these cameras have neither.
    void camera_settings(uint32_t time_boot_ms, mavlink_camera_settings_t &out) const;
    // CAMERA_CAPTURE_STATUS: image status 2 while a series has pictures
    // left to take (a count or no end), else 0; the series' interval in
    // s (0 without one); the pictures taken; the capacity unknown
    // (not-a-number); no video.
    void capture_status(uint32_t time_boot_ms, mavlink_camera_capture_status_t &out) const;

    // The front end's rules for distance triggering: only in Auto (and
    // whether the vehicle is), and the largest roll in degrees (0 none).
    void set_distance_rules(bool auto_mode_only, bool auto_mode, int16_t max_roll_deg);

    uint8_t instance() const { return _instance; }
    uint16_t image_index() const { return _image_index; }
    uint32_t feedback_count() const { return _feedback_trigger_count; }
    HK_Camera_Params &params() { return _params; }

    // Fills a CAM/TRIG record (LOG_CAMERA_LEN bytes) for msg_type at
    // time_us; exposed so tests can read back what a picture logs.
    void pack_record(uint8_t msg_type, uint64_t time_us, uint8_t *buf) const;

    // The feedback pin's edge (interrupt context): stores the time (the low
    // 32 bits of HK_HAL::micros64(), as the pin interrupt gives it), counts.
    void feedback_pin_isr(uint8_t pin, bool level, uint32_t timestamp_us);
    // 1 kHz polling of the feedback pin where the board gives no interrupt.
    void feedback_pin_timer();

protected:
    // Drives the output for one picture; false while busy.
    virtual bool trigger_pic() = 0;
    // The ticks (20 ms) DURATION lasts, 0..65535.
    uint16_t duration_ticks() const;

    HK_Camera_Params &_params;
    HK_CameraServices &_services;

private:
    void setup_feedback_callback();
    void prep_mavlink_msg(uint64_t time_us);
    void write_log(uint8_t msg_type, uint64_t time_us);

    uint8_t _instance;
    uint32_t _log_mask;
    uint16_t _image_index = 0;
    uint32_t _last_picture_time_ms = 0;
    bool _have_picture = false;
    bool _trigger_pending = false;
    uint32_t _interval_ms = 0;
    int16_t _remaining = 0;
    Location _last_location;
    bool _feedback_set_up = false;
    bool _feedback_polling = false;
    bool _last_pin_state = false;
    volatile uint32_t _feedback_trigger_time_us = 0;
    volatile uint32_t _feedback_trigger_count = 0;
    uint32_t _feedback_reported_count = 0;
    bool _last_armed = false;
    bool _have_feedback = false;
    bool _auto_mode_only = false;
    bool _auto_mode = false;
    int16_t _max_roll_deg = 0;
    mavlink_camera_feedback_t _feedback{};
};
