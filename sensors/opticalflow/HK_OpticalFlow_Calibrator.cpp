/*
 * Collects fused flow samples from the estimator and fits one scale factor per axis to them.
 * start() opens a collection, and each update() then offers the latest sample to add_sample(),
 * which filters it and files it per axis. When both axes are full, the fit runs in update() and
 * the state ends as SUCCESS or FAILED, where it stays until start() or stop() is called. The state
 * gates every step, so calls to update() outside a collection do nothing and return false.
 */
#include "sensors/opticalflow/HK_OpticalFlow_Calibrator.hpp"

#include "core/logger/HK_Logger.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/InternalErrorReport.hpp"
#include "hal/StatusTextSink.hpp"
#include "sensors/opticalflow/HK_OpticalFlow.hpp"

#include <cfloat>
#include <cmath>

namespace {

constexpr uint8_t SEVERITY_INFO = 6;
constexpr const char *PREFIX = "FlowCal:";
// Returned in place of a residual when there is nothing to measure; it is far above FIT_MAX, so it
// can never pass as a good fit.
constexpr float NO_FIT = 1e30f;
const char AXIS_NAME[2][2] = {"x", "y"};

} // namespace

void HK_OpticalFlow_Calibrator::start()
{
    if (_cal_state == CalState::RUNNING) {
        return;
    }
    _cal_state = CalState::RUNNING;
    _start_time_ms = HK_HAL::millis();
    // Resetting the counts is enough to empty the buffers, because only entries below num_samples
    // are ever read. Earlier scalars and fits stay in place until a new fit overwrites them.
    _cal_data[0].num_samples = 0;
    _cal_data[1].num_samples = 0;
    HK_HAL::StatusTextSink::send(SEVERITY_INFO, "FlowCal: Started");
}

void HK_OpticalFlow_Calibrator::stop()
{
    if (_cal_state == CalState::NOT_STARTED) {
        return;
    }
    _cal_state = CalState::NOT_STARTED;
    HK_HAL::StatusTextSink::send(SEVERITY_INFO, "FlowCal: Stopped");
}

bool HK_OpticalFlow_Calibrator::update()
{
    if (_cal_state == CalState::RUNNING) {
        uint32_t timestamp_ms = 0;
        Vector2<float> flow_rate, body_rate, los_pred;
        const uint32_t now = HK_HAL::millis();
        if (_frontend.neighbours().fused_flow_sample(timestamp_ms, flow_rate, body_rate,
                                                     los_pred)) {
            // The estimator may return the same sample on several cycles; add_sample() drops
            // repeats by their time stamp.
            add_sample(timestamp_ms, flow_rate, body_rate, los_pred);
            if (now - _last_report_ms > PROGRESS_INTERVAL_MS) {
                HK_HAL::StatusTextSink::send(SEVERITY_INFO, "%s x:%d%% y:%d%%", PREFIX,
                                             int(_cal_data[0].num_samples * 100 / NUM_SAMPLES),
                                             int(_cal_data[1].num_samples * 100 / NUM_SAMPLES));
                _last_report_ms = now;
            }
            if (_cal_data[0].num_samples >= NUM_SAMPLES &&
                _cal_data[1].num_samples >= NUM_SAMPLES) {
                _cal_state = CalState::READY_TO_CALIBRATE;
                HK_HAL::StatusTextSink::send(SEVERITY_INFO, "%s samples collected", PREFIX);
            }
        }
        // The unsigned difference stays correct when the millisecond counter wraps. The check sits
        // outside the sample branch, so a collection also ends when the estimator never supplies a
        // sample.
        if (now - _start_time_ms > TIMEOUT_MS) {
            HK_HAL::StatusTextSink::send(SEVERITY_INFO, "%s timeout", PREFIX);
            _cal_state = CalState::FAILED;
        }
    }
    // A separate test rather than an else branch, so the fit runs in the same cycle that filled
    // the second axis.
    if (_cal_state == CalState::READY_TO_CALIBRATE) {
        const bool ok = run_calibration();
        _cal_state = ok ? CalState::SUCCESS : CalState::FAILED;
        return ok;
    }
    return false;
}

bool HK_OpticalFlow_Calibrator::run_calibration()
{
    // Both axes are computed whatever the first gives, so each reports.
    bool ok = calc_scalars(0, _cal_data[0].best_scalar, _cal_data[0].best_fit);
    ok = calc_scalars(1, _cal_data[1].best_scalar, _cal_data[1].best_fit) && ok;
    return ok;
}

void HK_OpticalFlow_Calibrator::add_sample(uint32_t timestamp_ms, const Vector2<float> &flow_rate,
                                           const Vector2<float> &body_rate,
                                           const Vector2<float> &los_pred)
{
    if (_cal_state != CalState::RUNNING || timestamp_ms == _last_sample_timestamp_ms) {
        return;
    }
    // Stored before the yaw check, so a sample turned down for its yaw rate is not taken on a
    // later cycle once the yaw has slowed.
    _last_sample_timestamp_ms = timestamp_ms;
    if (fabsf(_frontend.neighbours().gyro_estimate().z) > YAW_RATE_MAX_RAD_S) {
        return;
    }
    const float flow[2] = {flow_rate.x, flow_rate.y};
    const float body[2] = {body_rate.x, body_rate.y};
    const float los[2] = {los_pred.x, los_pred.y};
    for (uint8_t axis = 0; axis < 2; axis++) {
        AxisData &d = _cal_data[axis];
        // The axes are judged separately, so one sample may count for x and not for y, and a full
        // axis waits while the other fills. The lower limit on flow also keeps the later division
        // by flow_rate away from zero.
        if (fabsf(body[axis]) < RATE_MIN_RAD_S || fabsf(flow[axis]) < RATE_MIN_RAD_S ||
            d.num_samples >= NUM_SAMPLES) {
            continue;
        }
        const Sample s{flow[axis], body[axis], los[axis]};
        // Logged before the count goes up, so the record carries the index the sample is stored
        // at, 0 to 49.
        log_sample(axis, d.num_samples, s);
        d.samples[d.num_samples++] = s;
    }
}

void HK_OpticalFlow_Calibrator::log_sample(uint8_t axis, uint8_t num, const Sample &s) const
{
    HK_Logger *logger = HK_Logger::get_singleton();
    if (logger == nullptr) {
        return;
    }
    logger->Write("OFCA", "TimeUS,Axis,Num,FRate,BRate,LPred", "s#-EEE", "F00000", "QBBfff",
                  HK_HAL::micros64(), unsigned(axis), unsigned(num), double(s.flow_rate),
                  double(s.body_rate), double(s.los_pred));
}

bool HK_OpticalFlow_Calibrator::calc_scalars(uint8_t axis, float &scalar, float &fit)
{
    // The index is bounded here because the name is looked up before the axis is checked.
    const char *name = AXIS_NAME[axis < 2 ? axis : 0];
    if (axis > 1 || _cal_data[axis].num_samples == 0) {
        HK_HAL::StatusTextSink::send(SEVERITY_INFO, "%s failed because no samples", PREFIX);
        return false;
    }
    const AxisData &d = _cal_data[axis];
    float total_weight = 0.0f;
    for (uint8_t i = 0; i < d.num_samples; i++) {
        const Sample &s = d.samples[i];
        // The weight is the sample's error at a scale of 1. Samples that already agree with the
        // prediction hardly count, while those showing a large mismatch dominate.
        total_weight += fabsf(s.flow_rate + s.body_rate - s.los_pred);
    }
    // Every sample already matches at a scale of 1. This has to return before the division by
    // total_weight below.
    if (total_weight < FLT_EPSILON) {
        scalar = 1.0f;
        fit = 0.0f;
        HK_HAL::StatusTextSink::send(SEVERITY_INFO, "%s perfect scalar%s of 1.0", PREFIX, name);
        return true;
    }
    float weighted_sum = 0.0f;
    for (uint8_t i = 0; i < d.num_samples; i++) {
        const Sample &s = d.samples[i];
        // add_sample() admits no flow this small, so reaching this point means the stored data
        // broke that rule; hence the internal error as well as the text.
        if (fabsf(s.flow_rate) < FLT_EPSILON) {
            HK_HAL::StatusTextSink::send(SEVERITY_INFO, "%s failed because of zero flow rate",
                                         PREFIX);
            HK_HAL_INTERNAL_ERROR(flow_of_ctrl);
            return false;
        }
        const float weight = fabsf(s.flow_rate + s.body_rate - s.los_pred);
        // Solving s * flow + body = los for s gives this ratio. Flow 0.5, body 0.4 and los 1.0
        // give s = 1.2 with weight 0.1; a second sample with s = 1.1 and weight 0.1 brings the
        // weighted mean to 1.15.
        weighted_sum += weight * (s.los_pred - s.body_rate) / s.flow_rate;
    }
    const float s_best = weighted_sum / total_weight;
    if (s_best < SCALAR_MIN) {
        HK_HAL::StatusTextSink::send(SEVERITY_INFO, "%s scalar%s:%4.3f too low (<%3.1f)", PREFIX,
                                     name, double(s_best), double(SCALAR_MIN));
        return false;
    }
    if (s_best > SCALAR_MAX) {
        HK_HAL::StatusTextSink::send(SEVERITY_INFO, "%s scalar%s:%4.3f too high (>%3.1f)", PREFIX,
                                     name, double(s_best), double(SCALAR_MAX));
        return false;
    }
    // The range was checked first, so the residual is computed only for a plausible scalar.
    const float fit_best = calc_mean_squared_residuals(axis, s_best);
    if (fit_best > FIT_MAX) {
        HK_HAL::StatusTextSink::send(SEVERITY_INFO, "%s scalar%s:%4.3f fit:%4.3f too high (>%3.1f)",
                                     PREFIX, name, double(s_best), double(fit_best),
                                     double(FIT_MAX));
        return false;
    }
    const float fit_one = calc_mean_squared_residuals(axis, 1.0f);
    // The weighted mean of ratios need not minimise the squared residual, so it is compared with
    // leaving the scale at 1 and accepted only if it is no worse.
    if (fit_best <= fit_one) {
        scalar = s_best;
        fit = fit_best;
        HK_HAL::StatusTextSink::send(SEVERITY_INFO, "%s scalar%s:%4.3f fit:%4.2f", PREFIX, name,
                                     double(s_best), double(fit_best));
        return true;
    }
    // The outputs are written here although the axis fails, so best_scalar reads 1.0 afterwards.
    // The false return still makes the whole calibration end as FAILED.
    scalar = 1.0f;
    fit = fit_one;
    HK_HAL::StatusTextSink::send(SEVERITY_INFO,
                                 "%s no better scalar%s:%4.3f (fit:%4.3f > orig:%4.3f)", PREFIX,
                                 name, double(s_best), double(fit_best), double(fit_one));
    return false;
}

float HK_OpticalFlow_Calibrator::calc_mean_squared_residuals(uint8_t axis, float scalar) const
{
    if (axis > 1 || _cal_data[axis].num_samples == 0) {
        return NO_FIT;
    }
    const AxisData &d = _cal_data[axis];
    float sum = 0.0f;
    for (uint8_t i = 0; i < d.num_samples; i++) {
        const Sample &s = d.samples[i];
        // For flow 0.5, body 0.4 and los 1.0, r is 0 at a scalar of 1.2 and -0.1 at 1.0, which
        // adds 0.01 to the sum.
        const float r = scalar * s.flow_rate + s.body_rate - s.los_pred;
        sum += r * r;
    }
    return sum / float(d.num_samples);
}
