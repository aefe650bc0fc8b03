/*
 * Estimates where a landing target lies relative to the vehicle. Each update() records an inertial
 * frame in a ring, then runs the estimator on the oldest frame, whose age stands for the sensor's
 * lag, so that a late measurement meets the attitude it was taken at. The estimate is then carried
 * through the newer frames to the present and stored as the output that the relative getters
 * return. The target state follows from acquisition, range and distance moved. init() must have
 * built the ring before update() does anything.
 */
#include "vehicle/precland/QV_PrecLand.hpp"

#include "core/math/Rotation.hpp"
#include "vehicle/precland/QV_PrecLand_Companion.hpp"
#include "vehicle/precland/QV_PrecLand_IRLock.hpp"

#include <cmath>
#include <cstddef>
#include <new>

namespace {

// A number below this counts as zero (single-precision epsilon).
constexpr float SMALL = 1.1920929e-7f;
// Pi / 18000: a YAW_ALIGN of 9000 becomes about 1.571 rad, a quarter turn.
constexpr float RAD_PER_CDEG = 0.00017453292f;
constexpr float LAG_MIN_S = 0.02f;
constexpr float LAG_MAX_S = 0.25f;
constexpr uint16_t RATE_MAX_HZ = 400;
// The filter's starting velocity variance with and without a known
// vehicle velocity ((m/s)^2).
constexpr float VEL_VARIANCE_KNOWN = 4.0f;
constexpr float VEL_VARIANCE_UNKNOWN = 100.0f;

// A positive angle turns x towards y: (1, 0) by 90 degrees gives (0, 1). Both results are computed
// before either is stored, since each needs the old x and y.
void rotate_about_down(Vector3<float> &v, float angle_rad)
{
    const float c = cosf(angle_rad);
    const float s = sinf(angle_rad);
    const float x = v.x * c - v.y * s;
    const float y = v.x * s + v.y * c;
    v.x = x;
    v.y = y;
}

} // namespace

QV_PrecLand *QV_PrecLand::_singleton = nullptr;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct QV_PrecLandOffsets {
    static constexpr size_t enabled = offsetof(QV_PrecLand, _enabled);
    static constexpr size_t type = offsetof(QV_PrecLand, _type);
    static constexpr size_t yaw_align = offsetof(QV_PrecLand, _yaw_align);
    static constexpr size_t land_ofs_x = offsetof(QV_PrecLand, _land_ofs_cm_x);
    static constexpr size_t land_ofs_y = offsetof(QV_PrecLand, _land_ofs_cm_y);
    static constexpr size_t est_type = offsetof(QV_PrecLand, _estimator_type);
    static constexpr size_t acc_noise = offsetof(QV_PrecLand, _accel_noise);
    static constexpr size_t cam_pos = offsetof(QV_PrecLand, _cam_pos);
    static constexpr size_t bus = offsetof(QV_PrecLand, _bus);
    static constexpr size_t lag = offsetof(QV_PrecLand, _lag);
    static constexpr size_t xy_dist_max = offsetof(QV_PrecLand, _xy_dist_max);
    static constexpr size_t strict = offsetof(QV_PrecLand, _strict);
    static constexpr size_t retry_max = offsetof(QV_PrecLand, _retry_max);
    static constexpr size_t retry_timeout = offsetof(QV_PrecLand, _retry_timeout);
    static constexpr size_t retry_behave = offsetof(QV_PrecLand, _retry_behave);
    static constexpr size_t alt_min = offsetof(QV_PrecLand, _sensor_min_alt);
    static constexpr size_t alt_max = offsetof(QV_PrecLand, _sensor_max_alt);
    static constexpr size_t options = offsetof(QV_PrecLand, _options);
    static constexpr size_t orient = offsetof(QV_PrecLand, _orient);
};

// The row with the empty name ends the table, so new rows go before it. The default BUS of -1
// makes init() pick bus 1 for the IRLock backend.
const HK_Param::GroupInfo QV_PrecLand::var_info[] = {
    {"ENABLED", QV_PrecLandOffsets::enabled, {0.0f}, 0, 0, HK_PARAM_INT8},
    {"TYPE", QV_PrecLandOffsets::type, {0.0f}, 0, 1, HK_PARAM_INT8},
    {"YAW_ALIGN", QV_PrecLandOffsets::yaw_align, {0.0f}, 0, 2, HK_PARAM_FLOAT},
    {"LAND_OFS_X", QV_PrecLandOffsets::land_ofs_x, {0.0f}, 0, 3, HK_PARAM_FLOAT},
    {"LAND_OFS_Y", QV_PrecLandOffsets::land_ofs_y, {0.0f}, 0, 4, HK_PARAM_FLOAT},
    {"EST_TYPE", QV_PrecLandOffsets::est_type, {1.0f}, 0, 5, HK_PARAM_INT8},
    {"ACC_P_NSE", QV_PrecLandOffsets::acc_noise, {2.5f}, 0, 6, HK_PARAM_FLOAT},
    {"CAM_POS", QV_PrecLandOffsets::cam_pos, {0.0f}, 0, 7, HK_PARAM_VECTOR3F},
    {"BUS", QV_PrecLandOffsets::bus, {-1.0f}, 0, 8, HK_PARAM_INT8},
    {"LAG", QV_PrecLandOffsets::lag, {0.02f}, 0, 9, HK_PARAM_FLOAT},
    {"XY_DIST_MAX", QV_PrecLandOffsets::xy_dist_max, {2.5f}, 0, 10, HK_PARAM_FLOAT},
    {"STRICT", QV_PrecLandOffsets::strict, {1.0f}, 0, 11, HK_PARAM_INT8},
    {"RET_MAX", QV_PrecLandOffsets::retry_max, {4.0f}, 0, 12, HK_PARAM_INT8},
    {"TIMEOUT", QV_PrecLandOffsets::retry_timeout, {4.0f}, 0, 13, HK_PARAM_FLOAT},
    {"RET_BEHAVE", QV_PrecLandOffsets::retry_behave, {0.0f}, 0, 14, HK_PARAM_INT8},
    {"ALT_MIN", QV_PrecLandOffsets::alt_min, {0.75f}, 0, 15, HK_PARAM_FLOAT},
    {"ALT_MAX", QV_PrecLandOffsets::alt_max, {8.0f}, 0, 16, HK_PARAM_FLOAT},
    {"OPTIONS", QV_PrecLandOffsets::options, {0.0f}, 0, 17, HK_PARAM_INT16},
    {"ORIENT", QV_PrecLandOffsets::orient, {0.0f}, 0, 18, HK_PARAM_INT8},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#pragma GCC diagnostic pop

QV_PrecLand::QV_PrecLand()
{
    HK_Param::setup_object_defaults(this, var_info);
}

QV_PrecLand::~QV_PrecLand()
{
    if (_singleton == this) {
        _singleton = nullptr;
    }
    delete _backend;
    delete[] _frames;
}

uint32_t QV_PrecLand::now_ms() const
{
    return _services != nullptr ? _services->millis() : 0;
}

// Takes effect once, so the ring and backend are not allocated twice. A call without services does
// not count and can be repeated, but a failed allocation is not retried.
void QV_PrecLand::init(uint16_t rate_hz)
{
    if (_initialised || _services == nullptr) {
        return;
    }
    _initialised = true;
    _target_state = TargetState::NEVER_SEEN;

    float lag = _lag.get();
    lag = lag < LAG_MIN_S ? LAG_MIN_S : (lag > LAG_MAX_S ? LAG_MAX_S : lag);
    _lag.set(lag);
    const uint16_t rate = rate_hz < RATE_MAX_HZ ? rate_hz : RATE_MAX_HZ;
    // At 400 Hz a lag of 0.02 s gives 8 frames and 0.25 s gives 100. At 10 Hz, 0.02 s rounds to 0
    // and is raised to 1; the oldest frame is then also the newest.
    long count = lroundf(float(rate) * lag);
    count = count < 1 ? 1 : count;
    _frames = new (std::nothrow) QV_PrecLand_Inertial[count]();
    // A count of 0 marks a failed allocation; update() and push_inertial() test it before the ring
    // is indexed.
    _frame_count = _frames != nullptr ? uint16_t(count) : 0;

    switch (_type.get()) {
    case TYPE_COMPANION:
        _backend = new (std::nothrow) QV_PrecLand_Companion(*_services);
        break;
    case TYPE_IRLOCK: {
        const int8_t bus = _bus.get() < 0 ? 1 : _bus.get();
        _backend = new (std::nothrow) QV_PrecLand_IRLock(*_services, uint8_t(bus));
        break;
    }
    // Without a backend the estimator never runs and healthy() stays false, while update() still
    // records frames and works out the target state.
    default:
        break;
    }
    if (_backend != nullptr) {
        _backend->init();
    }

    _orient_vector = Vector3<float>(1.0f, 0.0f, 0.0f);
    _orient_vector.rotate(Rotation(_orient.get()));
}

void QV_PrecLand::push_inertial()
{
    if (_frame_count == 0) {
        return;
    }
    _newest = uint16_t((_newest + 1) % _frame_count);
    if (_frames_used < _frame_count) {
        _frames_used++;
    }
    QV_PrecLand_Inertial &f = _frames[_newest];
    // Clearing the slot keeps anything the service leaves unset from being a leftover of the frame
    // recorded one lap earlier.
    f = QV_PrecLand_Inertial();
    _services->inertial(f);
    const uint64_t now_us = _services->micros64();
    // The first frame has no predecessor; a dt of 0 makes it add no motion instead of the whole
    // time since start.
    f.dt = _last_frame_us != 0 ? float(now_us - _last_frame_us) * 1.0e-6f : 0.0f;
    f.time_us = now_us;
    _last_frame_us = now_us;
}

const QV_PrecLand_Inertial &QV_PrecLand::newest_frame() const
{
    return _frames[_newest];
}

// Needs at least one recorded frame. With 8 slots, 3 used and the newest at 3, the offset is 2 and
// the result slot 1; with all 8 used it is slot 4, the next to be overwritten. Adding the count
// first keeps the difference from going negative.
const QV_PrecLand_Inertial &QV_PrecLand::oldest_frame() const
{
    // Until the ring is full the oldest is the first frame written.
    const uint16_t offset = uint16_t(_frames_used - 1);
    return _frames[(_newest + _frame_count - offset) % _frame_count];
}

void QV_PrecLand::update(int16_t range_cm, bool range_valid)
{
    if (_services == nullptr || _frame_count == 0) {
        return;
    }
    // Frames are recorded even while disabled, so enabling later finds recent motion in the ring.
    push_inertial();
    const float alt_m = float(range_cm) * 0.01f;
    if (enabled() && _backend != nullptr) {
        _backend->update();
        run_estimator(alt_m, range_valid);
    }
    update_target_state(alt_m, range_valid);
    if (enabled()) {
        const uint32_t now = now_ms();
        if (!_logged_once || now - _last_log_ms >= LOG_PERIOD_MS) {
            _logged_once = true;
            _last_log_ms = now;
            write_log();
        }
    }
}

void QV_PrecLand::handle_msg(const mavlink_message_t &msg, uint32_t time_ms)
{
    if (_backend == nullptr || msg.msgid != MAVLINK_MSG_ID_LANDING_TARGET) {
        return;
    }
    mavlink_landing_target_t packet;
    mavlink_msg_landing_target_decode(&msg, &packet);
    _backend->handle_msg(packet, time_ms);
}

bool QV_PrecLand::healthy() const
{
    return _backend != nullptr && _backend->healthy();
}

// The filter's numbers can stay, because the next measurement goes through init(). The backend
// time stamp is kept too, so a measurement already used cannot restart the estimator, and the last
// output remains for update_target_state().
void QV_PrecLand::reset_estimator()
{
    _estimator_initialized = false;
    _target_acquired = false;
    _outlier_reject_count = 0;
}

// More than a getter: once no measurement has been accepted for over LOST_MS it reports the loss
// and resets the estimator. The reset clears the flag, so the text goes out once per loss. The
// position and velocity getters that can fail all pass through here.
bool QV_PrecLand::target_acquired()
{
    if (_target_acquired && now_ms() - _last_update_ms > LOST_MS) {
        _services->send_text(2, "PrecLand: Target Lost");
        reset_estimator();
    }
    return _target_acquired;
}

bool QV_PrecLand::get_target_position_cm(Vector2<float> &ret)
{
    if (!target_acquired()) {
        return false;
    }
    Vector2<float> pos;
    if (!_services->position_ne(pos)) {
        return false;
    }
    ret = (pos + _target_pos_rel_out_ne) * 100.0f;
    return true;
}

bool QV_PrecLand::get_target_position_relative_cm(Vector2<float> &ret)
{
    if (!target_acquired()) {
        return false;
    }
    ret = _target_pos_rel_out_ne * 100.0f;
    return true;
}

bool QV_PrecLand::get_target_velocity_relative_cms(Vector2<float> &ret)
{
    if (!target_acquired()) {
        return false;
    }
    ret = _target_vel_rel_out_ne * 100.0f;
    return true;
}

// Not tied to acquisition: this is the last measurement constructed, however old, even if the
// filter then rejected it as an outlier.
void QV_PrecLand::get_target_position_measurement_cm(Vector3<float> &ret) const
{
    ret = _target_pos_rel_meas_ned * 100.0f;
}

// Hands out each measurement once, told apart by its time stamp. The stamp is stored only after a
// successful read, so a failed read can be tried again, but a measurement later refused for its
// geometry or missing range is not.
bool QV_PrecLand::retrieve_los_meas(Vector3<float> &target_vec_unit_body)
{
    if (!_backend->have_los_meas() || _backend->los_meas_time_ms() == _last_backend_los_meas_ms) {
        return false;
    }
    if (!_backend->get_los_body(target_vec_unit_body)) {
        return false;
    }
    _last_backend_los_meas_ms = _backend->los_meas_time_ms();
    rotate_about_down(target_vec_unit_body, _yaw_align.get() * RAD_PER_CDEG);
    if (_orient.get() != ORIENT_DOWN) {
        // The sensor's boresight (its z) onto the body's forward axis,
        // then turned to where the sensor is mounted.
        target_vec_unit_body.rotate(ROTATION_PITCH_90);
        target_vec_unit_body.rotate(Rotation(_orient.get()));
    }
    return true;
}

bool QV_PrecLand::construct_pos_meas_using_rangefinder(float rangefinder_alt_m,
                                                       bool rangefinder_alt_valid)
{
    Vector3<float> los_body;
    if (!retrieve_los_meas(los_body)) {
        return false;
    }
    // The attitude at about the time the sensor saw the target; using the newest one would turn
    // the line of sight wrongly while the vehicle rotates.
    const Matrix3<float> &R = oldest_frame().body_to_ned;
    const bool alt_valid = rangefinder_alt_valid && rangefinder_alt_m > 0.0f;
    const float backend_dist = _backend->distance_to_target();
    // The target must lie on the side the sensor faces, and some distance must be known. The form
    // !(x > 0) refuses NaN as well as zero and negative values.
    if (!(los_body * _orient_vector > 0.0f) || !(alt_valid || backend_dist > 0.0f)) {
        return false;
    }
    const Vector3<float> los_ned = R * los_body;
    const Vector3<float> cam_pos = _cam_pos.get();
    Vector3<float> cam_ofs_ned;
    if (fabsf(cam_pos.x) >= SMALL || fabsf(cam_pos.y) >= SMALL || fabsf(cam_pos.z) >= SMALL) {
        cam_ofs_ned = R * cam_pos;
    }
    float dist;
    if (backend_dist > 0.0f) {
        dist = backend_dist;
    } else {
        const Vector3<float> orient_ned = R * _orient_vector;
        // The range runs along the sensor's axis from the body, so the camera's share is taken off
        // and the rest stretched onto the line of sight. With 10 m of range, a camera 0.2 m along
        // the axis and a target 30 degrees off it, 9.8 / 0.866 gives about 11.3 m.
        float alt = rangefinder_alt_m - cam_ofs_ned * orient_ned;
        alt = alt > 0.0f ? alt : 0.0f;
        const float along = los_ned * orient_ned;
        if (!(along > 0.0f)) {
            return false;
        }
        dist = alt / along;
    }
    // Camera to target, plus body to camera, minus body to IMU: the measurement is relative to the
    // IMU, whose motion the frames describe.
    _target_pos_rel_meas_ned = los_ned * dist + cam_ofs_ned - R * _services->imu_pos_offset();
    _have_vehicle_pos_at_meas = _services->position_ne(_vehicle_pos_at_meas_ne);
    return true;
}

// EST_TYPE 0 takes each measurement as it comes and acquires at the first; other values use the
// two filters and acquire after a settling time. Both leave an estimate valid at the oldest frame,
// which run_output_prediction() brings up to date. Needs a backend and a recorded frame, which
// update() ensures.
void QV_PrecLand::run_estimator(float rangefinder_alt_m, bool rangefinder_alt_valid)
{
    const QV_PrecLand_Inertial &frame = oldest_frame();
    const uint32_t now = now_ms();
    if (_estimator_type.get() == 0) {
        // Raw: the measurement as it is, carried by the vehicle's motion.
        if (!frame.valid) {
            _target_acquired = false;
            return;
        }
        if (_target_acquired) {
            // The target is taken as still, so flying north at 2 m/s for 0.01 s lowers its
            // relative north position by 0.02 m.
            _target_pos_rel_est_ne.x -= frame.vel_ned.x * frame.dt;
            _target_pos_rel_est_ne.y -= frame.vel_ned.y * frame.dt;
            _target_vel_rel_est_ne = Vector2<float>(-frame.vel_ned.x, -frame.vel_ned.y);
        }
        if (construct_pos_meas_using_rangefinder(rangefinder_alt_m, rangefinder_alt_valid)) {
            if (!_target_found_reported) {
                _target_found_reported = true;
                _services->send_text(6, "PrecLand: Target Found");
            }
            _target_pos_rel_est_ne =
                Vector2<float>(_target_pos_rel_meas_ned.x, _target_pos_rel_meas_ned.y);
            _target_vel_rel_est_ne = Vector2<float>(-frame.vel_ned.x, -frame.vel_ned.y);
            _last_update_ms = now;
            _target_acquired = true;
        }
    } else {
        if (_target_acquired || _estimator_initialized) {
            // A standard deviation in m/s, which predict() squares: 0.01 s at the default 2.5
            // gives 0.025.
            const float noise = frame.dt * _accel_noise.get();
            _ekf_x.predict(frame.dt, -frame.corrected_dv.x, noise);
            _ekf_y.predict(frame.dt, -frame.corrected_dv.y, noise);
        }
        if (construct_pos_meas_using_rangefinder(rangefinder_alt_m, rangefinder_alt_valid)) {
            const float gyro = _services->gyro().length();
            // A camera level with the ground sees the target at no depth;
            // its noise floor then is the constant.
            const float sigma = fabsf(_target_pos_rel_meas_ned.z) * (0.01f + 0.01f * gyro) + 0.02f;
            // At 5 m depth without rotation sigma is 0.07 m and R 0.0049; a gyro length of 1
            // raises them to 0.12 m and 0.0144, so measurements taken while turning weigh less.
            const float R = sigma * sigma;
            const float zx = _target_pos_rel_meas_ned.x;
            const float zy = _target_pos_rel_meas_ned.y;
            if (_estimator_initialized) {
                const float nis_x = _ekf_x.getPosNIS(zx, R);
                const float nis_y = _ekf_y.getPosNIS(zy, R);
                const float nis = nis_x > nis_y ? nis_x : nis_y;
                // The worse axis decides for both. After OUTLIERS_MAX rejections in a row the next
                // measurement is fused regardless, letting a filter that has drifted off recover.
                // Rejections do not refresh _last_update_ms, so a long run of them can still end
                // in a loss.
                if (nis < NIS_MAX || _outlier_reject_count >= OUTLIERS_MAX) {
                    _outlier_reject_count = 0;
                    _ekf_x.fusePos(zx, R);
                    _ekf_y.fusePos(zy, R);
                    _last_update_ms = now;
                } else {
                    _outlier_reject_count++;
                }
            } else {
                _services->send_text(6, "PrecLand: Target Found");
                // A known vehicle velocity gives the target's relative one by a change of sign,
                // with a deviation of 2 m/s; otherwise the filter starts at rest with 10 m/s and
                // learns from the measurements.
                if (frame.valid) {
                    _ekf_x.init(zx, R, -frame.vel_ned.x, VEL_VARIANCE_KNOWN);
                    _ekf_y.init(zy, R, -frame.vel_ned.y, VEL_VARIANCE_KNOWN);
                } else {
                    _ekf_x.init(zx, R, 0.0f, VEL_VARIANCE_UNKNOWN);
                    _ekf_y.init(zy, R, 0.0f, VEL_VARIANCE_UNKNOWN);
                }
                _last_update_ms = now;
                _estimator_init_ms = now;
                _estimator_initialized = true;
                _outlier_reject_count = 0;
            }
        }
        check_ekf_init_timeout();
        if (_target_acquired) {
            _target_pos_rel_est_ne = Vector2<float>(_ekf_x.getPos(), _ekf_y.getPos());
            _target_vel_rel_est_ne = Vector2<float>(_ekf_x.getVel(), _ekf_y.getVel());
        }
    }
    if (target_acquired()) {
        run_output_prediction();
    }
}

// Covers the time between the first measurement and acquisition. The timeout is tested first, so a
// filter whose measurements have stopped is reset, not declared ready merely because INIT_DELAY_MS
// has passed.
void QV_PrecLand::check_ekf_init_timeout()
{
    if (!_estimator_initialized || _target_acquired) {
        return;
    }
    const uint32_t now = now_ms();
    if (now - _last_update_ms > INIT_TIMEOUT_MS) {
        _services->send_text(2, "PrecLand: Init Failed");
        reset_estimator();
    } else if (now - _estimator_init_ms > INIT_DELAY_MS) {
        _target_acquired = true;
        _services->send_text(6, "PrecLand: Init Complete");
    }
}

void QV_PrecLand::run_output_prediction()
{
    Vector2<float> pos = _target_pos_rel_est_ne;
    Vector2<float> vel = _target_vel_rel_est_ne;
    // The frames after the oldest, oldest first.
    for (uint16_t i = 1; i < _frames_used; i++) {
        // The estimate already includes the oldest frame, hence the start at 1. With 4 frames used
        // the offsets are 2, 1 and 0, ending at the newest; with one frame the loop does nothing.
        const uint16_t offset = uint16_t(_frames_used - 1 - i);
        const QV_PrecLand_Inertial &f = _frames[(_newest + _frame_count - offset) % _frame_count];
        vel.x -= f.corrected_dv.x;
        vel.y -= f.corrected_dv.y;
        pos += vel * f.dt;
    }
    const Matrix3<float> &R = newest_frame().body_to_ned;
    const Vector3<float> imu_ofs = _services->imu_pos_offset();
    const Vector3<float> cam = _cam_pos.get();
    const Vector3<float> imu_ned = R * imu_ofs;
    const Vector3<float> cam_ned = R * Vector3<float>(cam.x, cam.y, 0.0f);
    // Adding the IMU offset moves the reference from the IMU to the body origin, and taking off
    // the camera's moves it to the camera's horizontal place.
    pos.x += imu_ned.x - cam_ned.x;
    pos.y += imu_ned.y - cam_ned.y;
    // The IMU's own motion as the vehicle turns.
    const Vector3<float> imu_vel = R * (_services->gyro() % (imu_ofs * -1.0f));
    vel.x -= imu_vel.x;
    vel.y -= imu_vel.y;
    // The landing offset is fixed to the body: with the vehicle level and facing east, a
    // LAND_OFS_X of 20 cm shifts the target 0.2 m east.
    const Vector3<float> land_ofs =
        R * Vector3<float>(_land_ofs_cm_x.get() * 0.01f, _land_ofs_cm_y.get() * 0.01f, 0.0f);
    pos.x += land_ofs.x;
    pos.y += land_ofs.y;

    _target_pos_rel_out_ne = pos;
    _target_vel_rel_out_ne = vel;
    Vector2<float> vehicle;
    if (_services->position_ne(vehicle)) {
        _last_target_pos_ne = vehicle + pos;
        _have_last_target_pos = true;
    }
    _last_output_ms = now_ms();
}

// Both limits at zero switch the check off, even without a valid range. A zero maximum alone
// removes only the upper limit. The limits themselves count as in range: with the defaults, 0.75 m
// and 8 m pass.
bool QV_PrecLand::check_if_sensor_in_range(float rangefinder_alt_m,
                                           bool rangefinder_alt_valid) const
{
    const float min_alt = _sensor_min_alt.get();
    const float max_alt = _sensor_max_alt.get();
    if (fabsf(min_alt) < SMALL && fabsf(max_alt) < SMALL) {
        return true;
    }
    if (!rangefinder_alt_valid) {
        return false;
    }
    if (fabsf(max_alt) >= SMALL && rangefinder_alt_m > max_alt) {
        return false;
    }
    return !(rangefinder_alt_m < min_alt);
}

// A found target that is lost becomes RECENTLY_LOST, until too much time or distance makes it
// NEVER_SEEN. OUT_OF_RANGE overrides both and drops the history: back in range without a target,
// the state is NEVER_SEEN.
void QV_PrecLand::update_target_state(float rangefinder_alt_m, bool rangefinder_alt_valid)
{
    if (target_acquired()) {
        _target_state = TargetState::FOUND;
        return;
    }
    if (_target_state == TargetState::FOUND || _target_state == TargetState::RECENTLY_LOST) {
        _target_state = TargetState::RECENTLY_LOST;
    } else {
        _target_state = TargetState::NEVER_SEEN;
    }
    if (!check_if_sensor_in_range(rangefinder_alt_m, rangefinder_alt_valid)) {
        _target_state = TargetState::OUT_OF_RANGE;
        return;
    }
    if (_target_state != TargetState::RECENTLY_LOST) {
        return;
    }
    if (now_ms() - _last_output_ms > FORGET_MS) {
        _target_state = TargetState::NEVER_SEEN;
        return;
    }
    Vector2<float> vehicle;
    // Moving too far from either the last target position or the place of the last measurement is
    // enough to forget. Without a vehicle position only the time limit applies.
    if (_services->position_ne(vehicle)) {
        const bool far_from_output =
            _have_last_target_pos && (vehicle - _last_target_pos_ne).length() > FORGET_DIST_M;
        const bool far_from_meas = _have_vehicle_pos_at_meas &&
                                   (vehicle - _vehicle_pos_at_meas_ne).length() > FORGET_DIST_M;
        if (far_from_output || far_from_meas) {
            _target_state = TargetState::NEVER_SEEN;
        }
    }
}

void QV_PrecLand::write_log()
{
    QV_PrecLand_LogFields f{};
    f.healthy = healthy() ? 1 : 0;
    // Reads the flag directly, because logging should not trigger the loss handling in
    // target_acquired(); update() has just run that through update_target_state().
    f.target_acquired = _target_acquired ? 1 : 0;
    Vector2<float> pos;
    Vector2<float> vel;
    if (_target_acquired) {
        pos = _target_pos_rel_out_ne * 100.0f;
        vel = _target_vel_rel_out_ne * 100.0f;
    }
    f.pos_x_cm = pos.x;
    f.pos_y_cm = pos.y;
    f.vel_x_cm_s = vel.x;
    f.vel_y_cm_s = vel.y;
    f.meas_x_cm = _target_pos_rel_meas_ned.x * 100.0f;
    f.meas_y_cm = _target_pos_rel_meas_ned.y * 100.0f;
    f.meas_z_cm = _target_pos_rel_meas_ned.z * 100.0f;
    f.last_meas_ms = _backend != nullptr ? _backend->los_meas_time_ms() : 0;
    f.outlier_count = _outlier_reject_count;
    f.estimator = uint8_t(_estimator_type.get());
    _services->write_log(f);
}
