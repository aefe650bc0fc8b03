#pragma once
// CompassCalibrator: the calibration of one compass (one priority
// position). While the user turns the vehicle in every direction it keeps
// up to 300 well-spread raw samples (body frame, milligauss, with the
// attitude they were taken at), fits a sphere and then an ellipsoid to
// them by Levenberg-Marquardt least squares, checks the result (radius,
// offsets, matrix, fitness, the earth's field strength at the GPS
// position) and, when asked, finds the mounting orientation under which
// the samples agree best in the earth frame. The front end (Compass) owns
// one per position, starts, stops and accepts it and saves its report.
//
// Context: new_sample() from the compass driver's bus thread (the sample
// semaphore only); update() from the "compasscal" thread (one short step
// per call, fits without a lock on working data); start(), stop(),
// set_orientation(), running(), failed(), get_state() and get_report()
// from the main thread under the settings semaphore. Requested settings
// take effect when the thread copies them while not running.
//
// Memory: the 300-sample buffer (2.7 kB) exists only while collecting
// (allocated on entering step one, freed at the end).

#include "core/math/Matrix3.hpp"
#include "core/math/Rotation.hpp"
#include "core/math/Vector3.hpp"
#include "hal/Semaphore.hpp"

#include <cstdint>

class HK_CompassNeighbours;

class CompassCalibrator {
public:
    // Also the MAVLink MAG_CAL_STATUS values.
    enum class Status : uint8_t {
        NOT_STARTED = 0,
        WAITING_TO_START = 1, // start delay not over, or no sample yet
        RUNNING_STEP_ONE = 2, // collect, sphere fit
        RUNNING_STEP_TWO = 3, // thin, re-collect, sphere then ellipsoid fit
        SUCCESS = 4,
        FAILED = 5,
        BAD_ORIENTATION = 6,
        BAD_RADIUS = 7,
    };

    static constexpr uint16_t COMPASS_CAL_NUM_SAMPLES = 300;
    // Samples are kept at least this many radii (x 2) apart: the angle of
    // an even spread of 300 points over the sphere.
    static constexpr float SAMPLE_SPACING = 0.054971546f;
    // Sphere steps of step one; sphere, then all steps of step two.
    static constexpr uint16_t STEP_ONE_FIT_STEPS = 10;
    static constexpr uint16_t STEP_TWO_SPHERE_STEPS = 15;
    static constexpr uint16_t STEP_TWO_FIT_STEPS = 35;
    // Orientation candidates (rotations 26, 27, 38 and 41 are not).
    static constexpr uint8_t NUM_ORIENTATION_CANDIDATES = 40;
    static constexpr uint8_t COMPLETION_MASK_BYTES = 10;

    // The fit: radius (mG), offset (mG), the symmetric soft-iron matrix's
    // diagonals and off-diagonals (xy, xz, yz), and the scale factor that
    // brings the radius to the earth's field (0: not known).
    struct param_t {
        float radius;
        Vector3<float> offset;
        Vector3<float> diag;
        Vector3<float> offdiag;
        float scale_factor;

        param_t() { reset(); }
        void reset();
        // The soft-iron matrix M.
        Matrix3<float> soft_iron() const;
        // Parameter k of the sphere fit (0 radius, 1-3 offset) or of the
        // ellipsoid fit (0-2 offset, 3-5 diagonals, 6-8 off-diagonals).
        float &sphere_param(uint8_t k);
        float &ellipsoid_param(uint8_t k);
    };

    // Attitude when a sample arrived, one byte per angle.
    struct AttitudeSample {
        int8_t roll;
        int8_t pitch;
        int8_t yaw;
        // From a body-to-earth matrix (truncated toward zero, clamped).
        void set_from_dcm(const Matrix3<float> &dcm);
        Matrix3<float> get_rotmat() const;
    };

    // A stored sample: 1/8 mG steps, clamped to the int16 range.
    struct CompassSample {
        AttitudeSample att;
        int16_t x;
        int16_t y;
        int16_t z;
        Vector3<float> get() const;
        void set(const Vector3<float> &v);
    };

    struct State {
        Status status;
        uint8_t attempt;
        float completion_pct;
        uint8_t completion_mask[COMPLETION_MASK_BYTES];
    };

    struct Report {
        Status status;
        float fitness; // RMS residual, mG
        Vector3<float> ofs;
        Vector3<float> diag;
        Vector3<float> offdiag;
        float orientation_confidence;
        Rotation original_orientation;
        Rotation orientation;
        float scale_factor;
        bool check_orientation;
    };

    // Status 0; semaphores from the board (none in tests: no locking).
    CompassCalibrator();
    ~CompassCalibrator();
    CompassCalibrator(const CompassCalibrator &) = delete;
    CompassCalibrator &operator=(const CompassCalibrator &) = delete;

    // The attitude of each sample and the GPS of the radius check
    // (borrowed; null: level attitude, no GPS). Before the first start.
    void set_neighbours(const HK_CompassNeighbours *n) { _neighbours = n; }

    // Requests a calibration (status 1 at the thread's next step): retry
    // restarts after a failure, delay_s holds the first attempt back,
    // offset_max (mG) and tolerance (RMS residual, mG) bound the result.
    // Ignored for compass_idx above 3 or while running.
    void start(bool retry, float delay_s, uint16_t offset_max, uint8_t compass_idx,
               float tolerance);
    // Requests status 0 (collection stops, buffer freed).
    void stop();
    // The orientation check: orientation is the current mounting
    // parameter; fix_orientation lets an external compass's be corrected;
    // always_45_deg accepts 45° solutions on a weaker margin.
    void set_orientation(Rotation orientation, bool is_external, bool fix_orientation,
                         bool always_45_deg);

    // Published status 2 or 3 / 5, 6 or 7.
    bool running();
    bool failed();
    State get_state();
    Report get_report();

    // A raw body-frame sample (mG) from the bus thread; only the latest
    // one is held until the thread takes it.
    void new_sample(const Vector3<float> &sample);

    // One step of the "compasscal" thread: takes the latest sample, applies
    // requests, publishes state and report, runs at most one fit step.
    void update();

    // The pieces, reentrant on the given data (tests and benchmarks).
    static float calc_residual(const Vector3<float> &sample, const param_t &p);
    // One Levenberg-Marquardt step of the sphere (4 parameters) or the
    // ellipsoid (9) over the stored samples.
    void run_sphere_fit();
    void run_ellipsoid_fit();
    float calc_mean_squared_residuals(const param_t &p) const;
    const param_t &params() const { return _params; }
    float fitness() const { return _fitness; }
    uint16_t samples_collected() const { return _samples_collected; }
    // Loads samples and a starting fit for running the fit steps directly
    // (count at most 300; false without a buffer). Status stays.
    bool load_samples(const Vector3<float> *fields, const Matrix3<float> *dcms, uint16_t count,
                      const param_t &start);
    // The rotation of candidate n (0..39); beyond: internal error, 0.
    static Rotation auto_rotation_index(uint8_t n);
    static bool right_angle_rotation(Rotation r);

private:
    struct Settings {
        float tolerance = 5.0f;
        bool check_orientation = false;
        Rotation orientation = ROTATION_NONE;
        Rotation orig_orientation = ROTATION_NONE;
        bool is_external = false;
        bool fix_orientation = false;
        uint16_t offset_max = 0;
        uint8_t attempt = 0;
        bool retry = false;
        float delay_start_sec = 0.0f;
        uint32_t start_time_ms = 0;
        uint8_t compass_idx = 0;
        bool always_45_deg = false;
    };

    void pull_sample();
    bool set_status(Status status);
    bool set_status_failed(Status status);
    void reset_state();
    void initialize_fit();
    void thin_samples();
    bool accept_sample(const Vector3<float> &sample, uint16_t skip_index);
    void update_completion_mask(const Vector3<float> &v);
    void update_completion_mask();
    void calc_initial_offset();
    bool fit_acceptable() const;
    bool fix_radius();
    bool calculate_orientation();
    bool apply_new_orientation(Rotation solution);
    Vector3<float> calculate_earth_field(const CompassSample &sample, Rotation r) const;
    float orientation_variance(Rotation r) const;
    bool fitting() const;
    float completion_pct() const;
    void publish();
    void step_one();
    void step_two();
    bool allocate_buffer();
    void free_buffer();
    // One LM step over n parameters (4 sphere, 9 ellipsoid).
    void run_fit(uint8_t n, float &lambda);
    // p -= (jtj + lambda I)^-1 jtr on the fit's n parameters; false when
    // the damped matrix cannot be inverted (p unchanged).
    static bool damped_step(uint8_t n, const float *jtj, const float *jtr, float lambda,
                            param_t &p);
    static void jacobian(uint8_t n, const Vector3<float> &sample, const param_t &p, float *jac);
    static float &fit_param(uint8_t n, param_t &p, uint8_t k);

    HK_HAL::Semaphore *_settings_sem;
    HK_HAL::Semaphore *_sample_sem;
    const HK_CompassNeighbours *_neighbours = nullptr;

    // Written by the main thread under _settings_sem.
    Settings _requested;
    Status _requested_status = Status::NOT_STARTED;
    bool _status_set_requested = false;
    // The thread's working copy.
    Settings _cal;
    Rotation _orientation_solution = ROTATION_NONE;
    float _orientation_confidence = 0.0f;

    Status _status = Status::NOT_STARTED;
    CompassSample *_sample_buffer = nullptr;
    uint16_t _samples_collected = 0;
    uint16_t _samples_thinned = 0;
    uint8_t _completion_mask[COMPLETION_MASK_BYTES] = {};
    param_t _params;
    float _fitness = 0.0f;
    float _initial_fitness = 0.0f;
    float _sphere_lambda = 1.0f;
    float _ellipsoid_lambda = 1.0f;
    uint16_t _fit_step = 0;

    // Handed over under _sample_sem.
    CompassSample _last_sample = {};
    bool _new_sample = false;

    // Published under _settings_sem.
    State _cal_state = {};
    Report _cal_report = {};
};
