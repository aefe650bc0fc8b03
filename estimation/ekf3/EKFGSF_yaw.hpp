#pragma once
// EKFGSF_yaw: a yaw estimate without a compass, from the IMU's delta
// angles and delta velocities and the GPS's horizontal velocity.
//
// A bank of NUM_MODELS models runs side by side. Each model is a tilt
// complementary filter (its own body-to-earth rotation matrix and gyro
// bias, tilt corrected towards the low-pass filtered acceleration) feeding
// a three-state extended Kalman filter of north velocity, east velocity
// and yaw. The models start with yaw hypotheses spread evenly around the
// circle. Each GPS velocity fusion corrects every model and reweights it
// by the Gaussian density of its velocity innovation: a model whose yaw is
// wrong rotates the measured acceleration the wrong way and predicts the
// velocity badly. The estimate is the weighted circular mean of the
// models' yaws; its variance adds each model's spread about that mean to
// its own yaw variance. Nothing in the bank is observable while the
// vehicle neither accelerates nor turns.
//
// Owner and calls: one EKF3 core owns one instance on the heap, made once
// at the core's set-up when memory allows and never reallocated. The core
// calls update() on each prediction step, fuseVelData() on each GPS
// velocity fusion, reads getYawData() to reset its own yaw, and calls
// Log_Write() from its logging step. Everything runs on the thread of the
// core's update (the main thread); nothing blocks, allocates or takes a
// lock, and every step is closed-form single-precision arithmetic (2x2
// inversions). Not ISR-safe (floating point, logger).

#include "core/math/Matrix3.hpp"
#include "core/math/Vector2.hpp"
#include "core/math/Vector3.hpp"

#include <cstdint>

struct log_XKY0;
struct log_XKY1;

class EKFGSF_yaw {
public:
    static constexpr uint8_t NUM_MODELS = 5;

    // One tilt complementary filter.
    struct TiltModel {
        Matrix3<float> R;         // body to earth (NED); zero until tilt-aligned
        Vector3<float> gyro_bias; // rad/s, learned while rotating slowly
        bool aligned;
    };
    // One velocity-and-yaw filter.
    struct EKFModel {
        float X[3];     // vN (m/s), vE (m/s), yaw (rad)
        float P[3][3];  // state covariance
        float S[2][2];  // velocity innovation covariance of the last fusion, (m/s)^2
        float innov[2]; // north, east: predicted - measured velocity (m/s)
    };

    // Not tilt-aligned, bank not initialised, every model zero.
    EKFGSF_yaw();
    EKFGSF_yaw(const EKFGSF_yaw &) = delete;
    EKFGSF_yaw &operator=(const EKFGSF_yaw &) = delete;

    // One prediction step with the IMU's delta angle (rad, body frame) and
    // delta velocity (m/s, body frame, specific force: about -9.8 m/s/s
    // times its interval along body z when level and still) over their
    // intervals (s, > 0). run_filter: the core wants the bank running;
    // clearing it drops an initialised bank back to uninitialised.
    // true_airspeed (m/s, 0 when none) removes the centripetal term from
    // the measured acceleration.
    // The first call whose acceleration lies between 0.9 g and 1.1 g
    // aligns the tilt of every model from it and does nothing else; calls
    // before that do nothing but filter the acceleration. Later calls run
    // every tilt filter and, while the bank is initialised, every velocity
    // filter's prediction, and recompute the composite yaw and variance.
    void update(const Vector3<float> &delta_angle, const Vector3<float> &delta_velocity,
                float delta_angle_dt, float delta_velocity_dt, bool run_filter,
                float true_airspeed);

    // One GPS velocity measurement (north, east; m/s) with its 1-sigma
    // accuracy (m/s, used as at least 0.5). Nothing happens unless the last
    // update() asked the bank to run and the tilt is aligned. The first
    // fusion of a running bank initialises it: fresh yaw hypotheses, the
    // measured velocity in every model, the hypotheses' yaws written into
    // the tilt models. Later fusions correct every model and reweight
    // them; when a model's innovation covariance is singular the weights
    // are left as they were, and when every weight collapses the bank is
    // reset (uninitialised until the next fusion).
    void fuseVelData(const Vector2<float> &velocity_ne, float velocity_accuracy);

    // False while the bank is not initialised. Otherwise the composite yaw
    // (rad, -pi..pi), its variance (rad^2) and, when clipped_count is not
    // null, how many model weights the last fusion clipped at the floor.
    bool getYawData(float &yaw, float &variance, uint8_t *clipped_count) const;

    // False while the bank is not initialised; otherwise the weighted sum
    // of the models' horizontal velocity innovation lengths (m/s).
    bool getVelInnovLength(float &velocity_innovation_length) const;

    // Sets every model's gyro bias (rad/s, body frame), e.g. the core's own
    // estimate when it starts the bank.
    void setGyroBias(const Vector3<float> &gyro_bias);

    // Uninitialised bank with fresh yaw hypotheses (-144, -72, 0, 72, 144
    // degrees), equal weights, no clipped weights and the run flag clear.
    // The tilt filters keep their matrices and biases.
    void resetEKFGSF();

    // Writes the XKY0 record (composite and model yaws, weights) and then
    // the XKY1 record (the models' velocity innovations) under the ids the
    // caller gives, for core index core_index, while the bank is
    // initialised; nothing otherwise, or without a logger.
    void Log_Write(uint64_t time_us, uint8_t first_record_id, uint8_t second_record_id,
                   uint8_t core_index) const;
    // The two records Log_Write would write, headers included; false (and
    // the records untouched) while the bank is not initialised.
    bool build_log_records(uint64_t time_us, uint8_t first_record_id, uint8_t second_record_id,
                           uint8_t core_index, log_XKY0 &first, log_XKY1 &second) const;

    // ---- read-only views of the bank (for the tests); i < NUM_MODELS
    bool is_tilt_aligned() const { return _tilt_aligned; }
    bool is_initialised() const { return _ekf_initialised; }
    // The tilt filters' correction gain of the last update: 0..0.2
    // without an airspeed; with one it rises again above 2 g.
    float get_accel_gain() const { return _accel_gain; }
    const TiltModel &get_tilt_model(uint8_t i) const { return _tilt[i]; }
    const EKFModel &get_ekf_model(uint8_t i) const { return _ekf[i]; }
    float get_weight(uint8_t i) const { return _weights[i]; }

private:
    // Tuning of the bank (DESIGN.md says what each does).
    static constexpr float YAW_RATE_NOISE_RAD_S = 0.1f;          // yaw variance growth
    static constexpr float ACCEL_NOISE_M_S2 = 2.0f;              // velocity variance growth
    static constexpr float TILT_GAIN = 0.2f;                     // tilt correction, accel filter
    static constexpr float GYRO_BIAS_GAIN = 0.04f;               // bias learning rate
    static constexpr float ACCEL_FILTER_RATIO = 10.0f;           // accel low-pass coefficient
    static constexpr float GYRO_BIAS_LIMIT_RAD_S = 0.08726646f;  // 5 deg/s
    static constexpr float BIAS_LEARN_MAX_RATE_SQ = 0.030625f;   // (0.175 rad/s)^2
    static constexpr float TILT_ALIGN_ACCEL_MIN_SQ = 77.89801f;  // (0.9 g)^2
    static constexpr float TILT_ALIGN_ACCEL_MAX_SQ = 116.36617f; // (1.1 g)^2
    static constexpr float INITIAL_YAW_VARIANCE = 0.3947842f;    // (pi / 5)^2
    static constexpr float MIN_VELOCITY_ACCURACY_M_S = 0.5f;
    static constexpr float WEIGHT_FLOOR = 1e-5f;
    static constexpr float VARIANCE_FLOOR = 1e-6f;
    static constexpr float TEST_RATIO_LIMIT = 25.0f; // 5 sigma, squared

    void alignTilt();
    void predictAHRS(uint8_t i);
    static void updateRotMat(Matrix3<float> &R, const Vector3<float> &delta_angle);
    void predict(uint8_t i);
    bool correct(uint8_t i, const Vector2<float> &velocity_ne, float velocity_variance);
    float gaussianDensity(uint8_t i) const;
    void alignYaw();
    void update_accel_gain();
    void update_composite();
    static void forceSymmetry(float P[3][3]);

    // Inputs of the last update.
    Vector3<float> _delta_angle;     // rad
    Vector3<float> _delta_velocity;  // m/s
    float _delta_angle_dt = 0.0f;    // s
    float _delta_velocity_dt = 0.0f; // s
    float _true_airspeed = 0.0f;     // m/s, 0 when none

    // Tilt filters.
    Vector3<float> _accel_filtered;    // m/s/s, body frame
    float _accel_filtered_norm = 0.0f; // m/s/s
    float _accel_gain = 0.0f;
    TiltModel _tilt[NUM_MODELS];

    // Velocity filters and the bank.
    EKFModel _ekf[NUM_MODELS];
    float _weights[NUM_MODELS];
    float _yaw_composite = 0.0f;          // rad
    float _yaw_composite_variance = 0.0f; // rad^2
    uint8_t _clipped_count = 0;
    bool _tilt_aligned = false;
    bool _ekf_initialised = false;
    bool _run_ekf_gsf = false;
};
