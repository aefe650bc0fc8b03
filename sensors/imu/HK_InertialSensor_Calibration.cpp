// The calibrations of HK_InertialSensor: gyro offsets at start-up and on
// request. They run in the main thread and block it while they sample,
// calling update() and wait_for_sample() themselves.
#include "sensors/imu/HK_InertialSensor.hpp"

#include "core/math/HK_Math.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"

namespace {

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

bool HK_InertialSensor::calibrate_gyros()
{
    init_gyro();
    if (!gyro_calibrated_ok_all()) {
        return false;
    }
    _neighbours->ahrs_reset_gyro_drift();
    return true;
}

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
    const Rotation saved_orientation = _board_orientation;
    _board_orientation = ROTATION_NONE;
    const uint8_t n = _gyro_count < MAX_GYROS ? _gyro_count : MAX_GYROS;
    float best_diff[MAX_GYROS];
    Vector3f best_avg[MAX_GYROS];
    Vector3f last_average[MAX_GYROS];
    Vector3f new_offset[MAX_GYROS];
    bool converged[MAX_GYROS];
    for (uint8_t k = 0; k < n; k++) {
        _gyro_offset[k].set(Vector3f());
        best_diff[k] = -1.0f;
        last_average[k].zero();
        new_offset[k].zero();
        converged[k] = false;
    }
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
        if ((get_accel(0) - accel_start).length() > GYRO_CAL_ACCEL_MOVE_M_S2) {
            continue;  // the vehicle moved
        }
        for (uint8_t k = 0; k < n; k++) {
            const Vector3f avg = sum[k] * (1.0f / float(GYRO_CAL_SAMPLES));
            const float norm = (last_average[k] - avg).length();
            if (best_diff[k] < 0.0f) {
                best_diff[k] = norm;
                best_avg[k] = avg;
            } else if (norm < GYRO_CAL_CONVERGED_RAD_S) {
                last_average[k] = (avg + last_average[k]) * 0.5f;
                if (!converged[k] || last_average[k].length() < new_offset[k].length()) {
                    new_offset[k] = last_average[k];
                }
                if (!converged[k]) {
                    converged[k] = true;
                    num_converged++;
                }
            } else if (norm < best_diff[k]) {
                best_diff[k] = norm;
                best_avg[k] = (avg + last_average[k]) * 0.5f;
            }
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
