/*
 * Runs one or more NavEKF3_core lanes and presents a single one, _core[_primary], to callers.
 * InitialiseFilter derives the timing from the loop rate, builds the cores once and bootstraps
 * them, and can be called again until it returns true. UpdateFilter then steps the cores, and
 * selectCore compares their error scores to decide whether _primary moves. A switch while armed,
 * automatic or through checkLaneSwitch, first goes through updateLaneSwitchPosResetData, whose
 * stored jump getLastPosNorthEastReset later hands out. Before the cores exist _core is null and
 * _num_cores is 0, which is why queries test the pointer while commands and pushed samples may
 * simply loop over zero cores.
 */
#include "estimation/ekf3/NavEKF3.hpp"

#include "core/logger/HK_Logger.hpp"
#include "core/math/HK_Math.hpp"
#include "estimation/dal/HK_DAL.hpp"
#include "estimation/ekf3/NavEKF3_core.hpp"
#include "hal/HK_HAL.hpp"
#include "sensors/opticalflow/HK_OpticalFlow.hpp"

#include <algorithm>
#include <cstddef>
#include <new>

namespace {

constexpr uint8_t SEVERITY_CRITICAL = 2;
constexpr uint8_t SEVERITY_WARNING = 4;
// Free memory kept beyond the cores, bytes.
constexpr uint32_t CORE_MEMORY_MARGIN = 4096;
// Healthy time before lane selection starts, and the time a former
// primary waits before it may take over again, us.
constexpr uint64_t CORE_SELECT_DELAY_US = 10000000ULL;
constexpr uint32_t MANUAL_SWITCH_HOLDOFF_MS = 5000;
// Accumulated relative error at or below which another core may take over from a primary that is
// still healthy.
constexpr float RELATIVE_ERROR_SWITCH = -0.5f;

} // namespace

// Static, so it belongs to the class and not to one filter object. Zero means that no time has
// been stamped yet.
uint64_t NavEKF3::lastUnhealthyTime_us = 0;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#define EK3_OFS(m) offsetof(NavEKF3, m)
// Each row gives name, member offset, default, flags, index and type. Indices 1 and 9 are left
// out: convert_parameters looks up the old GPS type and altitude source under them, so a new row
// must not take them. The nested row has an empty name and offset 0, because the rows of var_info2
// also measure their offsets from the start of NavEKF3. The HK_PARAM_NONE row ends the table and
// must stay last.
const HK_Param::GroupInfo NavEKF3::var_info[] = {
    {"ENABLE", EK3_OFS(_enable), {1.0f}, HK_Param::FLAG_ENABLE, 0, HK_PARAM_INT8},
    {"VELNE_M_NSE", EK3_OFS(_gpsHorizVelNoise), {0.5f}, 0, 2, HK_PARAM_FLOAT},
    {"VELD_M_NSE", EK3_OFS(_gpsVertVelNoise), {0.7f}, 0, 3, HK_PARAM_FLOAT},
    {"VEL_I_GATE", EK3_OFS(_gpsVelInnovGate), {500.0f}, 0, 4, HK_PARAM_INT16},
    {"POSNE_M_NSE", EK3_OFS(_gpsHorizPosNoise), {0.5f}, 0, 5, HK_PARAM_FLOAT},
    {"POS_I_GATE", EK3_OFS(_gpsPosInnovGate), {500.0f}, 0, 6, HK_PARAM_INT16},
    {"GLITCH_RAD", EK3_OFS(_gpsGlitchRadiusMax), {25.0f}, 0, 7, HK_PARAM_INT8},
    {"ALT_M_NSE", EK3_OFS(_baroAltNoise), {2.0f}, 0, 10, HK_PARAM_FLOAT},
    {"HGT_I_GATE", EK3_OFS(_hgtInnovGate), {500.0f}, 0, 11, HK_PARAM_INT16},
    {"HGT_DELAY", EK3_OFS(_hgtDelay_ms), {60.0f}, 0, 12, HK_PARAM_INT16},
    {"MAG_M_NSE", EK3_OFS(_magNoise), {0.05f}, 0, 13, HK_PARAM_FLOAT},
    {"MAG_CAL", EK3_OFS(_magCal), {2.0f}, 0, 14, HK_PARAM_INT8},
    {"MAG_I_GATE", EK3_OFS(_magInnovGate), {300.0f}, 0, 15, HK_PARAM_INT16},
    {"EAS_M_NSE", EK3_OFS(_easNoise), {1.4f}, 0, 16, HK_PARAM_FLOAT},
    {"EAS_I_GATE", EK3_OFS(_tasInnovGate), {400.0f}, 0, 17, HK_PARAM_INT16},
    {"RNG_M_NSE", EK3_OFS(_rngNoise), {0.5f}, 0, 18, HK_PARAM_FLOAT},
    {"RNG_I_GATE", EK3_OFS(_rngInnovGate), {500.0f}, 0, 19, HK_PARAM_INT16},
    {"MAX_FLOW", EK3_OFS(_maxFlowRate), {2.5f}, 0, 20, HK_PARAM_FLOAT},
    {"FLOW_M_NSE", EK3_OFS(_flowNoise), {0.25f}, 0, 21, HK_PARAM_FLOAT},
    {"FLOW_I_GATE", EK3_OFS(_flowInnovGate), {300.0f}, 0, 22, HK_PARAM_INT16},
    {"FLOW_DELAY", EK3_OFS(_flowDelay_ms), {10.0f}, 0, 23, HK_PARAM_INT8},
    {"GYRO_P_NSE", EK3_OFS(_gyrNoise), {0.015f}, 0, 24, HK_PARAM_FLOAT},
    {"ACC_P_NSE", EK3_OFS(_accNoise), {0.35f}, 0, 25, HK_PARAM_FLOAT},
    {"GBIAS_P_NSE", EK3_OFS(_gyroBiasProcessNoise), {0.001f}, 0, 26, HK_PARAM_FLOAT},
    {"ABIAS_P_NSE", EK3_OFS(_accelBiasProcessNoise), {0.02f}, 0, 28, HK_PARAM_FLOAT},
    {"WIND_P_NSE", EK3_OFS(_windVelProcessNoise), {0.1f}, 0, 30, HK_PARAM_FLOAT},
    {"WIND_PSCALE", EK3_OFS(_wndVarHgtRateScale), {1.0f}, 0, 31, HK_PARAM_FLOAT},
    {"GPS_CHECK", EK3_OFS(_gpsCheck), {31.0f}, 0, 32, HK_PARAM_INT8},
    {"IMU_MASK", EK3_OFS(_imu_mask), {3.0f}, 0, 33, HK_PARAM_INT8},
    {"CHECK_SCALE", EK3_OFS(_gpsCheckScaler), {100.0f}, 0, 34, HK_PARAM_INT16},
    {"NOAID_M_NSE", EK3_OFS(_noaidHorizNoise), {10.0f}, 0, 35, HK_PARAM_FLOAT},
    {"BETA_MASK", EK3_OFS(_betaMask), {0.0f}, 0, 36, HK_PARAM_INT8},
    {"YAW_M_NSE", EK3_OFS(_yawNoise), {0.5f}, 0, 37, HK_PARAM_FLOAT},
    {"YAW_I_GATE", EK3_OFS(_yawInnovGate), {300.0f}, 0, 38, HK_PARAM_INT16},
    {"TAU_OUTPUT", EK3_OFS(_tauVelPosOutput), {25.0f}, 0, 39, HK_PARAM_INT8},
    {"MAGE_P_NSE", EK3_OFS(_magEarthProcessNoise), {0.001f}, 0, 40, HK_PARAM_FLOAT},
    {"MAGB_P_NSE", EK3_OFS(_magBodyProcessNoise), {0.0001f}, 0, 41, HK_PARAM_FLOAT},
    {"RNG_USE_HGT", EK3_OFS(_useRngSwHgt), {-1.0f}, 0, 42, HK_PARAM_INT8},
    {"TERR_GRAD", EK3_OFS(_terrGradMax), {0.1f}, 0, 43, HK_PARAM_FLOAT},
    {"BCN_M_NSE", EK3_OFS(_rngBcnNoise), {1.0f}, 0, 44, HK_PARAM_FLOAT},
    {"BCN_I_GTE", EK3_OFS(_rngBcnInnovGate), {500.0f}, 0, 45, HK_PARAM_INT16},
    {"BCN_DELAY", EK3_OFS(_rngBcnDelay_ms), {50.0f}, 0, 46, HK_PARAM_INT8},
    {"RNG_USE_SPD", EK3_OFS(_useRngSwSpd), {2.0f}, 0, 47, HK_PARAM_FLOAT},
    {"ACC_BIAS_LIM", EK3_OFS(_accBiasLim), {1.0f}, 0, 48, HK_PARAM_FLOAT},
    {"MAG_MASK", EK3_OFS(_magMask), {0.0f}, 0, 49, HK_PARAM_INT8},
    {"OGN_HGT_MASK", EK3_OFS(_originHgtMode), {0.0f}, 0, 50, HK_PARAM_INT8},
    {"VIS_VERR_MIN", EK3_OFS(_visOdmVelErrMin), {0.1f}, 0, 51, HK_PARAM_FLOAT},
    {"VIS_VERR_MAX", EK3_OFS(_visOdmVelErrMax), {0.9f}, 0, 52, HK_PARAM_FLOAT},
    {"WENC_VERR", EK3_OFS(_wencOdmVelErr), {0.1f}, 0, 53, HK_PARAM_FLOAT},
    {"FLOW_USE", EK3_OFS(_flowUse), {1.0f}, 0, 54, HK_PARAM_INT8},
    {"HRT_FILT", EK3_OFS(_hrt_filt_freq), {2.0f}, 0, 55, HK_PARAM_FLOAT},
    {"MAG_EF_LIM", EK3_OFS(_mag_ef_limit), {50.0f}, 0, 56, HK_PARAM_INT16},
    {"GSF_RUN_MASK", EK3_OFS(_gsfRunMask), {3.0f}, 0, 57, HK_PARAM_INT8},
    {"GSF_USE_MASK", EK3_OFS(_gsfUseMask), {3.0f}, 0, 58, HK_PARAM_INT8},
    {"GSF_RST_MAX", EK3_OFS(_gsfResetMaxCount), {2.0f}, 0, 60, HK_PARAM_INT8},
    {"ERR_THRESH", EK3_OFS(_err_thresh), {0.2f}, 0, 61, HK_PARAM_FLOAT},
    {"AFFINITY", EK3_OFS(_affinity), {0.0f}, 0, 62, HK_PARAM_INT32},
    {"", 0, {var_info2}, HK_Param::FLAG_NESTED_OFFSET, 63, HK_PARAM_GROUP},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};

// Continues the table with its own index range, so an index here may equal one in var_info without
// meaning the same parameter. The SRC row carries the offset of _sources because the table it
// nests belongs to that object.
const HK_Param::GroupInfo NavEKF3::var_info2[] = {
    {"SRC",
     EK3_OFS(_sources),
     {HK_NavEKF_Source::var_info},
     HK_Param::FLAG_NESTED_OFFSET,
     1,
     HK_PARAM_GROUP},
    {"DRAG_BCOEF_X", EK3_OFS(_ballisticCoef_x), {0.0f}, 0, 2, HK_PARAM_FLOAT},
    {"DRAG_BCOEF_Y", EK3_OFS(_ballisticCoef_y), {0.0f}, 0, 3, HK_PARAM_FLOAT},
    {"DRAG_M_NSE", EK3_OFS(_dragObsNoise), {0.5f}, 0, 4, HK_PARAM_FLOAT},
    {"DRAG_MCOEF", EK3_OFS(_momentumDragCoef), {0.0f}, 0, 5, HK_PARAM_FLOAT},
    {"OGNM_TEST_SF", EK3_OFS(_ognmTestScaleFactor), {2.0f}, 0, 6, HK_PARAM_FLOAT},
    {"GND_EFF_DZ", EK3_OFS(_baroGndEffectDeadZone), {4.0f}, 0, 7, HK_PARAM_FLOAT},
    {"PRIMARY", EK3_OFS(_primary_core), {0.0f}, 0, 8, HK_PARAM_INT8},
    {"LOG_LEVEL", EK3_OFS(_log_level), {0.0f}, 0, 9, HK_PARAM_INT8},
    {"GPS_VACC_MAX", EK3_OFS(_gpsVAccThreshold), {0.0f}, 0, 10, HK_PARAM_FLOAT},
    {"", 0, {0.0f}, 0, 0, HK_PARAM_NONE},
};
#undef EK3_OFS
#pragma GCC diagnostic pop

NavEKF3::NavEKF3()
{
    HK_Param::setup_object_defaults(this, var_info);
}

NavEKF3_core *NavEKF3::core(uint8_t i) const
{
    // Null for an index past the last core, and so for every index until makeCores has set the
    // count.
    return i < _num_cores ? &_core[i] : nullptr;
}

uint32_t NavEKF3::core_block_bytes(uint8_t num_cores)
{
    // The count is widened before the multiplication, so the product is formed in 32 bits.
    return uint32_t(num_cores) * uint32_t(sizeof(NavEKF3_core));
}

// --------------------------------------------------------- initialisation

bool NavEKF3::makeCores()
{
    // Fills _coreImuIndex from the IMU mask, checks and takes one block for all cores, and
    // constructs them in it. InitialiseFilter calls this only while _core is null, so a later
    // restart keeps the same block.
    HK_DAL &dal = HK::dal();
    const uint8_t imus_present =
        std::max(dal.ins().header().gyro_count, dal.ins().header().accel_count);
    // Sets one bit per IMU that can have a core. With three IMUs the count is capped at 2 and the
    // mask is (1 << 2) - 1 = 3; with one IMU it is 1, and with none it is 0.
    const uint8_t present_mask = uint8_t((1U << std::min(imus_present, MAX_CORES)) - 1U);
    // Drops the bits of IMUs that are not there, so a mask of 3 on a board with one IMU becomes 1.
    // If nothing remains the mask is 0, and the next InitialiseFilter returns at its first test.
    _imu_mask.set(int8_t(uint8_t(_imu_mask.get()) & present_mask));
    uint8_t n = 0;
    for (uint8_t imu = 0; imu < MAX_CORES; imu++) {
        if ((uint8_t(_imu_mask.get()) & (1U << imu)) != 0) {
            // Core numbers are packed while IMU numbers need not be: mask 2 with two IMUs gives a
            // single core 0 that runs on IMU 1. Code that needs the IMU must go through this table
            // and not use the core index.
            _coreImuIndex[n++] = imu;
        }
    }
    if (n == 0) {
        return false;
    }
    if (dal.available_memory() < core_block_bytes(n) + CORE_MEMORY_MARGIN) {
        HK_HAL::StatusTextSink::send(SEVERITY_CRITICAL, "EKF3 not enough memory");
        // With the enable flag cleared, InitialiseFilter returns at once on later calls, so the
        // failed request and its message are not repeated.
        _enable.set(0);
        return false;
    }
    void *block = dal.malloc_type(core_block_bytes(n), HK_HAL::Util::MEM_FAST);
    if (block == nullptr) {
        HK_HAL::StatusTextSink::send(SEVERITY_CRITICAL, "EKF3 allocation failed");
        _enable.set(0);
        return false;
    }
    _core = static_cast<NavEKF3_core *>(block);
    for (uint8_t i = 0; i < n; i++) {
        // Placement new constructs each core inside the block already obtained, so no further
        // request is made for the core objects themselves. The cores must never be passed to
        // delete.
        new (&_core[i]) NavEKF3_core(this);
        _coreSetupRequired[i] = true;
    }
    // Set only after every core is constructed, since the loops over _num_cores treat each counted
    // entry as a live object.
    _num_cores = n;
    return true;
}

// Each stage returns false without undoing the earlier ones, so a repeated call resumes: existing
// cores are kept and only those still marked in _coreSetupRequired are set up again. Once all are
// set up, every further call resets the selection state and bootstraps all cores anew.
bool NavEKF3::InitialiseFilter()
{
    if (_enable.get() == 0 || _imu_mask.get() == 0) {
        return false;
    }
    HK_DAL &dal = HK::dal();
    dal.start_frame(HK_DAL::FrameType::InitialiseFilterEKF3);
    _imuSampleTime_us = dal.micros64();
    const uint16_t rate_hz = dal.ins().header().loop_rate_hz;
    // Keeps a rate of zero out of the division below; the caller gets false and can try again.
    if (rate_hz == 0) {
        return false;
    }
    _frameTimeUsec = 1000000U / rate_hz;
    // Rounds the number of loop frames per 12 ms filter step to the nearest whole number. At 400
    // Hz a frame is 2500 us, 0.012 / 0.0025 = 4.8, plus 0.5 is 5.3, so 5 frames. At 50 Hz it is
    // 0.6 + 0.5 = 1.1, so 1 frame.
    _framesPerPrediction = uint8_t(TARGET_STEP_S / (float(_frameTimeUsec) * 1.0e-6f) + 0.5f);
    convert_parameters();

    if (_core == nullptr && !makeCores()) {
        return false;
    }
    bool ok = true;
    for (uint8_t i = 0; i < _num_cores; i++) {
        if (_coreSetupRequired[i]) {
            // The flag stays set for a core whose setup failed. The loop goes on to the remaining
            // cores, so one failure does not hold up the setup of the others.
            _coreSetupRequired[i] = !_core[i].setup_core(_coreImuIndex[i], i);
            ok = ok && !_coreSetupRequired[i];
        }
    }
    if (!ok) {
        return false;
    }
    for (float &e : _coreRelativeErrors) {
        e = 0.0f;
    }
    // The cast makes a negative parameter large, so -1 becomes 255, fails the range test and
    // selects core 0. A parameter of 1 with a single core also falls back to 0, which keeps
    // _primary a valid index.
    _primary = uint8_t(_primary_core.get()) < _num_cores ? uint8_t(_primary_core.get()) : 0;
    // Cleared before the bootstrap so that an origin from the previous run does not outlive the
    // restart.
    common_origin_valid = false;
    bool all = true;
    for (uint8_t i = 0; i < _num_cores; i++) {
        // The call stands left of && so that it runs for every core. With the operands swapped,
        // the first failure would skip the bootstrap of the cores after it.
        all = _core[i].InitialiseFilterBootstrap() && all;
    }
    // Zero means that the core has not lost the lead since this start, which lets it pass the
    // waiting time in selectCore.
    for (uint64_t &t : _coreLastTimePrimary_us) {
        t = 0;
    }
    _pos_reset_data = {};
    return all;
}

// Maps settings stored under the old indices to the EK3_SRC parameters, saving the results by
// name. It does nothing once the sources are configured, so it does not overwrite a source choice
// already made.
void NavEKF3::convert_parameters()
{
    if (_sources.configured()) {
        return;
    }
    uint16_t key = 0;
    if (!HK_Param::find_top_level_key_by_pointer(this, key)) {
        return;
    }
    // the GPS type and the altitude source of older firmware
    HK_Int8 gps_type;
    const HK_Param::ConversionInfo gps_info{key, 1, HK_PARAM_INT8, nullptr};
    const bool found_gps_type = HK_Param::find_old_parameter(&gps_info, &gps_type);
    // -1 stands for no stored type. It fails the range test below and also passes the later gt <=
    // 2 test, so a vehicle without an old GPS type can still get the flow source.
    const int8_t gt = found_gps_type ? gps_type.get() : int8_t(-1);
    // {POSXY, VELXY, VELZ} per old GPS type 0, 1, 2
    static const int8_t GPS_TYPE_SOURCES[3][3] = {{3, 3, 3}, {3, 3, 0}, {3, 0, 0}};
    // The type is the row index. Old type 1, for example, saves POSXY 3, VELXY 3 and VELZ 0. Types
    // outside 0 to 2 must not reach the table.
    if (gt >= 0 && gt <= 2) {
        (void)HK_Param::set_and_save_by_name("EK3_SRC1_POSXY", GPS_TYPE_SOURCES[gt][0]);
        (void)HK_Param::set_and_save_by_name("EK3_SRC1_VELXY", GPS_TYPE_SOURCES[gt][1]);
        (void)HK_Param::set_and_save_by_name("EK3_SRC1_VELZ", GPS_TYPE_SOURCES[gt][2]);
    } else {
        // No GPS source is saved on this path, so the source set is marked as configured
        // explicitly.
        _sources.mark_configured();
    }
    HK_Int8 alt_source;
    const HK_Param::ConversionInfo alt_info{key, 9, HK_PARAM_INT8, nullptr};
    if (HK_Param::find_old_parameter(&alt_info, &alt_source)) {
        // old altitude source 1-4 -> rangefinder, GPS, beacon, external nav
        static const int8_t ALT_SOURCES[5] = {-1, 2, 3, 4, 6};
        const int8_t a = alt_source.get();
        // Entry 0 of the table only fills the gap so that the old value can be the index; this
        // test keeps its -1 from being saved. An old value of 3 saves 4.
        if (a >= 1 && a <= 4) {
            (void)HK_Param::set_and_save_by_name("EK3_SRC1_POSZ", ALT_SOURCES[a]);
        }
    }
    if (_magCal.get() == 5) {
        (void)HK_Param::set_and_save_by_name("EK3_SRC1_YAW", 2);
    } else if (_magCal.get() == 6) {
        (void)HK_Param::set_and_save_by_name("EK3_SRC1_YAW", 3);
    }
    // a fitted flow sensor becomes the second set's horizontal velocity,
    // unless the old GPS type chose otherwise
    const HK_OpticalFlow *flow = HK::opticalflow();
    if (flow != nullptr && flow->enabled() && gt <= 2) {
        (void)HK_Param::set_and_save_by_name("EK3_SRC2_VELXY", 5);
    }
}

// ---------------------------------------------------------------- update

void NavEKF3::UpdateFilter()
{
    HK_DAL &dal = HK::dal();
    // The frame is opened even when there are no cores, and before the time is read, so the sample
    // time below comes from this frame.
    dal.start_frame(HK_DAL::FrameType::UpdateFilterEKF3);
    if (_core == nullptr) {
        return;
    }
    _imuSampleTime_us = dal.micros64();
    for (uint8_t i = 0; i < _num_cores; i++) {
        bool predict = true;
        // A core may put off its prediction when loop time is short, but only for a while. With 5
        // frames per prediction, skipping is allowed up to 7 frames since the last one; from 8 on
        // the core predicts however little time remains. The time check is made per core, so one
        // core may skip while another predicts.
        if (_core[i].getFramesSincePredict() <= uint32_t(_framesPerPrediction) + 2U &&
            dal.ekf_low_time_remaining(HK_DAL::EKFType::EKF3, i)) {
            predict = false;
        }
        _core[i].UpdateFilter(predict);
    }
    selectCore(_imuSampleTime_us);
    _sources.align_inactive_sources();
}

// Works in two stages. Selection first has to be unlocked by a primary that stays healthy for the
// delay, and _runCoreSelection then stays set for good. After that, scores are compared on each
// armed update, while a disarmed vehicle follows the PRIMARY parameter instead.
void NavEKF3::selectCore(uint64_t now_us)
{
    if (_num_cores == 0) {
        return;
    }
    if (!_runCoreSelection) {
        // The first call finds the stamp at zero and sets it, even with a healthy primary, so the
        // delay has a starting point. If that happens at 5 s and the primary stays healthy,
        // selection unlocks at the first update after 15 s. An unhealthy update before then moves
        // the stamp and restarts the wait.
        if (_core[_primary].healthy() && lastUnhealthyTime_us != 0) {
            _runCoreSelection = now_us - lastUnhealthyTime_us > CORE_SELECT_DELAY_US;
        } else {
            lastUnhealthyTime_us = now_us;
        }
    }
    HK_DAL &dal = HK::dal();
    if (_runCoreSelection && dal.armed()) {
        for (uint8_t i = 0; i < _num_cores; i++) {
            // All scores are taken before any comparison, so the relative errors and the primary's
            // score describe the same update.
            _coreErrorScores[i] = _core[i].errorScore();
        }
        const float primaryErrorScore = _coreErrorScores[_primary];
        updateCoreRelativeErrors();
        uint8_t newPrimary = _primary;
        bool altCoreAvailable = false;
        for (uint8_t i = 0; i < _num_cores; i++) {
            if (i == _primary) {
                continue;
            }
            // Each candidate is compared with the best found so far, not with the primary. The
            // time test stops a core that has just lost the lead from taking it straight back,
            // which would make the lanes flap. A core that never lost it has a stamp of 0 and
            // passes, because the clock is already beyond 10 s once selection has been unlocked.
            if (coreBetterScore(i, newPrimary) &&
                now_us - _coreLastTimePrimary_us[i] > CORE_SELECT_DELAY_US) {
                newPrimary = i;
                // Records whether this candidate is good enough to replace even a healthy primary:
                // either its accumulated advantage is large, or it has yaw alignment and the
                // primary has not.
                altCoreAvailable =
                    _coreRelativeErrors[i] <= RELATIVE_ERROR_SWITCH ||
                    (_core[i].yawAlignComplete() && !_core[_primary].yawAlignComplete());
            }
        }
        // A better candidate alone is not enough. The primary must score above 1, be unhealthy, or
        // face a candidate that earned altCoreAvailable, so small differences between good lanes
        // cause no switch.
        if (newPrimary != _primary &&
            (primaryErrorScore > 1.0f || !_core[_primary].healthy() || altCoreAvailable)) {
            // Must run while both cores can still be told apart as old and new.
            updateLaneSwitchPosResetData(newPrimary, _primary);
            // The sums were measured against the old primary and mean nothing against the new one,
            // so they start again from zero.
            for (float &e : _coreRelativeErrors) {
                e = 0.0f;
            }
            // Stamps the core that is losing the lead, so it has to come before switchLane
            // overwrites _primary.
            _coreLastTimePrimary_us[_primary] = now_us;
            switchLane(newPrimary);
        }
    }
    if (!dal.armed()) {
        const uint8_t want =
            uint8_t(_primary_core.get()) < _num_cores ? uint8_t(_primary_core.get()) : 0;
        // The parameter takes effect on the ground only if the wanted core is healthy; otherwise
        // the present primary stays and the test is repeated on the next update. _primary is set
        // directly, so no switch text is sent and the manual switch holdoff does not start.
        if (want != _primary && _core[want].healthy()) {
            _primary = want;
        }
    }
}

void NavEKF3::switchLane(uint8_t new_primary)
{
    _primary = new_primary;
    _lastLaneSwitch_ms = HK::dal().millis();
    HK_HAL::StatusTextSink::send(SEVERITY_CRITICAL, "EKF3 lane switch %u", unsigned(new_primary));
}

// Adds up, update by update, how much worse (positive) or better (negative) each core scores than
// the primary, so that a lasting advantage counts and a brief one does not.
void NavEKF3::updateCoreRelativeErrors()
{
    // The floor keeps the dead band at 0.05 or wider even when ERR_THRESH is set to zero.
    const float threshold = std::max(_err_thresh.get(), 0.05f);
    for (uint8_t i = 0; i < _num_cores; i++) {
        if (i == _primary) {
            continue;
        }
        const float d = _coreErrorScores[i] - _coreErrorScores[_primary];
        // Being worse always counts, while being better counts only beyond the threshold. With a
        // threshold of 0.2, a primary at 0.6 and another core at 0.3, d is -0.3 and the sum goes
        // to -0.3 and then -0.6, passing the -0.5 switch level on the second update. A core at 0.5
        // has d = -0.1 and adds nothing. The clamp to ±1 limits how much history later updates
        // have to outweigh.
        if (d > 0.0f || d < -threshold) {
            _coreRelativeErrors[i] = HK_CONSTRAIN_FLOAT(_coreRelativeErrors[i] + d, -1.0f, 1.0f);
        }
    }
}

// Ranks by health, then tilt alignment, then yaw alignment, and looks at the accumulated error
// only when these are equal. An unhealthy candidate never wins, but the health of current_core is
// not tested. Equal errors give false, so a tie keeps the current choice.
bool NavEKF3::coreBetterScore(uint8_t new_core, uint8_t current_core) const
{
    const NavEKF3_core &a = _core[new_core];
    const NavEKF3_core &b = _core[current_core];
    if (!a.healthy()) {
        return false;
    }
    if (a.tiltAlignComplete() != b.tiltAlignComplete()) {
        return a.tiltAlignComplete();
    }
    if (a.yawAlignComplete() != b.yawAlignComplete()) {
        return a.yawAlignComplete();
    }
    return _coreRelativeErrors[new_core] < _coreRelativeErrors[current_core];
}

void NavEKF3::checkLaneSwitch()
{
    HK_DAL &dal = HK::dal();
    // Logged before any early return, so requests that end up ignored are recorded too.
    dal.log_event3(HK_DAL::Event::checkLaneSwitch);
    const uint32_t now_ms = dal.millis();
    // Zero means that no switch has happened, so the first request is not held off. The unsigned
    // difference stays correct when the millisecond counter wraps.
    if (_lastLaneSwitch_ms != 0 && now_ms - _lastLaneSwitch_ms < MANUAL_SWITCH_HOLDOFF_MS) {
        return;
    }
    if (_num_cores == 0) {
        return;
    }
    // Sets the bar for a candidate. A primary at 1.4 is capped to 0.9, so another core at 0.95 is
    // refused although it scores better; a primary at 0.5 needs a candidate below 0.5. The bar
    // drops with each accepted candidate, so the lowest score wins.
    float lowest = std::min(_core[_primary].errorScore(), 0.9f);
    int8_t best = -1;
    for (uint8_t i = 0; i < _num_cores; i++) {
        if (i == _primary || !_core[i].healthy() || !_core[i].yawAlignComplete() ||
            !_core[i].tiltAlignComplete()) {
            continue;
        }
        const float score = _core[i].errorScore();
        if (score < lowest) {
            lowest = score;
            best = int8_t(i);
        }
    }
    if (best >= 0) {
        updateLaneSwitchPosResetData(uint8_t(best), _primary);
        switchLane(uint8_t(best));
    }
}

// Adds the position step that readers will see on a switch to _pos_reset_data. It only reads the
// cores and does not change _primary, so the caller has to follow it with switchLane.
void NavEKF3::updateLaneSwitchPosResetData(uint8_t new_primary, uint8_t old_primary)
{
    Vector2<float> pos_old, pos_new, reset;
    // While core_changed is set, nobody has collected the last jump, so the new one is added to
    // it. Two uncollected switches of +0.3 m and -0.1 m north are reported as one jump of +0.2 m.
    if (!_pos_reset_data.core_changed) {
        _pos_reset_data.core_delta_m.zero();
    }
    // A reset inside the old core that came after the last query has not been reported yet. It is
    // included here because later queries ask only the new primary.
    if (_core[old_primary].getLastPosNorthEastReset(reset) >
        _pos_reset_data.last_function_call_ms) {
        _pos_reset_data.core_delta_m += reset;
    }
    (void)_core[new_primary].getPosNE(pos_new);
    (void)_core[old_primary].getPosNE(pos_old);
    // New minus old is the step in the reported position: from 10.0 m to 10.4 m north gives +0.4
    // m.
    _pos_reset_data.core_delta_m += pos_new - pos_old;
    // Taken from the sample time, the same clock getLastPosNorthEastReset uses, and not from the
    // moment of the call.
    _pos_reset_data.last_primary_change_ms = _imuSampleTime_us / 1000U;
    _pos_reset_data.core_changed = true;
}

// Combines the jump of a lane switch with resets inside the primary core, and returns the time of
// the later of the two. Despite being const it consumes the pending jump, so the first reader
// after a switch affects what readers in later frames get.
uint32_t NavEKF3::getLastPosNorthEastReset(Vector2<float> &delta_m) const
{
    delta_m.zero();
    if (_core == nullptr) {
        return 0;
    }
    // the bookkeeping is the front end's, kept across const queries
    auto &data = const_cast<NavEKF3 *>(this)->_pos_reset_data;
    const uint32_t now_ms = uint32_t(_imuSampleTime_us / 1000U);
    // The second condition serves further readers in the same frame: once the first has cleared
    // core_changed, they still get the same switch jump because the sample time has not moved on.
    if (data.core_changed || data.last_function_call_ms == now_ms) {
        delta_m = data.core_delta_m;
        data.core_changed = false;
    }
    data.last_function_call_ms = now_ms;
    Vector2<float> core_delta;
    const uint32_t core_time_ms = _core[_primary].getLastPosNorthEastReset(core_delta);
    // A reset the new primary made before it took over is already part of the position used for
    // the switch jump, so only a later one is added. Otherwise it would be counted twice.
    if (core_time_ms > data.last_primary_change_ms) {
        delta_m += core_delta;
        return core_time_ms;
    }
    return data.last_primary_change_ms;
}

// ------------------------------------------------------------------ log

void NavEKF3::Log_Write()
{
    // The sample time serves as the key for one set of records per sample, so repeated calls
    // between updates write nothing.
    if (_core == nullptr || _lastLogWrite_us == _imuSampleTime_us) {
        return;
    }
    _lastLogWrite_us = _imuSampleTime_us;
    HK_DAL &dal = HK::dal();
    const uint64_t time_us = dal.micros64();
    for (uint8_t i = 0; i < _num_cores; i++) {
        _core[i].Log_Write(time_us);
    }
    dal.start_frame(HK_DAL::FrameType::LogWriteEKF3);
}

void NavEKF3::write_record(const void *record, uint16_t size) const
{
    // An installed writer replaces the logger entirely. With neither a writer nor a logger the
    // record is dropped silently.
    if (_record_writer != nullptr) {
        _record_writer->write_record(record, size);
    } else if (HK_Logger *logger = HK::logger()) {
        (void)logger->WriteBlock(record, size);
    }
}

void NavEKF3::set_enable(bool enable)
{
    _enable.set_and_save_ifchanged(int8_t(enable ? 1 : 0));
}

// -------------------------------------------------------------- queries

bool NavEKF3::healthy() const
{
    return _core != nullptr && _core[_primary].healthy();
}

uint16_t NavEKF3::getFilterFaults() const
{
    return _core != nullptr ? _core[_primary].getFilterFaults() : 0;
}

uint32_t NavEKF3::getFilterStatus() const
{
    return _core != nullptr ? _core[_primary].getFilterStatus() : 0;
}

bool NavEKF3::configuredToUseGPSForPosXY() const
{
    return _sources.getPosXYSource() == HK_NavEKF_Source::SourceXY::GPS;
}

bool NavEKF3::getPosNE(Vector2<float> &pos_ne_m) const
{
    // Cleared first so that the caller holds a defined value even when there is no core to ask.
    // The other queries with output arguments that clear them do so for the same reason.
    pos_ne_m.zero();
    return _core != nullptr && _core[_primary].getPosNE(pos_ne_m);
}

bool NavEKF3::getPosD(float &pos_d_m) const
{
    pos_d_m = 0.0f;
    return _core != nullptr && _core[_primary].getPosD(pos_d_m);
}

void NavEKF3::getVelNED(Vector3<float> &vel_ned_m_s) const
{
    vel_ned_m_s.zero();
    if (_core != nullptr) {
        _core[_primary].getVelNED(vel_ned_m_s);
    }
}

bool NavEKF3::getAirSpdVec(Vector3<float> &vel_m_s) const
{
    vel_m_s.zero();
    return _core != nullptr && _core[_primary].getAirSpdVec(vel_m_s);
}

bool NavEKF3::getAirSpdHealthData(float &innovation, float &variance,
                                  uint32_t &last_update_ms) const
{
    innovation = 0.0f;
    variance = 0.0f;
    last_update_ms = 0;
    return _core != nullptr &&
           _core[_primary].getAirSpdHealthData(innovation, variance, last_update_ms);
}

float NavEKF3::getPosDownDerivative() const
{
    return _core != nullptr ? _core[_primary].getPosDownDerivative() : 0.0f;
}

bool NavEKF3::getWind(Vector3<float> &wind_m_s) const
{
    wind_m_s.zero();
    return _core != nullptr && _core[_primary].getWind(wind_m_s);
}

bool NavEKF3::getLLH(Location &loc) const
{
    return _core != nullptr && _core[_primary].getLLH(loc);
}

bool NavEKF3::getHAGL(float &hagl_m) const
{
    return _core != nullptr && _core[_primary].getHAGL(hagl_m);
}

void NavEKF3::getEulerAngles(Vector3<float> &euler_rad) const
{
    euler_rad.zero();
    if (_core != nullptr) {
        _core[_primary].getEulerAngles(euler_rad);
    }
}

void NavEKF3::getRotationBodyToNED(Matrix3<float> &m) const
{
    m = Matrix3<float>::identity();
    if (_core != nullptr) {
        _core[_primary].getRotationBodyToNED(m);
    }
}

void NavEKF3::getQuaternion(QuaternionT<float> &q) const
{
    q = QuaternionT<float>();
    if (_core != nullptr) {
        _core[_primary].getQuaternion(q);
    }
}

void NavEKF3::getQuaternionBodyToNED(int8_t core, QuaternionT<float> &q) const
{
    q = QuaternionT<float>();
    if (_core == nullptr) {
        return;
    }
    // An index outside the cores means the primary: with two cores, both -1 and 2 select it. The
    // gyro and accelerometer bias queries use the same rule.
    const uint8_t i = core < 0 || core >= int8_t(_num_cores) ? _primary : uint8_t(core);
    Matrix3<float> m;
    _core[i].getRotationBodyToNED(m);
    q.from_rotation_matrix(m);
}

bool NavEKF3::use_compass() const
{
    return _core != nullptr && _core[_primary].use_compass();
}

bool NavEKF3::using_noncompass_for_yaw() const
{
    return _core != nullptr && _core[_primary].using_noncompass_for_yaw();
}

int8_t NavEKF3::getPrimaryCoreIndex() const
{
    return _core != nullptr ? int8_t(_primary) : -1;
}

int8_t NavEKF3::getPrimaryCoreIMUIndex() const
{
    return _core != nullptr ? int8_t(_core[_primary].getActiveGyroIndex()) : -1;
}

uint8_t NavEKF3::getActiveAirspeed() const
{
    return _core != nullptr ? _core[_primary].getActiveAirspeed() : 255;
}

const EKFGSF_yaw *NavEKF3::get_yawEstimator() const
{
    return _core != nullptr ? _core[_primary].get_yawEstimator() : nullptr;
}

void NavEKF3::getGyroBias(int8_t core, Vector3<float> &bias_rad_s) const
{
    bias_rad_s.zero();
    if (_core != nullptr) {
        _core[core < 0 || core >= int8_t(_num_cores) ? _primary : uint8_t(core)].getGyroBias(
            bias_rad_s);
    }
}

void NavEKF3::getAccelBias(int8_t core, Vector3<float> &bias_m_s2) const
{
    bias_m_s2.zero();
    if (_core != nullptr) {
        _core[core < 0 || core >= int8_t(_num_cores) ? _primary : uint8_t(core)].getAccelBias(
            bias_m_s2);
    }
}

bool NavEKF3::getOriginLLH(Location &loc) const
{
    if (_core == nullptr) {
        return false;
    }
    // The shared origin takes precedence over the primary's own, so the answer does not change
    // with the lane once it is valid.
    if (common_origin_valid) {
        loc = common_EKF_origin;
        return true;
    }
    return _core[_primary].getOriginLLH(loc);
}

uint32_t NavEKF3::getLastYawResetAngle(float &yaw_delta_rad) const
{
    yaw_delta_rad = 0.0f;
    return _core != nullptr ? _core[_primary].getLastYawResetAngle(yaw_delta_rad) : 0;
}

bool NavEKF3::getVariances(float &vel, float &pos, float &hgt, Vector3<float> &mag, float &tas,
                           Vector2<float> &offset) const
{
    vel = pos = hgt = tas = 0.0f;
    mag.zero();
    offset.zero();
    return _core != nullptr && _core[_primary].getVariances(vel, pos, hgt, mag, tas, offset);
}

// Stops at the first failure, so failure_msg holds a single reason. The parameter checks come
// before the core checks and can therefore report a setup problem even when no core exists.
bool NavEKF3::pre_arm_check(bool requires_position, char *failure_msg,
                            uint8_t failure_msg_len) const
{
    if (!_sources.pre_arm_check(requires_position, failure_msg, failure_msg_len)) {
        return false;
    }
    if ((_magCal.get() == 5 || _magCal.get() == 6) &&
        _sources.getYawSource() != HK_NavEKF_Source::SourceYaw::GPS) {
        HK_HAL::Util::snprintf(failure_msg, failure_msg_len,
                               "EK3_MAG_CAL and EK3_SRC1_YAW inconsistent");
        return false;
    }
    if (_core == nullptr) {
        HK_HAL::Util::snprintf(failure_msg, failure_msg_len, "no EKF3 cores");
        return false;
    }
    // Every core has to be healthy, not just the primary, since any of them may be switched to in
    // flight.
    for (uint8_t i = 0; i < _num_cores; i++) {
        if (_core[i].healthy()) {
            continue;
        }
        const char *reason = _core[i].prearm_failure_reason();
        // A core may give no reason, as null or as an empty string; a text with the core number is
        // used then, such as "EKF3 core 1 unhealthy".
        if (reason != nullptr && reason[0] != '\0') {
            HK_HAL::Util::snprintf(failure_msg, failure_msg_len, "%s", reason);
        } else {
            HK_HAL::Util::snprintf(failure_msg, failure_msg_len, "EKF3 core %d unhealthy", int(i));
        }
        return false;
    }
    return true;
}

// -------------------------------------------------------------- commands

bool NavEKF3::setOriginLLH(const Location &loc)
{
    HK_DAL &dal = HK::dal();
    // Recorded before the checks, so a refused request also appears in the log.
    dal.log_SetOriginLLH3(loc);
    if (_core == nullptr) {
        return false;
    }
    if (_sources.getPosXYSource() == HK_NavEKF_Source::SourceXY::GPS || common_origin_valid) {
        HK_HAL::StatusTextSink::send(SEVERITY_WARNING, "EKF3 refusing set origin");
        return false;
    }
    bool any = false;
    for (uint8_t i = 0; i < _num_cores; i++) {
        // The call comes first so that every core receives the origin even after one has accepted
        // it; success of a single core is enough for true.
        any = _core[i].setOriginLLH(loc) || any;
    }
    return any;
}

bool NavEKF3::resetHeightDatum()
{
    HK::dal().log_event3(HK_DAL::Event::resetHeightDatum);
    if (_core == nullptr) {
        return false;
    }
    bool all = true;
    for (uint8_t i = 0; i < _num_cores; i++) {
        // As in the bootstrap, the call comes before && so that one failing core does not stop the
        // others from resetting.
        all = _core[i].resetHeightDatum() && all;
    }
    return all;
}

void NavEKF3::resetGyroBias()
{
    HK::dal().log_event3(HK_DAL::Event::resetGyroBias);
    for (uint8_t i = 0; i < _num_cores; i++) {
        _core[i].resetGyroBias();
    }
}

void NavEKF3::requestYawReset()
{
    HK::dal().log_event3(HK_DAL::Event::requestYawReset);
    for (uint8_t i = 0; i < _num_cores; i++) {
        _core[i].EKFGSF_requestYawReset();
    }
}

void NavEKF3::setPosVelYawSourceSet(uint8_t source_set_idx)
{
    // The event is computed by adding the index to setSourceSet0, so index 2 gives the second
    // event after it. The test keeps a larger index from being logged as some unrelated event, and
    // the event values of the sets have to stay consecutive.
    if (source_set_idx < HK_NavEKF_Source::NUM_SOURCE_SETS) {
        HK::dal().log_event3(HK_DAL::Event(uint8_t(HK_DAL::Event::setSourceSet0) + source_set_idx));
    }
    _sources.setPosVelYawSourceSet(source_set_idx);
}

// ------------------------------------------------------- pushed samples

void NavEKF3::writeOptFlowMeas(uint8_t quality, const Vector2<float> &raw_flow_rates_rad_s,
                               const Vector2<float> &raw_gyro_rates_rad_s, uint32_t msec_flow_meas,
                               const Vector3<float> &pos_offset_m, float height_override_m)
{
    // The sample is recorded even when there are no cores yet, and before any core sees it. The
    // other write methods keep the same order.
    HK::dal().writeOptFlowMeas(quality, raw_flow_rates_rad_s, raw_gyro_rates_rad_s, msec_flow_meas,
                               pos_offset_m, height_override_m);
    for (uint8_t i = 0; i < _num_cores; i++) {
        _core[i].writeOptFlowMeas(quality, raw_flow_rates_rad_s, raw_gyro_rates_rad_s,
                                  msec_flow_meas, pos_offset_m, height_override_m);
    }
}

void NavEKF3::writeBodyFrameOdom(float quality, const Vector3<float> &del_pos_m,
                                 const Vector3<float> &del_ang_rad, float del_time_s,
                                 uint32_t time_ms, uint16_t delay_ms,
                                 const Vector3<float> &pos_offset_m)
{
    HK::dal().writeBodyFrameOdom(quality, del_pos_m, del_ang_rad, del_time_s, time_ms, delay_ms,
                                 pos_offset_m);
    for (uint8_t i = 0; i < _num_cores; i++) {
        _core[i].writeBodyFrameOdom(quality, del_pos_m, del_ang_rad, del_time_s, time_ms, delay_ms,
                                    pos_offset_m);
    }
}

void NavEKF3::writeExtNavData(const Vector3<float> &pos_m, const QuaternionT<float> &quat,
                              float pos_err_m, float ang_err_rad, uint32_t time_ms,
                              uint16_t delay_ms, uint32_t reset_time_ms)
{
    // recorded for replay; external navigation does not reach the cores
    HK::dal().writeExtNavData(pos_m, quat, pos_err_m, ang_err_rad, time_ms, delay_ms,
                              reset_time_ms);
}

void NavEKF3::writeExtNavVelData(const Vector3<float> &vel_m_s, float err_m_s, uint32_t time_ms,
                                 uint16_t delay_ms)
{
    HK::dal().writeExtNavVelData(vel_m_s, err_m_s, time_ms, delay_ms);
}

void NavEKF3::writeWheelOdom(float del_ang_rad, float del_time_s, uint32_t time_ms,
                             const Vector3<float> &pos_offset_m, float radius_m)
{
    HK::dal().writeWheelOdom(del_ang_rad, del_time_s, time_ms, pos_offset_m, radius_m);
    for (uint8_t i = 0; i < _num_cores; i++) {
        _core[i].writeWheelOdom(del_ang_rad, del_time_s, time_ms, pos_offset_m, radius_m);
    }
}

bool NavEKF3::getOptFlowSample(uint32_t &timestamp_ms, Vector2<float> &flow_rate,
                               Vector2<float> &body_rate, Vector2<float> &los_pred) const
{
    // The outputs are cleared here because no core is there to fill them; otherwise the caller
    // would read whatever its variables held before.
    if (_core == nullptr) {
        timestamp_ms = 0;
        flow_rate.zero();
        body_rate.zero();
        los_pred.zero();
        return false;
    }
    return _core[_primary].getOptFlowSample(timestamp_ms, flow_rate, body_rate, los_pred);
}

bool NavEKF3::getTerrainVariance(float &terrain) const
{
    terrain = _core != nullptr ? _core[_primary].getTerrainVariance() : 0.0f;
    return _core != nullptr;
}

void NavEKF3::setTerrainHgtStable(bool stable)
{
    for (uint8_t i = 0; i < _num_cores; i++) {
        _core[i].setTerrainHgtStable(stable);
    }
}
