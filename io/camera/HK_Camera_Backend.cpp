/*
 * Holds what both kinds of camera share: when to fire, what to remember about a picture and how to
 * report it. Requests and the periodic update() meet in take_picture(), which enforces the minimum
 * interval, calls trigger_pic() for the actual trigger and then stamps the picture. Without a
 * feedback pin the report is made at once. With one, an interrupt or a polling timer only notes
 * the edge, and the next update() builds the report from it. The last picture's time and position
 * are shared by the series and the distance trigger.
 */
#include "io/camera/HK_Camera_Backend.hpp"

#include "hal/GPIO.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Scheduler.hpp"
#include "hal/StatusTextSink.hpp"

#include <cmath>
#include <cstring>

namespace {

constexpr uint8_t HEAD_BYTE1 = 0xA3;
constexpr uint8_t HEAD_BYTE2 = 0x95;

// Copies bytes instead of storing through a cast pointer, because the fields are packed and may be
// unaligned. There is no bounds check, so the buffer must be large enough for the whole record.
template <typename T> void put(uint8_t *&p, T v)
{
    memcpy(p, &v, sizeof(v));
    p += sizeof(v);
}

} // namespace

HK_Camera_Backend::HK_Camera_Backend(HK_Camera_Params &params, HK_CameraServices &services,
                                     uint8_t instance, uint32_t log_mask)
    : _params(params), _services(services), _instance(instance), _log_mask(log_mask)
{
    // Latitude and longitude both zero mark that no reference position exists yet; update() tests
    // for this pair.
    _last_location.lat = 0;
    _last_location.lng = 0;
}

// Fractions of a tick are cut off. The negated test sends NaN to 0 along with negative values, and
// the upper limit keeps the cast within 16 bits.
uint16_t HK_Camera_Backend::duration_ticks() const
{
    const float ticks = _params.duration.get() * float(TICKS_PER_SECOND);
    if (!(ticks > 0.0f)) {
        return 0;
    }
    return ticks >= 65535.0f ? 65535 : uint16_t(ticks);
}

// ---------------------------------------------------------------- pictures

bool HK_Camera_Backend::take_picture()
{
    // Before the trigger, so that the edge of this very picture is not missed.
    setup_feedback_callback();
    const uint32_t now = HK_HAL::millis();
    const float min_s = _params.interval_min.get();
    // With a minimum of 0.5 s and the last picture at 1000 ms, a request at 1300 ms is held back
    // and update() tries it again. The unsigned difference stays right when the millisecond clock
    // wraps, and _have_picture lets the first picture through at once.
    if (_have_picture && min_s > 0.0f && float(now - _last_picture_time_ms) < min_s * 1000.0f) {
        _trigger_pending = true;
        return false;
    }
    _trigger_pending = false;
    if (!trigger_pic()) {
        return false;
    }
    // Counted before the report and the log record are built, since both carry this picture's
    // number.
    _image_index++;
    _last_picture_time_ms = now;
    _have_picture = true;
    (void)_services.location(_last_location);
    if (_params.feedback_pin.get() > 0) {
        // The exposure comes later, with the hot-shoe edge.
        write_log(LOG_TRIGGER_MSG, HK_HAL::micros64());
    } else {
        // The message carries GPS time, the log record the board's own clock.
        prep_mavlink_msg(_services.gps_epoch_us());
        write_log(LOG_CAMERA_MSG, HK_HAL::micros64());
        _services.feedback_ready();
    }
    return true;
}

// The first picture is asked for at once and uses up one of a positive count: 3 leaves two for
// update(). A negative count is never reduced and runs until stop_capture().
bool HK_Camera_Backend::take_multiple_pictures(uint32_t interval_ms, int16_t count)
{
    if (interval_ms == 0) {
        return false;
    }
    _interval_ms = interval_ms;
    _remaining = count;
    (void)take_picture();
    if (_remaining > 0) {
        _remaining--;
    }
    return true;
}

void HK_Camera_Backend::stop_capture()
{
    _interval_ms = 0;
    _remaining = 0;
}

void HK_Camera_Backend::control(float session, float zoom_pos, float zoom_step, float focus_lock,
                                int32_t shooting_command, int32_t command_id)
{
    (void)session;
    (void)zoom_pos;
    (void)zoom_step;
    (void)focus_lock;
    (void)command_id;
    if (shooting_command == 1) {
        (void)take_picture();
    }
}

// ---------------------------------------------------------------- update

void HK_Camera_Backend::update()
{
    if ((_params.options.get() & 1) != 0) {
        const bool armed = _services.armed();
        if (armed != _last_armed) {
            // Remembered before the attempt, so a failure is reported once per change of the armed
            // state and not on each update.
            _last_armed = armed;
            if (!record_video(armed)) {
                HK_HAL::StatusTextSink::send(4, "Camera: failed to %s recording",
                                             armed ? "start" : "stop");
            }
        }
    }
    if (_trigger_pending) {
        (void)take_picture();
    }

    const uint32_t count = _feedback_trigger_count;
    // Several edges between two updates give one report with the newest edge time; the running
    // total still shows in completed_captures.
    if (count != _feedback_reported_count) {
        _feedback_reported_count = count;
        // The edge's time is the low 32 bits of the 64-bit clock (as the
        // board's pin interrupt stamps it); widen it against now.
        const uint64_t now = HK_HAL::micros64();
        // The 32-bit subtraction survives a wrap of the low word. With now at 4294967312 and a
        // stamp of 4294967280, the low word of now is 16, the age comes out as 32 and the full
        // time as 4294967280. This holds for edges less than 2^32 µs old, about 71 minutes.
        const uint32_t age_us = uint32_t(now) - _feedback_trigger_time_us;
        const uint64_t time_us = uint64_t(age_us) <= now ? now - age_us : now;
        prep_mavlink_msg(time_us);
        _services.feedback_ready();
        write_log(LOG_CAMERA_MSG, time_us);
    }

    if (_remaining != 0) {
        // A picture that is refused does not use up the count. The return below keeps distance
        // triggering out while a series runs.
        if (HK_HAL::millis() - _last_picture_time_ms > _interval_ms && take_picture() &&
            _remaining > 0) {
            _remaining--;
        }
        return;
    }

    const float dist = _params.trigg_dist.get();
    // Dropping the reference while the trigger is off means that switching it on later starts
    // measuring from the vehicle's position then, not from an old picture.
    if (!(dist > 0.0f)) {
        _last_location.lat = 0;
        _last_location.lng = 0;
        return;
    }
    if (!_services.gps_3d_fix()) {
        return;
    }
    if (_auto_mode_only && !_auto_mode) {
        return;
    }
    int16_t roll_cd = 0, pitch_cd = 0;
    uint16_t yaw_cd = 0;
    _services.attitude_cd(roll_cd, pitch_cd, yaw_cd);
    // Whole degrees are compared, so with a limit of 45 a roll of 45.90 still passes and 46.00
    // does not. A limit of 0 switches the check off.
    if (_max_roll_deg > 0 && std::abs(roll_cd / 100) > _max_roll_deg) {
        return;
    }
    Location here;
    if (!_services.location(here)) {
        return;
    }
    // The first usable position only becomes the reference, without a picture. After that
    // take_picture() moves it, whatever caused the picture.
    if (_last_location.lat == 0 && _last_location.lng == 0) {
        _last_location = here;
        return;
    }
    if (_last_location.lat == here.lat && _last_location.lng == here.lng) {
        return;
    }
    if (here.get_distance(_last_location) < dist) {
        return;
    }
    (void)take_picture();
}

void HK_Camera_Backend::set_distance_rules(bool auto_mode_only, bool auto_mode,
                                           int16_t max_roll_deg)
{
    _auto_mode_only = auto_mode_only;
    _auto_mode = auto_mode;
    _max_roll_deg = max_roll_deg;
}

// ---------------------------------------------------------------- feedback

void HK_Camera_Backend::feedback_pin_isr(uint8_t pin, bool level, uint32_t timestamp_us)
{
    (void)pin;
    (void)level;
    // The time is stored before the count changes, because update() takes a new count as the sign
    // that a time is waiting.
    _feedback_trigger_time_us = timestamp_us;
    _feedback_trigger_count = _feedback_trigger_count + 1;
}

// Stands in for the interrupt when the pin could not be attached. It compares the level with the
// previous call, so a pulse that falls between two calls goes unseen, and only the change to the
// active level counts.
void HK_Camera_Backend::feedback_pin_timer()
{
    const int8_t pin = _params.feedback_pin.get();
    if (hal.gpio == nullptr || pin <= 0) {
        return;
    }
    const bool state = hal.gpio->read(uint8_t(pin)) != 0;
    const bool active = _params.feedback_polarity.get() != 0;
    if (state != _last_pin_state) {
        _last_pin_state = state;
        if (state == active) {
            feedback_pin_isr(uint8_t(pin), state, uint32_t(HK_HAL::micros64()));
        }
    }
}

// Called with each picture and does its work once, so a pin configured after start-up is still
// picked up. If neither interrupt nor timer is available it stays unset and the next picture tries
// again.
void HK_Camera_Backend::setup_feedback_callback()
{
    const int8_t pin = _params.feedback_pin.get();
    if (_feedback_set_up || pin <= 0 || hal.gpio == nullptr) {
        return;
    }
    const bool active_high = _params.feedback_polarity.get() != 0;
    hal.gpio->pinMode(uint8_t(pin), 0);
    hal.gpio->write(uint8_t(pin), active_high ? 0 : 1);
    // Starts at the idle level, so that polling counts the first active level it sees as an edge.
    _last_pin_state = !active_high;
    if (hal.gpio->attach_interrupt(uint8_t(pin),
                                   FUNCTOR_BIND_MEMBER(&HK_Camera_Backend::feedback_pin_isr, void,
                                                       uint8_t, bool, uint32_t),
                                   active_high ? HK_HAL::GPIO::INTERRUPT_RISING
                                               : HK_HAL::GPIO::INTERRUPT_FALLING)) {
        _feedback_set_up = true;
        return;
    }
    if (hal.scheduler != nullptr && !_feedback_polling) {
        hal.scheduler->register_timer_process(
            FUNCTOR_BIND_MEMBER(&HK_Camera_Backend::feedback_pin_timer, void));
        _feedback_polling = true;
        _feedback_set_up = true;
    }
}

// ---------------------------------------------------------------- records

void HK_Camera_Backend::prep_mavlink_msg(uint64_t time_us)
{
    Location loc;
    (void)_services.location(loc);
    int32_t rel_cm = 0;
    (void)_services.relative_alt_cm(rel_cm);
    int16_t roll_cd = 0, pitch_cd = 0;
    uint16_t yaw_cd = 0;
    _services.attitude_cd(roll_cd, pitch_cd, yaw_cd);
    _feedback = mavlink_camera_feedback_t{};
    _feedback.time_usec = time_us;
    _feedback.lat = loc.lat;
    _feedback.lng = loc.lng;
    _feedback.alt_msl = float(loc.alt) * 0.01f;
    _feedback.alt_rel = float(rel_cm) * 0.01f;
    _feedback.roll = float(roll_cd) * 0.01f;
    _feedback.pitch = float(pitch_cd) * 0.01f;
    _feedback.yaw = float(yaw_cd) * 0.01f;
    _feedback.img_idx = _image_index;
    _feedback.cam_idx = _instance;
    _feedback.completed_captures = uint16_t(_feedback_trigger_count);
    _have_feedback = true;
}

bool HK_Camera_Backend::feedback(mavlink_camera_feedback_t &out) const
{
    if (!_have_feedback) {
        return false;
    }
    out = _feedback;
    return true;
}

void HK_Camera_Backend::camera_information(uint32_t time_boot_ms,
                                           mavlink_camera_information_t &out) const
{
    out = mavlink_camera_information_t{};
    out.time_boot_ms = time_boot_ms;
    // NaN tells the receiver that the value is not known, where the zero from the clearing above
    // would pass for a real one.
    out.focal_length = NAN;
    out.sensor_size_h = NAN;
    out.sensor_size_v = NAN;
    out.flags = CAP_FLAGS_CAPTURE_IMAGE;
}

void HK_Camera_Backend::camera_settings(uint32_t time_boot_ms, mavlink_camera_settings_t &out) const
{
    out = mavlink_camera_settings_t{};
    out.time_boot_ms = time_boot_ms;
    out.mode_id = 0; // CAMERA_MODE_IMAGE
    out.zoomLevel = NAN;
    out.focusLevel = NAN;
}

void HK_Camera_Backend::capture_status(uint32_t time_boot_ms,
                                       mavlink_camera_capture_status_t &out) const
{
    out = mavlink_camera_capture_status_t{};
    out.time_boot_ms = time_boot_ms;
    // Reports the series as waiting between pictures for as long as some are left or it has no
    // end. The interval goes out in seconds, so 1500 ms reads 1.5.
    const bool series = _remaining != 0;
    out.image_status = series ? IMAGE_STATUS_INTERVAL_IDLE : IMAGE_STATUS_IDLE;
    out.image_interval = series ? float(_interval_ms) * 0.001f : 0.0f;
    out.available_capacity = NAN;
    out.image_count = _image_index;
}

// The order and width of the fields are the record's layout in the log, so a change here must go
// together with LOG_CAMERA_LEN, which sizes the buffer in write_log().
void HK_Camera_Backend::pack_record(uint8_t msg_type, uint64_t time_us, uint8_t *buf) const
{
    Location loc;
    (void)_services.location(loc);
    int32_t rel_cm = 0;
    (void)_services.relative_alt_cm(rel_cm);
    int16_t roll_cd = 0, pitch_cd = 0;
    uint16_t yaw_cd = 0;
    _services.attitude_cd(roll_cd, pitch_cd, yaw_cd);
    uint32_t week_ms = 0;
    uint16_t week = 0;
    _services.gps_time(week_ms, week);
    const bool fix = _services.gps_3d_fix();
    uint8_t *p = buf;
    put(p, HEAD_BYTE1);
    put(p, HEAD_BYTE2);
    put(p, msg_type);
    put(p, time_us);
    put(p, _instance);
    put(p, _image_index);
    put(p, week_ms);
    put(p, week);
    put(p, loc.lat);
    put(p, loc.lng);
    put(p, loc.alt);
    put(p, rel_cm);
    // Without a 3-D fix the GPS altitude is written as 0 instead of being asked for.
    put(p, fix ? _services.gps_alt_cm() : int32_t(0));
    put(p, roll_cd);
    put(p, pitch_cd);
    put(p, yaw_cd);
}

void HK_Camera_Backend::write_log(uint8_t msg_type, uint64_t time_us)
{
    // Checked first, so that nothing is gathered for a record that will not be written.
    if (!_services.should_log(_log_mask)) {
        return;
    }
    uint8_t buf[LOG_CAMERA_LEN];
    pack_record(msg_type, time_us, buf);
    _services.write_critical_block(buf, sizeof(buf));
}
