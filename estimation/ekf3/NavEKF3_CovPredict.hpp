#pragma once
// The filter's covariance propagation over one prediction step, as free
// functions on plain arrays so the core, its tests and the benchmarks call
// the same code.
//
// The motion model, linearised about the current state:
//   q' = q (x) (1, dA/2)             quaternion, body to NED, scalar first
//   v' = v + Tbn(q) dV + (0, 0, g dt)
//   p' = p + v dt
//   every other state constant
// where dA and dV are the delayed delta angle and delta velocity with the
// bias states already taken off (dA = delta angle - gyro bias state,
// dV = delta velocity - accel bias state). F is the Jacobian of this model
// with respect to the 24 states, G with respect to (dA, dV), Q the IMU noise
// (diagonal, delta-angle and delta-velocity variances).
//
// Contract: `predict` writes the upper triangle i <= j <= stateIndexLim of
// nextP = F P F^T + G Q G^T, then adds processNoise[i - 10] to nextP[i][i]
// for 10 <= i <= stateIndexLim. No other entry of nextP is touched (the
// lower triangle neither). stateIndexLim is 9..23; a larger value acts as
// 23 and a smaller one as 9 (states 0-9 are always propagated together).
// Only the upper triangle of P is read, so P need only be symmetric in
// meaning. P and nextP must not overlap.
//
// The bodies are generated in closed form by tools/ekf3_derive_covariance.py
// (NavEKF3_CovPredict.cpp, committed): the work and the code are cut column
// by column at the limit, so inhibited states cost nothing. Cost on the
// Cortex-M4F: see the "EKF3 CovariancePrediction" rows of bench/m4.
//
// Context: any thread; no state of its own; no allocation, no blocking.

#include <cstdint>

namespace ekf3_covariance {

// The state-index limits at which the propagation is cut: position (9),
// gyro bias (12), accel bias (15), magnetic field (21), wind (23).
constexpr uint8_t STATE_LIM_POS = 9;
constexpr uint8_t STATE_LIM_MAX = 23;
constexpr uint8_t NUM_STATES = 24;

struct PredictInputs {
    float q[4];             // attitude states 0-3
    float dAng[3];          // bias-corrected delayed delta angle, rad
    float dVel[3];          // bias-corrected delayed delta velocity, m/s
    float dt;               // prediction interval, s
    float dAngVar[3];       // delta-angle noise variance per axis, rad^2
    float dVelVar[3];       // delta-velocity noise variance per axis, (m/s)^2
    float processNoise[14]; // additive variances for states 10-23
};

// Full propagation, see the contract above.
void predict(const float P[NUM_STATES][NUM_STATES], const PredictInputs &in, uint8_t stateIndexLim,
             float nextP[NUM_STATES][NUM_STATES]);

// The quaternion block alone (rows and columns 0-3 of F P F^T + G Q G^T),
// for a P whose rows and columns 0-3 the caller has zeroed: used when the
// attitude variance is set from a rotation variance. Writes all 16 entries
// of quatP (symmetric, the lower triangle a copy of the upper). It reads
// only P's upper triangle among rows 0-3 and 10-12, so for any symmetric P
// it gives that block of the full prediction. processNoise is not used.
void predict_quaternion_block(const float P[NUM_STATES][NUM_STATES], const PredictInputs &in,
                              float quatP[4][4]);

// The Jacobian of the body-frame velocity Tbn(q)^T vel (odometry) by the
// quaternion q (body to NED, scalar first, used as given) and the NED
// velocity vel: H[axis][0..3] by q0..q3, H[axis][4..6] by vN, vE, vD.
void body_velocity_jacobian(const float q[4], const float vel[3], float H[3][7]);

} // namespace ekf3_covariance
