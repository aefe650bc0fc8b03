#pragma once
// NavEKF3: the extended Kalman filter's front end as the AHRS drives it.
// It owns the EK3_ parameters (with the source sets, group EK3_SRC), makes
// one NavEKF3_core (a lane) per IMU selected by EK3_IMU_MASK in one block
// of fast memory, runs every core each AHRS update within the time the
// loop can spare, chooses the primary lane and switches lanes when the
// primary degrades (only while armed), keeps the bookkeeping that lets
// controllers absorb the position jump of a switch, answers every query
// from the primary core, writes the filter's log records, and hands every
// pushed sensor sample to the data access layer (replay) and then to every
// core. It reads the world only through HK::dal().
//
// Without cores (disabled, no memory, not yet initialised) every query
// answers as a filter without cores: not healthy, no position, velocity or
// attitude, status bits clear, primary core -1.
//
// The queries are virtual so the estimator's tests can stand a filter with
// a chosen status or core attitude in its place.
//
// Context: main thread, inside the AHRS update (under its semaphore).

#include "core/common/Location.hpp"
#include "core/math/Matrix3.hpp"
#include "core/math/QuaternionT.hpp"
#include "core/math/Vector2.hpp"
#include "core/math/Vector3.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "estimation/HK_NavEKF_Source.hpp"

#include <cstdint>

class NavEKF3_core;
class EKFGSF_yaw;

class NavEKF3 {
public:
    // Bits of the filter status word (rebuilt at every filter step).
    enum StatusBit : uint32_t {
        STATUS_ATTITUDE = 1U << 0,
        STATUS_HORIZ_VEL = 1U << 1,
        STATUS_VERT_VEL = 1U << 2,
        STATUS_HORIZ_POS_REL = 1U << 3,
        STATUS_HORIZ_POS_ABS = 1U << 4,
        STATUS_VERT_POS = 1U << 5,
        STATUS_TERRAIN_ALT = 1U << 6,
        STATUS_CONST_POS_MODE = 1U << 7,
        STATUS_PRED_HORIZ_POS_REL = 1U << 8,
        STATUS_PRED_HORIZ_POS_ABS = 1U << 9,
        STATUS_TAKEOFF_DETECTED = 1U << 10,
        STATUS_TAKEOFF = 1U << 11,
        STATUS_TOUCHDOWN = 1U << 12,
        STATUS_USING_GPS = 1U << 13,
        STATUS_GPS_GLITCHING = 1U << 14,
        STATUS_GPS_QUALITY_GOOD = 1U << 15,
        STATUS_INITALIZED = 1U << 16,
        STATUS_REJECTING_AIRSPEED = 1U << 17,
        STATUS_DEAD_RECKONING = 1U << 18,
    };

    // Most cores the front end makes (IMUs 0 and 1); the per-core tables
    // hold three entries.
    static constexpr uint8_t MAX_CORES = 2;
    static constexpr uint8_t CORE_TABLE_SIZE = 3;

    NavEKF3();
    // The cores and their buffers are the board's for good (as on the chip,
    // where they live until power-off): nothing is freed here.
    virtual ~NavEKF3() = default;
    NavEKF3(const NavEKF3 &) = delete;
    NavEKF3 &operator=(const NavEKF3 &) = delete;

    static const HK_Param::GroupInfo var_info[];
    static const HK_Param::GroupInfo var_info2[];

    // (Re)starts the filter: makes the cores on the first call (false with
    // "EKF3 not enough memory" / "EKF3 allocation failed" and EK3_ENABLE
    // cleared in RAM when the block does not fit), sets up every core that
    // still needs it (false while one fails; the AHRS calls again) and
    // bootstraps them. True once every core's bootstrap is.
    virtual bool InitialiseFilter();
    // One update of every core, then lane selection.
    virtual void UpdateFilter();
    // The filter's log records, once per IMU sample; ends with a data
    // access layer frame of the log-write type.
    virtual void Log_Write();

    // Where the filter's log records go: by default the logger singleton;
    // tests install a recorder (borrowed; null restores the logger).
    class RecordWriter {
    public:
        virtual void write_record(const void *record, uint16_t size) = 0;

    protected:
        ~RecordWriter() = default;
    };
    void set_record_writer(RecordWriter *writer) { _record_writer = writer; }
    // Writes one whole record (header included) through the writer.
    void write_record(const void *record, uint16_t size) const;

    // EK3_ENABLE, set in RAM and saved when it changes.
    void set_enable(bool enable);
    bool get_enable() const { return _enable.get() != 0; }

    // ---- queries of the primary core (false, zero or as stated without cores)
    virtual bool healthy() const;
    virtual uint16_t getFilterFaults() const;
    virtual uint32_t getFilterStatus() const;
    // The active source set takes horizontal position from GPS.
    virtual bool configuredToUseGPSForPosXY() const;
    virtual bool getPosNE(Vector2<float> &pos_ne_m) const;
    virtual bool getPosD(float &pos_d_m) const;
    virtual void getVelNED(Vector3<float> &vel_ned_m_s) const;
    virtual bool getAirSpdVec(Vector3<float> &vel_m_s) const;
    virtual bool getAirSpdHealthData(float &innovation, float &variance,
                                     uint32_t &last_update_ms) const;
    virtual float getPosDownDerivative() const;
    virtual bool getWind(Vector3<float> &wind_m_s) const;
    virtual bool getLLH(Location &loc) const;
    virtual bool getHAGL(float &hagl_m) const;
    virtual void getEulerAngles(Vector3<float> &euler_rad) const;
    virtual void getRotationBodyToNED(Matrix3<float> &m) const;
    virtual void getQuaternion(QuaternionT<float> &q) const;
    // The attitude of core i (negative or too large: the primary); identity
    // without cores.
    virtual void getQuaternionBodyToNED(int8_t core, QuaternionT<float> &q) const;
    virtual bool use_compass() const;
    virtual bool using_noncompass_for_yaw() const;
    virtual bool using_extnav_for_yaw() const { return false; }
    virtual int8_t getPrimaryCoreIndex() const;
    // The primary core's active gyro; -1 without cores.
    virtual int8_t getPrimaryCoreIMUIndex() const;
    virtual uint8_t activeCores() const { return _num_cores; }
    // Index of the airspeed sensor the primary uses; 255 without cores.
    uint8_t getActiveAirspeed() const;
    // The primary core's yaw estimator, or null.
    const EKFGSF_yaw *get_yawEstimator() const;
    virtual void getGyroBias(int8_t core, Vector3<float> &bias_rad_s) const;
    virtual void getAccelBias(int8_t core, Vector3<float> &bias_m_s2) const;
    virtual bool getOriginLLH(Location &loc) const;
    virtual uint32_t getLastPosNorthEastReset(Vector2<float> &delta_m) const;
    virtual uint32_t getLastYawResetAngle(float &yaw_delta_rad) const;
    // Innovation test ratios; false without cores.
    virtual bool getVariances(float &vel, float &pos, float &hgt, Vector3<float> &mag, float &tas,
                              Vector2<float> &offset) const;
    // The primary core's terrain figure for the status report (see
    // NavEKF3_core::getTerrainVariance); false (and 0) without cores.
    bool getTerrainVariance(float &terrain) const;
    virtual bool pre_arm_check(bool requires_position, char *failure_msg,
                               uint8_t failure_msg_len) const;

    // ---- commands (nothing to do without cores)
    // Refused ("EKF3 refusing set origin", false) while GPS is the
    // horizontal position source or the common origin is set.
    virtual bool setOriginLLH(const Location &loc);
    // True only if every core reset its height datum; false without cores.
    virtual bool resetHeightDatum();
    virtual void resetGyroBias();
    // Manual lane switch: to the best healthy, aligned other core scoring
    // below the primary and 0.9; ignored within 5 s of the last switch.
    virtual void checkLaneSwitch();
    virtual void requestYawReset();
    // Source set 0-2 becomes active; larger indices are ignored.
    virtual void setPosVelYawSourceSet(uint8_t source_set_idx);

    // ---- measurements pushed to the filter: each goes to the data access
    // layer's replay records, then (with cores) to every core.
    void writeOptFlowMeas(uint8_t quality, const Vector2<float> &raw_flow_rates_rad_s,
                          const Vector2<float> &raw_gyro_rates_rad_s, uint32_t msec_flow_meas,
                          const Vector3<float> &pos_offset_m, float height_override_m);
    void writeBodyFrameOdom(float quality, const Vector3<float> &del_pos_m,
                            const Vector3<float> &del_ang_rad, float del_time_s, uint32_t time_ms,
                            uint16_t delay_ms, const Vector3<float> &pos_offset_m);
    void writeExtNavData(const Vector3<float> &pos_m, const QuaternionT<float> &quat,
                         float pos_err_m, float ang_err_rad, uint32_t time_ms, uint16_t delay_ms,
                         uint32_t reset_time_ms);
    void writeExtNavVelData(const Vector3<float> &vel_m_s, float err_m_s, uint32_t time_ms,
                            uint16_t delay_ms);
    void writeWheelOdom(float del_ang_rad, float del_time_s, uint32_t time_ms,
                        const Vector3<float> &pos_offset_m, float radius_m);
    // The last optical-flow sample the filter used; false without one.
    virtual bool getOptFlowSample(uint32_t &timestamp_ms, Vector2<float> &flow_rate,
                                  Vector2<float> &body_rate, Vector2<float> &los_pred) const;
    // Whether the terrain under the vehicle is steady enough for the
    // rangefinder to hold the height (EK3_RNG_USE_HGT); every core.
    void setTerrainHgtStable(bool stable);

    // ---- what the cores read of their front end
    HK_NavEKF_Source &sources() { return _sources; }
    const HK_NavEKF_Source &sources() const { return _sources; }
    // The core at index i (i < activeCores()), for tests and the log.
    NavEKF3_core *core(uint8_t i) const;
    // The lane selection's bookkeeping of core i (0 beyond the cores).
    float coreRelativeError(uint8_t i) const
    {
        return i < CORE_TABLE_SIZE ? _coreRelativeErrors[i] : 0.0f;
    }
    float coreErrorScore(uint8_t i) const
    {
        return i < CORE_TABLE_SIZE ? _coreErrorScores[i] : 0.0f;
    }
    uint8_t imuMask() const { return uint8_t(_imu_mask.get()); }
    // Bytes the front end asks of the board for its cores (one block).
    static uint32_t core_block_bytes(uint8_t num_cores);
    // The common origin of all cores, set by the first core that sets its
    // origin.
    bool common_origin_valid = false;
    Location common_EKF_origin;
    // The last "EKF3 waiting for GPS config data", shared by the cores, ms.
    uint32_t lastGpsConfigWaitText_ms = 0;

    // Fixed tuning read by the cores.
    static constexpr uint16_t MAG_DELAY_MS = 60;
    static constexpr uint16_t TAS_DELAY_MS = 100;
    static constexpr uint16_t SENSOR_INTERVAL_MIN_MS = 50;
    static constexpr uint16_t FLOW_INTERVAL_MIN_MS = 20;
    static constexpr uint32_t MAG_FAIL_TIME_LIMIT_MS = 10000;
    static constexpr float TARGET_STEP_S = 0.012f;

    // ---- EK3_ parameters (group indices in the table; defaults there)
    HK_Int8 _enable;                 // ENABLE: 0 off, 1 on
    HK_Float _gpsHorizVelNoise;      // VELNE_M_NSE, m/s
    HK_Float _gpsVertVelNoise;       // VELD_M_NSE, m/s
    HK_Int16 _gpsVelInnovGate;       // VEL_I_GATE, percent of a sigma
    HK_Float _gpsHorizPosNoise;      // POSNE_M_NSE, m
    HK_Int16 _gpsPosInnovGate;       // POS_I_GATE
    HK_Int8 _gpsGlitchRadiusMax;     // GLITCH_RAD, m
    HK_Float _baroAltNoise;          // ALT_M_NSE, m
    HK_Int16 _hgtInnovGate;          // HGT_I_GATE
    HK_Int16 _hgtDelay_ms;           // HGT_DELAY, ms
    HK_Float _magNoise;              // MAG_M_NSE, gauss
    HK_Int8 _magCal;                 // MAG_CAL
    HK_Int16 _magInnovGate;          // MAG_I_GATE
    HK_Float _easNoise;              // EAS_M_NSE, m/s
    HK_Int16 _tasInnovGate;          // EAS_I_GATE
    HK_Float _rngNoise;              // RNG_M_NSE, m
    HK_Int16 _rngInnovGate;          // RNG_I_GATE
    HK_Float _maxFlowRate;           // MAX_FLOW, rad/s
    HK_Float _flowNoise;             // FLOW_M_NSE, rad/s
    HK_Int16 _flowInnovGate;         // FLOW_I_GATE
    HK_Int8 _flowDelay_ms;           // FLOW_DELAY, ms
    HK_Float _gyrNoise;              // GYRO_P_NSE, rad/s
    HK_Float _accNoise;              // ACC_P_NSE, m/s/s
    HK_Float _gyroBiasProcessNoise;  // GBIAS_P_NSE
    HK_Float _accelBiasProcessNoise; // ABIAS_P_NSE
    HK_Float _windVelProcessNoise;   // WIND_P_NSE
    HK_Float _wndVarHgtRateScale;    // WIND_PSCALE
    HK_Int8 _gpsCheck;               // GPS_CHECK, bit set
    HK_Int8 _imu_mask;               // IMU_MASK: bit per IMU that gets a core
    HK_Int16 _gpsCheckScaler;        // CHECK_SCALE, percent
    HK_Float _noaidHorizNoise;       // NOAID_M_NSE, m
    HK_Int8 _betaMask;               // BETA_MASK
    HK_Float _yawNoise;              // YAW_M_NSE, rad
    HK_Int16 _yawInnovGate;          // YAW_I_GATE
    HK_Int8 _tauVelPosOutput;        // TAU_OUTPUT, cs
    HK_Float _magEarthProcessNoise;  // MAGE_P_NSE
    HK_Float _magBodyProcessNoise;   // MAGB_P_NSE
    HK_Int8 _useRngSwHgt;            // RNG_USE_HGT, percent
    HK_Float _terrGradMax;           // TERR_GRAD
    HK_Float _rngBcnNoise;           // BCN_M_NSE, m
    HK_Int16 _rngBcnInnovGate;       // BCN_I_GTE
    HK_Int8 _rngBcnDelay_ms;         // BCN_DELAY, ms
    HK_Float _useRngSwSpd;           // RNG_USE_SPD, m/s
    HK_Float _accBiasLim;            // ACC_BIAS_LIM, m/s/s
    HK_Int8 _magMask;                // MAG_MASK
    HK_Int8 _originHgtMode;          // OGN_HGT_MASK
    HK_Float _visOdmVelErrMin;       // VIS_VERR_MIN, m/s
    HK_Float _visOdmVelErrMax;       // VIS_VERR_MAX, m/s
    HK_Float _wencOdmVelErr;         // WENC_VERR, m/s
    HK_Int8 _flowUse;                // FLOW_USE
    HK_Float _hrt_filt_freq;         // HRT_FILT, Hz
    HK_Int16 _mag_ef_limit;          // MAG_EF_LIM, mGauss
    HK_Int8 _gsfRunMask;             // GSF_RUN_MASK, bit per core
    HK_Int8 _gsfUseMask;             // GSF_USE_MASK, bit per core
    HK_Int8 _gsfResetMaxCount;       // GSF_RST_MAX
    HK_Float _err_thresh;            // ERR_THRESH
    HK_Int32 _affinity;              // AFFINITY: 1 GPS, 2 baro, 4 compass, 8 airspeed
    HK_Float _ballisticCoef_x;       // DRAG_BCOEF_X
    HK_Float _ballisticCoef_y;       // DRAG_BCOEF_Y
    HK_Float _dragObsNoise;          // DRAG_M_NSE
    HK_Float _momentumDragCoef;      // DRAG_MCOEF
    HK_Float _ognmTestScaleFactor;   // OGNM_TEST_SF
    HK_Float _baroGndEffectDeadZone; // GND_EFF_DZ, m
    HK_Int8 _primary_core;           // PRIMARY
    HK_Int8 _log_level;              // LOG_LEVEL: 0 all, 1 XKF4, 2 XKF4 and GSF, 3 none
    HK_Float _gpsVAccThreshold;      // GPS_VACC_MAX, m

protected:
    // Lane selection of UpdateFilter, after every core ran (tests step it
    // through fake scores).
    void selectCore(uint64_t now_us);
    void updateCoreRelativeErrors();
    bool coreBetterScore(uint8_t new_core, uint8_t current_core) const;
    void updateLaneSwitchPosResetData(uint8_t new_primary, uint8_t old_primary);
    void switchLane(uint8_t new_primary);
    void convert_parameters();
    bool makeCores();

    HK_NavEKF_Source _sources;
    RecordWriter *_record_writer = nullptr;

    NavEKF3_core *_core = nullptr;
    uint8_t _num_cores = 0;
    uint8_t _primary = 0;
    uint32_t _frameTimeUsec = 0;
    uint8_t _framesPerPrediction = 1;
    uint64_t _imuSampleTime_us = 0;
    uint64_t _lastLogWrite_us = 0;
    uint32_t _lastLaneSwitch_ms = 0;
    bool _runCoreSelection = false;
    bool _coreSetupRequired[CORE_TABLE_SIZE] = {};
    uint8_t _coreImuIndex[CORE_TABLE_SIZE] = {};
    float _coreRelativeErrors[CORE_TABLE_SIZE] = {};
    float _coreErrorScores[CORE_TABLE_SIZE] = {};
    uint64_t _coreLastTimePrimary_us[CORE_TABLE_SIZE] = {};
    // the last primary unhealthy or selection began, us
    static uint64_t lastUnhealthyTime_us;
    // north/east position jump of lane switches
    struct {
        uint32_t last_function_call_ms;
        bool core_changed;
        uint32_t last_primary_change_ms;
        Vector2<float> core_delta_m;
    } _pos_reset_data = {};
};
