#pragma once
// AccelCalibrator: the six-position calibration of one accelerometer. In
// each pose it sums the published delta velocities for the sample time
// and keeps their mean; after the last pose it fits an ellipsoid model
// (offset o, diagonal d, off-diagonal e: corrected c = M (s + o)) to the
// means by Gauss-Newton, so that every corrected mean is 9.80665 m/s²
// long, and accepts the result when the mean squared residual is below
// 0.1, the offsets within 1 g and the scales within [0.8, 1.2].
//
// Driven by HK_AccelCal; fed by the front end's accel publication. Main
// thread only. Owns its sample buffer (allocated while it runs).

#include "core/math/Vector3.hpp"
#include "sensors/imu/HK_InsNeighbours.hpp"

#include <cstdint>

enum accel_cal_status_t : uint8_t {
    ACCEL_CAL_NOT_STARTED = 0,
    ACCEL_CAL_WAITING_FOR_ORIENTATION = 1,
    ACCEL_CAL_COLLECTING_SAMPLE = 2,
    ACCEL_CAL_SUCCESS = 3,
    ACCEL_CAL_FAILED = 4,
};

enum accel_cal_fit_type_t : uint8_t {
    ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID = 0,
    ACCEL_CAL_ELLIPSOID = 1,
};

class AccelCalibrator {
public:
    AccelCalibrator() = default;
    ~AccelCalibrator();
    AccelCalibrator(const AccelCalibrator &) = delete;
    AccelCalibrator &operator=(const AccelCalibrator &) = delete;

    // Starts a calibration of num_samples poses of sample_time_s each,
    // from offset 0, diagonal 1 and off-diagonal 0 (or the given start).
    void start(accel_cal_fit_type_t fit_type, uint8_t num_samples, float sample_time_s);
    void start(accel_cal_fit_type_t fit_type, uint8_t num_samples, float sample_time_s,
               const Vector3f &offset, const Vector3f &diag, const Vector3f &offdiag);
    // Back to not started; frees the buffer.
    void clear();
    // Begins collecting the current pose (from waiting for orientation).
    void collect_sample();
    // A published delta velocity (m/s) over dt_s seconds.
    void new_sample(const Vector3f &delta_velocity, float dt_s);
    // Fails a pose whose samples stopped for more than 2 sample times + 0.5 s.
    void check_for_timeout();

    accel_cal_status_t get_status() const { return _status; }
    bool running() const
    {
        return _status == ACCEL_CAL_WAITING_FOR_ORIENTATION ||
               _status == ACCEL_CAL_COLLECTING_SAMPLE;
    }
    uint8_t get_num_samples_collected() const { return _samples_collected; }
    float get_fitness() const { return _fitness; }
    float min_sample_distance_m_s2() const { return _min_sample_dist; }
    // Mean of pose i; false when i is not collected.
    bool get_sample(uint8_t i, Vector3f &s) const;
    // M (s + o) of pose i; only after success.
    bool get_sample_corrected(uint8_t i, Vector3f &s) const;
    // offset = -o, scale = d.
    void get_calibration(Vector3f &offset, Vector3f &scale) const;

private:
    struct Sample {
        Vector3f delta_velocity;
        float delta_time = 0.0f;
    };
    struct Params {
        Vector3f offset;
        Vector3f diag;
        Vector3f offdiag;
    };
    static constexpr float TOLERANCE = 0.1f;
    static constexpr uint8_t MAX_ITERATIONS = 50;

    void set_status(accel_cal_status_t status);
    bool accept_sample(const Vector3f &mean) const;
    void run_fit(uint8_t max_iterations, float &fitness);
    float calc_mean_squared_residuals(const Params &p) const;
    float calc_residual(const Vector3f &sample, const Params &p) const;
    void calc_jacob(const Vector3f &sample, const Params &p, float *jacob) const;
    bool accept_result() const;
    uint8_t num_params() const { return _fit_type == ACCEL_CAL_ELLIPSOID ? 9 : 6; }

    uint8_t _conf_num_samples = 0;
    float _conf_sample_time = 0.0f;
    accel_cal_fit_type_t _fit_type = ACCEL_CAL_AXIS_ALIGNED_ELLIPSOID;
    accel_cal_status_t _status = ACCEL_CAL_NOT_STARTED;
    Sample *_sample_buffer = nullptr;
    uint8_t _samples_collected = 0;
    Params _params{Vector3f(), Vector3f(1.0f, 1.0f, 1.0f), Vector3f()};
    float _fitness = 1.0e30f;
    uint32_t _last_samp_frag_collected_ms = 0;
    float _min_sample_dist = 0.0f;
};
