/*
 * Turns requests for pictures, series, video and distance triggering into calls on up to two back
 * ends, one per camera slot. init() comes first, once the parameters are loaded: it makes the
 * lock, carries older settings into camera 1, then builds the back ends, the first of which
 * becomes the primary. After that update() hands the distance rules down and runs the back ends,
 * while requests arrive through handle_command(), handle_message() or direct calls and reach the
 * same back ends under the same lock. Finished messages leave through the send functions, which
 * pass them to the caller's callback.
 */
#include "io/camera/HK_Camera.hpp"

#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Util.hpp"
#include "hal/WithSemaphore.hpp"
#include "io/camera/HK_Camera_Relay.hpp"
#include "io/camera/HK_Camera_Servo.hpp"

#include <cmath>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <new>

// Set at the end of the constructor and cleared by the destructor, so camera() gives null outside
// the object's lifetime and callers have to check for it.
HK_Camera *HK_Camera::_singleton = nullptr;

namespace HK {
HK_Camera *camera()
{
    return HK_Camera::get_singleton();
}
} // namespace HK

namespace {

// The camera's lock (_sem) exists once init() ran; before, WITH_SEMAPHORE
// holds nothing and the operations only find empty slots.

enum : uint16_t {
    CMD_DO_DIGICAM_CONFIGURE = 202,
    CMD_DO_DIGICAM_CONTROL = 203,
    CMD_DO_SET_CAM_TRIGG_DIST = 206,
    CMD_SET_CAMERA_ZOOM = 531,
    CMD_SET_CAMERA_FOCUS = 532,
    CMD_IMAGE_START_CAPTURE = 2000,
    CMD_IMAGE_STOP_CAPTURE = 2001,
    CMD_CAMERA_TRACK_POINT = 2004,
    CMD_CAMERA_TRACK_RECTANGLE = 2005,
    CMD_CAMERA_STOP_TRACKING = 2010,
    CMD_VIDEO_START_CAPTURE = 2500,
    CMD_VIDEO_STOP_CAPTURE = 2501,
};

constexpr uint32_t MSG_ID_DIGICAM_CONTROL = 155;

// A command's float field as an integer: NaN counts as 0, values beyond
// int32 as its limits (a plain cast of those is undefined).
int32_t to_int32(float v)
{
    // NaN is the one float value that does not equal itself.
    if (!(v == v)) {
        return 0;
    }
    // 2147483520 is the largest float below 2^31. The next one up, 2147483648, no longer fits an
    // int32, so the cast below must not see it.
    if (v >= 2147483520.0f) {
        return INT32_MAX;
    }
    if (v <= -2147483648.0f) {
        return INT32_MIN;
    }
    return int32_t(v);
}

} // namespace

// Element indices are part of each value's stored identity.
const HK_Param::GroupInfo HK_Camera_Params::var_info[] = {
    {"TYPE", offsetof(HK_Camera_Params, type), {0.0f}, HK_Param::FLAG_ENABLE, 1, HK_PARAM_INT8},
    {"DURATION", offsetof(HK_Camera_Params, duration), {0.1f}, 0, 2, HK_PARAM_FLOAT},
    {"SERVO_ON", offsetof(HK_Camera_Params, servo_on), {1300.0f}, 0, 3, HK_PARAM_INT16},
    {"SERVO_OFF", offsetof(HK_Camera_Params, servo_off), {1100.0f}, 0, 4, HK_PARAM_INT16},
    {"TRIGG_DIST", offsetof(HK_Camera_Params, trigg_dist), {0.0f}, 0, 5, HK_PARAM_FLOAT},
    {"RELAY_ON", offsetof(HK_Camera_Params, relay_on), {1.0f}, 0, 6, HK_PARAM_INT8},
    {"INTRVAL_MIN", offsetof(HK_Camera_Params, interval_min), {0.0f}, 0, 7, HK_PARAM_FLOAT},
    {"FEEDBAK_PIN", offsetof(HK_Camera_Params, feedback_pin), {-1.0f}, 0, 8, HK_PARAM_INT8},
    {"FEEDBAK_POL", offsetof(HK_Camera_Params, feedback_polarity), {1.0f}, 0, 9, HK_PARAM_INT8},
    {"OPTIONS", offsetof(HK_Camera_Params, options), {0.0f}, 0, 10, HK_PARAM_INT8},
    {"MNT_INST", offsetof(HK_Camera_Params, mount_instance), {0.0f}, 0, 11, HK_PARAM_INT8},
    {"HFOV", offsetof(HK_Camera_Params, hfov), {0.0f}, 0, 12, HK_PARAM_FLOAT},
    {"VFOV", offsetof(HK_Camera_Params, vfov), {0.0f}, 0, 13, HK_PARAM_FLOAT},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// Element indices are part of each value's stored identity.
const HK_Param::GroupInfo HK_Camera::var_info[] = {
    {"_MAX_ROLL", offsetof(HK_Camera, _params.max_roll), {0.0f}, 0, 7, HK_PARAM_INT16},
    {"_AUTO_ONLY", offsetof(HK_Camera, _params.auto_only), {0.0f}, 0, 10, HK_PARAM_INT8},
    {"1_",
     offsetof(HK_Camera, _cam_params),
     {HK_Camera_Params::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     11,
     HK_PARAM_GROUP},
    {"2_",
     offsetof(HK_Camera, _cam_params) + sizeof(HK_Camera_Params),
     {HK_Camera_Params::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     12,
     HK_PARAM_GROUP},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

HK_Camera::HK_Camera(HK_CameraServices &services, uint32_t log_mask)
    : _services(services), _log_mask(log_mask)
{
    // Defaults go in before any stored value is looked at, so a setting that was never stored
    // still has a defined value when init() reads it.
    HK_Param::setup_object_defaults(this, var_info);
    for (HK_Camera_Params &p : _cam_params) {
        HK_Param::setup_object_defaults(&p, HK_Camera_Params::var_info);
    }
    if (_singleton != nullptr) {
        HK_HAL::panic("HK_Camera must be singleton");
    }
    _singleton = this;
}

HK_Camera::~HK_Camera()
{
    // b is a reference to the slot, so the assignment empties the array entry itself and not a
    // copy.
    for (HK_Camera_Backend *&b : _backends) {
        delete b;
        b = nullptr;
    }
    delete _sem;
    _sem = nullptr;
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

namespace {

// The older setting at element of the camera group key into value (of
// type's size); false when none was stored.
bool old_setting(uint16_t key, uint8_t element, hk_var_type type, void *value)
{
    // The lookup writes through an HK_Param pointer, so the buffer is aligned for the widest type
    // read here, a float.
    alignas(4) uint8_t buf[12] = {};
    const HK_Param::ConversionInfo info{key, element, uint8_t(type), nullptr};
    if (!HK_Param::find_old_parameter(&info, reinterpret_cast<HK_Param *>(buf))) {
        return false;
    }
    // Only the type's own size is copied, so value must point to a variable of exactly that type:
    // two bytes for an INT16, four for a FLOAT.
    memcpy(value, buf, HK_Param::type_size(type));
    return true;
}

} // namespace

// Runs inside init() with the lock held and before the slots are examined, because the type it
// stores for camera 1 decides which back end that slot gets. Camera 2 has no older settings and is
// left alone.
void HK_Camera::convert_params()
{
    HK_Camera_Params &p = _cam_params[0];
    uint16_t key = 0;
    if (p.type.configured_in_storage() || !HK_Param::find_top_level_key_by_pointer(this, key)) {
        return; // converted before, set under this layout, or not registered
    }
    // Each value starts at zero and stays so when its setting was not stored. The have_ flags keep
    // a missing setting apart from a stored zero.
    int8_t old_type = 0, duration_ds = 0, relay_on = 0, pin = 0, polarity = 0;
    int16_t servo_on = 0, servo_off = 0, interval_ms = 0;
    float dist_m = 0.0f;
    const bool have_type = old_setting(key, OLD_TRIGG_TYPE, HK_PARAM_INT8, &old_type);
    const bool have_duration = old_setting(key, OLD_DURATION, HK_PARAM_INT8, &duration_ds);
    const bool have_interval = old_setting(key, OLD_MIN_INTERVAL, HK_PARAM_INT16, &interval_ms);
    const bool have_on = old_setting(key, OLD_SERVO_ON, HK_PARAM_INT16, &servo_on);
    const bool have_off = old_setting(key, OLD_SERVO_OFF, HK_PARAM_INT16, &servo_off);
    const bool have_dist = old_setting(key, OLD_TRIGG_DIST, HK_PARAM_FLOAT, &dist_m);
    const bool have_relay = old_setting(key, OLD_RELAY_ON, HK_PARAM_INT8, &relay_on);
    const bool have_pin = old_setting(key, OLD_FEEDBACK_PIN, HK_PARAM_INT8, &pin);
    const bool have_pol = old_setting(key, OLD_FEEDBACK_POL, HK_PARAM_INT8, &polarity);
    // One older setting is enough. A board that stored only a servo position used the default
    // trigger type, and still has to be converted.
    const bool upgraded = have_type || have_duration || have_interval || have_on || have_off ||
                          have_dist || have_relay || have_pin || have_pol;
    if (!upgraded) {
        return; // a fresh board: its settings come from the defaults
    }
    // Also reached when no old type was stored, since old_type is then 0. The old default meant a
    // servo even on boards without a camera, so the type becomes SERVO only if an output really
    // carries the trigger function.
    if (old_type == 0) {
        p.type.set(_services.output_function_assigned(FUNCTION_CAMERA_TRIGGER)
                       ? int8_t(HK_Camera_Params::SERVO)
                       : int8_t(HK_Camera_Params::NONE));
    } else if (old_type >= 1 && old_type <= 3) {
        // The new numbering keeps 0 for no camera, which moves the old kinds up by one: old 1, the
        // relay, becomes 2. An old value outside 0 to 3 leaves the type as it was.
        p.type.set(int8_t(old_type + 1));
    }
    // Saved whichever branch ran, because a stored type is what makes the check at the top return
    // on the next start.
    p.type.save(true);
    // Tenths of a second become seconds, so 15 is stored as 1.5. Zero or a negative value is
    // dropped and the new default stays.
    if (have_duration && duration_ds > 0) {
        p.duration.set_and_save(float(duration_ds) * 0.1f);
    }
    // Milliseconds become seconds, so 500 is stored as 0.5.
    if (have_interval && interval_ms > 0) {
        p.interval_min.set_and_save(float(interval_ms) * 0.001f);
    }
    // From here on the units did not change, so whatever was stored is copied as it is, zero
    // included.
    if (have_on) {
        p.servo_on.set_and_save(servo_on);
    }
    if (have_off) {
        p.servo_off.set_and_save(servo_off);
    }
    if (have_dist) {
        p.trigg_dist.set_and_save(dist_m);
    }
    if (have_relay) {
        p.relay_on.set_and_save(relay_on);
    }
    if (have_pin) {
        p.feedback_pin.set_and_save(pin);
    }
    if (have_pol) {
        p.feedback_polarity.set_and_save(polarity);
    }
}

// The lock is made before anything else so that the rest already runs under it. A repeated call
// keeps the lock and the existing back ends and only tries the empty slots again, so a changed
// type does not replace a back end that is already built.
void HK_Camera::init()
{
    if (_sem == nullptr && hal.util != nullptr) {
        _sem = hal.util->new_semaphore();
    }
    WITH_SEMAPHORE(_sem);
    convert_params();
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        if (_backends[i] != nullptr) {
            continue;
        }
        switch (_cam_params[i].type.get()) {
        case HK_Camera_Params::SERVO:
            // With nothrow a failed allocation leaves the slot null, which the rest of the class
            // treats as no camera.
            _backends[i] =
                new (std::nothrow) HK_Camera_Servo(_cam_params[i], _services, i, _log_mask);
            break;
        case HK_Camera_Params::RELAY:
            _backends[i] =
                new (std::nothrow) HK_Camera_Relay(_cam_params[i], _services, i, _log_mask);
            break;
        default:
            break;
        }
        // The first slot that holds a back end wins. With camera 1 set to no type and camera 2 to
        // a relay, camera 2 is the primary.
        if (_primary == nullptr) {
            _primary = _backends[i];
        }
    }
}

// Expects the caller to hold the lock. The back ends keep their own copy of these rules, so a
// change of mode or parameter reaches them at the next update().
void HK_Camera::apply_distance_rules()
{
    for (HK_Camera_Backend *b : _backends) {
        if (b != nullptr) {
            b->set_distance_rules(_params.auto_only.get() != 0, _is_in_auto_mode,
                                  _params.max_roll.get());
        }
    }
}

void HK_Camera::update()
{
    WITH_SEMAPHORE(_sem);
    // Before the back ends run, so that their distance check in this same pass uses the current
    // mode and roll limit.
    apply_distance_rules();
    for (HK_Camera_Backend *b : _backends) {
        if (b != nullptr) {
            b->update();
        }
    }
}

// The loop does not stop at the first success, so each camera gets its trigger. The result is true
// even if another camera refused.
bool HK_Camera::take_picture()
{
    WITH_SEMAPHORE(_sem);
    bool any = false;
    for (HK_Camera_Backend *b : _backends) {
        if (b != nullptr && b->take_picture()) {
            any = true;
        }
    }
    return any;
}

bool HK_Camera::take_picture(uint8_t index)
{
    WITH_SEMAPHORE(_sem);
    // backend() gives null for an index out of range as well as for an empty slot, so one check
    // covers both.
    HK_Camera_Backend *b = backend(index);
    return b != nullptr && b->take_picture();
}

bool HK_Camera::take_multiple_pictures(uint32_t interval_ms, int16_t count)
{
    WITH_SEMAPHORE(_sem);
    bool any = false;
    for (HK_Camera_Backend *b : _backends) {
        if (b != nullptr && b->take_multiple_pictures(interval_ms, count)) {
            any = true;
        }
    }
    return any;
}

bool HK_Camera::take_multiple_pictures(uint8_t index, uint32_t interval_ms, int16_t count)
{
    WITH_SEMAPHORE(_sem);
    HK_Camera_Backend *b = backend(index);
    return b != nullptr && b->take_multiple_pictures(interval_ms, count);
}

void HK_Camera::stop_capture()
{
    WITH_SEMAPHORE(_sem);
    for (HK_Camera_Backend *b : _backends) {
        if (b != nullptr) {
            b->stop_capture();
        }
    }
}

// True means that the camera exists, not that a series was running. handle_command() relies on
// this to tell a bad camera number from a good one.
bool HK_Camera::stop_capture(uint8_t index)
{
    WITH_SEMAPHORE(_sem);
    HK_Camera_Backend *b = backend(index);
    if (b == nullptr) {
        return false;
    }
    b->stop_capture();
    return true;
}

bool HK_Camera::record_video(bool start)
{
    WITH_SEMAPHORE(_sem);
    return primary() != nullptr && primary()->record_video(start);
}

void HK_Camera::configure(float shooting_mode, float shutter_speed, float aperture, float iso,
                          int32_t exposure_type, int32_t command_id, float engine_cutoff_time)
{
    WITH_SEMAPHORE(_sem);
    if (primary() != nullptr) {
        primary()->configure(shooting_mode, shutter_speed, aperture, iso, exposure_type, command_id,
                             engine_cutoff_time);
    }
}

void HK_Camera::control(float session, float zoom_pos, float zoom_step, float focus_lock,
                        int32_t shooting_command, int32_t command_id)
{
    WITH_SEMAPHORE(_sem);
    if (primary() != nullptr) {
        primary()->control(session, zoom_pos, zoom_step, focus_lock, shooting_command, command_id);
    }
}

// Zero, a negative value or NaN switches distance triggering off, since the back end's update()
// only goes on when the distance is greater than zero.
void HK_Camera::set_trigger_distance(float distance_m)
{
    WITH_SEMAPHORE(_sem);
    if (primary() != nullptr) {
        primary()->params().trigg_dist.set(distance_m);
    }
}

// Leaves ms untouched on failure. The upper limit of 4.0e9 lies below the uint32 maximum of about
// 4.29e9, which keeps the cast defined. 2.5 s gives 2500, while 0.0004 s truncates to 0, which
// take_multiple_pictures() then refuses.
bool HK_Camera::interval_ms_from_s(float seconds, uint32_t &ms)
{
    // A negative or non-finite interval would fire on every update.
    if (!std::isfinite(seconds) || seconds < 0.0f || seconds * 1000.0f > 4.0e9f) {
        return false;
    }
    ms = uint32_t(seconds * 1000.0f);
    return true;
}

// Takes no lock itself, because the operations it calls each take it. The parameters are raw
// floats from a link or a mission, so they are checked for range and NaN before being cast to a
// camera number.
HK_Camera::Result HK_Camera::handle_command(uint16_t command, float p1, float p2, float p3,
                                            float p4, float p5, float p6, float p7)
{
    switch (command) {
    case CMD_DO_DIGICAM_CONFIGURE:
        configure(p1, p2, p3, p4, to_int32(p5), to_int32(p6), p7);
        return ACCEPTED;
    case CMD_DO_DIGICAM_CONTROL:
        control(p1, p2, p3, p4, to_int32(p5), to_int32(p6));
        return ACCEPTED;
    case CMD_DO_SET_CAM_TRIGG_DIST:
        set_trigger_distance(p1);
        // Parameter 3 set to 1 asks for a picture at once. It goes to each camera, although the
        // distance above applies to the primary alone, and its outcome does not change the answer.
        if (p3 == 1.0f) {
            (void)take_picture();
        }
        return ACCEPTED;
    case CMD_SET_CAMERA_ZOOM:
        return UNSUPPORTED;
    case CMD_SET_CAMERA_FOCUS: {
        const int32_t type = to_int32(p1);
        // A focus type on this list is answered as unsupported, while another value is denied as a
        // bad parameter.
        if (type == 1 || type == 2 || (type >= 4 && type <= 6)) {
            return UNSUPPORTED;
        }
        return DENIED;
    }
    case CMD_IMAGE_START_CAPTURE: {
        // Written as a negated comparison so that NaN is refused along with negative numbers.
        if (!(p1 >= 0.0f) || !std::isfinite(p1)) {
            return UNSUPPORTED;
        }
        if (p1 > float(MAX_INSTANCES)) {
            return FAILED;
        }
        // Camera numbers in commands start at 1, with 0 for all cameras, while slots start at 0.
        // Number 2 therefore becomes index 1 below.
        const uint8_t id = uint8_t(p1);
        bool ok;
        // A count of 1 is a single picture whatever the interval, and so is a command with both
        // fields zero. Otherwise a series is started, and there a count of 0 means without end.
        if (p3 == 1.0f || (p2 == 0.0f && p3 == 0.0f)) {
            ok = id == 0 ? take_picture() : take_picture(uint8_t(id - 1));
        } else {
            uint32_t ms = 0;
            if (!interval_ms_from_s(p2, ms) || !std::isfinite(p3) || p3 < 0.0f) {
                return FAILED;
            }
            // The back end takes a negative count as endless, hence -1. Larger counts are capped
            // at 32767, the int16 maximum, so that 40000 does not wrap to a negative number and
            // run forever.
            const int16_t count = p3 == 0.0f ? int16_t(-1) : int16_t(fminf(p3, 32767.0f));
            ok = id == 0 ? take_multiple_pictures(ms, count)
                         : take_multiple_pictures(uint8_t(id - 1), ms, count);
        }
        return ok ? ACCEPTED : FAILED;
    }
    case CMD_IMAGE_STOP_CAPTURE: {
        if (!(p1 >= 0.0f) || !std::isfinite(p1)) {
            return UNSUPPORTED;
        }
        // Stopping all cameras is accepted even when there is none, unlike stopping one by its
        // number.
        if (p1 == 0.0f) {
            stop_capture();
            return ACCEPTED;
        }
        if (p1 > float(MAX_INSTANCES)) {
            return UNSUPPORTED;
        }
        return stop_capture(uint8_t(uint8_t(p1) - 1)) ? ACCEPTED : UNSUPPORTED;
    }
    case CMD_CAMERA_TRACK_POINT:
    case CMD_CAMERA_TRACK_RECTANGLE:
    case CMD_CAMERA_STOP_TRACKING:
        return UNSUPPORTED;
    case CMD_VIDEO_START_CAPTURE:
    case CMD_VIDEO_STOP_CAPTURE: {
        const bool start = command == CMD_VIDEO_START_CAPTURE;
        // The first test refuses NaN and negatives, the second refuses infinity along with numbers
        // that are too large.
        if (!(p1 >= 0.0f) || p1 > float(MAX_INSTANCES)) {
            return FAILED;
        }
        // This branch talks to the back end directly, so it has to hold the lock itself. Number 0
        // means the primary camera here, not all of them.
        WITH_SEMAPHORE(_sem);
        HK_Camera_Backend *b = p1 == 0.0f ? primary() : backend(uint8_t(uint8_t(p1) - 1));
        return b != nullptr && b->record_video(start) ? ACCEPTED : FAILED;
    }
    default:
        return UNSUPPORTED;
    }
}

void HK_Camera::handle_message(const mavlink_message_t &msg)
{
    if (msg.msgid != MSG_ID_DIGICAM_CONTROL) {
        return;
    }
    mavlink_digicam_control_t m;
    mavlink_msg_digicam_control_decode(&msg, &m);
    // Takes the same path as the DO_DIGICAM_CONTROL command, with shot in the place of the
    // shooting command. The message gets no answer.
    control(float(m.session), float(m.zoom_pos), float(m.zoom_step), float(m.focus_lock),
            int32_t(m.shot), int32_t(m.command_id));
}

// Reading does not clear the stored message, so several links can each fetch the same picture. The
// callback runs with the lock held and gets a reference to a local, which it must copy if it needs
// the data after returning.
uint8_t HK_Camera::send_feedback(uint8_t chan, FeedbackSender send, void *ctx)
{
    WITH_SEMAPHORE(_sem);
    uint8_t sent = 0;
    for (HK_Camera_Backend *b : _backends) {
        mavlink_camera_feedback_t fb;
        if (b != nullptr && send != nullptr && b->feedback(fb)) {
            send(ctx, chan, fb);
            sent++;
        }
    }
    return sent;
}

// The public senders differ only in message type and in the member function that fills it, so both
// are passed in here. Unlike send_feedback(), this sends for each camera present, whether or not
// it has taken a picture. The message lives only for the length of the callback.
template <typename M>
uint8_t HK_Camera::send_each(uint8_t chan, void (*send)(void *, uint8_t, const M &), void *ctx,
                             void (HK_Camera_Backend::*fill)(uint32_t, M &) const)
{
    WITH_SEMAPHORE(_sem);
    uint8_t sent = 0;
    for (HK_Camera_Backend *b : _backends) {
        if (b != nullptr && send != nullptr) {
            M m;
            (b->*fill)(HK_HAL::millis(), m);
            send(ctx, chan, m);
            sent++;
        }
    }
    return sent;
}

uint8_t HK_Camera::send_camera_information(uint8_t chan, InformationSender send, void *ctx)
{
    return send_each(chan, send, ctx, &HK_Camera_Backend::camera_information);
}

uint8_t HK_Camera::send_camera_settings(uint8_t chan, SettingsSender send, void *ctx)
{
    return send_each(chan, send, ctx, &HK_Camera_Backend::camera_settings);
}

uint8_t HK_Camera::send_camera_capture_status(uint8_t chan, CaptureStatusSender send, void *ctx)
{
    return send_each(chan, send, ctx, &HK_Camera_Backend::capture_status);
}

// Looks at the type settings and not at the back ends, so it takes no lock and does not need them
// to be built. index is written only when the answer is true.
bool HK_Camera::get_legacy_relay_index(int8_t &index) const
{
    for (const HK_Camera_Params &p : _cam_params) {
        if (p.type.get() == HK_Camera_Params::RELAY) {
            index = 0;
            return true;
        }
    }
    return false;
}
