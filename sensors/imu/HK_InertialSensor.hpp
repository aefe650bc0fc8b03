#pragma once
// HK_InertialSensor (HK::ins()): the front end of the inertial sensors.
// It owns up to two gyros and two accels (a chip normally registers one
// of each), up to four chip drivers (HK_InertialSensor_Backend), the
// calibration parameters of every instance (group INS_), two harmonic
// notch sets, the vibration monitor and the log records IMU and VIBE.
//
// Three roles:
// 1. It paces the main loop: it is the scheduler's sample source.
//    wait_for_sample() sleeps to the next loop period, then waits until
//    every used sensor has delivered a fresh sample (giving up on a silent
//    one after a third of a period, once).
// 2. update(), once per loop, publishes the newest filtered rates and
//    accelerations with their delta angles and delta velocities, the
//    health flags and the primary instance.
// 3. It holds the calibrations: gyro offsets at start-up, level trim, the
//    one-position accel calibration and the saving of the six-position one
//    (HK_InertialSensor_Calibration.cpp).
//
// Samples are produced in the drivers' bus threads and published in the
// main thread; the two meet under each back end's semaphore.
//
// Context: main thread, except where a call says otherwise.

#include "core/filter/HarmonicNotchFilter.hpp"
#include "core/filter/HarmonicNotchFilterParams.hpp"
#include "core/filter/LowPassFilter.hpp"
#include "core/filter/LowPassFilter2p.hpp"
#include "core/mainloop/HK_NotchTarget.hpp"
#include "core/mainloop/HK_SampleSource.hpp"
#include "core/math/Rotation.hpp"
#include "core/math/Vector3.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "core/param/HK_ParamV.hpp"
#include "hal/Device.hpp"
#include "hal/Semaphore.hpp"
#include "sensors/imu/HK_AccelCal.hpp"
#include "sensors/imu/HK_InsNeighbours.hpp"

#include <cstdint>

class HK_InertialSensor_Backend;

class HK_InertialSensor : public HK_SampleSource, public HK_AccelCal_Client {
    friend class HK_InertialSensor_Backend;

public:
    static constexpr uint8_t MAX_GYROS = 2;
    static constexpr uint8_t MAX_ACCELS = 2;
    static constexpr uint8_t MAX_BACKENDS = 4;
    static constexpr uint8_t NUM_NOTCHES = 2;
    static constexpr uint8_t MAX_NOTCH_FREQS = 12;
    static constexpr uint8_t MAX_NOTCH_FILTERS = 24;
    // Raw-sampling multipliers at registration: 32767 / (16 g) and
    // 32767 / (2000 °/s in rad/s), truncated.
    static constexpr uint16_t ACCEL_RAW_MULTIPLIER = 208;
    static constexpr uint16_t GYRO_RAW_MULTIPLIER = 938;
    // INS_ENABLE_MASK bits.
    static constexpr int8_t ENABLE_BMI270 = 1 << 0;
    static constexpr int8_t ENABLE_INVENSENSEV3 = 1 << 1;

    // One harmonic notch set (INS_HNTCH_ or INS_HNTC2_): its settings, a
    // notch bank per gyro and the centre frequencies the vehicle's
    // frequency tracking sets.
    class HarmonicNotch : public HK_NotchTarget {
    public:
        HarmonicNotchFilterParams params_;
        HarmonicNotchFilter<Vector3f> filter[MAX_GYROS];
        uint8_t num_dynamic_notches = 1;
        float calculated_notch_freq_hz[MAX_NOTCH_FREQS] = {};
        uint8_t num_calculated_notch_frequencies = 0;
        float last_center_freq_hz[MAX_GYROS] = {};
        float last_bandwidth_hz[MAX_GYROS] = {};
        float last_attenuation_dB[MAX_GYROS] = {};
        bool inactive = false;

        const HarmonicNotchFilterParams &params() const override { return params_; }
        // The first centre frequency becomes freq_hz (when above
        // FLT_EPSILON); one frequency from now on.
        void update_freq_hz(float freq_hz) override;
        // Entry k becomes freqs_hz[k] for k < num_freqs (each above
        // FLT_EPSILON); num_freqs at most MAX_NOTCH_FREQS.
        void update_frequencies_hz(uint8_t num_freqs, const float *freqs_hz) override;
        void set_inactive(bool on) override { inactive = on; }
        // Filter upkeep for gyro i at the gyro's rate (main thread, under
        // the back end's semaphore).
        void update_params(uint8_t i, bool converging, float gyro_rate_hz);
        // Composite notches per harmonic from the option bits: 2 double,
        // 3 triple, else 1.
        uint8_t composite_notches() const;
    };

    enum IMU_SENSOR_TYPE : uint8_t {
        IMU_SENSOR_TYPE_ACCEL = 0,
        IMU_SENSOR_TYPE_GYRO = 1,
    };

    // The batch sampler (group INS_LOG_): bursts of raw samples at the
    // full sensor rate, one sensor at a time in a fixed rotation, filled
    // from the bus thread and drained into ISBH and ISBD records by the
    // 400 Hz task (HK_InertialSensor_BatchSampler.cpp).
    class BatchSampler {
    public:
        explicit BatchSampler(HK_InertialSensor &imu);
        // Allocates the buffers when INS_LOG_BAT_MASK is set (start-up).
        void init();
        // Drains into the log (main thread, 400 Hz).
        void periodic();
        // One raw sample of a sensor (bus thread).
        void sample(uint8_t instance, IMU_SENSOR_TYPE type, uint64_t sample_us, const Vector3f &v);
        // The back end hands over filtered samples instead of raw ones.
        bool doing_post_filter_logging() const;
        // The back end stops handing over samples.
        bool doing_sensor_rate_logging() const { return _doing_sensor_rate_logging; }
        uint16_t batch_size() const { return _batch_size; }
        bool initialised() const { return _initialised; }

        static const HK_Param::GroupInfo var_info[];
        HK_Int16 _batch_size_param; // INS_LOG_BAT_CNT, samples (1024)
        HK_Int8 _sensor_mask;       // INS_LOG_BAT_MASK (0: off)
        HK_Int8 _batch_options;     // INS_LOG_BAT_OPT
        HK_Int16 _samples_per_msg;  // INS_LOG_BAT_LGCT (32); below 1 counts as 1
        HK_Int8 _push_interval_ms;  // INS_LOG_BAT_LGIN (20)

    private:
        static constexpr uint8_t SAMPLES_PER_RECORD = 32;
        void push_data_to_log();
        void rotate_to_next_sensor();
        void update_doing_sensor_rate_logging();
        uint16_t samples_per_push() const;
        uint8_t logged_instance() const;

        HK_InertialSensor &_imu;
        uint16_t _batch_size = 0;
        uint64_t _measurement_started_us = 0;
        bool _initialised = false;
        bool _header_sent = false;
        bool _doing_sensor_rate_logging = false;
        bool _doing_post_filter_logging = false;
        bool _doing_pre_post_filter_logging = false;
        uint8_t _instance = 0;
        bool _post_filter = false;
        IMU_SENSOR_TYPE _type = IMU_SENSOR_TYPE_ACCEL;
        uint16_t _batch_number = 0;
        int16_t *_data_x = nullptr;
        int16_t *_data_y = nullptr;
        int16_t *_data_z = nullptr;
        volatile uint16_t _write_offset = 0;
        uint16_t _read_offset = 0;
        uint32_t _last_sent_ms = 0;
        uint16_t _multiplier = 0;
    };

    // Builds the single instance (a second stops the system with "Too
    // many inertial sensors"); sets the parameter defaults.
    HK_InertialSensor();
    HK_InertialSensor(const HK_InertialSensor &) = delete;
    HK_InertialSensor &operator=(const HK_InertialSensor &) = delete;
    ~HK_InertialSensor();

    static HK_InertialSensor *get_singleton() { return _singleton; }

    // The attitude estimator's and notification's seams (borrowed; null
    // restores the neutral defaults). Before init().
    void set_neighbours(HK_InsNeighbours *n);
    // The semaphores of back ends 0 to 3 (borrowed, each must outlive the
    // front end). Before init(); without them the back ends do not lock.
    void set_backend_semaphores(HK_HAL::Semaphore *const sems[MAX_BACKENDS]);

    // Registration, from the drivers' start(): the next instance number;
    // false when two are registered or the id is already registered ("Failed
    // to register gyro id %u" when full).
    bool register_gyro(uint8_t &instance, uint16_t raw_sample_rate_hz, uint32_t id);
    bool register_accel(uint8_t &instance, uint16_t raw_sample_rate_hz, uint32_t id);
    bool get_gyro_instance(uint8_t &instance) const;
    bool get_accel_instance(uint8_t &instance) const;
    // Keeps a back end (false for null); a fifth stops the system.
    bool _add_backend(HK_InertialSensor_Backend *backend);

    // Start: detects the chips, starts them, calibrates the gyros (unless
    // INS_GYR_CAL is 0 or after a watchdog reset), sets up pacing, batch
    // sampling and the notches. Once, from the vehicle's ground start.
    void init(uint16_t loop_rate_hz);
    // The scheduler's sample source: see the class comment. Blocks up to a
    // loop period plus a third; for ever when every gyro or every accel is
    // silent (the vehicle's timer failsafe covers a stalled loop).
    void wait_for_sample() override;
    // Publishes the newest samples (waits for one first).
    void update();
    // Scheduler task at 400 Hz: the batch sampler's upkeep.
    void periodic();

    // Readers; i is an instance.
    const Vector3f &get_gyro(uint8_t i) const { return _gyro[i % MAX_GYROS]; }
    const Vector3f &get_gyro() const { return get_gyro(_primary_gyro); }
    const Vector3f &get_accel(uint8_t i) const { return _accel[i % MAX_ACCELS]; }
    const Vector3f &get_accel() const { return get_accel(_primary_accel); }
    bool get_gyro_health(uint8_t i) const { return i < MAX_GYROS && _gyro_healthy[i]; }
    bool get_accel_health(uint8_t i) const { return i < MAX_ACCELS && _accel_healthy[i]; }
    bool get_gyro_health_all() const;
    bool get_accel_health_all() const;
    uint8_t get_gyro_count() const { return _gyro_count; }
    uint8_t get_accel_count() const { return _accel_count; }
    uint8_t get_primary_gyro() const { return _primary_gyro; }
    uint8_t get_primary_accel() const { return _primary_accel; }
    bool use_gyro(uint8_t i) const;
    bool use_accel(uint8_t i) const;
    float get_temperature(uint8_t i) const { return _temperature[i % MAX_ACCELS]; }
    const Vector3f &get_imu_pos_offset(uint8_t i) const { return _accel_pos[i % MAX_ACCELS].get(); }
    uint32_t get_gyro_error_count(uint8_t i) const { return _gyro_error_count[i % MAX_GYROS]; }
    uint32_t get_accel_error_count(uint8_t i) const { return _accel_error_count[i % MAX_ACCELS]; }
    float get_gyro_rate_hz(uint8_t i) const { return _gyro_raw_sample_rates[i % MAX_GYROS]; }
    float get_accel_rate_hz(uint8_t i) const { return _accel_raw_sample_rates[i % MAX_ACCELS]; }
    // Delta angle (rad) and its time (s) of the last loop; see DESIGN.md.
    bool get_delta_angle(uint8_t i, Vector3f &delta_angle, float &delta_angle_dt) const;
    // Delta velocity (m/s) and its time (s); the published time counts
    // only when above 0, as for the delta angle.
    bool get_delta_velocity(uint8_t i, Vector3f &delta_velocity, float &delta_velocity_dt) const;
    float get_delta_time() const;
    // Time of the last update() (µs, HK_HAL::micros).
    uint32_t get_last_update_usec() const { return _last_update_usec; }
    uint16_t get_loop_rate_hz() const { return _loop_rate; }
    uint16_t get_sample_period_us() const { return uint16_t(_sample_period_usec); }
    bool gyro_calibrated_ok(uint8_t i) const { return i < MAX_GYROS && _gyro_cal_ok[i]; }
    bool gyro_calibrated_ok_all() const;
    // The stored accel calibration belongs to the chip found.
    bool accel_id_ok(uint8_t i) const { return i < MAX_ACCELS && _accel_id_ok[i]; }
    bool accel_calibrated_ok_all() const;
    Vector3f get_vibration_levels(uint8_t i) const;
    uint32_t get_accel_clip_count(uint8_t i) const;
    bool calibrating() const;
    bool temperature_cal_running() const { return false; }
    // The banner of back end (0..3), e.g. the fast-sampling note.
    bool get_output_banner(uint8_t backend, char *buf, uint8_t len);
    Rotation get_board_orientation() const { return _board_orientation; }
    void set_board_orientation(Rotation r) { _board_orientation = r; }
    const Vector3f &get_gyro_offsets(uint8_t i) const { return _gyro_offset[i % MAX_GYROS].get(); }
    const Vector3f &get_accel_offsets(uint8_t i) const
    {
        return _accel_offset[i % MAX_ACCELS].get();
    }
    const Vector3f &get_accel_scale(uint8_t i) const { return _accel_scale[i % MAX_ACCELS].get(); }
    // The log mask bit of raw samples (ACC, GYR); -1 never. The vehicle
    // sets 0x80000 at start-up.
    void set_log_raw_bit(uint32_t bit) { _log_raw_bit = bit; }
    uint32_t log_raw_bit() const { return _log_raw_bit; }

    // Harmonic notch set i (0 or 1) for the vehicle's frequency tracking.
    HarmonicNotch &harmonic_notch(uint8_t i) { return _harmonic_notch[i % NUM_NOTCHES]; }

    // Vibration and clipping of a raw corrected accel sample (bus thread).
    void calc_vibration_and_clipping(uint8_t instance, const Vector3f &accel, float dt);

    // Log records (main thread).
    void Write_IMU() const;
    void Write_Vibration() const;

    // Calibrations (HK_InertialSensor_Calibration.cpp): see DESIGN.md.
    // MAV_RESULT values they return.
    static constexpr uint8_t MAV_RESULT_ACCEPTED = 0;
    static constexpr uint8_t MAV_RESULT_TEMPORARILY_REJECTED = 1;
    static constexpr uint8_t MAV_RESULT_FAILED = 4;
    void init_gyro();
    bool calibrate_gyros();
    // Level trim from 400 ms of accel 0; 0 accepted, 1 while calibrating or
    // within 5 s of the last accel calibration, 4 failed.
    uint8_t calibrate_trim();
    // One-position accel calibration, vehicle level; results as above.
    uint8_t simple_accel_cal();
    // Saves the ids and scales of every present accel with an id.
    void force_save_calibration();
    // The six-position coordinator and its two calibrators, made on first use.
    void acal_init();
    // The coordinator's 10 Hz upkeep (the vehicle's accel-calibration task);
    // cancels it when the vehicle arms.
    void acal_update();
    HK_AccelCal *get_acal() const { return _acal; }
    // The trim a six-position calibration produced, once.
    bool get_new_trim(Vector3f &trim_rad);
    bool accel_cal_requires_reboot() const { return _accel_cal_requires_reboot; }
    // Mean corrected sample n of the successful calibrators, board axes.
    bool get_primary_accel_cal_sample_avg(uint8_t n, Vector3f &v) const;
    // Corrected sample n of the body-fixed accel (INS_ACC_BODYFIX).
    bool get_fixed_mount_accel_cal_sample(uint8_t n, Vector3f &v) const;

    // HK_AccelCal_Client
    AccelCalibrator *_acal_get_calibrator(uint8_t i) override;
    void _acal_save_calibrations() override;
    void _acal_event_failure() override;

    static const HK_Param::GroupInfo var_info[];

    // Per-instance parameters.
    HK_Vector3f _gyro_offset[MAX_GYROS];
    HK_Vector3f _accel_scale[MAX_ACCELS];
    HK_Vector3f _accel_offset[MAX_ACCELS];
    HK_Vector3f _accel_pos[MAX_ACCELS];
    HK_Int32 _gyro_id[MAX_GYROS];
    HK_Int32 _accel_id[MAX_ACCELS];
    HK_Int8 _use[MAX_GYROS];
    // Front-end parameters.
    HK_Int16 _gyro_filter_cutoff;
    HK_Int16 _accel_filter_cutoff;
    HK_Float _still_threshold;
    HK_Int8 _gyro_cal_timing;
    HK_Int8 _trim_option;
    HK_Int8 _acc_body_aligned;
    HK_Int8 _fast_sampling_mask;
    HK_Int8 _fast_sampling_rate;
    HK_Int8 _enable_mask;
    HK_Int16 _raw_logging_options;
    BatchSampler batchsampler{*this};

private:
    // Raw logging option bits (INS_RAW_LOG_OPT).
    static constexpr int16_t RAW_LOG_PRIMARY_GYRO = 1 << 0;
    static constexpr int16_t RAW_LOG_ALL_GYROS = 1 << 1;
    static constexpr int16_t RAW_LOG_POST_FILTER = 1 << 2;
    static constexpr int16_t RAW_LOG_PRE_POST_FILTER = 1 << 3;

    void _start_backends();
    void detect_backends();
    void init_notches();
    bool gyro_calibration_timing() const;
    uint8_t notch_imu_count() const;
    bool register_instance(bool gyro, uint8_t &instance, uint16_t rate_hz, uint32_t id);
    void _init_gyro();
    void _save_gyro_calibration();
    bool _calculate_trim(const Vector3f &accel_sample, Vector3f &trim_rad);
    bool simple_accel_cal_converge(uint8_t n, Vector3f *new_offsets);

    static HK_InertialSensor *_singleton;
    // The neutral neighbours, until the vehicle installs its own.
    static HK_InsNeighbours &no_neighbours();

    HK_InsNeighbours *_neighbours = &no_neighbours();
    HK_HAL::Semaphore *_backend_sems[MAX_BACKENDS] = {};
    HK_InertialSensor_Backend *_backends[MAX_BACKENDS] = {};
    uint8_t _backend_count = 0;
    uint8_t _gyro_count = 0;
    uint8_t _accel_count = 0;

    // Per instance: published values and flags.
    Vector3f _gyro[MAX_GYROS];
    Vector3f _accel[MAX_ACCELS];
    Vector3f _delta_angle[MAX_GYROS];
    float _delta_angle_dt[MAX_GYROS] = {};
    bool _delta_angle_valid[MAX_GYROS] = {};
    Vector3f _delta_velocity[MAX_ACCELS];
    float _delta_velocity_dt[MAX_ACCELS] = {};
    bool _delta_velocity_valid[MAX_ACCELS] = {};
    bool _gyro_healthy[MAX_GYROS] = {};
    bool _accel_healthy[MAX_ACCELS] = {};
    // Bus-thread state, under the back end's semaphore.
    Vector3f _gyro_filtered[MAX_GYROS];
    Vector3f _accel_filtered[MAX_ACCELS];
    volatile bool _new_gyro_data[MAX_GYROS] = {};
    volatile bool _new_accel_data[MAX_ACCELS] = {};
    Vector3f _delta_angle_acc[MAX_GYROS];
    float _delta_angle_acc_dt[MAX_GYROS] = {};
    Vector3f _last_delta_angle[MAX_GYROS];
    Vector3f _last_raw_gyro[MAX_GYROS];
    Vector3f _delta_velocity_acc[MAX_ACCELS];
    float _delta_velocity_acc_dt[MAX_ACCELS] = {};
    LowPassFilter2p<Vector3f> _gyro_filter[MAX_GYROS];
    LowPassFilter2p<Vector3f> _accel_filter[MAX_ACCELS];
    // Counts, rates and orientation.
    uint32_t _gyro_error_count[MAX_GYROS] = {};
    uint32_t _accel_error_count[MAX_ACCELS] = {};
    uint32_t _gyro_startup_error_count[MAX_GYROS] = {};
    uint32_t _accel_startup_error_count[MAX_ACCELS] = {};
    float _gyro_raw_sample_rates[MAX_GYROS] = {};
    float _accel_raw_sample_rates[MAX_ACCELS] = {};
    uint8_t _gyro_over_sampling[MAX_GYROS] = {};
    uint8_t _accel_over_sampling[MAX_ACCELS] = {};
    uint16_t _gyro_raw_sampling_multiplier[MAX_GYROS] = {};
    uint16_t _accel_raw_sampling_multiplier[MAX_ACCELS] = {};
    Rotation _gyro_orientation[MAX_GYROS] = {};
    Rotation _accel_orientation[MAX_ACCELS] = {};
    bool _gyro_cal_ok[MAX_GYROS] = {};
    bool _accel_id_ok[MAX_ACCELS] = {};
    uint16_t _sample_gyro_count[MAX_GYROS] = {};
    uint32_t _sample_gyro_start_us[MAX_GYROS] = {};
    uint16_t _sample_accel_count[MAX_ACCELS] = {};
    uint32_t _sample_accel_start_us[MAX_ACCELS] = {};
    uint64_t _gyro_last_sample_us[MAX_GYROS] = {};
    uint64_t _accel_last_sample_us[MAX_ACCELS] = {};
    float _temperature[MAX_ACCELS] = {};
    volatile uint32_t _accel_clip_count[MAX_ACCELS] = {};

    // Pacing.
    uint16_t _loop_rate = 0;
    float _loop_delta_t = 0.0f;
    float _loop_delta_t_max = 0.0f;
    uint32_t _sample_period_usec = 0;
    uint32_t _next_sample_usec = 0;
    uint32_t _last_sample_usec = 0;
    float _delta_time = 0.0f;
    bool _have_sample = false;
    bool _backends_detected = false;
    uint8_t _gyro_wait_mask = 0;
    uint8_t _accel_wait_mask = 0;
    uint8_t _primary_gyro = 0;
    uint8_t _primary_accel = 0;
    uint32_t _last_update_usec = 0;

    // Health reference.
    bool _startup_error_counts_set = false;
    uint32_t _startup_ms = 0;

    Rotation _board_orientation = ROTATION_NONE;
    bool _calibrating_accel = false;
    bool _calibrating_gyro = false;
    bool _trimming_accel = false;
    uint32_t _log_raw_bit = uint32_t(-1);
    uint32_t _last_accel_cal_ms = 0;
    Vector3f _trim_rad;
    bool _new_trim = false;
    bool _accel_cal_requires_reboot = false;
    HK_AccelCal *_acal = nullptr;
    AccelCalibrator *_accel_calibrator = nullptr; // MAX_ACCELS of them

    // Vibration (accel 0 only): first-order low-passes of the accel and of
    // its squared deviation, the law of LowPassFilter (alpha = dt / (dt +
    // 1 / (2 pi cutoff)), the first sample taken as it is, a non-finite
    // sample dropped) with alpha kept while the time step is unchanged, as
    // it is between rate updates: the filter runs at the full sample rate
    // and its two divisions were a quarter of a sample's cost.
    struct VibeFilter {
        explicit VibeFilter(float cutoff) : cutoff_hz(cutoff) {}
        const Vector3f &apply(const Vector3f &v, float dt_s);
        const Vector3f &get() const { return out; }
        float cutoff_hz;
        float last_dt_s = -1.0f;
        float alpha = 1.0f;
        Vector3f out;
        bool started = false;
    };
    VibeFilter _accel_vibe_floor_filter{5.0f};
    VibeFilter _accel_vibe_filter{2.0f};

    HarmonicNotch _harmonic_notch[NUM_NOTCHES];
};

namespace HK {
// The front end; built on first use when none exists.
HK_InertialSensor &ins();
} // namespace HK
