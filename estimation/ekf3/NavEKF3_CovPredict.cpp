// Covariance propagation by explicit matrix products. The model is at most
// quadratic in each single variable, so central differences with a unit step
// give its Jacobians exactly (up to rounding); F P F^T + G Q G^T then follows
// term by term. Plain and slow: a closed-form version replaces it.

#include "estimation/ekf3/NavEKF3_CovPredict.hpp"

namespace ekf3_covariance {
namespace {

constexpr float GRAVITY_M_S2 = 9.80665f;
constexpr int NUM_INPUTS = 6;

// The model's non-constant rows: states 0-9 from the quaternion, velocity,
// position, the two biases (taken off the deltas) and the deltas.
struct ModelPoint {
    float x[NUM_STATES];
    float u[NUM_INPUTS];
};

void model(const ModelPoint &m, float dt, float out[10])
{
    const float q0 = m.x[0], q1 = m.x[1], q2 = m.x[2], q3 = m.x[3];
    // Bias states are deltas per step: they come straight off the deltas.
    const float a0 = m.u[0] - m.x[10], a1 = m.u[1] - m.x[11], a2 = m.u[2] - m.x[12];
    const float w0 = m.u[3] - m.x[13], w1 = m.u[4] - m.x[14], w2 = m.u[5] - m.x[15];
    out[0] = q0 - 0.5f * (q1 * a0 + q2 * a1 + q3 * a2);
    out[1] = q1 + 0.5f * (q0 * a0 + q2 * a2 - q3 * a1);
    out[2] = q2 + 0.5f * (q0 * a1 + q3 * a0 - q1 * a2);
    out[3] = q3 + 0.5f * (q0 * a2 + q1 * a1 - q2 * a0);
    const float t00 = q0 * q0 + q1 * q1 - q2 * q2 - q3 * q3;
    const float t01 = 2.0f * (q1 * q2 - q0 * q3);
    const float t02 = 2.0f * (q1 * q3 + q0 * q2);
    const float t10 = 2.0f * (q1 * q2 + q0 * q3);
    const float t11 = q0 * q0 - q1 * q1 + q2 * q2 - q3 * q3;
    const float t12 = 2.0f * (q2 * q3 - q0 * q1);
    const float t20 = 2.0f * (q1 * q3 - q0 * q2);
    const float t21 = 2.0f * (q2 * q3 + q0 * q1);
    const float t22 = q0 * q0 - q1 * q1 - q2 * q2 + q3 * q3;
    out[4] = m.x[4] + t00 * w0 + t01 * w1 + t02 * w2;
    out[5] = m.x[5] + t10 * w0 + t11 * w1 + t12 * w2;
    out[6] = m.x[6] + t20 * w0 + t21 * w1 + t22 * w2 + GRAVITY_M_S2 * dt;
    out[7] = m.x[7] + m.x[4] * dt;
    out[8] = m.x[8] + m.x[5] * dt;
    out[9] = m.x[9] + m.x[6] * dt;
}

// F (rows 0-9; the other rows are the identity) and G (rows 0-9; the other
// rows are zero) about the given point, with zero biases so the deltas are
// the corrected ones.
void jacobians(const PredictInputs &in, float F[10][NUM_STATES], float G[10][NUM_INPUTS])
{
    ModelPoint m{};
    for (int i = 0; i < 4; i++) {
        m.x[i] = in.q[i];
    }
    for (int i = 0; i < 3; i++) {
        m.u[i] = in.dAng[i];
        m.u[3 + i] = in.dVel[i];
    }
    float hi[10], lo[10];
    for (int c = 0; c < NUM_STATES; c++) {
        ModelPoint p = m, n = m;
        p.x[c] += 1.0f;
        n.x[c] -= 1.0f;
        model(p, in.dt, hi);
        model(n, in.dt, lo);
        for (int r = 0; r < 10; r++) {
            F[r][c] = 0.5f * (hi[r] - lo[r]);
        }
    }
    for (int c = 0; c < NUM_INPUTS; c++) {
        ModelPoint p = m, n = m;
        p.u[c] += 1.0f;
        n.u[c] -= 1.0f;
        model(p, in.dt, hi);
        model(n, in.dt, lo);
        for (int r = 0; r < 10; r++) {
            G[r][c] = 0.5f * (hi[r] - lo[r]);
        }
    }
}

float f_at(const float F[10][NUM_STATES], int r, int c)
{
    if (r < 10) {
        return F[r][c];
    }
    return r == c ? 1.0f : 0.0f;
}

float propagated(const float P[NUM_STATES][NUM_STATES], const PredictInputs &in,
                 const float F[10][NUM_STATES], const float G[10][NUM_INPUTS], int i, int j)
{
    float sum = 0.0f;
    for (int k = 0; k < NUM_STATES; k++) {
        const float fik = f_at(F, i, k);
        if (fik == 0.0f) {
            continue;
        }
        for (int l = 0; l < NUM_STATES; l++) {
            sum += fik * P[k][l] * f_at(F, j, l);
        }
    }
    if (i < 10 && j < 10) {
        const float var[NUM_INPUTS] = {in.dAngVar[0], in.dAngVar[1], in.dAngVar[2],
                                       in.dVelVar[0], in.dVelVar[1], in.dVelVar[2]};
        for (int k = 0; k < NUM_INPUTS; k++) {
            sum += G[i][k] * var[k] * G[j][k];
        }
    }
    return sum;
}

} // namespace

void predict(const float P[NUM_STATES][NUM_STATES], const PredictInputs &in, uint8_t stateIndexLim,
             float nextP[NUM_STATES][NUM_STATES])
{
    if (stateIndexLim > STATE_LIM_MAX) {
        stateIndexLim = STATE_LIM_MAX;
    }
    float F[10][NUM_STATES];
    float G[10][NUM_INPUTS];
    jacobians(in, F, G);
    for (int i = 0; i <= stateIndexLim; i++) {
        for (int j = i; j <= stateIndexLim; j++) {
            nextP[i][j] = propagated(P, in, F, G, i, j);
        }
        if (i >= 10) {
            nextP[i][i] += in.processNoise[i - 10];
        }
    }
}

void predict_quaternion_block(const float P[NUM_STATES][NUM_STATES], const PredictInputs &in,
                              float quatP[4][4])
{
    float F[10][NUM_STATES];
    float G[10][NUM_INPUTS];
    jacobians(in, F, G);
    for (int i = 0; i < 4; i++) {
        for (int j = i; j < 4; j++) {
            quatP[i][j] = propagated(P, in, F, G, i, j);
            quatP[j][i] = quatP[i][j];
        }
    }
}

} // namespace ekf3_covariance
