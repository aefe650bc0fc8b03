/*
 * Fits a compass's offset, scale and cross-axis terms to samples taken in many attitudes, then
 * checks field strength and mounting orientation. The main thread posts requests and reads
 * published copies under _settings_sem; the bus thread leaves its newest sample in a single slot
 * under _sample_sem. update(), on the calibration thread, takes both and does the work: step one
 * fills the buffer and fits a sphere, step two thins and refills it and fits a sphere, then an
 * ellipsoid. set_status() guards the changes of state and frees the buffer when a run ends.
 */
#include "sensors/compass/CompassCalibrator.hpp"

#include "core/internal_error/HK_InternalError.hpp"
#include "core/math/HK_GeodesicGrid.hpp"
#include "core/math/HK_Math.hpp"
#include "core/math/HK_MatrixInverse.hpp"
#include "hal/HAL.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/Scheduler.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/Util.hpp"
#include "hal/WithSemaphore.hpp"
#include "sensors/compass/HK_CompassNeighbours.hpp"
#include "sensors/declination/HK_Declination.hpp"

#include <cmath>
#include <cstring>
#include <new>

namespace {
constexpr uint8_t SEVERITY_CRITICAL = 2;
constexpr uint8_t SEVERITY_ERROR = 3;
constexpr uint8_t SEVERITY_INFO = 6;
// Mean squared residual of an empty buffer.
constexpr float NO_FITNESS = 1.0e30f;
// Attitude bytes: one step of roll and yaw (pi / 127) and pitch (pi/2 / 127).
constexpr float ATT_ROLL_YAW_STEP_RAD = 0.02473695f;
constexpr float ATT_PITCH_STEP_RAD = 0.012368475f;
// Sample fields are kept in 1/8 mG.
constexpr float SAMPLE_SCALE = 8.0f;
// The orientation search declares this long a pause of the thread (ms).
constexpr uint32_t ORIENTATION_DELAY_MS = 1000;
// Acceptance bounds of a fit.
constexpr float RADIUS_MIN_MG = 150.0f;
constexpr float RADIUS_MAX_MG = 950.0f;
constexpr float DIAG_MIN = 0.2f;
constexpr float DIAG_MAX = 5.0f;
constexpr float OFFDIAG_MAX = 1.0f;
// The radius correction must lie within these.
constexpr float SCALE_MIN = 0.6666667f;
constexpr float SCALE_MAX = 1.5f;
// Confidence margins of the orientation check.
constexpr float ORIENTATION_MARGIN = 4.0f;
constexpr float ORIENTATION_MARGIN_45 = 2.0f;
constexpr float ORIENTATION_MARGIN_RIGHT_ANGLE = 2.0f;
// Largest parameter count of a fit (the ellipsoid's).
constexpr uint8_t MAX_FIT_PARAMS = 9;
constexpr uint8_t SPHERE_PARAMS = 4;
constexpr uint8_t ELLIPSOID_PARAMS = 9;

int8_t to_att_byte(float angle_rad, float full_rad)
{
    const float v = angle_rad / full_rad * 127.0f;
    if (!(v > -127.0f)) {
        return -127;
    }
    if (v > 127.0f) {
        return 127;
    }
    return int8_t(v); // toward zero
}

// 200.3 mG is 1602.4 steps, kept as 1602 and read back as 200.25. The range ends near 4096 mG
// either way; NaN takes the lower limit through the negated test.
int16_t to_sample_word(float mg)
{
    const float v = roundf(mg * SAMPLE_SCALE);
    if (!(v > -32768.0f)) {
        return -32768;
    }
    if (v > 32767.0f) {
        return 32767;
    }
    return int16_t(v);
}
} // namespace

// ---------------------------------------------------------------- records

void CompassCalibrator::param_t::reset()
{
    // A starting guess, but already in use before the first fit: accept_sample() takes the spacing
    // between samples from it.
    radius = 200.0f;
    offset.zero();
    diag = Vector3<float>(1.0f, 1.0f, 1.0f);
    offdiag.zero();
    scale_factor = 0.0f;
}

Matrix3<float> CompassCalibrator::param_t::soft_iron() const
{
    return Matrix3<float>(diag.x, offdiag.x, offdiag.y, offdiag.x, diag.y, offdiag.z, offdiag.y,
                          offdiag.z, diag.z);
}

// Maps a parameter index to its field. The order, radius then offset, has to match the derivatives
// in jacobian().
float &CompassCalibrator::param_t::sphere_param(uint8_t k)
{
    switch (k) {
    case 0:
        return radius;
    case 1:
        return offset.x;
    case 2:
        return offset.y;
    default:
        return offset.z;
    }
}

// 0 to 2 are the offset, 3 to 5 diag, 6 to 8 offdiag; 7 is offdiag.y. The radius is not among
// them, so the ellipsoid fit leaves it as the sphere fit found it.
float &CompassCalibrator::param_t::ellipsoid_param(uint8_t k)
{
    Vector3<float> &v = k < 3 ? offset : (k < 6 ? diag : offdiag);
    switch (k % 3) {
    case 0:
        return v.x;
    case 1:
        return v.y;
    default:
        return v.z;
    }
}

void CompassCalibrator::AttitudeSample::set_from_dcm(const Matrix3<float> &dcm)
{
    float r = 0.0f;
    float p = 0.0f;
    float y = 0.0f;
    dcm.to_euler(&r, &p, &y);
    roll = to_att_byte(r, HK_PI);
    pitch = to_att_byte(p, HK_PI_2);
    yaw = to_att_byte(y, HK_PI);
}

Matrix3<float> CompassCalibrator::AttitudeSample::get_rotmat() const
{
    Matrix3<float> m;
    m.from_euler(float(roll) * ATT_ROLL_YAW_STEP_RAD, float(pitch) * ATT_PITCH_STEP_RAD,
                 float(yaw) * ATT_ROLL_YAW_STEP_RAD);
    return m;
}

Vector3<float> CompassCalibrator::CompassSample::get() const
{
    return Vector3<float>(float(x), float(y), float(z)) * (1.0f / SAMPLE_SCALE);
}

void CompassCalibrator::CompassSample::set(const Vector3<float> &v)
{
    x = to_sample_word(v.x);
    y = to_sample_word(v.y);
    z = to_sample_word(v.z);
}

// ---------------------------------------------------------------- main thread

CompassCalibrator::CompassCalibrator()
    : _settings_sem(hal.util != nullptr ? hal.util->new_semaphore() : nullptr),
      _sample_sem(hal.util != nullptr ? hal.util->new_semaphore() : nullptr)
{
    _cal_report.ofs.zero();
    _cal_report.diag.zero();
    _cal_report.offdiag.zero();
    set_status(Status::NOT_STARTED);
}

CompassCalibrator::~CompassCalibrator()
{
    free_buffer();
    delete _settings_sem;
    delete _sample_sem;
}

// Only posts a request; update() applies it on the calibration thread. A running calibration is
// left alone without notice to the caller: stop() has to be applied first.
void CompassCalibrator::start(bool retry, float delay_s, uint16_t offset_max, uint8_t compass_idx,
                              float tolerance)
{
    WITH_SEMAPHORE(_settings_sem);
    if (compass_idx > 3 || _status == Status::RUNNING_STEP_ONE ||
        _status == Status::RUNNING_STEP_TWO) {
        return;
    }
    _requested.offset_max = offset_max;
    _requested.attempt = 1;
    _requested.retry = retry;
    _requested.delay_start_sec = delay_s;
    _requested.start_time_ms = HK_HAL::millis();
    _requested.compass_idx = compass_idx;
    _requested.tolerance = tolerance;
    _requested_status = Status::WAITING_TO_START;
    _status_set_requested = true;
}

// Shares the one request slot with start(): if both come before the next update(), the later one
// wins.
void CompassCalibrator::stop()
{
    WITH_SEMAPHORE(_settings_sem);
    _requested_status = Status::NOT_STARTED;
    _status_set_requested = true;
}

// update() copies these settings into _cal only outside the running steps, so a call during a run
// does not change that run.
void CompassCalibrator::set_orientation(Rotation orientation, bool is_external,
                                        bool fix_orientation, bool always_45_deg)
{
    WITH_SEMAPHORE(_settings_sem);
    _requested.check_orientation = true;
    _requested.orientation = orientation;
    _requested.orig_orientation = orientation;
    _requested.is_external = is_external;
    _requested.fix_orientation = fix_orientation;
    _requested.always_45_deg = always_45_deg;
}

bool CompassCalibrator::running()
{
    WITH_SEMAPHORE(_settings_sem);
    return _cal_state.status == Status::RUNNING_STEP_ONE ||
           _cal_state.status == Status::RUNNING_STEP_TWO;
}

bool CompassCalibrator::failed()
{
    WITH_SEMAPHORE(_settings_sem);
    return _cal_state.status == Status::FAILED || _cal_state.status == Status::BAD_ORIENTATION ||
           _cal_state.status == Status::BAD_RADIUS;
}

CompassCalibrator::State CompassCalibrator::get_state()
{
    WITH_SEMAPHORE(_settings_sem);
    return _cal_state;
}

CompassCalibrator::Report CompassCalibrator::get_report()
{
    WITH_SEMAPHORE(_settings_sem);
    return _cal_report;
}

// ---------------------------------------------------------------- bus thread

void CompassCalibrator::new_sample(const Vector3<float> &sample)
{
    // The attitude is fetched before the lock is taken, to keep _sample_sem short. Without
    // neighbours the sample counts as level and facing north.
    Matrix3<float> dcm = Matrix3<float>::identity();
    if (_neighbours != nullptr) {
        _neighbours->ahrs_body_to_earth(dcm);
    }
    WITH_SEMAPHORE(_sample_sem);
    // One slot: a sample not yet pulled is overwritten by the next.
    _last_sample.set(sample);
    _last_sample.att.set_from_dcm(dcm);
    _new_sample = true;
}

// ---------------------------------------------------------------- calibration thread

void CompassCalibrator::update()
{
    pull_sample();
    {
        WITH_SEMAPHORE(_settings_sem);
        // _cal belongs to the run once it has begun: the attempt count and an orientation found on
        // the way live there, and copying _requested over it would lose them.
        if (!(_status == Status::RUNNING_STEP_ONE || _status == Status::RUNNING_STEP_TWO)) {
            _cal = _requested;
        }
        if (_status_set_requested) {
            _status_set_requested = false;
            (void)set_status(_requested_status);
        }
        publish();
    }
    if (!fitting()) {
        return;
    }
    if (_status == Status::RUNNING_STEP_ONE) {
        step_one();
    } else {
        step_two();
    }
}

void CompassCalibrator::publish()
{
    // The caller must hold _settings_sem, or a reader could see half of the new set.
    _cal_state.status = _status;
    _cal_state.attempt = _cal.attempt;
    memcpy(_cal_state.completion_mask, _completion_mask, sizeof(_completion_mask));
    _cal_state.completion_pct = completion_pct();
    _cal_report.status = _status;
    _cal_report.fitness = sqrtf(_fitness);
    _cal_report.ofs = _params.offset;
    _cal_report.diag = _params.diag;
    _cal_report.offdiag = _params.offdiag;
    _cal_report.scale_factor = _params.scale_factor;
    _cal_report.orientation_confidence = _orientation_confidence;
    _cal_report.original_orientation = _cal.orig_orientation;
    _cal_report.orientation = _orientation_solution;
    _cal_report.check_orientation = _cal.check_orientation;
}

float CompassCalibrator::completion_pct() const
{
    switch (_status) {
    case Status::RUNNING_STEP_ONE:
        return float(_samples_collected) * 33.3f / float(COMPASS_CAL_NUM_SAMPLES);
    case Status::RUNNING_STEP_TWO:
        return 33.3f + 65.7f * float(_samples_collected - _samples_thinned) /
                           float(COMPASS_CAL_NUM_SAMPLES - _samples_thinned);
    case Status::SUCCESS:
        return 100.0f;
    default:
        return 0.0f;
    }
}

void CompassCalibrator::step_one()
{
    // One fit iteration per update() call, with the verdict on the call after the last. run_fit()
    // stores only improvements, so a fitness still equal to its start means that no iteration
    // helped.
    if (_fit_step >= STEP_ONE_FIT_STEPS) {
        if (is_equal(_fitness, _initial_fitness) || std::isnan(_fitness)) {
            (void)set_status(Status::FAILED);
        } else {
            (void)set_status(Status::RUNNING_STEP_TWO);
        }
        return;
    }
    if (_fit_step == 0) {
        // In a normal run _fitness is still NO_FITNESS here, from initialize_fit() on the empty
        // buffer, so the first iteration is measured against that and not against this guess.
        calc_initial_offset();
    }
    run_sphere_fit();
    _fit_step++;
}

void CompassCalibrator::step_two()
{
    if (_fit_step >= STEP_TWO_FIT_STEPS) {
        // The order matters: fix_radius() divides by a radius that fit_acceptable() has found
        // above 150, and calculate_orientation() comes last because it can rotate the samples and
        // refit.
        if (fit_acceptable() && fix_radius() && calculate_orientation()) {
            (void)set_status(Status::SUCCESS);
        } else if (_status == Status::RUNNING_STEP_TWO) {
            // A failed radius or orientation check has already set its own
            // status (and, with retry, started over): counting a second
            // failure would skip an attempt.
            (void)set_status(Status::FAILED);
        }
        return;
    }
    if (_fit_step < STEP_TWO_SPHERE_STEPS) {
        run_sphere_fit();
    } else {
        run_ellipsoid_fit();
    }
    _fit_step++;
}

bool CompassCalibrator::fitting() const
{
    // Waits for a full buffer. Thinning lowers the count on entry to step two, so fitting pauses
    // until new samples have filled the gaps.
    return (_status == Status::RUNNING_STEP_ONE || _status == Status::RUNNING_STEP_TWO) &&
           _samples_collected == COMPASS_CAL_NUM_SAMPLES;
}

void CompassCalibrator::pull_sample()
{
    CompassSample sample;
    {
        WITH_SEMAPHORE(_sample_sem);
        if (!_new_sample) {
            return;
        }
        // A delayed start goes on from here: set_status() refuses until the delay is over, and
        // each new sample tries again. The sample that opens the run is also its first candidate.
        if (_status == Status::WAITING_TO_START) {
            (void)set_status(Status::RUNNING_STEP_ONE);
        }
        _new_sample = false;
        sample = _last_sample;
    }
    // No buffer index reaches COMPASS_CAL_NUM_SAMPLES, so as skip_index it means that the new
    // sample is compared with all stored ones.
    if ((_status == Status::RUNNING_STEP_ONE || _status == Status::RUNNING_STEP_TWO) &&
        _samples_collected < COMPASS_CAL_NUM_SAMPLES &&
        accept_sample(sample.get(), COMPASS_CAL_NUM_SAMPLES)) {
        update_completion_mask(sample.get());
        _sample_buffer[_samples_collected] = sample;
        _samples_collected++;
    }
}

bool CompassCalibrator::accept_sample(const Vector3<float> &sample, uint16_t skip_index)
{
    if (_sample_buffer == nullptr) {
        return false;
    }
    // The spacing grows with the fitted radius, so samples that passed with the starting 200 mG
    // can be too close once step one has found 400.
    const float min_distance = 2.0f * _params.radius * SAMPLE_SPACING;
    const float min_distance_sq = min_distance * min_distance;
    for (uint16_t i = 0; i < _samples_collected; i++) {
        if (i != skip_index &&
            (_sample_buffer[i].get() - sample).length_squared() < min_distance_sq) {
            return false;
        }
    }
    return true;
}

void CompassCalibrator::update_completion_mask(const Vector3<float> &v)
{
    const Vector3<float> corrected = _params.soft_iron() * (v + _params.offset);
    const int8_t section = HK_GeodesicGrid::section(corrected, true);
    if (section < 0) {
        return;
    }
    // Section 13 is bit 5 of byte 1.
    _completion_mask[section / 8] |= uint8_t(1U << (section % 8));
}

// Rebuilds the mask from nothing, since new parameters move the corrected samples to other
// sections and thinning takes some away.
void CompassCalibrator::update_completion_mask()
{
    memset(_completion_mask, 0, sizeof(_completion_mask));
    for (uint16_t i = 0; i < _samples_collected; i++) {
        update_completion_mask(_sample_buffer[i].get());
    }
}

// ---------------------------------------------------------------- status

bool CompassCalibrator::allocate_buffer()
{
    if (_sample_buffer == nullptr) {
        _sample_buffer = new (std::nothrow) CompassSample[COMPASS_CAL_NUM_SAMPLES]();
    }
    return _sample_buffer != nullptr;
}

void CompassCalibrator::free_buffer()
{
    delete[] _sample_buffer;
    _sample_buffer = nullptr;
}

// Returns whether the state was taken; a refusal changes nothing. Each running step and SUCCESS
// accept only the state just before them, so no step can be skipped.
bool CompassCalibrator::set_status(Status status)
{
    // Before the equality test, so a repeated stop also resets and frees.
    if (status == Status::NOT_STARTED) {
        reset_state();
        _status = Status::NOT_STARTED;
        free_buffer();
        return true;
    }
    if (status == _status) {
        return true;
    }
    switch (status) {
    case Status::WAITING_TO_START:
        reset_state();
        // Set before the next call, since step one accepts only this state. If step one is
        // refused, the state stays and pull_sample() tries again.
        _status = Status::WAITING_TO_START;
        (void)set_status(Status::RUNNING_STEP_ONE);
        return true;
    case Status::RUNNING_STEP_ONE:
        if (_status != Status::WAITING_TO_START) {
            return false;
        }
        // Only the first attempt waits for the delay; with 5 s asked for, a sample at 4.9 s is
        // refused and one at 5.1 s begins the run.
        if (_cal.attempt == 1 &&
            float(HK_HAL::millis() - _cal.start_time_ms) * 0.001f < _cal.delay_start_sec) {
            return false;
        }
        if (!allocate_buffer()) {
            return false;
        }
        initialize_fit();
        _status = Status::RUNNING_STEP_ONE;
        return true;
    case Status::RUNNING_STEP_TWO:
        if (_status != Status::RUNNING_STEP_ONE) {
            return false;
        }
        // Thinning comes first: it uses the radius from step one, and initialize_fit() has to
        // measure the samples that remain.
        thin_samples();
        initialize_fit();
        _status = Status::RUNNING_STEP_TWO;
        return true;
    case Status::SUCCESS:
        if (_status != Status::RUNNING_STEP_TWO) {
            return false;
        }
        free_buffer();
        _status = Status::SUCCESS;
        return true;
    case Status::FAILED:
    case Status::BAD_ORIENTATION:
    case Status::BAD_RADIUS:
        return set_status_failed(status);
    default:
        return false;
    }
}

bool CompassCalibrator::set_status_failed(Status status)
{
    // A general FAILED must not hide the more exact reason already stored.
    if (status == Status::FAILED &&
        (_status == Status::BAD_ORIENTATION || _status == Status::BAD_RADIUS)) {
        return false;
    }
    if (_status == Status::NOT_STARTED) {
        return false;
    }
    // With retry the run starts over at once and the failure itself is not stored. The count goes
    // up after the restart, so set_status() still sees attempt 1 on the first retry, but its delay
    // has already run out.
    if (_cal.retry && set_status(Status::WAITING_TO_START)) {
        _cal.attempt++;
        return true;
    }
    free_buffer();
    _status = status;
    return true;
}

void CompassCalibrator::reset_state()
{
    _params.reset();
    // The count has to be 0 before initialize_fit(), which then gives NO_FITNESS instead of
    // measuring old samples.
    _samples_collected = 0;
    _samples_thinned = 0;
    memset(_completion_mask, 0, sizeof(_completion_mask));
    initialize_fit();
}

void CompassCalibrator::initialize_fit()
{
    _fitness = _samples_collected != 0 ? calc_mean_squared_residuals(_params) : NO_FITNESS;
    _initial_fitness = _fitness;
    _sphere_lambda = 1.0f;
    _ellipsoid_lambda = 1.0f;
    _fit_step = 0;
}

void CompassCalibrator::thin_samples()
{
    if (_sample_buffer == nullptr) {
        return;
    }
    _samples_thinned = 0;
    // Shuffles first, so which one of two close samples survives does not depend on the order they
    // were taken in. The modulo keeps j within 0 to k - 1.
    for (uint16_t k = _samples_collected; k > 1; k--) {
        const uint16_t j = uint16_t(get_random16() % k);
        const CompassSample tmp = _sample_buffer[k - 1];
        _sample_buffer[k - 1] = _sample_buffer[j];
        _sample_buffer[j] = tmp;
    }
    for (uint16_t k = 0; k < _samples_collected; k++) {
        // k is passed as skip_index, or each sample would be found too close to itself. The last
        // sample fills the gap, which keeps the buffer dense.
        if (!accept_sample(_sample_buffer[k].get(), k)) {
            _sample_buffer[k] = _sample_buffer[_samples_collected - 1];
            _samples_collected--;
            _samples_thinned++;
        }
    }
    update_completion_mask();
}

// ---------------------------------------------------------------- fits

float CompassCalibrator::calc_residual(const Vector3<float> &sample, const param_t &p)
{
    const Vector3<float> a = p.soft_iron() * (sample + p.offset);
    return p.radius - a.length();
}

float CompassCalibrator::calc_mean_squared_residuals(const param_t &p) const
{
    if (_sample_buffer == nullptr || _samples_collected == 0) {
        return NO_FITNESS;
    }
    const Matrix3<float> m = p.soft_iron();
    float sum = 0.0f;
    for (uint16_t i = 0; i < _samples_collected; i++) {
        const float r = p.radius - (m * (_sample_buffer[i].get() + p.offset)).length();
        sum += r * r;
    }
    return sum / float(_samples_collected);
}

void CompassCalibrator::calc_initial_offset()
{
    Vector3<float> sum;
    for (uint16_t i = 0; i < _samples_collected; i++) {
        sum += _sample_buffer[i].get();
    }
    // Negative because the offset is added to samples: readings centred on +100 need -100. The
    // count must not be 0; update() runs step_one() only with a full buffer.
    _params.offset = sum * (-1.0f / float(_samples_collected));
}

float &CompassCalibrator::fit_param(uint8_t n, param_t &p, uint8_t k)
{
    return n == SPHERE_PARAMS ? p.sphere_param(k) : p.ellipsoid_param(k);
}

void CompassCalibrator::jacobian(uint8_t n, const Vector3<float> &sample, const param_t &p,
                                 float *jac)
{
    const Matrix3<float> m = p.soft_iron();
    const Vector3<float> so = sample + p.offset;
    const Vector3<float> a = m * so;
    const float len = a.length();
    // Derivative of radius - |M(s + o)| by the offset. It needs the transpose of M, which is M
    // itself because soft_iron() is symmetric.
    const Vector3<float> d_offset = (m * a) * (-1.0f / len);
    if (n == SPHERE_PARAMS) {
        jac[0] = 1.0f;
        jac[1] = d_offset.x;
        jac[2] = d_offset.y;
        jac[3] = d_offset.z;
        return;
    }
    jac[0] = d_offset.x;
    jac[1] = d_offset.y;
    jac[2] = d_offset.z;
    jac[3] = -a.x * so.x / len;
    jac[4] = -a.y * so.y / len;
    jac[5] = -a.z * so.z / len;
    // Two terms, since offdiag.x stands in both the xy and the yx place of the matrix.
    jac[6] = -(a.x * so.y + a.y * so.x) / len;
    jac[7] = -(a.x * so.z + a.z * so.x) / len;
    jac[8] = -(a.y * so.z + a.z * so.y) / len;
}

void CompassCalibrator::run_sphere_fit()
{
    run_fit(SPHERE_PARAMS, _sphere_lambda);
}

void CompassCalibrator::run_ellipsoid_fit()
{
    run_fit(ELLIPSOID_PARAMS, _ellipsoid_lambda);
}

// Subtracts the solution of (J^T J + lambda I) x = J^T r from p, so p must come in holding the
// current parameters. It stays unchanged when the inversion fails.
bool CompassCalibrator::damped_step(uint8_t n, const float *jtj, const float *jtr, float lambda,
                                    param_t &p)
{
    float damped[MAX_FIT_PARAMS * MAX_FIT_PARAMS];
    float inverse[MAX_FIT_PARAMS * MAX_FIT_PARAMS];
    memcpy(damped, jtj, sizeof(float) * n * n);
    for (uint8_t i = 0; i < n; i++) {
        // More lambda on the diagonal gives a shorter and more careful step, less comes closer to
        // a plain Gauss-Newton step.
        damped[i * n + i] += lambda;
    }
    if (!mat_inverse(damped, inverse, n)) {
        return false;
    }
    for (uint8_t i = 0; i < n; i++) {
        for (uint8_t j = 0; j < n; j++) {
            fit_param(n, p, i) -= inverse[i * n + j] * jtr[j];
        }
    }
    return true;
}

// One Levenberg-Marquardt iteration: two damping values are tried and the better set is kept, so
// _fitness never rises here.
void CompassCalibrator::run_fit(uint8_t n, float &lambda)
{
    if (_sample_buffer == nullptr || _samples_collected == 0) {
        return;
    }
    float jtj[MAX_FIT_PARAMS * MAX_FIT_PARAMS] = {};
    float jtr[MAX_FIT_PARAMS] = {};
    float jac[MAX_FIT_PARAMS];
    for (uint16_t s = 0; s < _samples_collected; s++) {
        const Vector3<float> sample = _sample_buffer[s].get();
        jacobian(n, sample, _params, jac);
        const float r = calc_residual(sample, _params);
        // J J^T is symmetric: the upper triangle, mirrored below.
        for (uint8_t i = 0; i < n; i++) {
            for (uint8_t j = i; j < n; j++) {
                jtj[i * n + j] += jac[i] * jac[j];
            }
            jtr[i] += jac[i] * r;
        }
    }
    for (uint8_t i = 1; i < n; i++) {
        for (uint8_t j = 0; j < i; j++) {
            jtj[i * n + j] = jtj[j * n + i];
        }
    }
    // Two damped steps, lambda and lambda / 10, one working matrix at a
    // time (the thread's stack is 2 kB).
    param_t p1 = _params;
    param_t p2 = _params;
    if (!damped_step(n, jtj, jtr, lambda, p1) || !damped_step(n, jtj, jtr, lambda / 10.0f, p2)) {
        return;
    }
    const float f1 = calc_mean_squared_residuals(p1);
    const float f2 = calc_mean_squared_residuals(p2);
    const float f = _fitness;
    const param_t *candidate = nullptr;
    float candidate_fitness = f;
    // With f = 100: f1 = 60 and f2 = 40 take p2 and lower lambda; f1 = 60 and f2 = 80 take p1 and
    // leave lambda; f1 = 110 and f2 = 120 keep the parameters and raise lambda for the next call.
    if (f1 > f && f2 > f) {
        lambda *= 10.0f;
    } else if (f2 < f && f2 < f1) {
        lambda /= 10.0f;
        candidate = &p2;
        candidate_fitness = f2;
    } else if (f1 < f) {
        candidate = &p1;
        candidate_fitness = f1;
    }
    // Only a real improvement is stored; step_one() relies on that to tell a fit that got nowhere.
    if (candidate != nullptr && !std::isnan(candidate_fitness) && candidate_fitness < f) {
        _params = *candidate;
        _fitness = candidate_fitness;
        update_completion_mask();
    }
}

// Fills the buffer directly, past the spacing test and without a change of state. Null dcms means
// identity attitudes. Earlier samples are replaced.
bool CompassCalibrator::load_samples(const Vector3<float> *fields, const Matrix3<float> *dcms,
                                     uint16_t count, const param_t &start)
{
    if (count > COMPASS_CAL_NUM_SAMPLES || !allocate_buffer()) {
        return false;
    }
    _params = start;
    for (uint16_t i = 0; i < count; i++) {
        _sample_buffer[i].set(fields[i]);
        _sample_buffer[i].att.set_from_dcm(dcms != nullptr ? dcms[i] : Matrix3<float>::identity());
    }
    _samples_collected = count;
    _samples_thinned = 0;
    initialize_fit();
    update_completion_mask();
    return true;
}

// ---------------------------------------------------------------- checks

bool CompassCalibrator::fit_acceptable() const
{
    // The limits are written as negated comparisons so that NaN fails them too.
    if (std::isnan(_fitness) || !(_params.radius > RADIUS_MIN_MG) ||
        !(_params.radius < RADIUS_MAX_MG)) {
        return false;
    }
    const float offset_max = float(_cal.offset_max);
    if (!(fabsf(_params.offset.x) < offset_max) || !(fabsf(_params.offset.y) < offset_max) ||
        !(fabsf(_params.offset.z) < offset_max)) {
        return false;
    }
    const float diags[3] = {_params.diag.x, _params.diag.y, _params.diag.z};
    const float offdiags[3] = {_params.offdiag.x, _params.offdiag.y, _params.offdiag.z};
    for (uint8_t i = 0; i < 3; i++) {
        if (!(diags[i] > DIAG_MIN && diags[i] < DIAG_MAX) || !(fabsf(offdiags[i]) < OFFDIAG_MAX)) {
            return false;
        }
    }
    // Compares squares: a tolerance of 5 mG RMS allows a mean square up to 25.
    return _fitness <= _cal.tolerance * _cal.tolerance;
}

bool CompassCalibrator::fix_radius()
{
    // Without a position there is no expected field; the check then passes with factor 0 instead
    // of failing the calibration.
    if (_neighbours == nullptr || _neighbours->gps_fix_type() < 2) {
        _params.scale_factor = 0.0f;
        return true;
    }
    float lat_deg = 0.0f;
    float lon_deg = 0.0f;
    _neighbours->gps_location_deg(lat_deg, lon_deg);
    float intensity_gauss = 0.0f;
    float declination_deg = 0.0f;
    float inclination_deg = 0.0f;
    // Outside its grid the model answers with the nearest cell, still the
    // best estimate of the field's strength.
    (void)HK_Declination::get_mag_field_ef(lat_deg, lon_deg, intensity_gauss, declination_deg,
                                           inclination_deg);
    const float expected_mg = intensity_gauss * 1000.0f;
    // 0.5 gauss is 500 mG: a radius of 400 gives 1.25 and is accepted, a radius of 300 gives 1.67
    // and is refused.
    const float correction = expected_mg / _params.radius;
    if (!(correction <= SCALE_MAX) || !(correction >= SCALE_MIN)) {
        HK_HAL::StatusTextSink::send(SEVERITY_ERROR, "Mag(%u) bad radius %.0f expected %.0f",
                                     unsigned(_cal.compass_idx), double(_params.radius),
                                     double(expected_mg));
        (void)set_status(Status::BAD_RADIUS);
        return false;
    }
    _params.scale_factor = correction;
    return true;
}

// Turns a candidate number into a rotation, leaving out 26, 27, 38 and 41: 25 stays 25, 26 becomes
// 28, 36 becomes 39 and 38 becomes 42.
Rotation CompassCalibrator::auto_rotation_index(uint8_t n)
{
    if (n <= 25) {
        return Rotation(n);
    }
    if (n + 2 <= 37) {
        return Rotation(n + 2);
    }
    if (n + 3 <= 40) {
        return Rotation(n + 3);
    }
    if (n + 4 <= 43) {
        return Rotation(n + 4);
    }
    HK_INTERNAL_ERROR(flow_of_ctrl);
    return ROTATION_NONE;
}

bool CompassCalibrator::right_angle_rotation(Rotation r)
{
    const uint8_t v = uint8_t(r);
    // 0 and 2 must stay in this set: calculate_orientation() starts its right-angle search from
    // them.
    return (v <= 22 && v % 2 == 0) || (v >= 24 && v <= 37);
}

// Undoes the orientation the sample was taken through, applies r instead, and turns the result
// into the earth frame. The offset goes the same way, because it was fitted in the old
// orientation.
Vector3<float> CompassCalibrator::calculate_earth_field(const CompassSample &sample,
                                                        Rotation r) const
{
    Vector3<float> v = sample.get();
    v.rotate_inverse(_cal.orientation);
    v.rotate(r);
    Vector3<float> ofs = _params.offset;
    ofs.rotate_inverse(_cal.orientation);
    ofs.rotate(r);
    return sample.att.get_rotmat() * (v + ofs);
}

// The earth's field is fixed, so with the right rotation the samples agree in the earth frame and
// the spread around their mean is least. A wrong rotation makes the field seem to turn with the
// vehicle.
float CompassCalibrator::orientation_variance(Rotation r) const
{
    Vector3<float> mean;
    for (uint16_t i = 0; i < _samples_collected; i++) {
        mean += calculate_earth_field(_sample_buffer[i], r);
    }
    mean *= 1.0f / float(_samples_collected);
    float variance = 0.0f;
    for (uint16_t i = 0; i < _samples_collected; i++) {
        variance += (calculate_earth_field(_sample_buffer[i], r) - mean).length_squared();
    }
    return variance / float(_samples_collected);
}

bool CompassCalibrator::calculate_orientation()
{
    if (!_cal.check_orientation) {
        return true;
    }
    if (hal.scheduler != nullptr) {
        // The search goes through the samples twice for each candidate within one call; the 0
        // below ends the declared pause.
        hal.scheduler->expect_delay_ms(ORIENTATION_DELAY_MS);
    }
    float variance[NUM_ORIENTATION_CANDIDATES];
    uint8_t best = 0;
    uint8_t best_ra = 0;
    for (uint8_t n = 0; n < NUM_ORIENTATION_CANDIDATES; n++) {
        variance[n] = orientation_variance(auto_rotation_index(n));
        if (variance[n] < variance[best]) {
            best = n;
        }
        if (right_angle_rotation(auto_rotation_index(n)) && variance[n] < variance[best_ra]) {
            best_ra = n;
        }
    }
    // Starts from a candidate that is not the best one, otherwise the runner-up could be the best
    // itself and the ratio 1.
    float second = variance[best == 0 ? 1 : 0];
    uint8_t second_ra = best_ra == 0 ? 2 : 0;
    for (uint8_t n = 0; n < NUM_ORIENTATION_CANDIDATES; n++) {
        if (n != best && variance[n] < second) {
            second = variance[n];
        }
        if (n != best_ra && right_angle_rotation(auto_rotation_index(n)) &&
            variance[n] < variance[second_ra]) {
            second_ra = n;
        }
    }
    if (hal.scheduler != nullptr) {
        hal.scheduler->expect_delay_ms(0);
    }
    const unsigned idx = _cal.compass_idx;
    const Rotation current = _cal.orientation;
    Rotation solution = auto_rotation_index(best);
    // How much worse the runner-up is: variances of 10 and 50 give 5. The current orientation is
    // accepted when it is best, whatever this ratio.
    _orientation_confidence = second / variance[best];
    if (current == solution) {
        HK_HAL::StatusTextSink::send(SEVERITY_INFO, "Mag(%u) good orientation: %u %.1f", idx,
                                     unsigned(solution), double(_orientation_confidence));
        _orientation_solution = solution;
        return true;
    }
    // A ratio of 3 is enough only with always_45_deg. Otherwise the choice is made again among the
    // right-angle rotations alone, with a margin of 2.
    if (!(_orientation_confidence > ORIENTATION_MARGIN ||
          (_cal.always_45_deg && _orientation_confidence > ORIENTATION_MARGIN_45))) {
        _orientation_confidence = variance[second_ra] / variance[best_ra];
        if (!(_orientation_confidence > ORIENTATION_MARGIN_RIGHT_ANGLE)) {
            HK_HAL::StatusTextSink::send(SEVERITY_CRITICAL, "Mag(%u) bad orientation: %u/%u %.1f",
                                         idx, unsigned(auto_rotation_index(best_ra)),
                                         unsigned(auto_rotation_index(second_ra)),
                                         double(_orientation_confidence));
            (void)set_status(Status::BAD_ORIENTATION);
            return false;
        }
        solution = auto_rotation_index(best_ra);
        if (current == solution) {
            HK_HAL::StatusTextSink::send(SEVERITY_INFO, "Mag(%u) good orientation: %u %.1f", idx,
                                         unsigned(solution), double(_orientation_confidence));
            _orientation_solution = solution;
            return true;
        }
    }
    return apply_new_orientation(solution);
}

bool CompassCalibrator::apply_new_orientation(Rotation solution)
{
    const unsigned idx = _cal.compass_idx;
    // Only an external compass whose orientation may be changed is turned; for others a different
    // result is a failure.
    const bool fix = _cal.is_external && _cal.fix_orientation;
    if (fix) {
        HK_HAL::StatusTextSink::send(SEVERITY_INFO, "Mag(%u) new orientation: %u was %u %.1f", idx,
                                     unsigned(solution), unsigned(_cal.orientation),
                                     double(_orientation_confidence));
    } else {
        HK_HAL::StatusTextSink::send(SEVERITY_CRITICAL, "Mag(%u) internal bad orientation: %u %.1f",
                                     idx, unsigned(solution), double(_orientation_confidence));
    }
    if (!fix) {
        _cal.orientation = solution;
        _orientation_solution = solution;
        (void)set_status(Status::BAD_ORIENTATION);
        return false;
    }
    // The samples and the offset were taken through the old orientation:
    // move them to the new one and refit from there.
    _params.offset.rotate_inverse(_cal.orientation);
    _params.offset.rotate(solution);
    for (uint16_t i = 0; i < _samples_collected; i++) {
        Vector3<float> v = _sample_buffer[i].get();
        v.rotate_inverse(_cal.orientation);
        v.rotate(solution);
        _sample_buffer[i].set(v);
    }
    // Changed only after the loop, which still needs the old orientation for each
    // rotate_inverse().
    _cal.orientation = solution;
    _orientation_solution = solution;
    // The old fitness belonged to the unrotated samples, so it is measured anew before run_fit()
    // compares against it. If the refit is not acceptable, step_two() sees the state still running
    // and sets FAILED.
    initialize_fit();
    run_sphere_fit();
    run_ellipsoid_fit();
    return fit_acceptable();
}
