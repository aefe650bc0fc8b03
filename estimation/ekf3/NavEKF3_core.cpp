// NavEKF3_core: set-up, bootstrap, the cycle, the strapdown prediction and
// the origin move.
#include "estimation/ekf3/NavEKF3_core.hpp"

#include "core/math/HK_Math.hpp"
#include "estimation/dal/HK_DAL.hpp"
#include "estimation/ekf3/EKFGSF_yaw.hpp"
#include "estimation/ekf3/NavEKF3.hpp"
#include "hal/HK_HAL.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

// Brings one estimator core up and runs its cycle: setup_core sizes and allocates the histories
// once, InitialiseFilterBootstrap clears the state and levels it from gravity, and UpdateFilter
// then predicts and fuses. Prediction works on the delayed IMU record, so the buffer lengths come
// from the longest sensor delay. The steps share stateStruct, the stored histories and prevTnb,
// the NED-to-body matrix left by the previous step. UpdateFilter does nothing until the bootstrap
// has set statesInitialised_, and forcedResetCheck clears that flag to start the same bootstrap
// again.
static_assert(sizeof(NavEKF3_core::imu_elements) == 40, "IMU record size");
// Pinning the sizes makes the build fail as soon as a changed field or changed padding alters a
// record.
static_assert(sizeof(NavEKF3_core::output_elements) == 40, "output record size");
static_assert(sizeof(NavEKF3_core::gps_elements) == 32, "GPS record size");
static_assert(sizeof(NavEKF3_core::mag_elements) == 16, "compass record size");
static_assert(sizeof(NavEKF3_core::baro_elements) == 8, "baro record size");
static_assert(sizeof(NavEKF3_core::tas_elements) == 16, "airspeed record size");
static_assert(sizeof(NavEKF3_core::range_elements) == 12, "range record size");
static_assert(sizeof(NavEKF3_core::of_elements) == 48, "flow record size");
static_assert(sizeof(NavEKF3_core::vel_odm_elements) == 44, "body odometry record size");
static_assert(sizeof(NavEKF3_core::wheel_odm_elements) == 28, "wheel odometry record size");
static_assert(sizeof(NavEKF3_core::yaw_elements) == 16, "yaw record size");

namespace {

// A lower number is a more severe message, so send_gps_config_wait climbs from 6 through 4 to 3.
constexpr uint8_t SEVERITY_CRITICAL = 2;
constexpr uint8_t SEVERITY_ERROR = 3;
constexpr uint8_t SEVERITY_WARNING = 4;
constexpr uint8_t SEVERITY_INFO = 6;
// Free memory a yaw estimator needs, bytes.
constexpr uint32_t GSF_MEMORY_BYTES = 1880;
// GPS lag, visual odometry delay cap, ms.
constexpr uint16_t MAX_SENSOR_DELAY_MS = 250;
// Minimum gap between two waiting messages, shared by the cores through the frontend's timestamp.
constexpr uint32_t GPS_CONFIG_TEXT_INTERVAL_MS = 10000;
constexpr uint32_t BOOTSTRAP_DELAY_MS = 1000;
// The status must stay zero for longer than this, while disarmed, before forcedResetCheck restarts
// the core.
constexpr uint32_t FORCED_RESET_MS = 5000;
// Horizontal acceleration allowed without aiding, m/s/s.
constexpr float NO_AID_ACCEL_LIMIT = 5.0f;

} // namespace

// Only gives the plain arrays and newest-sample records defined contents. Buffers and lengths need
// setup_core, and the filter variables are set later by InitialiseVariables, so a constructed core
// is not yet able to run.
NavEKF3_core::NavEKF3_core(NavEKF3 *_frontend) : dal(HK::dal()), frontend(_frontend)
{
    memset(P, 0, sizeof(P));
    memset(processNoiseVariance, 0, sizeof(processNoiseVariance));
    memset(&timing, 0, sizeof(timing));
    imuDataNew = imu_elements();
    imuDataDownSampledNew = imuDataDelayed = imuDataNew;
    gpsDataNew = gps_elements();
    magDataNew = mag_elements();
    baroDataNew = baro_elements();
    HK_HAL::Util::snprintf(prearm_fail_string, sizeof(prearm_fail_string),
                           "EKF3 still initialising");
}

NavEKF3_core::~NavEKF3_core() = default;

// ---------------------------------------------------------------- set-up

void NavEKF3_core::send_gps_config_wait()
{
    // Zero in the shared timestamp means that no text has been sent, so the first call always gets
    // past the interval test. The unsigned subtraction stays right when the millisecond counter
    // wraps.
    const uint32_t now_ms = dal.millis();
    // one text for all cores
    uint32_t &last_ms = frontend->lastGpsConfigWaitText_ms;
    if (last_ms != 0 && now_ms - last_ms < GPS_CONFIG_TEXT_INTERVAL_MS) {
        return;
    }
    // A send at time 0 is stored as 1, because 0 would read as "never sent" and let the next call
    // repeat the text.
    last_ms = now_ms != 0 ? now_ms : 1;
    // louder the longer the receiver stays silent after boot
    const uint8_t severity = now_ms <= 15000U   ? SEVERITY_INFO
                             : now_ms <= 30000U ? SEVERITY_WARNING
                                                : SEVERITY_ERROR;
    HK_HAL::StatusTextSink::send(severity, "EKF3 waiting for GPS config data");
}

// Finds the longest delay a measurement can have and turns it into buffer lengths. It returns
// false, with the lengths unset by this call, while GPS is in use and its lag is not yet known.
bool NavEKF3_core::setup_sizes()
{
    const NavEKF3 &fe = *frontend;
    uint16_t delay_ms = NavEKF3::MAG_DELAY_MS;
    // With at least 12 ms the IMU length below is 12 / 12 + 1 = 2 or more. Negative delay
    // parameters count as zero before the cast, since they would otherwise wrap to huge unsigned
    // values.
    delay_ms = std::max(delay_ms, uint16_t(12));
    delay_ms = std::max(delay_ms, uint16_t(std::max(0, int(fe._rngBcnDelay_ms.get()))));
    delay_ms = std::max(delay_ms, uint16_t(std::max(0, int(fe._flowDelay_ms.get()))));
    delay_ms = std::max(delay_ms, uint16_t(std::max(0, int(fe._hgtDelay_ms.get()))));
    if (fe.sources().usingGPS()) {
        const log_RGPI &info = dal.gps().info(dal.gps().header().primary_sensor);
        if ((info.flags & HK_DAL_GPS::FLAG_LAG) == 0) {
            send_gps_config_wait();
            return false;
        }
        const float lag_ms = info.lag_sec * 1000.0f;
        // The upper limit is tested in float before the conversion, as a value outside the
        // uint16_t range has no defined result. A lag of 0.125 s gives 125 ms, 0.4 s gives 250 ms,
        // and a negative lag gives 0.
        const uint16_t gps_delay_ms = lag_ms >= float(MAX_SENSOR_DELAY_MS)
                                          ? MAX_SENSOR_DELAY_MS
                                          : uint16_t(std::max(0.0f, lag_ms));
        delay_ms = std::max(delay_ms, gps_delay_ms);
    }
    // this board has no airspeed sensor or visual odometry reaching the
    // filter: their delays do not count
    imu_buffer_length = uint8_t(delay_ms / 12U + 1U);
    // Half the delay is added as margin, rounded up: 220 ms gives 330 ms and 101 ms gives 152 ms.
    // The IMU length uses the bare delay, so 220 ms needs 220 / 12 + 1 = 19 entries.
    const uint16_t span_ms = uint16_t(delay_ms + (delay_ms + 1U) / 2U);
    // One slot for each shortest sensor interval in the span, plus one. The cap keeps an
    // observation buffer from being longer than the IMU history it is matched against.
    obs_buffer_length = uint8_t(std::min(uint16_t(span_ms / NavEKF3::SENSOR_INTERVAL_MIN_MS + 1U),
                                         uint16_t(imu_buffer_length)));
    flow_buffer_length = uint8_t(std::min(uint16_t(span_ms / NavEKF3::FLOW_INTERVAL_MIN_MS + 1U),
                                          uint16_t(imu_buffer_length)));
    return true;
}

// Needs the lengths from setup_sizes. GPS, compass and baro buffers are unconditional, the others
// depend on the configured sources or a present rangefinder. The first failure ends the set-up,
// and buffers obtained before it are not released here.
bool NavEKF3_core::setup_buffers()
{
    const HK_NavEKF_Source &src = frontend->sources();
    if (!storedGPS.init(obs_buffer_length) || !storedMag.init(obs_buffer_length) ||
        !storedBaro.init(obs_buffer_length)) {
        return false;
    }
    if (src.ext_nav_enabled() && !storedBodyOdm.init(obs_buffer_length)) {
        return false;
    }
    // Wheel odometry gets the full IMU length, unlike the other optional measurements.
    if (src.wheel_encoder_enabled() && !storedWheelOdm.init(imu_buffer_length)) {
        return false;
    }
    if (src.gps_yaw_enabled() && !storedYawAng.init(obs_buffer_length)) {
        return false;
    }
    if (flow_enabled() && !storedOF.init(flow_buffer_length)) {
        return false;
    }
    if (dal.rangefinder() != nullptr && !storedRange.init(obs_buffer_length)) {
        return false;
    }
    // IMU and output histories have the same length, so both cover the same number of filter
    // steps.
    return storedIMU.init(imu_buffer_length) && storedOutput.init(imu_buffer_length);
}

bool NavEKF3_core::setup_yaw_estimator()
{
    // The run mask has one bit per core: core 1 is tested with 1 << 1 = 2. A core that is not
    // selected, or already has its estimator, counts as success, so a repeated set-up does not
    // allocate twice.
    if (yawEstimator != nullptr || (frontend->_gsfRunMask.get() & (1 << core_index)) == 0) {
        return true;
    }
    if (dal.rfrn().available_memory < GSF_MEMORY_BYTES) {
        HK_HAL::StatusTextSink::send(SEVERITY_CRITICAL, "EKF3 IMU%u GSF: not enough memory",
                                     unsigned(imu_index));
        return false;
    }
    // in the board's ordinary heap, zero-filled, kept for good like the
    // buffers
    void *mem = dal.malloc_type(sizeof(EKFGSF_yaw), HK_HAL::Util::MEM_DMA_SAFE);
    if (mem == nullptr) {
        HK_HAL::StatusTextSink::send(SEVERITY_CRITICAL, "EKF3 IMU%uGSF: allocation failed",
                                     unsigned(imu_index));
        return false;
    }
    // Constructs the estimator in the block just obtained. Only the pointer is kept, and it is
    // what stops a second allocation above.
    yawEstimator = new (mem) EKFGSF_yaw();
    return true;
}

bool NavEKF3_core::setup_core(uint8_t _imu_index, uint8_t _core_index)
{
    imu_index = gyro_index_active = accel_index_active = _imu_index;
    core_index = _core_index;
    const uint16_t rate_hz = dal.ins().header().loop_rate_hz;
    // Guards the division below; a zero loop rate makes set-up fail before anything is allocated.
    if (rate_hz == 0) {
        return false;
    }
    // The filter cannot step faster than the main loop, so the longer of the loop period and the
    // target step is taken.
    dtEkfAvg_ = std::max(1.0f / float(rate_hz), NavEKF3::TARGET_STEP_S);
    // The order matters: the buffers use the lengths computed first, and a failure skips the
    // remaining stages.
    return setup_sizes() && setup_buffers() && setup_yaw_estimator();
}

// ---------------------------------------------------------- initialisation

void NavEKF3_core::InitialiseVariables()
{
    // Returns the filter to its starting condition, both at first bootstrap and after a forced
    // reset. Allocated buffers are emptied, not freed, and stateStruct is left for the caller to
    // fill.
    imuSampleTime_ms = uint32_t(dal.micros64() / 1000U);
    const float loop_dt = dal.ins().header().loop_delta_t;
    lastOriginMoveTime_ms = lastOneHzTime_ms = imuSampleTime_ms;
    // set only by a non-zero status word: a forced reset needs one first
    lastFilterOkTime_ms = 0;
    ekfStartTime_ms = imuSampleTime_ms;
    // Receive times start at now and not at zero, so elapsed-time tests count from this
    // initialisation.
    lastTimeGpsReceived_ms = lastBaroReceived_ms = lastFlowMeasTime_ms = imuSampleTime_ms;
    lastMagRead_ms = lastGpsYawTime_ms = yawMeasTime_ms = bodyOdmMeasTime_ms = imuSampleTime_ms;
    lastTimingLogTime_ms = lastXKVLogTime_ms = lastMoveCheckLogTime_ms = imuSampleTime_ms;
    lastYawReset_ms = lastPosReset_ms = lastPosResetD_ms = 0;
    lastMagUpdate_us = 0;
    // Falls back to 2.5 ms when no valid loop time is reported, which keeps the average above
    // zero.
    dtIMUavg = loop_dt > 0.0f ? loop_dt : 0.0025f;
    // correctDeltaAngle and correctDeltaVelocity divide by this value, so it must not be zero.
    dtEkfAvg_ = NavEKF3::TARGET_STEP_S;
    dt = 0.0f;
    // Rounded to whole milliseconds with a floor of 12: a 20 ms loop gives 20, while a 2.5 ms loop
    // is raised to 12.
    localFilterTimeStep_ms = uint8_t(std::max(uint32_t(lroundf(loop_dt * 1000.0f)), uint32_t(12)));
    velTimeout = posTimeout = hgtTimeout = tasTimeout = dragTimeout = true;
    magTimeout = false;
    badIMUdata = false;
    onGround = prevOnGround = true;
    inFlight = false;
    inhibitWindStates = inhibitMagStates = lastInhibitMagStates = true;
    needMagBodyVarReset = needEarthBodyVarReset = false;
    inhibitDelAngBiasStates = inhibitDelVelBiasStates = false;
    for (uint8_t i = 0; i < 3; i++) {
        dvelBiasAxisInhibit[i] = false;
        dvelBiasAxisVarPrev[i] = 0.0f;
    }
    vertVelVarClipCounter = 0;
    // 23 is the last state index, so the covariance limit starts out covering all 24 states.
    stateIndexLim = 23;
    PV_AidingMode = PV_AidingModePrev = AidingMode::AID_NONE;
    activeHgtSource = HK_NavEKF_Source::SourceZ::BARO;
    tiltErrorVariance = 39.47842f;
    tiltAlignComplete_ = yawAlignComplete_ = false;
    rngOnGnd = 0.05f;
    validOrigin = false;
    gpsGoodToAlign = false;
    gndOffsetValid = false;
    inhibitGndState = true;
    terrainState = 0.0f;
    ofDataDelayed = of_elements();
    ofDataToFuse = false;
    terrainPosNE.zero();
    timeAtLastAuxEKF_ms = imuSampleTime_ms;
    gndHgtValidTime_ms = 0;
    varInnovRng = 0.0f;
    auxFlowTestRatio[0] = auxFlowTestRatio[1] = 0.0f;
    varInnovOptFlow.zero();
    R_LOS = 0.0f;
    flowFusionAnnounced = flowFusionSkipped = false;
    flowFaultX = flowFaultY = false;
    flowCalSample = {};
    ekfGpsRefHgt = ekfOriginHgt = 0.0;
    ekfOriginHgtVar = 0.0f;
    lastOriginHgtTime_ms = 0;
    // A placeholder until the bootstrap derives the matrix from the levelled attitude.
    prevTnb = Matrix3<float>::identity();
    earthRateNED.zero();
    velDotNED.zero();
    velDotNEDfilt.zero();
    accNavMag = accNavMagHoriz = hgtRate = 0.0f;
    framesSincePredict = 0;
    runUpdates = false;
    imuQuatDownSampleNew = QuaternionT<float>();
    imuDataNew = imu_elements();
    imuDataDownSampledNew = imuDataDelayed = imuDataNew;
    delAngCorrected.zero();
    delVelCorrected.zero();
    for (uint8_t i = 0; i < 2; i++) {
        inactiveBias_gyro[i].zero();
        inactiveBias_accel[i].zero();
    }
    memset(&timing, 0, sizeof(timing));
    velTestRatio = posTestRatio = hgtTestRatio = tasTestRatio = yawTestRatio = 0.0f;
    auxRngTestRatio = 0.0f;
    magTestRatio.zero();
    flowTestRatio[0] = flowTestRatio[1] = 0.0f;
    memset(innovVelPos, 0, sizeof(innovVelPos));
    memset(varInnovVelPos, 0, sizeof(varInnovVelPos));
    innovMag.zero();
    innovVtas = varInnovVtas = innovYaw = innovRng = auxFlowObsInnov = 0.0f;
    innovOptFlow.zero();
    hgtInnovFiltState = 0.0f;
    innovBodyVel.zero();
    varInnovBodyVel.zero();
    faultStatus = {};
    posResetNE.zero();
    posResetD = yawResetAngle = 0.0f;
    filterStatus = 0;
    gpsCheckStatus = 0;
    // output predictor
    delAngCorrection.zero();
    velErrintegral.zero();
    posErrintegral.zero();
    badIMUdata_vel_integ = 0.0f;
    velOffsetNED.zero();
    posOffsetNED.zero();
    outputTrackError.zero();
    accelPosOffset.zero();
    // intake
    gpsSpdAccuracy = gpsPosAccuracy = gpsHgtAccuracy = 0.0f;
    gpsNoiseScaler = 2.0f;
    useGpsVertVel = false;
    gpsDataToFuse = false;
    usingDefaultAirspeed = true;
    tasDataToFuse = false;
    flowGyroBias.zero();
    delAngBodyOF.zero();
    delTimeOF = 0.0f;
    have_table_earth_field = false;
    gyro_prev.zero();
    accel_prev.zero();
    gyro_diff = accel_diff = 0.0f;
    onGroundNotMoving = false;
    // Old samples must go, since they belong to the state before the reset. UpdateFilter then
    // waits for storedIMU to fill again before it predicts.
    storedGPS.reset();
    storedBaro.reset();
    storedTAS.reset();
    storedRange.reset();
    storedOF.reset();
    storedBodyOdm.reset();
    storedWheelOdm.reset();
    storedYawAng.reset();
    storedIMU.reset();
    storedOutput.reset();
    HK_HAL::Util::snprintf(prearm_fail_string, sizeof(prearm_fail_string),
                           "EKF3 still initialising");
    InitialiseVariablesMag();
    initialiseAidingVariables();
    InitialiseVariablesHeading();
}

void NavEKF3_core::InitialiseVariablesMag()
{
    lastMagOffsetsValid = false;
    consistentMagData = false;
    allMagSensorsFailed = false;
    magTimeout = false;
    magLearnTime_ms = 0;
    magStateResetRequest = false;
    magFieldLearned = false;
    // Selection starts over from the first usable compass, whichever one was in use before.
    magSelectIndex = dal.compass().header().first_usable;
    magDataNew = mag_elements();
    storedMag.reset();
}

// Called repeatedly until it returns true. Early calls only read sensors and wait, one call
// initialises the states and still returns false, and later calls return true once the IMU history
// has filled.
bool NavEKF3_core::InitialiseFilterBootstrap()
{
    update_sensor_selection();
    readIMUData();
    readMagData();
    readGpsData();
    readGpsYawData();
    readBaroData();
    if (statesInitialised_) {
        return storedIMU.is_filled();
    }
    const uint32_t now_ms = imuSampleTime_ms;
    // The first call only records its time. If that is 5000 ms, a call at 5999 ms still returns
    // false and one at 6000 ms goes on. The stored time survives a forced reset.
    if (!bootstrapTimeStored) {
        bootstrapFirstCall_ms = now_ms;
        bootstrapTimeStored = true;
        return false;
    }
    if (now_ms - bootstrapFirstCall_ms < BOOTSTRAP_DELAY_MS) {
        return false;
    }
    InitialiseVariables();
    // tilt from gravity: the accelerometer reads the reaction to it
    Vector3<float> accel = dal.ins().get_accel(accel_index_active);
    // At rest and level the reading is about (0, 0, -g), giving zero roll and pitch. A unit
    // reading of (0.5, 0, -0.866) gives a pitch of 30 degrees. With almost no reading, the
    // direction is meaningless and both angles stay zero.
    float pitch = 0.0f, roll = 0.0f;
    if (accel.length() > 0.001f) {
        accel = accel / accel.length();
        // Rounding in the normalisation can push the component just past 1, where asinf returns
        // NaN; the limit prevents that.
        pitch = asinf(HK_CONSTRAIN_FLOAT(accel.x, -1.0f, 1.0f));
        roll = atan2f(-accel.y, -accel.z);
    }
    // Gravity says nothing about heading, so yaw starts at zero with yawAlignComplete_ still
    // false.
    stateStruct.quat.from_euler(roll, pitch, 0.0f);
    stateStruct.velocity.zero();
    stateStruct.position.zero();
    stateStruct.gyro_bias.zero();
    stateStruct.accel_bias.zero();
    stateStruct.earth_magfield.zero();
    stateStruct.body_magfield.zero();
    stateStruct.wind_vel.zero();
    // The quaternion turns body to NED, so its inverse gives the NED-to-body matrix. The first
    // strapdown step uses it as the previous attitude, so it must agree with the quaternion set
    // above.
    stateStruct.quat.inverse().rotation_matrix(prevTnb);
    ResetVelocity();
    ResetPosition();
    ResetHeight();
    // Replaces the barometer default from InitialiseVariables with the configured height source.
    activeHgtSource = frontend->sources().getPosZSource();
    yaw_source_last = frontend->sources().getYawSource();
    calcEarthRateNED(earthRateNED, dal.get_home().lat);
    CovarianceInit();
    StoreOutputReset();
    // Set last, because this flag lets UpdateFilter work on the states prepared above.
    statesInitialised_ = true;
    HK_HAL::StatusTextSink::send(SEVERITY_INFO, "EKF3 IMU%u initialised", unsigned(imu_index));
    return false;
}

// ------------------------------------------------------------------ cycle

void NavEKF3_core::UpdateFilter(bool predict)
{
    startPredictEnabled = predict;
    if (!statesInitialised_) {
        return;
    }
    fill_scratch_variables();
    update_sensor_selection();
    controlFilterModes();
    readIMUData();
    // A history zeroed by an initialisation holds no samples yet: wait
    // until it has filled before predicting from it.
    if (runUpdates && storedIMU.is_filled()) {
        // The states are predicted before the covariance, and both before the fusions, which
        // correct the prediction at the delayed time.
        UpdateStrapdownEquationsNED();
        CovariancePrediction(nullptr);
        runYawEstimatorPrediction();
        SelectMagFusion();
        SelectVelPosFusion();
        runYawEstimatorCorrection();
        SelectFlowFusion();
        SelectBodyOdomFusion();
        SelectTasFusion();
        SelectBetaDragFusion();
        updateFilterStatus();
        // Slow housekeeping runs after the fusions of a step, so the origin moves by the corrected
        // position.
        if (imuSampleTime_ms - lastOneHzTime_ms >= 1000U) {
            lastOneHzTime_ms = imuSampleTime_ms;
            moveEKFOrigin();
            checkUpdateEarthField();
        }
    }
    // Outputs are computed on every call for an initialised core, also when no prediction or
    // fusion ran.
    calcOutputStates();
    forcedResetCheck();
}

// Restarts a core whose status has dropped to zero for more than 5 seconds. It never acts while
// armed, nor before the status has been non-zero at least once since initialisation.
void NavEKF3_core::forcedResetCheck()
{
    if (filterStatus != 0) {
        lastFilterOkTime_ms = dal.millis();
        return;
    }
    if (lastFilterOkTime_ms == 0 || dal.millis() - lastFilterOkTime_ms <= FORCED_RESET_MS ||
        dal.armed()) {
        return;
    }
    HK_HAL::StatusTextSink::send(SEVERITY_WARNING, "EKF3 IMU%u forced reset", unsigned(imu_index));
    lastFilterOkTime_ms = 0;
    // Must be cleared first: with the flag still set, the bootstrap would return early without
    // initialising anything.
    statesInitialised_ = false;
    // re-initialises at once (the bootstrap delay has passed long ago)
    (void)InitialiseFilterBootstrap();
}

// -------------------------------------------------------------- strapdown

void NavEKF3_core::UpdateStrapdownEquationsNED()
{
    // attitude, less the earth's rotation over the step
    const Vector3<float> rot = delAngCorrected - prevTnb * earthRateNED * imuDataDelayed.delAngDT;
    stateStruct.quat.rotate(rot);
    // Repeated rotations let rounding change the quaternion's length, and the matrix built from it
    // is a pure rotation only at unit length.
    stateStruct.quat.normalize();

    // The transpose turns body to NED with the attitude from before this step, so prevTnb may be
    // refreshed only afterwards. At rest and level the sensed z is about -g dt, and adding g dt
    // brings it to about zero.
    Vector3<float> delVelNav = prevTnb.mul_transpose(delVelCorrected);
    delVelNav.z += GRAVITY_MSS * imuDataDelayed.delVelDT;

    stateStruct.quat.inverse().rotation_matrix(prevTnb);

    // Taken before the limit below, so it holds the unlimited acceleration. delVelDT must not be
    // zero.
    velDotNED = delVelNav / imuDataDelayed.delVelDT;
    // A low-pass filter taking 5 percent of the new value: a step from 0 to 1 m/s/s reads 0.05
    // after one update and 0.0975 after two.
    velDotNEDfilt = velDotNED * 0.05f + velDotNEDfilt * 0.95f;
    accNavMag = velDotNEDfilt.length();
    accNavMagHoriz = sqrtf(sq(velDotNEDfilt.x) + sq(velDotNEDfilt.y));

    // without aiding nothing holds the horizontal velocity: limit it
    if (PV_AidingMode == AidingMode::AID_NONE && accNavMagHoriz > NO_AID_ACCEL_LIMIT) {
        // A filtered 10 m/s/s gives a gain of 0.5. Scaling north and east alike keeps the
        // direction, and the vertical part is left alone.
        const float gain = NO_AID_ACCEL_LIMIT / accNavMagHoriz;
        delVelNav.x *= gain;
        delVelNav.y *= gain;
    }

    // The old velocity is kept so that position advances by the mean of both: from 1 to 3 m/s over
    // 0.01 s adds 0.02 m.
    const Vector3<float> lastVelocity = stateStruct.velocity;
    stateStruct.velocity += delVelNav;
    stateStruct.position +=
        (stateStruct.velocity + lastVelocity) * (imuDataDelayed.delVelDT * 0.5f);

    // Angle and time are summed over the same steps, so their quotient is the mean body rate over
    // the interval.
    delAngBodyOF += delAngCorrected;
    delTimeOF += imuDataDelayed.delAngDT;

    // Limits apply last, once attitude, velocity and position have all moved.
    ConstrainStates();
}

void NavEKF3_core::calcEarthRateNED(Vector3<float> &omega, int32_t latitude_1e7)
{
    // Latitude comes in units of 1e-7 degrees: 450000000 is 45 degrees, giving north and down
    // parts of +0.707 and -0.707 times the earth rate. Down is negative in the northern
    // hemisphere, and east is always zero.
    const float lat_rad = float(latitude_1e7) * 1.0e-7f * HK_PI / 180.0f;
    omega.x = EARTH_RATE_RAD_S * cosf(lat_rad);
    omega.y = 0.0f;
    omega.z = -EARTH_RATE_RAD_S * sinf(lat_rad);
}

// With the nose 80 degrees up and no roll, the X component is about 0.98 in size and the Y
// component 0, so 312 is chosen. A tie, as when exactly level, also gives 312.
NavEKF3_core::rotationOrder NavEKF3_core::bestRotationOrder(const Matrix3<float> &Tnb)
{
    // The order whose middle rotation is furthest from +-90 deg: the
    // X (resp. Y) body axis's down component decides the 321 (312) pitch.
    return fabsf(Tnb.a.z) < fabsf(Tnb.b.z) ? rotationOrder::TAIT_BRYAN_321
                                           : rotationOrder::TAIT_BRYAN_312;
}

void NavEKF3_core::correctDeltaAngle(Vector3<float> &delAng, float delAngDT, uint8_t gyro_index)
{
    // The bias is held per average filter step, so it is scaled to the sample's own interval: half
    // a step removes half the bias. Two biases are stored, and the modulo maps index 2 back to
    // entry 0.
    delAng -= inactiveBias_gyro[gyro_index % 2] * (delAngDT / dtEkfAvg_);
}

void NavEKF3_core::correctDeltaVelocity(Vector3<float> &delVel, float delVelDT, uint8_t accel_index)
{
    delVel -= inactiveBias_accel[accel_index % 2] * (delVelDT / dtEkfAvg_);
}

// ------------------------------------------------------------ origin move

void NavEKF3_core::moveEKFOrigin()
{
    // All three conditions must hold, otherwise the origin and every position stay as they are.
    if (!frontend->common_origin_valid || (filterStatus & (1U << 13)) == 0 || !validOrigin) {
        return;
    }
    lastOriginMoveTime_ms = imuSampleTime_ms;
    const Location loc = EKF_origin;
    EKF_origin.offset(stateStruct.position.x, stateStruct.position.y);
    // The shift is measured between the old and new stored origins instead of reusing the
    // position, so it reflects the origin as actually stored.
    const Vector2<float> diffNE = EKF_origin.get_distance_NE(loc);
    stateStruct.position.x += diffNE.x;
    stateStruct.position.y += diffNE.y;
    // Outputs and their whole history take the same shift as the state. If one were missed, the
    // difference between filter and output positions would jump by the distance moved and be taken
    // for a tracking error.
    outputDataNew.position.x += diffNE.x;
    outputDataNew.position.y += diffNE.y;
    outputDataDelayed.position.x += diffNE.x;
    outputDataDelayed.position.y += diffNE.y;
    for (uint8_t i = 0; i < storedOutput.get_size(); i++) {
        storedOutput[i].position.x += diffNE.x;
        storedOutput[i].position.y += diffNE.y;
    }
}
