/*
 * Freezes the estimator's inputs once per IMU sample and logs them, so that the filter and its log
 * work from the same values. start_frame closes the previous frame, then fills the records and the
 * sensor snapshots; further calls on the same sample only add their type. Pushed measurements and
 * events close the open frame first, which puts its RFRF record ahead of theirs in the log. The
 * records written here pass through write_log_message, where _logging_started, _force_write and
 * the record's own failure flag decide whether bytes go out.
 */
#include "estimation/dal/HK_DAL.hpp"

#include "core/logger/HK_Logger.hpp"
#include "hal/HK_HAL.hpp"

#include <cstring>
#include <new>

HK_DAL::HK_DAL()
{
    // Four zeros would be no valid rotation; a one in the scalar term makes this the identity
    // until writeExtNavData replaces it.
    _REPH.body.quat_1 = 1.0f;
}

bool HK_DAL::writer_log_started() const
{
    if (_writer != nullptr) {
        return _writer->log_started();
    }
    const HK_Logger *logger = HK_Logger::get_singleton();
    return logger != nullptr && logger->logging_started();
}

bool HK_DAL::writer_allow_start_ekf() const
{
    if (_writer != nullptr) {
        return _writer->allow_start_ekf();
    }
    const HK_Logger *logger = HK_Logger::get_singleton();
    // Without a logger the filter is not held back, whereas writer_log_started answers false, so
    // nothing is logged in that case.
    return logger == nullptr || logger->allow_start_ekf();
}

void HK_DAL::write_log_message(uint8_t id, const void *body, const void *old, uint16_t len,
                               uint8_t &write_failed)
{
    if (!_logging_started) {
        return;
    }
    // Unchanged bytes are skipped only if the last write succeeded. After a failure the record
    // goes out again even when nothing changed, because the log would otherwise lack that value
    // until the next change. A null old means the record is written on every call.
    if (old != nullptr && !_force_write && write_failed == 0 && memcmp(body, old, len) == 0) {
        return;
    }
    bool ok = true;
    if (_writer != nullptr) {
        ok = _writer->write_replay(id, body, len);
    } else if (HK_Logger *logger = HK_Logger::get_singleton()) {
        ok = logger->WriteReplayBlock(id, body, len);
    }
    write_failed = ok ? 0 : 1;
}

void HK_DAL::start_frame(FrameType type)
{
    if (!_initialised) {
        // No rangefinder, airspeed or visual-odometry snapshot exists on this
        // board (see the class comment).
        _initialised = true;
    }
    const uint32_t imu_us =
        _sensors != nullptr ? _sensors->ins_set().last_update_us : uint32_t(HK_HAL::micros());
    // Calls on the same IMU sample share one snapshot: an update (8) followed by a log write (32)
    // leaves the types at 40. _have_imu_time keeps a first sample stamped 0 from passing for a
    // repeat of the initial value.
    if (_have_imu_time && imu_us == _last_imu_time_us) {
        _frame_types = uint8_t(_frame_types | uint8_t(type));
        return;
    }
    _have_imu_time = true;
    _last_imu_time_us = imu_us;

    const bool started = writer_log_started() && writer_allow_start_ekf();
    // Only the change from not logging to logging forces the writes, so a log started later also
    // begins with full records.
    if (started && !_logging_started) {
        _force_write = true;
    }
    _logging_started = started;

    // Must come before the new type is stored, which would overwrite the types the old frame has
    // gathered.
    end_frame();
    _frame_types = uint8_t(type);

    VehicleState state;
    if (_sources != nullptr) {
        _sources->vehicle_state(state);
    }
    const uint32_t now_ms = HK_HAL::millis();
    // The unsigned difference survives a wrap of the millisecond clock: flying since 4294967290
    // and now at 10 gives 16.
    _RFRH.body.time_flying_ms = state.likely_flying ? now_ms - state.likely_flying_since_ms : 0;
    _RFRH.body.time_us = HK_HAL::micros64();
    WriteLogMessage<decltype(_RFRH.body)>(LOG_RFRH_MSG, _RFRH, nullptr);

    // Taken before the fields below are overwritten, as it is what the new bytes are compared
    // with.
    const log_RFRN old = _RFRN.body;
    _home = state.home;
    log_RFRN &n = _RFRN.body;
    n.lat = state.home.lat;
    n.lng = state.home.lng;
    n.alt = state.home.alt;
    n.EAS2TAS = _sensors != nullptr ? _sensors->baro_eas2tas() : 1.0f;
    n.available_memory = hal.util != nullptr ? hal.util->available_memory() : 0;
    n.ahrs_trim_x = state.trim_rad.x;
    n.ahrs_trim_y = state.trim_rad.y;
    n.ahrs_trim_z = state.trim_rad.z;
    n.vehicle_class = state.vehicle_class;
    n.ekf_type = state.ekf_type;
    _visual_odom_enabled = _sensors != nullptr && _sensors->have_visual_odom();
    const bool flow = _sensors != nullptr && _sensors->optical_flow_enabled();
    const bool wheels = _sensors != nullptr && _sensors->wheel_encoder_configured();
    n.state_bitmask = uint8_t(
        (state.armed ? RFRN_ARMED : 0) | (state.fly_forward ? RFRN_FLY_FORWARD : 0) |
        (state.airspeed_in_use ? RFRN_AIRSPEED_IN_USE : 0) | (flow ? RFRN_OPTICAL_FLOW : 0) |
        (wheels ? RFRN_WHEEL_ENCODER : 0) | (state.takeoff_expected ? RFRN_TAKEOFF_EXPECTED : 0) |
        (state.touchdown_expected ? RFRN_TOUCHDOWN_EXPECTED : 0));
    WriteLogMessage(LOG_RFRN_MSG, _RFRN, &old);

    _trim_matrix = state.trim_matrix;
    if (_sources == nullptr) {
        _trim_matrix = Matrix3<float>::identity();
    }

    _ins.start_frame(*this, _sensors);
    _baro.start_frame(*this, _sensors);
    _gps.start_frame(*this, _sensors);
    _compass.start_frame(*this, _sensors);
    _rangefinder.start_frame(*this, _sensors);

    // Both short clocks come from the one 64-bit reading, so they and the logged time agree. Each
    // is cut to 32 bits: 5000000000 us gives 705032704 in _micros, past its wrap, and 5000000 in
    // _millis.
    _micros = uint32_t(_RFRH.body.time_us);
    _millis = uint32_t(_RFRH.body.time_us / 1000U);
    // Cleared last because the sensor snapshots above are handed this layer and have to see the
    // forced write too.
    _force_write = false;
}

void HK_DAL::end_frame()
{
    // Several pushes in a row thus yield one RFRF, written by the first; the later ones find no
    // types left.
    if (_frame_types == 0) {
        return;
    }
    _RFRF.body.frame_types = _frame_types;
    WriteLogMessage<decltype(_RFRF.body)>(LOG_RFRF_MSG, _RFRF, nullptr);
    _frame_types = 0;
}

bool HK_DAL::have_downward_rangefinder() const
{
    const HK_DAL_RangeFinder *rf = rangefinder();
    if (rf == nullptr) {
        return false;
    }
    for (uint8_t i = 0; i < rf->num_sensors(); i++) {
        const log_RRNI *b = rf->get_backend(i);
        if (b != nullptr && b->orientation == uint8_t(ROTATION_PITCH_270)) {
            return true;
        }
    }
    return false;
}

bool HK_DAL::ekf_low_time_remaining(EKFType type, uint8_t core)
{
    // Four bits per estimator type: EKF3 is 1, so its cores 0 to 3 use bits 4 to 7. Core 4 would
    // need bit 8, which the byte lacks, and gets false.
    const unsigned bit = unsigned(core) + 4U * unsigned(type);
    if (bit >= 8) {
        return false;
    }
    const uint8_t mask = uint8_t(1U << bit);
    const float loop_dt_s = _sensors != nullptr ? _sensors->ins_set().loop_delta_t_s : 0.0f;
    const float elapsed_s = float(uint32_t(HK_HAL::micros()) - _last_imu_time_us) * 1.0e-6f;
    // With a loop time of 0.0025 s the bit is set once more than 825 us have passed since the
    // sample. It stays in the RFRF body and is logged when the frame ends.
    if (elapsed_s > 0.33f * loop_dt_s) {
        _RFRF.body.core_slow = uint8_t(_RFRF.body.core_slow | mask);
    } else {
        _RFRF.body.core_slow = uint8_t(_RFRF.body.core_slow & ~mask);
    }
    return (_RFRF.body.core_slow & mask) != 0;
}

void HK_DAL::log_event3(Event event)
{
    end_frame();
    _REV3.body.event = uint8_t(event);
    // With no old copy given, the same event sent twice is logged twice.
    WriteLogMessage<decltype(_REV3.body)>(LOG_REV3_MSG, _REV3, nullptr);
}

void HK_DAL::log_SetOriginLLH3(const Location &loc)
{
    _RSO3.body.lat = loc.lat;
    _RSO3.body.lng = loc.lng;
    _RSO3.body.alt = loc.alt;
    WriteLogMessage<decltype(_RSO3.body)>(LOG_RSO3_MSG, _RSO3, nullptr);
}

void HK_DAL::writeOptFlowMeas(uint8_t quality, const Vector2<float> &raw_flow_rates_rad_s,
                              const Vector2<float> &raw_gyro_rates_rad_s, uint32_t msec_flow_meas,
                              const Vector3<float> &pos_offset_m, float height_override_m)
{
    // Closing the frame keeps the log in the order of the calls: the estimator calls made so far,
    // then this measurement.
    end_frame();
    const log_ROFH old = _ROFH.body;
    log_ROFH &r = _ROFH.body;
    r.raw_flow_x = raw_flow_rates_rad_s.x;
    r.raw_flow_y = raw_flow_rates_rad_s.y;
    r.raw_gyro_x = raw_gyro_rates_rad_s.x;
    r.raw_gyro_y = raw_gyro_rates_rad_s.y;
    r.msecFlowMeas = msec_flow_meas;
    r.pos_offset_x = pos_offset_m.x;
    r.pos_offset_y = pos_offset_m.y;
    r.pos_offset_z = pos_offset_m.z;
    r.height_override = height_override_m;
    r.quality = quality;
    WriteLogMessage(LOG_ROFH_MSG, _ROFH, &old);
}

void HK_DAL::writeExtNavData(const Vector3<float> &pos_m, const QuaternionT<float> &quat,
                             float pos_err_m, float ang_err_rad, uint32_t time_ms,
                             uint16_t delay_ms, uint32_t reset_time_ms)
{
    end_frame();
    const log_REPH old = _REPH.body;
    log_REPH &r = _REPH.body;
    r.pos_x = pos_m.x;
    r.pos_y = pos_m.y;
    r.pos_z = pos_m.z;
    r.quat_1 = quat.q1;
    r.quat_2 = quat.q2;
    r.quat_3 = quat.q3;
    r.quat_4 = quat.q4;
    r.pos_err = pos_err_m;
    r.ang_err = ang_err_rad;
    r.time_ms = time_ms;
    r.reset_time_ms = reset_time_ms;
    r.delay_ms = delay_ms;
    // The time stamps are part of the comparison, so a new sample with an equal pose is still
    // written, while an exact resend is dropped.
    WriteLogMessage(LOG_REPH_MSG, _REPH, &old);
}

void HK_DAL::writeExtNavVelData(const Vector3<float> &vel_m_s, float err_m_s, uint32_t time_ms,
                                uint16_t delay_ms)
{
    end_frame();
    const log_REVH old = _REVH.body;
    log_REVH &r = _REVH.body;
    r.vel_x = vel_m_s.x;
    r.vel_y = vel_m_s.y;
    r.vel_z = vel_m_s.z;
    r.err = err_m_s;
    r.time_ms = time_ms;
    r.delay_ms = delay_ms;
    // Velocity has a record apart from the pose, so a change in one does not cause the other to be
    // written again.
    WriteLogMessage(LOG_REVH_MSG, _REVH, &old);
}

void HK_DAL::writeWheelOdom(float del_ang_rad, float del_time_s, uint32_t time_ms,
                            const Vector3<float> &pos_offset_m, float radius_m)
{
    end_frame();
    const log_RWOH old = _RWOH.body;
    log_RWOH &r = _RWOH.body;
    r.delAng = del_ang_rad;
    r.delTime = del_time_s;
    r.timeStamp_ms = time_ms;
    r.pos_x = pos_offset_m.x;
    r.pos_y = pos_offset_m.y;
    r.pos_z = pos_offset_m.z;
    r.radius = radius_m;
    WriteLogMessage(LOG_RWOH_MSG, _RWOH, &old);
}

void HK_DAL::writeBodyFrameOdom(float quality, const Vector3<float> &del_pos_m,
                                const Vector3<float> &del_ang_rad, float del_time_s,
                                uint32_t time_ms, uint16_t delay_ms,
                                const Vector3<float> &pos_offset_m)
{
    end_frame();
    const log_RBOH old = _RBOH.body;
    log_RBOH &r = _RBOH.body;
    r.quality = quality;
    r.delPos_x = del_pos_m.x;
    r.delPos_y = del_pos_m.y;
    r.delPos_z = del_pos_m.z;
    r.delAng_x = del_ang_rad.x;
    r.delAng_y = del_ang_rad.y;
    r.delAng_z = del_ang_rad.z;
    r.delTime = del_time_s;
    r.timeStamp_ms = time_ms;
    r.posOffset_x = pos_offset_m.x;
    r.posOffset_y = pos_offset_m.y;
    r.posOffset_z = pos_offset_m.z;
    r.delay_ms = delay_ms;
    WriteLogMessage(LOG_RBOH_MSG, _RBOH, &old);
}

void HK_DAL::set_takeoff_expected()
{
    // Without sources the request is dropped, and the caller is not told.
    if (_sources != nullptr) {
        _sources->set_takeoff_expected();
    }
}

namespace HK {
HK_DAL &dal()
{
    static HK_DAL *dal = nullptr;
    if (dal == nullptr) {
        dal = new (std::nothrow) HK_DAL();
        // The nothrow form returns null instead of throwing, so a lack of memory ends in a panic
        // with a message. Once made, the object is kept and later calls return the same one.
        if (dal == nullptr) {
            HK_HAL::panic("Unable to allocate %s", "DAL");
        }
    }
    return *dal;
}
} // namespace HK

void *HK_DAL::malloc_type(size_t size, HK_HAL::Util::Memory_Type mem_type)
{
    return hal.util != nullptr ? hal.util->malloc_type(size, mem_type) : nullptr;
}
