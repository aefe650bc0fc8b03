#include "estimation/ekf3/EKFGSF_yaw.hpp"

#include "core/logger/HK_Logger.hpp"
#include "core/math/HK_Math.hpp"
#include "estimation/ekf3/LogStructure_EKFGSF.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

// A value in range (never a NaN) comes back without the library clamp's
// call (three per model and step); anything else takes
// HK_CONSTRAIN_FLOAT, which also reports a NaN.
__attribute__((always_inline)) inline float clamp(float v, float lo, float hi)
{
    if (v >= lo && v <= hi) {
        return v;
    }
    return HK_CONSTRAIN_FLOAT(v, lo, hi);
}

// The hypotheses of a fresh bank, evenly around the circle: -144, -72, 0,
// 72 and 144 degrees.
constexpr float FIRST_YAW_HYPOTHESIS_RAD = -2.5132742f;
constexpr float YAW_HYPOTHESIS_STEP_RAD = 1.2566371f;

// Below this the determinant of a model's innovation covariance counts as
// singular and the fusion leaves the weights alone.
constexpr float SINGULAR_DET = 1e-6f;
// The density's inverse determinant when S is (nearly) singular.
constexpr float DENSITY_DET_MIN = 1e-12f;
constexpr float DENSITY_INV_DET_MAX = 1e12f;

constexpr float RAD_TO_DEG = 57.2957763f;

} // namespace

// The core makes the estimator only with this much memory free.
static_assert(sizeof(EKFGSF_yaw) <= 1880, "EKFGSF_yaw outgrew the memory its core sets aside");

EKFGSF_yaw::EKFGSF_yaw()
{
    for (uint8_t i = 0; i < NUM_MODELS; i++) {
        _tilt[i].R.zero();
        _tilt[i].gyro_bias.zero();
        _tilt[i].aligned = false;
        memset(&_ekf[i], 0, sizeof(_ekf[i]));
        _weights[i] = 0.0f;
    }
}

// ---- prediction -----------------------------------------------------------

void EKFGSF_yaw::update(const Vector3<float> &delta_angle, const Vector3<float> &delta_velocity,
                        float delta_angle_dt, float delta_velocity_dt, bool run_filter,
                        float true_airspeed)
{
    _delta_angle = delta_angle;
    _delta_velocity = delta_velocity;
    _delta_angle_dt = delta_angle_dt;
    _delta_velocity_dt = delta_velocity_dt;
    _run_ekf_gsf = run_filter;
    _true_airspeed = true_airspeed;

    // First-order low pass of the specific force, its time constant tied
    // to the tilt gain.
    float alpha = delta_velocity_dt * ACCEL_FILTER_RATIO * TILT_GAIN;
    if (alpha > 1.0f) {
        alpha = 1.0f;
    }
    const float dt_s = delta_velocity_dt > 0.001f ? delta_velocity_dt : 0.001f;
    const Vector3<float> accel = delta_velocity / dt_s;
    _accel_filtered = _accel_filtered * (1.0f - alpha) + accel * alpha;

    if (!_tilt_aligned) {
        // Only a specific force close to gravity tells which way is down.
        const float accel_sq = accel.length_squared();
        if (accel_sq > TILT_ALIGN_ACCEL_MIN_SQ && accel_sq < TILT_ALIGN_ACCEL_MAX_SQ) {
            alignTilt();
            _tilt_aligned = true;
            _accel_filtered = accel;
        }
        return;
    }

    update_accel_gain();

    for (uint8_t i = 0; i < NUM_MODELS; i++) {
        predictAHRS(i);
        if (_ekf_initialised) {
            predict(i);
        }
    }

    if (_ekf_initialised && !_run_ekf_gsf) {
        _ekf_initialised = false;
    }

    update_composite();
}

// The tilt correction trusts the filtered acceleration only while it is
// close to gravity: the gain falls to zero at 0.5 g and at 1.5 g (2 g with
// the centripetal term removed by an airspeed).
void EKFGSF_yaw::update_accel_gain()
{
    _accel_filtered_norm = _accel_filtered.length();
    const float ratio = _accel_filtered_norm / HK_GRAVITY_MSS;
    const bool have_airspeed = _true_airspeed >= FLT_EPSILON;
    if (ratio > 1.0f) {
        if (have_airspeed) {
            _accel_gain = TILT_GAIN * sq(2.0f - ratio);
        } else if (ratio <= 1.5f) {
            _accel_gain = TILT_GAIN * sq(3.0f - 2.0f * ratio);
        } else {
            _accel_gain = 0.0f;
        }
    } else if (ratio > 0.5f) {
        _accel_gain = TILT_GAIN * sq(2.0f * ratio - 1.0f);
    } else {
        _accel_gain = 0.0f;
    }
}

// Every model's matrix from the direction of the specific force: down is
// opposite to it, north is the body x axis made level, east completes the
// right-handed set. The yaw this gives is zero.
void EKFGSF_yaw::alignTilt()
{
    Vector3<float> down = -_delta_velocity;
    down.normalize();
    Vector3<float> north = Vector3<float>(1.0f, 0.0f, 0.0f) - down * down.x;
    north.normalize();
    const Vector3<float> east = down % north;
    for (uint8_t i = 0; i < NUM_MODELS; i++) {
        _tilt[i].R = Matrix3<float>(north, east, down);
        _tilt[i].aligned = true;
    }
}

void EKFGSF_yaw::predictAHRS(uint8_t i)
{
    TiltModel &m = _tilt[i];
    const Vector3<float> rate = _delta_angle / _delta_angle_dt;

    // Rotate the model's down axis towards the measured one.
    Vector3<float> correction;
    if (_accel_gain > 0.0f) {
        Vector3<float> accel = _accel_filtered;
        if (_true_airspeed >= FLT_EPSILON) {
            // A coordinated turn's centripetal acceleration in body axes.
            accel -= Vector3<float>(0.0f, _true_airspeed * rate.z, -_true_airspeed * rate.y);
        }
        correction = (m.R.c % accel) * (_accel_gain / _accel_filtered_norm);
    }

    // Learn the bias only while rotating slowly, where the accelerometer's
    // tilt reference is not spoiled by manoeuvres.
    if (rate.length_squared() < BIAS_LEARN_MAX_RATE_SQ) {
        m.gyro_bias -= correction * (GYRO_BIAS_GAIN * _delta_angle_dt);
        if (m.gyro_bias.is_nan()) {
            m.gyro_bias.zero();
        }
        m.gyro_bias.x = clamp(m.gyro_bias.x, -GYRO_BIAS_LIMIT_RAD_S, GYRO_BIAS_LIMIT_RAD_S);
        m.gyro_bias.y = clamp(m.gyro_bias.y, -GYRO_BIAS_LIMIT_RAD_S, GYRO_BIAS_LIMIT_RAD_S);
        m.gyro_bias.z = clamp(m.gyro_bias.z, -GYRO_BIAS_LIMIT_RAD_S, GYRO_BIAS_LIMIT_RAD_S);
    }

    const Vector3<float> delta_angle = _delta_angle + (correction - m.gyro_bias) * _delta_angle_dt;
    updateRotMat(m.R, delta_angle);
}

// R <- R (I + [delta_angle]x), then each row brought back to unit length
// by one Newton step (1.5 - 0.5 |row|^2), which keeps the matrix close to
// orthonormal at a small cost.
void EKFGSF_yaw::updateRotMat(Matrix3<float> &R, const Vector3<float> &delta_angle)
{
    R.rotate(delta_angle);
    Vector3<float> *rows[3] = {&R.a, &R.b, &R.c};
    for (Vector3<float> *row : rows) {
        const float length_sq = row->length_squared();
        if (length_sq >= FLT_EPSILON) {
            *row *= 1.5f - 0.5f * length_sq;
        }
    }
}

void EKFGSF_yaw::predict(uint8_t i)
{
    EKFModel &e = _ekf[i];
    const Matrix3<float> &R = _tilt[i].R;

    // The yaw of whichever Euler order is further from its singularity.
    if (fabsf(R.c.x) < fabsf(R.c.y)) {
        e.X[2] = atan2f(R.b.x, R.a.x); // 3-2-1
    } else {
        e.X[2] = atan2f(-R.a.y, R.b.y); // 3-1-2
    }

    const Vector3<float> dv_ned = R * _delta_velocity;
    const float dvn = dv_ned.x;
    const float dve = dv_ned.y;
    e.X[0] += dvn;
    e.X[1] += dve;

    // P <- F P F^T + Q with F = [[1, 0, -dvE], [0, 1, dvN], [0, 0, 1]],
    // multiplied out.
    float(&P)[3][3] = e.P;
    const float q_vel = sq(ACCEL_NOISE_M_S2 * _delta_velocity_dt);
    const float q_yaw = sq(YAW_RATE_NOISE_RAD_S * _delta_angle_dt);
    float Pn[3][3];
    const float fp00 = P[0][0] - dve * P[2][0];
    const float fp01 = P[0][1] - dve * P[2][1];
    const float fp02 = P[0][2] - dve * P[2][2];
    const float fp10 = P[1][0] + dvn * P[2][0];
    const float fp11 = P[1][1] + dvn * P[2][1];
    const float fp12 = P[1][2] + dvn * P[2][2];
    Pn[0][0] = fp00 - fp02 * dve + q_vel;
    Pn[0][1] = fp01 + fp02 * dvn;
    Pn[0][2] = fp02;
    Pn[1][0] = fp10 - fp12 * dve;
    Pn[1][1] = fp11 + fp12 * dvn + q_vel;
    Pn[1][2] = fp12;
    Pn[2][0] = P[2][0] - P[2][2] * dve;
    Pn[2][1] = P[2][1] + P[2][2] * dvn;
    Pn[2][2] = P[2][2] + q_yaw;
    memcpy(P, Pn, sizeof(Pn));

    for (uint8_t k = 0; k < 3; k++) {
        if (P[k][k] < VARIANCE_FLOOR) {
            P[k][k] = VARIANCE_FLOOR;
        }
    }
    forceSymmetry(P);
}

void EKFGSF_yaw::forceSymmetry(float P[3][3])
{
    for (uint8_t r = 0; r < 3; r++) {
        for (uint8_t c = r + 1; c < 3; c++) {
            const float mean = 0.5f * (P[r][c] + P[c][r]);
            P[r][c] = mean;
            P[c][r] = mean;
        }
    }
}

// The weighted circular mean of the models' yaws, and a variance that
// holds both the models' spread about it and their own uncertainty.
void EKFGSF_yaw::update_composite()
{
    float sin_sum = 0.0f;
    float cos_sum = 0.0f;
    for (uint8_t i = 0; i < NUM_MODELS; i++) {
        sin_sum += _weights[i] * sinf(_ekf[i].X[2]);
        cos_sum += _weights[i] * cosf(_ekf[i].X[2]);
    }
    _yaw_composite = atan2f(sin_sum, cos_sum);

    float variance = 0.0f;
    for (uint8_t i = 0; i < NUM_MODELS; i++) {
        const float spread = wrap_PI(_ekf[i].X[2] - _yaw_composite);
        variance += _weights[i] * (spread * spread + _ekf[i].P[2][2]);
    }
    _yaw_composite_variance = variance;
}

// ---- GPS velocity fusion --------------------------------------------------

void EKFGSF_yaw::fuseVelData(const Vector2<float> &velocity_ne, float velocity_accuracy)
{
    // Before tilt alignment the models' matrices are still zero: aligning
    // yaw hypotheses into them now would lose the hypotheses, as the tilt
    // alignment writes the same zero yaw into every model.
    if (!_run_ekf_gsf || !_tilt_aligned) {
        return;
    }
    const float accuracy = velocity_accuracy > MIN_VELOCITY_ACCURACY_M_S
                               ? velocity_accuracy
                               : MIN_VELOCITY_ACCURACY_M_S;
    const float variance = accuracy * accuracy;

    if (!_ekf_initialised) {
        resetEKFGSF();
        for (uint8_t i = 0; i < NUM_MODELS; i++) {
            _ekf[i].X[0] = velocity_ne.x;
            _ekf[i].X[1] = velocity_ne.y;
            _ekf[i].P[0][0] = variance;
            _ekf[i].P[1][1] = variance;
        }
        alignYaw();
        _ekf_initialised = true;
        return;
    }

    bool all_corrected = true;
    for (uint8_t i = 0; i < NUM_MODELS; i++) {
        if (!correct(i, velocity_ne, variance)) {
            all_corrected = false;
        }
    }
    if (!all_corrected) {
        return;
    }

    // Bayes: each weight times the likelihood of its model's innovation,
    // floored so a model can recover, then normalised.
    float w[NUM_MODELS];
    float total = 0.0f;
    _clipped_count = 0;
    for (uint8_t i = 0; i < NUM_MODELS; i++) {
        w[i] = gaussianDensity(i) * _weights[i];
        if (w[i] < WEIGHT_FLOOR) {
            w[i] = WEIGHT_FLOOR;
            _clipped_count++;
        }
        total += w[i];
    }
    if (_clipped_count == NUM_MODELS) {
        // No model explains the measurement: start again from it.
        resetEKFGSF();
        return;
    }
    for (uint8_t i = 0; i < NUM_MODELS; i++) {
        _weights[i] = w[i] / total;
    }
}

bool EKFGSF_yaw::correct(uint8_t i, const Vector2<float> &velocity_ne, float velocity_variance)
{
    EKFModel &e = _ekf[i];
    float(&P)[3][3] = e.P;

    e.innov[0] = e.X[0] - velocity_ne.x;
    e.innov[1] = e.X[1] - velocity_ne.y;

    e.S[0][0] = P[0][0] + velocity_variance;
    e.S[0][1] = P[0][1];
    e.S[1][0] = P[1][0];
    e.S[1][1] = P[1][1] + velocity_variance;
    const float det = e.S[0][0] * e.S[1][1] - e.S[0][1] * e.S[1][0];
    if (fabsf(det) <= SINGULAR_DET) {
        return false;
    }
    const float inv_det = 1.0f / det;
    const float Si[2][2] = {{e.S[1][1] * inv_det, -e.S[0][1] * inv_det},
                            {-e.S[1][0] * inv_det, e.S[0][0] * inv_det}};

    // Limit the step of an outlier to what a 5-sigma innovation would give.
    const float y0 = e.innov[0];
    const float y1 = e.innov[1];
    const float test_ratio =
        y0 * (Si[0][0] * y0 + Si[0][1] * y1) + y1 * (Si[1][0] * y0 + Si[1][1] * y1);
    const float innov_scale =
        test_ratio > TEST_RATIO_LIMIT ? sqrtf(TEST_RATIO_LIMIT / test_ratio) : 1.0f;

    // K = P H^T S^-1 with H = [I2 0]: the first two columns of P times S^-1.
    float K[3][2];
    for (uint8_t r = 0; r < 3; r++) {
        K[r][0] = P[r][0] * Si[0][0] + P[r][1] * Si[1][0];
        K[r][1] = P[r][0] * Si[0][1] + P[r][1] * Si[1][1];
    }

    // P <- P - K H P, where H P is the first two rows of P.
    float Pn[3][3];
    for (uint8_t r = 0; r < 3; r++) {
        for (uint8_t c = 0; c < 3; c++) {
            Pn[r][c] = P[r][c] - (K[r][0] * P[0][c] + K[r][1] * P[1][c]);
        }
    }
    memcpy(P, Pn, sizeof(Pn));
    for (uint8_t k = 0; k < 3; k++) {
        if (P[k][k] < VARIANCE_FLOOR) {
            P[k][k] = VARIANCE_FLOOR;
        }
    }
    forceSymmetry(P);

    const float yaw_before = e.X[2];
    for (uint8_t r = 0; r < 3; r++) {
        e.X[r] -= innov_scale * (K[r][0] * y0 + K[r][1] * y1);
    }

    // Carry the yaw change into the tilt model: a rotation about earth
    // down, Rz(dpsi) R.
    const float dpsi = e.X[2] - yaw_before;
    const float c = cosf(dpsi);
    const float s = sinf(dpsi);
    Matrix3<float> &R = _tilt[i].R;
    const Vector3<float> row0 = R.a;
    const Vector3<float> row1 = R.b;
    R.a = row0 * c - row1 * s;
    R.b = row0 * s + row1 * c;
    return true;
}

// The bivariate normal density of the last innovation under its
// covariance S.
float EKFGSF_yaw::gaussianDensity(uint8_t i) const
{
    const EKFModel &e = _ekf[i];
    const float det = e.S[0][0] * e.S[1][1] - e.S[0][1] * e.S[1][0];
    const float inv_det = det > DENSITY_DET_MIN ? 1.0f / det : DENSITY_INV_DET_MAX;
    const float y0 = e.innov[0];
    const float y1 = e.innov[1];
    // y^T S^-1 y with S^-1 = adj(S) / det.
    const float normalised_sq = inv_det * (y0 * (e.S[1][1] * y0 - e.S[0][1] * y1) +
                                           y1 * (-e.S[1][0] * y0 + e.S[0][0] * y1));
    return sqrtf(inv_det) / HK_2PI * expf(-0.5f * normalised_sq);
}

// Writes each model's yaw state into its tilt matrix, keeping roll and
// pitch, in the Euler order that is further from its singularity.
void EKFGSF_yaw::alignYaw()
{
    for (uint8_t i = 0; i < NUM_MODELS; i++) {
        Matrix3<float> &R = _tilt[i].R;
        const float yaw = wrap_PI(_ekf[i].X[2]);
        if (fabsf(R.c.x) < fabsf(R.c.y)) {
            float roll = 0.0f;
            float pitch = 0.0f;
            R.to_euler(&roll, &pitch, nullptr);
            R.from_euler(roll, pitch, yaw);
        } else {
            const Vector3<float> euler312 = R.to_euler312();
            R.from_euler312(euler312.x, euler312.y, yaw);
        }
    }
}

void EKFGSF_yaw::resetEKFGSF()
{
    _yaw_composite = 0.0f;
    // A fresh bank has clipped nothing, whatever the fusion before it did.
    _clipped_count = 0;
    _ekf_initialised = false;
    _run_ekf_gsf = false;
    for (uint8_t i = 0; i < NUM_MODELS; i++) {
        memset(&_ekf[i], 0, sizeof(_ekf[i]));
        _ekf[i].X[2] = FIRST_YAW_HYPOTHESIS_RAD + YAW_HYPOTHESIS_STEP_RAD * float(i);
        _ekf[i].P[2][2] = INITIAL_YAW_VARIANCE;
        _weights[i] = 1.0f / float(NUM_MODELS);
    }
    _yaw_composite_variance = INITIAL_YAW_VARIANCE;
}

// ---- outputs --------------------------------------------------------------

bool EKFGSF_yaw::getYawData(float &yaw, float &variance, uint8_t *clipped_count) const
{
    if (!_ekf_initialised) {
        return false;
    }
    yaw = _yaw_composite;
    variance = _yaw_composite_variance;
    if (clipped_count != nullptr) {
        *clipped_count = _clipped_count;
    }
    return true;
}

bool EKFGSF_yaw::getVelInnovLength(float &velocity_innovation_length) const
{
    if (!_ekf_initialised) {
        return false;
    }
    float length = 0.0f;
    for (uint8_t i = 0; i < NUM_MODELS; i++) {
        length += _weights[i] * sqrtf(sq(_ekf[i].innov[0]) + sq(_ekf[i].innov[1]));
    }
    velocity_innovation_length = length;
    return true;
}

void EKFGSF_yaw::setGyroBias(const Vector3<float> &gyro_bias)
{
    for (uint8_t i = 0; i < NUM_MODELS; i++) {
        _tilt[i].gyro_bias = gyro_bias;
    }
}

bool EKFGSF_yaw::build_log_records(uint64_t time_us, uint8_t first_record_id,
                                   uint8_t second_record_id, uint8_t core_index, log_XKY0 &first,
                                   log_XKY1 &second) const
{
    if (!_ekf_initialised) {
        return false;
    }
    float yaw_deg[NUM_MODELS];
    float ivn[NUM_MODELS];
    float ive[NUM_MODELS];
    for (uint8_t i = 0; i < NUM_MODELS; i++) {
        yaw_deg[i] = wrap_360(_ekf[i].X[2] * RAD_TO_DEG);
        ivn[i] = _ekf[i].innov[0];
        ive[i] = _ekf[i].innov[1];
    }
    // The composite's 1-sigma in degrees.
    const float sigma_deg =
        _yaw_composite_variance > 0.0f ? sqrtf(_yaw_composite_variance) * RAD_TO_DEG : 0.0f;

    first = log_XKY0{HEAD_BYTE1,  HEAD_BYTE2,  first_record_id,
                     time_us,     core_index,  wrap_360(_yaw_composite * RAD_TO_DEG),
                     sigma_deg,   yaw_deg[0],  yaw_deg[1],
                     yaw_deg[2],  yaw_deg[3],  yaw_deg[4],
                     _weights[0], _weights[1], _weights[2],
                     _weights[3], _weights[4]};
    second = log_XKY1{HEAD_BYTE1, HEAD_BYTE2, second_record_id, time_us, core_index,
                      ivn[0],     ivn[1],     ivn[2],           ivn[3],  ivn[4],
                      ive[0],     ive[1],     ive[2],           ive[3],  ive[4]};
    return true;
}

void EKFGSF_yaw::Log_Write(uint64_t time_us, uint8_t first_record_id, uint8_t second_record_id,
                           uint8_t core_index) const
{
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger == nullptr) {
        return;
    }
    log_XKY0 first;
    log_XKY1 second;
    if (!build_log_records(time_us, first_record_id, second_record_id, core_index, first, second)) {
        return;
    }
    (void)logger->WriteBlock(&first, sizeof(first));
    (void)logger->WriteBlock(&second, sizeof(second));
}
