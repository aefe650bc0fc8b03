#pragma once
// HK_OpticalFlow_Calibrator: the scale calibration of the flow sensor's
// two axes during operation. While running it takes the estimator's fused
// flow samples (flow rate, body rate, line-of-sight prediction) whose
// body and flow rates are both large enough to tell a scale error from
// noise, 50 per axis within 120 s, then fits per axis the scalar s that
// makes s x flow + body match the prediction (weighted by each sample's
// residual at s = 1). OFCA records log every sample taken.
//
// Created by the front end on the first request and kept. Context: main
// thread (the front end's cycle).

#include "core/math/Vector2.hpp"

#include <cstdint>

class HK_OpticalFlow;

class HK_OpticalFlow_Calibrator {
public:
    enum class CalState : uint8_t {
        NOT_STARTED = 0,
        RUNNING = 1,
        READY_TO_CALIBRATE = 2,
        SUCCESS = 3,
        FAILED = 4,
    };
    static constexpr uint8_t NUM_SAMPLES = 50;
    static constexpr uint32_t TIMEOUT_MS = 120000;
    static constexpr uint32_t PROGRESS_INTERVAL_MS = 3000;
    // Smallest body and flow rate of a sample, and the largest yaw rate
    // with which samples are taken: 20 deg/s in rad/s.
    static constexpr float RATE_MIN_RAD_S = 0.34906584f;
    static constexpr float YAW_RATE_MAX_RAD_S = 0.34906584f;
    static constexpr float SCALAR_MIN = 0.2f;
    static constexpr float SCALAR_MAX = 4.0f;
    static constexpr float FIT_MAX = 0.5f;

    explicit HK_OpticalFlow_Calibrator(HK_OpticalFlow &frontend) : _frontend(frontend) {}

    // Begins a new collection with empty buffers ("FlowCal: Started");
    // nothing while one is running.
    void start();
    // Back to NOT_STARTED ("FlowCal: Stopped"); nothing when not started.
    void stop();
    // One cycle; true only on the cycle a calibration succeeded (then
    // get_scalars() holds the result).
    bool update();
    Vector2<float> get_scalars() const
    {
        return Vector2<float>(_cal_data[0].best_scalar, _cal_data[1].best_scalar);
    }
    CalState state() const { return _cal_state; }
    uint8_t num_samples(uint8_t axis) const { return axis < 2 ? _cal_data[axis].num_samples : 0; }

    // Offers one fused sample; taken only while running, for a new time
    // stamp, with the yaw rate within limits and both rates large enough.
    void add_sample(uint32_t timestamp_ms, const Vector2<float> &flow_rate,
                    const Vector2<float> &body_rate, const Vector2<float> &los_pred);
    // The scalar and fit of one axis from its samples; false (with a text
    // saying why) when none fits.
    bool calc_scalars(uint8_t axis, float &scalar, float &fit);
    // Mean squared residual of axis at scalar; 1e30 for a bad axis or none.
    float calc_mean_squared_residuals(uint8_t axis, float scalar) const;

private:
    struct Sample {
        float flow_rate;
        float body_rate;
        float los_pred;
    };
    struct AxisData {
        Sample samples[NUM_SAMPLES];
        uint8_t num_samples;
        float best_scalar;
        float best_fit;
    };
    bool run_calibration();
    void log_sample(uint8_t axis, uint8_t num, const Sample &s) const;

    HK_OpticalFlow &_frontend;
    CalState _cal_state = CalState::NOT_STARTED;
    uint32_t _start_time_ms = 0;
    AxisData _cal_data[2] = {};
    uint32_t _last_sample_timestamp_ms = 0;
    uint32_t _last_report_ms = 0;
};
