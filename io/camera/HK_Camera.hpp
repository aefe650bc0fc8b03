#pragma once
// HK_Camera: the camera trigger's front end (group CAM). Up to two still
// cameras, each triggered by a servo output pulse or by the camera relays
// (HK_Camera_Servo, HK_Camera_Relay), on command (mission items, MAVLink
// commands and DIGICAM_CONTROL, an RC switch), as a timed series, or each
// time the vehicle has moved TRIGG_DIST metres. Each picture is logged
// (CAM, TRIG) and its CAMERA_FEEDBACK kept for the links.
//
// One instance (HK::camera()), built with the vehicle; init() at start-up
// creates the back ends TYPE asks for; update() is the vehicle's 50 Hz
// task. Every operation takes the camera's lock (made by init()), so the
// links' thread and the main thread may both call in; before init() the
// operations answer as for no camera.
#include "io/camera/HK_CameraServices.hpp"
#include "io/camera/HK_Camera_Backend.hpp"
#include "io/camera/HK_Camera_Params.hpp"
#include "hal/Semaphore.hpp"
#include "mavlink/HK_MAVLinkMessages.hpp"

#include <cstdint>

class HK_Camera {
public:
    static constexpr uint8_t MAX_INSTANCES = 2;

    // MAV_RESULT values handle_command returns.
    enum Result : uint8_t { ACCEPTED = 0, DENIED = 2, UNSUPPORTED = 3, FAILED = 4 };

    struct Params {
        HK_Int16 max_roll; // CAM_MAX_ROLL, degrees for distance triggering, 0 none
        HK_Int8 auto_only; // CAM_AUTO_ONLY, distance triggering only in Auto
    };
    static const HK_Param::GroupInfo var_info[];

    // services borrowed for the camera's lifetime; log_mask is the
    // LOG_BITMASK bit of its records. Applies the defaults, registers the
    // singleton; touches no hardware.
    HK_Camera(HK_CameraServices &services, uint32_t log_mask);
    ~HK_Camera();
    HK_Camera(const HK_Camera &) = delete;
    HK_Camera &operator=(const HK_Camera &) = delete;
    static HK_Camera *get_singleton() { return _singleton; }

    // Start-up, main thread, after the parameters load: the older
    // settings' conversion (below), then a servo back end for TYPE 1 and a
    // relay back end for TYPE 2 in each slot.
    void init();
    // 50 Hz task.
    void update();

    // The vehicle tells whether it is in Auto (distance triggering with
    // CAM_AUTO_ONLY).
    void set_is_auto_mode(bool enable) { _is_in_auto_mode = enable; }

    // One picture on every camera (true when any took one) or on camera
    // index (0 or 1; false for another index or an empty slot).
    bool take_picture();
    bool take_picture(uint8_t index);
    // A series every interval_ms, count pictures (negative: no end), on
    // every camera or on one. False for an interval of 0 or no camera.
    bool take_multiple_pictures(uint32_t interval_ms, int16_t count);
    bool take_multiple_pictures(uint8_t index, uint32_t interval_ms, int16_t count);
    void stop_capture();
    bool stop_capture(uint8_t index);
    // The primary camera's video; false for these cameras.
    bool record_video(bool start);
    // DIGICAM_CONFIGURE and DIGICAM_CONTROL fields on the primary camera.
    void configure(float shooting_mode, float shutter_speed, float aperture, float iso,
                   int32_t exposure_type, int32_t command_id, float engine_cutoff_time);
    void control(float session, float zoom_pos, float zoom_step, float focus_lock,
                 int32_t shooting_command, int32_t command_id);
    // The primary's TRIGG_DIST for this run (not saved).
    void set_trigger_distance(float distance_m);

    // A camera command by MAV_CMD id and its seven parameters; see the
    // Result codes. A series needs a finite, non-negative interval and a
    // camera number of 0 (all) to 2; anything else fails or is refused.
    Result handle_command(uint16_t command, float p1, float p2, float p3, float p4, float p5,
                          float p6, float p7);
    // DIGICAM_CONTROL (155) becomes control() with its fields; other
    // messages are not for these cameras.
    void handle_message(const mavlink_message_t &msg);

    // Hands each camera's last CAMERA_FEEDBACK to send for channel chan;
    // returns how many were sent.
    using FeedbackSender = void (*)(void *ctx, uint8_t chan, const mavlink_camera_feedback_t &fb);
    uint8_t send_feedback(uint8_t chan, FeedbackSender send, void *ctx);

    // Each camera's CAMERA_INFORMATION, CAMERA_SETTINGS or
    // CAMERA_CAPTURE_STATUS of now, handed to send for channel chan (the
    // link checks its room first); returns how many were sent (0 without
    // a camera).
    using InformationSender = void (*)(void *ctx, uint8_t chan,
                                       const mavlink_camera_information_t &m);
    using SettingsSender = void (*)(void *ctx, uint8_t chan, const mavlink_camera_settings_t &m);
    using CaptureStatusSender = void (*)(void *ctx, uint8_t chan,
                                         const mavlink_camera_capture_status_t &m);
    uint8_t send_camera_information(uint8_t chan, InformationSender send, void *ctx);
    uint8_t send_camera_settings(uint8_t chan, SettingsSender send, void *ctx);
    uint8_t send_camera_capture_status(uint8_t chan, CaptureStatusSender send, void *ctx);

    // 0 when a camera of TYPE 2 needs relay 0 (the relays' conversion).
    bool get_legacy_relay_index(int8_t &index) const;

    HK_Camera_Backend *backend(uint8_t index) const
    {
        return index < MAX_INSTANCES ? _backends[index] : nullptr;
    }
    Params &params() { return _params; }
    HK_Camera_Params &camera_params(uint8_t index) { return _cam_params[index % MAX_INSTANCES]; }

    // The older single-camera settings, elements of the CAM group itself
    // (MAX_ROLL 7 and AUTO_ONLY 10 kept their places): 0 trigger type
    // (int8: 0 servo, 1 relay, 2 and 3 other kinds), 1 duration (int8,
    // tenths of a second), 2 and 3 servo on and off (int16, µs), 4 trigger
    // distance (float, m), 5 relay on (int8), 6 minimum interval (int16,
    // ms), 8 feedback pin and 9 its polarity (int8).
    enum OldElement : uint8_t {
        OLD_TRIGG_TYPE = 0,
        OLD_DURATION = 1,
        OLD_SERVO_ON = 2,
        OLD_SERVO_OFF = 3,
        OLD_TRIGG_DIST = 4,
        OLD_RELAY_ON = 5,
        OLD_MIN_INTERVAL = 6,
        OLD_FEEDBACK_PIN = 8,
        OLD_FEEDBACK_POL = 9,
    };
    // Output function of the servo trigger.
    static constexpr uint16_t FUNCTION_CAMERA_TRIGGER = 10;

private:
    // Carries the older settings over to camera 1, once: only when
    // CAM1_TYPE was never stored and some older setting is. The old type
    // 0 becomes TYPE 1 when an output carries function 10 (else 0), types
    // 1-3 become 2-4; a positive duration and minimum interval become
    // seconds; the six other settings are copied. Each converted value is
    // saved, CAM1_TYPE always, so a second start converts nothing.
    void convert_params();
    // Series interval in ms from seconds; false for a negative or
    // non-finite value.
    static bool interval_ms_from_s(float seconds, uint32_t &ms);
    HK_Camera_Backend *primary() const { return _primary; }
    void apply_distance_rules();

    static HK_Camera *_singleton;

    HK_CameraServices &_services;
    uint32_t _log_mask;
    Params _params;
    HK_Camera_Params _cam_params[MAX_INSTANCES];
    HK_Camera_Backend *_backends[MAX_INSTANCES] = {};

    // Each camera's message M of now, filled by the back end's fill and
    // handed to send for chan (under the semaphore); how many were sent.
    template <typename M>
    uint8_t send_each(uint8_t chan, void (*send)(void *, uint8_t, const M &), void *ctx,
                      void (HK_Camera_Backend::*fill)(uint32_t, M &) const);
    HK_Camera_Backend *_primary = nullptr;
    HK_HAL::Semaphore *_sem = nullptr;
    bool _is_in_auto_mode = false;
};

namespace HK {
HK_Camera *camera();
}
