#pragma once
// TrakonCamera: the camera trigger hosted by the vehicle (group CAM, the
// 50 Hz update task, CAM and TRIG under LOG_BITMASK bit 12). It answers
// the camera's needs from the vehicle: the output functions and the
// camera relays, the estimate's position and attitude, the primary GPS,
// the armed state and the log. CAMERA_FEEDBACK waits in the camera for
// the link's sender (HK_Camera::send_feedback).
//
// Calling context: construction with the vehicle; init() from the
// start-up after the parameters load; the rest on the main thread.
#include "io/camera/HK_Camera.hpp"
#include "io/camera/HK_CameraServices.hpp"

class Trakon;

class TrakonCamera : public HK_CameraServices {
public:
    // LOG_BITMASK bit of CAM and TRIG.
    static constexpr uint32_t MASK_LOG_CAMERA = 1U << 12;

    explicit TrakonCamera(Trakon &vehicle) : _v(vehicle) {}

    void set_output_pwm(uint16_t function, uint16_t pulse_us) override;
    void set_camera_relays(bool on) override;
    bool output_function_assigned(uint16_t function) override;
    bool location(Location &loc) override;
    bool relative_alt_cm(int32_t &alt_cm) override;
    void attitude_cd(int16_t &roll_cd, int16_t &pitch_cd, uint16_t &yaw_cd) override;
    bool gps_3d_fix() override;
    int32_t gps_alt_cm() override;
    void gps_time(uint32_t &week_ms, uint16_t &week) override;
    uint64_t gps_epoch_us() override;
    bool armed() override;
    bool should_log(uint32_t mask) override;
    void write_critical_block(const void *record, uint16_t size) override;
    // CAMERA_FEEDBACK queued on every link.
    void feedback_ready() override;

    HK_Camera camera{*this, MASK_LOG_CAMERA};

private:
    Trakon &_v;
};
