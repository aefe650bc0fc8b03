#pragma once
// NavEKF3_core: one 24-state extended Kalman filter bound to one IMU (a
// lane). The front end NavEKF3 makes one per selected IMU in one block of
// fast memory, runs each once per AHRS update and publishes the primary's
// outputs.
//
// The filter runs on a delayed horizon: its states describe the vehicle
// at the time of the oldest record of its IMU history, so that late sensor
// samples (GPS, compass, barometer) are fused at the time they were taken.
// readIMUData down-samples the IMU to filter steps of about 12 ms; each
// step runs the strapdown prediction of the states and the covariance
// prediction, then the fusion steps; the output predictor carries the
// states forward to the present on every IMU sample and is pulled towards
// the filter by a complementary filter.
//
// State vector (24 floats): 0-3 quaternion body to NED (scalar first), 4-6
// velocity NED m/s, 7-9 position NED m from the filter origin, 10-12 gyro
// bias as delta angle per step (rad), 13-15 accel bias as delta velocity
// per step (m/s), 16-18 earth field NED and 19-21 body field XYZ (gauss),
// 22-23 wind NE m/s.
//
// A core predicts and fuses only once its IMU history has filled since its
// last initialisation (at start and after a forced reset alike): before
// that the history holds zeroed records, and predicting from them would
// integrate gravity alone. The outputs hold their initial values meanwhile.
//
// Inputs: the data access layer HK::dal() (frame snapshots), the front
// end's parameters and common origin. Outputs: the getters below, the log
// records (Log_Write) and the status texts.
//
// Context: main thread only, inside the AHRS update.

#include "core/common/Location.hpp"
#include "core/math/Matrix3.hpp"
#include "core/math/QuaternionT.hpp"
#include "core/math/Vector2.hpp"
#include "core/math/Vector3.hpp"
#include "estimation/HK_NavEKF_Source.hpp"
#include "estimation/ekf3/EKF_ImuBuffer.hpp"
#include "estimation/ekf3/EKF_RingBuffer.hpp"
#include "estimation/ekf3/NavEKF_core_common.hpp"

#include <cstdint>

class NavEKF3;
class HK_DAL;
class EKFGSF_yaw;

class NavEKF3_core : public NavEKF_core_common {
public:
    friend class NavEKF3_core_test;   // unit tests
    friend struct NavEKF3_core_bench; // the instruction-count table
    friend class NavEKF3_update_test; // the covariance update tests

    enum class rotationOrder : uint8_t { TAIT_BRYAN_321 = 0, TAIT_BRYAN_312 = 1 };
    enum class AidingMode : uint8_t { AID_ABSOLUTE = 0, AID_NONE = 1, AID_RELATIVE = 2 };

    // ---- records (sizes are part of the buffers' RAM budget)
    struct imu_elements {
        Vector3<float> delAng; // rad
        Vector3<float> delVel; // m/s
        float delAngDT;        // s
        float delVelDT;        // s
        uint32_t time_ms;
        uint8_t gyro_index;
        uint8_t accel_index;
    };
    struct output_elements {
        QuaternionT<float> quat; // body to NED
        Vector3<float> velocity; // NED, m/s
        Vector3<float> position; // NED, m
    };
    struct gps_elements {
        uint32_t time_ms;
        int32_t lat, lng;   // 1e-7 deg
        float hgt;          // above the origin datum, m, up
        Vector3<float> vel; // NED, m/s
        uint8_t sensor_idx;
        bool corrected;
        bool have_vz;
    };
    struct mag_elements {
        uint32_t time_ms;
        Vector3<float> mag; // body, gauss
    };
    struct baro_elements {
        uint32_t time_ms;
        float hgt; // m
    };
    struct tas_elements {
        uint32_t time_ms;
        float tas;         // m/s
        float tasVariance; // (m/s)^2
        bool allowFusion;
    };
    struct range_elements {
        uint32_t time_ms;
        float rng; // m
        uint8_t sensor_idx;
    };
    struct of_elements {
        uint32_t time_ms;
        Vector2<float> flowRadXY;
        Vector2<float> flowRadXYcomp;
        Vector3<float> bodyRadXYZ;
        Vector3<float> body_offset;
        float heightOverride;
    };
    struct vel_odm_elements {
        uint32_t time_ms;
        Vector3<float> vel;
        float velErr;
        Vector3<float> body_offset;
        Vector3<float> angRate;
    };
    struct wheel_odm_elements {
        uint32_t time_ms;
        float delAng;
        float radius;
        Vector3<float> hub_offset;
        float delTime;
    };
    struct yaw_elements {
        uint32_t time_ms;
        float yawAng;
        float yawAngErr;
        uint8_t order;
    };

    // Built in place by the front end; buffers sized at setup_core.
    explicit NavEKF3_core(NavEKF3 *frontend);
    ~NavEKF3_core();
    NavEKF3_core(const NavEKF3_core &) = delete;
    NavEKF3_core &operator=(const NavEKF3_core &) = delete;

    // One-time set-up: buffer lengths from the sensor delays, then the
    // buffers. False means try again (GPS lag unknown, no memory).
    bool setup_core(uint8_t imu_index, uint8_t core_index);

    // Aligns tilt from gravity and starts the filter, 1 s after the first
    // call. True once initialised with a filled IMU history.
    bool InitialiseFilterBootstrap();

    // One cycle: predict (when permitted and a step is due), fuse, output.
    void UpdateFilter(bool predict);

    // The log records of this core at frame time time_us.
    void Log_Write(uint64_t time_us);

    // ---- outputs
    void getQuaternion(QuaternionT<float> &quat) const { quat = outputDataNew.quat; }
    void getEulerAngles(Vector3<float> &eulers) const;
    void getRotationBodyToNED(Matrix3<float> &mat) const;
    void getVelNED(Vector3<float> &vel) const;
    float getPosDownDerivative() const;
    bool getPosNE(Vector2<float> &posNE) const;
    bool getPosD(float &posD) const;
    bool getOriginLLH(Location &loc) const;
    bool getLLH(Location &loc) const;
    bool getHAGL(float &HAGL) const;
    bool getWind(Vector3<float> &wind) const;
    bool getAirSpdVec(Vector3<float> &vel) const;
    bool getAirSpdHealthData(float &innovation, float &innovationVariance, uint32_t &age_ms) const;
    uint8_t getActiveAirspeed() const { return selected_airspeed; }
    void getGyroBias(Vector3<float> &gyroBias) const;
    void getAccelBias(Vector3<float> &accelBias) const;
    void getMagNED(Vector3<float> &magNED) const;
    void getMagXYZ(Vector3<float> &magXYZ) const;
    bool getVariances(float &velVar, float &posVar, float &hgtVar, Vector3<float> &magVar,
                      float &tasVar, Vector2<float> &offset) const;
    // The terrain figure of the ground station's status report: the square
    // root of the terrain estimator's range test ratio while the terrain
    // matters to navigation (EK3_RNG_USE_HGT above 0 with the rangefinder
    // as height source, or relative aiding with valid flow data), else 0.
    float getTerrainVariance() const;
    // Fault word: bit 0 quaternion NaN, 1 velocity NaN, 2-4 X/Y/Z
    // magnetometer, 5 airspeed, 6 sideslip ill-conditioned, 7 states not
    // initialised, 8 heading (Euler yaw) and 9 declination update skipped
    // as ill-conditioned; each fusion bit clears on its next good update.
    // Health looks at bits 0-7 only (HEALTH_FAULT_MASK): a skipped heading
    // or declination update leaves the states as they were and the next
    // one normally passes (a stationary hour without aiding skips a few
    // headings once attitude and position variances have been clipped).
    static constexpr uint8_t FAULT_BIT_YAW = 8;
    static constexpr uint8_t FAULT_BIT_DECLINATION = 9;
    static constexpr uint16_t HEALTH_FAULT_MASK = 0x00FF;
    // The AHRS's vehicle class of ground vehicles and boats.
    static constexpr uint8_t VEHICLE_CLASS_GROUND = 1;
    uint16_t getFilterFaults() const;
    bool healthy() const;
    uint32_t getFilterStatus() const { return filterStatus; }
    uint32_t getLastPosNorthEastReset(Vector2<float> &pos) const;
    uint32_t getLastYawResetAngle(float &yawAng) const;
    const char *prearm_failure_reason() const;
    uint32_t getFramesSincePredict() const { return framesSincePredict; }
    uint8_t getIMUIndex() const { return imu_index; }
    uint8_t getActiveGyroIndex() const { return gyro_index_active; }
    bool use_compass() const;
    bool using_noncompass_for_yaw() const;
    bool tiltAlignComplete() const { return tiltAlignComplete_; }
    bool yawAlignComplete() const { return yawAlignComplete_; }
    float errorScore() const;
    const EKFGSF_yaw *get_yawEstimator() const { return yawEstimator; }
    float getTiltErrorVariance() const { return tiltErrorVariance; }
    bool statesInitialised() const { return statesInitialised_; }
    const float (*getP() const)[NUM_STATES] { return P; }

    // ---- commands from the front end
    bool setOriginLLH(const Location &loc);
    bool resetHeightDatum();
    void resetGyroBias();
    void EKFGSF_requestYawReset();

    // ---- pushed measurements
    void writeOptFlowMeas(uint8_t rawFlowQuality, const Vector2<float> &rawFlowRates,
                          const Vector2<float> &rawGyroRates, uint32_t msecFlowMeas,
                          const Vector3<float> &posOffset, float heightOverride);
    void writeBodyFrameOdom(float quality, const Vector3<float> &delPos,
                            const Vector3<float> &delAng, float delTime, uint32_t timeStamp_ms,
                            uint16_t delay_ms, const Vector3<float> &posOffset);
    void writeWheelOdom(float delAng, float delTime, uint32_t timeStamp_ms,
                        const Vector3<float> &posOffset, float radius);

    // Earth rotation in NED at latitude_1e7: (w cos lat, 0, -w sin lat).
    static void calcEarthRateNED(Vector3<float> &omega, int32_t latitude_1e7);
    static float InitialGyroBiasUncertainty() { return 2.5f; } // deg/s

    // The Euler order that stays away from gimbal lock for tilt Tnb:
    // 321 when |Tnb[0][2]| < |Tnb[1][2]|, else 312.
    static rotationOrder bestRotationOrder(const Matrix3<float> &Tnb);

    // Zero rows / columns first..last of a 24 x 24 matrix.
    static void zeroRows(Matrix24 &covMat, uint8_t first, uint8_t last);
    static void zeroCols(Matrix24 &covMat, uint8_t first, uint8_t last);

    // The output tracking gain per filter step: step / constrain(tau,
    // step, 10) with tau = constrain(EK3_TAU_OUTPUT x 0.01, 0.1, 0.5) s.
    static float outputTrackingGain(float dtEkfAvg_s, int8_t tau_cs);
    // The vertical complementary filter's crossover, rad/s:
    // 2 pi constrain(EK3_HRT_FILT, 0.1, 30).
    static float verticalFilterOmega(float hrt_filt_hz);

    uint8_t imuBufferLength() const { return imu_buffer_length; }
    uint8_t obsBufferLength() const { return obs_buffer_length; }
    float dtEkfAvg() const { return dtEkfAvg_; }

private:
    static constexpr float GRAVITY_MSS = 9.80665f;
    static constexpr float EARTH_RATE_RAD_S = 7.2921e-5f;
    static constexpr float TILT_ALIGN_VARIANCE_RAD2 = 0.007615435f;

    // ---- set-up and initialisation
    bool setup_sizes();
    bool setup_buffers();
    bool setup_yaw_estimator();
    void send_gps_config_wait();
    void InitialiseVariables();
    void InitialiseVariablesMag();

    // ---- prediction
    void UpdateStrapdownEquationsNED();
    void CovarianceInit();
    void CovariancePrediction(const Vector3<float> *rotVarVecPtr);
    void ConstrainVariances();
    void ConstrainStates();
    void MagTableConstrain();
    void ForceSymmetry();
    void calcTiltErrorVariance();
    void correctDeltaAngle(Vector3<float> &delAng, float delAngDT, uint8_t gyro_index);
    void correctDeltaVelocity(Vector3<float> &delVel, float delVelDT, uint8_t accel_index);
    void moveEKFOrigin();
    void forcedResetCheck();

    // ---- outputs
    void StoreOutputReset();
    void StoreQuatRotate(const QuaternionT<float> &deltaQuat);
    void calcOutputStates();

    // ---- intake
    void update_sensor_selection();
    void readIMUData();
    void learnInactiveBiases();
    void updateMovementCheck();
    void readGpsData();
    void readGpsYawData();
    void readMagData();
    void tryChangeCompass();
    void readBaroData();
    // Rangefinder intake: a three-sample median per downward sensor every
    // 50 ms, the on-ground range while on the ground without a reading.
    void readRangeFinder();
    void checkUpdateEarthField();
    void updateTimingStatistics();

    // ---- optical flow fusion and the terrain estimate
    // (NavEKF3_core_OptFlowFusion.cpp)
public:
    friend class NavEKF3_flow_test; // their unit tests
    // The last flow sample the flow fusion used (for the flow sensor's
    // calibration): time (ms), raw flow rates, body rates and the
    // predicted line-of-sight rates (rad/s). False until the first.
    bool getOptFlowSample(uint32_t &timestamp_ms, Vector2<float> &flowRate,
                          Vector2<float> &bodyRate, Vector2<float> &losPred) const;
    // The vehicle's word on whether the terrain under it is steady enough
    // for the rangefinder to hold the height (EK3_RNG_USE_HGT switching).
    void setTerrainHgtStable(bool stable) { terrainHgtStable = stable; }
    // Fault bits of a skipped (ill-conditioned) flow update, X and Y.
    static constexpr uint8_t FAULT_BIT_FLOW_X = 10;
    static constexpr uint8_t FAULT_BIT_FLOW_Y = 11;
    // Smallest vertical component of the body down axis (cos tilt) at
    // which flow is fused or used for the terrain.
    static constexpr float FLOW_MIN_COS_TILT = 0.71f;

private:
    void SelectFlowFusion();
    void EstimateTerrainOffset(const of_elements &ofData);
    void FuseOptFlow(const of_elements &ofData, bool really_fuse);
    // A flow buffer is kept when flow may aid (EK3_FLOW_USE 1 and a set
    // taking optical flow for horizontal velocity), may fix the terrain
    // (EK3_FLOW_USE 2), or a flow sensor is fitted (its calibration reads
    // the samples the fusion kept).
    bool flow_enabled() const;
    // The automatic choice of the rangefinder as height source
    // (EK3_RNG_USE_HGT): the source to use when the set's vertical source
    // is posz (barometer or GPS) and a range is fresh.
    HK_NavEKF_Source::SourceZ rangefinderHeightSwitch(HK_NavEKF_Source::SourceZ posz) const;

    of_elements ofDataDelayed = {};
    bool ofDataToFuse = false;
    Vector2<float> terrainPosNE;      // m, position at the last terrain step
    uint32_t timeAtLastAuxEKF_ms = 0; // the last terrain step
    uint32_t gndHgtValidTime_ms = 0;  // the terrain last confirmed
    bool terrainHgtStable = true;
    float varInnovRng = 0.0f;
    float auxFlowTestRatio[2] = {};
    Vector2<float> varInnovOptFlow;
    float R_LOS = 0.0f;
    bool flowFusionAnnounced = false;
    bool flowFusionSkipped = false; // the one-step pause after a compass fusion
    bool flowFaultX = false, flowFaultY = false;
    struct {
        uint32_t time_ms;
        Vector2<float> flowRate;
        Vector2<float> bodyRate;
        Vector2<float> losPred;
    } flowCalSample = {};

    // ---- aiding control and the status word (NavEKF3_core_Control.cpp)
public:
    // The status word's bits (updateFilterStatus).
    enum StatusBit : uint8_t {
        STATUS_ATTITUDE = 0,
        STATUS_HORIZ_VEL = 1,
        STATUS_VERT_VEL = 2,
        STATUS_HORIZ_POS_REL = 3,
        STATUS_HORIZ_POS_ABS = 4,
        STATUS_VERT_POS = 5,
        STATUS_TERRAIN_ALT = 6,
        STATUS_CONST_POS_MODE = 7,
        STATUS_PRED_HORIZ_POS_REL = 8,
        STATUS_PRED_HORIZ_POS_ABS = 9,
        STATUS_TAKEOFF_DETECTED = 10,
        STATUS_TAKEOFF = 11,
        STATUS_TOUCHDOWN = 12,
        STATUS_USING_GPS = 13,
        STATUS_GPS_GLITCHING = 14,
        STATUS_GPS_QUALITY_GOOD = 15,
        STATUS_INITIALIZED = 16,
        STATUS_REJECTING_AIRSPEED = 17,
        STATUS_DEAD_RECKONING = 18,
    };
    // Bits of gpsCheckStatus (XKF4.GPS): low byte, then high byte.
    enum GpsCheckBit : uint8_t {
        GPS_FAIL_SACC = 0,
        GPS_FAIL_HACC = 1,
        GPS_FAIL_VACC = 2,
        GPS_FAIL_YAW = 3,
        GPS_FAIL_NSATS = 4,
        GPS_FAIL_DRIFT = 6,
        GPS_FAIL_HDOP = 7,
        GPS_FAIL_VERT_SPEED = 8,
        GPS_FAIL_HORIZ_SPEED = 10,
    };
    // The flags of the ground station's EKF status report from a status
    // word: bits 0-9 as they are, bit 10 when the core is not initialised
    // (status bit 16 clear), bit 15 GPS glitching (status bit 14).
    static uint16_t statusReportFlags(uint32_t status);
    AidingMode getAidingMode() const { return PV_AidingMode; }
    bool getOnGround() const { return onGround; }
    bool getInFlight() const { return inFlight; }

private:
    void initialiseAidingVariables();
    void controlFilterModes();
    void detectFlight();
    // Flow take-off detection, run with each flow sample: cleared on the
    // ground; once armed for more than 1000 ms and off the ground, set
    // (and kept) when the bias-corrected body rate of the active gyro
    // exceeds 0.1 rad/s or the range exceeds its take-off reference by
    // more than 0.1 m.
    void detectOptFlowTakeoff();
    void setWindMagStateLearningMode();
    void checkAttitudeAlignmentStatus();
    void setAidingMode();
    void setYawSource();
    void checkGyroCalStatus();
    void updateStateIndexLim();
    void updateFilterStatus();
    bool calcGpsGoodToAlign();
    void calcGpsGoodForFlight();
    bool setOrigin(const Location &loc);
    void recordYawReset();
    bool readyToUseGPS() const;
    bool readyToUseOptFlow() const;
    bool readyToUseBodyOdm() const;
    bool assume_zero_sideslip() const;
    bool useAirspeed() const;
    uint8_t effective_magCal() const;
    bool gpsCheckFailed(uint8_t check_bit, uint8_t status_bit, bool fails);

    bool motorsArmed = false;
    bool prevMotorsArmed = false;
    bool prevInFlight = false;
    uint32_t timeAtArming_ms = 0;
    bool delAngBiasLearned = false;
    bool yawSourceChanged = false;
    HK_NavEKF_Source::SourceYaw yawSourceActive = HK_NavEKF_Source::SourceYaw::NONE;
    bool manoeuvring = false;
    bool magFieldVarSaved = false;
    float savedMagFieldVar[6] = {};
    bool gpsAccuracyGood = false;
    bool gpsSpdAccPass = false;
    bool ekfInnovationsPass = false;
    bool gpsVertAccPass = false;
    float gpsDriftNE = 0.0f;       // m
    float gpsVertVelFilt = 0.0f;   // m/s
    float gpsHorizVelFilt = 0.0f;  // m/s
    float sAccFilterState1 = 0.0f; // m/s
    float sAccFilterState2 = 0.0f; // m/s
    Location gpsloc_prev;
    uint32_t lastPreAlignGpsCheckTime_ms = 0;
    uint32_t lastGpsVelFail_ms = 0;
    uint32_t lastGpsVelPass_ms = 0;
    uint32_t lastGpsCheckTime_ms = 0;
    uint32_t lastInnovPassTime_ms = 0;
    uint32_t lastInnovFailTime_ms = 0;
    uint32_t vertAccPassTime_ms = 0;
    uint32_t vertAccFailTime_ms = 0;
    uint32_t magYawAnomalyTimer_ms = 0;
    bool takeOffDetected = false;
    float posDownAtTakeoff = 0.0f;
    float rngAtStartOfFlight = 0.0f;
    bool EKFGSF_run_filterbank = false;
    uint8_t EKFGSF_yaw_valid_count = 0;
    uint32_t prevFlowFuseTime_ms = 0;
    uint32_t flowValidMeaTime_ms = 0;
    bool flowDataValid = false;

    // ---- position, velocity and height fusion, resets, body-frame
    // velocity (NavEKF3_core_PosVelFusion.cpp)
public:
    enum class resetDataSource : uint8_t { DEFAULT = 0, GPS = 1 };

private:
    void initialisePosVelVariables();
    void SelectVelPosFusion();
    void selectHeightForFusion();
    void FuseVelPosNED();
    void SelectBodyOdomFusion();
    void FuseBodyVel();
    void ResetVelocity(resetDataSource src = resetDataSource::DEFAULT);
    void ResetPosition(resetDataSource src = resetDataSource::DEFAULT);
    void ResetHeight();
    void ResetPositionNE(float posN, float posE);
    void ResetPositionD(float posD);
    void CorrectGPSForAntennaOffset(gps_elements &gps_data) const;
    void calcFiltBaroOffset();
    // Moves the origin datum height towards what the GPS says, against the
    // barometer's (or rangefinder's) drift: a scalar Bayes filter.
    void correctEkfOriginHeight();
    bool gpsFreshForReset(resetDataSource src) const;
    // One scalar fusion of state obsIndex (4-9) with innovation and its
    // observation variance R; false when skipped as inconsistent.
    bool fuseVelPosState(uint8_t obsIndex, float innovation, float R);
    // With the gains in Kfusion and HP = H P (a row, states 0 to the
    // limit): P -= K H P (symmetric), states -= K innovation. False, and
    // nothing changed, when the update would break the covariance.
    bool applyScalarUpdate(const float *HP, float innovation);
    // For an observation whose Jacobian H touches only the first seven
    // states (attitude and velocity): PH = P H' over the active states,
    // and the returned H P H'.
    float projectSevenStateObs(const float H[7], float PH[NUM_STATES]) const;
    // Kfusion = PH / the innovation variance (inv is its inverse), for
    // the states that learn: zero for the inhibited bias, field and wind
    // states and for those past the active limit.
    void gainsFromPH(const float PH[NUM_STATES], float inv);

public:
    // The height innovation's ground-effect term while a take-off or
    // touchdown is expected: baro readings up to deadZone_m below the
    // estimate are ignored beyond a -0.5 m floor; 0 when deadZone_m <= 0.5.
    static float groundEffectCorrection(float innovation, float deadZone_m);

private:
    gps_elements gpsDataDelayed;
    baro_elements baroDataDelayed;
    vel_odm_elements bodyOdmDataDelayed;
    wheel_odm_elements wheelOdmDataDelayed;
    bool gpsSampleDue = false; // a GPS sample reached the delayed horizon this step
    bool baroDataToFuse = false;
    bool bodyOdmDataToFuse = false;
    bool wheelOdmDataToFuse = false;
    bool fuseVelData = false;
    bool fusePosData = false;
    bool fuseHgtData = false;
    float velPosObs[6] = {};
    uint32_t lastVelPassTime_ms = 0;
    uint32_t lastPosPassTime_ms = 0;
    uint32_t lastHgtPassTime_ms = 0;
    uint16_t hgtRetryTime_ms = 5000;
    uint32_t badIMUdata_ms = 0;
    uint32_t goodIMUdata_ms = 0;
    HK_NavEKF_Source::SourceZ activeHgtSourcePrev = HK_NavEKF_Source::SourceZ::BARO;
    float hgtMea = 0.0f;          // m, up
    float posDownObsNoise = 0.0f; // m^2
    float baroHgtOffset = 0.0f;   // m
    float meaHgtAtTakeOff = 0.0f; // m
    Vector2<float> lastKnownPositionNE;
    // One filter step's pause after a compass fusion at fast IMU rates
    // (never two in a row): the GPS and the body odometry wait a step.
    bool posVelFusionDelayed = false;
    bool bodyVelFusionDelayed = false;
    float lastKnownPositionD = 0.0f;
    Vector2<float> velResetNE;
    uint32_t lastVelReset_ms = 0;
    uint8_t last_gps_idx = 0;
    HK_NavEKF_Source::SourceXY posxy_source_last = HK_NavEKF_Source::SourceXY::NONE;
    bool posxy_source_reset = false;
    uint32_t lastLaunchAccelTime_ms = 0;
    struct {
        bool bad_nvel, bad_evel, bad_dvel, bad_npos, bad_epos, bad_dpos;
        bool bad_xvel, bad_yvel, bad_zvel;
    } velPosFaults = {};
    Vector3<float> bodyVelTestRatio;
    uint32_t prevBodyVelFuseTime_ms = 0;
    bool bodyVelFusionActive = false;
    bool bodyVelFusionAnnounced = false;

    // ---- log records
    void Log_Write_XKF1(uint64_t time_us) const;
    void Log_Write_XKF2(uint64_t time_us) const;
    void Log_Write_XKF3(uint64_t time_us) const;
    void Log_Write_XKF4(uint64_t time_us) const;
    void Log_Write_XKF5(uint64_t time_us) const;
    void Log_Write_Quaternion(uint64_t time_us) const;
    void Log_Write_XKFS(uint64_t time_us) const;
    void Log_Write_Timing(uint64_t time_us);
    void Log_Write_XKV(uint64_t time_us);

    HK_DAL &dal;
    NavEKF3 *const frontend;
    EKFGSF_yaw *yawEstimator = nullptr;

    // ---- identity
    uint8_t imu_index = 0;
    uint8_t gyro_index_active = 0;
    uint8_t accel_index_active = 0;
    uint8_t core_index = 0;
    uint8_t imu_buffer_length = 0;
    uint8_t obs_buffer_length = 0;
    uint8_t flow_buffer_length = 0;

    // ---- state and covariance
    struct state_elements {
        QuaternionT<float> quat;
        Vector3<float> velocity;
        Vector3<float> position;
        Vector3<float> gyro_bias;
        Vector3<float> accel_bias;
        Vector3<float> earth_magfield;
        Vector3<float> body_magfield;
        Vector2<float> wind_vel;
    };
    // The states as named fields; states() is the same 24 floats as an
    // array (the struct holds floats only).
    state_elements stateStruct;
    float *states() { return reinterpret_cast<float *>(&stateStruct); }
    const float *states() const { return reinterpret_cast<const float *>(&stateStruct); }
    Matrix24 P;
    uint8_t stateIndexLim = 23;
    float processNoiseVariance[14];

    // ---- IMU
    imu_elements imuDataNew;
    imu_elements imuDataDownSampledNew;
    imu_elements imuDataDelayed;
    QuaternionT<float> imuQuatDownSampleNew;
    Vector3<float> delAngCorrected;
    Vector3<float> delVelCorrected;
    Vector3<float> accelPosOffset;
    Vector3<float> inactiveBias_gyro[2];
    Vector3<float> inactiveBias_accel[2];
    uint32_t framesSincePredict = 0;
    bool runUpdates = false;
    bool startPredictEnabled = false;
    uint32_t imuSampleTime_ms = 0;
    float dtIMUavg = 0.0025f;
    float dtEkfAvg_ = 0.012f;
    float dt = 0.0f;
    uint8_t localFilterTimeStep_ms = 12;
    Matrix3<float> prevTnb;
    Vector3<float> earthRateNED;

    // ---- timing
    uint32_t ekfStartTime_ms = 0;
    uint32_t lastOriginMoveTime_ms = 0;
    uint32_t lastFilterOkTime_ms = 0;
    uint32_t lastOneHzTime_ms = 0;
    uint32_t bootstrapFirstCall_ms = 0;
    bool bootstrapTimeStored = false;
    struct {
        uint32_t count;
        float dtIMUavg_min, dtIMUavg_max;
        float dtEKFavg_min, dtEKFavg_max;
        float delAngDT_min, delAngDT_max;
        float delVelDT_min, delVelDT_max;
    } timing;
    uint32_t lastTimingLogTime_ms = 0;
    uint32_t lastXKVLogTime_ms = 0;

    // ---- acceleration and height rate
    Vector3<float> velDotNED;
    Vector3<float> velDotNEDfilt;
    float accNavMag = 0.0f;
    float accNavMagHoriz = 0.0f;
    float hgtRate = 0.0f;

    // ---- flags
    bool statesInitialised_ = false;
    bool velTimeout = true, posTimeout = true, hgtTimeout = true, tasTimeout = true,
         dragTimeout = true;
    bool magTimeout = false;
    bool badIMUdata = false;
    bool onGround = true;
    bool prevOnGround = true;
    bool inFlight = false;
    bool inhibitWindStates = true;
    bool inhibitMagStates = true;
    bool lastInhibitMagStates = true;
    bool needMagBodyVarReset = false;
    bool needEarthBodyVarReset = false;
    bool inhibitDelAngBiasStates = false;
    bool inhibitDelVelBiasStates = false;
    bool dvelBiasAxisInhibit[3] = {};
    float dvelBiasAxisVarPrev[3] = {};
    uint32_t vertVelVarClipCounter = 0;
    float tiltErrorVariance = 39.47842f;
    bool tiltAlignComplete_ = false;
    bool yawAlignComplete_ = false;
    bool gpsGoodToAlign = false;
    bool usingDefaultAirspeed = true;
    bool tasDataToFuse = false;

    // ---- origin and terrain
    Location EKF_origin;
    bool validOrigin = false;
    double ekfGpsRefHgt = 0.0;
    double ekfOriginHgt = 0.0; // origin datum height, m
    float ekfOriginHgtVar = 0.0f;
    uint32_t lastOriginHgtTime_ms = 0; // the datum filter's last step (delayed time)
    float terrainState = 0.0f;
    float Popt = 0.25f;
    float rngOnGnd = 0.05f;
    bool inhibitGndState = true;
    bool gndOffsetValid = false;

    // ---- aiding
    AidingMode PV_AidingMode = AidingMode::AID_NONE;
    AidingMode PV_AidingModePrev = AidingMode::AID_NONE;
    HK_NavEKF_Source::SourceZ activeHgtSource = HK_NavEKF_Source::SourceZ::BARO;
    HK_NavEKF_Source::SourceYaw yaw_source_last = HK_NavEKF_Source::SourceYaw::NONE;

    // ---- shared with fusion and status
    float velTestRatio = 0.0f, posTestRatio = 0.0f, hgtTestRatio = 0.0f;
    Vector3<float> magTestRatio;
    float tasTestRatio = 0.0f, yawTestRatio = 0.0f, auxRngTestRatio = 0.0f;
    float flowTestRatio[2] = {};
    float innovVelPos[6] = {};
    float varInnovVelPos[6] = {};
    Vector3<float> innovMag;
    float innovVtas = 0.0f, varInnovVtas = 0.0f, innovYaw = 0.0f;
    Vector2<float> innovOptFlow;
    float auxFlowObsInnov = 0.0f;
    float innovRng = 0.0f;
    float hgtInnovFiltState = 0.0f;
    Vector3<float> innovBodyVel;
    Vector3<float> varInnovBodyVel;
    struct {
        bool bad_xmag, bad_ymag, bad_zmag, bad_airspeed, bad_sideslip, bad_yaw, bad_decl;
    } faultStatus = {};
    float yawResetAngle = 0.0f;
    uint32_t lastYawReset_ms = 0;
    Vector2<float> posResetNE;
    uint32_t lastPosReset_ms = 0;
    float posResetD = 0.0f;
    uint32_t lastPosResetD_ms = 0;
    char prearm_fail_string[40];
    uint32_t filterStatus = 0;
    uint16_t gpsCheckStatus = 0;
    uint32_t timeTasReceived_ms = 0;
    uint32_t lastLogTime_XKFD_ms = 0;

    // ---- output predictor
    EKF_IMU_buffer_t<imu_elements> storedIMU;
    EKF_IMU_buffer_t<output_elements> storedOutput;
    output_elements outputDataNew;
    output_elements outputDataDelayed;
    Vector3<float> delAngCorrection;
    Vector3<float> velErrintegral;
    Vector3<float> posErrintegral;
    float badIMUdata_vel_integ = 0.0f;
    float vertCompFiltState_pos = 0.0f;
    float vertCompFiltState_vel = 0.0f;
    float vertCompFiltState_acc = 0.0f;
    Vector3<float> velOffsetNED;
    Vector3<float> posOffsetNED;
    Vector3<float> outputTrackError;

    // ---- observation buffers and their intake state
    EKF_obs_buffer_t<gps_elements> storedGPS;
    EKF_obs_buffer_t<mag_elements> storedMag;
    EKF_obs_buffer_t<baro_elements> storedBaro;
    EKF_obs_buffer_t<tas_elements> storedTAS;
    EKF_obs_buffer_t<range_elements> storedRange;
    EKF_obs_buffer_t<of_elements> storedOF;
    EKF_obs_buffer_t<vel_odm_elements> storedBodyOdm;
    EKF_obs_buffer_t<wheel_odm_elements> storedWheelOdm;
    EKF_obs_buffer_t<yaw_elements> storedYawAng;
    gps_elements gpsDataNew;
    mag_elements magDataNew;
    baro_elements baroDataNew;
    uint8_t selected_gps = 0, preferred_gps = 0, selected_baro = 0, selected_airspeed = 0,
            magSelectIndex = 0;
    uint32_t lastTimeGpsReceived_ms = 0;
    uint32_t lastBaroReceived_ms = 0;
    // rangefinder intake: the last three readings of each of two sensors
    range_elements rangeDataNew = {};
    range_elements rangeDataDelayed = {};
    bool rangeDataToFuse = false;
    float storedRngMeas[2][3] = {}; // m
    uint32_t storedRngMeasTime_ms[2][3] = {};
    uint8_t rngMeasIndex[2] = {};
    uint32_t lastRngMeasTime_ms = 0; // last intake run
    uint32_t rngValidMeaTime_ms = 0; // last range pushed
    uint64_t lastMagUpdate_us = 0;
    uint32_t lastMagRead_ms = 0;
    uint32_t lastFlowMeasTime_ms = 0;
    uint32_t yawMeasTime_ms = 0;
    uint32_t lastGpsYawTime_ms = 0;
    uint32_t bodyOdmMeasTime_ms = 0;
    float gpsSpdAccuracy = 0.0f, gpsPosAccuracy = 0.0f, gpsHgtAccuracy = 0.0f;
    float gpsNoiseScaler = 2.0f;
    bool useGpsVertVel = false;
    bool gpsDataToFuse = false;
    Vector3<float> lastMagOffsets;
    bool lastMagOffsetsValid = false;
    bool consistentMagData = false;
    bool allMagSensorsFailed = false;
    uint32_t magLearnTime_ms = 0;      // last time the compass learned offsets, 0: not
    bool magStateResetRequest = false; // the field states want a reset (fusion)
    bool magFieldLearned = false;
    Vector2<float> flowGyroBias;
    Vector3<float> delAngBodyOF;
    float delTimeOF = 0.0f;
    Vector3<float> table_earth_field_ga;
    float table_declination = 0.0f;
    bool have_table_earth_field = false;
    // movement check
    Vector3<float> gyro_prev, accel_prev;
    float gyro_diff = 0.0f, accel_diff = 0.0f;
    bool onGroundNotMoving = false;
    uint32_t lastMoveCheckLogTime_ms = 0;

    // ==== heading, magnetometer and air-data fusion, the yaw resets and
    // the yaw estimator glue (NavEKF3_core_MagFusion.cpp,
    // NavEKF3_core_AirDataFusion.cpp)
public:
    friend class NavEKF3_heading_test; // their unit tests
    enum class yawFusionMethod : uint8_t {
        MAGNETOMETER = 0, // compass heading
        GPS = 1,          // GPS yaw sensor
        GSF = 2,          // the yaw estimator
        STATIC = 3,       // the last heading while moving
        PREDICTED = 4,    // zero innovation
    };
    // The declination the filter uses, rad: the world-model table's when
    // it is known and EK3_MAG_EF_LIM > 0, else the compass library's when
    // the compass is used, else 0.
    float MagDeclination() const;
    // The yaw estimator's yaw and variance (rad, rad^2) when it is usable
    // for a reset: variance in (0, (15 deg)^2) and its velocity innovation
    // below 2 m/s.
    bool EKFGSF_getYaw(float &yaw, float &yawVariance) const;

private:
    static constexpr float GSF_YAW_VARIANCE_MAX = 0.0685389f; // (15 deg)^2
    static constexpr float GSF_VEL_INNOV_MAX_M_S = 2.0f;
    static constexpr float MAG_RATE_NOISE_SCALE = 0.005f;
    static constexpr uint32_t SYNTH_YAW_INTERVAL_MS = 140;
    static constexpr uint32_t GPS_YAW_FALLBACK_MS = 10000;

    // Everything below back to its start value (part of
    // InitialiseVariables).
    void InitialiseVariablesHeading();
    void SelectMagFusion();
    void FuseMagnetometer();
    void FuseDeclination(float declErr);
    bool fuseEulerYaw(yawFusionMethod method);
    void controlMagYawReset();
    void alignMagStateDeclination();
    void recordMagReset();
    bool learnMagBiasFromGPS();
    void alignYawAngle(const yaw_elements &yawAngData);
    void resetQuatStateYawOnly(float yaw, float yawVariance, rotationOrder order);
    void realignYawGPS(bool emergency_reset);
    bool EKFGSF_resetMainFilterYaw(bool emergency_reset);
    void setYawFromMag();
    void resetMagFieldStates();
    void runYawEstimatorPrediction();
    void runYawEstimatorCorrection();
    void SelectTasFusion();
    void SelectBetaDragFusion();
    void FuseAirspeed();
    void FuseSideslip();
    // Kalman gains of a scalar observation with Jacobian h over the states
    // idx (n of them) and innovation variance varInnov into Kfusion, with
    // the learning inhibits applied; airData: the wind-only rule of the
    // air-data fusion.
    void fusionGains(const uint8_t *idx, const float *h, uint8_t n, float varInnov, bool airData);
    // False when the update would turn a variance negative ((K H P)[i][i]
    // > P[i][i]); nothing changes either way.
    bool fusionCovarianceCheck() const;
    // P -= K H P (symmetric), limits; states -= K innovation; unit
    // quaternion.
    void fusionApply(float innovation);

    // compass sample due and the results of its fusion
    mag_elements magDataDelayed;
    bool magDataToFuse = false;
    bool magHealth = false;
    bool magFusePerformed = false; // this step: the next air-data step may skip
    uint32_t lastHealthyMagTime_ms = 0;
    Vector3<float> varInnovMag;
    // yaw samples and references
    yaw_elements yawAngDataDelayed;
    yaw_elements yawAngDataStatic;
    uint32_t lastSynthYawTime_ms = 0;
    uint32_t last_gps_yaw_ms = 0;
    uint32_t last_gps_yaw_fuse_ms = 0;
    bool yaw_fallback_active = false;
    bool yaw_fallback_permitted = false;
    uint8_t magBiasLearnGoodCount = 0;
    // alignment and field resets
    bool magStateInitComplete = false;
    bool finalInflightYawInit = false;
    bool finalInflightMagInit = false;
    uint8_t magYawAnomallyCount = 0;
    bool magYawResetRequest = false;
    bool gpsYawResetRequest = false;
    QuaternionT<float> prevQuatMagReset;
    float posDownAtLastMagReset = 0.0f;
    QuaternionT<float> quatAtLastMagReset;
    float yawInnovAtLastMagReset = 0.0f;
    Vector3<float> earthMagFieldVar;
    Vector3<float> bodyMagFieldVar;
    // yaw estimator resets
    uint32_t EKFGSF_yaw_reset_ms = 0;
    uint32_t EKFGSF_yaw_reset_request_ms = 0;
    uint8_t EKFGSF_yaw_reset_count = 0;
    uint8_t gpsCourseAlignCount = 0;
    // air data
    tas_elements tasDataDelayed;
    uint32_t lastTasPassTime_ms = 0;
    uint32_t lastTasFailTime_ms = 0;
    uint32_t prevTasStep_ms = 0;
    uint32_t prevBetaDragStep_ms = 0;
    float innovBeta = 0.0f, varInnovBeta = 0.0f;
    bool airDataFusionWindOnly = false;
    bool tasSkipped = false, betaSkipped = false;
};
