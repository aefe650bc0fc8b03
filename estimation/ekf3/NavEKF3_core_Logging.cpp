// NavEKF3_core: the core's log records (LogStructure_EKF3.hpp).
#include "core/logger/HK_Logger.hpp"
#include "core/math/HK_Math.hpp"
#include "estimation/dal/HK_DAL.hpp"
#include "estimation/ekf3/EKFGSF_yaw.hpp"
#include "estimation/ekf3/LogStructure_EKF3.hpp"
#include "estimation/ekf3/LogStructure_EKFGSF.hpp"
#include "estimation/ekf3/NavEKF3.hpp"
#include "estimation/ekf3/NavEKF3_core.hpp"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint32_t XKV_INTERVAL_MS = 491;
constexpr uint32_t XKT_INTERVAL_MS = 5000;

// One template serves every record type, which only has to share these field names. Call it after
// the packet is zeroed with pkt{}, and before write_record sends the bytes.
template <typename T> void header(T &pkt, uint8_t id, uint64_t time_us, uint8_t core)
{
    pkt.head1 = HEAD_BYTE1;
    pkt.head2 = HEAD_BYTE2;
    pkt.msgid = id;
    pkt.time_us = time_us;
    pkt.core = core;
}

// value x 100 truncated toward zero into an int16 field
int16_t c100(float v)
{
    // The int16 range limits the input to about ±327.67. Digits past the second decimal are
    // dropped, so 1.239 becomes 123 and -1.239 becomes -123.
    return int16_t(v * 100.0f);
}

bool is_primary(const NavEKF3 &fe, uint8_t core)
{
    // The core number is cast to the index's signed type, so a negative primary index matches no
    // core numbered below 128.
    return fe.getPrimaryCoreIndex() == int8_t(core);
}

} // namespace

// The early returns make the levels nest: 3 writes nothing, 1 writes XKF4 only, 2 adds the yaw
// estimator's records, and any other value writes the full set. Where a record stands among the
// returns therefore decides at which levels it appears.
void NavEKF3_core::Log_Write(uint64_t time_us)
{
    const int8_t level = frontend->_log_level.get();
    if (level == 3) {
        return;
    }
    Log_Write_XKF4(time_us);
    if (level == 1) {
        return;
    }
    if (yawEstimator != nullptr) {
        yawEstimator->Log_Write(time_us, LOG_XKY0_MSG, LOG_XKY1_MSG,
                                HK_DAL::logging_core(core_index));
    }
    if (level == 2) {
        return;
    }
    Log_Write_XKF1(time_us);
    Log_Write_XKF2(time_us);
    Log_Write_XKF3(time_us);
    if (is_primary(*frontend, core_index)) {
        Log_Write_XKF5(time_us);
    }
    Log_Write_XKFS(time_us);
    Log_Write_Quaternion(time_us);
    // XKFD follows a newer body or wheel odometry sample; none reaches the
    // filter on this board
    // the covariance exists once the core is initialised
    if (is_primary(*frontend, core_index) && statesInitialised_) {
        Log_Write_XKV(time_us);
    }
    // Called on each full-level pass; the interval test is inside, as it is for XKV.
    Log_Write_Timing(time_us);
}

void NavEKF3_core::Log_Write_XKF1(uint64_t time_us) const
{
    Vector3<float> euler, vel, gyroBias;
    Vector2<float> posNE;
    // The position getters' results are discarded and the record is written either way, so this
    // zero is what gets logged if getPosD leaves it untouched.
    float posD = 0.0f;
    getEulerAngles(euler);
    getVelNED(vel);
    (void)getPosNE(posNE);
    (void)getPosD(posD);
    getGyroBias(gyroBias);
    Location origin;
    // With no origin set the height is logged as 0, which a reader cannot tell from an origin at
    // zero altitude.
    const int32_t originHgt = getOriginLLH(origin) ? origin.alt : 0;
    log_XKF1 pkt{};
    header(pkt, LOG_XKF1_MSG, time_us, HK_DAL::logging_core(core_index));
    pkt.roll = c100(euler.x * HK_RAD_TO_DEG);
    pkt.pitch = c100(euler.y * HK_RAD_TO_DEG);
    // Yaw is wrapped to centidegrees from 0 to 36000 and stored unsigned, because headings above
    // 327.67 deg would overflow an int16. For example, -90 deg gives -9000, which wraps to 27000.
    pkt.yaw = uint16_t(wrap_360_cd(euler.z * HK_RAD_TO_DEG * 100.0f));
    pkt.velN = vel.x;
    pkt.velE = vel.y;
    pkt.velD = vel.z;
    pkt.posD_dot = getPosDownDerivative();
    pkt.posN = posNE.x;
    pkt.posE = posNE.y;
    pkt.posD = posD;
    // The resolution is 0.01 deg, so a smaller bias is logged as zero.
    pkt.gyrX = c100(gyroBias.x * HK_RAD_TO_DEG);
    pkt.gyrY = c100(gyroBias.y * HK_RAD_TO_DEG);
    pkt.gyrZ = c100(gyroBias.z * HK_RAD_TO_DEG);
    pkt.originHgt = originHgt;
    frontend->write_record(&pkt, sizeof(pkt));
}

void NavEKF3_core::Log_Write_XKF2(uint64_t time_us) const
{
    Vector3<float> accelBias, wind, magNED, magXYZ;
    getAccelBias(accelBias);
    (void)getWind(wind);
    getMagNED(magNED);
    getMagXYZ(magXYZ);
    log_XKF2 pkt{};
    header(pkt, LOG_XKF2_MSG, time_us, HK_DAL::logging_core(core_index));
    pkt.accBiasX = c100(accelBias.x);
    pkt.accBiasY = c100(accelBias.y);
    pkt.accBiasZ = c100(accelBias.z);
    pkt.windN = c100(wind.x);
    pkt.windE = c100(wind.y);
    // Unlike the fields above, these are cast without scaling, so the fraction of the getter's
    // value is lost.
    pkt.magN = int16_t(magNED.x);
    pkt.magE = int16_t(magNED.y);
    pkt.magD = int16_t(magNED.z);
    pkt.magX = int16_t(magXYZ.x);
    pkt.magY = int16_t(magXYZ.y);
    pkt.magZ = int16_t(magXYZ.z);
    frontend->write_record(&pkt, sizeof(pkt));
}

void NavEKF3_core::Log_Write_XKF3(uint64_t time_us) const
{
    log_XKF3 pkt{};
    header(pkt, LOG_XKF3_MSG, time_us, HK_DAL::logging_core(core_index));
    // innovVelPos holds the velocity innovations north, east and down in 0 to 2, then the position
    // innovations in the same order in 3 to 5.
    pkt.innovVN = c100(innovVelPos[0]);
    pkt.innovVE = c100(innovVelPos[1]);
    pkt.innovVD = c100(innovVelPos[2]);
    pkt.innovPN = c100(innovVelPos[3]);
    pkt.innovPE = c100(innovVelPos[4]);
    pkt.innovPD = c100(innovVelPos[5]);
    // Scaled by 1000 instead of 100 because field innovations are small: 0.25 gauss is stored as
    // 250.
    pkt.innovMX = int16_t(innovMag.x * 1000.0f);
    pkt.innovMY = int16_t(innovMag.y * 1000.0f);
    pkt.innovMZ = int16_t(innovMag.z * 1000.0f);
    pkt.innovYaw = c100(innovYaw * HK_RAD_TO_DEG);
    pkt.innovVT = c100(innovVtas);
    pkt.rerr = frontend->coreRelativeError(core_index);
    pkt.errorScore = frontend->coreErrorScore(core_index);
    frontend->write_record(&pkt, sizeof(pkt));
}

void NavEKF3_core::Log_Write_XKF4(uint64_t time_us) const
{
    float velVar = 0.0f, posVar = 0.0f, hgtVar = 0.0f, tasVar = 0.0f;
    Vector3<float> magVar;
    Vector2<float> offset;
    (void)getVariances(velVar, posVar, hgtVar, magVar, tasVar, offset);
    // One field stands for all three axes, so the worst axis is logged: 0.2, 0.7 and 0.4 give 70
    // after scaling.
    const float magMax = std::max(std::max(magVar.x, magVar.y), magVar.z);
    log_XKF4 pkt{};
    header(pkt, LOG_XKF4_MSG, time_us, HK_DAL::logging_core(core_index));
    // No square root is taken here; the values are logged as getVariances delivers them, times
    // 100.
    pkt.sqrtvarV = c100(velVar);
    pkt.sqrtvarP = c100(posVar);
    pkt.sqrtvarH = c100(hgtVar);
    pkt.sqrtvarM = c100(magMax);
    pkt.sqrtvarVT = c100(tasVar);
    // The variance becomes a standard deviation. The comparison keeps a negative value, or a NaN,
    // away from sqrtf and logs 0 instead.
    pkt.tiltErr = tiltErrorVariance > 0.0f ? sqrtf(tiltErrorVariance) : 0.0f;
    pkt.offsetNorth = offset.x;
    pkt.offsetEast = offset.y;
    pkt.faults = getFilterFaults();
    // One bit per timeout, with position in bit 0 and velocity in bit 1. Position and height timed
    // out together give 1 + 4 = 5.
    pkt.timeouts =
        uint8_t((posTimeout ? 1U : 0U) | (velTimeout ? 2U : 0U) | (hgtTimeout ? 4U : 0U) |
                (magTimeout ? 8U : 0U) | (tasTimeout ? 16U : 0U) | (dragTimeout ? 32U : 0U));
    pkt.solution = filterStatus;
    pkt.gps = gpsCheckStatus;
    pkt.primary = frontend->getPrimaryCoreIndex();
    frontend->write_record(&pkt, sizeof(pkt));
}

void NavEKF3_core::Log_Write_XKF5(uint64_t time_us) const
{
    log_XKF5 pkt{};
    header(pkt, LOG_XKF5_MSG, time_us, HK_DAL::logging_core(core_index));
    // The worse of the two flow axes as a percentage of its gate, saturated at 255: a ratio of 0.5
    // logs 50 and a ratio of 3.0 logs 255.
    const float ni = std::max(flowTestRatio[0], flowTestRatio[1]) * 100.0f;
    pkt.normInnov = ni >= 255.0f ? 255 : uint8_t(ni);
    pkt.FIX = int16_t(innovOptFlow.x * 1000.0f);
    pkt.FIY = int16_t(innovOptFlow.y * 1000.0f);
    pkt.AFI = int16_t(auxFlowObsInnov * 1000.0f);
    // Both values are positive downwards, so terrain minus position is the height above ground:
    // terrain 0 and position -12.5 m give 1250 cm. The clamp on the next line holds heights beyond
    // the int16 range at its ends.
    const float hagl = (terrainState - stateStruct.position.z) * 100.0f;
    pkt.HAGL = int16_t(std::min(std::max(hagl, -32768.0f), 32767.0f));
    pkt.offset = c100(terrainState);
    pkt.RI = c100(innovRng);
    // Clamped to the uint16 range, so a range above 655.35 m logs as 65535.
    pkt.meaRng = uint16_t(std::min(std::max(100.0f * rangeDataDelayed.rng, 0.0f), 65535.0f));
    // A variance that has gone slightly negative is raised to 0 before the root, which would
    // otherwise be NaN. A Popt of 0.25 logs as 50.
    pkt.errHAGL = uint16_t(100.0f * sqrtf(std::max(Popt, 0.0f)));
    // outputTrackError is not a direction: its three components hold separate angle, velocity and
    // position errors.
    pkt.angErr = outputTrackError.x;
    pkt.velErr = outputTrackError.y;
    pkt.posErr = outputTrackError.z;
    frontend->write_record(&pkt, sizeof(pkt));
}

void NavEKF3_core::Log_Write_XKFS(uint64_t time_us) const
{
    log_XKFS pkt{};
    header(pkt, LOG_XKFS_MSG, time_us, HK_DAL::logging_core(core_index));
    pkt.mag_index = magSelectIndex;
    pkt.baro_index = selected_baro;
    pkt.gps_index = selected_gps;
    pkt.airspeed_index = selected_airspeed;
    pkt.source_set = frontend->sources().getPosVelYawSourceSetIndex();
    frontend->write_record(&pkt, sizeof(pkt));
}

void NavEKF3_core::Log_Write_Quaternion(uint64_t time_us) const
{
    log_XKQ pkt{};
    header(pkt, LOG_XKQ_MSG, time_us, HK_DAL::logging_core(core_index));
    // Taken from the newest output sample, not from stateStruct.quat, which is the state the
    // fusion steps correct.
    pkt.q1 = outputDataNew.quat.q1;
    pkt.q2 = outputDataNew.quat.q2;
    pkt.q3 = outputDataNew.quat.q3;
    pkt.q4 = outputDataNew.quat.q4;
    frontend->write_record(&pkt, sizeof(pkt));
}

void NavEKF3_core::Log_Write_XKV(uint64_t time_us)
{
    const uint32_t now_ms = dal.millis();
    // Unsigned subtraction keeps the interval right when the millisecond counter wraps: a last
    // time of 4294967200 and a present time of 300 give 396, so this call still waits.
    if (now_ms - lastXKVLogTime_ms < XKV_INTERVAL_MS) {
        return;
    }
    lastXKVLogTime_ms = now_ms;
    log_XKV pkt{};
    header(pkt, LOG_XKV1_MSG, time_us, HK_DAL::logging_core(core_index));
    for (uint8_t i = 0; i < 12; i++) {
        pkt.v[i] = P[i][i];
    }
    frontend->write_record(&pkt, sizeof(pkt));
    // The packet is reused for the second half, so both records carry the same time and core. The
    // loop below overwrites all 12 values, leaving nothing of states 0 to 11 behind.
    pkt.msgid = LOG_XKV2_MSG;
    for (uint8_t i = 0; i < 12; i++) {
        pkt.v[i] = P[12 + i][12 + i];
    }
    frontend->write_record(&pkt, sizeof(pkt));
}

void NavEKF3_core::Log_Write_Timing(uint64_t time_us)
{
    // An interval of exactly 5000 ms still returns. The clock is the IMU sample time, not
    // dal.millis() as for XKV.
    if (imuSampleTime_ms - lastTimingLogTime_ms <= XKT_INTERVAL_MS) {
        return;
    }
    lastTimingLogTime_ms = imuSampleTime_ms;
    log_XKT pkt{};
    header(pkt, LOG_XKT_MSG, time_us, HK_DAL::logging_core(core_index));
    pkt.timing_count = timing.count;
    pkt.dtIMUavg_min = timing.dtIMUavg_min;
    pkt.dtIMUavg_max = timing.dtIMUavg_max;
    pkt.dtEKFavg_min = timing.dtEKFavg_min;
    pkt.dtEKFavg_max = timing.dtEKFavg_max;
    pkt.delAngDT_min = timing.delAngDT_min;
    pkt.delAngDT_max = timing.delAngDT_max;
    pkt.delVelDT_min = timing.delVelDT_min;
    pkt.delVelDT_max = timing.delVelDT_max;
    frontend->write_record(&pkt, sizeof(pkt));
    // Starts a new collection window, so each record's extremes cover only the time since the
    // record before it. It must follow the copying above.
    timing = {};
}
