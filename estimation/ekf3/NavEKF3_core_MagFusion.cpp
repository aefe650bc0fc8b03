// NavEKF3_core: the heading. Per filter step SelectMagFusion picks the
// heading source (compass field or heading, GPS yaw, the yaw estimator, or
// a static / zero-innovation heading that keeps the yaw variance bounded),
// aligns the yaw at start and after a change of source, re-aligns it after
// ground anomalies, to the GPS course or from the yaw estimator, fuses the
// declination, and learns the compass biases from GPS yaw. Also the gyro
// bias reset, the scalar-fusion helpers the air-data fusion shares, and
// the yaw estimator's prediction and correction steps.
#include "core/math/HK_Math.hpp"
#include "estimation/dal/HK_DAL.hpp"
#include "estimation/ekf3/EKFGSF_yaw.hpp"
#include "estimation/ekf3/NavEKF3.hpp"
#include "estimation/ekf3/NavEKF3_ObsModels.hpp"
#include "estimation/ekf3/NavEKF3_core.hpp"
#include "hal/HK_HAL.hpp"

#include <algorithm>
#include <cmath>

namespace {

using SourceYaw = HK_NavEKF_Source::SourceYaw;
using SourceXY = HK_NavEKF_Source::SourceXY;

constexpr uint8_t SEVERITY_WARNING = 4;
constexpr uint8_t SEVERITY_INFO = 6;
// Smallest normalising term a yaw Jacobian form may divide by.
constexpr float YAW_FORM_MIN = 1.1920929e-7f;
// Rotation per step below which the attitude counts as steady, rad.
constexpr float MAG_RESET_RATE_MAX_RAD = 0.1745f;
// Climb above the take-off height for the final field reset, m.
constexpr float FINAL_RESET_CLIMB_M = 2.5f;
// Climb since the last field reset and yaw innovation growth for an
// anomaly reset, m and rad.
constexpr float ANOMALY_CLIMB_M = 0.5f;
constexpr float ANOMALY_YAW_INNOV_RAD = 0.25f;
// Field variance below which the field counts as learned, gauss^2.
constexpr float FIELD_LEARNED_VAR = 1.0e-4f;
// GPS course: heading error counted as bad, rad.
constexpr float COURSE_ERROR_BAD_RAD = 0.7854f;
// Compass bias learning from GPS yaw: gain, error limit (gauss), samples.
constexpr float MAG_BIAS_LEARN_GAIN = 0.005f;
constexpr float MAG_BIAS_ERROR_MAX_GA = 0.02f;
constexpr uint8_t MAG_BIAS_GOOD_COUNT = 50;
// A requested emergency yaw reset is tried for this long, ms.
constexpr uint32_t GSF_RESET_REQUEST_MS = 5000;

// A value in range (never a NaN) comes back without the library clamp's
// call, which the filter step makes a few hundred times; anything else
// takes HK_CONSTRAIN_FLOAT, which also reports a NaN.
__attribute__((always_inline)) inline float clamp(float v, float lo, float hi)
{
    if (v >= lo && v <= hi) {
        return v;
    }
    return HK_CONSTRAIN_FLOAT(v, lo, hi);
}

// Turns a gate given in percent of a standard deviation into the squared factor used in the test
// ratios: 300 becomes 3, then 9. The floor of 1 means that a gate of 50, 0 or less acts as 100,
// which also keeps the ratios from dividing by zero.
float gate_scale(int16_t gate_percent)
{
    return sq(std::max(0.01f * float(gate_percent), 1.0f));
}

} // namespace

// ------------------------------------------------------- scalar fusion

namespace {
// P H^T of the observation being fused (the cores run one at a time).
float fusionPHT[NavEKF_core_common::NUM_STATES];
} // namespace

// Leaves the gains in Kfusion and P H^T in fusionPHT, where fusionCovarianceCheck and fusionApply
// read them. The three must run in that order for one observation, with no other fusion and no
// change to P in between. h[k] is the derivative of the observation with respect to state idx[k],
// and varInnov must not be zero.
void NavEKF3_core::fusionGains(const uint8_t *idx, const float *h, uint8_t n, float varInnov,
                               bool airData)
{
    const float invVar = 1.0f / varInnov;
    // P H^T over the Jacobian's non-zero columns only
    const int lim = stateIndexLim;
    if (n == 4 && idx[0] == 0 && idx[1] == 1 && idx[2] == 2 && idx[3] == 3) {
        // the quaternion's columns (the heading fusions): the Jacobian
        // held in registers, the same products summed in the same order
        const float h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3];
        for (int i = 0; i <= lim; i++) {
            const float *row = P[i];
            float ph = 0.0f;
            ph += row[0] * h0;
            ph += row[1] * h1;
            ph += row[2] * h2;
            ph += row[3] * h3;
            fusionPHT[i] = ph;
            Kfusion[i] = ph * invVar;
        }
    } else {
        // The general case picks only the listed columns out of each row. The declination, for
        // example, passes states 16 and 17 and so needs two products per row.
        for (int i = 0; i <= lim; i++) {
            const float *row = P[i];
            float ph = 0.0f;
            for (int k = 0; k < n; k++) {
                ph += row[idx[k]] * h[k];
            }
            fusionPHT[i] = ph;
            Kfusion[i] = ph * invVar;
        }
    }
    // Both buffers outlive the call, so entries above the active states are cleared here;
    // otherwise they would still hold an earlier observation's values.
    for (int i = lim + 1; i < NUM_STATES; i++) {
        fusionPHT[i] = 0.0f;
        Kfusion[i] = 0.0f * invVar; // as a zero product: NaN for a NaN variance
    }
    // Both ends are included: 10 to 12 clears three gains.
    auto zero = [](float *k, uint8_t first, uint8_t last) {
        for (uint8_t i = first; i <= last; i++) {
            k[i] = 0.0f;
        }
    };
    // Leaves only the wind states, 22 and 23, to be corrected by this observation. fusionPHT stays
    // whole, here and for the inhibits below, since only the gains decide which states move.
    if (airData && airDataFusionWindOnly) {
        zero(Kfusion, 0, 21);
    }
    // A zero gain keeps the innovation from moving a state. States 10 to 12 are the gyro bias.
    if (inhibitDelAngBiasStates) {
        zero(Kfusion, 10, 12);
    }
    if (inhibitDelVelBiasStates) {
        zero(Kfusion, 13, 15);
    } else {
        // With the accelerometer bias states active, single axes can still be held back.
        for (uint8_t i = 0; i < 3; i++) {
            if (dvelBiasAxisInhibit[i]) {
                Kfusion[13 + i] = 0.0f;
            }
        }
    }
    // States 16 to 18 are the earth field and 19 to 21 the body field.
    if (inhibitMagStates) {
        zero(Kfusion, 16, 21);
    }
    if (inhibitWindStates) {
        zero(Kfusion, 22, 23);
    }
}

// Tests, without changing anything, whether the update would drive a variance below zero. With
// P[i][i] at 0.04 and a product of 0.05 it returns false, and the caller must then not call
// fusionApply.
bool NavEKF3_core::fusionCovarianceCheck() const
{
    // (K H P)[i][i] = K[i] (H P)[i], and H P is (P H^T)^T for a symmetric P
    for (uint8_t i = 0; i <= stateIndexLim; i++) {
        if (Kfusion[i] * fusionPHT[i] > P[i][i]) {
            return false;
        }
    }
    return true;
}

// Applies the gains left by fusionGains, and only after fusionCovarianceCheck has passed. The
// covariance is reduced first, then the states are corrected.
void NavEKF3_core::fusionApply(float innovation)
{
    // P -= K H P, made symmetric: (K H P)[i][j] = K[i] (P H^T)[j], whose
    // mirror differs only where an inhibit zeroed one of the two gains;
    // the mean of the two is what a full update and a symmetry pass give.
    // One triangle computed, each value stored to both halves: row i
    // from the diagonal rightwards and column i downwards, walked by
    // pointers (the column's moves before each store but the first, so it
    // never points past the matrix).
    const int lim = stateIndexLim;
    for (int i = 0; i <= lim; i++) {
        const float ki = Kfusion[i], phi = fusionPHT[i];
        float *pRow = &P[i][i];
        float *pCol = pRow;
        const float *kj = &Kfusion[i];
        const float *phj = &fusionPHT[i];
        // On the diagonal the two products are the same, so their mean is exactly the reduction
        // that fusionCovarianceCheck compared with the variance.
        const float d = *pRow - 0.5f * (ki * *phj + *kj * phi);
        *pRow = d;
        // lim - i elements lie to the right of the diagonal, so the last row has none and the loop
        // is skipped.
        for (int n = lim - i; n > 0; n--) {
            pRow++;
            pCol += NUM_STATES;
            kj++;
            phj++;
            const float v = *pRow - 0.5f * (ki * *phj + *kj * phi);
            *pCol = v;
            *pRow = v;
        }
    }
    ConstrainVariances();
    // states() views stateStruct as a flat array whose index matches the rows of P.
    float *x = states();
    for (uint8_t i = 0; i <= stateIndexLim; i++) {
        // Subtracted because innovations here are predicted minus measured. A predicted yaw of
        // 0.30 against a measured 0.20 gives +0.10, and the correction must turn the state back.
        x[i] -= Kfusion[i] * innovation;
    }
    // Adding a correction to the four components does not keep their length at one, and the
    // rotations built from the quaternion rely on that.
    stateStruct.quat.normalize();
}

// ------------------------------------------------------ initialisation

void NavEKF3_core::InitialiseVariablesHeading()
{
    // The times that start at now_ms let their timeouts and intervals run from this moment; a zero
    // would make them look long expired.
    const uint32_t now_ms = imuSampleTime_ms;
    magDataDelayed = mag_elements();
    magDataToFuse = magHealth = magFusePerformed = false;
    lastHealthyMagTime_ms = now_ms;
    varInnovMag.zero();
    yawAngDataDelayed = yawAngDataStatic = yaw_elements();
    lastSynthYawTime_ms = last_gps_yaw_ms = last_gps_yaw_fuse_ms = now_ms;
    yaw_fallback_active = yaw_fallback_permitted = false;
    magBiasLearnGoodCount = 0;
    magStateInitComplete = finalInflightYawInit = finalInflightMagInit = false;
    magYawAnomallyCount = 0;
    magYawResetRequest = gpsYawResetRequest = false;
    prevQuatMagReset = quatAtLastMagReset = QuaternionT<float>();
    posDownAtLastMagReset = yawInnovAtLastMagReset = 0.0f;
    earthMagFieldVar.zero();
    bodyMagFieldVar.zero();
    // A request time of 0 means that no yaw reset is pending.
    EKFGSF_yaw_reset_ms = EKFGSF_yaw_reset_request_ms = 0;
    EKFGSF_yaw_reset_count = gpsCourseAlignCount = 0;
    tasDataDelayed = tas_elements();
    lastTasPassTime_ms = lastTasFailTime_ms = 0;
    prevTasStep_ms = prevBetaDragStep_ms = now_ms;
    innovBeta = varInnovBeta = 0.0f;
    airDataFusionWindOnly = tasSkipped = betaSkipped = false;
}

// ------------------------------------------------------ step selection

float NavEKF3_core::MagDeclination() const
{
    // The same condition decides in resetMagFieldStates whether the table field is loaded, so
    // declination and field then come from one source. Without the table the compass's own value
    // is used, and without a compass 0. The result is in radians.
    if (have_table_earth_field && frontend->_mag_ef_limit.get() > 0) {
        return table_declination;
    }
    if (use_compass()) {
        return dal.compass().header().declination;
    }
    return 0.0f;
}

void NavEKF3_core::SelectMagFusion()
{
    const NavEKF3 &fe = *frontend;
    // Cleared every step, so it is true only if FuseMagnetometer reached the fusing of an axis in
    // this one.
    magFusePerformed = false;

    // the heading while moving, for a static heading once at rest; also
    // when none was taken yet (a vehicle at rest since start), which would
    // otherwise pull the yaw to zero with no error at all
    if (!onGroundNotMoving || yawAngDataStatic.time_ms == 0) {
        // Picks the Euler order that is well defined at the present tilt. With the nose straight
        // up the x axis is vertical, a.x and a.y are near zero and their angle means nothing, so
        // the y axis is used instead. Level and facing east, the y axis points south, b is (-1, 0,
        // 0), and the second form gives atan2(1, 0), which is 90 deg.
        if (fabsf(prevTnb.a.z) < fabsf(prevTnb.b.z)) {
            yawAngDataStatic.order = uint8_t(rotationOrder::TAIT_BRYAN_321);
            yawAngDataStatic.yawAng = atan2f(prevTnb.a.y, prevTnb.a.x);
        } else {
            yawAngDataStatic.order = uint8_t(rotationOrder::TAIT_BRYAN_312);
            yawAngDataStatic.yawAng = atan2f(-prevTnb.b.x, prevTnb.b.y);
        }
        // The error is at least 0.05 rad, so a yaw noise parameter near zero cannot make the held
        // heading look almost perfect.
        yawAngDataStatic.yawAngErr = std::max(fe._yawNoise.get(), 0.05f);
        yawAngDataStatic.time_ms = imuDataDelayed.time_ms;
    }

    const SourceYaw src = fe.sources().getYawSource();

    // no yaw sensor, or the yaw estimator as the source
    if (src == SourceYaw::GSF ||
        (!use_compass() && src != SourceYaw::GPS && src != SourceYaw::GPS_COMPASS_FALLBACK &&
         src != SourceYaw::EXTNAV)) {
        // The estimator as source must first have delivered five valid yaws in a row;
        // runYawEstimatorCorrection counts them. The source-change flag is dropped after one
        // attempt, but an unaligned yaw brings the code back here on later steps.
        if ((!yawAlignComplete_ || yawSourceChanged) &&
            (src != SourceYaw::GSF || EKFGSF_yaw_valid_count > 4)) {
            realignYawGPS(false);
            yawSourceChanged = false;
        }
        // With no sensor heading, some yaw observation is still fused at this interval, so the yaw
        // variance cannot grow without limit.
        if (imuSampleTime_ms - lastSynthYawTime_ms > SYNTH_YAW_INTERVAL_MS) {
            float gsfYaw, gsfYawVariance;
            // The conditions run left to right, so fuseEulerYaw is tried only when the estimator
            // has a usable yaw. It fetches that yaw again itself; the two locals serve only this
            // test.
            const bool gsfFused = yawAlignComplete_ && src == SourceYaw::GSF &&
                                  EKFGSF_getYaw(gsfYaw, gsfYawVariance) &&
                                  !assume_zero_sideslip() && fuseEulerYaw(yawFusionMethod::GSF);
            if (!gsfFused) {
                // At rest the stored heading is held. When moving, a zero-innovation heading is
                // fused instead: regularly on the ground or without aiding, but in aided flight
                // only once the quaternion variances add up to more than 0.01.
                if (onGroundNotMoving) {
                    (void)fuseEulerYaw(yawFusionMethod::STATIC);
                } else if (onGround || PV_AidingMode == AidingMode::AID_NONE ||
                           P[0][0] + P[1][1] + P[2][2] + P[3][3] > 0.01f) {
                    (void)fuseEulerYaw(yawFusionMethod::PREDICTED);
                }
            }
            magTestRatio.zero();
            yawTestRatio = 0.0f;
            lastSynthYawTime_ms = imuSampleTime_ms;
        }
        return;
    }

    // Remembers that the GPS branch has already called readMagData, so the compass code below does
    // not call it again in the same step.
    bool compassRead = false;
    if (src == SourceYaw::GPS || src == SourceYaw::GPS_COMPASS_FALLBACK) {
        // Recalled for the delayed IMU time, because the states being corrected belong to that
        // moment and not to the present.
        const bool have = storedYawAng.recall(yawAngDataDelayed, imuDataDelayed.time_ms);
        if (have && tiltAlignComplete_) {
            bool fused = false;
            // The first heading, or one from a new source, is set outright. Fusing it could fail
            // the gate, and would move the yaw by an innovation of at most 0.5 rad.
            if (!yawAlignComplete_ || yawSourceChanged) {
                alignYawAngle(yawAngDataDelayed);
                yawSourceChanged = false;
                lastSynthYawTime_ms = imuSampleTime_ms;
                fused = true;
            } else {
                fused = fuseEulerYaw(yawFusionMethod::GPS);
            }
            if (fused) {
                last_gps_yaw_fuse_ms = last_gps_yaw_ms = imuSampleTime_ms;
                if (src == SourceYaw::GPS) {
                    return;
                }
                // The compass is read even while GPS yaw is in use, because learnMagBiasFromGPS
                // needs its samples.
                readMagData();
                if (yaw_fallback_active) {
                    yaw_fallback_active = false;
                    HK_HAL::StatusTextSink::send(SEVERITY_INFO, "EKF3 IMU%u yaw external",
                                                 unsigned(imu_index));
                }
                // Permission is decided anew with each fused GPS yaw, and the last decision stands
                // once GPS yaw is lost. On the ground or without a table field it is withdrawn.
                yaw_fallback_permitted =
                    have_table_earth_field && inFlight ? learnMagBiasFromGPS() : false;
                return;
            }
        }
        // A sample that came but was not fused refreshes only last_gps_yaw_ms. The compass
        // fallback below therefore waits for samples to stop arriving, not for them to be
        // rejected.
        if (have) {
            last_gps_yaw_ms = imuSampleTime_ms;
        } else if (tiltAlignComplete_) {
            // Still without an initial yaw and without a sample: hold a heading at the synthetic
            // interval, so the yaw variance stays bounded until GPS yaw arrives.
            if (!yawAlignComplete_) {
                if (imuSampleTime_ms - lastSynthYawTime_ms > SYNTH_YAW_INTERVAL_MS) {
                    yawAngDataDelayed.yawAngErr = std::max(fe._yawNoise.get(), 0.05f);
                    (void)fuseEulerYaw(onGroundNotMoving ? yawFusionMethod::STATIC
                                                         : yawFusionMethod::PREDICTED);
                    lastSynthYawTime_ms = imuSampleTime_ms;
                }
            } else if (onGround && imuSampleTime_ms - last_gps_yaw_fuse_ms > GPS_YAW_FALLBACK_MS) {
                // After a long gap on the ground, the next GPS yaw is treated as coming from a new
                // source, so it resets the heading instead of being fused against a drifted one.
                yawSourceChanged = true;
            }
        }
        if (src == SourceYaw::GPS) {
            return;
        }
        readMagData();
        compassRead = true;
        // The compass takes over only in flight, after GPS yaw samples have been absent for the
        // full time limit, and with permission from the bias learning. Until then the function
        // returns with no heading fused.
        const bool fallback = imuSampleTime_ms - last_gps_yaw_ms >= GPS_YAW_FALLBACK_MS &&
                              yaw_fallback_permitted && inFlight;
        if (!fallback) {
            return;
        }
        if (!yaw_fallback_active) {
            yaw_fallback_active = true;
            HK_HAL::StatusTextSink::send(SEVERITY_INFO, "EKF3 IMU%u yaw fallback active",
                                         unsigned(imu_index));
        }
    }

    // the compass
    if (magHealth) {
        magTimeout = false;
        lastHealthyMagTime_ms = imuSampleTime_ms;
    } else if (imuSampleTime_ms - lastHealthyMagTime_ms > NavEKF3::MAG_FAIL_TIME_LIMIT_MS &&
               use_compass()) {
        // magHealth is the verdict of an earlier fusion, so a timeout needs the compass to stay
        // unhealthy for the whole limit, not one bad sample.
        magTimeout = true;
    }
    if (!compassRead) {
        readMagData();
    }
    magDataToFuse = storedMag.recall(magDataDelayed, imuDataDelayed.time_ms);
    if (magDataToFuse) {
        // A change of source is acted on only when a compass sample is at hand, because the yaw
        // reset it requests is computed from that sample.
        if (yawSourceChanged &&
            (src == SourceYaw::COMPASS || src == SourceYaw::GPS_COMPASS_FALLBACK)) {
            magYawResetRequest = true;
            yawSourceChanged = false;
        }
        // Runs before any fusion, so the sample is fused against the realigned yaw and field
        // states.
        controlMagYawReset();
        if (statesInitialised_ && use_compass() && yawAlignComplete_) {
            // Full three-axis fusion needs field states that are active, initialised and not
            // awaiting a reset. Otherwise the sample is reduced to a heading.
            const bool fieldStatesActive =
                !inhibitMagStates && !magStateResetRequest && magStateInitComplete;
            if (fieldStatesActive) {
                // Without absolute aiding, yaw and the horizontal earth field could turn together
                // and still match the compass. The declination pins the field's direction and so
                // keeps the yaw observable.
                if (PV_AidingMode != AidingMode::AID_ABSOLUTE ||
                    (fe._mag_ef_limit.get() > 0 && have_table_earth_field)) {
                    FuseDeclination(0.34f);
                }
                FuseMagnetometer();
                yawTestRatio = 0.0f;
            } else {
                (void)fuseEulerYaw(yawFusionMethod::MAGNETOMETER);
                magTestRatio.zero();
            }
        }
    }

    // The limit of 1e-4 gauss^2 is a standard deviation of 0.01 gauss, which all three earth field
    // states must beat after an in-flight field reset.
    if (finalInflightMagInit && P[16][16] < FIELD_LEARNED_VAR && P[17][17] < FIELD_LEARNED_VAR &&
        P[18][18] < FIELD_LEARNED_VAR) {
        magFieldLearned = true;
    }
    if (magFieldLearned && !inhibitMagStates) {
        // Copied only while the field states are active, so the last learned variances survive
        // when those states are inhibited.
        earthMagFieldVar = Vector3<float>(P[16][16], P[17][17], P[18][18]);
        bodyMagFieldVar = Vector3<float>(P[19][19], P[20][20], P[21][21]);
    }
}

// ---------------------------------------------------- yaw / field resets

void NavEKF3_core::controlMagYawReset()
{
    // A vehicle that flies without sideslip can take its heading from the GPS course, so in flight
    // its first yaw alignment is requested from there and the compass reset is left out.
    if (assume_zero_sideslip() && inFlight && (!finalInflightYawInit || !yawAlignComplete_)) {
        gpsYawResetRequest = true;
        return;
    }
    gpsYawResetRequest = false;

    bool rateOk = false;
    if (!finalInflightYawInit) {
        // The rotation since the previous call. A reset made during a fast turn would suffer from
        // timing errors, so rateOk asks for less than 0.1745 rad, about 10 deg. Once the final
        // in-flight alignment is done this is skipped, rateOk stays false, and only an explicit
        // request can still cause a reset.
        const QuaternionT<float> delta = stateStruct.quat / prevQuatMagReset;
        prevQuatMagReset = stateStruct.quat;
        Vector3<float> axisAngle;
        delta.to_axis_angle(axisAngle);
        rateOk = axisAngle.length() < MAG_RESET_RATE_MAX_RAD;
    }

    bool finalReset = false, interimReset = false;
    if (rateOk && !onGround && !assume_zero_sideslip()) {
        // Down is positive: with take-off at 0 and the vehicle now at -3 m, the difference of -3
        // is below -2.5 and the final reset is due.
        finalReset = stateStruct.position.z - posDownAtTakeoff < -FINAL_RESET_CLIMB_M;
        // A ground vehicle never climbs away from a ground anomaly: what
        // looks like a climb is the height source's drift, so it makes no
        // anomaly reset.
        const bool groundVehicle = dal.rfrn().vehicle_class == VEHICLE_CLASS_GROUND;
        // The counter permits two anomaly resets, at counts 0 and 1; it returns to zero on the
        // ground.
        if (!finalReset && !groundVehicle && magYawAnomallyCount <= 1 &&
            posDownAtLastMagReset - stateStruct.position.z > ANOMALY_CLIMB_M) {
            // A disturbed field at the last reset shows as yaw innovation growing with height. The
            // reset needs growth of more than 0.25 rad that the vehicle's own rotation does not
            // exceed: growth of 0.4 with a turn of 0.1 resets, growth of 0.4 with a turn of 0.5
            // does not.
            const float increase = fabsf(innovYaw) - fabsf(yawInnovAtLastMagReset);
            Vector3<float> change;
            (quatAtLastMagReset / stateStruct.quat).to_axis_angle(change);
            interimReset = increase > ANOMALY_YAW_INNOV_RAD && change.length() <= increase;
        }
    } else if (onGround) {
        magYawAnomallyCount = 0;
    }

    const bool initialReset = rateOk && tiltAlignComplete_ && !yawAlignComplete_;
    // Latched in the member, so a reset that falls due while the compass is unusable is made on a
    // later call. resetQuatStateYawOnly clears it.
    if (magYawResetRequest || initialReset || interimReset || finalReset) {
        magYawResetRequest = true;
    }

    if (magYawResetRequest && use_compass()) {
        if (!yawAlignComplete_) {
            HK_HAL::StatusTextSink::send(SEVERITY_INFO,
                                         "EKF3 IMU%u MAG%u initial yaw alignment complete",
                                         unsigned(imu_index), unsigned(magSelectIndex));
        }
        setYawFromMag();
        if (finalReset) {
            HK_HAL::StatusTextSink::send(SEVERITY_INFO,
                                         "EKF3 IMU%u MAG%u in-flight yaw alignment complete",
                                         unsigned(imu_index), unsigned(magSelectIndex));
        } else if (interimReset) {
            magYawAnomallyCount++;
            HK_HAL::StatusTextSink::send(SEVERITY_WARNING,
                                         "EKF3 IMU%u MAG%u ground mag anomaly, yaw re-aligned",
                                         unsigned(imu_index), unsigned(magSelectIndex));
            // Left false so that later calls keep measuring the rotation rate, and the final reset
            // can still follow higher up.
            finalInflightYawInit = false;
            finalInflightMagInit = false;
        }
        // Field states not yet learned were built with the old yaw and must be rebuilt with the
        // new one. Learned ones are kept.
        if (!magFieldLearned) {
            resetMagFieldStates();
        }
    }

    // Serves requests made elsewhere, such as by realignYawGPS. If the fields were already reset
    // above, recordMagReset has cleared the flag and this does nothing.
    if (magStateResetRequest) {
        resetMagFieldStates();
    }
}

void NavEKF3_core::recordMagReset()
{
    magStateResetRequest = false;
    magStateInitComplete = true;
    if (inFlight) {
        finalInflightMagInit = true;
    }
    // Height, attitude and innovation at this moment are the baseline against which
    // controlMagYawReset looks for a ground anomaly.
    posDownAtLastMagReset = stateStruct.position.z;
    quatAtLastMagReset = stateStruct.quat;
    yawInnovAtLastMagReset = innovYaw;
}

void NavEKF3_core::setYawFromMag()
{
    if (!use_compass()) {
        return;
    }
    const rotationOrder order = bestRotationOrder(prevTnb);
    Matrix3<float> Tbn_zeroYaw;
    if (order == rotationOrder::TAIT_BRYAN_321) {
        float roll, pitch, yaw;
        stateStruct.quat.to_euler(roll, pitch, yaw);
        Tbn_zeroYaw.from_euler(roll, pitch, 0.0f);
    } else {
        const Vector3<float> e = stateStruct.quat.to_vector312();
        QuaternionT<float> q;
        q.from_vector312(e.x, e.y, 0.0f);
        q.rotation_matrix(Tbn_zeroYaw);
    }
    // The measured field is levelled with roll and pitch but no yaw, so its horizontal angle is
    // the magnetic heading with the sign reversed. Facing magnetic east, the field points left and
    // the angle is -90 deg; with a declination of 0.1 rad the yaw becomes 0.1 + 1.571 = 1.671 rad.
    const Vector3<float> magNED = Tbn_zeroYaw * magDataDelayed.mag;
    const float yaw = wrap_PI(MagDeclination() - atan2f(magNED.y, magNED.x));
    const float noise = frontend->_yawNoise.get();
    // The variance has a floor of 1e-4 rad^2, so a tiny noise parameter cannot claim a perfect
    // yaw.
    resetQuatStateYawOnly(yaw, noise > 0.01f ? sq(noise) : 1.0e-4f, order);
}

void NavEKF3_core::resetMagFieldStates()
{
    // Refreshed first, because the yaw may just have been reset and the measured field is turned
    // into the earth frame with this matrix.
    stateStruct.quat.inverse().rotation_matrix(prevTnb);
    if (have_table_earth_field && frontend->_mag_ef_limit.get() > 0) {
        stateStruct.earth_magfield = table_earth_field_ga;
    } else {
        stateStruct.earth_magfield = prevTnb.mul_transpose(magDataDelayed.mag);
    }
    // Must follow the assignment of the earth field, whose horizontal part it turns.
    alignMagStateDeclination();
    // The down field and body field states lose their correlations with all other states and start
    // again from the sensor noise. North and east are left to alignMagStateDeclination.
    zeroRows(P, 18, 21);
    zeroCols(P, 18, 21);
    const float var = sq(frontend->_magNoise.get());
    for (uint8_t i = 18; i <= 21; i++) {
        P[i][i] = var;
    }
    recordMagReset();
}

void NavEKF3_core::alignMagStateDeclination()
{
    // A learned field is kept as it is and not forced onto the declination.
    if (magFieldLearned) {
        return;
    }
    const float decl = MagDeclination();
    Vector3<float> &ef = stateStruct.earth_magfield;
    // The horizontal strength is kept and only its direction changes: north 0.3 and east 0.4 with
    // zero declination become 0.5 and 0.
    const float horiz = sqrtf(sq(ef.x) + sq(ef.y));
    ef.x = horiz * cosf(decl);
    ef.y = horiz * sinf(decl);
    if (!inhibitMagStates) {
        // Clearing the rows and columns also wipes the diagonal, so the two variances are saved
        // and put back. Fusing the declination then restores the correlation that ties north to
        // east.
        const float var16 = P[16][16], var17 = P[17][17];
        zeroRows(P, 16, 17);
        zeroCols(P, 16, 17);
        P[16][16] = var16;
        P[17][17] = var17;
        FuseDeclination(0.1f);
    }
}

// ------------------------------------------------------ field fusion

void NavEKF3_core::FuseMagnetometer()
{
    // Works in two passes. The first evaluates all three axes at unchanged states and rejects the
    // whole sample if one fails; the second fuses the axes one after another.
    const NavEKF3 &fe = *frontend;
    // Floored because it divides the delta angle below; a zero interval would make the noise
    // infinite.
    const float dAngDT = std::max(imuDataDelayed.delAngDT, 1.0e-4f);
    // The parameter is held between 0.01 and 0.5 gauss. The second term adds noise in proportion
    // to the turn rate, since timing and scale errors matter more while turning.
    const float R = sq(clamp(fe._magNoise.get(), 0.01f, 0.5f)) +
                    sq(MAG_RATE_NOISE_SCALE * imuDataDelayed.delAng.length() / dAngDT);
    const float scale = gate_scale(fe._magInnovGate.get());

    // Observation of one axis at the current states: Jacobian over the
    // quaternion, the earth field and that axis's body field.
    uint8_t idx[8] = {0, 1, 2, 3, 16, 17, 18, 19};
    float h[8];
    // the Jacobians and the predicted field at the current states
    float H[3][7];
    Vector3<float> pred;
    // Must be called again after every change of states, because observe only reads the H and pred
    // stored here.
    auto linearise = [&]() {
        const float *x = states();
        ekf3_observation::mag_jacobian(x, x + 16, H);
        Matrix3<float> Tnb;
        stateStruct.quat.inverse().rotation_matrix(Tnb);
        pred = Tnb * stateStruct.earth_magfield + stateStruct.body_magfield;
    };
    auto observe = [&](uint8_t axis, float &innov, float &varInnov) {
        const float predAxis = axis == 0 ? pred.x : axis == 1 ? pred.y : pred.z;
        const float meas = axis == 0   ? magDataDelayed.mag.x
                           : axis == 1 ? magDataDelayed.mag.y
                                       : magDataDelayed.mag.z;
        innov = predAxis - meas;
        for (uint8_t k = 0; k < 7; k++) {
            h[k] = H[axis][k];
        }
        // The body field adds directly to the reading, so its derivative is 1.
        h[7] = 1.0f;
        idx[7] = uint8_t(19 + axis);
        // h P h^T over the Jacobian's columns (ascending, so the upper
        // triangle): P is symmetric, each diagonal term once and each pair
        // above it twice, 36 products instead of 64
        float var = R;
        for (uint8_t a = 0; a < 8; a++) {
            const float *row = P[idx[a]];
            float cross = 0.0f;
            for (uint8_t b = uint8_t(a + 1); b < 8; b++) {
                cross += row[idx[b]] * h[b];
            }
            var += h[a] * (h[a] * row[idx[a]] + 2.0f * cross);
        }
        varInnov = var;
    };

    float innov[3], var[3];
    bool *faults[3] = {&faultStatus.bad_xmag, &faultStatus.bad_ymag, &faultStatus.bad_zmag};
    // the checks see all three axes at the same states: one linearisation
    linearise();
    for (uint8_t axis = 0; axis < 3; axis++) {
        observe(axis, innov[axis], var[axis]);
        // The variance is R plus a term that cannot be negative for a valid P. A sum below R shows
        // a broken covariance, which is reinitialised before the sample is given up.
        if (var[axis] < R) {
            *faults[axis] = true;
            CovarianceInit();
            return;
        }
        *faults[axis] = false;
    }
    // The reported innovations come from the first pass, before any axis has moved the states.
    innovMag = Vector3<float>(innov[0], innov[1], innov[2]);
    varInnovMag = Vector3<float>(var[0], var[1], var[2]);
    magTestRatio.x = sq(innov[0]) / (scale * var[0]);
    magTestRatio.y = sq(innov[1]) / (scale * var[1]);
    magTestRatio.z = sq(innov[2]) / (scale * var[2]);
    // One failing axis rejects all three. With a scale of 9 and a variance of 0.01, an innovation
    // of 0.2 gives 0.04 / 0.09 = 0.44 and passes, while 0.4 gives 1.78 and fails.
    magHealth = magTestRatio.x < 1.0f && magTestRatio.y < 1.0f && magTestRatio.z < 1.0f;
    if (!magHealth) {
        return;
    }

    for (uint8_t axis = 0; axis < 3; axis++) {
        // again: the Jacobian of this axis, and the earlier axes moved the
        // states and P
        float in, v;
        linearise();
        observe(axis, in, v);
        if (v < R) {
            *faults[axis] = true;
            CovarianceInit();
            return;
        }
        fusionGains(idx, h, 8, v, false);
        magFusePerformed = true;
        if (!fusionCovarianceCheck()) {
            *faults[axis] = true;
            CovarianceInit();
            return;
        }
        fusionApply(in);
        if (have_table_earth_field && fe._mag_ef_limit.get() > 0) {
            // Inside the loop, so the next axis is linearised after this step too.
            MagTableConstrain();
        }
    }
}

void NavEKF3_core::FuseDeclination(float declErr)
{
    const float magN = stateStruct.earth_magfield.x;
    const float magE = stateStruct.earth_magfield.y;
    const float horizSq = sq(magN) + sq(magE);
    // The angle of a nearly vanishing horizontal field is undefined, and its Jacobian divides by
    // the squared strength. The limit of 1e-4 corresponds to 0.01 gauss.
    if (magN < 0.001f || horizSq < 1.0e-4f) {
        return;
    }
    const uint8_t idx[2] = {16, 17};
    // The derivatives of atan2(east, north). North 0.3 and east 0.4 give a square of 0.25 and the
    // pair -1.6 and 1.2.
    const float h[2] = {-magE / horizSq, magN / horizSq};
    const float R = sq(declErr);
    const float varInnov =
        sq(h[0]) * P[16][16] + 2.0f * h[0] * h[1] * P[16][17] + sq(h[1]) * P[17][17] + R;
    if (fabsf(varInnov) <= 1.0e-6f || horizSq <= 1.0e-6f) {
        return;
    }
    fusionGains(idx, h, 2, varInnov, false);
    // Limited to 0.5 rad, so one fusion cannot swing the field states far.
    const float innov = clamp(wrap_PI(atan2f(magE, magN) - MagDeclination()), -0.5f, 0.5f);
    if (!fusionCovarianceCheck()) {
        // States and covariance are left as they were; unlike the compass fusion, this failure
        // does not reinitialise P.
        faultStatus.bad_decl = true;
        return;
    }
    faultStatus.bad_decl = false;
    fusionApply(innov);
}

// ------------------------------------------------------- heading fusion

bool NavEKF3_core::fuseEulerYaw(yawFusionMethod method)
{
    // Returns true only if the observation was applied; SelectMagFusion relies on that to choose a
    // substitute or to stamp a GPS yaw as fused. Each method differs only in its noise, Euler
    // order and innovation.
    const NavEKF3 &fe = *frontend;
    float gsfYaw = 0.0f, gsfYawVariance = 0.0f;
    if (method == yawFusionMethod::GSF && !EKFGSF_getYaw(gsfYaw, gsfYawVariance)) {
        return false;
    }
    float R;
    switch (method) {
    case yawFusionMethod::GPS:
        R = sq(yawAngDataDelayed.yawAngErr);
        break;
    case yawFusionMethod::GSF:
        R = gsfYawVariance;
        break;
    case yawFusionMethod::STATIC:
        R = sq(yawAngDataStatic.yawAngErr);
        break;
    default:
        // Covers the compass heading and the zero-innovation heading, which share the yaw noise
        // parameter.
        R = sq(fe._yawNoise.get());
        break;
    }
    // GPS and static headings carry the Euler order in which their angle was defined and must be
    // compared in that order. The others use the order suited to the present tilt.
    rotationOrder order = bestRotationOrder(prevTnb);
    if (method == yawFusionMethod::GPS) {
        order = rotationOrder(yawAngDataDelayed.order);
    } else if (method == yawFusionMethod::STATIC) {
        order = rotationOrder(yawAngDataStatic.order);
    }

    const QuaternionT<float> &quat = stateStruct.quat;
    const float q[4] = {quat.q1, quat.q2, quat.q3, quat.q4};
    float x, y;
    // x and y are the cosine and sine parts of the yaw, up to a common factor, in the chosen
    // order.
    if (order == rotationOrder::TAIT_BRYAN_321) {
        x = sq(q[0]) + sq(q[1]) - sq(q[2]) - sq(q[3]);
        y = 2.0f * (q[0] * q[3] + q[1] * q[2]);
    } else {
        x = sq(q[0]) - sq(q[1]) + sq(q[2]) - sq(q[3]);
        y = 2.0f * (q[0] * q[3] - q[1] * q[2]);
    }
    // The Jacobian exists in two forms, one dividing by x and one by y, and the larger is chosen
    // so the divisor stays away from zero. Facing north x is 1 and form A is used; facing east x
    // is 0 and form B is used. If both vanish, yaw is undefined in this order and nothing is
    // fused.
    const bool formA = sq(x) > YAW_FORM_MIN && sq(x) >= sq(y);
    const bool formB = !formA && sq(y) > YAW_FORM_MIN;
    if (!formA && !formB) {
        return false;
    }
    float H[4];
    const float inv = formA ? 1.0f / x : 1.0f / y;
    const float ratio = formA ? y * inv : x * inv;
    const float invRatio = 1.0f / (1.0f + sq(ratio));
    float predicted;
    Matrix3<float> Tbn_zeroYaw;
    if (order == rotationOrder::TAIT_BRYAN_321) {
        (formA ? ekf3_observation::yaw321_jacobian_a
               : ekf3_observation::yaw321_jacobian_b)(q, inv, invRatio, H);
        float roll, pitch;
        quat.to_euler(roll, pitch, predicted);
        Tbn_zeroYaw.from_euler(roll, pitch, 0.0f);
    } else {
        (formA ? ekf3_observation::yaw312_jacobian_a
               : ekf3_observation::yaw312_jacobian_b)(q, inv, invRatio, H);
        const Vector3<float> e = quat.to_vector312();
        predicted = e.z;
        QuaternionT<float> q0;
        q0.from_vector312(e.x, e.y, 0.0f);
        q0.rotation_matrix(Tbn_zeroYaw);
    }

    float innov = 0.0f;
    switch (method) {
    case yawFusionMethod::MAGNETOMETER: {
        const Vector3<float> magNED = Tbn_zeroYaw * magDataDelayed.mag;
        const float measured = wrap_PI(-atan2f(magNED.y, magNED.x) + MagDeclination());
        // Wrapped so that headings on either side of south compare correctly: 3.1 minus -3.1 is
        // 6.2, which wraps to about -0.083 rad.
        innov = wrap_PI(predicted - measured);
        break;
    }
    case yawFusionMethod::GPS:
        innov = wrap_PI(predicted - yawAngDataDelayed.yawAng);
        break;
    case yawFusionMethod::STATIC:
        innov = wrap_PI(predicted - yawAngDataStatic.yawAng);
        break;
    case yawFusionMethod::GSF:
        innov = wrap_PI(predicted - gsfYaw);
        break;
    case yawFusionMethod::PREDICTED:
        // A zero innovation leaves the heading where it is but still reduces its variance.
        innov = 0.0f;
        break;
    }
    innovYaw = innov;

    const uint8_t idx[4] = {0, 1, 2, 3};
    float varInnov = R;
    for (uint8_t a = 0; a < 4; a++) {
        float row = 0.0f;
        for (uint8_t b = 0; b < 4; b++) {
            row += P[a][b] * H[b];
        }
        varInnov += H[a] * row;
    }
    // As in FuseMagnetometer, a variance below the noise alone means that P is no longer valid.
    if (varInnov < R) {
        CovarianceInit();
        faultStatus.bad_yaw = true;
        return false;
    }
    fusionGains(idx, H, 4, varInnov, false);
    yawTestRatio = sq(innov) / (gate_scale(fe._yawInnovGate.get()) * varInnov);
    // Beyond the gate the heading is refused in flight but still fused on the ground, where the
    // clamp below limits its effect. With a gate of 300 and a variance of 0.04 the limit is 0.6
    // rad, since 0.36 = 9 x 0.04.
    if (yawTestRatio > 1.0f) {
        magHealth = false;
        if (inFlight) {
            return false;
        }
    } else {
        magHealth = true;
    }
    if (!fusionCovarianceCheck()) {
        // nothing fused: the callers must not count it as a heading
        faultStatus.bad_yaw = true;
        return false;
    }
    // A larger error is worked off over several fusions, at most 0.5 rad of innovation at a time.
    fusionApply(clamp(innov, -0.5f, 0.5f));
    faultStatus.bad_yaw = false;
    return true;
}

void NavEKF3_core::resetQuatStateYawOnly(float yaw, float yawVariance, rotationOrder order)
{
    // Kept so that the rotation made by the reset can be passed on to the output history.
    const QuaternionT<float> quatBefore = stateStruct.quat;
    float yawOld;
    if (order == rotationOrder::TAIT_BRYAN_321) {
        float roll, pitch;
        stateStruct.quat.to_euler(roll, pitch, yawOld);
        stateStruct.quat.from_euler(roll, pitch, yaw);
    } else if (order == rotationOrder::TAIT_BRYAN_312) {
        const Vector3<float> e = stateStruct.quat.to_vector312();
        yawOld = e.z;
        stateStruct.quat.from_vector312(e.x, e.y, yaw);
    } else {
        // An unknown order changes nothing, and the pending requests stay set.
        return;
    }
    // Later code in the same step reads this matrix, so it must match the new attitude.
    stateStruct.quat.inverse().rotation_matrix(prevTnb);
    // the output history turns with the states
    StoreQuatRotate(quatBefore.inverse() * stateStruct.quat);
    // The tilt variance is shared equally between the two horizontal axes and only yaw receives a
    // new value: a tilt variance of 0.02 gives 0.01 for each.
    const Vector3<float> angleErrVarVec(0.5f * tiltErrorVariance, 0.5f * tiltErrorVariance,
                                        yawVariance);
    CovariancePrediction(&angleErrVarVec);
    // Summed, so the total includes every reset. The wrap takes the short way round: from 3.0 to
    // -3.0 rad counts as +0.283.
    yawResetAngle += wrap_PI(yaw - yawOld);
    lastYawReset_ms = imuSampleTime_ms;
    recordYawReset();
    // Any yaw reset, whatever its source, satisfies both pending requests.
    magYawResetRequest = false;
    gpsYawResetRequest = false;
}

void NavEKF3_core::alignYawAngle(const yaw_elements &yawAngData)
{
    // An error at or below 0.01 rad uses a variance of 1e-4, the same floor as in setYawFromMag.
    const float var = yawAngData.yawAngErr > 0.01f ? sq(yawAngData.yawAngErr) : 1.0e-4f;
    resetQuatStateYawOnly(yawAngData.yawAng, var, rotationOrder(yawAngData.order));
    HK_HAL::StatusTextSink::send(SEVERITY_INFO, "EKF3 IMU%u yaw aligned", unsigned(imu_index));
}

bool NavEKF3_core::learnMagBiasFromGPS()
{
    if (!have_table_earth_field || !inFlight) {
        return false;
    }
    mag_elements sample;
    if (!storedMag.recall(sample, imuDataDelayed.time_ms)) {
        return false;
    }
    // The reference attitude takes roll and pitch from the filter and yaw from GPS, so the compass
    // being calibrated has no direct part in it.
    QuaternionT<float> q;
    if (yawAngDataDelayed.order == uint8_t(rotationOrder::TAIT_BRYAN_321)) {
        float roll, pitch, yaw;
        stateStruct.quat.to_euler(roll, pitch, yaw);
        q.from_euler(roll, pitch, yawAngDataDelayed.yawAng);
    } else if (yawAngDataDelayed.order == uint8_t(rotationOrder::TAIT_BRYAN_312)) {
        const Vector3<float> e = stateStruct.quat.to_vector312();
        q.from_vector312(e.x, e.y, yawAngDataDelayed.yawAng);
    } else {
        return false;
    }
    Matrix3<float> Tbn;
    q.rotation_matrix(Tbn);
    // The transpose turns the table's earth field into the body frame, giving what an unbiased
    // compass should read.
    const Vector3<float> expected = Tbn.mul_transpose(table_earth_field_ga);
    // Predicted minus measured. An expected 0.20 with no bias and a reading of 0.22 give -0.02, so
    // the bias rises by 0.0001 per sample.
    const Vector3<float> error = (expected - sample.mag) + stateStruct.body_magfield;
    stateStruct.body_magfield -= error * MAG_BIAS_LEARN_GAIN;
    if (error.length() > MAG_BIAS_ERROR_MAX_GA) {
        // A single large error restarts the count, so the samples have to agree in succession.
        magBiasLearnGoodCount = 0;
    } else if (magBiasLearnGoodCount < MAG_BIAS_GOOD_COUNT) {
        magBiasLearnGoodCount++;
    }
    if (magBiasLearnGoodCount >= MAG_BIAS_GOOD_COUNT) {
        // The compass is not being fused while GPS yaw works, so its health time is refreshed here
        // to keep it from timing out before the fallback needs it.
        lastHealthyMagTime_ms = imuSampleTime_ms;
        return true;
    }
    return false;
}

// ------------------------------------------------ yaw from GPS / the GSF

void NavEKF3_core::realignYawGPS(bool emergency_reset)
{
    const NavEKF3 &fe = *frontend;
    const Vector3<float> &vel = gpsDataDelayed.vel;
    const float spdSq = sq(vel.x) + sq(vel.y);
    // Below 1 m/s the direction of the velocity is mostly noise; the comparison uses squares to
    // avoid a root.
    if (spdSq <= 1.0f) {
        gpsCourseAlignCount = 0;
        return;
    }
    const float course = atan2f(vel.y, vel.x);
    const float velCourse = atan2f(stateStruct.velocity.y, stateStruct.velocity.x);
    float roll, pitch, yaw;
    stateStruct.quat.to_euler(roll, pitch, yaw);
    // The larger disagreement counts: GPS course against the filter's velocity direction, or
    // against its yaw.
    const float error = std::max(fabsf(wrap_PI(course - velCourse)), fabsf(wrap_PI(course - yaw)));
    // An aligned yaw is called bad only if the error exceeds 45 deg, the velocity test is failing
    // and the filter has absolute aiding. A yaw not yet aligned always qualifies.
    const bool badHeading = (error > COURSE_ERROR_BAD_RAD && velTestRatio > 1.0f &&
                             PV_AidingMode == AidingMode::AID_ABSOLUTE) ||
                            !yawAlignComplete_;
    if (!badHeading) {
        return;
    }
    // The yaw estimator does not need the vehicle to travel nose first, so it is tried first where
    // sideslip is possible or where it is the source. If it declines, the GPS course is used.
    if (!assume_zero_sideslip() || fe.sources().getYawSource() == SourceYaw::GSF) {
        if (EKFGSF_resetMainFilterYaw(emergency_reset)) {
            return;
        }
    }
    const float spd = sqrtf(spdSq);
    // The course error is the angle whose sine is speed accuracy over speed: 0.5 m/s at 5 m/s
    // gives about 0.1 rad and a variance near 0.01. The clamp keeps asinf defined when the
    // accuracy is worse than the speed.
    const float var =
        sq(asinf(clamp(std::max(gpsSpdAccuracy, fe._gpsHorizVelNoise.get()) / spd, -1.0f, 1.0f)));
    if (var < GSF_YAW_VARIANCE_MAX) {
        gpsCourseAlignCount++;
    } else {
        gpsCourseAlignCount = 0;
    }
    // The reset comes with the fifth accepted course; a slow or too uncertain one starts the count
    // again.
    if (gpsCourseAlignCount > 4) {
        gpsCourseAlignCount = 0;
        resetQuatStateYawOnly(course, var, bestRotationOrder(prevTnb));
        // Velocity and position were built up with the wrong yaw, so they are reset after it.
        ResetVelocity();
        ResetPosition();
        HK_HAL::StatusTextSink::send(SEVERITY_INFO, "EKF3 IMU%u yaw aligned to GPS velocity",
                                     unsigned(imu_index));
        if (use_compass()) {
            // The field states still reflect the old yaw. Until controlMagYawReset serves this
            // request, SelectMagFusion uses the compass only as a heading.
            magStateResetRequest = true;
            allMagSensorsFailed = false;
        }
    }
}

bool NavEKF3_core::EKFGSF_getYaw(float &yaw, float &yawVariance) const
{
    if (yawEstimator == nullptr || !yawEstimator->getYawData(yaw, yawVariance, nullptr)) {
        return false;
    }
    // Written as a negated range, so a NaN variance is rejected as well.
    if (!(yawVariance > 0.0f && yawVariance < GSF_YAW_VARIANCE_MAX)) {
        return false;
    }
    // With zero sideslip assumed the variance is enough; otherwise the estimator's velocity
    // innovations must also be small.
    if (assume_zero_sideslip()) {
        return true;
    }
    float velInnovLength;
    return yawEstimator->getVelInnovLength(velInnovLength) &&
           velInnovLength < GSF_VEL_INNOV_MAX_M_S;
}

bool NavEKF3_core::EKFGSF_resetMainFilterYaw(bool emergency_reset)
{
    const NavEKF3 &fe = *frontend;
    // Each core has its own bit in the mask: core 1 tests the value 2. The count limits only
    // emergency resets, but ordinary ones raise it too and so use up the same allowance.
    if (yawEstimator == nullptr || (fe._gsfUseMask.get() & (1 << core_index)) == 0 ||
        (emergency_reset && EKFGSF_yaw_reset_count >= uint8_t(fe._gsfResetMaxCount.get()))) {
        return false;
    }
    float yaw, yawVariance;
    if (!EKFGSF_getYaw(yaw, yawVariance)) {
        return false;
    }
    resetQuatStateYawOnly(yaw, yawVariance, bestRotationOrder(prevTnb));
    // Ends the retries that runYawEstimatorCorrection would otherwise make.
    EKFGSF_yaw_reset_request_ms = 0;
    EKFGSF_yaw_reset_ms = imuSampleTime_ms;
    EKFGSF_yaw_reset_count++;
    if (fe.sources().getYawSource() == SourceYaw::GSF || !use_compass() ||
        dal.compass().header().available == 0) {
        HK_HAL::StatusTextSink::send(SEVERITY_INFO, "EKF3 IMU%u yaw aligned using GPS",
                                     unsigned(imu_index));
    } else {
        HK_HAL::StatusTextSink::send(SEVERITY_WARNING, "EKF3 IMU%u emergency yaw reset",
                                     unsigned(imu_index));
    }
    if (emergency_reset) {
        // The emergency reset puts the blame on the compass; a later alignment to GPS velocity in
        // realignYawGPS lifts the mark.
        allMagSensorsFailed = true;
    }
    recordYawReset();
    ResetVelocity();
    ResetPosition();
    // The old ratios belong to the discarded states. Left above 1, the velocity ratio could make
    // realignYawGPS judge the new heading bad.
    velTestRatio = 0.0f;
    posTestRatio = 0.0f;
    return true;
}

void NavEKF3_core::EKFGSF_requestYawReset()
{
    // 0 stands for no request, so a request made at time 0 is stored as 1.
    EKFGSF_yaw_reset_request_ms = imuSampleTime_ms != 0 ? imuSampleTime_ms : 1;
}

void NavEKF3_core::runYawEstimatorPrediction()
{
    const HK_NavEKF_Source &src = frontend->sources();
    // The estimator derives yaw by comparing inertial motion with GPS velocity, so it runs only
    // when GPS supplies both horizontal position and velocity.
    if (yawEstimator == nullptr || src.getPosXYSource() != SourceXY::GPS ||
        src.getVelXYSource() != SourceXY::GPS) {
        return;
    }
    // a true airspeed only with zero sideslip, never on a ground vehicle
    yawEstimator->update(imuDataDelayed.delAng, imuDataDelayed.delVel, imuDataDelayed.delAngDT,
                         imuDataDelayed.delVelDT, EKFGSF_run_filterbank, 0.0f);
}

void NavEKF3_core::runYawEstimatorCorrection()
{
    const HK_NavEKF_Source &src = frontend->sources();
    if (yawEstimator == nullptr || src.getPosXYSource() != SourceXY::GPS ||
        src.getVelXYSource() != SourceXY::GPS) {
        return;
    }
    if (!EKFGSF_run_filterbank) {
        // Once the filter bank runs again, five new valid yaws are needed before SelectMagFusion
        // aligns to it.
        EKFGSF_yaw_valid_count = 0;
        return;
    }
    if (gpsDataToFuse) {
        const Vector2<float> velNE(gpsDataDelayed.vel.x, gpsDataDelayed.vel.y);
        // The reported speed accuracy is never taken as better than the noise parameter.
        yawEstimator->fuseVelData(velNE,
                                  std::max(gpsSpdAccuracy, frontend->_gpsHorizVelNoise.get()));
        float yaw, yawVariance;
        if (EKFGSF_getYaw(yaw, yawVariance)) {
            // Stops at 5, which already satisfies the test for more than 4 in SelectMagFusion and
            // keeps the counter from wrapping.
            if (EKFGSF_yaw_valid_count < 5) {
                EKFGSF_yaw_valid_count++;
            }
        } else {
            EKFGSF_yaw_valid_count = 0;
        }
    }
    // Retried on every call until a reset succeeds and clears the request, or until 5 s have
    // passed.
    if (EKFGSF_yaw_reset_request_ms != 0 &&
        imuSampleTime_ms - EKFGSF_yaw_reset_request_ms < GSF_RESET_REQUEST_MS) {
        (void)EKFGSF_resetMainFilterYaw(true);
    }
}

// ------------------------------------------------------------ gyro bias

void NavEKF3_core::resetGyroBias()
{
    stateStruct.gyro_bias.zero();
    // The correlations describe the discarded bias estimate. If they stayed, the next fusion would
    // spread corrections through relations that no longer hold.
    zeroRows(P, 10, 12);
    zeroCols(P, 10, 12);
    // 0.5 deg/s as a delta angle per filter step (the bias states' unit)
    const float var = sq(0.5f * dtEkfAvg_ * HK_PI / 180.0f);
    P[10][10] = P[11][11] = P[12][12] = var;
}
