// The calibrations of HK_InertialSensor: gyro offsets at start-up and on
// request, level trim, the one-position accel calibration, and saving the
// six-position one (computed by HK_AccelCal and AccelCalibrator). They run in the main thread and
// block it while they sample, calling update() and wait_for_sample() themselves.
#include "sensors/imu/HK_InertialSensor.hpp"

#include "core/math/HK_Math.hpp"
#include "core/math/QuaternionT.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/Util.hpp"

#include <new>

namespace {

// The longest run is 121 passes of 50 samples 5 ms apart, about 30 s in delays alone; one pass
// takes about 250 ms.
constexpr uint8_t GYRO_CAL_PASSES = 121;
constexpr uint8_t GYRO_CAL_SAMPLES = 50;
constexpr uint16_t GYRO_CAL_SAMPLE_MS = 5;
// A pass in which accel 0 moved more than this is skipped.
constexpr float GYRO_CAL_ACCEL_MOVE_M_S2 = 0.2f;
// Two consecutive averages closer than this converge (0.1 °/s).
constexpr float GYRO_CAL_CONVERGED_RAD_S = 0.0017453292f;

} // namespace

void HK_InertialSensor::init_gyro()
{
    _init_gyro();
    _save_gyro_calibration();
}

// False if a gyro did not converge, although init_gyro() has then stored its best estimate. The
// drift is reset on full success, as an estimate made with the old offsets no longer fits the new
// ones.
bool HK_InertialSensor::calibrate_gyros()
{
    init_gyro();
    if (!gyro_calibrated_ok_all()) {
        return false;
    }
    _neighbours->ahrs_reset_gyro_drift();
    return true;
}

// Averages each gyro at rest in passes of 50 samples and takes its offset from two successive
// averages that agree. The offsets are set here but not stored; init_gyro() does that afterwards.
void HK_InertialSensor::_init_gyro()
{
    if (calibrating()) {
        return;
    }
    _calibrating_gyro = true;
    _neighbours->notify_initialising(true);
    if (hal.console != nullptr) {
        hal.console->printf("Init Gyro");
    }
    // The sample path applies offsets before the board orientation, so they must be measured
    // without that rotation. Otherwise an offset would land on the wrong axis of a rotated board.
    const Rotation saved_orientation = _board_orientation;
    _board_orientation = ROTATION_NONE;
    const uint8_t n = _gyro_count < MAX_GYROS ? _gyro_count : MAX_GYROS;
    float best_diff[MAX_GYROS];
    Vector3f best_avg[MAX_GYROS];
    Vector3f last_average[MAX_GYROS];
    Vector3f new_offset[MAX_GYROS];
    bool converged[MAX_GYROS];
    for (uint8_t k = 0; k < n; k++) {
        // With a zero offset, the averages below are the full bias rather than what is left after
        // the old correction.
        _gyro_offset[k].set(Vector3f());
        // A length cannot be negative, so -1 marks a gyro that has no usable pass yet.
        best_diff[k] = -1.0f;
        last_average[k].zero();
        new_offset[k].zero();
        converged[k] = false;
    }
    // Lets readings corrected with the old offsets and orientation give way to new ones before the
    // first average.
    for (uint8_t i = 0; i < 5; i++) {
        hal.scheduler->delay(GYRO_CAL_SAMPLE_MS);
        update();
    }
    uint8_t num_converged = 0;
    for (uint8_t pass = 0; pass < GYRO_CAL_PASSES && num_converged < n; pass++) {
        hal.scheduler->expect_delay_ms(1000);
        if (hal.console != nullptr) {
            hal.console->printf("*");
        }
        const Vector3f accel_start = get_accel(0);
        Vector3f sum[MAX_GYROS];
        for (uint8_t s = 0; s < GYRO_CAL_SAMPLES; s++) {
            update();
            for (uint8_t k = 0; k < n; k++) {
                sum[k] += get_gyro(k);
            }
            hal.scheduler->delay(GYRO_CAL_SAMPLE_MS);
        }
        // Compares the start and end of the pass. A skipped pass counts towards the limit but
        // leaves last_average alone, so the next still pass is compared with the last still one.
        if ((get_accel(0) - accel_start).length() > GYRO_CAL_ACCEL_MOVE_M_S2) {
            continue; // the vehicle moved
        }
        for (uint8_t k = 0; k < n; k++) {
            const Vector3f avg = sum[k] * (1.0f / float(GYRO_CAL_SAMPLES));
            const float norm = (last_average[k] - avg).length();
            // The first usable pass has no predecessor: last_average is still zero, so norm is
            // just the length of the average. It seeds the fallback and cannot converge, which
            // takes at least two passes.
            if (best_diff[k] < 0.0f) {
                best_diff[k] = norm;
                best_avg[k] = avg;
            } else if (norm < GYRO_CAL_CONVERGED_RAD_S) {
                // Averages of 0.010 and 0.011 rad/s on one axis differ by 0.001, under the limit
                // of about 0.00175, and give an offset of 0.0105. While other gyros are still
                // settling, a converged one goes on and keeps its smallest offset.
                last_average[k] = (avg + last_average[k]) * 0.5f;
                if (!converged[k] || last_average[k].length() < new_offset[k].length()) {
                    new_offset[k] = last_average[k];
                }
                if (!converged[k]) {
                    converged[k] = true;
                    num_converged++;
                }
            } else if (norm < best_diff[k]) {
                // Not converged, but the closest pair so far: its mean is the fallback offset if
                // the passes run out.
                best_diff[k] = norm;
                best_avg[k] = (avg + last_average[k]) * 0.5f;
            }
            // Overwrites the mean formed on convergence, so the next pass is compared with this
            // pass's own average.
            last_average[k] = avg;
        }
    }
    if (hal.console != nullptr) {
        hal.console->printf("\n");
    }
    for (uint8_t k = 0; k < n; k++) {
        if (converged[k]) {
            _gyro_cal_ok[k] = true;
            _gyro_offset[k].set(new_offset[k]);
        } else {
            // The fallback is used, but the gyro is marked as not calibrated. If movement spoiled
            // every pass, best_diff is still -1 and the message shows about -57 dps.
            if (hal.console != nullptr) {
                hal.console->printf("gyro[%u] did not converge: diff=%f dps (expected < %f)\n",
                                    unsigned(k), double(best_diff[k] * (180.0f / HK_PI)), 0.1);
            }
            _gyro_cal_ok[k] = false;
            _gyro_offset[k].set(best_avg[k]);
        }
    }
    _board_orientation = saved_orientation;
    _calibrating_gyro = false;
    _neighbours->notify_initialising(false);
    _neighbours->notify_gyro_calibrated();
}

void HK_InertialSensor::_save_gyro_calibration()
{
    // The id is stored with its offset, which ties the offset to the sensor it was measured on.
    // Slots without a gyro are cleared so that values of an earlier sensor do not linger.
    for (uint8_t i = 0; i < MAX_GYROS; i++) {
        if (i < _gyro_count) {
            _gyro_offset[i].save();
            _gyro_id[i].save();
        } else {
            _gyro_offset[i].set_and_save(Vector3f());
            _gyro_id[i].set_and_save(0);
        }
    }
}

// ---------------------------------------------------------------- trim

namespace {

// Level trim and the one-position calibration: at most one per 5 s.
constexpr uint32_t ACCEL_CAL_INTERVAL_MS = 5000;
constexpr float MAX_TRIM_RAD = 0.17453292f; // 10°
constexpr float GRAVITY_M_S2 = 9.80665f;
constexpr uint8_t SIMPLE_CAL_PASSES = 41;
constexpr float SIMPLE_CAL_CONVERGED_M_S2 = 0.05f;

} // namespace

// Gets roll and pitch from the direction of gravity; a level vehicle reads (0, 0, -9.81) and gives
// 0 for both. A reading of (0.855, 0, -9.77) gives a pitch of 5 degrees. trim_rad.z is an input,
// checked and kept; x and y are written only on success.
bool HK_InertialSensor::_calculate_trim(const Vector3f &accel_sample, Vector3f &trim_rad)
{
    // With both signs turned, level lies at angle 0. atan2f keeps the quadrant, so an inverted
    // vehicle comes out near 180 degrees and is refused.
    const float roll = atan2f(-accel_sample.y, -accel_sample.z);
    const float pitch = atan2f(
        accel_sample.x, sqrtf(accel_sample.y * accel_sample.y + accel_sample.z * accel_sample.z));
    if (fabsf(roll) > MAX_TRIM_RAD || fabsf(pitch) > MAX_TRIM_RAD ||
        fabsf(trim_rad.z) > MAX_TRIM_RAD) {
        HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO,
                                     "trim over maximum of 10 degrees");
        return false;
    }
    trim_rad.x = roll;
    trim_rad.y = pitch;
    HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO,
                                 "Trim OK: roll=%.2f pitch=%.2f yaw=%.2f",
                                 double(roll * HK_RAD_TO_DEG), double(pitch * HK_RAD_TO_DEG),
                                 double(trim_rad.z * HK_RAD_TO_DEG));
    return true;
}

uint8_t HK_InertialSensor::calibrate_trim()
{
    // A _last_accel_cal_ms of 0 means that no calibration has run yet, so the interval does not
    // apply.
    if (calibrating() || (_last_accel_cal_ms != 0 &&
                          HK_HAL::millis() - _last_accel_cal_ms < ACCEL_CAL_INTERVAL_MS)) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    if (!calibrate_gyros()) {
        return MAV_RESULT_FAILED;
    }
    // Starts from the current trim so that its yaw, which gravity cannot show, is carried through
    // unchanged.
    Vector3f trim = _neighbours->ahrs_trim();
    _trimming_accel = true;
    // One main loop period, rounded: 400 Hz gives 3 ms, 50 Hz gives 20 ms. At 3 ms the loops below
    // make 33 rounds to settle and 133 to average.
    const uint8_t step_ms = uint8_t(1000.0f / float(_loop_rate > 0 ? _loop_rate : 50) + 0.5f);
    uint8_t result = MAV_RESULT_FAILED;
    Vector3f sum;
    uint16_t n = 0;
    bool ok = true;
    for (uint16_t i = 0; i < 100 / step_ms; i++) {
        wait_for_sample();
        update();
        hal.scheduler->delay(step_ms);
    }
    for (uint16_t i = 0; i < 400 / step_ms && ok; i++) {
        wait_for_sample();
        update();
        // A single unhealthy reading ends the run; the result stays FAILED and the AHRS keeps its
        // trim.
        if (_accel_count == 0 || !get_accel_health(0)) {
            ok = false;
            break;
        }
        sum += get_accel(0);
        n++;
        hal.scheduler->delay(step_ms);
    }
    if (ok && n > 0 && _calculate_trim(sum / float(n), trim)) {
        _neighbours->ahrs_set_trim(trim);
        result = MAV_RESULT_ACCEPTED;
    }
    // Taken at the end, and after a failed trim too, so the 5 s interval counts from when the
    // sampling stopped.
    _last_accel_cal_ms = HK_HAL::millis();
    _trimming_accel = false;
    return result;
}

// ---------------------------------------------------------------- one position

bool HK_InertialSensor::simple_accel_cal_converge(uint8_t n, Vector3f *new_offsets)
{
    // Works like the gyro passes, but has no movement check and no fallback: an accel that does
    // not settle within 41 passes, about 10 s, makes the result false.
    Vector3f last_average[MAX_ACCELS];
    bool converged[MAX_ACCELS] = {};
    uint8_t num_converged = 0;
    for (uint8_t j = 0; j < SIMPLE_CAL_PASSES && num_converged < n; j++) {
        if (hal.console != nullptr) {
            hal.console->printf("*");
        }
        Vector3f sum[MAX_ACCELS];
        for (uint8_t s = 0; s < GYRO_CAL_SAMPLES; s++) {
            update();
            for (uint8_t k = 0; k < n; k++) {
                sum[k] += get_accel(k);
            }
            hal.scheduler->delay(GYRO_CAL_SAMPLE_MS);
        }
        for (uint8_t k = 0; k < n; k++) {
            const Vector3f avg = sum[k] / float(GYRO_CAL_SAMPLES);
            const float diff = (last_average[k] - avg).length();
            // The first pass has only the initial zero to compare with, hence j > 0. After a match
            // last_average keeps the mean, so the next pass is compared with that mean.
            if (j > 0 && diff < SIMPLE_CAL_CONVERGED_M_S2) {
                last_average[k] = (avg + last_average[k]) * 0.5f;
                if (!converged[k] || last_average[k].length() < new_offsets[k].length()) {
                    new_offsets[k] = last_average[k];
                }
                if (!converged[k]) {
                    converged[k] = true;
                    num_converged++;
                }
            } else {
                last_average[k] = avg;
            }
        }
    }
    return num_converged == n;
}

uint8_t HK_InertialSensor::simple_accel_cal()
{
    const uint32_t now_ms = HK_HAL::millis();
    if (_last_accel_cal_ms != 0 && now_ms - _last_accel_cal_ms < ACCEL_CAL_INTERVAL_MS) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    // Zero is reserved for "no calibration yet", so a clock reading of 0 is stored as 1.
    _last_accel_cal_ms = now_ms == 0 ? 1 : now_ms;
    if (calibrating()) {
        return MAV_RESULT_TEMPORARILY_REJECTED;
    }
    // Covers the roughly 10 s that the passes can take and the half second of flushing after them.
    hal.scheduler->expect_delay_ms(20000);
    _neighbours->notify_initialising(true);
    _calibrating_accel = true;
    const Rotation saved_orientation = _board_orientation;
    // Accel offsets too are applied before the board orientation, so they are measured in the
    // unrotated frame. Gravity, as a level vehicle reads it, is turned back into that frame to be
    // subtracted there.
    _board_orientation = ROTATION_NONE;
    Vector3f gravity(0.0f, 0.0f, -GRAVITY_M_S2);
    gravity.rotate_inverse(saved_orientation);

    const uint8_t n = _accel_count < MAX_ACCELS ? _accel_count : MAX_ACCELS;
    Vector3f saved_offsets[MAX_ACCELS];
    Vector3f saved_scaling[MAX_ACCELS];
    for (uint8_t k = 0; k < n; k++) {
        // Kept for the way back: the neutral values below are set but not stored, so a failed run
        // can restore these.
        saved_offsets[k] = _accel_offset[k].get();
        saved_scaling[k] = _accel_scale[k].get();
        _accel_offset[k].set(Vector3f());
        _accel_scale[k].set(Vector3f(1.0f, 1.0f, 1.0f));
    }
    for (uint8_t i = 0; i < 5; i++) {
        hal.scheduler->delay(GYRO_CAL_SAMPLE_MS);
        update();
    }
    Vector3f new_offsets[MAX_ACCELS];
    const bool converged = simple_accel_cal_converge(n, new_offsets);
    _board_orientation = saved_orientation;
    uint8_t result;
    if (converged) {
        if (hal.console != nullptr) {
            hal.console->printf("\nPASSED\n");
        }
        for (uint8_t k = 0; k < n; k++) {
            // What remains after removing gravity is the offset: with an unrotated board, a z
            // average of -9.70 gives -9.70 + 9.80665 = 0.10665. One position cannot separate scale
            // from offset, so the scale is stored as 1.
            _accel_offset[k].set_and_save(new_offsets[k] - gravity);
            _accel_scale[k].save();
            _accel_id[k].save();
            _accel_id_ok[k] = true;
        }
        for (uint8_t k = n; k < MAX_ACCELS; k++) {
            _accel_offset[k].set_and_save(Vector3f());
            _accel_scale[k].set_and_save(Vector3f());
            _gyro_offset[k].set_and_save(Vector3f());
            _accel_id[k].set_and_save(0);
        }
        // The offsets now make the present attitude read as level, so an earlier trim would tilt
        // it again.
        _neighbours->ahrs_set_trim(Vector3f());
        result = MAV_RESULT_ACCEPTED;
    } else {
        if (hal.console != nullptr) {
            hal.console->printf("\nFAILED\n");
        }
        for (uint8_t k = 0; k < n; k++) {
            _accel_offset[k].set(saved_offsets[k]);
            _accel_scale[k].set(saved_scaling[k]);
        }
        result = MAV_RESULT_FAILED;
    }
    _calibrating_accel = false;
    // Flush the samples taken meanwhile.
    const uint32_t flush_start_ms = HK_HAL::millis();
    while (HK_HAL::millis() - flush_start_ms < 500) {
        update();
    }
    // Done after the flush, so that the AHRS restarts on readings made with the final offsets and
    // orientation.
    _neighbours->ahrs_reset();
    _neighbours->notify_initialising(false);
    // Set again because the run itself may outlast the 5 s interval counted from its start.
    _last_accel_cal_ms = HK_HAL::millis();
    return result;
}

// Accepts the current accel ids and scales without measuring anything. An id of 0 marks a slot
// without a known sensor and is skipped.
void HK_InertialSensor::force_save_calibration()
{
    for (uint8_t k = 0; k < _accel_count && k < MAX_ACCELS; k++) {
        if (_accel_id[k].get() != 0) {
            _accel_id[k].save();
            _accel_scale[k].save();
            _accel_id_ok[k] = true;
        }
    }
}

// ---------------------------------------------------------------- six positions

void HK_InertialSensor::acal_init()
{
    // Each object is created once, so repeated calls keep a calibration in progress. A failed
    // allocation leaves null, and the next call tries again.
    if (_acal == nullptr) {
        _acal = new (std::nothrow) HK_AccelCal();
    }
    if (_accel_calibrator == nullptr) {
        _accel_calibrator = new (std::nothrow) AccelCalibrator[MAX_ACCELS];
    }
}

void HK_InertialSensor::acal_update()
{
    if (_acal == nullptr) {
        return;
    }
    hal.scheduler->expect_delay_ms(20000);
    _acal->update();
    // Arming ends a calibration in progress; one that has not started needs no cancelling.
    if (hal.util != nullptr && hal.util->get_soft_armed() &&
        _acal->get_status() != ACCEL_CAL_NOT_STARTED) {
        _acal->cancel();
    }
}

AccelCalibrator *HK_InertialSensor::_acal_get_calibrator(uint8_t i)
{
    // Null for an index past the fitted accels, or when the array was not allocated.
    const uint8_t n = _accel_count < MAX_ACCELS ? _accel_count : MAX_ACCELS;
    return (_accel_calibrator != nullptr && i < n) ? &_accel_calibrator[i] : nullptr;
}

void HK_InertialSensor::_acal_save_calibrations()
{
    for (uint8_t k = 0; k < MAX_ACCELS; k++) {
        if (k < _accel_count) {
            if (_accel_calibrator[k].get_status() == ACCEL_CAL_SUCCESS) {
                Vector3f offset, scale;
                _accel_calibrator[k].get_calibration(offset, scale);
                _accel_offset[k].set_and_save(offset);
                _accel_scale[k].set_and_save(scale);
                _accel_id[k].save();
                _accel_id_ok[k] = true;
            } else {
                // A present accel without a result reads as uncalibrated,
                // not zeroed: scale 0 would null every reading.
                _accel_offset[k].set_and_save(Vector3f());
                _accel_scale[k].set_and_save(Vector3f(1.0f, 1.0f, 1.0f));
            }
        } else {
            // An empty slot loses its id as well, so no stored calibration is left for a sensor
            // that is not there.
            _accel_id[k].set_and_save(0);
            _accel_offset[k].set_and_save(Vector3f());
            _accel_scale[k].set_and_save(Vector3f());
        }
    }
    Vector3f m, a;
    // Option 0 leaves the trim alone, 1 takes the first sample position as level, and 2 takes the
    // body-aligned accel as the reference for level.
    switch (_trim_option.get()) {
    case 0:
        break;
    case 1:
        // A trim that failed its check must not replace the AHRS trim.
        _trim_rad.zero();
        _new_trim = get_primary_accel_cal_sample_avg(0, m) && _calculate_trim(m, _trim_rad);
        break;
    case 2:
        if (get_primary_accel_cal_sample_avg(0, m) && get_fixed_mount_accel_cal_sample(0, a)) {
            // The shortest rotation from m to a: the scalar part is |m||a| plus the dot product,
            // the vector part the cross product, and normalising yields the half angle. Unit
            // vectors 90 degrees apart give 1 and 1, which become 0.707 each, a half angle of 45
            // degrees.
            Quaternion q(safe_sqrt(m.length_squared() * a.length_squared()) + m * a, 0.0f, 0.0f,
                         0.0f);
            const Vector3f c = m % a;
            q.q2 = c.x;
            q.q3 = c.y;
            q.q4 = c.z;
            q.normalize();
            float roll, pitch, yaw;
            q.to_euler(roll, pitch, yaw);
            // Yaw is discarded: two gravity readings say nothing about heading.
            _trim_rad = Vector3f(roll, pitch, 0.0f);
            _new_trim = true;
        }
        break;
    default:
        _new_trim = false;
        break;
    }
    // Option 2 does not pass through _calculate_trim(), so its angles meet the 10 degree limit
    // here.
    if (fabsf(_trim_rad.x) > MAX_TRIM_RAD || fabsf(_trim_rad.y) > MAX_TRIM_RAD ||
        fabsf(_trim_rad.z) > MAX_TRIM_RAD) {
        HK_HAL::StatusTextSink::send(2, "ERR: Trim over maximum of %.1f degrees!!", 10.0);
        _new_trim = false;
    }
    _accel_cal_requires_reboot = true;
}

void HK_InertialSensor::_acal_event_failure()
{
    // Zero offsets and unit scales leave the readings uncorrected, the same neutral state that
    // _acal_save_calibrations() gives a present accel without a result.
    for (uint8_t k = 0; k < _accel_count && k < MAX_ACCELS; k++) {
        _accel_offset[k].set_and_notify(Vector3f());
        _accel_scale[k].set_and_notify(Vector3f(1.0f, 1.0f, 1.0f));
    }
}

// Hands each new trim out once: the flag is cleared on reading, so a second call returns false
// until another calibration sets it. trim_rad is untouched when there is nothing new.
bool HK_InertialSensor::get_new_trim(Vector3f &trim_rad)
{
    if (!_new_trim) {
        return false;
    }
    trim_rad = _trim_rad;
    _new_trim = false;
    return true;
}

bool HK_InertialSensor::get_primary_accel_cal_sample_avg(uint8_t n, Vector3f &v) const
{
    if (_accel_calibrator == nullptr) {
        return false;
    }
    Vector3f sum;
    uint8_t count = 0;
    for (uint8_t k = 0; k < _accel_count && k < MAX_ACCELS; k++) {
        const AccelCalibrator &c = _accel_calibrator[k];
        Vector3f s;
        // Accels that failed or hold too few samples are left out of the mean rather than spoiling
        // it; n counts from 0, so sample n needs more than n collected.
        if (c.get_status() == ACCEL_CAL_SUCCESS && c.get_num_samples_collected() > n &&
            c.get_sample_corrected(n, s)) {
            sum += s;
            count++;
        }
    }
    if (count == 0) {
        return false;
    }
    v = sum / float(count);
    // The mean is still in the frame before board rotation; the trim needs it in that of the
    // vehicle.
    v.rotate(_board_orientation);
    return true;
}

bool HK_InertialSensor::get_fixed_mount_accel_cal_sample(uint8_t n, Vector3f &v) const
{
    // The parameter counts from 1, so 1 means accel 0, while 0 or less means that no accel is
    // body-aligned.
    const int8_t b = _acc_body_aligned.get();
    if (_accel_calibrator == nullptr || b < 1 || b > _accel_count || b > MAX_ACCELS) {
        return false;
    }
    const AccelCalibrator &c = _accel_calibrator[b - 1];
    if (c.get_status() != ACCEL_CAL_SUCCESS || c.get_num_samples_collected() <= n ||
        !c.get_sample_corrected(n, v)) {
        return false;
    }
    v.rotate(_board_orientation);
    return true;
}
