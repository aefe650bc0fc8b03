// NavEKF3_core: air data. The true airspeed (|velocity - wind|) and, for a
// vehicle that flies forward with zero sideslip, a synthetic zero sideslip
// angle; both estimate the wind states and limit the velocity drift when
// nothing else holds it. A ground vehicle never enables the wind states,
// so neither runs there; both are exercised at core level.
#include "core/math/HK_Math.hpp"
#include "estimation/dal/HK_DAL.hpp"
#include "estimation/ekf3/NavEKF3.hpp"
#include "estimation/ekf3/NavEKF3_ObsModels.hpp"
#include "estimation/ekf3/NavEKF3_core.hpp"

#include <algorithm>
#include <cmath>

namespace {

// Airspeed fused at all only above this predicted airspeed, m/s.
constexpr float TAS_MIN_M_S = 1.0f;
// Time without a consistent airspeed after which it is used anyway, ms.
constexpr uint32_t TAS_RETRY_TIME_MS = 5000;
// Sideslip: interval, dead-reckoning declaration time (ms), observation
// variance (rad^2), least forward air-relative speed (m/s).
constexpr uint32_t BETA_INTERVAL_MS = 100;
constexpr uint32_t DEAD_RECKON_DECLARE_MS = 1000;
constexpr float BETA_VARIANCE = 0.03f;
constexpr float BETA_MIN_FORWARD_M_S = 5.0f;
// The compass step costs enough to skip one air-data step below this IMU
// interval, s.
constexpr float SKIP_IMU_DT_S = 0.005f;

} // namespace

void NavEKF3_core::SelectTasFusion()
{
    if (magFusePerformed && dtIMUavg < SKIP_IMU_DT_S && !tasSkipped) {
        tasSkipped = true;
        return;
    }
    tasSkipped = false;
    tasDataToFuse = storedTAS.recall(tasDataDelayed, imuDataDelayed.time_ms);
    if (tasDataToFuse && statesInitialised_ && !inhibitWindStates) {
        FuseAirspeed();
        prevTasStep_ms = imuSampleTime_ms;
    }
}

void NavEKF3_core::FuseAirspeed()
{
    const NavEKF3 &fe = *frontend;
    const float vn = stateStruct.velocity.x - stateStruct.wind_vel.x;
    const float ve = stateStruct.velocity.y - stateStruct.wind_vel.y;
    const float vd = stateStruct.velocity.z;
    const float V = sqrtf(sq(vn) + sq(ve) + sq(vd));
    if (V > TAS_MIN_M_S) {
        const uint8_t idx[5] = {4, 5, 6, 22, 23};
        const float h[5] = {vn / V, ve / V, vd / V, -vn / V, -ve / V};
        const float R = tasDataDelayed.tasVariance;
        float varInnov = R;
        for (uint8_t a = 0; a < 5; a++) {
            float row = 0.0f;
            for (uint8_t b = 0; b < 5; b++) {
                row += P[idx[a]][idx[b]] * h[b];
            }
            varInnov += h[a] * row;
        }
        innovVtas = V - tasDataDelayed.tas;
        varInnovVtas = varInnov;
        if (varInnov < R) {
            faultStatus.bad_airspeed = true;
            CovarianceInit();
            return;
        }
        faultStatus.bad_airspeed = false;
        fusionGains(idx, h, 5, varInnov, true);
        tasTestRatio =
            sq(innovVtas) / (sq(std::max(0.01f * float(fe._tasInnovGate.get()), 1.0f)) * varInnov);
        const bool consistent = tasTestRatio < 1.0f || badIMUdata;
        tasTimeout = imuSampleTime_ms - lastTasPassTime_ms > TAS_RETRY_TIME_MS;
        if (!consistent) {
            lastTasFailTime_ms = imuSampleTime_ms;
        } else {
            lastTasFailTime_ms = 0;
        }
        if (tasDataDelayed.allowFusion && (consistent || (tasTimeout && posTimeout))) {
            lastTasPassTime_ms = imuSampleTime_ms;
            // K and P H^T came from the five non-zero columns of H
            fusionApply(innovVtas);
        }
    }
    ForceSymmetry();
    ConstrainVariances();
}

void NavEKF3_core::SelectBetaDragFusion()
{
    const NavEKF3 &fe = *frontend;
    if (magFusePerformed && dtIMUavg < SKIP_IMU_DT_S && !betaSkipped) {
        betaSkipped = true;
        return;
    }
    betaSkipped = false;
    const bool timeTrigger = imuSampleTime_ms - prevBetaDragStep_ms >= BETA_INTERVAL_MS;
    const bool deadReckoning = imuSampleTime_ms - lastPosPassTime_ms > DEAD_RECKON_DECLARE_MS &&
                               imuSampleTime_ms - lastVelPassTime_ms > DEAD_RECKON_DECLARE_MS;
    const bool required = deadReckoning || (!use_compass() && !using_noncompass_for_yaw() &&
                                            (fe._betaMask.get() & (1 << 1)) != 0);
    if (!assume_zero_sideslip() || inhibitWindStates || !timeTrigger) {
        return;
    }
    airDataFusionWindOnly = !required && (fe._betaMask.get() & 1) == 0;
    if (usingDefaultAirspeed) {
        FuseAirspeed();
    }
    FuseSideslip();
    prevBetaDragStep_ms = imuSampleTime_ms;
}

void NavEKF3_core::FuseSideslip()
{
    const Vector3<float> rel(stateStruct.velocity.x - stateStruct.wind_vel.x,
                             stateStruct.velocity.y - stateStruct.wind_vel.y,
                             stateStruct.velocity.z);
    const Vector3<float> body = prevTnb * rel;
    if (body.x <= BETA_MIN_FORWARD_M_S || sq(body.x) <= 1.0e-9f) {
        return;
    }
    const float *x = states();
    const uint8_t idx[9] = {0, 1, 2, 3, 4, 5, 6, 22, 23};
    float h[9];
    ekf3_observation::sideslip_jacobian(x, x + 4, x + 22, 1.0f / body.x, h);
    float varInnov = BETA_VARIANCE;
    for (uint8_t a = 0; a < 9; a++) {
        float row = 0.0f;
        for (uint8_t b = 0; b < 9; b++) {
            row += P[idx[a]][idx[b]] * h[b];
        }
        varInnov += h[a] * row;
    }
    varInnovBeta = varInnov;
    if (varInnov < BETA_VARIANCE) {
        faultStatus.bad_sideslip = true;
        CovarianceInit();
        return;
    }
    faultStatus.bad_sideslip = false;
    fusionGains(idx, h, 9, varInnov, true);
    innovBeta = HK_CONSTRAIN_FLOAT(body.y / body.x, -0.5f, 0.5f);
    fusionApply(innovBeta);
}
