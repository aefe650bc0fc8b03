// NavEKF3_core: the output predictor that carries the delayed states to
// the present, and every query the front end forwards.
#include "core/math/HK_Math.hpp"
#include "estimation/dal/HK_DAL.hpp"
#include "estimation/ekf3/NavEKF3.hpp"
#include "estimation/ekf3/NavEKF3_core.hpp"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint8_t GPS_FIX_2D = 2;
constexpr uint8_t GPS_FIX_3D = 3;
// Masks for filterStatus, tested with &: bits 3, 4 and 5, so 8, 16 and 32. The two fix levels
// above are minimums compared with >=, so a better fix passes as well.
constexpr uint32_t STATUS_HORIZ_POS_REL = 1U << 3;
constexpr uint32_t STATUS_HORIZ_POS_ABS = 1U << 4;
constexpr uint32_t STATUS_VERT_POS = 1U << 5;
// Health is withheld this long after the filter starts, ms.
constexpr uint32_t HEALTH_SETTLE_MS = 1000;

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

} // namespace

// ------------------------------------------------------ output predictor

float NavEKF3_core::outputTrackingGain(float dtEkfAvg_s, int8_t tau_cs)
{
    // The setting is in hundredths of a second: 25 gives 0.25 s, and with a 0.01 s filter step the
    // gain is 0.01 / 0.25 = 0.04. Zero or negative settings end up at 0.1 s.
    const float tau_s = clamp(float(tau_cs) * 0.01f, 0.1f, 0.5f);
    // The time constant may not be shorter than the filter step, which keeps the gain at 1 or
    // below; a larger one would overshoot the error it corrects.
    return dtEkfAvg_s / clamp(tau_s, dtEkfAvg_s, 10.0f);
}

// Turns the cut-off from Hz into rad/s for calcOutputStates: 2 Hz gives about 12.57. A setting of
// zero counts as 0.1 Hz, so the vertical filter keeps tracking.
float NavEKF3_core::verticalFilterOmega(float hrt_filt_hz)
{
    return 2.0f * HK_PI * clamp(hrt_filt_hz, 0.1f, 30.0f);
}

// Puts the present output, the whole history and the delayed record on the filter states, so the
// next comparison in calcOutputStates does not see the jump as a tracking error to be worked off
// slowly.
void NavEKF3_core::StoreOutputReset()
{
    outputDataNew.quat = stateStruct.quat;
    outputDataNew.velocity = stateStruct.velocity;
    outputDataNew.position = stateStruct.position;
    for (uint8_t i = 0; i < storedOutput.get_size(); i++) {
        storedOutput[i] = outputDataNew;
    }
    outputDataDelayed = outputDataNew;
    vertCompFiltState_pos = stateStruct.position.z;
    vertCompFiltState_vel = stateStruct.velocity.z;
}

// Turns the attitude history by one rotation, multiplied on the right just as calcOutputStates
// applies its body-frame delta angles. The records must turn together: one left behind would show
// up as an attitude error once it becomes the delayed record.
void NavEKF3_core::StoreQuatRotate(const QuaternionT<float> &deltaQuat)
{
    outputDataNew.quat = outputDataNew.quat * deltaQuat;
    for (uint8_t i = 0; i < storedOutput.get_size(); i++) {
        storedOutput[i].quat = storedOutput[i].quat * deltaQuat;
    }
    outputDataDelayed.quat = outputDataDelayed.quat * deltaQuat;
}

// Steps 1 to 6 run on each call and carry the output forward by the newest IMU sample. Step 8 runs
// on filter steps: it compares the output stored for the delayed time with the filter states and
// feeds the difference back, so the output has no lag yet follows the filter.
void NavEKF3_core::calcOutputStates()
{
    // 1-2. attitude forward by the newest sample and the correction
    Vector3<float> delAngNewCorrected = imuDataNew.delAng;
    Vector3<float> delVelNewCorrected = imuDataNew.delVel;
    correctDeltaAngle(delAngNewCorrected, imuDataNew.delAngDT, imuDataNew.gyro_index);
    correctDeltaVelocity(delVelNewCorrected, imuDataNew.delVelDT, imuDataNew.accel_index);
    // delAngCorrection was set in the last filter step and is added to each sample until the next
    // one, which spreads the attitude correction out instead of making it a step.
    delAngNewCorrected += delAngCorrection;
    QuaternionT<float> deltaQuat;
    deltaQuat.from_axis_angle(delAngNewCorrected);
    outputDataNew.quat = outputDataNew.quat * deltaQuat;
    // Repeated products drift away from unit length, and the rotation matrix built next would then
    // scale the velocity change.
    outputDataNew.quat.normalize();

    // 3. velocity
    Matrix3<float> Tbn_temp;
    outputDataNew.quat.rotation_matrix(Tbn_temp);
    Vector3<float> delVelNav = Tbn_temp * delVelNewCorrected;
    // Down is positive. At rest the accelerometer senses the upward support force, about -9.81
    // m/s^2 on this axis, so adding gravity brings the change to zero.
    delVelNav.z += GRAVITY_MSS * imuDataNew.delVelDT;
    const Vector3<float> lastVelocity = outputDataNew.velocity;
    outputDataNew.velocity += delVelNav;

    // 4. third-order complementary filter of the vertical motion
    const float omega = verticalFilterOmega(frontend->_hrt_filt_freq.get());
    // The error uses the position before step 5 advances it, which belongs to the same moment as
    // vertCompFiltState_pos. The gains omega^3, 3 omega^2 and 3 omega put the three poles of the
    // filter together at -omega, so it settles without ringing.
    const float err = clamp(outputDataNew.position.z - vertCompFiltState_pos, -1.0e5f, 1.0e5f);
    const float dtv = imuDataNew.delVelDT;
    vertCompFiltState_acc += omega * omega * omega * err * dtv;
    vertCompFiltState_vel +=
        delVelNav.z + dtv * (vertCompFiltState_acc + 3.0f * omega * omega * err);
    // Acceleration, velocity and position are updated in that order, and each uses the value just
    // computed before it.
    vertCompFiltState_pos += dtv * (vertCompFiltState_vel + 3.0f * omega * err);

    // 5. position
    outputDataNew.position +=
        (outputDataNew.velocity + lastVelocity) * (imuDataNew.delVelDT * 0.5f);

    // 6. the IMU's own motion about the vehicle's centre
    if (is_zero(accelPosOffset.x) && is_zero(accelPosOffset.y) && is_zero(accelPosOffset.z)) {
        // Zeroed rather than skipped, because the queries add these offsets unconditionally.
        velOffsetNED.zero();
        posOffsetNED.zero();
    } else {
        const Vector3<float> angRate = imuDataNew.delAng / imuDataNew.delAngDT;
        // The centre lies at -accelPosOffset from the IMU, and rate times arm is its velocity
        // relative to the IMU. With the IMU 0.2 m ahead and a yaw rate of 1 rad/s this gives (0,
        // -0.2, 0) m/s. outputDataNew itself stays at the IMU; the offsets are added when it is
        // read.
        const Vector3<float> velBodyRelIMU = angRate % (-accelPosOffset);
        velOffsetNED = Tbn_temp * velBodyRelIMU;
        posOffsetNED = Tbn_temp * (-accelPosOffset);
    }

    // 7. launch detection belongs to the aiding control (zero-sideslip
    // vehicles only; never on this vehicle)

    // 8. pull the output history towards the filter states
    if (!runUpdates || !storedIMU.is_filled()) {
        // Until the IMU buffer has filled, its oldest slot does not hold a sample from the full
        // delay ago, so there is nothing to compare.
        return;
    }
    // The output history borrows the IMU buffer's indices, so slot n of both belongs to the same
    // sample. The two buffers must keep the same length and be written in step.
    storedOutput[storedIMU.get_youngest_index()] = outputDataNew;
    outputDataDelayed = storedOutput[storedIMU.get_oldest_index()];

    QuaternionT<float> quatErr = stateStruct.quat / outputDataDelayed.quat;
    quatErr.normalize();
    Vector3<float> deltaAngErr(quatErr.q2, quatErr.q3, quatErr.q4);
    // For a small rotation the vector part is half the angle, hence the factor 2: 0.01 stands for
    // 0.02 rad. q and -q are the same attitude, and the negative factor picks the short way round.
    deltaAngErr *= quatErr.q1 >= 0.0f ? 2.0f : -2.0f;
    const float timeDelay =
        std::max(float(imuDataNew.time_ms - imuDataDelayed.time_ms) * 1.0e-3f, dtIMUavg);
    // Aims to remove half the error over one delay period. With a 0.2 s delay and 0.0025 s
    // samples, each sample takes 2.5 * 0.0025 = 0.00625 of it, and 80 samples make 0.5. The floor
    // on timeDelay prevents a division by zero when both times are equal.
    const float errorGain = 0.5f / timeDelay;
    delAngCorrection = deltaAngErr * (errorGain * dtIMUavg);

    const Vector3<float> velErr = stateStruct.velocity - outputDataDelayed.velocity;
    const Vector3<float> posErr = stateStruct.position - outputDataDelayed.position;

    // While the IMU data is bad, the vertical integral sums the error against the present output
    // instead of the delayed one. Otherwise it shadows velErrintegral.z, so switching over starts
    // from the current value without a jump.
    if (badIMUdata) {
        badIMUdata_vel_integ += stateStruct.velocity.z - outputDataNew.velocity.z;
    } else {
        badIMUdata_vel_integ = velErrintegral.z;
    }

    // The three parts have different units: rad, m/s and m.
    outputTrackError.x = deltaAngErr.length();
    outputTrackError.y = velErr.length();
    outputTrackError.z = posErr.length();

    const float gain = outputTrackingGain(dtEkfAvg_, frontend->_tauVelPosOutput.get());
    posErrintegral += posErr;
    velErrintegral += velErr;
    // A proportional and an integral part: a gain of 0.04 gives 0.04 of the error plus 0.00016 of
    // its sum. The integral removes a steady offset that the proportional part alone would leave.
    const Vector3<float> posCorrection = posErr * gain + posErrintegral * (sq(gain) * 0.1f);
    Vector3<float> velCorrection;
    velCorrection.x = velErr.x * gain + velErrintegral.x * (sq(gain) * 0.1f);
    velCorrection.y = velErr.y * gain + velErrintegral.y * (sq(gain) * 0.1f);
    if (badIMUdata) {
        // Written back so that the normal integral carries on from here once the data is good
        // again.
        velErrintegral.z = badIMUdata_vel_integ;
        velCorrection.z = velErr.z * gain + badIMUdata_vel_integ * (sq(gain) * 0.07f);
    } else {
        velCorrection.z = velErr.z * gain + velErrintegral.z * (sq(gain) * 0.1f);
    }
    // The whole history is shifted, so the record compared in the next step already contains this
    // correction. Changing just the newest one would apply the same error again until the delay
    // had passed. Attitude is left out, as it is corrected through delAngCorrection.
    for (uint8_t i = 0; i < storedOutput.get_size(); i++) {
        output_elements &rec = storedOutput[i]; // one look-up per record
        rec.velocity += velCorrection;
        rec.position += posCorrection;
    }
    outputDataNew = storedOutput[storedIMU.get_youngest_index()];
}

// ---------------------------------------------------------------- queries

void NavEKF3_core::getEulerAngles(Vector3<float> &euler) const
{
    outputDataNew.quat.to_euler(euler.x, euler.y, euler.z);
    const log_RFRN &n = dal.rfrn();
    euler -= Vector3<float>(n.ahrs_trim_x, n.ahrs_trim_y, n.ahrs_trim_z);
}

void NavEKF3_core::getRotationBodyToNED(Matrix3<float> &mat) const
{
    outputDataNew.quat.rotation_matrix(mat);
    // Multiplied on the right, so a vehicle body vector is first turned into the autopilot's axes
    // and then into NED.
    mat = mat * dal.get_rotation_vehicle_body_to_autopilot_body();
}

void NavEKF3_core::getVelNED(Vector3<float> &vel) const
{
    vel = outputDataNew.velocity + velOffsetNED;
}

float NavEKF3_core::getPosDownDerivative() const
{
    // Comes from the complementary filter, which is tied to the output position, so it agrees with
    // the reported height better than the z of getVelNED.
    return vertCompFiltState_vel + velOffsetNED.z;
}

bool NavEKF3_core::getPosNE(Vector2<float> &posNE) const
{
    // Without aiding the result is false, but posNE is still filled with the best guess: the GPS
    // position from a 2D fix upwards, else the output position, or zero without an origin.
    if (PV_AidingMode == AidingMode::AID_NONE) {
        if (!validOrigin) {
            posNE.zero();
            return false;
        }
        if (dal.gps().info(selected_gps).status >= GPS_FIX_2D) {
            posNE = frontend->common_EKF_origin.get_distance_NE(dal.gps().location(selected_gps));
        } else {
            posNE = Vector2<float>(outputDataNew.position.x, outputDataNew.position.y);
        }
        return false;
    }
    posNE.x = outputDataNew.position.x + posOffsetNED.x;
    posNE.y = outputDataNew.position.y + posOffsetNED.y;
    if (validOrigin && frontend->common_origin_valid) {
        // Positions are relative to this core's own origin. If that lies 3 m north of the common
        // one, a position of 10 m north is reported as 13 m.
        posNE += frontend->common_EKF_origin.get_distance_NE(EKF_origin);
    }
    return true;
}

bool NavEKF3_core::getPosD(float &posD) const
{
    posD = outputDataNew.position.z + posOffsetNED.z;
    Location own;
    if (frontend->common_origin_valid && getOriginLLH(own)) {
        // on the common origin's vertical datum
        posD += 0.01f * float(frontend->common_EKF_origin.alt - own.alt);
    }
    return (filterStatus & STATUS_VERT_POS) != 0;
}

bool NavEKF3_core::getOriginLLH(Location &loc) const
{
    if (!validOrigin) {
        return false;
    }
    loc = frontend->common_origin_valid ? frontend->common_EKF_origin : EKF_origin;
    // With bit 2 clear the altitude is taken from ekfGpsRefHgt, converted from m to cm; with it
    // set, the origin keeps its own altitude.
    if ((frontend->_originHgtMode.get() & (1 << 2)) == 0) {
        loc.alt = int32_t(ekfGpsRefHgt * 100.0);
    }
    return true;
}

bool NavEKF3_core::getLLH(Location &loc) const
{
    Location origin;
    const uint8_t gps_status = dal.gps().info(selected_gps).status;
    const Location &gps_loc = dal.gps().location(selected_gps);
    if (!getOriginLLH(origin)) {
        if (gps_status >= GPS_FIX_3D) {
            loc = gps_loc;
            return true;
        }
        return false;
    }
    const float posN = outputDataNew.position.x + posOffsetNED.x;
    const float posE = outputDataNew.position.y + posOffsetNED.y;
    if ((filterStatus & STATUS_VERT_POS) != 0 && PV_AidingMode != AidingMode::AID_NONE) {
        loc = EKF_origin;
        // Height is minus the down position, in cm: -12.5 m adds 1250. The horizontal part starts
        // at EKF_origin, because posN and posE are measured from there.
        loc.alt = origin.alt - int32_t((outputDataNew.position.z + posOffsetNED.z) * 100.0f);
        if ((filterStatus & (STATUS_HORIZ_POS_ABS | STATUS_HORIZ_POS_REL)) != 0) {
            loc.offset(posN, posE);
            return true;
        }
        // The height is usable but the horizontal position is not: a 3D fix replaces the whole
        // location, and without one the dead-reckoned position is given with false.
        if (gps_status >= GPS_FIX_3D) {
            loc = gps_loc;
            return true;
        }
        loc.offset(posN, posE);
        return false;
    }
    if (gps_status >= GPS_FIX_3D) {
        loc = gps_loc;
        return true;
    }
    loc = EKF_origin;
    loc.offset(posN, posE);
    loc.alt = origin.alt - int32_t(outputDataNew.position.z * 100.0f);
    return false;
}

bool NavEKF3_core::getHAGL(float &HAGL) const
{
    // Both terms are down positions: terrain at 2 m and a vehicle at -10 m give 12 m. HAGL is
    // written even when the result is false.
    HAGL = terrainState - outputDataNew.position.z - posOffsetNED.z;
    return !hgtTimeout && gndOffsetValid && healthy();
}

bool NavEKF3_core::getWind(Vector3<float> &wind) const
{
    wind.x = stateStruct.wind_vel.x;
    wind.y = stateStruct.wind_vel.y;
    wind.z = 0.0f;
    return !inhibitWindStates;
}

bool NavEKF3_core::getAirSpdVec(Vector3<float> &vel) const
{
    if (PV_AidingMode == AidingMode::AID_NONE) {
        return false;
    }
    vel = outputDataNew.velocity + velOffsetNED;
    // Without wind estimates the velocity over the ground stands in for the airspeed, as if the
    // air were still.
    if (!inhibitWindStates) {
        vel.x -= stateStruct.wind_vel.x;
        vel.y -= stateStruct.wind_vel.y;
    }
    Matrix3<float> Tbn;
    outputDataNew.quat.rotation_matrix(Tbn);
    // Tbn turns body into NED, so its transpose brings the vector back into body axes.
    vel = Tbn.mul_transpose(vel);
    return true;
}

bool NavEKF3_core::getAirSpdHealthData(float &innovation, float &innovationVariance,
                                       uint32_t &age_ms) const
{
    if (timeTasReceived_ms == 0) {
        return false;
    }
    innovation = innovVtas;
    innovationVariance = varInnovVtas;
    age_ms = imuSampleTime_ms - timeTasReceived_ms;
    return true;
}

void NavEKF3_core::getGyroBias(Vector3<float> &gyroBias) const
{
    // The state is an angle per filter step, so dividing by the step time gives a rate: 0.0001 rad
    // over 0.01 s is 0.01 rad/s. The test keeps a step time that is not yet set out of the
    // division.
    if (dtEkfAvg_ < 1.0e-6f) {
        gyroBias.zero();
        return;
    }
    gyroBias = stateStruct.gyro_bias / dtEkfAvg_;
}

void NavEKF3_core::getAccelBias(Vector3<float> &accelBias) const
{
    if (!statesInitialised_) {
        accelBias.zero();
        return;
    }
    accelBias = stateStruct.accel_bias / dtEkfAvg_;
}

void NavEKF3_core::getMagNED(Vector3<float> &magNED) const
{
    magNED = stateStruct.earth_magfield * 1000.0f;
}

void NavEKF3_core::getMagXYZ(Vector3<float> &magXYZ) const
{
    magXYZ = stateStruct.body_magfield * 1000.0f;
}

bool NavEKF3_core::getVariances(float &velVar, float &posVar, float &hgtVar, Vector3<float> &magVar,
                                float &tasVar, Vector2<float> &offset) const
{
    // The root turns a squared ratio into a fraction of the gate: 0.25 becomes 0.5, and 1 is the
    // limit.
    velVar = sqrtf(velTestRatio);
    posVar = sqrtf(posTestRatio);
    hgtVar = sqrtf(hgtTestRatio);
    // The yaw ratio is merged into the three axes, so a bad heading shows even when the field
    // components are not fused.
    magVar.x = sqrtf(std::max(magTestRatio.x, yawTestRatio));
    magVar.y = sqrtf(std::max(magTestRatio.y, yawTestRatio));
    magVar.z = sqrtf(std::max(magTestRatio.z, yawTestRatio));
    tasVar = sqrtf(tasTestRatio);
    offset = posResetNE;
    return true;
}

float NavEKF3_core::getTerrainVariance() const
{
    const bool rangeHeight = frontend->_useRngSwHgt.get() > 0 &&
                             activeHgtSource == HK_NavEKF_Source::SourceZ::RANGEFINDER;
    const bool flowRelative = PV_AidingMode == AidingMode::AID_RELATIVE && flowDataValid;
    // The value is the root of the rangefinder's test ratio, and 0 while neither the height nor
    // relative aiding depends on the terrain.
    return rangeHeight || flowRelative ? sqrtf(auxRngTestRatio) : 0.0f;
}

uint16_t NavEKF3_core::getFilterFaults() const
{
    const QuaternionT<float> &q = stateStruct.quat;
    const Vector3<float> &v = stateStruct.velocity;
    return uint16_t(
        (q.is_nan() ? 1U << 0 : 0U) | (v.is_nan() ? 1U << 1 : 0U) |
        (faultStatus.bad_xmag ? 1U << 2 : 0U) | (faultStatus.bad_ymag ? 1U << 3 : 0U) |
        (faultStatus.bad_zmag ? 1U << 4 : 0U) | (faultStatus.bad_airspeed ? 1U << 5 : 0U) |
        (faultStatus.bad_sideslip ? 1U << 6 : 0U) | (!statesInitialised_ ? 1U << 7 : 0U) |
        (faultStatus.bad_yaw ? 1U << FAULT_BIT_YAW : 0U) |
        (faultStatus.bad_decl ? 1U << FAULT_BIT_DECLINATION : 0U) |
        (flowFaultX ? 1U << FAULT_BIT_FLOW_X : 0U) | (flowFaultY ? 1U << FAULT_BIT_FLOW_Y : 0U));
}

bool NavEKF3_core::healthy() const
{
    if ((getFilterFaults() & HEALTH_FAULT_MASK) != 0) {
        return false;
    }
    // One or two failing groups are tolerated; the filter counts as unhealthy here when velocity,
    // position and height fail together.
    if (velTestRatio > 1.0f && posTestRatio > 1.0f && hgtTestRatio > 1.0f) {
        return false;
    }
    if (imuSampleTime_ms - ekfStartTime_ms < HEALTH_SETTLE_MS) {
        return false;
    }
    // A vehicle standing without aiding should show hardly any innovation. The two horizontal ones
    // are combined: 0.8 and 0.7 give 0.64 + 0.49 = 1.13 and fail, although either alone would
    // pass.
    if (onGround && PV_AidingMode == AidingMode::AID_NONE &&
        (sq(innovVelPos[3]) + sq(innovVelPos[4]) > 1.0f || fabsf(hgtInnovFiltState) > 1.0f)) {
        return false;
    }
    return true;
}

uint32_t NavEKF3_core::getLastPosNorthEastReset(Vector2<float> &pos) const
{
    pos = posResetNE;
    return lastPosReset_ms;
}

uint32_t NavEKF3_core::getLastYawResetAngle(float &yawAng) const
{
    yawAng = yawResetAngle;
    return lastYawReset_ms;
}

const char *NavEKF3_core::prearm_failure_reason() const
{
    return gpsGoodToAlign ? nullptr : prearm_fail_string;
}

bool NavEKF3_core::use_compass() const
{
    using SourceYaw = HK_NavEKF_Source::SourceYaw;
    const SourceYaw yaw = frontend->sources().getYawSource();
    if (yaw != SourceYaw::COMPASS && yaw != SourceYaw::GPS_COMPASS_FALLBACK) {
        return false;
    }
    const log_RMGH &mh = dal.compass().header();
    // The order matters: the index is checked against the count before the instance is looked up.
    return mh.available != 0 && magSelectIndex < mh.count &&
           dal.compass().instance(magSelectIndex).use_for_yaw != 0 && !allMagSensorsFailed;
}

bool NavEKF3_core::using_noncompass_for_yaw() const
{
    using SourceYaw = HK_NavEKF_Source::SourceYaw;
    const SourceYaw yaw = frontend->sources().getYawSource();
    // The fallback source counts here and in use_compass as well, so both can be true at once.
    return yaw == SourceYaw::GPS || yaw == SourceYaw::GPS_COMPASS_FALLBACK || yaw == SourceYaw::GSF;
}

float NavEKF3_core::errorScore() const
{
    // Before alignment the ratios say little, so 0 here means no score yet rather than a good one.
    if (!tiltAlignComplete_ || !yawAlignComplete_) {
        return 0.0f;
    }
    // The worst group decides: ratios of 0.4 for velocity and 0.8 for position average 0.6, and a
    // height ratio of 0.9 then raises the score to 0.9.
    float score = std::max(0.0f, 0.5f * (velTestRatio + posTestRatio));
    score = std::max(score, hgtTestRatio);
    if ((frontend->_affinity.get() & 4) != 0) {
        score = std::max(score, 0.3f * (magTestRatio.x + magTestRatio.y + magTestRatio.z));
    }
    return score;
}
