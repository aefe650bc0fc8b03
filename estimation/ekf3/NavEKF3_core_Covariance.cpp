// NavEKF3_core: the covariance at start, its prediction over one filter
// step, the limits on variances and states, and the tilt error variance.
// The propagation algebra itself (F P F^T + G Q G^T) is in
// NavEKF3_CovPredict; this file builds its inputs and applies the rules
// around it.
#include "core/math/HK_Math.hpp"
#include "estimation/dal/HK_DAL.hpp"
#include "estimation/ekf3/NavEKF3.hpp"
#include "estimation/ekf3/NavEKF3_CovPredict.hpp"
#include "estimation/ekf3/NavEKF3_core.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Horizontal position variance sum above which it stops growing, m^2.
constexpr float POS_VAR_FREEZE_M2 = 1.0e4f;
// Vertical velocity variance clip: floor, added per clip, reset above.
constexpr float VELD_VAR_MIN = 1.0e-4f;
constexpr uint32_t VELD_CLIP_ADD = 83;
constexpr uint32_t VELD_CLIP_RESET = 415;
// Largest tilt error variance reported: (30 deg)^2 in rad^2.
constexpr float TILT_VAR_MAX = 0.2741557f;
// Status bit: dead reckoning.
constexpr uint32_t STATUS_DEAD_RECKONING = 1U << 18;

// A value in range (never a NaN) comes back without the library clamp's
// call, which the filter step makes a few hundred times; anything else
// takes HK_CONSTRAIN_FLOAT, which also reports a NaN.
__attribute__((always_inline)) inline float clamp(float v, float lo, float hi)
{
    if (v >= lo && v <= hi) {
        return v;
    }
    return HK_CONSTRAIN_FLOAT(v, lo, hi);
}

// n words of src stored to a row (contiguous from row) and to a column
// (from col, one row apart). On the chip four at a time: one load-multiple
// and one store-multiple for the source and the row, four stores down the
// column.
__attribute__((always_inline)) inline void mirrorRun(const float *src, float *row, float *col,
                                                     int n)
{
    constexpr int N = NavEKF_core_common::NUM_STATES;
#if defined(HK_TARGET_ARM)
    static_assert(N * sizeof(float) == 96, "the column offsets below are rows of 24 floats");
    for (; n >= 4; n -= 4) {
        __asm__ volatile("ldmia %[s]!, {r0, r1, r2, r3}\n\t"
                         "stmia %[r]!, {r0, r1, r2, r3}\n\t"
                         "str r0, [%[c]]\n\t"
                         "str r1, [%[c], #96]\n\t"
                         "str r2, [%[c], #192]\n\t"
                         "str r3, [%[c], #288]\n\t"
                         "add %[c], %[c], #384"
                         : [s] "+r"(src), [r] "+r"(row), [c] "+r"(col)
                         :
                         : "r0", "r1", "r2", "r3", "memory");
    }
#endif
    for (int k = 0; k < n; k++) {
        row[k] = src[k];
        col[k * N] = src[k];
    }
}

} // namespace

void NavEKF3_core::zeroRows(Matrix24 &covMat, uint8_t first, uint8_t last)
{
    if (first > last || first >= NUM_STATES) {
        return;
    }
    const uint8_t end = last < NUM_STATES ? last : uint8_t(NUM_STATES - 1);
    // the rows are contiguous: one clear for the block
    memset(covMat[first], 0, size_t(end - first + 1) * sizeof(covMat[0]));
}

void NavEKF3_core::zeroCols(Matrix24 &covMat, uint8_t first, uint8_t last)
{
    if (first > last || first >= NUM_STATES) {
        return;
    }
    const uint8_t end = last < NUM_STATES ? last : uint8_t(NUM_STATES - 1);
    const uint8_t n = uint8_t(end - first + 1);
    float *col = &covMat[0][first];
    for (uint8_t row = 0; row < NUM_STATES; row++, col += NUM_STATES) {
        for (uint8_t k = 0; k < n; k++) {
            col[k] = 0.0f;
        }
    }
}

namespace {

// Rows and columns first..last of P cleared (both within the matrix): the
// rows in one block, then in every other row the run of those columns,
// which is contiguous (row by row walks memory in order; the inhibited
// blocks are cleared after every prediction and fusion, so this runs
// several times a filter step).
#if defined(HK_TARGET_ARM)
// On the chip every eight words go out in one store-multiple of eight
// registers zeroed once per clear: the rows' block (a multiple of eight
// words, a row being 24) and each column run of eight or more. A byte
// clear's set-up and a store loop cost more than these stores.
void zeroRowsAndCols(NavEKF_core_common::Matrix24 &covMat, uint8_t first, uint8_t last)
{
    constexpr int N = NavEKF_core_common::NUM_STATES;
    static_assert(N % 8 == 0, "a row is whole blocks of eight words");
    const int n = last - first + 1;
    register uint32_t z0 asm("r4") = 0;
    register uint32_t z1 asm("r5") = 0;
    register uint32_t z2 asm("r6") = 0;
    register uint32_t z3 asm("r8") = 0;
    register uint32_t z4 asm("r9") = 0;
    register uint32_t z5 asm("r10") = 0;
    register uint32_t z6 asm("r11") = 0;
    register uint32_t z7 asm("r12") = 0;
#define HK_STORE_8_ZEROS(ptr)                                                                      \
    __asm__ volatile("stmia %0!, {%1, %2, %3, %4, %5, %6, %7, %8}"                                \
                     : "+r"(ptr)                                                                   \
                     : "r"(z0), "r"(z1), "r"(z2), "r"(z3), "r"(z4), "r"(z5), "r"(z6), "r"(z7)      \
                     : "memory")
    float *block = covMat[first];
    for (int k = n * (N / 8); k > 0; k--) {
        HK_STORE_8_ZEROS(block);
    }
    for (int row = 0; row < N; row++) {
        if (row == first) {
            row = last; // the block just cleared
            continue;
        }
        float *run = &covMat[row][first];
        int k = n;
        for (; k >= 8; k -= 8) {
            HK_STORE_8_ZEROS(run);
        }
        for (; k > 0; k--) {
            *run++ = 0.0f;
        }
    }
#undef HK_STORE_8_ZEROS
}
#else
void zeroRowsAndCols(NavEKF_core_common::Matrix24 &covMat, uint8_t first, uint8_t last)
{
    constexpr int N = NavEKF_core_common::NUM_STATES;
    const int n = last - first + 1;
    memset(covMat[first], 0, size_t(n) * sizeof(covMat[0]));
    for (int row = 0; row < N; row++) {
        if (row == first) {
            row = last; // the block just cleared
            continue;
        }
        float *run = &covMat[row][first];
        for (int k = 0; k < n; k++) {
            run[k] = 0.0f;
        }
    }
}
#endif

} // namespace

void NavEKF3_core::CovarianceInit()
{
    const NavEKF3 &fe = *frontend;
    memset(P, 0, sizeof(P));
    const Vector3<float> rotVarVec(0.01f, 0.01f, 0.01f);
    CovariancePrediction(&rotVarVec);
    P[4][4] = P[5][5] = sq(fe._gpsHorizVelNoise.get());
    P[6][6] = sq(fe._gpsVertVelNoise.get());
    P[7][7] = P[8][8] = sq(fe._gpsHorizPosNoise.get());
    P[9][9] = sq(fe._baroAltNoise.get());
    const float gbias_var = sq(InitialGyroBiasUncertainty() * HK_DEG_TO_RAD * dtEkfAvg_);
    const float abias_var = sq(0.2f * fe._accBiasLim.get() * dtEkfAvg_);
    for (uint8_t i = 0; i < 3; i++) {
        P[10 + i][10 + i] = gbias_var;
        P[13 + i][13 + i] = abias_var;
    }
    for (uint8_t i = 16; i <= 21; i++) {
        P[i][i] = sq(fe._magNoise.get());
    }
    P[22][22] = P[23][23] = 0.0f;
    Popt = 0.25f;
}

void NavEKF3_core::CovariancePrediction(const Vector3<float> *rotVarVecPtr)
{
    const NavEKF3 &fe = *frontend;
    // 1. interval and the height rate that scales the wind noise
    dt = clamp(0.5f * (imuDataDelayed.delAngDT + imuDataDelayed.delVelDT), 0.5f * dtEkfAvg_,
               2.0f * dtEkfAvg_);
    hgtRate = hgtRate * (1.0f - 0.1f * dt) - stateStruct.velocity.z * 0.1f * dt;

    // 2. additive process noise of states 10-23
    memset(processNoiseVariance, 0, sizeof(processNoiseVariance));
    if (!inhibitDelAngBiasStates) {
        const float v = sq(sq(dt) * clamp(fe._gyroBiasProcessNoise.get(), 0.0f, 1.0f));
        processNoiseVariance[0] = processNoiseVariance[1] = processNoiseVariance[2] = v;
    }
    if (!inhibitDelVelBiasStates) {
        const float v = sq(sq(dt) * clamp(fe._accelBiasProcessNoise.get(), 0.0f, 1.0f));
        processNoiseVariance[3] = processNoiseVariance[4] = processNoiseVariance[5] = v;
    }
    if (!inhibitMagStates) {
        const float ve = sq(dt * clamp(fe._magEarthProcessNoise.get(), 0.0f, 1.0f));
        const float vb = sq(dt * clamp(fe._magBodyProcessNoise.get(), 0.0f, 1.0f));
        for (uint8_t i = 0; i < 3; i++) {
            processNoiseVariance[6 + i] = ve;
            processNoiseVariance[9 + i] = vb;
        }
    }
    if (!inhibitWindStates) {
        if ((filterStatus & STATUS_DEAD_RECKONING) != 0 && !dragTimeout) {
            P[22][22] = P[23][23] = 0.0f;
        } else {
            float v = sq(dt * clamp(fe._windVelProcessNoise.get(), 0.0f, 1.0f) *
                         (1.0f + clamp(fe._wndVarHgtRateScale.get(), 0.0f, 1.0f) * fabsf(hgtRate)));
            if (!tasDataToFuse) {
                v *= 10.0f;
            }
            processNoiseVariance[12] = processNoiseVariance[13] = v;
        }
    }

    // 3. magnetic variances to reset once the states are learned again
    if (lastInhibitMagStates && !inhibitMagStates) {
        needMagBodyVarReset = true;
        needEarthBodyVarReset = true;
    }
    if (needMagBodyVarReset) {
        needMagBodyVarReset = false;
        zeroRows(P, 19, 21);
        zeroCols(P, 19, 21);
        P[19][19] = P[20][20] = P[21][21] = sq(fe._magNoise.get());
    }
    if (needEarthBodyVarReset) {
        needEarthBodyVarReset = false;
        zeroRows(P, 16, 18);
        zeroCols(P, 16, 18);
        P[16][16] = P[17][17] = P[18][18] = sq(fe._magNoise.get());
        // the declination fusion that follows belongs to the magnetometer
        // fusion
    }
    lastInhibitMagStates = inhibitMagStates;

    // 4. IMU noise
    ekf3_covariance::PredictInputs in;
    const float dAngVar = sq(dt * clamp(fe._gyrNoise.get(), 0.0f, 1.0f));
    const float accNoise = badIMUdata ? 5.0f : clamp(fe._accNoise.get(), 0.0f, 5.0f);
    const float dVelVar = sq(dt * accNoise);
    const float *x = states();
    for (uint8_t i = 0; i < 4; i++) {
        in.q[i] = x[i];
    }
    for (uint8_t i = 0; i < 3; i++) {
        in.dAng[i] = (i == 0   ? delAngCorrected.x
                      : i == 1 ? delAngCorrected.y
                               : delAngCorrected.z) -
                     x[10 + i];
        in.dVel[i] = (i == 0   ? delVelCorrected.x
                      : i == 1 ? delVelCorrected.y
                               : delVelCorrected.z) -
                     x[13 + i];
        in.dAngVar[i] = dAngVar;
        in.dVelVar[i] = dVelVar;
    }
    in.dt = dt;
    memcpy(in.processNoise, processNoiseVariance, sizeof(in.processNoise));

    // 5. attitude variance from a rotation variance only
    if (rotVarVecPtr != nullptr) {
        Matrix3<float> Tnb;
        stateStruct.quat.inverse().rotation_matrix(Tnb);
        const Vector3<float> &v = *rotVarVecPtr;
        // diagonal of Tnb diag(v) Tnb^T
        const Matrix3<float> &m = Tnb;
        in.dAngVar[0] = sq(m.a.x) * v.x + sq(m.a.y) * v.y + sq(m.a.z) * v.z;
        in.dAngVar[1] = sq(m.b.x) * v.x + sq(m.b.y) * v.y + sq(m.b.z) * v.z;
        in.dAngVar[2] = sq(m.c.x) * v.x + sq(m.c.y) * v.y + sq(m.c.z) * v.z;
        zeroRows(P, 0, 3);
        zeroCols(P, 0, 3);
        float quatP[4][4];
        ekf3_covariance::predict_quaternion_block(P, in, quatP);
        for (uint8_t i = 0; i < 4; i++) {
            for (uint8_t j = 0; j < 4; j++) {
                P[i][j] = quatP[i][j];
            }
            P[i][i] = clamp(P[i][i], 0.0f, 1.0f);
        }
        calcTiltErrorVariance();
        return;
    }

    // 6. accel bias learning per body axis: only along an axis near
    // vertical while on ground
    if (!inhibitDelVelBiasStates) {
        const float Tnb_z[3] = {prevTnb.a.z, prevTnb.b.z, prevTnb.c.z};
        for (uint8_t i = 0; i < 3; i++) {
            const bool observable = fabsf(Tnb_z[i]) > 0.8f || !onGround;
            if (!observable && !dvelBiasAxisInhibit[i]) {
                dvelBiasAxisVarPrev[i] = P[13 + i][13 + i];
                dvelBiasAxisInhibit[i] = true;
            } else if (observable && dvelBiasAxisInhibit[i]) {
                P[13 + i][13 + i] = dvelBiasAxisVarPrev[i];
                dvelBiasAxisInhibit[i] = false;
            }
        }
    }

    // 7. propagation, upper triangle up to the state-index limit
    ekf3_covariance::predict(P, in, stateIndexLim, nextP);

    // 8. inhibited accel bias axes keep their variance and correlate with
    // nothing; only the upper triangle of nextP is read from here on, so
    // the axis's column above the diagonal and its row right of it
    const int lim = stateIndexLim;
    for (int i = 0; i < 3; i++) {
        const int idx = 13 + i;
        if (!dvelBiasAxisInhibit[i] || idx > lim) {
            continue;
        }
        float *col = &nextP[0][idx];
        for (int j = 0; j < idx; j++, col += NUM_STATES) {
            *col = 0.0f;
        }
        float *row = nextP[idx];
        for (int j = idx + 1; j <= lim; j++) {
            row[j] = 0.0f;
        }
        row[idx] = dvelBiasAxisVarPrev[i];
    }

    // 9. horizontal position uncertainty stops growing once large
    if (P[7][7] + P[8][8] > POS_VAR_FREEZE_M2) {
        for (uint8_t i = 7; i <= 8; i++) {
            for (uint8_t j = 0; j <= stateIndexLim; j++) {
                nextP[i][j] = P[i][j];
                nextP[j][i] = P[j][i];
            }
        }
    }

    // 10. mirror into P, then the limits: one triangle stored to both
    // halves, each row's run right of the diagonal also down its column
    for (int row = 0; row <= lim; row++) {
        P[row][row] = nextP[row][row];
        if (row < lim) {
            mirrorRun(&nextP[row][row + 1], &P[row][row + 1], &P[row + 1][row], lim - row);
        }
    }
    ConstrainVariances();
    if (vertVelVarClipCounter > 0) {
        vertVelVarClipCounter--;
    }
    calcTiltErrorVariance();
}

void NavEKF3_core::ForceSymmetry()
{
    for (uint8_t i = 1; i <= stateIndexLim; i++) {
        for (uint8_t j = 0; j < i; j++) {
            const float temp = 0.5f * (P[i][j] + P[j][i]);
            P[i][j] = P[j][i] = temp;
        }
    }
}

void NavEKF3_core::ConstrainVariances()
{
    const NavEKF3 &fe = *frontend;
    for (uint8_t i = 0; i <= 3; i++) {
        P[i][i] = clamp(P[i][i], 0.0f, 1.0f);
    }
    for (uint8_t i = 4; i <= 5; i++) {
        P[i][i] = clamp(P[i][i], 1.0e-4f, 1.0e3f);
    }
    if (badIMUdata) {
        P[6][6] = std::max(P[6][6], sq(fe._gpsVertVelNoise.get()));
        P[9][9] = std::max(P[9][9], sq(fe._baroAltNoise.get()));
    } else if (P[6][6] < VELD_VAR_MIN) {
        P[6][6] = VELD_VAR_MIN;
        vertVelVarClipCounter += VELD_CLIP_ADD;
        if (vertVelVarClipCounter > VELD_CLIP_RESET) {
            // repeated collapse: start the vertical velocity afresh
            zeroRowsAndCols(P, 6, 6);
            P[6][6] = sq(fe._gpsVertVelNoise.get());
            vertVelVarClipCounter = 0;
        }
    }
    for (uint8_t i = 7; i <= 9; i++) {
        P[i][i] = clamp(P[i][i], 1.0e-4f, 1.0e6f);
    }

    if (inhibitDelAngBiasStates) {
        zeroRowsAndCols(P, 10, 12);
    } else {
        const float gbias_max = sq(0.175f * dtEkfAvg_);
        for (uint8_t i = 10; i <= 12; i++) {
            P[i][i] = clamp(P[i][i], 0.0f, gbias_max);
        }
    }

    if (inhibitDelVelBiasStates) {
        zeroRowsAndCols(P, 13, 15);
        for (uint8_t i = 13; i <= 15; i++) {
            P[i][i] = std::max(P[i][i], 5.0e-8f);
        }
    } else {
        const float maxVar = std::max(std::max(P[13][13], P[14][14]), P[15][15]);
        const float minVarAllowed = std::max(0.01f * maxVar, 5.0e-9f);
        const float maxVarAllowed = sq(10.0f * dtEkfAvg_);
        bool resetRequired = false;
        for (uint8_t i = 13; i <= 15; i++) {
            if (P[i][i] < 5.0e-9f) {
                resetRequired = true;
            }
            P[i][i] = clamp(P[i][i], minVarAllowed, maxVarAllowed);
        }
        if (resetRequired) {
            const float var = sq(0.2f * fe._accBiasLim.get() * dtEkfAvg_);
            zeroRowsAndCols(P, 13, 15);
            for (uint8_t i = 13; i <= 15; i++) {
                P[i][i] = var;
            }
            stateStruct.accel_bias.zero();
        }
    }

    if (inhibitMagStates && inhibitWindStates) {
        // adjacent blocks: one clear for both
        zeroRowsAndCols(P, 16, 23);
        return;
    }
    if (inhibitMagStates) {
        zeroRowsAndCols(P, 16, 21);
    } else {
        for (uint8_t i = 16; i <= 21; i++) {
            P[i][i] = clamp(P[i][i], 0.0f, 0.01f);
        }
    }

    if (inhibitWindStates) {
        zeroRowsAndCols(P, 22, 23);
    } else {
        for (uint8_t i = 22; i <= 23; i++) {
            P[i][i] = clamp(P[i][i], 0.0f, 400.0f);
        }
    }
}

void NavEKF3_core::MagTableConstrain()
{
    const float limit_ga = float(frontend->_mag_ef_limit.get()) * 0.001f;
    Vector3<float> &ef = stateStruct.earth_magfield;
    const Vector3<float> &tab = table_earth_field_ga;
    ef.x = clamp(ef.x, tab.x - limit_ga, tab.x + limit_ga);
    ef.y = clamp(ef.y, tab.y - limit_ga, tab.y + limit_ga);
    ef.z = clamp(ef.z, tab.z - limit_ga, tab.z + limit_ga);
}

void NavEKF3_core::ConstrainStates()
{
    const NavEKF3 &fe = *frontend;
    float *x = states();
    for (uint8_t i = 0; i <= 3; i++) {
        x[i] = clamp(x[i], -1.0f, 1.0f);
    }
    for (uint8_t i = 4; i <= 6; i++) {
        x[i] = clamp(x[i], -500.0f, 500.0f);
    }
    for (uint8_t i = 7; i <= 8; i++) {
        x[i] = clamp(x[i], -1.0e6f, 1.0e6f);
    }
    x[9] = clamp(x[9], -4.0e4f, 1.0e4f);
    const float gbias_lim = 0.5f * dtEkfAvg_;
    for (uint8_t i = 10; i <= 12; i++) {
        x[i] = clamp(x[i], -gbias_lim, gbias_lim);
    }
    const float abias_lim = fe._accBiasLim.get() * dtEkfAvg_;
    for (uint8_t i = 13; i <= 15; i++) {
        x[i] = clamp(x[i], -abias_lim, abias_lim);
    }
    if (have_table_earth_field && fe._mag_ef_limit.get() > 0) {
        MagTableConstrain();
    } else {
        for (uint8_t i = 16; i <= 18; i++) {
            x[i] = clamp(x[i], -1.0f, 1.0f);
        }
    }
    for (uint8_t i = 19; i <= 21; i++) {
        x[i] = clamp(x[i], -0.5f, 0.5f);
    }
    for (uint8_t i = 22; i <= 23; i++) {
        x[i] = clamp(x[i], -100.0f, 100.0f);
    }
    if (!inhibitGndState) {
        terrainState = std::max(terrainState, stateStruct.position.z + rngOnGnd);
    }
}

void NavEKF3_core::calcTiltErrorVariance()
{
    const float q0 = stateStruct.quat.q1, q1 = stateStruct.quat.q2, q2 = stateStruct.quat.q3,
                q3 = stateStruct.quat.q4;
    const float L = sq(q0) - sq(q1) - sq(q2) + sq(q3);
    const float M = q0 * q1 + q2 * q3;
    const float V = q0 * q2 - q3 * q1;
    const float o = q0 * L + 2.0f * q1 * M, r = -q1 * L + 2.0f * q0 * M;
    const float t = q3 * L + 2.0f * q2 * M, u = q2 * L - 2.0f * q3 * M;
    const float w = -q2 * L + 2.0f * q0 * V, a = q1 * L + 2.0f * q3 * V;
    const float b = q0 * L + 2.0f * q2 * V, c = -q3 * L + 2.0f * q1 * V;
    const float d = q1 * V - q2 * M, e = q0 * M - q3 * V;
    const float f = q3 * M + q0 * V, g = q1 * M + q2 * V;
    const float var =
        4.0f * (sq(o) * P[1][1] + sq(r) * P[0][0] + sq(t) * P[2][2] + sq(u) * P[3][3]) +
        4.0f * (sq(w) * P[0][0] + sq(a) * P[3][3] + sq(b) * P[2][2] + sq(c) * P[1][1]) +
        16.0f * (sq(d) * P[0][0] + sq(e) * P[2][2] + sq(f) * P[1][1] + sq(g) * P[3][3]);
    tiltErrorVariance = clamp(var, 0.0f, TILT_VAR_MAX);
}
