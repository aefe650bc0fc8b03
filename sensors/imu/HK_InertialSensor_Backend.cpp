/*
 * Carries samples from a chip driver into the arrays of the front-end _imu, indexed by instance,
 * and publishes them to its readers. A driver first calls the rotate-and-correct method, then the
 * notify method, which measures the rate, settles the time step, integrates, filters and logs.
 * update_accel() and update_gyro() later copy the accumulated deltas and the last filtered value
 * to the published fields and empty the accumulators. Both sides meet under _sem, which also
 * covers the filters, since the update methods change their coefficients.
 */
#include "sensors/imu/HK_InertialSensor_Backend.hpp"

#include "core/logger/HK_Logger.hpp"
#include "core/math/HK_Math.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/WithSemaphore.hpp"
#include "sensors/imu/LogStructure_INS.hpp"

#include <cmath>

namespace {

// The rate estimate converges quickly this long after boot.
constexpr uint32_t CONVERGING_MS = 30000;
// Below this measured rate a sample without a time is dropped.
constexpr float MIN_RATE_HZ = 40.0f;

// A NaN or infinite component makes the sum NaN or infinite; one sum
// instead of six classifications on the per-sample path. (Finite values
// large enough for the sum to overflow are far outside any sensor range.)
bool finite(const Vector3f &v)
{
    // Opposite infinities add up to NaN, so they cannot cancel into a finite sum.
    return std::isfinite(v.x + v.y + v.z);
}

} // namespace

// The semaphore is chosen by the number of back-ends at construction, so that count has to grow
// between two constructions for each to get its own. At the maximum the index stays on the last
// slot, which keeps it inside the array.
HK_InertialSensor_Backend::HK_InertialSensor_Backend(HK_InertialSensor &imu)
    : _imu(imu), _sem(imu._backend_sems[imu._backend_count < HK_InertialSensor::MAX_BACKENDS
                                            ? imu._backend_count
                                            : HK_InertialSensor::MAX_BACKENDS - 1])
{
}

bool HK_InertialSensor_Backend::converging()
{
    return HK_HAL::millis() < CONVERGING_MS;
}

// Offset and scale belong to the sensor's own axes, so they go between the sensor rotation and the
// board rotation; after the latter they would hit the wrong axes. With offset 0.2 and scale 1.01,
// an x of 10.0 becomes 9.898.
void HK_InertialSensor_Backend::_rotate_and_correct_accel(uint8_t instance, Vector3f &accel)
{
    accel.rotate(_imu._accel_orientation[instance]);
    // While either kind of calibration runs, the samples stay uncorrected, so the old offsets and
    // scales do not enter the new result.
    if (!_imu._calibrating_accel && !(_imu._acal != nullptr && _imu._acal->running())) {
        accel -= _imu._accel_offset[instance].get();
        const Vector3f &s = _imu._accel_scale[instance].get();
        accel.x *= s.x;
        accel.y *= s.y;
        accel.z *= s.z;
    }
    accel.rotate(_imu._board_orientation);
}

// Same order as for the accel, but with an offset only, which is left out while the gyro is being
// calibrated.
void HK_InertialSensor_Backend::_rotate_and_correct_gyro(uint8_t instance, Vector3f &gyro)
{
    gyro.rotate(_imu._gyro_orientation[instance]);
    if (!_imu._calibrating_gyro) {
        gyro -= _imu._gyro_offset[instance].get();
    }
    gyro.rotate(_imu._board_orientation);
}

// Counts samples over windows of just over a second and low-passes the result into rate_hz. With
// an estimate of 1600 Hz and a window showing 1650 Hz, the new estimate is 1610 Hz while
// converging and 1601 Hz afterwards.
void HK_InertialSensor_Backend::update_sensor_rate(uint16_t &count, uint32_t &start_us,
                                                   float &rate_hz) const
{
    const uint32_t now = HK_HAL::micros();
    // Zero means no open window. The sample that opens one is not counted, so count is the number
    // of intervals since start_us.
    if (start_us == 0) {
        count = 0;
        start_us = now;
        return;
    }
    count++;
    // Unsigned subtraction stays right when the 32-bit microsecond clock wraps.
    const uint32_t elapsed = now - start_us;
    if (elapsed > 1000000u) {
        float observed = float(count) * 1.0e6f / float(elapsed);
        if (converging()) {
            // The clamp bounds what one odd window can do: here at most 20 % up or 10 % down.
            observed = HK_CONSTRAIN_FLOAT(observed, 0.5f * rate_hz, 2.0f * rate_hz);
            rate_hz = 0.8f * rate_hz + 0.2f * observed;
        } else {
            // After convergence a window moves the estimate by at most 0.1 %.
            observed = HK_CONSTRAIN_FLOAT(observed, 0.95f * rate_hz, 1.05f * rate_hz);
            rate_hz = 0.98f * rate_hz + 0.02f * observed;
        }
        count = 0;
        start_us = now;
    }
}

// Settles the time step of one sample and moves last_us on. Two known times give their difference;
// otherwise the step is the measured period, which suits samples read from a FIFO in a bunch,
// whose arrival times say nothing about their spacing. On false, neither time is changed.
bool HK_InertialSensor_Backend::sample_dt(uint64_t &sample_us, uint64_t &last_us, float rate_hz,
                                          float &dt) const
{
    if (sample_us != 0 && last_us != 0) {
        dt = float(sample_us - last_us) * 1.0e-6f;
        last_us = sample_us;
        return true;
    }
    // Also keeps a rate of zero out of the division below.
    if (rate_hz < MIN_RATE_HZ) {
        return false;
    }
    // 1600 Hz gives 0.000625 s.
    dt = 1.0f / rate_hz;
    last_us = HK_HAL::micros64();
    // Handed back to the caller, which logs the sample under this time.
    sample_us = last_us;
    return true;
}

// Takes one corrected accel sample through rate, time step, vibration, integration and filter. A
// sample without a usable time step still counts towards the rate, but goes no further.
void HK_InertialSensor_Backend::_notify_new_accel_raw_sample(uint8_t instance,
                                                             const Vector3f &accel,
                                                             uint64_t sample_us)
{
    HK_InertialSensor &f = _imu;
    update_sensor_rate(f._sample_accel_count[instance], f._sample_accel_start_us[instance],
                       f._accel_raw_sample_rates[instance]);
    // Saved first, because sample_dt() overwrites the stored time and the gap check needs the old
    // one.
    const uint64_t previous_us = f._accel_last_sample_us[instance];
    float dt = 0.0f;
    if (!sample_dt(sample_us, f._accel_last_sample_us[instance],
                   f._accel_raw_sample_rates[instance], dt)) {
        return;
    }
    f.calc_vibration_and_clipping(instance, accel, dt);
    {
        WITH_SEMAPHORE(_sem);
        // After a long gap the old sum no longer describes a continuous stretch. It is dropped,
        // and with dt at 0 this sample adds nothing to the integral, though it still feeds the
        // filter.
        if (HK_HAL::micros64() - previous_us > SAMPLE_GAP_RESET_US) {
            f._delta_velocity_acc[instance].zero();
            f._delta_velocity_acc_dt[instance] = 0.0f;
            dt = 0.0f;
        }
        // Velocity and time are summed together, so a reader can divide one by the other. At 9.8
        // m/s² and 0.000625 s a sample adds 0.006125 m/s.
        f._delta_velocity_acc[instance] += accel * dt;
        f._delta_velocity_acc_dt[instance] += dt;
        Vector3f filtered = f._accel_filter[instance].apply(accel);
        // The filter has memory and would keep a NaN, so it is reset; _accel_filtered holds its
        // last finite value.
        if (!finite(filtered)) {
            f._accel_filter[instance].reset();
        } else {
            f._accel_filtered[instance] = filtered;
        }
        f._new_accel_data[instance] = true;
    }
    // Logged after the semaphore is released, so that writing does not hold up update_accel().
    log_accel_raw(instance, sample_us,
                  f.batchsampler.doing_post_filter_logging() ? f._accel_filtered[instance] : accel);
}

// Follows the accel path, but integrates angles with the previous rate and a coning term, since
// rotations about changing axes do not simply add up.
void HK_InertialSensor_Backend::_notify_new_gyro_raw_sample(uint8_t instance, const Vector3f &gyro,
                                                            uint64_t sample_us)
{
    HK_InertialSensor &f = _imu;
    update_sensor_rate(f._sample_gyro_count[instance], f._sample_gyro_start_us[instance],
                       f._gyro_raw_sample_rates[instance]);
    const uint64_t previous_us = f._gyro_last_sample_us[instance];
    float dt = 0.0f;
    if (!sample_dt(sample_us, f._gyro_last_sample_us[instance], f._gyro_raw_sample_rates[instance],
                   dt)) {
        return;
    }
    // Trapezoid rule: rates of 1.0 and then 1.2 rad/s over 0.000625 s give 0.0006875 rad.
    Vector3f delta = (gyro + f._last_raw_gyro[instance]) * (0.5f * dt);
    // Coning: ((accumulated + last delta / 6) x delta) / 2.
    const Vector3f coning =
        ((f._delta_angle_acc[instance] + f._last_delta_angle[instance] * (1.0f / 6.0f)) % delta) *
        0.5f;
    {
        WITH_SEMAPHORE(_sem);
        if (HK_HAL::micros64() - previous_us > SAMPLE_GAP_RESET_US) {
            f._delta_angle_acc[instance].zero();
            f._delta_angle_acc_dt[instance] = 0.0f;
            dt = 0.0f;
            // Built with a rate from before the gap, so it is cleared as well as dt.
            delta.zero();
        }
        f._delta_angle_acc[instance] += delta + coning;
        f._delta_angle_acc_dt[instance] += dt;
        // Kept for the next sample's coning and trapezoid; both values must be written only after
        // this sample has used the old ones.
        f._last_delta_angle[instance] = delta;
        f._last_raw_gyro[instance] = gyro;
        apply_gyro_filters(instance, gyro);
        f._new_gyro_data[instance] = true;
    }
    log_gyro_raw(instance, sample_us, gyro, f._gyro_filtered[instance]);
}

// Chains the enabled notches and the low-pass, each fed with the output of the one before. Runs
// with _sem held by the caller.
void HK_InertialSensor_Backend::apply_gyro_filters(uint8_t instance, const Vector3f &gyro)
{
    HK_InertialSensor &f = _imu;
    Vector3f x = gyro;
    const uint8_t ahrs_primary = f._neighbours->ahrs_primary_gyro(f._primary_gyro);
    for (HK_InertialSensor::HarmonicNotch &n : f._harmonic_notch) {
        if (!n.params_.enabled()) {
            continue;
        }
        const bool all_imus = (n.params_.options() & (1 << 3)) != 0;
        // Unless option bit 3 asks for all IMUs, a notch runs only on the primary gyro. The others
        // are kept reset, so that a change of primary starts them without stale history.
        if (n.inactive || (!all_imus && instance != ahrs_primary)) {
            n.filter[instance].reset();
        } else {
            x = n.filter[instance].apply(x);
        }
    }
    // The low-pass runs last, to damp what the notches add.
    x = f._gyro_filter[instance].apply(x);
    // The bad value may sit in any stage, so all of them are reset, and _gyro_filtered keeps its
    // last finite value.
    if (!finite(x)) {
        f._gyro_filter[instance].reset();
        for (HK_InertialSensor::HarmonicNotch &n : f._harmonic_notch) {
            n.filter[instance].reset();
        }
        return;
    }
    f._gyro_filtered[instance] = x;
}

// Publishes what the sample path has gathered since the last call. Without a new sample the
// published values stay as they were.
void HK_InertialSensor_Backend::update_accel(uint8_t instance)
{
    HK_InertialSensor &f = _imu;
    WITH_SEMAPHORE(_sem);
    if (f._new_accel_data[instance]) {
        f._accel[instance] = f._accel_filtered[instance];
        f._accel_healthy[instance] = true;
        // Copied and cleared under one hold of the semaphore, so a sample arriving meanwhile falls
        // wholly into the next interval and is neither lost nor counted twice.
        f._delta_velocity[instance] = f._delta_velocity_acc[instance];
        f._delta_velocity_dt[instance] = f._delta_velocity_acc_dt[instance];
        f._delta_velocity_valid[instance] = true;
        f._delta_velocity_acc[instance].zero();
        f._delta_velocity_acc_dt[instance] = 0.0f;
        f._new_accel_data[instance] = false;
        // The six-position calibration takes the delta velocity without
        // the board rotation (offsets and scales are not in it).
        if (f._accel_calibrator != nullptr &&
            f._accel_calibrator[instance].get_status() == ACCEL_CAL_COLLECTING_SAMPLE) {
            // A copy, so that undoing the board rotation leaves the published delta velocity
            // alone.
            Vector3f dv = f._delta_velocity[instance];
            dv.rotate_inverse(f._board_orientation);
            f._accel_calibrator[instance].new_sample(dv, f._delta_velocity_dt[instance]);
        }
    }
    const int16_t cutoff = f._accel_filter_cutoff.get();
    // Outside the new-data branch, so a changed cutoff takes effect even when no sample has
    // arrived.
    if (cutoff != _last_accel_filter_hz) {
        f._accel_filter[instance].set_cutoff_frequency(f._accel_raw_sample_rates[instance],
                                                       float(cutoff));
        _last_accel_filter_hz = cutoff;
    }
}

// Publishes the gyro as update_accel() does the accel, then brings the low-pass and the notches up
// to date.
void HK_InertialSensor_Backend::update_gyro(uint8_t instance)
{
    HK_InertialSensor &f = _imu;
    WITH_SEMAPHORE(_sem);
    if (f._new_gyro_data[instance]) {
        f._gyro[instance] = f._gyro_filtered[instance];
        f._gyro_healthy[instance] = true;
        f._delta_angle[instance] = f._delta_angle_acc[instance];
        f._delta_angle_dt[instance] = f._delta_angle_acc_dt[instance];
        f._delta_angle_valid[instance] = true;
        f._delta_angle_acc[instance].zero();
        f._delta_angle_acc_dt[instance] = 0.0f;
        f._new_gyro_data[instance] = false;
    }
    const float rate = f._gyro_raw_sample_rates[instance];
    const int16_t cutoff = f._gyro_filter_cutoff.get();
    const bool conv = converging();
    // The coefficients depend on the sample rate, which still moves while converging, so they are
    // recomputed on every call until then and afterwards only for a new cutoff.
    if (cutoff != _last_gyro_filter_hz || conv) {
        f._gyro_filter[instance].set_cutoff_frequency(rate, float(cutoff));
        _last_gyro_filter_hz = cutoff;
    }
    // Done with _sem still held, because the sample path applies these same filters.
    for (HK_InertialSensor::HarmonicNotch &n : f._harmonic_notch) {
        if (n.params_.enabled()) {
            n.update_params(instance, conv, rate);
        }
    }
}

void HK_InertialSensor_Backend::_publish_temperature(uint8_t instance, float celsius)
{
    _imu._temperature[instance] = celsius;
}

void HK_InertialSensor_Backend::_inc_accel_error_count(uint8_t instance)
{
    _imu._accel_error_count[instance]++;
}

void HK_InertialSensor_Backend::_inc_gyro_error_count(uint8_t instance)
{
    _imu._gyro_error_count[instance]++;
}

// A start time of zero makes the next sample open a new rate window; the rate estimate itself is
// kept.
void HK_InertialSensor_Backend::notify_accel_fifo_reset(uint8_t instance)
{
    _imu._sample_accel_count[instance] = 0;
    _imu._sample_accel_start_us[instance] = 0;
}

void HK_InertialSensor_Backend::notify_gyro_fifo_reset(uint8_t instance)
{
    _imu._sample_gyro_count[instance] = 0;
    _imu._sample_gyro_start_us[instance] = 0;
}

void HK_InertialSensor_Backend::log_register_change(uint32_t bus_id,
                                                    const HK_HAL::Device::checkreg &reg)
{
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger == nullptr) {
        return;
    }
    logger->Write("IREG", "TimeUS,DevID,Bank,Reg,Val", "QIBBB", HK_HAL::micros64(), bus_id,
                  reg.bank, reg.regnum, reg.value);
}

bool HK_InertialSensor_Backend::should_log_imu_raw() const
{
    HK_Logger *logger = HK_Logger::get_singleton();
    // All bits set means that no raw logging bit was chosen, so the logger is not asked.
    if (_imu._log_raw_bit == uint32_t(-1) || logger == nullptr) {
        return false;
    }
    return logger->should_log(_imu._log_raw_bit);
}

// A sample goes either to the log as a record or to the batch sampler, not to both, and a sampler
// working at sensor rate is left out here. Without a logger it goes to neither.
void HK_InertialSensor_Backend::log_accel_raw(uint8_t instance, uint64_t sample_us,
                                              const Vector3f &accel)
{
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger == nullptr) {
        return;
    }
    if (!should_log_imu_raw()) {
        if (!_imu.batchsampler.doing_sensor_rate_logging()) {
            _imu.batchsampler.sample(instance, HK_InertialSensor::IMU_SENSOR_TYPE_ACCEL, sample_us,
                                     accel);
        }
        return;
    }
    const uint64_t now = HK_HAL::micros64();
    // Filled by position, so the order must follow log_ACC. The first time is that of writing, the
    // second that of the sample, which falls back to the former if zero.
    const log_ACC rec{HEAD_BYTE1, HEAD_BYTE2, LOG_ACC_MSG,
                      now,        instance,   sample_us != 0 ? sample_us : now,
                      accel.x,    accel.y,    accel.z};
    (void)logger->WriteBlock(&rec, sizeof(rec));
}

void HK_InertialSensor_Backend::log_gyro_raw(uint8_t instance, uint64_t sample_us,
                                             const Vector3f &raw, const Vector3f &filtered)
{
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger == nullptr) {
        return;
    }
    const int16_t opt = _imu._raw_logging_options.get();
    const bool primary = instance == _imu._neighbours->ahrs_primary_gyro(_imu._primary_gyro);
    // Option bit 1 logs every gyro and bit 0 only the primary one; raw IMU logging also selects
    // all. With options 1, a gyro that is not primary goes to the batch sampler unless raw logging
    // is on.
    if (!((opt & (1 << 1)) || ((opt & (1 << 0)) && primary) || should_log_imu_raw())) {
        HK_InertialSensor::BatchSampler &b = _imu.batchsampler;
        if (!b.doing_sensor_rate_logging()) {
            b.sample(instance, HK_InertialSensor::IMU_SENSOR_TYPE_GYRO, sample_us,
                     b.doing_post_filter_logging() ? filtered : raw);
        }
        return;
    }
    const uint64_t now = HK_HAL::micros64();
    const uint64_t when = sample_us != 0 ? sample_us : now;
    // Gyro records share the log_ACC layout; the message id tells them apart.
    auto write = [&](uint8_t i, const Vector3f &g) {
        const log_ACC rec{HEAD_BYTE1, HEAD_BYTE2, LOG_GYR_MSG, now, i, when, g.x, g.y, g.z};
        (void)logger->WriteBlock(&rec, sizeof(rec));
    };
    // Bit 3 takes precedence over bit 2 and writes both versions. The filtered one goes under a
    // shifted number: with three gyros, instance 1 is logged raw as 1 and filtered as 4.
    if (opt & (1 << 3)) {
        write(instance, raw);
        write(uint8_t(instance + _imu._gyro_count), filtered);
    } else if (opt & (1 << 2)) {
        write(instance, filtered);
    } else {
        write(instance, raw);
    }
}
