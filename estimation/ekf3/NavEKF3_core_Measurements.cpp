// NavEKF3_core: measurement intake. IMU down-sampling to filter steps and
// the IMU history, the learned biases of the IMUs not in use, the
// not-moving check, sensor selection, and the GPS, compass and barometer
// readers that time-stamp samples for the delayed horizon; the pushed
// optical-flow and odometry samples.
#include "core/logger/HK_Logger.hpp"
#include "core/math/HK_Math.hpp"
#include "estimation/dal/HK_DAL.hpp"
#include "estimation/ekf3/LogStructure_EKF3.hpp"
#include "estimation/ekf3/NavEKF3.hpp"
#include "estimation/ekf3/NavEKF3_core.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/InternalErrorReport.hpp"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint8_t GPS_FIX_2D = 2;
constexpr uint8_t GPS_FIX_3D = 3;
constexpr uint8_t SEVERITY_INFO = 6;
// EK3_AFFINITY bits.
constexpr int32_t AFFINITY_GPS = 1;
constexpr int32_t AFFINITY_BARO = 2;
constexpr int32_t AFFINITY_MAG = 4;
// Longest step accumulated whether or not prediction is permitted, s.
constexpr float MAX_STEP_S = 0.024f;
// Inactive-IMU bias learning: error limits and rate.
constexpr float INACTIVE_GYRO_ERR_MAX = 0.0872665f; // 5 deg/s
constexpr float INACTIVE_ACCEL_ERR_MAX = 1.0f;      // m/s/s
// Applied to the rate error on each call, so a bias closes about one ten-thousandth of the
// remaining gap per call. At the gyro limit of 0.0873 rad/s that is at most 8.7e-6 rad/s per call
// and axis.
constexpr float INACTIVE_BIAS_RATE = 1.0e-4f;
// Not-moving check.
constexpr float MOVE_GYRO_LIMIT = 0.0523599f; // 3 deg/s
constexpr float MOVE_ACCEL_LIMIT = 1.0f;      // m/s/s
constexpr float MOVE_GYRO_DIFF_LIMIT = 0.2f;
constexpr float MOVE_ACCEL_DIFF_LIMIT = 5.0f;
// Becoming "not moving" needs every ratio below 0.7 of the limit, while leaving that state needs
// one ratio above the full limit. A ratio between the two keeps the present state, so the flag
// does not chatter.
constexpr float MOVE_HYSTERESIS = 0.7f;
constexpr uint32_t MOVE_LOG_INTERVAL_MS = 200;

// A value in range (never a NaN) comes back without the library clamp's
// call, which the filter step makes a few hundred times; anything else
// takes HK_CONSTRAIN_FLOAT, which also reports a NaN.
__attribute__((always_inline)) inline float clamp(float v, float lo, float hi)
{
    // Both comparisons are false for a NaN, so it falls through to the library call rather than
    // being returned here.
    if (v >= lo && v <= hi) {
        return v;
    }
    return HK_CONSTRAIN_FLOAT(v, lo, hi);
}

Vector3<float> v3(float x, float y, float z)
{
    return Vector3<float>(x, y, z);
}

} // namespace

// ------------------------------------------------------- sensor selection

void NavEKF3_core::update_sensor_selection()
{
    // The primary sensors are the default, and an affinity bit lets the core take the instance
    // that matches its own index. For GPS, preferred_gps moves to that instance even without a 3D
    // fix, while selected_gps stays on the primary until the fix is there.
    const int32_t affinity = frontend->_affinity.get();
    const log_RGPH &gh = dal.gps().header();
    selected_gps = preferred_gps = gh.primary_sensor;
    if ((affinity & AFFINITY_GPS) != 0 && core_index < gh.num_sensors) {
        preferred_gps = core_index;
        if (dal.gps().info(preferred_gps).status >= GPS_FIX_3D) {
            selected_gps = preferred_gps;
        }
    }
    const log_RMGH &mh = dal.compass().header();
    if ((affinity & AFFINITY_MAG) != 0 && core_index < mh.count) {
        const log_RMGI &c = dal.compass().instance(core_index);
        // There is no fall-back to a primary compass here: if the test fails, magSelectIndex keeps
        // its value, which may be the one tryChangeCompass() chose.
        if (c.healthy != 0 && c.use_for_yaw != 0) {
            magSelectIndex = core_index;
        }
    }
    const log_RBRH &bh = dal.baro().header();
    selected_baro = bh.primary;
    if ((affinity & AFFINITY_BARO) != 0 && core_index < bh.num_instances &&
        dal.baro().instance(core_index).healthy != 0) {
        selected_baro = core_index;
    }
    // no airspeed sensor reaches the filter on this board
}

// -------------------------------------------------------------- IMU intake

void NavEKF3_core::readIMUData()
{
    HK_DAL_InertialSensor &ins = dal.ins();
    const log_RISH &h = ins.header();
    // Slow average of the loop time, with each input held between half and double the present
    // average so one long frame cannot upset it. From 0.0025 s, a 0.02 s frame counts as 0.005 s
    // and moves the average to 0.00255 s. It must start above zero, because from zero both limits
    // are zero and it would stay there.
    dtIMUavg = 0.98f * dtIMUavg + 0.02f * clamp(h.loop_delta_t, 0.5f * dtIMUavg, 2.0f * dtIMUavg);
    imuSampleTime_ms = dal.millis(); // the frame's time in ms, divided once a frame

    // the own IMU while usable, else the first usable one
    auto first_usable = [&](uint8_t flag) {
        if ((ins.instance(imu_index).flags & flag) != 0) {
            return imu_index;
        }
        for (uint8_t i = 0; i < HK_DAL_InertialSensor::NUM_IMUS; i++) {
            if ((ins.instance(i).flags & flag) != 0) {
                return i;
            }
        }
        // With no usable IMU the core stays on its own index, so the active index does not wander.
        return imu_index;
    };
    const uint8_t accel_new = first_usable(HK_DAL_InertialSensor::FLAG_USE_ACCEL);
    const uint8_t gyro_new = first_usable(HK_DAL_InertialSensor::FLAG_USE_GYRO);
    // On a switch the state takes over the bias learned for the new gyro. This has to come before
    // learnInactiveBiases(), which copies the state bias into the active slot: without the load,
    // the old gyro's bias would overwrite the value learned for the new one. The modulo maps the
    // index onto the two slots that are learned.
    if (gyro_new != gyro_index_active) {
        stateStruct.gyro_bias = inactiveBias_gyro[gyro_new % 2];
        gyro_index_active = gyro_new;
    }
    if (accel_new != accel_index_active) {
        stateStruct.accel_bias = inactiveBias_accel[accel_new % 2];
        accel_index_active = accel_new;
    }

    // Both run on every IMU frame, not just when a filter step is due, and both rely on the active
    // indices chosen above.
    learnInactiveBiases();
    updateMovementCheck();

    if (accel_index_active < h.accel_count) {
        const log_RISI &r = ins.instance(accel_index_active);
        imuDataNew.delVel = v3(r.delta_velocity_x, r.delta_velocity_y, r.delta_velocity_z);
        // The floor of 0.1 ms keeps a zero or negative interval from stalling or reversing the
        // accumulated time that decides when a step is due.
        imuDataNew.delVelDT = std::max(r.delta_velocity_dt, 1.0e-4f);
        accelPosOffset = ins.get_imu_pos_offset(accel_index_active);
    }
    if (gyro_index_active < h.gyro_count) {
        const log_RISI &r = ins.instance(gyro_index_active);
        imuDataNew.delAng = v3(r.delta_angle_x, r.delta_angle_y, r.delta_angle_z);
        imuDataNew.delAngDT = std::max(r.delta_angle_dt, 1.0e-4f);
    }
    imuDataNew.time_ms = imuSampleTime_ms;
    imuDataNew.gyro_index = gyro_index_active;
    imuDataNew.accel_index = accel_index_active;

    // accumulate in the frame of the step's start
    imuDataDownSampledNew.delAngDT += imuDataNew.delAngDT;
    imuDataDownSampledNew.delVelDT += imuDataNew.delVelDT;
    // The sample's rotation is applied first, so the quaternion holds the attitude at the end of
    // the sample relative to the step's start. The matrix made from it then turns the velocity
    // change back into the starting frame before it is summed. Normalising keeps rounding errors
    // from building up over the samples.
    imuQuatDownSampleNew.rotate(imuDataNew.delAng);
    imuQuatDownSampleNew.normalize();
    Matrix3<float> deltaRotMat;
    imuQuatDownSampleNew.rotation_matrix(deltaRotMat);
    imuDataDownSampledNew.delVel += deltaRotMat * imuDataNew.delVel;
    framesSincePredict++;

    // Subtracting half an IMU period ends the step on the sample nearest the target length instead
    // of the first one past it. Without permission to predict, samples go on accumulating up to
    // MAX_STEP_S: with 2.5 ms samples the tenth reaches 0.025 s and forces the step.
    const bool step_due =
        (imuDataDownSampledNew.delAngDT >= NavEKF3::TARGET_STEP_S - 0.5f * dtIMUavg &&
         startPredictEnabled) ||
        imuDataDownSampledNew.delAngDT >= MAX_STEP_S;
    if (!step_due) {
        runUpdates = false;
        return;
    }

    // The step's angle is taken from the accumulated quaternion, not from a sum of the angle
    // samples, so the order of rotations within the step is respected.
    imuQuatDownSampleNew.to_axis_angle(imuDataDownSampledNew.delAng);
    imuDataDownSampledNew.time_ms = imuSampleTime_ms;
    imuDataDownSampledNew.gyro_index = gyro_index_active;
    imuDataDownSampledNew.accel_index = accel_index_active;
    storedIMU.push_youngest_element(imuDataDownSampledNew);
    // Gyro and accelerometer may report different intervals, so the step length is their mean. Its
    // average is limited in the same way as dtIMUavg.
    const float dtNow = 0.5f * (imuDataDownSampledNew.delAngDT + imuDataDownSampledNew.delVelDT);
    dtEkfAvg_ = 0.98f * dtEkfAvg_ + 0.02f * clamp(dtNow, 0.5f * dtEkfAvg_, 2.0f * dtEkfAvg_);
    // The accumulators are cleared after the push, ready for the next step. time_ms is left alone
    // and goes on holding the time of the newest completed step, which readGpsData() uses as its
    // upper time limit.
    imuDataDownSampledNew.delAng.zero();
    imuDataDownSampledNew.delVel.zero();
    imuDataDownSampledNew.delAngDT = 0.0f;
    imuDataDownSampledNew.delVelDT = 0.0f;
    imuQuatDownSampleNew = QuaternionT<float>();
    framesSincePredict = 0;
    runUpdates = true;

    // The oldest entry is the delayed horizon at which measurements are fused. It is read after
    // the push so that it belongs to the history including this step.
    storedIMU.get_oldest_element(imuDataDelayed);
    // Floors the delayed intervals at a tenth of the average step, for example 1 ms for a 10 ms
    // average, so later arithmetic does not meet a zero or tiny interval.
    const float minDT = 0.1f * dtEkfAvg_;
    imuDataDelayed.delAngDT = std::max(imuDataDelayed.delAngDT, minDT);
    imuDataDelayed.delVelDT = std::max(imuDataDelayed.delVelDT, minDT);
    updateTimingStatistics();
    // Corrections are applied to copies, leaving the raw increments in imuDataDelayed. The sensor
    // indices stored with the sample are passed on, because the active IMU may have changed since
    // it was recorded.
    delAngCorrected = imuDataDelayed.delAng;
    delVelCorrected = imuDataDelayed.delVel;
    correctDeltaAngle(delAngCorrected, imuDataDelayed.delAngDT, imuDataDelayed.gyro_index);
    correctDeltaVelocity(delVelCorrected, imuDataDelayed.delVelDT, imuDataDelayed.accel_index);
}

// Tracks the extremes of the averages and of the delayed intervals. A count of zero makes the next
// call seed minimum and maximum from the current values, so clearing the count starts a new
// window. It must run after dtEkfAvg_ and imuDataDelayed have been refreshed for the step.
void NavEKF3_core::updateTimingStatistics()
{
    if (timing.count == 0) {
        timing.dtIMUavg_min = timing.dtIMUavg_max = dtIMUavg;
        timing.dtEKFavg_min = timing.dtEKFavg_max = dtEkfAvg_;
        timing.delAngDT_min = timing.delAngDT_max = imuDataDelayed.delAngDT;
        timing.delVelDT_min = timing.delVelDT_max = imuDataDelayed.delVelDT;
    } else {
        timing.dtIMUavg_min = std::min(timing.dtIMUavg_min, dtIMUavg);
        timing.dtIMUavg_max = std::max(timing.dtIMUavg_max, dtIMUavg);
        timing.dtEKFavg_min = std::min(timing.dtEKFavg_min, dtEkfAvg_);
        timing.dtEKFavg_max = std::max(timing.dtEKFavg_max, dtEkfAvg_);
        timing.delAngDT_min = std::min(timing.delAngDT_min, imuDataDelayed.delAngDT);
        timing.delAngDT_max = std::max(timing.delAngDT_max, imuDataDelayed.delAngDT);
        timing.delVelDT_min = std::min(timing.delVelDT_min, imuDataDelayed.delVelDT);
        timing.delVelDT_max = std::max(timing.delVelDT_max, imuDataDelayed.delVelDT);
    }
    timing.count++;
}

// Keeps a bias ready for each of two IMUs so a switch does not start from nothing. The active one
// mirrors the filter state; the other is steered until its corrected output agrees with the active
// one. An IMU that is not flagged usable keeps its last learned value.
void NavEKF3_core::learnInactiveBiases()
{
    HK_DAL_InertialSensor &ins = dal.ins();
    for (uint8_t i = 0; i < 2; i++) {
        const uint8_t flags = ins.instance(i).flags;
        if ((flags & HK_DAL_InertialSensor::FLAG_USE_GYRO) != 0) {
            if (i == gyro_index_active) {
                inactiveBias_gyro[i] = stateStruct.gyro_bias;
            } else {
                // Biases are stored as increments per filter step, so dividing by dtEkfAvg_ turns
                // them into rates that can be subtracted from the sensor output. dtEkfAvg_ must
                // therefore not be zero.
                const Vector3<float> active =
                    ins.get_gyro(gyro_index_active) - stateStruct.gyro_bias / dtEkfAvg_;
                const Vector3<float> mine = ins.get_gyro(i) - inactiveBias_gyro[i] / dtEkfAvg_;
                Vector3<float> err = active - mine;
                err.x = clamp(err.x, -INACTIVE_GYRO_ERR_MAX, INACTIVE_GYRO_ERR_MAX);
                err.y = clamp(err.y, -INACTIVE_GYRO_ERR_MAX, INACTIVE_GYRO_ERR_MAX);
                err.z = clamp(err.z, -INACTIVE_GYRO_ERR_MAX, INACTIVE_GYRO_ERR_MAX);
                // The minus sign raises the bias of a sensor that reads high. If it reads 0.02
                // rad/s above the active one, err is -0.02, and with a 0.01 s step the stored bias
                // grows by 2e-8 rad. The factor dtEkfAvg_ converts the rate change back to an
                // increment per step.
                inactiveBias_gyro[i] -= err * (INACTIVE_BIAS_RATE * dtEkfAvg_);
            }
        }
        if ((flags & HK_DAL_InertialSensor::FLAG_USE_ACCEL) != 0) {
            if (i == accel_index_active) {
                inactiveBias_accel[i] = stateStruct.accel_bias;
            } else {
                const Vector3<float> active =
                    ins.get_accel(accel_index_active) - stateStruct.accel_bias / dtEkfAvg_;
                const Vector3<float> mine = ins.get_accel(i) - inactiveBias_accel[i] / dtEkfAvg_;
                Vector3<float> err = active - mine;
                err.x = clamp(err.x, -INACTIVE_ACCEL_ERR_MAX, INACTIVE_ACCEL_ERR_MAX);
                err.y = clamp(err.y, -INACTIVE_ACCEL_ERR_MAX, INACTIVE_ACCEL_ERR_MAX);
                err.z = clamp(err.z, -INACTIVE_ACCEL_ERR_MAX, INACTIVE_ACCEL_ERR_MAX);
                // Same scheme as for the gyro, with the error limited to 1 m/s/s per axis so a
                // large disagreement cannot drag the bias quickly.
                inactiveBias_accel[i] -= err * (INACTIVE_BIAS_RATE * dtEkfAvg_);
            }
        }
    }
}

// Decides onGroundNotMoving from four ratios: rotation rate, departure from gravity, and the
// smoothed rate of change of each sensor. It runs only on the ground, and only if yaw comes from
// one of the listed sources or no compass is in use; otherwise the flag is dropped at once.
void NavEKF3_core::updateMovementCheck()
{
    using SourceYaw = HK_NavEKF_Source::SourceYaw;
    const SourceYaw yaw = frontend->sources().getYawSource();
    const bool runCheck =
        onGround && (yaw == SourceYaw::GPS || yaw == SourceYaw::GPS_COMPASS_FALLBACK ||
                     yaw == SourceYaw::EXTNAV || yaw == SourceYaw::GSF || !use_compass());
    if (!runCheck) {
        onGroundNotMoving = false;
        return;
    }
    HK_DAL_InertialSensor &ins = dal.ins();
    const Vector3<float> gyro = ins.get_gyro(gyro_index_active) - stateStruct.gyro_bias / dtEkfAvg_;
    const Vector3<float> accel =
        ins.get_accel(accel_index_active) - stateStruct.accel_bias / dtEkfAvg_;
    // On touching down there is no earlier sample to difference against, so the histories are
    // seeded and the smoothed differences start at their limits. Standing still must then be
    // earned: with a scale factor of 1 and steady readings, 0.99 per frame takes 36 frames to fall
    // below 0.7.
    if (!prevOnGround) {
        gyro_prev = gyro;
        accel_prev = accel;
        onGroundNotMoving = false;
        gyro_diff = MOVE_GYRO_DIFF_LIMIT;
        accel_diff = MOVE_ACCEL_DIFF_LIMIT;
        return;
    }
    gyro_diff = 0.99f * gyro_diff + 0.01f * ((gyro - gyro_prev) / dtEkfAvg_).length();
    accel_diff = 0.99f * accel_diff + 0.01f * ((accel - accel_prev) / dtEkfAvg_).length();
    gyro_prev = gyro;
    accel_prev = accel;
    const float gyroLengthRatio = gyro.length() / MOVE_GYRO_LIMIT;
    // Left signed so the log shows whether the reading is above or below gravity; the tests take
    // its magnitude. A corrected length of 10.3 m/s/s gives about 0.49.
    const float accelLengthRatio = (accel.length() - GRAVITY_MSS) / MOVE_ACCEL_LIMIT;
    const float gyroDiffRatio = gyro_diff / MOVE_GYRO_DIFF_LIMIT;
    const float accelDiffRatio = accel_diff / MOVE_ACCEL_DIFF_LIMIT;
    const float limit = frontend->_ognmTestScaleFactor.get();
    bool logStatusChange = false;
    if (onGroundNotMoving) {
        if (gyroLengthRatio > limit || fabsf(accelLengthRatio) > limit || gyroDiffRatio > limit ||
            accelDiffRatio > limit) {
            onGroundNotMoving = false;
            logStatusChange = true;
        }
    } else if (gyroLengthRatio < limit * MOVE_HYSTERESIS &&
               fabsf(accelLengthRatio) < limit * MOVE_HYSTERESIS &&
               gyroDiffRatio < limit * MOVE_HYSTERESIS &&
               accelDiffRatio < limit * MOVE_HYSTERESIS) {
        onGroundNotMoving = true;
        logStatusChange = true;
    }
    // A change of state is logged at once; otherwise a record goes out when more than 200 ms have
    // passed since the last one.
    if (!logStatusChange && imuSampleTime_ms - lastMoveCheckLogTime_ms <= MOVE_LOG_INTERVAL_MS) {
        return;
    }
    lastMoveCheckLogTime_ms = imuSampleTime_ms;
    const log_XKFM pkt{HEAD_BYTE1,      HEAD_BYTE2,       LOG_XKFM_MSG,
                       dal.micros64(),  core_index,       uint8_t(onGroundNotMoving ? 1 : 0),
                       gyroLengthRatio, accelLengthRatio, gyroDiffRatio,
                       accelDiffRatio};
    frontend->write_record(&pkt, sizeof(pkt));
}

// ------------------------------------------------------------------ GPS

void NavEKF3_core::readGpsData()
{
    const log_RGPI &info = dal.gps().info(selected_gps);
    const log_RGPJ &fix = dal.gps().fix(selected_gps);
    // Unsigned subtraction keeps this right across a wrap of the millisecond counter. A repeated
    // message gives zero and is dropped.
    if (fix.last_message_time_ms - lastTimeGpsReceived_ms <= NavEKF3::SENSOR_INTERVAL_MIN_MS) {
        return;
    }
    // Returns before lastTimeGpsReceived_ms advances, so the first good fix after an outage sees
    // the whole gap and decays the accuracy envelopes accordingly.
    if (info.status < GPS_FIX_3D) {
        gpsCheckStatus |= 1U << 0; // bad fix
        HK_HAL::Util::snprintf(prearm_fail_string, sizeof(prearm_fail_string),
                               "Waiting for 3D fix");
        return;
    }
    gpsCheckStatus &= uint16_t(~1U);
    const uint32_t secondLast_ms = lastTimeGpsReceived_ms;
    lastTimeGpsReceived_ms = fix.last_message_time_ms;

    // measurement time, kept inside the IMU history
    const float lag_ms = (info.flags & HK_DAL_GPS::FLAG_LAG) != 0 ? info.lag_sec * 1000.0f : 0.0f;
    int64_t t_ms =
        int64_t(fix.last_message_time_ms) - int64_t(lag_ms) - int64_t(localFilterTimeStep_ms / 2U);
    t_ms = std::min(t_ms, int64_t(imuDataDownSampledNew.time_ms));
    t_ms = std::max(t_ms, int64_t(imuDataDelayed.time_ms));
    gpsDataNew.time_ms = uint32_t(t_ms);
    gpsDataNew.vel = v3(fix.velocity_x, fix.velocity_y, fix.velocity_z);
    gpsDataNew.have_vz = (info.flags & HK_DAL_GPS::FLAG_HAVE_VERTICAL_VELOCITY) != 0;
    gpsDataNew.corrected = false;
    gpsDataNew.sensor_idx = selected_gps;

    // accuracy envelopes: fast attack, slow decay
    const NavEKF3 &fe = *frontend;
    // The decay grows with the gap between messages: 200 ms gives 0.04 and 5 s or more gives 1,
    // which forgets the old value. A speed envelope of 2.0 m/s thus falls to 1.92 after 200 ms; a
    // report of 0.5 leaves it there, while a report of 3.0 lifts it to 3.0 at once.
    const float alpha = clamp(0.0002f * float(lastTimeGpsReceived_ms - secondLast_ms), 0.0f, 1.0f);
    gpsSpdAccuracy *= (1.0f - alpha);
    gpsPosAccuracy *= (1.0f - alpha);
    gpsHgtAccuracy *= (1.0f - alpha);
    if ((info.flags & HK_DAL_GPS::FLAG_SPEED_ACCURACY) != 0) {
        gpsSpdAccuracy = std::min(std::max(gpsSpdAccuracy, fix.speed_accuracy), 50.0f);
        gpsSpdAccuracy = std::max(gpsSpdAccuracy, fe._gpsHorizVelNoise.get());
    } else {
        // Zero marks an accuracy the receiver does not report. Reported values cannot fall below
        // the configured noise.
        gpsSpdAccuracy = 0.0f;
    }
    if ((info.flags & HK_DAL_GPS::FLAG_HORIZONTAL_ACCURACY) != 0) {
        gpsPosAccuracy = std::min(std::max(gpsPosAccuracy, fix.horizontal_accuracy), 100.0f);
        gpsPosAccuracy = std::max(gpsPosAccuracy, fe._gpsHorizPosNoise.get());
    } else {
        gpsPosAccuracy = 0.0f;
    }
    if ((info.flags & HK_DAL_GPS::FLAG_VERTICAL_ACCURACY) != 0) {
        gpsHgtAccuracy = std::min(std::max(gpsHgtAccuracy, fix.vertical_accuracy), 100.0f);
        gpsHgtAccuracy = std::max(gpsHgtAccuracy, 1.5f * fe._gpsHorizPosNoise.get());
    } else {
        gpsHgtAccuracy = 0.0f;
    }

    // fewer satellites or relative aiding: trust the receiver less
    if (info.num_sats >= 6 && PV_AidingMode == AidingMode::AID_ABSOLUTE) {
        gpsNoiseScaler = 1.0f;
    } else if (info.num_sats == 5 && PV_AidingMode == AidingMode::AID_ABSOLUTE) {
        gpsNoiseScaler = 1.4f;
    } else {
        gpsNoiseScaler = 2.0f;
    }
    useGpsVertVel =
        gpsDataNew.have_vz && fe.sources().useVelZSource(HK_NavEKF_Source::SourceZ::GPS);

    // Both checks run on each accepted fix, even before an origin exists, since the first one
    // decides whether the origin may be set.
    const bool good = calcGpsGoodToAlign();
    calcGpsGoodForFlight();
    const Location &loc = dal.gps().location(selected_gps);
    if (good && !validOrigin) {
        // in flight the origin goes down to the take-off height
        Location origin = loc;
        if (inFlight) {
            // Position z is in metres, positive down, and altitude is in centimetres. At 20 m
            // above the start z is -20, so an altitude of 12000 becomes 10000.
            origin.alt += int32_t(lroundf(100.0f * stateStruct.position.z));
        }
        if (!setOrigin(origin)) {
            HK_HAL_INTERNAL_ERROR(flow_of_ctrl);
            return;
        }
        alignMagStateDeclination();
        ekfOriginHgt = 0.01 * double(origin.alt) + double(outputDataNew.position.z);
        ekfOriginHgtVar = sq(gpsHgtAccuracy);
    }
    // until an origin is set no GPS sample is stored
    if (!validOrigin) {
        // The receive time and accuracy envelopes have already been updated by now, so the checks
        // keep working while samples are withheld.
        return;
    }
    gpsDataNew.lat = loc.lat;
    gpsDataNew.lng = loc.lng;
    // With bit 2 clear, height is measured from ekfOriginHgt, which is kept apart from the origin
    // itself; with it set, from the altitude of EKF_origin. Both subtract before narrowing to
    // float, so a large altitude does not cost resolution.
    if ((fe._originHgtMode.get() & (1 << 2)) == 0) {
        gpsDataNew.hgt = float(0.01 * double(loc.alt) - ekfOriginHgt);
    } else {
        gpsDataNew.hgt = 0.01f * float(loc.alt - EKF_origin.alt);
    }
    storedGPS.push(gpsDataNew);
    gpsDataToFuse = true;
}

// Reads yaw supplied by the receiver. The time stamp of the yaw identifies a new reading,
// separately from the position message. The error is floored at 5 degrees so an optimistic
// receiver is not weighted too heavily.
void NavEKF3_core::readGpsYawData()
{
    const log_RGPI &info = dal.gps().info(selected_gps);
    const log_RGPJ &fix = dal.gps().fix(selected_gps);
    if (info.status < GPS_FIX_3D || (info.flags & HK_DAL_GPS::FLAG_GPS_YAW) == 0 ||
        fix.yaw_deg_time_ms == yawMeasTime_ms) {
        return;
    }
    const float yaw_err_deg = std::max(fix.yaw_accuracy_deg, 5.0f);
    if (fix.yaw_deg_time_ms - yawMeasTime_ms >= NavEKF3::SENSOR_INTERVAL_MIN_MS &&
        statesInitialised_) {
        yaw_elements yaw{};
        yaw.time_ms = fix.yaw_deg_time_ms;
        yaw.yawAng = fix.yaw_deg * HK_DEG_TO_RAD;
        yaw.yawAngErr = yaw_err_deg * HK_DEG_TO_RAD;
        yaw.order = uint8_t(rotationOrder::TAIT_BRYAN_321);
        storedYawAng.push(yaw);
    }
    // Advanced even when the sample was not stored, so each reading is considered once.
    yawMeasTime_ms = fix.yaw_deg_time_ms;
}

// -------------------------------------------------------------- compass

void NavEKF3_core::readMagData()
{
    const log_RMGH &mh = dal.compass().header();
    // a vehicle flying with zero sideslip would also give up here on the
    // last compass timing out in flight; a ground vehicle does not
    if (mh.available == 0 || allMagSensorsFailed) {
        allMagSensorsFailed = true;
        return;
    }
    // Zero means offsets are not being learned, so a frame time of zero is stored as 1. The mark
    // is held for a second after learning was last seen enabled.
    if (mh.learn_offsets_enabled != 0) {
        magLearnTime_ms = imuSampleTime_ms != 0 ? imuSampleTime_ms : 1;
    } else if (magLearnTime_ms != 0 && imuSampleTime_ms - magLearnTime_ms > 1000U) {
        magLearnTime_ms = 0;
    }
    if (mh.count > 1) {
        // Two reasons to change compass: fusion timed out in the air more than 30 s after the
        // start, with no compass affinity binding this core, or the current compass is unhealthy
        // and has given no reading for the failure limit.
        const bool timed_out_moving = magTimeout && !onGround &&
                                      imuSampleTime_ms - ekfStartTime_ms > 30000U &&
                                      (frontend->_affinity.get() & AFFINITY_MAG) == 0;
        const bool unhealthy = dal.compass().instance(magSelectIndex).healthy == 0 &&
                               imuSampleTime_ms - lastMagRead_ms > NavEKF3::MAG_FAIL_TIME_LIMIT_MS;
        if (timed_out_moving || unhealthy) {
            tryChangeCompass();
        }
    }
    if (!use_compass() || magSelectIndex >= mh.count) {
        return;
    }
    const log_RMGI &c = dal.compass().instance(magSelectIndex);
    // Takes a reading only if it is more than 50 ms newer than the last one used, which limits the
    // compass to under 20 samples a second.
    if (c.healthy == 0 || uint64_t(c.last_update_usec) - lastMagUpdate_us <= 50000U) {
        return;
    }
    const Vector3<float> offsets = v3(c.offsets_x, c.offsets_y, c.offsets_z);
    // The valid flag stops the first reading, and the first after a compass switch, from being
    // taken for a new calibration. Stored samples are dropped too, because they were corrected
    // with the old offsets.
    if (lastMagOffsetsValid && offsets != lastMagOffsets) {
        // new calibration: the learned body field no longer applies
        stateStruct.body_magfield.zero();
        storedMag.reset();
        needMagBodyVarReset = true;
    }
    lastMagOffsets = offsets;
    lastMagOffsetsValid = true;
    lastMagUpdate_us = c.last_update_usec;
    magDataNew.time_ms =
        imuSampleTime_ms - NavEKF3::MAG_DELAY_MS - uint32_t(localFilterTimeStep_ms / 2U);
    magDataNew.mag = v3(c.field_x, c.field_y, c.field_z) * 0.001f;
    consistentMagData = mh.consistent != 0;
    storedMag.push(magDataNew);
    lastMagRead_ms = imuSampleTime_ms;
}

// Searches round-robin from the compass after the current one and takes the first that is healthy
// and allowed for yaw. With three compasses and index 1 selected it tries 2, then 0. If none
// qualifies nothing changes, so the timeout flags stay and the caller may try again.
void NavEKF3_core::tryChangeCompass()
{
    const uint8_t count = dal.compass().header().count;
    for (uint8_t i = 1; i < count; i++) {
        const uint8_t candidate = uint8_t((magSelectIndex + i) % count);
        const log_RMGI &c = dal.compass().instance(candidate);
        if (c.healthy == 0 || c.use_for_yaw == 0) {
            continue;
        }
        magSelectIndex = candidate;
        HK_HAL::StatusTextSink::send(SEVERITY_INFO, "EKF3 IMU%u switching to compass %u",
                                     unsigned(imu_index), unsigned(candidate));
        magTimeout = false;
        // Restarts the failure timer so the new compass gets the full time limit to deliver, while
        // clearing lastMagUpdate_us lets its first reading past the rate limit.
        lastMagRead_ms = imuSampleTime_ms;
        // the learned offsets belong to the old compass
        stateStruct.body_magfield.zero();
        storedMag.reset();
        lastMagUpdate_us = 0;
        lastMagOffsetsValid = false;
        magStateResetRequest = true;
        magFieldLearned = false;
        needMagBodyVarReset = true;
        return;
    }
}

// ------------------------------------------------------------ barometer

void NavEKF3_core::readBaroData()
{
    if (selected_baro >= dal.baro().header().num_instances) {
        return;
    }
    const log_RBRI &b = dal.baro().instance(selected_baro);
    if (b.last_update_ms - lastBaroReceived_ms <= NavEKF3::SENSOR_INTERVAL_MIN_MS) {
        return;
    }
    lastBaroReceived_ms = b.last_update_ms;
    baroDataNew.hgt = b.altitude_m;
    const int64_t t_ms = int64_t(b.last_update_ms) - int64_t(frontend->_hgtDelay_ms.get()) -
                         int64_t(localFilterTimeStep_ms / 2U);
    // A sample older than the delayed horizon is stamped with the horizon time, which also catches
    // a negative result before it becomes unsigned.
    baroDataNew.time_ms = uint32_t(std::max(t_ms, int64_t(imuDataDelayed.time_ms)));
    storedBaro.push(baroDataNew);
}

// Feeds the range buffer from up to two good downward-facing sensors, passing each through a
// median of its last three readings. Without a usable value on the ground, it stores the ground
// clearance instead.
void NavEKF3_core::readRangeFinder()
{
    const HK_DAL_RangeFinder *rf = dal.rangefinder();
    if (rf == nullptr || !storedRange.is_allocated()) {
        return;
    }
    rngOnGnd = std::max(0.01f * float(rf->ground_clearance_cm_orient(ROTATION_PITCH_270)), 0.05f);
    const uint32_t now = imuSampleTime_ms;
    if (now - lastRngMeasTime_ms <= NavEKF3::SENSOR_INTERVAL_MIN_MS) {
        return;
    }
    lastRngMeasTime_ms = now;
    constexpr uint8_t STATUS_GOOD = 4;
    constexpr uint32_t RANGE_DELAY_MS = 25;
    constexpr uint32_t MEDIAN_SPAN_MS = 500;
    uint8_t sensor = 0;
    for (uint8_t i = 0; i < rf->num_sensors() && sensor < 2; i++) {
        const log_RRNI *b = rf->get_backend(i);
        if (b == nullptr || b->orientation != uint8_t(ROTATION_PITCH_270) ||
            b->status != STATUS_GOOD) {
            continue;
        }
        // Numbers the good sensors found in this pass, so it is not the backend index. Each number
        // has its own ring of three readings and times.
        const uint8_t s = sensor++;
        rngMeasIndex[s] = uint8_t((rngMeasIndex[s] + 1U) % 3U);
        storedRngMeas[s][rngMeasIndex[s]] = 0.01f * float(b->distance_cm);
        storedRngMeasTime_ms[s][rngMeasIndex[s]] = now - RANGE_DELAY_MS;

        const uint32_t *t = storedRngMeasTime_ms[s];
        // All three readings must be less than 500 ms old, so a median is not formed from a ring
        // that is partly stale.
        if (now - t[0] >= MEDIAN_SPAN_MS || now - t[1] >= MEDIAN_SPAN_MS ||
            now - t[2] >= MEDIAN_SPAN_MS) {
            continue;
        }
        // median of three: slot 2 against the larger and smaller of 0, 1
        const float *r = storedRngMeas[s];
        const uint8_t hi = r[0] >= r[1] ? 0 : 1;
        const uint8_t lo = uint8_t(1U - hi);
        // For 1.2, 1.0 and 5.0, slot 0 is the larger of the first two and slot 2 exceeds it, so
        // 1.2 is chosen and the spike is dropped. For 1.2, 1.0 and 1.1, slot 2 lies between and is
        // chosen itself.
        const uint8_t mid = r[2] > r[hi] ? hi : r[2] < r[lo] ? lo : 2;
        // The median may be an older reading than the one pushed before, so the time is kept from
        // running backwards. The range itself is not allowed below the ground clearance.
        rangeDataNew.time_ms = std::max(t[mid], rangeDataNew.time_ms);
        rangeDataNew.rng = std::max(r[mid], rngOnGnd);
        rangeDataNew.sensor_idx = s;
        storedRange.push(rangeDataNew);
        rngValidMeaTime_ms = now;
    }
    if (onGround && now - rngValidMeaTime_ms > 200U) {
        // nothing good from the sensors: the vehicle still stands on the
        // ground at its clearance
        rangeDataNew.time_ms = now;
        rangeDataNew.rng = rngOnGnd;
        rangeDataNew.sensor_idx = 0;
        storedRange.push(rangeDataNew);
        rngValidMeaTime_ms = now;
    }
}

void NavEKF3_core::checkUpdateEarthField()
{
    // The world-model table is looked up again only while GPS is in use,
    // which needs the aiding control.
}

// ------------------------------------------------------ pushed samples

void NavEKF3_core::writeOptFlowMeas(uint8_t rawFlowQuality, const Vector2<float> &rawFlowRates,
                                    const Vector2<float> &rawGyroRates, uint32_t msecFlowMeas,
                                    const Vector3<float> &posOffset, float heightOverride)
{
    (void)msecFlowMeas;
    // The interval is measured from the last accepted sample, so a rejected one does not delay the
    // next.
    if (!storedOF.is_allocated() ||
        imuSampleTime_ms - lastFlowMeasTime_ms < NavEKF3::SENSOR_INTERVAL_MIN_MS) {
        return;
    }
    if (delTimeOF > 0.01f) {
        // The bias is the slow average of the sensor gyro minus the mean body rate over the
        // accumulated span. A difference of 0.02 rad/s moves a zero bias to 0.0002. The clamp
        // limits one sample's influence to 0.001 rad/s.
        flowGyroBias.x = 0.99f * flowGyroBias.x +
                         0.01f * clamp(rawGyroRates.x - delAngBodyOF.x / delTimeOF, -0.1f, 0.1f);
        flowGyroBias.y = 0.99f * flowGyroBias.y +
                         0.01f * clamp(rawGyroRates.y - delAngBodyOF.y / delTimeOF, -0.1f, 0.1f);
        delAngBodyOF.zero();
        delTimeOF = 0.0f;
    }
    detectOptFlowTakeoff();
    // Samples of zero quality or with a flow or gyro rate of 4.2 or more are not fused, but they
    // have already served the gyro bias and take-off detection above.
    if (rawFlowQuality == 0 || rawFlowRates.length() >= 4.2f || rawGyroRates.length() >= 4.2f) {
        return;
    }
    of_elements of{};
    of.bodyRadXYZ.x = rawGyroRates.x - flowGyroBias.x;
    of.bodyRadXYZ.y = rawGyroRates.y - flowGyroBias.y;
    // The sensor supplies just x and y rates, so z is taken from the IMU. It stays zero if neither
    // interval is long enough to divide by.
    if (delTimeOF > 0.001f) {
        of.bodyRadXYZ.z = delAngBodyOF.z / delTimeOF;
    } else if (imuDataNew.delAngDT > 0.001f) {
        of.bodyRadXYZ.z = imuDataNew.delAng.z / imuDataNew.delAngDT;
    }
    of.flowRadXY = -rawFlowRates;
    // With the flow sign reversed, adding the body rate removes the part caused by rotation. A raw
    // flow of 0.3 with a body rate of 0.3 gives -0.3 + 0.3 = 0: pure rotation, no translation.
    of.flowRadXYcomp.x = of.flowRadXY.x + of.bodyRadXYZ.x;
    of.flowRadXYcomp.y = of.flowRadXY.y + of.bodyRadXYZ.y;
    of.body_offset = posOffset;
    of.heightOverride = heightOverride;
    lastFlowMeasTime_ms = flowValidMeaTime_ms = imuSampleTime_ms;
    // Stamped from the frame in which the sample arrived, less the configured delay, and not from
    // the caller's time. As with the barometer, the result is held at the delayed horizon or
    // later.
    const int64_t t_ms = int64_t(imuSampleTime_ms) - int64_t(frontend->_flowDelay_ms.get()) - 50 -
                         int64_t(localFilterTimeStep_ms / 2U);
    of.time_ms = uint32_t(std::max(t_ms, int64_t(imuDataDelayed.time_ms)));
    storedOF.push(of);
}

// Turns a pushed displacement and rotation over delTime into a velocity and angular rate for
// fusion. Any NaN rejects the sample before it can reach the filter.
void NavEKF3_core::writeBodyFrameOdom(float quality, const Vector3<float> &delPos,
                                      const Vector3<float> &delAng, float delTime,
                                      uint32_t timeStamp_ms, uint16_t delay_ms,
                                      const Vector3<float> &posOffset)
{
    if (delPos.is_nan() || delAng.is_nan() || std::isnan(delTime) || std::isnan(quality) ||
        posOffset.is_nan()) {
        return;
    }
    // Requiring at least one average filter step also keeps a zero or negative delTime out of the
    // divisions below.
    if (timeStamp_ms - bodyOdmMeasTime_ms < NavEKF3::SENSOR_INTERVAL_MIN_MS ||
        delTime < dtEkfAvg_ || !statesInitialised_) {
        return;
    }
    bodyOdmMeasTime_ms = timeStamp_ms;
    vel_odm_elements odm{};
    odm.time_ms = timeStamp_ms - delay_ms;
    odm.vel = delPos / delTime;
    odm.angRate = delAng / delTime;
    odm.body_offset = posOffset;
    const NavEKF3 &fe = *frontend;
    // Interpolates the error from quality, expected between 0 and 100: 100 gives the minimum and 0
    // the maximum. With limits of 0.1 and 0.9, a quality of 50 gives 0.5.
    odm.velErr = fe._visOdmVelErrMin.get() +
                 (fe._visOdmVelErrMax.get() - fe._visOdmVelErrMin.get()) * (1.0f - 0.01f * quality);
    storedBodyOdm.push(odm);
}

// Stores the wheel's rotation angle with its interval rather than a rate. Intervals shorter than
// an average filter step are refused, as is everything before the states are initialised.
void NavEKF3_core::writeWheelOdom(float delAng, float delTime, uint32_t timeStamp_ms,
                                  const Vector3<float> &posOffset, float radius)
{
    if (delTime < dtEkfAvg_ || !statesInitialised_) {
        return;
    }
    wheel_odm_elements w{};
    w.delAng = delAng;
    w.radius = radius;
    w.hub_offset = posOffset;
    w.delTime = delTime;
    // 500 times the seconds is half the interval in milliseconds, so the sample is moved from the
    // end of the interval to its middle: 0.1 s puts it 50 ms before timeStamp_ms.
    w.time_ms = timeStamp_ms - uint32_t(500.0f * delTime);
    storedWheelOdm.push(w);
}
