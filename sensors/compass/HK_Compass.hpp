#pragma once
// Compass (HK::compass()): the magnetometer front end. It probes the bus
// chips (HK_Compass_Backend drivers), binds each found device to one of
// three compass states by its device id and the user's priority list
// (COMPASS_PRIO1_ID..PRIO3_ID), keeps each state's calibration in
// parameters (offsets, soft-iron matrix, scale factor, motor factors,
// orientation) and publishes the corrected body-frame field in milligauss
// at 10 Hz. It judges health (a field within 500 ms), picks the first
// usable compass, computes tilt-compensated headings, checks that the
// compasses agree, sets the declination from the magnetic model once the
// estimator has a location, and writes the MAG record.
//
// Numbering: public operations take a priority position (0..2), mapped to
// a state by _get_state_id(); state 3 stands for "no compass" and reads
// zeros.
//
// It also owns the calibrators (CompassCalibrator, one per position) and
// the "compasscal" thread that fits them, answers the ground station's
// calibration commands and sends MAG_CAL_PROGRESS and MAG_CAL_REPORT
// (HK_Compass_Calibration.cpp).
//
// Drivers accumulate samples in their bus threads through the driver base
// and read() drains them in the main thread. Everything else runs in the
// main thread: init() at start-up, read() from the 10 Hz task
// "update_compass", save_offsets() from the 0.1 Hz task "compass_save".

#include "core/math/Matrix3.hpp"
#include "core/math/Rotation.hpp"
#include "core/math/Vector3.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "core/param/HK_ParamV.hpp"
#include "hal/Device.hpp"
#include "hal/OwnPtr.hpp"
#include "sensors/compass/Compass_PerMotor.hpp"
#include "sensors/compass/HK_CompassNeighbours.hpp"

#include <cstdint>

class HK_Compass_Backend;
class CompassLearn;
class CompassCalibrator;
class HK_CompassCalLink;
struct __mavlink_command_int_t;

// A priority position, kept apart from plain state numbers.
struct TAG_Priority {};
struct TAG_StateIndex {};
template <typename T, typename Tag> class typesafe_index {
public:
    explicit constexpr typesafe_index(T i = 0) : _i(i) {}
    constexpr T get_int() const { return _i; }
    bool operator==(const typesafe_index &o) const { return _i == o._i; }
    bool operator!=(const typesafe_index &o) const { return _i != o._i; }
    bool operator<(T o) const { return _i < o; }

private:
    T _i;
};
typedef typesafe_index<uint8_t, TAG_Priority> Priority;
typedef typesafe_index<uint8_t, TAG_StateIndex> StateIndex;

class Compass {
    friend class HK_Compass_Backend;

public:
    // Compass states (and priority positions) and drivers.
    static constexpr uint8_t COMPASS_MAX_INSTANCES = 3;
    static constexpr uint8_t COMPASS_MAX_BACKEND = 3;
    // Device ids recorded beyond the three states (DEV_ID4..DEV_ID8).
    static constexpr uint8_t COMPASS_MAX_UNREG_DEV = 5;
    // A state's field older than this is unhealthy (ms).
    static constexpr uint32_t HEALTH_TIMEOUT_MS = 500;
    // The ERR record of the first usable compass's health.
    static constexpr uint8_t ERR_SUBSYSTEM_COMPASS = 3;
    static constexpr uint8_t ERR_CODE_UNHEALTHY = 4;
    static constexpr uint8_t ERR_CODE_RESOLVED = 0;
    // COMPASS_DISBLMSK bits of the board's drivers.
    static constexpr uint32_t DRIVER_HMC5843_BIT = 1U << 0;
    static constexpr uint32_t DRIVER_BMM150_BIT = 1U << 3;
    static constexpr uint32_t DRIVER_LIS3MDL_BIT = 1U << 5;
    static constexpr uint32_t DRIVER_AK09916_BIT = 1U << 6;
    static constexpr uint32_t DRIVER_IST8310_BIT = 1U << 7;
    static constexpr uint32_t DRIVER_ICM20948_BIT = 1U << 8;
    static constexpr uint32_t DRIVER_MMC3416_BIT = 1U << 9;
    static constexpr uint32_t DRIVER_DRONECAN_BIT = 1U << 11;
    static constexpr uint32_t DRIVER_QMC5883L_BIT = 1U << 12;
    static constexpr uint32_t DRIVER_IST8308_BIT = 1U << 15;
    static constexpr uint32_t DRIVER_RM3100_BIT = 1U << 16;
    // The run-time DroneCAN probe's interval while disarmed (ms).
    static constexpr uint32_t RUNTIME_PROBE_INTERVAL_MS = 1000;
    // The board's own chips: I2C bus 0, their probe addresses.
    static constexpr uint8_t BOARD_I2C_BUS = 0;
    static constexpr uint8_t BMM150_ADDRESS = 0x10;
    static constexpr uint8_t LIS3MDL_ADDRESS = 0x1C;
    static constexpr uint8_t LIS3MDL_ADDRESS_ALT = 0x1E;
    // An external BMM150 answers at 0x10 to 0x13.
    static constexpr uint8_t BMM150_ADDRESS_LAST = 0x13;
    // An external QMC5883L.
    static constexpr uint8_t QMC5883L_ADDRESS = 0x0D;
    // An AK09916, alone or in an ICM-20948 answering at 0x69 or 0x68.
    static constexpr uint8_t AK09916_ADDRESS = 0x0C;
    static constexpr uint8_t ICM20948_ADDRESS = 0x69;
    static constexpr uint8_t ICM20948_ADDRESS_ALT = 0x68;
    // An HMC5843/5883L.
    static constexpr uint8_t HMC5843_ADDRESS = 0x1E;
    // An IST8310 answers at 0x0C to 0x0F, an IST8308 at 0x0C.
    static constexpr uint8_t IST8310_ADDRESS = 0x0C;
    static constexpr uint8_t IST8310_ADDRESS_LAST = 0x0F;
    static constexpr uint8_t IST8308_ADDRESS = 0x0C;
    // An MMC3416.
    static constexpr uint8_t MMC3416_ADDRESS = 0x30;
    // An RM3100 answers at 0x20 to 0x23.
    static constexpr uint8_t RM3100_ADDRESS = 0x20;
    static constexpr uint8_t RM3100_ADDRESS_LAST = 0x23;

    // Clears every state and, for the first instance only, becomes the
    // singleton and applies the parameter defaults.
    Compass();
    ~Compass();
    Compass(const Compass &) = delete;
    Compass &operator=(const Compass &) = delete;

    static Compass *get_singleton() { return _singleton; }
    // The parameter group "COMPASS_" (storage key 243).
    static const HK_Param::GroupInfo var_info[];

    // The neighbours' seam (borrowed; null restores the neutral defaults).
    void set_neighbours(HK_CompassNeighbours *n);
    // The LOG_BITMASK bit of MAG (default -1: never). Before init().
    void set_log_bit(int32_t bit) { _log_bit = bit; }

    // Start-up, once, after the parameters load and the logger starts:
    // closes gaps in the priority list, moves calibrations to follow their
    // devices, probes the drivers, reads once after 100 ms and forgets the
    // device ids of states nothing registered (RAM). Nothing with
    // COMPASS_ENABLE 0. Blocks for the probes (tens of ms).
    void init();
    // The 10 Hz task: drains the drivers, judges health, writes MAG and the
    // ERR record of a health change. Returns whether the first usable
    // compass is healthy (false when not available).
    bool read();

    // COMPASS_ENABLE non-zero and init() has finished.
    bool available() const { return _enabled.get() != 0 && _init_done; }
    // Readers by priority position i; an empty position reads zeros.
    bool healthy(uint8_t i) const;
    bool healthy() const { return healthy(_first_usable); }
    bool use_for_yaw(uint8_t i) const;
    bool use_for_yaw() const;
    uint8_t get_num_enabled() const;
    float get_declination() const { return _declination.get(); }
    // Declination in radians; save stores it.
    void set_declination(float radians, bool save_to_storage = true);
    uint8_t get_count() const { return _compass_count; }
    uint8_t get_first_usable() const { return _first_usable; }
    const Vector3<float> &get_field(uint8_t i) const;
    const Vector3<float> &get_field() const { return get_field(_first_usable); }
    const Vector3<float> &get_offsets(uint8_t i) const;
    const Vector3<float> &get_offsets() const { return get_offsets(_first_usable); }
    const Vector3<float> &get_motor_offsets(uint8_t i) const;
    uint32_t last_update_usec(uint8_t i) const;
    uint32_t last_update_usec() const { return last_update_usec(_first_usable); }
    uint32_t last_update_ms(uint8_t i) const;
    // The state's device id as found this boot (0 for none).
    uint32_t get_dev_id(uint8_t i) const;
    bool is_external(uint8_t i) const;
    bool learn_offsets_enabled() const { return _learn.get() == 3; }
    bool auto_declination_enabled() const { return _auto_declination.get() != 0; }
    // The estimator's board orientation (at start-up, and at most once a
    // second while disarmed).
    void set_board_orientation(Rotation r) { _board_orientation = r; }
    Rotation get_board_orientation() const { return _board_orientation; }

    // Tilt-compensated heading (rad, -pi..pi) of position i's field with
    // the body-to-earth matrix dcm, declination added.
    float calculate_heading(const Matrix3<float> &dcm, uint8_t i) const;
    float calculate_heading(const Matrix3<float> &dcm) const
    {
        return calculate_heading(dcm, _first_usable);
    }
    // Whether every compass used for yaw agrees with the first usable one
    // (3-D angle <= 90°, horizontal angle <= 60°, horizontal difference
    // <= 200 mG, non-zero horizontal field).
    bool consistent() const;
    // Whether position i's calibration belongs to the device found there
    // (non-zero offsets, stored DEV_ID equal to the detected id).
    bool configured(uint8_t i);
    // Pre-arm check: false with the first problem's text in msg.
    bool configured(char *msg, uint8_t len);
    bool have_scale_factor(uint8_t i) const;

    // Saving calibrations by position; nothing for an empty position.
    void set_and_save_offsets(uint8_t i, const Vector3<float> &offsets);
    void save_offsets(uint8_t i);
    void save_offsets();
    void set_and_save_diagonals(uint8_t i, const Vector3<float> &diagonals);
    void set_and_save_offdiagonals(uint8_t i, const Vector3<float> &offdiagonals);
    void set_and_save_orientation(uint8_t i, Rotation orientation);
    void set_and_save_scale_factor(uint8_t i, float scale_factor);
    // Saves every non-zero DEV_ID.
    void force_save_calibration();
    // The 0.1 Hz task: saves the offsets when available, COMPASS_LEARN is
    // non-zero and the vehicle is disarmed.
    void periodic_save();
    // ---------------------------------------------------------- calibration
    // Positions are priority positions; a mask has bit i for position i.
    // Main thread unless said otherwise.

    // Starts positions 0, 1 and 2 (each one that can); true if any started.
    // retry restarts a failed one, autosave saves a success from
    // cal_update(), delay_s holds the first attempt back, autoreboot
    // restarts the board 1 s after the last one finished.
    bool start_calibration_all(bool retry = false, bool autosave = false, float delay_s = 0.0f,
                               bool autoreboot = false);
    // Starts every position of mask in order; at the first refusal cancels
    // the whole mask and returns false.
    bool _start_calibration_mask(uint8_t mask, bool retry, bool autosave, float delay_s,
                                 bool autoreboot);
    // Starts position i; false (with a text) when its compass is unhealthy
    // or not used for yaw, the priorities changed since boot, no calibrator
    // can be made, a GPS fix is required and missing, or the "compasscal"
    // thread cannot start. Sets COMPASS_LEARN 0.
    bool _start_calibration(uint8_t i, bool retry = false, float delay_s = 0.0f);
    void _cancel_calibration(uint8_t i);
    void _cancel_calibration_mask(uint8_t mask);
    void cancel_calibration_all() { _cancel_calibration_mask(0xFF); }
    // Saves position i's successful result (orientation too when the check
    // found one for an external compass and AUTO_ROT > 1). True when saved,
    // already saved or never started; false without a calibrator or
    // before success.
    bool _accept_calibration(uint8_t i);
    bool _accept_calibration_mask(uint8_t mask);
    // Some calibrator is waiting or running.
    bool is_calibrating() const;
    // Bit i for each position whose calibrator has a status other than 0.
    uint8_t _get_cal_mask() const;
    // The 100 Hz task (200 µs): failure events, auto-save, the running
    // flag, auto-reboot. Nothing while armed.
    void cal_update();
    // MAVLink commands 42424 (start), 42425 (accept), 42426 (cancel);
    // param1 is the mask (0: all, 0..255). MAV_RESULT_ACCEPTED or _FAILED.
    uint8_t handle_mag_cal_command(const __mavlink_command_int_t &packet);
    // One MAG_CAL_PROGRESS / MAG_CAL_REPORT per call, positions in turn per
    // link channel; false when the link lacked space (counted on it).
    bool send_mag_cal_progress(HK_CompassCalLink &link);
    bool send_mag_cal_report(HK_CompassCalLink &link);
    // The "compasscal" thread's body (never returns) and one pass of it.
    void _update_calibration_trampoline();
    void update_calibrators();
    // Set once the calibration thread started: arming must wait for a
    // reboot.
    bool compass_cal_requires_reboot() const { return _cal_requires_reboot; }
    // The calibrator of position i (null before its first start).
    CompassCalibrator *calibrator(uint8_t i) const
    {
        return i < COMPASS_MAX_INSTANCES ? _calibrator[i] : nullptr;
    }
    // Bus threads: the calibrator of the position state instance holds.
    CompassCalibrator *calibrator_for_state(uint8_t instance) const;
    // Per MAVLink channel.
    static constexpr uint8_t MAX_CAL_LINKS = 5;
    static constexpr uint32_t CAL_THREAD_STACK_BYTES = 2048;
    static constexpr uint16_t MAV_CMD_DO_START_MAG_CAL = 42424;
    static constexpr uint16_t MAV_CMD_DO_ACCEPT_MAG_CAL = 42425;
    static constexpr uint16_t MAV_CMD_DO_CANCEL_MAG_CAL = 42426;
    // COMPASS_OPTIONS bit 0: a calibration needs a GPS fix.
    static constexpr int16_t OPTION_CAL_REQUIRE_GPS = 1;
    // COMPASS_OPTIONS bit 1: a new DroneCAN module takes the place of a
    // missing prioritised DroneCAN compass.
    static constexpr int16_t OPTION_ALLOW_DRONECAN_AUTO_REPLACEMENT = 2;

    // Command results (MAV_RESULT values).
    static constexpr uint8_t MAV_RESULT_ACCEPTED = 0;
    static constexpr uint8_t MAV_RESULT_FAILED = 4;
    // Fixed-yaw calibration: with the vehicle at yaw_deg (the estimator's
    // roll and pitch), sets each compass of mask (0: all) whose USE is set
    // (and, unless force_use, that is used for yaw) to offsets = the
    // magnetic model's field in the body frame - its uncorrected field,
    // diagonals 1 and off-diagonals 0, saved. lat_deg and lon_deg 0 take
    // the estimator's position. Failed (with a text) without a position,
    // a model value, or for an unhealthy compass; positions handled before
    // a failure keep their new values.
    uint8_t mag_cal_fixed_yaw(float yaw_deg, uint8_t compass_mask, float lat_deg, float lon_deg,
                              bool force_use);
    // Position i's field with the soft-iron matrix and the offsets undone
    // (scale and motor compensation stay); false when the matrix cannot be
    // inverted.
    bool get_uncorrected_field(uint8_t i, Vector3<float> &field) const;
    // Forgets (saved) the priority ids of prioritised compasses missing
    // this boot, with "Mag: Compass #%d with DEVID %lu removed", and saves
    // the zero device id of states nothing registered.
    void _reset_compass_id();

    // For drivers. Binds dev_id to a state (instance) and true; false for
    // an extra compass (instance 3..7) or one refused, which must not
    // publish.
    bool register_compass(int32_t dev_id, uint8_t &instance);
    // Keeps a probed driver (false for null or when three are kept).
    bool _add_backend(HK_Compass_Backend *backend);
    // Whether a registered state's device id names this I2C bus and
    // address (device type ignored).
    bool _have_i2c_driver(uint8_t bus, uint8_t address) const;
    uint8_t num_drivers() const { return _backend_count; }
    HK_Compass_Backend *driver(uint8_t n) const
    {
        return n < _backend_count ? _backends[n] : nullptr;
    }
    uint8_t get_filter_range() const { return uint8_t(_filter_range.get()); }
    // Forgets an extra device id (RAM); false when it was not recorded.
    bool remove_unreg_dev_id(uint32_t dev_id);
    // The extra device ids recorded this boot (RAM).
    uint8_t unreg_count() const { return _unreg_compass_count; }
    uint32_t unreg_dev_id(uint8_t j) const
    {
        return j < COMPASS_MAX_UNREG_DEV ? uint32_t(_extra_dev_id[j].get()) : 0;
    }

    // Motor compensation types (COMPASS_MOTCT).
    enum MotorCompType : uint8_t {
        COMPASS_MOT_COMP_DISABLED = 0,
        COMPASS_MOT_COMP_THROTTLE = 1,
        COMPASS_MOT_COMP_CURRENT = 2,
    };

    // Parameters, public for the vehicle's checks and tests.
    HK_Float _declination;                                     // DEC, rad
    HK_Int8 _learn;                                            // LEARN
    HK_Int8 _auto_declination;                                 // AUTODEC
    HK_Int8 _motor_comp_type;                                  // MOTCT
    Compass_PerMotor _per_motor;                               // PMOT
    HK_Float _calibration_threshold;                           // CAL_FIT
    HK_Int16 _offset_max;                                      // OFFS_MAX, mG
    HK_Int32 _driver_type_mask;                                // DISBLMSK
    HK_Int8 _filter_range;                                     // FLTR_RNG, percent
    HK_Int8 _rotate_auto;                                      // AUTO_ROT
    HK_Int8 _enabled;                                          // ENABLE
    HK_Int16 _options;                                         // OPTIONS
    HK_Int8 _use_for_yaw[COMPASS_MAX_INSTANCES];               // USE, USE2, USE3 (by position)
    HK_Int32 _priority_did_stored_list[COMPASS_MAX_INSTANCES]; // PRIO1_ID..PRIO3_ID
    HK_Int32 _extra_dev_id[COMPASS_MAX_UNREG_DEV];             // DEV_ID4..DEV_ID8

    struct mag_state {
        HK_Int8 external; // EXTERNAL: 0 internal, 1 external, 2 forced external
        bool healthy;
        bool registered;
        uint8_t priority;
        HK_Int8 orientation;
        HK_Vector3f offset; // mG
        HK_Vector3f diagonals;
        HK_Vector3f offdiagonals; // xy, xz, yz
        HK_Float scale_factor;
        HK_Int32 dev_id;
        int32_t detected_dev_id;
        int32_t expected_dev_id;
        HK_Vector3f motor_compensation; // mG per unit throttle or per ampere
        Vector3<float> motor_offset;    // mG
        Vector3<float> field;           // mG, body frame
        uint32_t last_update_ms;
        uint32_t last_update_usec;
        Rotation rotation; // the chip's mounting rotation
        Vector3<float> accum;
        uint32_t accum_count;

        // Copies the persistent contents of state from (set and saved
        // where changed).
        void copy_from(const mag_state &from);
    };
    // States 0..2 and the placeholder 3 ("no compass").
    mag_state _state[COMPASS_MAX_INSTANCES + 1];

private:
    class NoNeighbours : public HK_CompassNeighbours {};
    static HK_CompassNeighbours &no_neighbours();

    StateIndex _get_state_id(Priority priority) const;
    const mag_state &state_at(uint8_t i) const
    {
        return _state[_get_state_id(Priority(i)).get_int()];
    }
    Priority _update_priority_list(int32_t dev_id);
    bool register_extra(int32_t dev_id, uint8_t &instance);
    void _reorder_compass_params();
    void close_priority_gaps();
    // The group's old index of the primary compass choice (int8), read once.
    static constexpr uint8_t OLD_PRIMARY_INDEX = 12;
    void convert_old_primary();
    // Orientation 100 (the former custom orientation, its roll, pitch and
    // yaw in degrees at indexes 49-51) becomes the second user rotation.
    static constexpr uint8_t OLD_CUSTOM_ORIENTATION = 100;
    static constexpr uint8_t OLD_CUSTOM_ROLL_INDEX = 49;
    void convert_custom_orientation();
    void _detect_backends();
    void probe_dronecan_compasses();
    // A DroneCAN device id that is neither an extra id saved at boot nor
    // the calibration of any state.
    bool is_replacement_mag(uint32_t dev_id) const;
    void replace_missing_dronecan_compasses();
    void _detect_runtime();
    void _probe_external_i2c_compasses();
    void probe_i2c_spi_compasses();
    void probe_lis3mdl(uint32_t bus_mask, bool external, Rotation rotation);
    void probe_rm3100(uint32_t bus_mask, bool external);
    // The device at bus and address for a probe, or none when the probe is
    // disabled or a registered state already holds that address.
    HK_HAL::OwnPtr<HK_HAL::Device> probe_device(uint32_t mask_bit, uint8_t bus,
                                                uint8_t address) const;
    void try_set_initial_location();
    void write_log();
    bool probe_skipped(uint32_t mask_bit, uint8_t bus, uint8_t address) const;

    static Compass *_singleton;
    HK_CompassNeighbours *_neighbours;
    HK_Compass_Backend *_backends[COMPASS_MAX_BACKEND] = {};
    uint8_t _backend_count = 0;
    uint8_t _compass_count = 0;
    uint8_t _unreg_compass_count = 0;
    uint8_t _first_usable = 0;
    Rotation _board_orientation = ROTATION_NONE;
    int32_t _log_bit = -1;
    float _thr = 0.0f; // throttle of motor compensation type 1 (nothing sets it)
    int32_t _priority_did_list[COMPASS_MAX_INSTANCES] = {};
    int32_t _previously_unreg_mag[COMPASS_MAX_UNREG_DEV] = {};
    bool _initial_location_set = false;
    bool _init_done = false;
    bool _first_boot = false;
    bool _too_many_reported = false;
    CompassLearn *_learn_obj = nullptr;
    bool _learn_allocated = false;
    uint32_t _last_runtime_probe_ms = 0;

    // Calibration (created on first start, kept until power-off).
    CompassCalibrator *_calibrator[COMPASS_MAX_INSTANCES] = {};
    uint8_t _next_cal_progress_idx[MAX_CAL_LINKS] = {};
    uint8_t _next_cal_report_idx[MAX_CAL_LINKS] = {};
    bool _cal_saved[COMPASS_MAX_INSTANCES] = {};
    bool _cal_autosave = false;
    bool _cal_autoreboot = false;
    bool _cal_requires_reboot = false;
    bool _cal_has_run = false;
    bool _cal_thread_started = false;
};

namespace HK {
// The front end (there must be one).
Compass &compass();
} // namespace HK
