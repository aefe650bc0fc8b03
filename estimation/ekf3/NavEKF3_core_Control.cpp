// NavEKF3_core: what a lane may learn and what it navigates with, once per
// cycle before its prediction (flight detection, state learning, tilt and
// yaw alignment, the aiding mode), the status word after its fusions, the
// GPS quality checks and the origin.
#include "core/math/HK_Math.hpp"
#include "estimation/dal/HK_DAL.hpp"
#include "estimation/ekf3/EKFGSF_yaw.hpp"
#include "estimation/ekf3/NavEKF3.hpp"
#include "estimation/ekf3/NavEKF3_core.hpp"
#include "hal/HK_HAL.hpp"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint8_t SEVERITY_WARNING = 4;
constexpr uint8_t SEVERITY_INFO = 6;

// A ground vehicle counts as in flight after this long with the vehicle's
// likely-flying flag set (an armed rover 5-6 s after arming).
constexpr uint32_t FLYING_TIME_IN_FLIGHT_MS = 5000;
// A ground vehicle or boat is in flight once its range reading grew this
// much beyond the one it had while disarmed (m).
constexpr float FLIGHT_RANGE_RISE_M = 0.5f;
// Flow take-off: not before this long after arming, then on a body rate
// or a rise of the range reading above these (rad/s, m).
constexpr uint32_t TAKEOFF_ARMED_WAIT_MS = 1000;
constexpr float TAKEOFF_RATE_RAD_S = 0.1f;
constexpr float TAKEOFF_RANGE_RISE_M = 0.1f;
// In absolute aiding a source counts as used when its last accepted
// fusion is at most this old: the smallest of the tilt-drift limit and
// the two position-loss limits below.
constexpr uint32_t AID_SOURCE_USED_MS = 7000;
// Full loss of absolute aiding needs flow, airspeed, position and velocity all silent for longer
// than this; one accepted fusion of these inside the window keeps the mode.
constexpr uint32_t TILT_DRIFT_LIMIT_MS = 15000;
// Position is declared lost after 10 s while a velocity or airspeed source is still in use, but
// after 7 s when nothing else slows the drift.
constexpr uint32_t POS_LOSS_WITH_VEL_MS = 10000;
constexpr uint32_t POS_LOSS_NO_VEL_MS = 7000;
constexpr uint32_t RELATIVE_AID_TIMEOUT_MS = 5000;
constexpr uint32_t USING_GPS_MS = 4000;
// Together with the next limit this is a hysteresis in time: 10 s without a failed check to become
// good, 5 s without a fully passed one to stop being good.
constexpr uint32_t GPS_GOOD_AFTER_MS = 10000;
constexpr uint32_t GPS_BAD_AFTER_MS = 5000;
constexpr uint32_t MAG_ANOMALY_RESET_MS = 5000;

constexpr float radians(float deg)
{
    return deg * 0.0174532925f;
}

// The unsigned subtraction stays right across a wrap of the millisecond counter: now 10 and then
// 4294967290 give an age of 16 ms. An age equal to the limit is not yet older. A stamp of zero is
// treated as a real time, so it only counts as old once the clock itself has passed the limit.
bool older_than(uint32_t now_ms, uint32_t then_ms, uint32_t limit_ms)
{
    return now_ms - then_ms > limit_ms;
}

} // namespace

// ------------------------------------------------------- per-cycle control

void NavEKF3_core::initialiseAidingVariables()
{
    motorsArmed = prevMotorsArmed = false;
    prevInFlight = false;
    timeAtArming_ms = 0;
    finalInflightYawInit = finalInflightMagInit = false;
    magYawResetRequest = gpsYawResetRequest = false;
    magStateInitComplete = false;
    delAngBiasLearned = false;
    yawSourceChanged = false;
    // Taken straight from the configuration so that the first setYawSource() call does not report
    // a change of source that never happened.
    yawSourceActive = frontend->sources().getYawSource();
    manoeuvring = false;
    magFieldVarSaved = false;
    gpsAccuracyGood = gpsSpdAccPass = ekfInnovationsPass = gpsVertAccPass = false;
    gpsDriftNE = gpsVertVelFilt = gpsHorizVelFilt = 0.0f;
    sAccFilterState1 = sAccFilterState2 = 0.0f;
    gpsloc_prev.zero();
    // Zero in lastPreAlignGpsCheckTime_ms marks the first run of calcGpsGoodToAlign(), which then
    // fails on purpose and starts its timers.
    lastPreAlignGpsCheckTime_ms = lastGpsVelFail_ms = lastGpsVelPass_ms = 0;
    lastGpsCheckTime_ms = lastInnovPassTime_ms = lastInnovFailTime_ms = 0;
    vertAccPassTime_ms = vertAccFailTime_ms = 0;
    // Started at the present time, not zero, so that a compass anomaly has to last its full time
    // from here before it asks for a yaw reset.
    magYawAnomalyTimer_ms = imuSampleTime_ms;
    takeOffDetected = false;
    posDownAtTakeoff = rngAtStartOfFlight = 0.0f;
    EKFGSF_run_filterbank = false;
    EKFGSF_yaw_valid_count = EKFGSF_yaw_reset_count = 0;
    EKFGSF_yaw_reset_ms = EKFGSF_yaw_reset_request_ms = 0;
    lastTasPassTime_ms = lastTasFailTime_ms = 0;
    prevFlowFuseTime_ms = flowValidMeaTime_ms = lastSynthYawTime_ms = 0;
    flowDataValid = false;
    // the bias states wait for the tilt alignment (their variances are set
    // on that edge)
    inhibitDelAngBiasStates = inhibitDelVelBiasStates = true;
    initialisePosVelVariables();
}

// The order matters. detectFlight() refreshes onGround and inFlight, which the learning step and
// the aiding step both read. The learning step sees the tilt flag and the aiding mode as the
// previous cycle left them, so the bias states open one cycle after checkAttitudeAlignmentStatus()
// reports the tilt, and the wind states can follow a new aiding mode one cycle later.
void NavEKF3_core::controlFilterModes()
{
    prevMotorsArmed = motorsArmed;
    motorsArmed = dal.armed();
    // Only the disarmed-to-armed edge stamps the time; detectOptFlowTakeoff() measures its wait
    // from it.
    if (motorsArmed && !prevMotorsArmed) {
        timeAtArming_ms = imuSampleTime_ms;
    }
    detectFlight();
    setWindMagStateLearningMode();
    checkAttitudeAlignmentStatus();
    setAidingMode();
}

// Decides more than the sideslip fusion: it also selects the flight test in detectFlight(), allows
// the wind states, and lets readyToUseGPS() go ahead before the gyro bias is learned.
bool NavEKF3_core::assume_zero_sideslip() const
{
    return (dal.rfrn().state_bitmask & HK_DAL::RFRN_FLY_FORWARD) != 0 &&
           dal.rfrn().vehicle_class != VEHICLE_CLASS_GROUND;
}

bool NavEKF3_core::useAirspeed() const
{
    return (dal.rfrn().state_bitmask & HK_DAL::RFRN_AIRSPEED_IN_USE) != 0;
}

// Sets onGround and inFlight afresh from the arming state and the motion, by one rule for vehicles
// that fly forward and another for the rest, then starts or stops the yaw estimator's filter bank
// from the result. Armed means not on ground in both branches, even while inFlight is still false.
void NavEKF3_core::detectFlight()
{
    const bool takeoff_expected = (dal.rfrn().state_bitmask & HK_DAL::RFRN_TAKEOFF_EXPECTED) != 0;
    if (assume_zero_sideslip()) {
        if (!motorsArmed) {
            onGround = true;
            inFlight = false;
        } else {
            onGround = false;
            // Compared squared to save a root. The threshold grows with the reported speed
            // accuracy: at 2 m/s accuracy the limit is 4 + 25 = 29, a ground speed of about 5.4
            // m/s. Speed alone is not enough, since a fast taxi run would pass it.
            const float gnd_spd_sq = sq(gpsDataNew.vel.x) + sq(gpsDataNew.vel.y);
            // no airspeed sensor reaches the filter on this board
            const bool fast_airspeed = false;
            const bool high = fabsf(hgtMea) > 10.0f;
            inFlight = gnd_spd_sq > sq(gpsSpdAccuracy) + 25.0f &&
                       (takeoff_expected || fast_airspeed || high);
        }
    } else if (motorsArmed) {
        onGround = false;
        // Position z points down, so a climb makes the difference positive: -0.2 m at take-off and
        // -2.0 m now give 1.8 m, above the 1.5 m limit. One of the three signs is enough.
        const bool climbed = posDownAtTakeoff - stateStruct.position.z > 1.5f;
        const bool rangeGrew = rangeDataNew.rng - rngAtStartOfFlight > FLIGHT_RANGE_RISE_M;
        inFlight = climbed || rangeGrew || dal.time_flying_ms() > FLYING_TIME_IN_FLIGHT_MS;
    } else {
        onGround = true;
        inFlight = false;
    }
    // The references follow the vehicle while it is disarmed and freeze at arming, so climb and
    // range growth are measured from the place where it was armed.
    if (!motorsArmed) {
        posDownAtTakeoff = stateStruct.position.z;
        rngAtStartOfFlight = rangeDataNew.rng;
    }

    // the yaw estimator's bank runs in flight with a good GPS speed
    if (!gpsSpdAccPass || (onGround && !prevOnGround)) {
        // Stops the bank when the GPS speed accuracy fails or on the cycle of touching the ground.
        // The edge test needs prevOnGround from the last cycle, which is why that is stored at the
        // end of the method.
        EKFGSF_run_filterbank = false;
    } else if (yawEstimator != nullptr && !EKFGSF_run_filterbank &&
               (inFlight || takeoff_expected)) {
        // The flag keeps this block to one run per start, so the reset counters cover the present
        // run of the bank.
        EKFGSF_run_filterbank = true;
        EKFGSF_yaw_reset_count = 0;
        EKFGSF_yaw_reset_ms = EKFGSF_yaw_reset_request_ms = 0;
        EKFGSF_yaw_valid_count = 0;
        // The state holds the bias as an angle per filter step; the division turns it into a rate.
        // A bias of 0.00012 rad at a 0.012 s step becomes 0.01 rad/s.
        yawEstimator->setGyroBias(stateStruct.gyro_bias / dtEkfAvg_);
    }
    prevOnGround = onGround;
    prevInFlight = inFlight;
}

// A latch: once take-off is seen it stays set until onGround returns, even if the rate and range
// fall back below their limits.
void NavEKF3_core::detectOptFlowTakeoff()
{
    if (onGround) {
        takeOffDetected = false;
        return;
    }
    if (takeOffDetected || imuSampleTime_ms - timeAtArming_ms <= TAKEOFF_ARMED_WAIT_MS) {
        return;
    }
    // The raw rate of the active gyro is corrected with the learned bias, so that a constant
    // offset does not pass for motion. The correction is left out while the average step is zero,
    // which would divide by zero.
    Vector3<float> rate = dal.ins().get_gyro(gyro_index_active);
    if (dtEkfAvg_ > 0.0f) {
        rate -= stateStruct.gyro_bias / dtEkfAvg_;
    }
    takeOffDetected = rate.length() > TAKEOFF_RATE_RAD_S ||
                      rangeDataNew.rng - rngAtStartOfFlight > TAKEOFF_RANGE_RISE_M;
}

// Reduces the parameter to the modes that setWindMagStateLearningMode() switches on. The mask is
// tested first and so wins over the parameter: a mask of 2 has bit 1 set and forces mode 2 on core
// 1 alone. Values 5 and 6 fold into modes 2 and 0.
uint8_t NavEKF3_core::effective_magCal() const
{
    const int8_t mask = frontend->_magMask.get();
    // a mask bit selects calibration mode 2 (field states off) for its core
    if ((mask & (1 << core_index)) != 0) {
        return 2;
    }
    const int8_t cal = frontend->_magCal.get();
    if (cal == 5) {
        return 2;
    }
    if (cal == 6) {
        return 0;
    }
    return uint8_t(cal);
}

// Opens and closes the optional state groups. The work on variances is done on the edge where an
// inhibit flag changes, because repeating it each cycle would throw away what the filter has
// learned. updateStateIndexLim() has to come last, after the flags are final.
void NavEKF3_core::setWindMagStateLearningMode()
{
    const NavEKF3 &fe = *frontend;
    // 1. wind: this build has no drag fusion, so only a vehicle flown with
    // zero sideslip learns it
    const bool canEstimateWind =
        assume_zero_sideslip() && !onGround && PV_AidingMode != AidingMode::AID_NONE;
    if (canEstimateWind) {
        // The states open above 5 m/s horizontal speed (25 is the square). Slowing down afterwards
        // does not close them; only losing canEstimateWind does.
        if (inhibitWindStates && sq(stateStruct.velocity.x) + sq(stateStruct.velocity.y) > 25.0f) {
            inhibitWindStates = false;
            // Old correlations must go before the new variance is set, or they would carry
            // corrections from a former wind estimate into the other states.
            zeroRows(P, 22, 23);
            zeroCols(P, 22, 23);
            stateStruct.wind_vel.zero();
            // 160000 is 400 squared, a one-sigma of 400 m/s, so the zero wind set above carries
            // almost no weight against the first measurements.
            P[22][22] = P[23][23] = 160000.0f;
        }
    } else {
        // The next opening starts again from zero wind and the large variance, so no estimate is
        // carried over a gap.
        inhibitWindStates = true;
    }

    // 2.-4. the magnetic field states
    manoeuvring = accNavMagHoriz > 0.5f;
    bool magCalRequested = false;
    const uint8_t magCal = effective_magCal();
    switch (magCal) {
    case 0:
        magCalRequested = inFlight;
        break;
    case 1:
        magCalRequested = manoeuvring;
        break;
    case 3:
        magCalRequested = finalInflightYawInit && finalInflightMagInit;
        break;
    case 4:
        magCalRequested = true;
        break;
    default:
        break;
    }
    // Only mode 4 learns the field on the ground; the other modes also have to wait for onGround
    // to clear.
    if (magCalRequested && use_compass() && (!onGround || magCal == 4)) {
        if (inhibitMagStates) {
            inhibitMagStates = false;
            // When learning was interrupted within the same flight, the six variances saved at the
            // stop come back, so the field is not treated as unknown again. Otherwise they start
            // from the magnetometer noise and the declination is aligned. Both paths write only
            // the diagonal.
            if (magFieldVarSaved) {
                for (uint8_t i = 0; i < 6; i++) {
                    P[16 + i][16 + i] = savedMagFieldVar[i];
                }
            } else {
                for (uint8_t i = 16; i <= 21; i++) {
                    P[i][i] = sq(fe._magNoise.get());
                }
                alignMagStateDeclination();
            }
            // A yaw and field reset is requested if the field was never initialised, or if this
            // flight has not had its final field initialisation yet.
            if (!magStateInitComplete || (!finalInflightMagInit && inFlight)) {
                magYawResetRequest = true;
            }
        }
    } else {
        // Saved on the closing edge alone: a later pass through this branch finds the flag already
        // set and leaves the stored values as they are.
        if (!inhibitMagStates) {
            for (uint8_t i = 0; i < 6; i++) {
                savedMagFieldVar[i] = P[16 + i][16 + i];
            }
            magFieldVarSaved = true;
        }
        inhibitMagStates = true;
    }

    // 5. the IMU biases, once the tilt is known (on the edge only: setting
    // the variances every cycle would keep the gyro bias from ever
    // counting as learned)
    if (tiltAlignComplete_) {
        if (inhibitDelVelBiasStates) {
            inhibitDelVelBiasStates = false;
            // One sigma is a fifth of the allowed accelerometer bias, scaled to a velocity change
            // per step. A limit of 1 m/s² at a 0.01 s step gives 0.002 m/s, a variance of 4e-6.
            const float v = sq(0.2f * fe._accBiasLim.get() * dtEkfAvg_);
            zeroRows(P, 13, 15);
            zeroCols(P, 13, 15);
            P[13][13] = P[14][14] = P[15][15] = v;
        }
        if (inhibitDelAngBiasStates) {
            inhibitDelAngBiasStates = false;
            // The same scaling for the gyro: the initial uncertainty in degrees per second becomes
            // radians per step before it is squared, the unit in which checkGyroCalStatus() tests
            // it.
            const float v = sq(radians(InitialGyroBiasUncertainty()) * dtEkfAvg_);
            zeroRows(P, 10, 12);
            zeroCols(P, 10, 12);
            P[10][10] = P[11][11] = P[12][12] = v;
        }
    }

    // 6.
    if (onGround) {
        // Landing makes the next flight repeat its in-flight yaw and field initialisation. Mode 3
        // waits for both flags, and the saved variances are dropped so that they never reach into
        // another flight.
        finalInflightYawInit = false;
        finalInflightMagInit = false;
        magFieldVarSaved = false;
    }
    updateStateIndexLim();
}

// The highest open group decides, so the tests have to run from the top index down. A group below
// it may still be inhibited: with wind open and the field closed the limit is 23, and the range
// then includes the closed states 16 to 21. Code that loops up to the limit must not take it as
// proof that a state is active.
void NavEKF3_core::updateStateIndexLim()
{
    if (!inhibitWindStates) {
        stateIndexLim = 23;
    } else if (!inhibitMagStates) {
        stateIndexLim = 21;
    } else if (!inhibitDelVelBiasStates) {
        stateIndexLim = 15;
    } else if (!inhibitDelAngBiasStates) {
        stateIndexLim = 12;
    } else {
        stateIndexLim = 9;
    }
}

void NavEKF3_core::checkAttitudeAlignmentStatus()
{
    // The tilt flag is set once the variance falls below the limit and is not taken back here if
    // the variance grows again.
    if (!tiltAlignComplete_ && tiltErrorVariance < TILT_ALIGN_VARIANCE_RAD2) {
        tiltAlignComplete_ = true;
        HK_HAL::StatusTextSink::send(SEVERITY_INFO, "EKF3 IMU%u tilt alignment complete",
                                     unsigned(imu_index));
    }
    using SourceYaw = HK_NavEKF_Source::SourceYaw;
    if (tiltAlignComplete_ && !yawAlignComplete_ &&
        (yawSourceActive == SourceYaw::COMPASS ||
         yawSourceActive == SourceYaw::GPS_COMPASS_FALLBACK) &&
        use_compass()) {
        // Requested anew in each cycle until yawAlignComplete_ is set, so a request that could not
        // be served is not lost. Other yaw sources get no request from this method.
        magYawResetRequest = true;
    }
}

// A reset on the ground aligns the yaw but does not count as the final one, since
// finalInflightYawInit needs inFlight.
void NavEKF3_core::recordYawReset()
{
    yawAlignComplete_ = true;
    if (inFlight) {
        finalInflightYawInit = true;
    }
}

// The result is worked out afresh on each call, so delAngBiasLearned can fall back to false when
// the variances grow, which closes the readiness tests that depend on it.
void NavEKF3_core::checkGyroCalStatus()
{
    using SourceYaw = HK_NavEKF_Source::SourceYaw;
    // The limit is 0.15 deg/s as an angle per step, squared to match the variances: at a 0.01 s
    // step that is about 2.6e-5 rad, or 6.9e-10 rad².
    const float limit = sq(radians(0.15f) * dtEkfAvg_);
    const SourceYaw yaw = frontend->sources().getYawSource();
    if (!use_compass() && yaw != SourceYaw::GPS && yaw != SourceYaw::GPS_COMPASS_FALLBACK &&
        yaw != SourceYaw::EXTNAV) {
        // without a heading reference only the earth-frame horizontal part
        // of the bias can be learned: rotate the variances body to NED
        const Vector3<float> var_body(P[10][10], P[11][11], P[12][12]);
        const Vector3<float> var_ned = prevTnb.mul_transpose(var_body);
        delAngBiasLearned = fabsf(var_ned.x) < limit && fabsf(var_ned.y) < limit;
    } else {
        delAngBiasLearned = P[10][10] <= limit && P[11][11] <= limit && P[12][12] <= limit;
    }
}

// Works out the source in force, which can differ from the configured one. While the compass
// learns, a plain compass source becomes NONE, and setAidingMode() then stops the aiding of a
// disarmed vehicle on the ground; the fallback source keeps its GPS half. The end of learning is
// again a change of source.
void NavEKF3_core::setYawSource()
{
    using SourceYaw = HK_NavEKF_Source::SourceYaw;
    SourceYaw yaw = frontend->sources().getYawSource();
    if (magLearnTime_ms != 0) {
        // the compass is learning its offsets: not a heading reference
        if (yaw == SourceYaw::COMPASS) {
            yaw = SourceYaw::NONE;
        } else if (yaw == SourceYaw::GPS_COMPASS_FALLBACK) {
            yaw = SourceYaw::GPS;
        }
    }
    if (yaw != yawSourceActive) {
        yawSourceChanged = true;
        yawSourceActive = yaw;
    }
}

// ------------------------------------------------------------- readiness

bool NavEKF3_core::readyToUseGPS() const
{
    // Every condition has to hold in the same cycle, including a GPS sample being due. A
    // zero-sideslip vehicle is excused from the learned gyro bias, but not from the yaw alignment.
    return frontend->sources().getPosXYSource() == HK_NavEKF_Source::SourceXY::GPS && validOrigin &&
           tiltAlignComplete_ && yawAlignComplete_ &&
           (delAngBiasLearned || assume_zero_sideslip()) && gpsGoodToAlign && gpsSampleDue;
}

bool NavEKF3_core::readyToUseOptFlow() const
{
    // The stamp is tested against zero as well as for age, because shortly after start-up a stamp
    // of zero would look younger than 200 ms.
    return frontend->_flowUse.get() == 1 &&
           frontend->sources().useVelXYSource(HK_NavEKF_Source::SourceXY::OPTFLOW) &&
           imuSampleTime_ms - flowValidMeaTime_ms < 200U && flowValidMeaTime_ms != 0 &&
           tiltAlignComplete_ && delAngBiasLearned;
}

bool NavEKF3_core::readyToUseBodyOdm() const
{
    using SourceXY = HK_NavEKF_Source::SourceXY;
    const HK_NavEKF_Source &src = frontend->sources();
    // Leaves early when neither source is selected. Below, either one is enough, but both depend
    // on a known tilt and a learned gyro bias.
    if (!src.useVelXYSource(SourceXY::EXTNAV) && !src.useVelXYSource(SourceXY::WHEEL_ENCODER)) {
        return false;
    }
    // Visual odometry is aged against the current IMU time and needs a velocity error below 1.0.
    // Wheel data is aged against the delayed IMU sample, the time base its own stamp is compared
    // with.
    const bool visualOdom =
        src.useVelXYSource(SourceXY::EXTNAV) && bodyOdmDataDelayed.time_ms != 0 &&
        imuSampleTime_ms - bodyOdmMeasTime_ms < 200U && bodyOdmDataDelayed.velErr < 1.0f;
    const bool wheelOdom = src.useVelXYSource(SourceXY::WHEEL_ENCODER) &&
                           wheelOdmDataDelayed.time_ms != 0 &&
                           imuDataDelayed.time_ms - wheelOdmDataDelayed.time_ms < 200U;
    return (visualOdom || wheelOdom) && tiltAlignComplete_ && delAngBiasLearned;
}

// ------------------------------------------------------------ aiding mode

void NavEKF3_core::setAidingMode()
{
    using SourceYaw = HK_NavEKF_Source::SourceYaw;
    // The mode at entry is kept so that the block at the end can tell a change. That includes the
    // forced stop just below, which therefore also gets the entry actions and the final resets.
    PV_AidingModePrev = PV_AidingMode;
    setYawSource();
    checkGyroCalStatus();

    // 2. a disarmed vehicle told to use no heading stops aiding
    if (yawSourceActive == SourceYaw::NONE && !motorsArmed && onGround &&
        PV_AidingMode != AidingMode::AID_NONE) {
        // Clearing the yaw alignment also makes readyToUseGPS() fail, so the mode switch below
        // cannot go straight back to absolute aiding. Relative aiding asks for no yaw and can
        // still start in this same call.
        PV_AidingMode = AidingMode::AID_NONE;
        yawAlignComplete_ = false;
        finalInflightYawInit = finalInflightMagInit = false;
        ResetVelocity();
        ResetPosition();
        ResetHeight();
        // The attitude states 0 to 3 lose their correlations with all later states, which the
        // resets have made meaningless. Both halves are cleared to keep the matrix symmetric.
        for (uint8_t i = 0; i <= 3; i++) {
            for (uint8_t j = 4; j < NUM_STATES; j++) {
                P[i][j] = P[j][i] = 0.0f;
            }
        }
        // keep the IMU-bias variances, drop their covariances
        for (uint8_t i = 10; i <= 15; i++) {
            // The inner loop also clears the diagonal, so the variance is set aside first and put
            // back afterwards.
            const float var = P[i][i];
            for (uint8_t j = 0; j < NUM_STATES; j++) {
                P[i][j] = P[j][i] = 0.0f;
            }
            P[i][i] = var;
        }
    }

    const uint32_t now = imuSampleTime_ms;
    switch (PV_AidingMode) {
    case AidingMode::AID_NONE:
        // GPS is tried first, because absolute aiding also gives a position; flow or odometry is
        // the second choice.
        if (readyToUseGPS()) {
            PV_AidingMode = AidingMode::AID_ABSOLUTE;
        } else if (readyToUseOptFlow() || readyToUseBodyOdm()) {
            PV_AidingMode = AidingMode::AID_RELATIVE;
        }
        break;
    case AidingMode::AID_RELATIVE: {
        const bool flowFusionTimeout =
            older_than(now, prevFlowFuseTime_ms, RELATIVE_AID_TIMEOUT_MS);
        const bool bodyOdmFusionTimeout =
            older_than(now, prevBodyVelFuseTime_ms, RELATIVE_AID_TIMEOUT_MS);
        if (readyToUseGPS()) {
            PV_AidingMode = AidingMode::AID_ABSOLUTE;
        } else if (flowFusionTimeout && bodyOdmFusionTimeout) {
            // Both relative sources must be silent for more than 5 s. One that still fuses keeps
            // the mode alive.
            PV_AidingMode = AidingMode::AID_NONE;
        }
        break;
    }
    case AidingMode::AID_ABSOLUTE: {
        // A wider window would let a source count as used after its loss limit had passed, and the
        // tests below would then declare the loss late.
        static_assert(AID_SOURCE_USED_MS <= TILT_DRIFT_LIMIT_MS &&
                          AID_SOURCE_USED_MS <= POS_LOSS_NO_VEL_MS &&
                          AID_SOURCE_USED_MS <= POS_LOSS_WITH_VEL_MS,
                      "used-source window is the smallest limit");
        const bool posUsed = !older_than(now, lastPosPassTime_ms, AID_SOURCE_USED_MS);
        const bool gpsVelUsed = !older_than(now, lastVelPassTime_ms, AID_SOURCE_USED_MS);
        const bool airSpdUsed = !older_than(now, lastTasPassTime_ms, AID_SOURCE_USED_MS);
        const bool optFlowUsed = !older_than(now, prevFlowFuseTime_ms, AID_SOURCE_USED_MS);
        const bool bodyOdmUsed = !older_than(now, prevBodyVelFuseTime_ms, AID_SOURCE_USED_MS);
        const bool attAiding = posUsed || gpsVelUsed || airSpdUsed || optFlowUsed || bodyOdmUsed;
        // The same list without position. It picks the longer limit below, because a velocity
        // source holds back the drift while position is away.
        const bool velAiding = gpsVelUsed || airSpdUsed || optFlowUsed || bodyOdmUsed;
        if (!attAiding && older_than(now, prevFlowFuseTime_ms, TILT_DRIFT_LIMIT_MS) &&
            older_than(now, lastTasPassTime_ms, TILT_DRIFT_LIMIT_MS) &&
            older_than(now, lastPosPassTime_ms, TILT_DRIFT_LIMIT_MS) &&
            older_than(now, lastVelPassTime_ms, TILT_DRIFT_LIMIT_MS)) {
            // Nothing has bounded the drift for 15 s, so absolute aiding ends. The waiting GPS
            // sample is dropped so that it is not fused after the mode has changed.
            PV_AidingMode = AidingMode::AID_NONE;
            velTimeout = posTimeout = tasTimeout = dragTimeout = true;
            gpsDataToFuse = false;
        } else if (!posUsed && older_than(now, lastPosPassTime_ms,
                                          velAiding ? POS_LOSS_WITH_VEL_MS : POS_LOSS_NO_VEL_MS)) {
            // Losing position leaves the mode absolute and only flags the timeout. Airspeed alone
            // earns the 10 s limit but does not prevent velTimeout, since it is missing from the
            // test below.
            posTimeout = true;
            if (!optFlowUsed && !gpsVelUsed && !bodyOdmUsed) {
                velTimeout = true;
            }
            gpsDataToFuse = false;
        }
        break;
    }
    }

    if (PV_AidingMode == PV_AidingModePrev) {
        // Everything after this runs once per change of mode.
        return;
    }
    switch (PV_AidingMode) {
    case AidingMode::AID_NONE:
        HK_HAL::StatusTextSink::send(SEVERITY_WARNING, "EKF3 IMU%u stopped aiding",
                                     unsigned(imu_index));
        velTimeout = posTimeout = true;
        velTestRatio = posTestRatio = 0.0f;
        // The last horizontal position is recorded before ResetPosition() at the end of the method
        // can alter the states.
        lastKnownPositionNE.x = stateStruct.position.x;
        lastKnownPositionNE.y = stateStruct.position.y;
        // Height restarts from the barometer. Position z points down, hence the sign: a reading of
        // 12.5 m gives z = -12.5 m.
        meaHgtAtTakeOff = baroDataDelayed.hgt;
        stateStruct.position.z = -meaHgtAtTakeOff;
        lastKnownPositionD = stateStruct.position.z;
        flowDataValid = false;
        bodyVelFusionActive = false;
        break;
    case AidingMode::AID_RELATIVE:
        HK_HAL::StatusTextSink::send(SEVERITY_INFO, "EKF3 IMU%u started relative aiding",
                                     unsigned(imu_index));
        if (readyToUseOptFlow()) {
            // The fusion stamp of the chosen source starts now. A stale one would be older than 5
            // s and end the relative mode on the next cycle. Flow goes first when both sources are
            // ready.
            flowValidMeaTime_ms = prevFlowFuseTime_ms = now;
        } else {
            prevBodyVelFuseTime_ms = now;
        }
        velTimeout = posTimeout = true;
        break;
    case AidingMode::AID_ABSOLUTE:
        if (readyToUseGPS()) {
            HK_HAL::StatusTextSink::send(SEVERITY_INFO, "EKF3 IMU%u is using GPS",
                                         unsigned(imu_index));
        }
        // Stamped as if both had just passed, so the first fusions have the full loss limits to
        // succeed in.
        lastPosPassTime_ms = lastVelPassTime_ms = now;
        velTimeout = posTimeout = false;
        break;
    }
    // GPS is named as the source only when it is what started absolute aiding; other changes leave
    // the choice to the default.
    const resetDataSource src = PV_AidingMode == AidingMode::AID_ABSOLUTE && readyToUseGPS()
                                    ? resetDataSource::GPS
                                    : resetDataSource::DEFAULT;
    ResetVelocity(src);
    ResetPosition(src);
}

// --------------------------------------------------------------- status

void NavEKF3_core::updateFilterStatus()
{
    using SourceXY = HK_NavEKF_Source::SourceXY;
    using SourceZ = HK_NavEKF_Source::SourceZ;
    const uint32_t now = imuSampleTime_ms;
    const bool aiding = PV_AidingMode != AidingMode::AID_NONE;
    const bool doingFlowNav = aiding && flowDataValid;
    const bool doingBodyVelNav =
        aiding && !older_than(now, prevBodyVelFuseTime_ms, 5000U) && prevBodyVelFuseTime_ms != 0;
    const bool doingWindRelNav = (!tasTimeout && assume_zero_sideslip()) || !dragTimeout;
    const bool doingNormalGpsNav = !posTimeout && PV_AidingMode == AidingMode::AID_ABSOLUTE;
    const bool someVertRefData = (!velTimeout && useGpsVertVel) || !hgtTimeout;
    const bool someHorizRefData =
        !(velTimeout && posTimeout && tasTimeout && dragTimeout) || doingFlowNav || doingBodyVelNav;
    // Without a compass an unaligned yaw is tolerated as long as some aiding runs. Most navigation
    // bits below depend on this one value, so a single lost alignment clears them together.
    const bool filterHealthy =
        healthy() && tiltAlignComplete_ && (yawAlignComplete_ || (!use_compass() && aiding));
    const bool hgtNotAccurate = frontend->sources().getPosZSource() == SourceZ::GPS && !validOrigin;
    const bool relPos = doingFlowNav && gndOffsetValid;
    const bool horizPosRel =
        (relPos || doingWindRelNav || doingNormalGpsNav || doingBodyVelNav) && filterHealthy;
    const bool horizPosAbs = doingNormalGpsNav && filterHealthy;
    // Needs a recent failure and a lasting lack of passes: a failure within the last second and no
    // accepted airspeed for more than 3 s. FuseAirspeed() zeroes the failure time on a consistent
    // sample, which ends the report at once.
    const bool rejectingAirspeed = lastTasFailTime_ms != 0 &&
                                   !older_than(now, lastTasFailTime_ms, 1000U) &&
                                   older_than(now, lastTasPassTime_ms, 3000U);
    const uint8_t state = dal.rfrn().state_bitmask;

    uint32_t s = 0;
    // The word is built from zero in a local variable, so a bit not set in this cycle is cleared,
    // and filterStatus never holds a half-built word.
    auto set = [&s](uint8_t bit, bool on) {
        if (on) {
            s |= 1UL << bit;
        }
    };
    set(STATUS_ATTITUDE, !stateStruct.quat.is_nan() && filterHealthy);
    set(STATUS_HORIZ_VEL, someHorizRefData && filterHealthy);
    set(STATUS_VERT_VEL, someVertRefData && filterHealthy);
    set(STATUS_HORIZ_POS_REL, horizPosRel);
    set(STATUS_HORIZ_POS_ABS, horizPosAbs);
    set(STATUS_VERT_POS, !hgtTimeout && filterHealthy && !hgtNotAccurate);
    set(STATUS_TERRAIN_ALT, gndOffsetValid && filterHealthy);
    set(STATUS_CONST_POS_MODE, !aiding && filterHealthy);
    set(STATUS_PRED_HORIZ_POS_REL, horizPosRel);
    set(STATUS_PRED_HORIZ_POS_ABS, horizPosAbs);
    set(STATUS_TAKEOFF_DETECTED, takeOffDetected);
    set(STATUS_TAKEOFF, (state & HK_DAL::RFRN_TAKEOFF_EXPECTED) != 0);
    set(STATUS_TOUCHDOWN, (state & HK_DAL::RFRN_TOUCHDOWN_EXPECTED) != 0);
    set(STATUS_USING_GPS, !older_than(now, lastPosPassTime_ms, USING_GPS_MS) &&
                              PV_AidingMode == AidingMode::AID_ABSOLUTE);
    set(STATUS_GPS_GLITCHING, !gpsAccuracyGood && PV_AidingMode == AidingMode::AID_ABSOLUTE &&
                                  frontend->sources().getPosXYSource() == SourceXY::GPS);
    set(STATUS_GPS_QUALITY_GOOD, gpsGoodToAlign);
    set(STATUS_INITIALIZED, healthy());
    set(STATUS_REJECTING_AIRSPEED, rejectingAirspeed);
    set(STATUS_DEAD_RECKONING,
        aiding && doingWindRelNav && !relPos && !doingNormalGpsNav && !doingBodyVelNav);
    filterStatus = s;
}

// Narrows the status word for reporting: bits 0 to 9 pass unchanged, bit 10 is the initialised
// flag turned round, and bit 15 carries the glitch flag. A status of 0 gives 0x400, meaning not
// initialised and nothing else.
uint16_t NavEKF3_core::statusReportFlags(uint32_t status)
{
    uint16_t flags = uint16_t(status & 0x3FFU);
    if ((status & (1UL << STATUS_INITIALIZED)) == 0) {
        flags |= 1U << 10;
    }
    if ((status & (1UL << STATUS_GPS_GLITCHING)) != 0) {
        flags |= 1U << 15;
    }
    return flags;
}

// ------------------------------------------------------------ GPS checks

bool NavEKF3_core::gpsCheckFailed(uint8_t check_bit, uint8_t status_bit, bool fails)
{
    // A check switched off in the mask cannot fail, and its status bit is then cleared. One mask
    // bit can serve several checks: bit 3 enables both the horizontal and the vertical accuracy
    // test, each with its own status bit.
    const bool failed = fails && (frontend->_gpsCheck.get() & (1 << check_bit)) != 0;
    if (failed) {
        gpsCheckStatus |= uint16_t(1U << status_bit);
    } else {
        gpsCheckStatus &= uint16_t(~(1U << status_bit));
    }
    return failed;
}

bool NavEKF3_core::calcGpsGoodToAlign()
{
    const NavEKF3 &fe = *frontend;
    const uint32_t now = imuSampleTime_ms;
    // In flight with neither compass nor need of one, GPS is accepted at once. The checks, their
    // filters and their timers are left untouched on this path.
    if (inFlight && assume_zero_sideslip() && !use_compass()) {
        gpsGoodToAlign = true;
        return true;
    }
    // A parameter of 100 means scale 1. Once GPS is good the limits widen by 30 percent, so a
    // value near a limit does not make the result flip: the drift limit goes from 3.0 to 3.9 m. A
    // negative parameter gives 0.
    float scale = std::max(0.0f, float(fe._gpsCheckScaler.get()) * 0.01f);
    if (gpsGoodToAlign) {
        scale *= 1.3f;
    }
    const log_RGPI &info = dal.gps().info(selected_gps);
    const log_RGPJ &fix = dal.gps().fix(selected_gps);
    const Location &loc = dal.gps().location(selected_gps);

    // a compass disagreeing with the heading for long on the ground points
    // at an anomaly: realign yaw and field
    if ((magTestRatio.x <= 1.0f && magTestRatio.y <= 1.0f && yawTestRatio <= 1.0f) ||
        !consistentMagData) {
        // Agreement, or field data that is not consistent in itself, restarts the wait. After a
        // request it also restarts, so a lasting anomaly asks again at most every 5 s.
        magYawAnomalyTimer_ms = now;
    } else if (now - magYawAnomalyTimer_ms > MAG_ANOMALY_RESET_MS && !motorsArmed) {
        magYawResetRequest = true;
        magYawAnomalyTimer_ms = now;
    }

    const bool firstCheck = lastPreAlignGpsCheckTime_ms == 0;
    bool fail = false;
    // The checks share one text buffer, and a later failure overwrites an earlier one. The status
    // bits hold the full set of failures.
    char *reason = prearm_fail_string;
    const size_t len = sizeof(prearm_fail_string);

    // drift of a stationary receiver
    const float dt_s =
        firstCheck
            ? 10.0f
            : HK_CONSTRAIN_FLOAT(0.001f * float(now - lastPreAlignGpsCheckTime_ms), 0.01f, 10.0f);
    const float moved = firstCheck ? 0.0f : gpsloc_prev.get_distance(loc);
    // A leaky sum of the distance moved, fading over about 10 s and capped at 10 m. With 2.0 m
    // held, 0.1 m moved and a 0.1 s step it becomes 0.99 * 2.1 = 2.079 m. The first check uses 10
    // s, a factor of zero, which clears the sum.
    gpsDriftNE = std::min((1.0f - dt_s / 10.0f) * (gpsDriftNE + moved), 10.0f);
    gpsloc_prev = loc;
    lastPreAlignGpsCheckTime_ms = now;
    if (gpsCheckFailed(5, GPS_FAIL_DRIFT, gpsDriftNE > 3.0f * scale && onGround)) {
        HK_HAL::Util::snprintf(reason, len, "GPS drift %.1fm (needs %.1f)", double(gpsDriftNE),
                               double(3.0f * scale));
        fail = true;
    }

    if (gpsDataNew.have_vz && onGround) {
        // A low pass that moves a tenth of the way per call, so one noisy sample does not fail the
        // check. It is frozen in flight, when real vertical speed would fill it.
        gpsVertVelFilt =
            HK_CONSTRAIN_FLOAT(0.1f * gpsDataNew.vel.z + 0.9f * gpsVertVelFilt, -10.0f, 10.0f);
    }
    if (gpsCheckFailed(6, GPS_FAIL_VERT_SPEED,
                       gpsDataNew.have_vz && onGround && fabsf(gpsVertVelFilt) > 0.3f * scale)) {
        HK_HAL::Util::snprintf(reason, len, "GPS vertical speed %.2fm/s (needs %.2f)",
                               double(gpsVertVelFilt), double(0.3f * scale));
        fail = true;
    }

    if (onGround) {
        // Speed has no sign here, so the filter does not average noise out to zero. At scale 1 a
        // steady 0.5 m/s passes the 0.3 m/s limit on the ninth call: 0.5 * (1 - 0.9^9) = 0.306.
        const float speed = sqrtf(sq(gpsDataDelayed.vel.x) + sq(gpsDataDelayed.vel.y));
        gpsHorizVelFilt = HK_CONSTRAIN_FLOAT(0.1f * speed + 0.9f * gpsHorizVelFilt, -10.0f, 10.0f);
    }
    if (gpsCheckFailed(7, GPS_FAIL_HORIZ_SPEED,
                       onGround && fabsf(gpsHorizVelFilt) > 0.3f * scale)) {
        HK_HAL::Util::snprintf(reason, len, "GPS horizontal speed %.2fm/s (needs %.2f)",
                               double(gpsHorizVelFilt), double(0.3f * scale));
        fail = true;
    }

    // A receiver that does not report an accuracy cannot fail the test for it; the same holds for
    // the vertical and speed accuracy below.
    const bool haveHacc = (info.flags & HK_DAL_GPS::FLAG_HORIZONTAL_ACCURACY) != 0;
    if (gpsCheckFailed(3, GPS_FAIL_HACC, haveHacc && fix.horizontal_accuracy > 5.0f * scale)) {
        HK_HAL::Util::snprintf(reason, len, "GPS horiz error %.1fm (needs %.1f)",
                               double(fix.horizontal_accuracy), double(5.0f * scale));
        fail = true;
    }
    const bool haveVacc = (info.flags & HK_DAL_GPS::FLAG_VERTICAL_ACCURACY) != 0;
    if (gpsCheckFailed(3, GPS_FAIL_VACC, haveVacc && fix.vertical_accuracy > 7.5f * scale)) {
        HK_HAL::Util::snprintf(reason, len, "GPS vert error %.1fm (needs < %.1f)",
                               double(fix.vertical_accuracy), double(7.5f * scale));
        fail = true;
    }
    const bool haveSacc = (info.flags & HK_DAL_GPS::FLAG_SPEED_ACCURACY) != 0;
    if (gpsCheckFailed(2, GPS_FAIL_SACC, haveSacc && fix.speed_accuracy > scale)) {
        HK_HAL::Util::snprintf(reason, len, "GPS speed error %.1f (needs < %.1f)",
                               double(fix.speed_accuracy), double(scale));
        fail = true;
    }
    // the HDOP limit does not widen with the scale
    if (gpsCheckFailed(1, GPS_FAIL_HDOP, fix.hdop > 250U)) {
        // HDOP is held in hundredths, so the limit of 250 is shown as 2.5, and exactly 2.5 still
        // passes.
        HK_HAL::Util::snprintf(reason, len, "GPS HDOP %.1f (needs 2.5)", double(0.01f * fix.hdop));
        fail = true;
    }
    if (gpsCheckFailed(0, GPS_FAIL_NSATS, info.num_sats <= 5U)) {
        HK_HAL::Util::snprintf(reason, len, "GPS numsats %u (needs 6)", unsigned(info.num_sats));
        fail = true;
    }
    const bool yawFail = magTestRatio.x > 1.0f || magTestRatio.y > 1.0f || yawTestRatio > 1.0f;
    if (gpsCheckFailed(4, GPS_FAIL_YAW, yawFail)) {
        HK_HAL::Util::snprintf(reason, len, "Mag yaw error x=%.1f y=%.1f", double(magTestRatio.x),
                               double(magTestRatio.y));
        fail = true;
    }

    // Fails whatever the mask says, so that lastGpsVelFail_ms gets a real time. Left at zero, it
    // could make the 10 s test below succeed on the very first call.
    if (firstCheck) {
        HK_HAL::Util::snprintf(reason, len, "EKF starting GPS checks");
        fail = true;
    }
    // Each run stamps just one of the two times. A single failure therefore restarts the 10 s
    // wait, and a single clean run restarts the 5 s countdown to losing the good state.
    if (fail) {
        lastGpsVelFail_ms = now;
    } else {
        lastGpsVelPass_ms = now;
    }
    if (!gpsGoodToAlign && now - lastGpsVelFail_ms > GPS_GOOD_AFTER_MS) {
        gpsGoodToAlign = true;
    } else if (gpsGoodToAlign && now - lastGpsVelPass_ms > GPS_BAD_AFTER_MS) {
        gpsGoodToAlign = false;
    }
    return gpsGoodToAlign;
}

// Judges the GPS during operation by three signs with hysteresis: reported speed accuracy, the
// filter's own test ratios, and vertical accuracy. detectFlight() uses the speed part for the yaw
// estimator's bank, and updateFilterStatus() reports glitching from gpsAccuracyGood.
void NavEKF3_core::calcGpsGoodForFlight()
{
    const uint32_t now = imuSampleTime_ms;
    const log_RGPI &info = dal.gps().info(selected_gps);
    const log_RGPJ &fix = dal.gps().fix(selected_gps);

    // speed accuracy: a low pass, then a decaying peak hold, with hysteresis
    const float dt_s = lastGpsCheckTime_ms == 0 ? 0.0f : 0.001f * float(now - lastGpsCheckTime_ms);
    lastGpsCheckTime_ms = now;
    const float sAcc =
        (info.flags & HK_DAL_GPS::FLAG_SPEED_ACCURACY) != 0 ? fix.speed_accuracy : 0.0f;
    sAccFilterState1 = HK_CONSTRAIN_FLOAT(0.2f * sAcc + 0.8f * sAccFilterState1, 0.0f, 10.0f);
    const float decay = 1.0f - HK_CONSTRAIN_FLOAT(dt_s / 10.0f, 0.0f, 1.0f);
    // The peak follows a rise at once but fades slowly: a 0.2 s step multiplies it by 0.98. Short
    // bursts of poor accuracy thus hold the flag down for a while.
    sAccFilterState2 = std::max(sAccFilterState1, decay * sAccFilterState2);
    // Between 1.0 and 1.5 the flag keeps its former value.
    if (sAccFilterState2 > 1.5f) {
        gpsSpdAccPass = false;
    } else if (sAccFilterState2 < 1.0f) {
        gpsSpdAccPass = true;
    }

    // the filter's own view of the GPS
    if (velTestRatio < 1.0f && posTestRatio < 1.0f) {
        lastInnovPassTime_ms = now;
    }
    // The two limits overlap on purpose: a ratio of 0.8 stamps both times, so the result stays as
    // it was. Turning true takes more than 10 s with both ratios at or below 0.7; turning false
    // takes over 1 s without a pass.
    if (velTestRatio > 0.7f || posTestRatio > 0.7f) {
        lastInnovFailTime_ms = now;
    }
    if (now - lastInnovPassTime_ms > 1000U) {
        ekfInnovationsPass = false;
    } else if (now - lastInnovFailTime_ms > 10000U) {
        ekfInnovationsPass = true;
    }

    // vertical accuracy against its limit
    const float vaccMax = frontend->_gpsVAccThreshold.get();
    const bool haveVacc = (info.flags & HK_DAL_GPS::FLAG_VERTICAL_ACCURACY) != 0;
    // A limit of zero or less switches the check off. With a positive limit, a receiver that
    // reports no vertical accuracy counts as failing.
    if (vaccMax <= 0.0f || (haveVacc && fix.vertical_accuracy < vaccMax)) {
        vertAccPassTime_ms = now;
    } else {
        vertAccFailTime_ms = now;
    }
    // Starts from the last combined result, so it can only change through the timers below: more
    // than 3 s without a failure to pass, more than 1 s without a pass to fail.
    bool vertAccPass = gpsVertAccPass;
    if (now - vertAccFailTime_ms > 3000U) {
        vertAccPass = true;
    } else if (now - vertAccPassTime_ms > 1000U) {
        vertAccPass = false;
    }
    gpsAccuracyGood = gpsSpdAccPass && ekfInnovationsPass;
    gpsVertAccPass = gpsAccuracyGood && vertAccPass;
}

// ----------------------------------------------------------------- origin

bool NavEKF3_core::setOrigin(const Location &loc)
{
    // The origin is set once per core, because local positions are measured from it and moving it
    // would shift them all.
    if (validOrigin) {
        return false;
    }
    EKF_origin = loc;
    // Altitude is in centimetres: 12345 becomes 123.45 m, kept in double precision.
    ekfGpsRefHgt = 0.01 * double(loc.alt);
    calcEarthRateNED(earthRateNED, loc.lat);
    validOrigin = true;
    HK_HAL::StatusTextSink::send(SEVERITY_INFO, "EKF3 IMU%u origin set", unsigned(imu_index));
    // The first core to get an origin shares it through the frontend; later cores do not overwrite
    // it.
    if (!frontend->common_origin_valid) {
        frontend->common_origin_valid = true;
        frontend->common_EKF_origin = EKF_origin;
    }
    return true;
}

bool NavEKF3_core::setOriginLLH(const Location &loc)
{
    // Refused while GPS is giving the absolute position. Otherwise setOrigin() decides, and it
    // still turns down a second origin.
    if (PV_AidingMode == AidingMode::AID_ABSOLUTE &&
        frontend->sources().getPosXYSource() == HK_NavEKF_Source::SourceXY::GPS) {
        return false;
    }
    return setOrigin(loc);
}
