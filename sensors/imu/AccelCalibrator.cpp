/*
 * Calibrates one accelerometer as a state machine whose status changes all pass through
 * set_status(), which ignores a change that the current status does not allow. After start(), each
 * pose needs collect_sample() and then new_sample() calls until its time is full; new_sample()
 * checks the mean against earlier poses and returns to waiting. The last pose runs the whole fit
 * inside that same new_sample() call. The poses share _sample_buffer, where _samples_collected is
 * both the number of finished poses and the index of the one being filled.
 */
#include "sensors/imu/AccelCalibrator.hpp"

#include "core/math/HK_Math.hpp"
#include "core/math/HK_MatrixInverse.hpp"
#include "hal/HK_HAL_System.hpp"

#include <cmath>
#include <new>

namespace {

constexpr float GRAVITY_M_S2 = 9.80665f;

} // namespace

AccelCalibrator::~AccelCalibrator()
{
    delete[] _sample_buffer;
}

void AccelCalibrator::start(accel_cal_fit_type_t fit_type, uint8_t num_samples, float sample_time_s)
{
    start(fit_type, num_samples, sample_time_s, Vector3f(), Vector3f(1.0f, 1.0f, 1.0f), Vector3f());
}

void AccelCalibrator::start(accel_cal_fit_type_t fit_type, uint8_t num_samples, float sample_time_s,
                            const Vector3f &offset, const Vector3f &diag, const Vector3f &offdiag)
{
    if (_status == ACCEL_CAL_FAILED || _status == ACCEL_CAL_SUCCESS) {
        clear();
    }
    if (_status != ACCEL_CAL_NOT_STARTED) {
        return;
    }
    _conf_num_samples = num_samples;
    _conf_sample_time = sample_time_s;
    _fit_type = fit_type;
    // The poses are spread like the faces of a polyhedron: the least angle
    // between two of them sets the least distance between their means.
    const uint16_t faces = uint16_t(2 * num_samples - 4);
    // For 6 poses faces is 8, so a is pi/6 + pi/3 = pi/2, its cosine is 0 and theta is pi/4. The
    // least distance is then 9.80665 * 2 * sin(pi/8), about 7.5 m/s². Two poses 90 degrees apart
    // have means about 13.9 apart and pass; the same pose held twice gives nearly 0 and fails.
    const float a = (4.0f * HK_PI / (3.0f * float(faces))) + HK_PI / 3.0f;
    const float theta = 0.5f * acosf(cosf(a) / (1.0f - cosf(a)));
    _min_sample_dist = GRAVITY_M_S2 * 2.0f * sinf(theta / 2.0f);
    _params.offset = offset;
    _params.diag = diag;
    _params.offdiag = offdiag;
    if ((fit_type == ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID && num_samples < 6) ||
        (fit_type == ACCEL_CAL_ELLIPSOID && num_samples < 8)) {
        set_status(ACCEL_CAL_FAILED);
        return;
    }
    set_status(ACCEL_CAL_WAITING_FOR_ORIENTATION);
}

void AccelCalibrator::clear()
{
    set_status(ACCEL_CAL_NOT_STARTED);
}

void AccelCalibrator::collect_sample()
{
    set_status(ACCEL_CAL_COLLECTING_SAMPLE);
}

void AccelCalibrator::set_status(accel_cal_status_t status)
{
    switch (status) {
    case ACCEL_CAL_NOT_STARTED:
        _status = ACCEL_CAL_NOT_STARTED;
        _samples_collected = 0;
        // Freeing the buffer here makes the next start allocate new samples; new_sample() adds
        // onto the sums it finds, so old ones must not survive into another run.
        delete[] _sample_buffer;
        _sample_buffer = nullptr;
        break;
    case ACCEL_CAL_WAITING_FOR_ORIENTATION:
        // A start comes in with running() false and gets a count of 0 and a buffer. Between poses
        // running() is true, so the means already collected are kept.
        if (!running()) {
            _samples_collected = 0;
            if (_sample_buffer == nullptr) {
                _sample_buffer = new (std::nothrow) Sample[_conf_num_samples];
                if (_sample_buffer == nullptr) {
                    set_status(ACCEL_CAL_FAILED);
                    break;
                }
            }
        }
        if (_samples_collected < _conf_num_samples) {
            _status = ACCEL_CAL_WAITING_FOR_ORIENTATION;
        }
        break;
    case ACCEL_CAL_COLLECTING_SAMPLE:
        if (_status == ACCEL_CAL_WAITING_FOR_ORIENTATION) {
            _last_samp_frag_collected_ms = HK_HAL::millis();
            _status = ACCEL_CAL_COLLECTING_SAMPLE;
        }
        break;
    case ACCEL_CAL_SUCCESS:
        if (_status == ACCEL_CAL_COLLECTING_SAMPLE) {
            _status = ACCEL_CAL_SUCCESS;
        }
        break;
    case ACCEL_CAL_FAILED:
        if (_status != ACCEL_CAL_NOT_STARTED) {
            _status = ACCEL_CAL_FAILED;
        }
        break;
    }
}

bool AccelCalibrator::accept_sample(const Vector3f &mean) const
{
    // The pose under test is not yet counted in _samples_collected, so the mean is compared with
    // the finished poses and not with itself. The first pose has nothing to compare with and
    // passes.
    for (uint8_t i = 0; i < _samples_collected; i++) {
        Vector3f other;
        if (get_sample(i, other) && (mean - other).length() < _min_sample_dist) {
            return false;
        }
    }
    return true;
}

void AccelCalibrator::new_sample(const Vector3f &delta_velocity, float dt_s)
{
    if (_status != ACCEL_CAL_COLLECTING_SAMPLE) {
        return;
    }
    if (_samples_collected >= _conf_num_samples) {
        set_status(ACCEL_CAL_FAILED);
        return;
    }
    Sample &s = _sample_buffer[_samples_collected];
    s.delta_velocity += delta_velocity;
    s.delta_time += dt_s;
    _last_samp_frag_collected_ms = HK_HAL::millis();
    // The pose ends with the first sample that takes the summed time above the configured time, so
    // the mean is divided by the real sum and not by the nominal time.
    if (s.delta_time <= _conf_sample_time) {
        return;
    }
    const Vector3f mean = s.delta_velocity / s.delta_time;
    if (!accept_sample(mean)) {
        set_status(ACCEL_CAL_FAILED);
        return;
    }
    _samples_collected++;
    if (_samples_collected >= _conf_num_samples) {
        run_fit(MAX_ITERATIONS, _fitness);
        if (_fitness < TOLERANCE && accept_result()) {
            set_status(ACCEL_CAL_SUCCESS);
        } else {
            set_status(ACCEL_CAL_FAILED);
        }
    } else {
        set_status(ACCEL_CAL_WAITING_FOR_ORIENTATION);
    }
}

void AccelCalibrator::check_for_timeout()
{
    // A sample time of 0.5 s gives 1500 ms. The unsigned difference below stays right when
    // millis() wraps.
    const uint32_t timeout_ms = uint32_t(_conf_sample_time * 2.0f * 1000.0f + 500.0f);
    if (_status == ACCEL_CAL_COLLECTING_SAMPLE &&
        HK_HAL::millis() - _last_samp_frag_collected_ms > timeout_ms) {
        set_status(ACCEL_CAL_FAILED);
    }
}

bool AccelCalibrator::get_sample(uint8_t i, Vector3f &s) const
{
    if (i >= _samples_collected || _sample_buffer == nullptr) {
        return false;
    }
    s = _sample_buffer[i].delta_velocity / _sample_buffer[i].delta_time;
    return true;
}

bool AccelCalibrator::get_sample_corrected(uint8_t i, Vector3f &s) const
{
    if (_status != ACCEL_CAL_SUCCESS || !get_sample(i, s)) {
        return false;
    }
    const Params &p = _params;
    const Vector3f v = s + p.offset;
    s = Vector3f(p.diag.x * v.x + p.offdiag.x * v.y + p.offdiag.y * v.z,
                 p.offdiag.x * v.x + p.diag.y * v.y + p.offdiag.z * v.z,
                 p.offdiag.y * v.x + p.offdiag.z * v.y + p.diag.z * v.z);
    return true;
}

void AccelCalibrator::get_calibration(Vector3f &offset, Vector3f &scale) const
{
    // The model adds o to a mean while the returned offset is meant to be subtracted, hence the
    // sign: a fitted o of -0.3 comes out as 0.3. The off-diagonal terms are not returned.
    offset = -_params.offset;
    scale = _params.diag;
}

float AccelCalibrator::calc_residual(const Vector3f &sample, const Params &p) const
{
    const Vector3f v = sample + p.offset;
    const Vector3f c(p.diag.x * v.x + p.offdiag.x * v.y + p.offdiag.y * v.z,
                     p.offdiag.x * v.x + p.diag.y * v.y + p.offdiag.z * v.z,
                     p.offdiag.y * v.x + p.offdiag.z * v.y + p.diag.z * v.z);
    // Positive when the corrected mean is too short: one of length 9.0 gives about 0.807.
    // Direction does not enter, so a pose need not be exactly level.
    return GRAVITY_M_S2 - c.length();
}

float AccelCalibrator::calc_mean_squared_residuals(const Params &p) const
{
    if (_sample_buffer == nullptr || _samples_collected == 0) {
        // A huge value stands for "no fit", so that it cannot pass the TOLERANCE test.
        return 1.0e30f;
    }
    float sum = 0.0f;
    for (uint8_t i = 0; i < _samples_collected; i++) {
        Vector3f s;
        (void)get_sample(i, s);
        const float r = calc_residual(s, p);
        sum += r * r;
    }
    return sum / float(_samples_collected);
}

void AccelCalibrator::calc_jacob(const Vector3f &sample, const Params &p, float *jacob) const
{
    const Vector3f v = sample + p.offset;
    const Vector3f &d = p.diag;
    const Vector3f &e = p.offdiag;
    const float A = d.x * v.x + e.x * v.y + e.y * v.z;
    const float B = e.x * v.x + d.y * v.y + e.z * v.z;
    const float C = e.y * v.x + e.z * v.y + d.z * v.z;
    const float L = safe_sqrt(A * A + B * B + C * C);
    if (_fit_type != ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID && _fit_type != ACCEL_CAL_ELLIPSOID) {
        return;
    }
    // These are the derivatives of calc_residual(). The residual is g - L, so each one is the
    // derivative of the length L with its sign turned. The matrix is symmetric, so an off-diagonal
    // term acts on two axes and its derivative has two products.
    jacob[0] = -(A * d.x + B * e.x + C * e.y) / L;
    jacob[1] = -(A * e.x + B * d.y + C * e.z) / L;
    jacob[2] = -(A * e.y + B * e.z + C * d.z) / L;
    jacob[3] = -A * v.x / L;
    jacob[4] = -B * v.y / L;
    jacob[5] = -C * v.z / L;
    if (_fit_type == ACCEL_CAL_ELLIPSOID) {
        jacob[6] = -(A * v.y + B * v.x) / L;
        jacob[7] = -(A * v.z + C * v.x) / L;
        jacob[8] = -(B * v.z + C * v.y) / L;
    }
}

void AccelCalibrator::run_fit(uint8_t max_iterations, float &fitness)
{
    if (_sample_buffer == nullptr) {
        return;
    }
    fitness = calc_mean_squared_residuals(_params);
    float min_fitness = fitness;
    Params trial = _params;
    const uint8_t n = num_params();
    // The pointers follow the order of the derivatives in calc_jacob(): offset, diagonal,
    // off-diagonal. A change to one order must be made in the other, or steps land on the wrong
    // parameter.
    float *t[9] = {&trial.offset.x,  &trial.offset.y,  &trial.offset.z,
                   &trial.diag.x,    &trial.diag.y,    &trial.diag.z,
                   &trial.offdiag.x, &trial.offdiag.y, &trial.offdiag.z};
    for (uint8_t iter = 0; iter < max_iterations; iter++) {
        float jtj[81] = {};
        float jtf[9] = {};
        for (uint8_t k = 0; k < _samples_collected; k++) {
            Vector3f s;
            (void)get_sample(k, s);
            float jacob[9] = {};
            calc_jacob(s, trial, jacob);
            const float r = calc_residual(s, trial);
            for (uint8_t i = 0; i < n; i++) {
                for (uint8_t j = 0; j < n; j++) {
                    // Rows are packed n apart, not 9, to match the n given to mat_inverse(); a fit
                    // of 6 parameters uses the first 36 elements.
                    jtj[i * n + j] += jacob[i] * jacob[j];
                }
                jtf[i] += jacob[i] * r;
            }
        }
        float inv[81];
        if (!mat_inverse(jtj, inv, n)) {
            return;
        }
        for (uint8_t r = 0; r < n; r++) {
            float step = 0.0f;
            for (uint8_t c = 0; c < n; c++) {
                step += jtf[c] * inv[r * n + c];
            }
            *t[r] -= step;
        }
        fitness = calc_mean_squared_residuals(trial);
        // fitness refers to the caller's _fitness, and neither NaN nor infinity is below
        // TOLERANCE, so leaving here makes new_sample() fail the calibration.
        if (std::isnan(fitness) || std::isinf(fitness)) {
            return;
        }
        // A step that raises the residual still feeds the next iteration through trial, but
        // _params is replaced only by a better set.
        if (fitness < min_fitness) {
            min_fitness = fitness;
            _params = trial;
        }
    }
}

bool AccelCalibrator::accept_result() const
{
    const Vector3f &o = _params.offset;
    const Vector3f &d = _params.diag;
    // A NaN in an offset or a scale makes its comparison false, so such a result is refused too.
    return fabsf(o.x) <= GRAVITY_M_S2 && fabsf(o.y) <= GRAVITY_M_S2 && fabsf(o.z) <= GRAVITY_M_S2 &&
           d.x >= 0.8f && d.x <= 1.2f && d.y >= 0.8f && d.y <= 1.2f && d.z >= 0.8f && d.z <= 1.2f;
}
