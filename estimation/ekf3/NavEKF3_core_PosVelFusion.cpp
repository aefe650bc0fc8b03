// NavEKF3_core: which position, velocity and height observations are due
// at the delayed horizon, their checks against the prediction, their
// sequential fusion, and the resets of those states.
#include "core/math/HK_Math.hpp"
#include "estimation/dal/HK_DAL.hpp"
#include "estimation/ekf3/NavEKF3.hpp"
#include "estimation/ekf3/NavEKF3_CovPredict.hpp"
#include "estimation/ekf3/NavEKF3_core.hpp"
#include "hal/HK_HAL.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr float FLT_EPS = 1.1920929e-7f;
// Below this average IMU interval a compass fusion costs enough that the
// position/velocity and body-odometry fusions wait one step, s.
constexpr float FUSION_SKIP_IMU_DT_S = 0.005f;
// Forward delta velocity per second of a launch (1.1 g), m/s/s.
constexpr float LAUNCH_ACCEL_MSS = 10.787315f;
constexpr uint32_t LAUNCH_HOLD_MS = 10000;
// A GPS sample younger than this may seed a reset, ms.
constexpr uint32_t GPS_RESET_FRESH_MS = 250;
constexpr uint32_t ZERO_HGT_INTERVAL_MS = 70;

// Returns a reference, so callers can assign through it. An axis other than 0 or 1 selects z.
float &component(Vector3<float> &v, uint8_t axis)
{
    return axis == 0 ? v.x : (axis == 1 ? v.y : v.z);
}

// The lower bound is tested first. A NaN fails both comparisons and comes back unchanged.
float clampf(float v, float lo, float hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

} // namespace

// Puts the selection, fusion and reset bookkeeping in its start state. The covariance and state
// vector are not touched here.
void NavEKF3_core::initialisePosVelVariables()
{
    gpsDataDelayed = gps_elements();
    baroDataDelayed = baro_elements();
    bodyOdmDataDelayed = vel_odm_elements();
    wheelOdmDataDelayed = wheel_odm_elements();
    gpsSampleDue = baroDataToFuse = bodyOdmDataToFuse = wheelOdmDataToFuse = false;
    fuseVelData = fusePosData = fuseHgtData = false;
    memset(velPosObs, 0, sizeof(velPosObs));
    // The pass times start at the current IMU time rather than zero, so the timeouts measured from
    // them begin counting now.
    lastVelPassTime_ms = lastPosPassTime_ms = lastHgtPassTime_ms = imuSampleTime_ms;
    hgtRetryTime_ms = 5000;
    badIMUdata_ms = goodIMUdata_ms = 0;
    // With barometer as the previous source, a first barometer height is fused normally, while a
    // first height from another source makes selectHeightForFusion() reset the down position to
    // it.
    activeHgtSourcePrev = HK_NavEKF_Source::SourceZ::BARO;
    hgtMea = posDownObsNoise = baroHgtOffset = meaHgtAtTakeOff = 0.0f;
    lastKnownPositionNE.zero();
    lastKnownPositionD = 0.0f;
    velResetNE.zero();
    lastVelReset_ms = 0;
    last_gps_idx = 0;
    // Starting from NONE makes the first real horizontal source look like a change, which arms the
    // position reset in SelectVelPosFusion().
    posxy_source_last = HK_NavEKF_Source::SourceXY::NONE;
    posxy_source_reset = false;
    lastLaunchAccelTime_ms = 0;
    velPosFaults = {};
    bodyVelTestRatio.zero();
    prevBodyVelFuseTime_ms = 0;
    bodyVelFusionActive = bodyVelFusionAnnounced = false;
}

// --------------------------------------------------------------- selection

void NavEKF3_core::SelectVelPosFusion()
{
    // The flag limits the wait to one step: it is set when this step is given up and cleared on
    // the next call, so a compass fusion on consecutive steps cannot starve this one. Nothing is
    // recalled from the buffers on a skipped step.
    if (magFusePerformed && dtIMUavg < FUSION_SKIP_IMU_DT_S && !posVelFusionDelayed) {
        posVelFusionDelayed = true;
        return;
    }
    posVelFusionDelayed = false;
    using SourceXY = HK_NavEKF_Source::SourceXY;
    const HK_NavEKF_Source &src = frontend->sources();
    readGpsData();
    readGpsYawData();
    gpsSampleDue = storedGPS.recall(gpsDataDelayed, imuDataDelayed.time_ms);
    if (gpsSampleDue) {
        // Must come before the latitude and longitude are turned into an NE observation, so that
        // the observation refers to the IMU and not to the antenna.
        CorrectGPSForAntennaOffset(gpsDataDelayed);
    }

    const SourceXY posxy = src.getPosXYSource();
    if (posxy != posxy_source_last) {
        posxy_source_last = posxy;
        // Only arms the reset. It is carried out further down, once a GPS sample is used for
        // absolute aiding, and a change to NONE disarms it.
        posxy_source_reset = posxy != SourceXY::NONE;
    }

    // velPosObs is laid out as velocity N, E, D in 0 to 2, position N, E in 3 and 4, and position
    // D in 5. State 4 + index is the matching state.
    fuseVelData = fusePosData = false;
    const bool gpsAiding =
        gpsSampleDue && PV_AidingMode == AidingMode::AID_ABSOLUTE && posxy == SourceXY::GPS;
    if (gpsAiding) {
        if (src.useVelXYSource(SourceXY::GPS)) {
            fuseVelData = true;
            velPosObs[0] = gpsDataDelayed.vel.x;
            velPosObs[1] = gpsDataDelayed.vel.y;
            velPosObs[2] = gpsDataDelayed.vel.z;
        }
        fusePosData = true;
        // Copying the origin and replacing only latitude and longitude leaves the other fields
        // equal, so the result is the horizontal offset from the origin in metres.
        Location gpsLoc = EKF_origin;
        gpsLoc.lat = gpsDataDelayed.lat;
        gpsLoc.lng = gpsDataDelayed.lng;
        const Vector2<float> ne = EKF_origin.get_distance_NE(gpsLoc);
        velPosObs[3] = ne.x;
        velPosObs[4] = ne.y;
    }

    if (gpsYawResetRequest) {
        realignYawGPS(false);
    }

    // Fills hgtMea, velPosObs[5], posDownObsNoise and fuseHgtData. It has to run before the code
    // below, which resets to hgtMea and uses fuseHgtData to pace the observations made without
    // aiding.
    selectHeightForFusion();

    // another receiver, or GPS newly the source: start from its position
    if (gpsAiding && (gpsDataDelayed.sensor_idx != last_gps_idx || posxy_source_reset)) {
        posxy_source_reset = false;
        last_gps_idx = gpsDataDelayed.sensor_idx;
        // The state is moved onto the observation, so the fusion that follows sees no jump between
        // receivers as an innovation. Height follows only if GPS is also the height source.
        ResetPositionNE(velPosObs[3], velPosObs[4]);
        if (activeHgtSource == HK_NavEKF_Source::SourceZ::GPS) {
            ResetPositionD(-hgtMea);
        }
    }

    // without aiding: zero velocity (forward-flying vehicles) or the held
    // position, at the height rate
    if (fuseHgtData && PV_AidingMode == AidingMode::AID_NONE) {
        if (assume_zero_sideslip() && tiltAlignComplete_ && motorsArmed) {
            fusePosData = false;
            velPosObs[0] = velPosObs[1] = 0.0f;
            // The vertical observation equals the state, so this branch brings in no vertical
            // velocity information of its own.
            velPosObs[2] = stateStruct.velocity.z;
            const uint32_t now = imuSampleTime_ms;
            // Comparing the velocity increment with acceleration times its interval avoids a
            // division. Over 0.01 s the threshold is about 0.108 m/s along body X.
            if (imuDataDelayed.delVel.x > LAUNCH_ACCEL_MSS * imuDataDelayed.delVelDT) {
                lastLaunchAccelTime_ms = now;
                fuseVelData = false;
                stateStruct.velocity.x = stateStruct.velocity.y = 0.0f;
            } else if (lastLaunchAccelTime_ms == 0 ||
                       now - lastLaunchAccelTime_ms >= LAUNCH_HOLD_MS) {
                // Zero velocity is fused only if no launch was seen or the last launch
                // acceleration is at least 10 s old. On the step where the motors have just become
                // armed, the horizontal velocity also starts from zero.
                fuseVelData = true;
                if (!prevMotorsArmed) {
                    stateStruct.velocity.x = stateStruct.velocity.y = 0.0f;
                }
            } else {
                fuseVelData = false;
                // Within the hold time after a launch the horizontal velocity is set to zero
                // directly, without a fusion, so the real acceleration does not reach the other
                // states as a false innovation.
                stateStruct.velocity.x = stateStruct.velocity.y = 0.0f;
            }
        } else {
            fusePosData = true;
            fuseVelData = false;
            velPosObs[3] = lastKnownPositionNE.x;
            velPosObs[4] = lastKnownPositionNE.y;
        }
    }

    if (fuseVelData || fusePosData || fuseHgtData) {
        FuseVelPosNED();
    }
    // Clearing the flags keeps an observation from being fused again on a later step.
    fuseVelData = fusePosData = fuseHgtData = false;
}

// Tracks how far the barometer reads above the height state while another source supplies the
// height. Position is positive down, so hgt + position.z is that difference. With hgt 12,
// position.z -10 and offset 0 the error is 2 m and the offset moves to 0.2 m. The clamp limits one
// sample to 0.5 m, and the offset is later subtracted when barometer height is fused.
void NavEKF3_core::calcFiltBaroOffset()
{
    baroHgtOffset +=
        0.1f * clampf(baroDataDelayed.hgt + stateStruct.position.z - baroHgtOffset, -5.0f, 5.0f);
}

// A one-state Kalman filter for the height of the origin, with GPS height as its measurement. The
// variance grows with the drift expected of the active height source, then shrinks when a GPS
// sample is accepted. Since the growth is kept even if the sample is rejected, repeated rejections
// widen the gate.
void NavEKF3_core::correctEkfOriginHeight()
{
    using SourceZ = HK_NavEKF_Source::SourceZ;
    // The limit of 1 s stops a long gap between calls, or the first call, from adding a very large
    // variance in one go.
    const float dt =
        clampf(0.001f * float(imuDataDelayed.time_ms - lastOriginHgtTime_ms), 0.0f, 1.0f);
    if (activeHgtSource == SourceZ::BARO) {
        // the barometer's drift, m/s
        ekfOriginHgtVar += sq(0.05f * dt);
    } else if (activeHgtSource == SourceZ::RANGEFINDER) {
        // terrain under a moving vehicle changes with distance
        const float speed = sqrtf(sq(stateStruct.velocity.x) + sq(stateStruct.velocity.y));
        // The terrain is taken to change by a quarter of the distance travelled: at 10 m/s over
        // 0.2 s this is 0.5 m, adding 0.25 m² of variance.
        ekfOriginHgtVar += sq(0.25f * speed * dt);
    } else {
        // For the other height sources neither the variance nor the time stamp moves.
        return;
    }
    lastOriginHgtTime_ms = imuDataDelayed.time_ms;
    // The innovation is the difference between the height state and the GPS height, so the
    // uncertainty of both belongs to the observation variance.
    const float obsVar = sq(gpsHgtAccuracy) + P[9][9];
    const float innovVar = ekfOriginHgtVar + obsVar;
    const float gain = ekfOriginHgtVar / innovVar;
    const float innov = -stateStruct.position.z - gpsDataDelayed.hgt;
    // A 5-sigma gate, as 25 is 5 squared. When the state is above GPS the innovation is positive
    // and the origin height goes down: 12 m against 10 m with a gain of 0.1 lowers it by 0.2 m.
    if (sq(innov) / innovVar < 25.0f && gpsAccuracyGood) {
        ekfOriginHgt -= double(gain * innov);
        ekfOriginHgtVar -= std::max(gain * ekfOriginHgtVar, 0.0f);
    }
}

// Works in a fixed order: recall the range and barometer samples, choose the source, update the
// barometer offset and origin height, build the observation with its variance, reset on a source
// change, and finally judge the timeout. Later steps use the results of the earlier ones.
void NavEKF3_core::selectHeightForFusion()
{
    using SourceZ = HK_NavEKF_Source::SourceZ;
    const NavEKF3 &fe = *frontend;
    const uint32_t now = imuSampleTime_ms;
    readRangeFinder();
    rangeDataToFuse =
        storedRange.is_allocated() && storedRange.recall(rangeDataDelayed, imuDataDelayed.time_ms);
    // the vertical component of the body down axis (cosine of the tilt)
    const float cosTilt = prevTnb.c.z;
    // A positive cosine is needed because the offset correction below divides by it.
    if (rangeDataToFuse && cosTilt > 0.0f) {
        // range from the IMU rather than from the sensor
        const log_RRNI *b = dal.rangefinder() != nullptr
                                ? dal.rangefinder()->get_backend(rangeDataDelayed.sensor_idx)
                                : nullptr;
        if (b != nullptr) {
            const Vector3<float> off =
                Vector3<float>(b->pos_offset_x, b->pos_offset_y, b->pos_offset_z) - accelPosOffset;
            constexpr float EPS = 1.1920929e-7f;
            if (fabsf(off.x) >= EPS || fabsf(off.y) >= EPS || fabsf(off.z) >= EPS) {
                // The z components of the three rows form the down axis seen from the body, so
                // this sum is how far the sensor lies below the IMU.
                const float offDown =
                    prevTnb.a.z * off.x + prevTnb.b.z * off.y + prevTnb.c.z * off.z;
                // Dividing by the cosine turns the vertical offset into a length along the beam,
                // which the later multiplication by cosTilt undoes. A sensor 0.1 m along body Z at
                // a cosine of 0.8 gives 0.08 m down and 0.1 m of range.
                rangeDataDelayed.rng += offDown / cosTilt;
            }
        }
    }
    readBaroData();
    baroDataToFuse = storedBaro.recall(baroDataDelayed, imuDataDelayed.time_ms);

    const SourceZ posz = fe.sources().getPosZSource();
    // The unsigned subtraction stays correct when the millisecond counter wraps.
    const bool gpsRecent = now - lastTimeGpsReceived_ms < 500U;
    const bool rangeFresh = dal.rangefinder() != nullptr && storedRange.is_allocated() &&
                            now - rngValidMeaTime_ms < 500U;
    // If none of these branches applies, the active source is kept. With GPS configured, a sample
    // older than 500 ms no longer selects GPS, but an active GPS height is dropped only after 2000
    // ms or when its vertical accuracy fails. A short gap therefore does not switch sources back
    // and forth.
    if (posz == SourceZ::NONE) {
        activeHgtSource = SourceZ::NONE;
    } else if (posz == SourceZ::RANGEFINDER && rangeFresh) {
        activeHgtSource = SourceZ::RANGEFINDER;
    } else if (fe._useRngSwHgt.get() > 0 && (posz == SourceZ::BARO || posz == SourceZ::GPS) &&
               rangeFresh) {
        activeHgtSource = rangefinderHeightSwitch(posz);
        // The range switch may hand over to GPS, so its age and vertical accuracy are tested here
        // too, with barometer as the fallback.
        if (activeHgtSource == SourceZ::GPS &&
            (now - lastTimeGpsReceived_ms > 2000U || !gpsVertAccPass)) {
            activeHgtSource = SourceZ::BARO;
        }
    } else if (posz == SourceZ::BARO) {
        activeHgtSource = SourceZ::BARO;
    } else if (posz == SourceZ::GPS && gpsRecent && validOrigin && gpsAccuracyGood) {
        activeHgtSource = gpsVertAccPass ? SourceZ::GPS : SourceZ::BARO;
    } else if (activeHgtSource == SourceZ::RANGEFINDER && !rangeFresh) {
        activeHgtSource = SourceZ::BARO;
    } else if (activeHgtSource == SourceZ::GPS &&
               (now - lastTimeGpsReceived_ms > 2000U || !gpsVertAccPass)) {
        activeHgtSource = SourceZ::BARO;
    }

    const bool takeoffExpected = (dal.rfrn().state_bitmask & HK_DAL::RFRN_TAKEOFF_EXPECTED) != 0;
    const bool touchdownExpected =
        (dal.rfrn().state_bitmask & HK_DAL::RFRN_TOUCHDOWN_EXPECTED) != 0;
    if (baroDataToFuse) {
        // While the barometer is the height source its offset stays frozen. Tracking it then would
        // let the offset absorb the very height being measured.
        if (activeHgtSource != SourceZ::BARO) {
            calcFiltBaroOffset();
        }
        // The filter stops once takeoff is expected, so the stored value remains the barometer
        // height from before the takeoff.
        if (!takeoffExpected) {
            // The form is step / (step + time constant), with 0.1 s and 0.5 s, which gives a gain
            // of about 0.17 per barometer sample.
            const float gain = clampf(0.1f / (0.1f + 0.5f), 0.0f, 1.0f);
            meaHgtAtTakeOff += gain * (baroDataDelayed.hgt - meaHgtAtTakeOff);
        }
    }

    // the origin datum against the GPS, as the height source drifts
    const int8_t ognMask = fe._originHgtMode.get();
    // Bit 0 of the mask enables the origin correction with barometer height and bit 1 with range
    // height. Bit 2, tested further down together with one of these, also applies the result to
    // the measured height.
    if (gpsSampleDue && (((ognMask & 0x1) != 0 && activeHgtSource == SourceZ::BARO) ||
                         ((ognMask & 0x2) != 0 && activeHgtSource == SourceZ::RANGEFINDER))) {
        correctEkfOriginHeight();
    }
    // The origin altitude is in centimetres and ekfOriginHgt in metres. The subtraction is done in
    // double, so that only the small difference is rounded to float.
    const float datumOffset = float(ekfOriginHgt - 0.01 * double(EKF_origin.alt));
    fuseHgtData = false;
    if (rangeDataToFuse && activeHgtSource == SourceZ::RANGEFINDER) {
        // tilted further than about 45 deg the beam no longer measures
        // the height: nothing is fused
        if (cosTilt >= 0.7f) {
            // Converts the slant range to a vertical one, not less than the range on the ground,
            // and then to height above the origin. terrainState is a down position: a 10 m range
            // at cosine 0.8 is 8 m above the terrain, and with terrain 1.5 m below the origin the
            // height is 6.5 m.
            hgtMea = std::max(rangeDataDelayed.rng * cosTilt, rngOnGnd) - terrainState;
            if ((ognMask & 0x6) == 0x6) {
                hgtMea += datumOffset;
            }
            fuseHgtData = true;
            // terrain slope under a tilted beam moves the reading
            posDownObsNoise = sq(clampf(fe._rngNoise.get(), 0.1f, 10.0f)) +
                              std::max(0.0f, 1.0f - sq(cosTilt)) *
                                  sq(rangeDataDelayed.rng * fe._terrGradMax.get());
        }
    } else if (gpsSampleDue && activeHgtSource == SourceZ::GPS) {
        hgtMea = gpsDataDelayed.hgt;
        fuseHgtData = true;
        // The floor for GPS height noise is one and a half times the horizontal position noise,
        // even if the receiver reports a better accuracy.
        const float minNoise = 1.5f * fe._gpsHorizPosNoise.get();
        posDownObsNoise = gpsHgtAccuracy > 0.0f ? sq(clampf(gpsHgtAccuracy, minNoise, 100.0f))
                                                : sq(clampf(minNoise, 0.1f, 10.0f));
    } else if (baroDataToFuse && activeHgtSource == SourceZ::BARO) {
        // Removing the tracked offset keeps the barometer height continuous with the source that
        // was active before it.
        hgtMea = baroDataDelayed.hgt - baroHgtOffset;
        if ((fe._originHgtMode.get() & 0x5) == 0x5) {
            hgtMea += datumOffset;
        }
        fuseHgtData = true;
        posDownObsNoise = sq(clampf(fe._baroAltNoise.get(), 0.1f, 100.0f));
        if (takeoffExpected || touchdownExpected) {
            posDownObsNoise *= 4.0f; // ground effect
        }
    } else if (activeHgtSource == SourceZ::NONE &&
               now - lastHgtPassTime_ms > ZERO_HGT_INTERVAL_MS) {
        // Without a height source a height of zero is fused to bound the vertical drift. The
        // interval is counted from the last height that passed its check.
        hgtMea = 0.0f;
        fuseHgtData = true;
        posDownObsNoise = onGround ? 4.0f : sq(clampf(fe._baroAltNoise.get(), 2.0f, 100.0f));
    }
    // Written even when no height is fused. The bad-IMU check in FuseVelPosNED() reads this
    // element whether or not fuseHgtData is set.
    velPosObs[5] = -hgtMea;
    // The previous source is replaced only when the new one delivers a height that can be fused,
    // so the reset waits for a real measurement. The down position then equals the observation and
    // the switch causes no innovation.
    if (fuseHgtData && activeHgtSource != activeHgtSourcePrev) {
        activeHgtSourcePrev = activeHgtSource;
        ResetPositionD(-hgtMea);
    }

    // height timeout
    hgtRetryTime_ms = useGpsVertVel && !velTimeout ? 10000 : 5000;
    // The limit is 10 s while GPS vertical velocity is used and velocity has not timed out, as it
    // holds back the height drift, and 5 s otherwise.
    if (now - lastHgtPassTime_ms > hgtRetryTime_ms) {
        hgtTimeout = true;
    } else {
        // An IMU judged bad for more than a second also counts as a height timeout, which leads to
        // a height reset without waiting for the full retry time.
        hgtTimeout = badIMUdata && now - goodIMUdata_ms > 1000U;
    }
}

// ------------------------------------------------------------------ fusion

float NavEKF3_core::groundEffectCorrection(float innovation, float deadZone_m)
{
    // baro readings up to the dead zone below the estimate are ignored,
    // beyond a floor of -0.5 m; a dead zone under 0.5 m disables this
    return clampf(-innovation - 0.5f, 0.0f, std::max(deadZone_m - 0.5f, 0.0f));
}

// Fuses a direct observation of state s. Its observation row is a one at s and zeros elsewhere, so
// H P is simply row s of P and the innovation variance is P[s][s] + R. Returns false, with states
// and covariance unchanged, if that variance is unusable or applyScalarUpdate() refuses the
// update.
bool NavEKF3_core::fuseVelPosState(uint8_t s, float innovation, float R)
{
    const uint8_t lim = stateIndexLim;
    const float varInnov = P[s][s] + R;
    // Written as a negated comparison so that a NaN variance is refused as well as a zero or
    // negative one.
    if (!(varInnov > 0.0f)) {
        return false;
    }
    const float inv = 1.0f / varInnov;
    const bool noAid = PV_AidingMode == AidingMode::AID_NONE;
    // Zeroing every gain first means that the states skipped below, whether inhibited or beyond
    // the active limit, get no correction.
    for (uint8_t i = 0; i < NUM_STATES; i++) {
        Kfusion[i] = 0.0f;
    }
    // States 0 to 3 are the quaternion, 4 to 6 the velocity and 7 to 9 the position. These are
    // corrected regardless of the inhibit flags.
    for (uint8_t i = 0; i <= 9; i++) {
        Kfusion[i] = P[i][s] * inv;
    }
    if (!inhibitDelAngBiasStates && lim >= 12) {
        const Vector3<float> *rows[3] = {&prevTnb.a, &prevTnb.b, &prevTnb.c};
        for (uint8_t i = 0; i < 3; i++) {
            // without aiding a near-vertical body axis learns nothing
            const bool vertical = noAid && fabsf(rows[i]->z) > 0.70710677f;
            // The limit is the cosine of 45 degrees, so a body axis closer to vertical than that,
            // pointing up or down, keeps its gyro bias.
            Kfusion[10 + i] = vertical ? 0.0f : P[10 + i][s] * inv;
        }
    }
    // Without aiding the horizontal observations are assumed values, not measurements. Only
    // vertical velocity (state 6) and height (state 9) may then correct the accelerometer bias.
    const bool accelLearn =
        !inhibitDelVelBiasStates && !badIMUdata && !(noAid && s != 6 && s != 9) && lim >= 15;
    if (accelLearn) {
        for (uint8_t i = 0; i < 3; i++) {
            Kfusion[13 + i] = dvelBiasAxisInhibit[i] ? 0.0f : P[13 + i][s] * inv;
        }
    }
    if (!inhibitMagStates && lim >= 21) {
        for (uint8_t i = 16; i <= 21; i++) {
            Kfusion[i] = P[i][s] * inv;
        }
    }
    if (!inhibitWindStates && lim >= 23) {
        Kfusion[22] = P[22][s] * inv;
        Kfusion[23] = P[23][s] * inv;
    }

    return applyScalarUpdate(P[s], innovation);
}

// Computes P H' and returns H P H' for an observation that depends only on the quaternion and
// velocity, states 0 to 6. Elements of PH above the active limit are not written, so the caller
// has to initialise them.
float NavEKF3_core::projectSevenStateObs(const float H[7], float PH[NUM_STATES]) const
{
    for (uint8_t i = 0; i <= stateIndexLim; i++) {
        float sum = 0.0f;
        for (uint8_t k = 0; k < 7; k++) {
            sum += P[i][k] * H[k];
        }
        PH[i] = sum;
    }
    float HPH = 0.0f;
    for (uint8_t k = 0; k < 7; k++) {
        HPH += H[k] * PH[k];
    }
    return HPH;
}

// Turns P H' into gains, using the same inhibit flags and state limits as fuseVelPosState(), but
// without its special cases for operation without aiding.
void NavEKF3_core::gainsFromPH(const float PH[NUM_STATES], float inv)
{
    const uint8_t lim = stateIndexLim;
    for (uint8_t i = 0; i < NUM_STATES; i++) {
        Kfusion[i] = 0.0f;
    }
    for (uint8_t i = 0; i <= 9; i++) { // the active limit is 9 at least
        Kfusion[i] = PH[i] * inv;
    }
    if (!inhibitDelAngBiasStates && lim >= 12) {
        for (uint8_t i = 10; i <= 12; i++) {
            Kfusion[i] = PH[i] * inv;
        }
    }
    if (!inhibitDelVelBiasStates && !badIMUdata && lim >= 15) {
        for (uint8_t i = 0; i < 3; i++) {
            Kfusion[13 + i] = dvelBiasAxisInhibit[i] ? 0.0f : PH[13 + i] * inv;
        }
    }
    if (!inhibitMagStates && lim >= 21) {
        for (uint8_t i = 16; i <= 21; i++) {
            Kfusion[i] = PH[i] * inv;
        }
    }
    if (!inhibitWindStates && lim >= 23) {
        Kfusion[22] = PH[22] * inv;
        Kfusion[23] = PH[23] * inv;
    }
}

// The common last step of a scalar fusion: uses the gains already in Kfusion to correct the
// covariance and then the states. HP is the observation row times P, and the innovation is
// prediction minus measurement.
bool NavEKF3_core::applyScalarUpdate(const float *HP, float innovation)
{
    const uint8_t lim = stateIndexLim;
    // the diagonal of K H P may not exceed P's: the update would leave a
    // negative variance
    float row[NUM_STATES];
    // HP can point to a row of P itself, which the loop below overwrites, so it is copied first.
    // All diagonals are tested before anything is changed, so a refused update leaves P and the
    // states as they were.
    for (uint8_t i = 0; i <= lim; i++) {
        row[i] = HP[i];
        if (Kfusion[i] * row[i] > P[i][i]) {
            return false;
        }
    }
    // P -= K H P, kept symmetric: with a gain held at zero K H P is not,
    // and its mean with its transpose is what stays
    // (the column walks by a running offset: no index products inside)
    float *flat = &P[0][0];
    // Visits the upper triangle, where flat[at] is P[i][j], and writes the result to both P[i][j]
    // and P[j][i]. The starting offset is j and one row is added per step.
    for (int j = 0; j <= int(lim); j++) {
        const float kj = Kfusion[j], rj = row[j];
        float *rowJ = P[j];
        for (int i = 0, at = j; i <= j; i++, at += NUM_STATES) {
            const float v = flat[at] - 0.5f * (Kfusion[i] * rj + kj * row[i]);
            rowJ[i] = v;
            flat[at] = v;
        }
    }
    ConstrainVariances();
    float *x = states();
    // The correction is subtracted because the innovation is prediction minus measurement.
    for (uint8_t i = 0; i <= lim; i++) {
        x[i] -= Kfusion[i] * innovation;
    }
    // An additive correction does not preserve unit length, which the quaternion needs to
    // represent a rotation.
    stateStruct.quat.normalize();
    return true;
}

// First checks position, velocity and height as groups, then fuses what is left one scalar at a
// time. A check can clear a fuse flag, enlarge the variance in R, or reset the state and drop the
// observation that it was reset to. The final loop relies on those flags and variances.
void NavEKF3_core::FuseVelPosNED()
{
    using SourceZ = HK_NavEKF_Source::SourceZ;
    if (!fuseVelData && !fusePosData && !fuseHgtData) {
        return;
    }
    const NavEKF3 &fe = *frontend;
    const uint32_t now = imuSampleTime_ms;
    const float glitchRad = float(fe._gpsGlitchRadiusMax.get());
    const float velNE = fe._gpsHorizVelNoise.get();
    const float velD = fe._gpsVertVelNoise.get();
    const float posNE = fe._gpsHorizPosNoise.get();

    // observation variances
    float R[6];
    // Without aiding the same variance serves the zero velocity and the held position. It is 0.25,
    // a deviation of 0.5, until the tilt is aligned and the motors are armed.
    if (PV_AidingMode == AidingMode::AID_NONE) {
        const float r = tiltAlignComplete_ && motorsArmed
                            ? sq(clampf(fe._noaidHorizNoise.get(), 0.5f, 50.0f))
                            : 0.25f;
        R[0] = R[1] = R[2] = R[3] = R[4] = r;
    } else {
        if (gpsSpdAccuracy > 0.0f) {
            // The configured noise is a floor under the accuracy the receiver reports: a reported
            // 0.1 m/s with a configured 0.3 gives a variance of 0.09.
            R[0] = R[1] = sq(clampf(gpsSpdAccuracy, velNE, 50.0f));
            R[2] = sq(clampf(gpsSpdAccuracy, velD, 50.0f));
        } else {
            // With no reported accuracy, the configured noise is increased by a share of the
            // manoeuvre acceleration.
            R[0] = R[1] = sq(clampf(velNE, 0.05f, 5.0f)) + sq(0.05f * accNavMagHoriz);
            R[2] = sq(clampf(velD, 0.05f, 5.0f)) + sq(0.07f * accNavMag);
        }
        R[3] = R[4] = gpsPosAccuracy > 0.0f
                          ? sq(clampf(gpsPosAccuracy, posNE, 100.0f))
                          : sq(clampf(posNE, 0.1f, 10.0f)) + sq(0.05f * accNavMag);
    }
    R[5] = posDownObsNoise;
    // the consistency check does not trust the receiver's own accuracy
    const float velCheckVar = sq(clampf(velNE, 0.05f, 5.0f)) + sq(0.05f * accNavMag);

    // bad IMU: height and vertical velocity both off the same way
    if (gpsSampleDue && gpsDataDelayed.have_vz && fuseVelData &&
        fe.sources().getPosZSource() != SourceZ::GPS) {
        const float hgtInnov = stateStruct.position.z - velPosObs[5];
        const float velDInnov = stateStruct.velocity.z - gpsDataDelayed.vel.z;
        // a bad-IMU event never recorded counts as long ago
        const uint32_t t = badIMUdata_ms == 0 ? UINT32_MAX : now - badIMUdata_ms;
        // The thresholds are multiples of the variance: 1, 4 and 9 mean one, two and three sigma.
        // Soon after an event a smaller disagreement is enough to record another one, which keeps
        // the condition from ending too early.
        const float scale = t <= 15000U ? 1.0f : (t <= 20000U ? 4.0f : 9.0f);
        if (hgtInnov * velDInnov > 0.0f && sq(hgtInnov) > scale * (P[9][9] + R[5]) &&
            sq(velDInnov) > scale * (P[6][6] + R[2])) {
            badIMUdata_ms = now;
        } else {
            goodIMUdata_ms = now;
        }
        // t was taken before the time stamp was renewed above, so a first event takes effect at
        // the next check. The flag then holds until 10 s have passed without another event.
        badIMUdata = t < 10000U;
        if (badIMUdata) {
            // While the IMU is judged bad its integrated vertical velocity is replaced by the GPS
            // value.
            stateStruct.velocity.z = gpsDataDelayed.vel.z;
        }
    }

    // horizontal position check
    if (fusePosData) {
        innovVelPos[3] = stateStruct.position.x - velPosObs[3];
        innovVelPos[4] = stateStruct.position.y - velPosObs[4];
        varInnovVelPos[3] = P[7][7] + R[3];
        varInnovVelPos[4] = P[8][8] + R[4];
        // The gate parameter is in hundredths of a sigma, so 500 means 5 sigma, and it cannot go
        // below 1 sigma.
        const float gate = std::max(0.01f * float(fe._gpsPosInnovGate.get()), 1.0f);
        // Both axes are judged together. Innovations of 3 m and 4 m with variances of 1 m² each
        // and a 5-sigma gate give 25 / (2 * 25) = 0.5, which passes.
        posTestRatio = (sq(innovVelPos[3]) + sq(innovVelPos[4])) /
                       ((varInnovVelPos[3] + varInnovVelPos[4]) * sq(gate));
        if (posTestRatio < 1.0f || PV_AidingMode == AidingMode::AID_NONE) {
            lastPosPassTime_ms = now;
        } else if (glitchRad <= 0.0f) {
            // soft gate: fused with the variance widened to fit
            R[3] *= posTestRatio;
            R[4] *= posTestRatio;
            varInnovVelPos[3] = P[7][7] + R[3];
            varInnovVelPos[4] = P[8][8] + R[4];
            lastPosPassTime_ms = now;
        } else if (!posTimeout && !badIMUdata) {
            // A failed sample is dropped, except after a position timeout or with a bad IMU, when
            // the prediction is no better guide than the measurement.
            fusePosData = false;
        }
        // Glitch: the uncertainty outgrew the radius, or GPS was lost for
        // too long. Only with aiding: without it the held position is the
        // observation and the position timeout stays set.
        const bool glitch = glitchRad > 0.0f && P[7][7] + P[8][8] > sq(glitchRad);
        // A sample rejected above has already cleared fusePosData, so it cannot trigger this
        // reset.
        if (fusePosData && PV_AidingMode != AidingMode::AID_NONE && (glitch || posTimeout)) {
            ResetPosition();
            // The position has just been reset, so the same sample must not be fused on top of it.
            fusePosData = false;
            zeroRows(P, 7, 8);
            zeroCols(P, 7, 8);
            // Replaces the variances set by ResetPosition(). With a radius of 25 m each becomes
            // 156.25 m², and their sum of 312.5 stays below the limit of 625, so the glitch test
            // does not fire again at once.
            P[7][7] = P[8][8] = sq(0.5f * std::max(glitchRad, 0.0f));
            posTestRatio = 0.0f;
            if (velTimeout) {
                ResetVelocity();
                fuseVelData = false;
                velTestRatio = 0.0f;
            }
        }
    }

    // velocity check
    if (fuseVelData) {
        // Vertical velocity joins the test only if it is a configured source, aiding is absolute
        // and the sample contains it. Its innovation is still computed below when it is left out.
        const bool testVelD = fe.sources().haveVelZSource() &&
                              PV_AidingMode == AidingMode::AID_ABSOLUTE && gpsDataDelayed.have_vz;
        const uint8_t imax = testVelD ? 2 : 1;
        float innovSq = 0.0f, varSum = 0.0f;
        for (uint8_t i = 0; i <= 2; i++) {
            innovVelPos[i] = states()[4 + i] - velPosObs[i];
            varInnovVelPos[i] = P[4 + i][4 + i] + velCheckVar;
            if (i <= imax) {
                innovSq += sq(innovVelPos[i]);
                varSum += varInnovVelPos[i];
            }
        }
        const float gate = std::max(0.01f * float(fe._gpsVelInnovGate.get()), 1.0f);
        velTestRatio = innovSq / (varSum * sq(gate));
        bool passed = false;
        if (velTestRatio < 1.0f) {
            passed = true;
            lastVelPassTime_ms = now;
        } else if (glitchRad > 0.0f) {
            if (!velTimeout) {
                // Before a timeout a failed velocity is dropped, unless the IMU is judged bad, in
                // which case it is fused despite the failed check.
                fuseVelData = badIMUdata;
            } else if (PV_AidingMode == AidingMode::AID_ABSOLUTE) {
                ResetVelocity();
                fuseVelData = false;
                velTestRatio = 0.0f;
            }
        } else {
            // With no glitch radius the sample is kept but weakened: a test ratio of 4 multiplies
            // its variance by 4. This counts as a pass for both velocity and position.
            for (uint8_t i = 0; i <= imax; i++) {
                R[i] *= velTestRatio;
                varInnovVelPos[i] = P[4 + i][4 + i] + velCheckVar * velTestRatio;
            }
            passed = true;
            lastPosPassTime_ms = lastVelPassTime_ms = now;
        }
        // The first velocity accepted after a timeout sets the state directly, as the drifted
        // estimate would otherwise be pulled back only gradually. ResetVelocity() also clears the
        // timeout.
        if (passed && PV_AidingMode == AidingMode::AID_ABSOLUTE && velTimeout) {
            ResetVelocity();
            fuseVelData = false;
            velTestRatio = 0.0f;
        }
    }

    // height check
    float hgtInnovGE = 0.0f;
    if (fuseHgtData) {
        innovVelPos[5] = stateStruct.position.z - velPosObs[5];
        varInnovVelPos[5] = P[9][9] + R[5];
        const float gate = std::max(0.01f * float(fe._hgtInnovGate.get()), 1.0f);
        hgtTestRatio = sq(innovVelPos[5]) / (varInnovVelPos[5] * sq(gate));
        // Saved because the branches below may renew the pass time, while the innovation filter
        // needs the interval since the previous pass.
        const uint32_t lastPass_ms = lastHgtPassTime_ms;
        if (PV_AidingMode == AidingMode::AID_NONE && onGround) {
            // On the ground without aiding the gate is wider: the ratio may reach 3 instead of 1.
            if (hgtTestRatio < 3.0f) {
                lastHgtPassTime_ms = now;
            } else if (!hgtTimeout && !badIMUdata) {
                fuseHgtData = false;
            }
            const float s = 0.001f * float(now - lastPass_ms);
            // A low-pass with a time constant of 2 s. For an interval of 0.1 s the gain is 0.1 /
            // 2.1, about 0.05.
            hgtInnovFiltState +=
                (innovVelPos[5] - hgtInnovFiltState) * clampf(s / (s + 2.0f), 0.0f, 1.0f);
        } else {
            if (hgtTestRatio < 1.0f) {
                lastHgtPassTime_ms = now;
            } else if (glitchRad <= 0.0f && activeHgtSource == SourceZ::GPS) {
                // Soft gate for GPS height: the variance is widened by the test ratio instead of
                // dropping the sample.
                R[5] *= hgtTestRatio;
                varInnovVelPos[5] = P[9][9] + R[5];
                lastPosPassTime_ms = lastHgtPassTime_ms = now;
            } else if (!hgtTimeout && !badIMUdata) {
                fuseHgtData = false;
            }
            if (!onGround) {
                hgtInnovFiltState = 0.0f;
            }
        }
        // After a timeout the height jumps to hgtMea, which makes this observation redundant, so
        // it is dropped even if it passed the check.
        if (hgtTimeout) {
            ResetHeight();
            fuseHgtData = false;
        }
        const bool groundEffect =
            ((dal.rfrn().state_bitmask &
              (HK_DAL::RFRN_TAKEOFF_EXPECTED | HK_DAL::RFRN_TOUCHDOWN_EXPECTED)) != 0) &&
            activeHgtSource == SourceZ::BARO;
        if (groundEffect) {
            // A negative innovation means the barometer reads below the estimate. With a dead zone
            // of 4 m, -3 m gets a correction of 2.5 and is fused as -0.5, while -6 m gets the
            // maximum of 3.5 and is fused as -2.5.
            hgtInnovGE = groundEffectCorrection(innovVelPos[5], fe._baroGndEffectDeadZone.get());
        }
    }

    // sequential fusion: vN, vE, vD, pN, pE, pD
    bool *faults[6] = {&velPosFaults.bad_nvel, &velPosFaults.bad_evel, &velPosFaults.bad_dvel,
                       &velPosFaults.bad_npos, &velPosFaults.bad_epos, &velPosFaults.bad_dpos};
    const float scalerSq = sq(gpsNoiseScaler);
    for (uint8_t obs = 0; obs <= 5; obs++) {
        // Vertical velocity additionally needs useGpsVertVel. It can thus take part in the
        // velocity check above without being fused.
        const bool fuse = (obs <= 1 && fuseVelData) || (obs == 2 && fuseVelData && useGpsVertVel) ||
                          ((obs == 3 || obs == 4) && fusePosData) || (obs == 5 && fuseHgtData);
        if (!fuse) {
            continue;
        }
        const uint8_t s = uint8_t(4 + obs);
        // Recomputed from the current states, because the scalars fused before this one, and any
        // reset above, have moved them.
        float innovation = states()[s] - velPosObs[obs];
        float r = R[obs];
        if (obs == 5) {
            innovation += hgtInnovGE;
        } else {
            // The GPS noise scaler is squared since it applies to variances. Height is left out,
            // as its noise was chosen for its own source.
            r *= scalerSq;
        }
        *faults[obs] = !fuseVelPosState(s, innovation, r);
    }
}

// ------------------------------------------------------------------ resets

bool NavEKF3_core::gpsFreshForReset(resetDataSource src) const
{
    return src == resetDataSource::GPS ||
           imuSampleTime_ms - lastTimeGpsReceived_ms < GPS_RESET_FRESH_MS;
}

// Sets the horizontal velocity from GPS if a usable sample exists, and to zero otherwise. Rows and
// columns 4 and 5 are cleared first, because the old correlations say nothing about the new value.
// Outside absolute aiding the velocity timeout is left as it was.
void NavEKF3_core::ResetVelocity(resetDataSource src)
{
    const NavEKF3 &fe = *frontend;
    const Vector2<float> before(stateStruct.velocity.x, stateStruct.velocity.y);
    zeroRows(P, 4, 5);
    zeroCols(P, 4, 5);
    if (PV_AidingMode != AidingMode::AID_ABSOLUTE) {
        stateStruct.velocity.x = stateStruct.velocity.y = 0.0f;
        P[4][4] = P[5][5] = sq(fe._gpsHorizVelNoise.get());
    } else {
        if (gpsFreshForReset(src)) {
            // Works on a copy, so the delayed sample is not altered. Its corrected flag prevents
            // the antenna offset from being applied twice.
            gps_elements gps = gpsDataDelayed;
            CorrectGPSForAntennaOffset(gps);
            stateStruct.velocity.x = gps.vel.x;
            stateStruct.velocity.y = gps.vel.y;
            P[4][4] = P[5][5] = sq(std::max(fe._gpsHorizVelNoise.get(), gpsSpdAccuracy));
        } else {
            stateStruct.velocity.x = stateStruct.velocity.y = 0.0f;
            // With no GPS velocity to rely on, zero is only a guess, and the variance of 625 is a
            // deviation of 25 m/s.
            P[4][4] = P[5][5] = 625.0f;
        }
        velTimeout = false;
        lastVelPassTime_ms = imuSampleTime_ms;
    }
    // The whole output history takes the new value, so the old velocity cannot return to the
    // output through the buffer.
    for (uint8_t i = 0; i < storedOutput.get_size(); i++) {
        storedOutput[i].velocity.x = stateStruct.velocity.x;
        storedOutput[i].velocity.y = stateStruct.velocity.y;
    }
    outputDataNew.velocity.x = outputDataDelayed.velocity.x = stateStruct.velocity.x;
    outputDataNew.velocity.y = outputDataDelayed.velocity.y = stateStruct.velocity.y;
    velResetNE.x = stateStruct.velocity.x - before.x;
    velResetNE.y = stateStruct.velocity.y - before.y;
    lastVelReset_ms = imuSampleTime_ms;
}

// Sets the horizontal position to the last known one without absolute aiding, or to a fresh GPS
// position with it. As in ResetVelocity(), the correlations are cleared and the output history is
// overwritten with the new value.
void NavEKF3_core::ResetPosition(resetDataSource src)
{
    const NavEKF3 &fe = *frontend;
    const Vector2<float> before(stateStruct.position.x, stateStruct.position.y);
    // a reset without a fresh GPS sample in absolute aiding keeps the
    // position and its variances: a zero variance would be floored and
    // gate out the next GPS sample
    const float keepVarN = P[7][7];
    const float keepVarE = P[8][8];
    zeroRows(P, 7, 8);
    zeroCols(P, 7, 8);
    if (PV_AidingMode != AidingMode::AID_ABSOLUTE) {
        stateStruct.position.x = lastKnownPositionNE.x;
        stateStruct.position.y = lastKnownPositionNE.y;
        P[7][7] = P[8][8] = sq(fe._gpsHorizPosNoise.get());
    } else {
        if (gpsFreshForReset(src)) {
            gps_elements gps = gpsDataDelayed;
            CorrectGPSForAntennaOffset(gps);
            // Recording the receiver here keeps SelectVelPosFusion() from treating its next sample
            // as a change of receiver and resetting again.
            last_gps_idx = gps.sensor_idx;
            Location gpsLoc = EKF_origin;
            gpsLoc.lat = gps.lat;
            gpsLoc.lng = gps.lng;
            const Vector2<float> ne = EKF_origin.get_distance_NE(gpsLoc);
            // The signed conversion allows a sample on either side of the fusion time. The GPS
            // velocity then carries the position to that time: 50 ms at 10 m/s moves it by 0.5 m.
            const float dt_s = 0.001f * float(int32_t(imuDataDelayed.time_ms - gps.time_ms));
            stateStruct.position.x = ne.x + gps.vel.x * dt_s;
            stateStruct.position.y = ne.y + gps.vel.y * dt_s;
            P[7][7] = P[8][8] = sq(std::max(gpsPosAccuracy, fe._gpsHorizPosNoise.get()));
        } else {
            // Only the variances come back. The correlations with other states remain cleared.
            P[7][7] = keepVarN;
            P[8][8] = keepVarE;
        }
        posTimeout = false;
        lastPosPassTime_ms = imuSampleTime_ms;
    }
    for (uint8_t i = 0; i < storedOutput.get_size(); i++) {
        storedOutput[i].position.x = stateStruct.position.x;
        storedOutput[i].position.y = stateStruct.position.y;
    }
    outputDataNew.position.x = outputDataDelayed.position.x = stateStruct.position.x;
    outputDataNew.position.y = outputDataDelayed.position.y = stateStruct.position.y;
    posResetNE.x = stateStruct.position.x - before.x;
    posResetNE.y = stateStruct.position.y - before.y;
    lastPosReset_ms = imuSampleTime_ms;
}

// Sets the down position to the current height measurement, and the vertical velocity to match the
// situation. It relies on hgtMea and posDownObsNoise, which selectHeightForFusion() fills
// beforehand.
void NavEKF3_core::ResetHeight()
{
    const NavEKF3 &fe = *frontend;
    const float before = stateStruct.position.z;
    stateStruct.position.z = -hgtMea;
    outputDataNew.position.z = outputDataDelayed.position.z = stateStruct.position.z;
    vertCompFiltState_pos = stateStruct.position.z;
    for (uint8_t i = 0; i < storedOutput.get_size(); i++) {
        storedOutput[i].position.z = stateStruct.position.z;
    }
    // Puts the terrain one ground clearance below the vehicle, as a down position: a height of 10
    // m with 0.1 m clearance gives -9.9. In flight the larger value is kept, so the terrain is
    // never raised by the reset.
    const float terrain = rngOnGnd - hgtMea;
    terrainState = onGround ? terrain : std::max(terrainState, terrain);
    posResetD = stateStruct.position.z - before;
    lastPosResetD_ms = imuSampleTime_ms;
    hgtTimeout = false;
    lastHgtPassTime_ms = imuSampleTime_ms;
    zeroRows(P, 9, 9);
    zeroCols(P, 9, 9);
    P[9][9] = posDownObsNoise;

    // Takes the newest GPS sample rather than the delayed one, and only if it has a vertical
    // velocity less than 500 ms old. In flight without such a sample the present vertical velocity
    // is kept.
    const bool gpsVz = (gpsDataToFuse || badIMUdata) &&
                       fe.sources().useVelZSource(HK_NavEKF_Source::SourceZ::GPS) &&
                       gpsDataNew.have_vz && imuSampleTime_ms - gpsDataNew.time_ms < 500U;
    if (inFlight && gpsVz) {
        stateStruct.velocity.z = gpsDataNew.vel.z;
    } else if (onGround) {
        stateStruct.velocity.z = 0.0f;
    }
    outputDataNew.velocity.z = outputDataDelayed.velocity.z = stateStruct.velocity.z;
    vertCompFiltState_vel = stateStruct.velocity.z;
    for (uint8_t i = 0; i < storedOutput.get_size(); i++) {
        storedOutput[i].velocity.z = stateStruct.velocity.z;
    }
    zeroRows(P, 6, 6);
    zeroCols(P, 6, 6);
    P[6][6] = sq(fe._gpsVertVelNoise.get());
}

// Moves the horizontal position by a step. Unlike ResetPosition(), it shifts the output history by
// the same delta, which preserves the motion recorded in it, and leaves the covariance unchanged.
void NavEKF3_core::ResetPositionNE(float posN, float posE)
{
    const Vector2<float> delta(posN - stateStruct.position.x, posE - stateStruct.position.y);
    stateStruct.position.x = posN;
    stateStruct.position.y = posE;
    for (uint8_t i = 0; i < storedOutput.get_size(); i++) {
        storedOutput[i].position.x += delta.x;
        storedOutput[i].position.y += delta.y;
    }
    outputDataNew.position.x += delta.x;
    outputDataNew.position.y += delta.y;
    outputDataDelayed.position.x += delta.x;
    outputDataDelayed.position.y += delta.y;
    posResetNE = delta;
    lastPosReset_ms = imuSampleTime_ms;
}

// The vertical counterpart of ResetPositionNE(). The position state of the vertical complementary
// filter has to be shifted too, or it would still hold the old height.
void NavEKF3_core::ResetPositionD(float posD)
{
    const float delta = posD - stateStruct.position.z;
    stateStruct.position.z = posD;
    for (uint8_t i = 0; i < storedOutput.get_size(); i++) {
        storedOutput[i].position.z += delta;
    }
    outputDataNew.position.z += delta;
    outputDataDelayed.position.z += delta;
    vertCompFiltState_pos += delta;
    posResetD = delta;
    lastPosResetD_ms = imuSampleTime_ms;
}

// Makes the present height the new zero. Refused in the air and with range height. Returns whether
// the reset was done.
bool NavEKF3_core::resetHeightDatum()
{
    if (activeHgtSource == HK_NavEKF_Source::SourceZ::RANGEFINDER || !onGround) {
        return false;
    }
    // Must be read before ResetPositionD() sets the state to zero, since the origin may have to be
    // raised by it.
    const float oldHgt = -stateStruct.position.z;
    ResetPositionD(0.0f);
    if (validOrigin) {
        if (gpsAccuracyGood) {
            EKF_origin.alt = dal.gps().location(dal.gps().header().primary_sensor).alt;
        } else {
            // Without good GPS, the origin moves by the height just removed, so the absolute
            // altitude is kept. A height of 2.5 m adds 250 cm.
            EKF_origin.alt += int32_t(lroundf(100.0f * oldHgt));
        }
        // Keeps the filtered origin height equal to the origin altitude, so the datum offset
        // starts again from zero.
        ekfOriginHgt = 0.01 * double(EKF_origin.alt);
    }
    terrainState = 0.0f;
    return true;
}

// Moves a GPS sample from the antenna to the IMU position. The corrected flag is set before the
// test for a zero offset, so a repeated call on the same sample does nothing.
void NavEKF3_core::CorrectGPSForAntennaOffset(gps_elements &gps_data) const
{
    if (gps_data.corrected) {
        return;
    }
    gps_data.corrected = true;
    const log_RGPI &info = dal.gps().info(gps_data.sensor_idx);
    const Vector3<float> offset =
        Vector3<float>(info.antenna_offset_x, info.antenna_offset_y, info.antenna_offset_z) -
        accelPosOffset;
    if (fabsf(offset.x) < FLT_EPS && fabsf(offset.y) < FLT_EPS && fabsf(offset.z) < FLT_EPS) {
        return;
    }
    if (imuDataDelayed.delAngDT > 0.0f) {
        // A rotating vehicle gives the antenna an extra velocity of rate cross offset. It is
        // computed in body axes, rotated to NED by the transpose, and subtracted. The interval
        // check above avoids a division by zero.
        const Vector3<float> rate = imuDataDelayed.delAng / imuDataDelayed.delAngDT;
        gps_data.vel -= prevTnb.mul_transpose(rate % offset);
    }
    const Vector3<float> offsetNED = prevTnb.mul_transpose(offset);
    Location::offset_latlng(gps_data.lat, gps_data.lng, -offsetNED.x, -offsetNED.y);
    // Height is positive up and the offset positive down. An antenna 0.3 m above the IMU has an
    // offset of -0.3, so a height of 100 m becomes 99.7 m.
    gps_data.hgt += offsetNED.z;
}

// ------------------------------------------------------ body-frame velocity

void NavEKF3_core::SelectBodyOdomFusion()
{
    // The same one-step wait as in SelectVelPosFusion(), with its own flag so that the two delays
    // do not affect one another.
    if (magFusePerformed && dtIMUavg < FUSION_SKIP_IMU_DT_S && !bodyVelFusionDelayed) {
        bodyVelFusionDelayed = true;
        return;
    }
    bodyVelFusionDelayed = false;
    using SourceXY = HK_NavEKF_Source::SourceXY;
    const HK_NavEKF_Source &src = frontend->sources();
    // visual odometry
    bodyOdmDataToFuse = storedBodyOdm.recall(bodyOdmDataDelayed, imuDataDelayed.time_ms);
    if (bodyOdmDataToFuse && PV_AidingMode != AidingMode::AID_NONE &&
        src.useVelXYSource(SourceXY::EXTNAV)) {
        FuseBodyVel();
    }
    // wheel odometry: the forward speed along the body X axis projected on
    // the horizontal, seen from the body
    wheelOdmDataToFuse = storedWheelOdm.recall(wheelOdmDataDelayed, imuDataDelayed.time_ms);
    // samples are fused once the aiding control lets odometry aid (tilt
    // aligned, gyro bias learned); before that they only count as fresh
    if (PV_AidingMode == AidingMode::AID_NONE) {
        return;
    }
    if (wheelOdmDataToFuse && src.useVelXYSource(SourceXY::WHEEL_ENCODER) &&
        wheelOdmDataDelayed.delTime > NavEKF3::TARGET_STEP_S) {
        // Angle times radius is the distance rolled: 0.5 rad on a 0.1 m wheel in 0.05 s gives 1
        // m/s. The minimum interval required above also keeps the divisor from being zero.
        const float fwdSpd =
            wheelOdmDataDelayed.delAng * wheelOdmDataDelayed.radius / wheelOdmDataDelayed.delTime;
        // the body X axis in NED is the first row of NED-to-body
        Vector3<float> dir(prevTnb.a.x, prevTnb.a.y, 0.0f);
        const float len = dir.length();
        // With the nose almost vertical the body X axis has no usable horizontal direction, so the
        // sample is not fused.
        if (len > 1.0e-3f) {
            dir /= len;
            // The wheel speed is passed on in the visual odometry sample, which FuseBodyVel()
            // reads. Overwriting it is possible because any due visual sample was handled above.
            // The direction is horizontal, so the measurement also states that there is no
            // sideways or vertical velocity.
            bodyOdmDataDelayed.vel = prevTnb * (dir * fwdSpd);
            bodyOdmDataDelayed.velErr = frontend->_wencOdmVelErr.get();
            bodyOdmDataDelayed.body_offset = wheelOdmDataDelayed.hub_offset;
            bodyOdmDataDelayed.time_ms = wheelOdmDataDelayed.time_ms;
            FuseBodyVel();
        }
    }
}

// Fuses a body-frame velocity one axis at a time, from the sample in bodyOdmDataDelayed. An axis
// that fails is skipped and the remaining ones are still tried.
void NavEKF3_core::FuseBodyVel()
{
    Vector3<float> pred = prevTnb * stateStruct.velocity;
    if (imuDataDelayed.delAngDT > 0.001f) {
        const Vector3<float> rate = imuDataDelayed.delAng / imuDataDelayed.delAngDT;
        // The sensor sits away from the IMU, so rotation adds rate cross lever arm to the velocity
        // it sees.
        pred += rate % (bodyOdmDataDelayed.body_offset - accelPosOffset);
    }
    const float R = sq(bodyOdmDataDelayed.velErr);
    bool *faults[3] = {&velPosFaults.bad_xvel, &velPosFaults.bad_yvel, &velPosFaults.bad_zvel};
    const float meas[3] = {bodyOdmDataDelayed.vel.x, bodyOdmDataDelayed.vel.y,
                           bodyOdmDataDelayed.vel.z};
    for (uint8_t axis = 0; axis < 3; axis++) {
        // the Jacobian of the current states (earlier axes changed them)
        const float q[4] = {stateStruct.quat.q1, stateStruct.quat.q2, stateStruct.quat.q3,
                            stateStruct.quat.q4};
        const float vel[3] = {stateStruct.velocity.x, stateStruct.velocity.y,
                              stateStruct.velocity.z};
        float H[3][7];
        ekf3_covariance::body_velocity_jacobian(q, vel, H);
        // P H' over every state, then H P H'
        float PH[NUM_STATES] = {};
        const float HPH = projectSevenStateObs(H[axis], PH);
        const float varInnov = HPH + R;
        component(varInnovBodyVel, axis) = varInnov;
        // H P H' has to add something positive to R. If it does not, or the result is NaN, the
        // covariance cannot support a gain and the axis is marked as faulty.
        if (!(varInnov > R)) {
            *faults[axis] = true;
            continue;
        }
        *faults[axis] = false;
        gainsFromPH(PH, 1.0f / varInnov);
        const float predAxis = component(pred, axis);
        float &innov = component(innovBodyVel, axis);
        innov = predAxis - meas[axis];
        // a fixed 5-sigma gate
        float &ratio = component(bodyVelTestRatio, axis);
        ratio = sq(innov) / (25.0f * varInnov);
        // Failing the gate is not a fault: the axis is left out for this sample. The negated test
        // also stops a NaN ratio.
        if (!(ratio < 1.0f)) {
            continue;
        }
        // H P is the transpose of P H' (P symmetric)
        if (!applyScalarUpdate(PH, innov)) {
            *faults[axis] = true;
            continue;
        }
        prevBodyVelFuseTime_ms = imuSampleTime_ms;
        bodyVelFusionActive = true;
        if (!bodyVelFusionAnnounced) {
            bodyVelFusionAnnounced = true;
            HK_HAL::StatusTextSink::send(6, "EKF3 IMU%u fusing odometry", unsigned(imu_index));
        }
    }
}
