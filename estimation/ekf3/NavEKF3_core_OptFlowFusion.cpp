// NavEKF3_core: optical flow and the terrain estimate. A downward flow
// sensor measures the angular rate at which the ground moves through its
// view: with the height above the ground that is a horizontal velocity,
// fused into the main filter as relative aiding when the source set takes
// its horizontal velocity from optical flow. The terrain height under the
// vehicle is a separate one-state filter fed by the rangefinder (and, with
// EK3_FLOW_USE 2, by flow while moving fast on GPS); the rangefinder
// height switching, the flow model and getHAGL read it.
//
// Context: main thread only, inside the AHRS update.
#include "core/math/HK_Math.hpp"
#include "estimation/dal/HK_DAL.hpp"
#include "estimation/ekf3/NavEKF3.hpp"
#include "estimation/ekf3/NavEKF3_ObsModels.hpp"
#include "estimation/ekf3/NavEKF3_core.hpp"
#include "hal/HK_HAL.hpp"
#include "sensors/opticalflow/HK_OpticalFlow.hpp"

#include <algorithm>
#include <cmath>

namespace {

// Below this IMU interval a step that fused the compass skips the flow, s.
constexpr float SKIP_IMU_DT_S = 0.005f;
// A flow sample counts as recent for this long, ms.
constexpr uint32_t FLOW_VALID_MS = 1000;
// The terrain counts as known this long after a measurement confirmed it,
// ms; after that the next range re-initialises it.
constexpr uint32_t TERRAIN_VALID_MS = 5000;
// Flow noise below this is taken as this (as a variance: 0.0025), rad/s.
constexpr float FLOW_NOISE_MIN = 0.05f;
// Terrain variance floor while fusing flow, m^2.
constexpr float TERRAIN_VAR_MIN = 1e-6f;
// Flow used for the terrain only above this horizontal speed squared.
constexpr float TERRAIN_FLOW_MIN_SPEED_SQ = 25.0f;
// An offset axis below this is zero, m.
constexpr float OFFSET_EPS = 1.1920929e-7f;

float sqf(float x)
{
    return x * x;
}

float &component(Vector2<float> &v, uint8_t axis)
{
    return axis == 0 ? v.x : v.y;
}

bool older_than(uint32_t now, uint32_t then, uint32_t interval_ms)
{
    return then == 0 || now - then >= interval_ms;
}

} // namespace

bool NavEKF3_core::flow_enabled() const
{
    const int8_t use = frontend->_flowUse.get();
    if ((use == 1 && frontend->sources().optflow_enabled()) || use == 2) {
        return true;
    }
    const HK_OpticalFlow *flow = HK::opticalflow();
    return use != 0 && flow != nullptr && flow->enabled();
}

void NavEKF3_core::SelectFlowFusion()
{
    using SourceZ = HK_NavEKF_Source::SourceZ;
    const NavEKF3 &fe = *frontend;
    // the compass step was expensive at fast IMU rates: wait one step
    if (magFusePerformed && dtIMUavg < SKIP_IMU_DT_S && !flowFusionSkipped) {
        flowFusionSkipped = true;
        return;
    }
    flowFusionSkipped = false;

    ofDataToFuse =
        storedOF.is_allocated() && storedOF.recall(ofDataDelayed, imuDataDelayed.time_ms);
    const uint32_t now = imuSampleTime_ms;
    flowDataValid = !older_than(now, flowValidMeaTime_ms, FLOW_VALID_MS);
    gndOffsetValid = !older_than(now, gndHgtValidTime_ms, TERRAIN_VALID_MS) ||
                     activeHgtSource == SourceZ::RANGEFINDER;

    // A vehicle that can leave the ground sees flow it cannot use while
    // sitting on it: below 0.5 m before take-off the rates count as zero.
    // A ground vehicle or boat stays at its sensor's height and navigates
    // on what the sensor sees.
    if (ofDataToFuse && !takeOffDetected && dal.rfrn().vehicle_class != VEHICLE_CLASS_GROUND &&
        terrainState - stateStruct.position.z < 0.5f) {
        ofDataDelayed.flowRadXY.zero();
        ofDataDelayed.flowRadXYcomp.zero();
        flowDataValid = true;
    }

    const float cosTilt = prevTnb.c.z;
    const bool upright = cosTilt > FLOW_MIN_COS_TILT;
    if (!ofDataToFuse) {
        if (rangeDataToFuse && upright) {
            EstimateTerrainOffset(ofDataDelayed);
        }
        return;
    }
    if (fe._flowUse.get() == 2 || rangeDataToFuse) {
        if (!upright) {
            return;
        }
        EstimateTerrainOffset(ofDataDelayed);
    }
    if (upright) {
        const float noise = fe._flowNoise.get();
        R_LOS = noise > FLOW_NOISE_MIN ? sqf(noise) : sqf(FLOW_NOISE_MIN);
        const bool navigate = fe._flowUse.get() == 1 &&
                              fe.sources().useVelXYSource(HK_NavEKF_Source::SourceXY::OPTFLOW);
        FuseOptFlow(ofDataDelayed, navigate);
    }
}

void NavEKF3_core::EstimateTerrainOffset(const of_elements &ofData)
{
    using SourceZ = HK_NavEKF_Source::SourceZ;
    const NavEKF3 &fe = *frontend;
    const uint32_t now = imuSampleTime_ms;
    const float pd = stateStruct.position.z;
    const float speedSq = sqf(stateStruct.velocity.x) + sqf(stateStruct.velocity.y);
    // the rate limit holds for either sign of the raw rates
    const float maxFlow = fe._maxFlowRate.get();
    const bool flowTooFast =
        fabsf(ofData.flowRadXY.x) >= maxFlow || fabsf(ofData.flowRadXY.y) >= maxFlow;
    // flow fixes the terrain only when the velocity comes from elsewhere;
    // only a sample due now counts (not the last one again)
    const bool cantUseFlow = !ofDataToFuse || fe._flowUse.get() != 2 || !gpsDataToFuse ||
                             PV_AidingMode == AidingMode::AID_RELATIVE ||
                             speedSq < TERRAIN_FLOW_MIN_SPEED_SQ || flowTooFast;
    if ((cantUseFlow && !rangeDataToFuse) || activeHgtSource == SourceZ::RANGEFINDER) {
        inhibitGndState = true;
        return;
    }
    inhibitGndState = false;

    // the terrain changes with the distance travelled, and the height
    // uncertainty with the vertical velocity's
    const float distanceSq = std::min(sqf(stateStruct.position.x - terrainPosNE.x) +
                                          sqf(stateStruct.position.y - terrainPosNE.y),
                                      100.0f);
    const float elapsed = std::min(0.001f * float(now - timeAtLastAuxEKF_ms), 1.0f);
    Popt += distanceSq * sqf(fe._terrGradMax.get()) + sqf(elapsed) * P[6][6];
    terrainPosNE.x = stateStruct.position.x;
    terrainPosNE.y = stateStruct.position.y;
    timeAtLastAuxEKF_ms = now;

    const float cosTilt = prevTnb.c.z;
    const QuaternionT<float> &q = stateStruct.quat;
    const float s = sqf(q.q1) - sqf(q.q2) - sqf(q.q3) + sqf(q.q4);

    if (rangeDataToFuse) {
        if (older_than(now, gndHgtValidTime_ms, TERRAIN_VALID_MS)) {
            terrainState = std::max(rangeDataDelayed.rng * cosTilt, rngOnGnd) + pd;
        }
        const float predRange = std::max(terrainState - pd, rngOnGnd) / cosTilt;
        // EK3_RNG_M_NSE enters here as a variance
        varInnovRng = Popt / sqf(s) + fe._rngNoise.get();
        terrainState = std::max(terrainState, pd + rngOnGnd);
        innovRng = predRange - rangeDataDelayed.rng;
        const float gate = std::max(0.01f * float(fe._rngInnovGate.get()), 1.0f);
        auxRngTestRatio = sqf(innovRng) / (sqf(gate) * varInnovRng);
        if (auxRngTestRatio < 1.0f) {
            terrainState -= (Popt / (s * varInnovRng)) * innovRng;
            terrainState = std::max(terrainState, pd + rngOnGnd);
            Popt = std::max(Popt - sqf(Popt) / (varInnovRng * sqf(s)), 0.0f);
            gndHgtValidTime_ms = now;
        }
    }

    if (!cantUseFlow) {
        terrainState = std::max(terrainState, pd + rngOnGnd);
        const float hagl = std::max(terrainState - pd, rngOnGnd);
        const float range = hagl / cosTilt;
        const Vector3<float> relVel = prevTnb * stateStruct.velocity;
        const Vector2<float> losPred(relVel.y / range, -relVel.x / range);
        const Vector2<float> innov = losPred - ofData.flowRadXYcomp;
        Popt = std::max(Popt, TERRAIN_VAR_MIN);
        const float noise = fe._flowNoise.get();
        const float R = noise < FLOW_NOISE_MIN ? sqf(FLOW_NOISE_MIN) : sqf(noise);
        const float gate = std::max(0.01f * float(fe._flowInnovGate.get()), 1.0f);
        // Y, then X
        for (int pass = 0; pass < 2; pass++) {
            const uint8_t axis = pass == 0 ? 1 : 0;
            const float qv[4] = {q.q1, q.q2, q.q3, q.q4};
            const float vel[3] = {stateStruct.velocity.x, stateStruct.velocity.y,
                                  stateStruct.velocity.z};
            const float h = std::max(terrainState - pd, rngOnGnd);
            float H[2];
            ekf3_observation::terrain_flow_jacobian(qv, vel, 1.0f / sqf(h), H);
            const float Haxis = H[axis];
            const float varInnov = R + Popt * sqf(Haxis);
            const float innovAxis = axis == 0 ? innov.x : innov.y;
            auxFlowTestRatio[axis] = sqf(innovAxis) / (sqf(gate) * varInnov);
            if (axis == 1) {
                auxFlowObsInnov = innovAxis;
            }
            if (auxFlowTestRatio[axis] < 1.0f) {
                const float K = Popt * Haxis / varInnov;
                terrainState -= K * innovAxis;
                Popt = std::max(Popt - K * Haxis * Popt, TERRAIN_VAR_MIN);
                terrainState = std::max(terrainState, pd + rngOnGnd);
                if (axis == 1) {
                    gndHgtValidTime_ms = now;
                }
            }
        }
    }
}

void NavEKF3_core::FuseOptFlow(const of_elements &ofData, bool really_fuse)
{
    const NavEKF3 &fe = *frontend;
    const float cosTilt = prevTnb.c.z;
    const float hagl = std::max(terrainState - stateStruct.position.z, rngOnGnd);
    float range = std::min(std::max(hagl / cosTilt, rngOnGnd), 1000.0f);
    // the sensor's own height, not the IMU's
    const Vector3<float> offset = ofData.body_offset - accelPosOffset;
    if (fabsf(offset.x) >= OFFSET_EPS || fabsf(offset.y) >= OFFSET_EPS ||
        fabsf(offset.z) >= OFFSET_EPS) {
        const float offDown =
            prevTnb.a.z * offset.x + prevTnb.b.z * offset.y + prevTnb.c.z * offset.z;
        range -= offDown / cosTilt;
    }
    if (ofData.heightOverride > 0.0f) {
        range = ofData.heightOverride;
    }
    const float invRange = 1.0f / range;
    const float maxFlow = fe._maxFlowRate.get();
    const bool rateInRange =
        fabsf(ofData.flowRadXY.x) < maxFlow && fabsf(ofData.flowRadXY.y) < maxFlow;
    const float gate = std::max(0.01f * float(fe._flowInnovGate.get()), 1.0f);
    const Vector3<float> lever = ofData.bodyRadXYZ % offset;
    Vector2<float> losPred;
    bool *faults[2] = {&flowFaultX, &flowFaultY};

    for (uint8_t axis = 0; axis < 2; axis++) {
        // the prediction and Jacobian of the states as the X update left them
        const Vector3<float> relVel = prevTnb * stateStruct.velocity + lever;
        losPred.x = relVel.y * invRange;
        losPred.y = -relVel.x * invRange;
        const float qv[4] = {stateStruct.quat.q1, stateStruct.quat.q2, stateStruct.quat.q3,
                             stateStruct.quat.q4};
        const float vel[3] = {stateStruct.velocity.x, stateStruct.velocity.y,
                              stateStruct.velocity.z};
        float H[2][7];
        ekf3_observation::flow_jacobian(qv, vel, invRange, H);
        float PH[NUM_STATES] = {};
        const float HPH = projectSevenStateObs(H[axis], PH);
        const float varInnov = HPH + R_LOS;
        component(varInnovOptFlow, axis) = varInnov;
        if (!(varInnov > R_LOS)) {
            *faults[axis] = true;
            return;
        }
        *faults[axis] = false;
        gainsFromPH(PH, 1.0f / varInnov);
        const float meas = axis == 0 ? ofData.flowRadXYcomp.x : ofData.flowRadXYcomp.y;
        const float predAxis = axis == 0 ? losPred.x : losPred.y;
        float &innov = component(innovOptFlow, axis);
        innov = predAxis - meas;
        flowTestRatio[axis] = sqf(innov) / (sqf(gate) * varInnov);
        if (!really_fuse || !(flowTestRatio[axis] < 1.0f) || !rateInRange) {
            continue;
        }
        prevFlowFuseTime_ms = imuSampleTime_ms;
        if (!flowFusionAnnounced) {
            flowFusionAnnounced = true;
            HK_HAL::StatusTextSink::send(6, "EKF3 IMU%u fusing optical flow", unsigned(imu_index));
        }
        // H P is the transpose of P H' (P symmetric)
        if (!applyScalarUpdate(PH, innov)) {
            *faults[axis] = true;
        }
    }
    flowCalSample.time_ms = imuSampleTime_ms;
    flowCalSample.flowRate = ofData.flowRadXY;
    flowCalSample.bodyRate.x = ofData.bodyRadXYZ.x;
    flowCalSample.bodyRate.y = ofData.bodyRadXYZ.y;
    flowCalSample.losPred = losPred;
}

bool NavEKF3_core::getOptFlowSample(uint32_t &timestamp_ms, Vector2<float> &flowRate,
                                    Vector2<float> &bodyRate, Vector2<float> &losPred) const
{
    timestamp_ms = flowCalSample.time_ms;
    flowRate = flowCalSample.flowRate;
    bodyRate = flowCalSample.bodyRate;
    losPred = flowCalSample.losPred;
    return flowCalSample.time_ms != 0;
}

HK_NavEKF_Source::SourceZ
NavEKF3_core::rangefinderHeightSwitch(HK_NavEKF_Source::SourceZ posz) const
{
    using SourceZ = HK_NavEKF_Source::SourceZ;
    const NavEKF3 &fe = *frontend;
    const HK_DAL_RangeFinder *rf = dal.rangefinder();
    const float maxRange_cm =
        rf != nullptr ? float(rf->max_distance_cm_orient(ROTATION_PITCH_270)) : 0.0f;
    const float rangeLimit = 1e-4f * maxRange_cm * float(fe._useRngSwHgt.get());
    const float hagl = terrainState - stateStruct.position.z;
    const bool aboveUpper = hagl >= rangeLimit;
    const bool belowLower =
        hagl < 0.7f * rangeLimit && !older_than(imuSampleTime_ms, gndHgtValidTime_ms, 1000U);
    bool trust = terrainHgtStable;
    bool dontTrust = !terrainHgtStable;
    if ((filterStatus & (1UL << STATUS_HORIZ_VEL)) != 0) {
        const float speed = sqrtf(sqf(stateStruct.velocity.x) + sqf(stateStruct.velocity.y));
        const float spd = fe._useRngSwSpd.get();
        dontTrust = speed > spd || !terrainHgtStable;
        trust = speed < std::max(spd - 1.0f, 0.5f * spd) && terrainHgtStable;
    }
    if ((aboveUpper || dontTrust) && activeHgtSource == SourceZ::RANGEFINDER) {
        return posz;
    }
    if (belowLower && trust && prevTnb.c.z >= 0.7f) {
        return SourceZ::RANGEFINDER;
    }
    return activeHgtSource;
}
