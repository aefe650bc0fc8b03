#pragma once
// RangeFinder (HK::rangefinder()): the front end of up to ten distance
// sensors — sonar, lidar, radar and depth sounders on serial ports, analog
// pins and MAVLink. Each instance has its settings (RNGFND1_ .. RNGFNDA_),
// a state record and, when its TYPE names a driver that was found at
// start-up, one backend. The vehicle's 50 Hz task update() refreshes every
// backend and writes the RFND record; the vehicle, the estimator and the
// ground-station link ask by orientation (find_instance, distance_orient
// ...), and the arming check calls prearm_healthy().
//
// Each state record is written by its own backend on the main thread;
// drivers that receive on other threads hand their readings over under
// the backend's semaphore and apply them in update().
//
// Context: main thread (init, update, queries, pre-arm, logging).

#include "core/math/Rotation.hpp"
#include "core/param/HK_Param.hpp"
#include "hal/HK_HAL_Namespace.hpp"
#include "platform/mavlink/HK_MAVLink.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Params.hpp"

#include <cstddef>
#include <cstdint>

class HK_RangeFinder_Backend;
class HK_RangeFinder_CANHub;

class RangeFinder {
    friend class HK_RangeFinder_Backend;
    friend class HK_RangeFinder_DroneCAN;

public:
    static constexpr uint8_t MAX_INSTANCES = 10;
    // Consecutive good readings counted, at most.
    static constexpr uint8_t VALID_COUNT_MAX = 10;

    // TYPE values with a driver in this firmware.
    enum class Type : int8_t {
        NONE = 0,
        ANALOG = 1,
        MAXSONAR_I2CXL = 2,
        PLI2C = 3, // LidarLite, variant from its version registers
        PWM = 5,
        LIGHTWARE_I2C = 7,
        LIGHTWARE_SERIAL = 8,
        MAVLINK = 10,
        USD1_SERIAL = 11,
        LEDDARONE = 12,
        MAXSONAR_SERIAL_LV = 13,
        TERARANGER_I2C = 14,
        PLI2CV3 = 15, // LidarLite, second hardware generation
        VL53L0X = 16, // or VL53L1X, long distance mode
        NMEA = 17,
        WASP = 18,
        BENEWAKE_TF02 = 19,
        BENEWAKE_TFMINI = 20,
        PLI2CV3HP = 21, // LidarLite v3HP
        PWM_ALT = 22,
        BLPING = 23,
        LANBAO = 26,
        BENEWAKE_TF03 = 27,
        DRONECAN = 24,
        BENEWAKE_TFMINIPLUS = 25,
        VL53L1X_SHORT = 28, // or VL53L0X; VL53L1X in short distance mode
        LEDDARVU8_SERIAL = 29,
        HC_SR04 = 30,
        GYUS42V2 = 31,
        USD1_CAN = 33,
        BENEWAKE_CAN = 34,
        TERARANGER_SERIAL = 35,
        TOFSENSEP_CAN = 38,
        NRA24_CAN = 39,
    };

    enum class Status : uint8_t {
        NotConnected = 0,
        NoData = 1,
        OutOfRangeLow = 2,
        OutOfRangeHigh = 3,
        Good = 4,
    };

    // One instance's reading, owned by the front end, written by its backend.
    struct RangeFinder_State {
        float distance_m;          // metres
        int8_t signal_quality_pct; // 0..100, -1 = not available
        uint16_t voltage_mv;       // sensor output voltage, 0 when none
        Status status;
        uint8_t range_valid_count;           // consecutive good readings, at most 10
        uint32_t last_reading_ms;            // time of the last accepted reading
        const HK_Param::GroupInfo *var_info; // the backend's own settings, or null
    };

    // Registers the singleton and applies the parameter defaults. A second
    // instance stops the system.
    RangeFinder();
    ~RangeFinder();
    RangeFinder(const RangeFinder &) = delete;
    RangeFinder &operator=(const RangeFinder &) = delete;

    static RangeFinder *get_singleton() { return _singleton; }

    static const HK_Param::GroupInfo var_info[];

    // The LOG_BITMASK bit of RFND; -1 (the default) never logs.
    void set_log_rfnd_bit(int32_t bit) { _log_rfnd_bit = bit; }

    // The CAN rangefinders' way to the bus (borrowed, kept for the run);
    // set before init(). Without one the CAN TYPEs get no backend.
    void set_can_hub(HK_RangeFinder_CANHub *hub) { _can_hub = hub; }

    // Makes orientation_default the default of every ORIENT (stored values
    // win) and creates one backend per configured instance. Serial types
    // take the protocol-9 ports in instance order. Once: nothing when a
    // backend already exists.
    void init(Rotation orientation_default);

    // 50 Hz: updates each backend whose TYPE is non-zero (an instance whose
    // TYPE was cleared reads not connected), then writes RFND.
    void update();

    // A DISTANCE_SENSOR message (132), handed to every active backend.
    void handle_msg(const mavlink_message_t &msg);

    uint8_t num_sensors() const { return _num_instances; }
    // The backend of instance i when it exists and its TYPE is non-zero.
    HK_RangeFinder_Backend *get_backend(uint8_t i) const;
    // The first instance facing orientation with status good, else the
    // first facing it; null when none.
    HK_RangeFinder_Backend *find_instance(Rotation orientation) const;
    bool has_orientation(Rotation orientation) const
    {
        return find_instance(orientation) != nullptr;
    }

    // Queries by orientation; 0 (or false, not connected) when no instance faces it.
    float distance_orient(Rotation orientation) const;
    // Whole centimetres, truncated and limited to 0..65535.
    uint16_t distance_cm_orient(Rotation orientation) const;
    int16_t max_distance_cm_orient(Rotation orientation) const;
    int16_t min_distance_cm_orient(Rotation orientation) const;
    int16_t ground_clearance_cm_orient(Rotation orientation) const;
    Status status_orient(Rotation orientation) const;
    bool has_data_orient(Rotation orientation) const;
    uint8_t range_valid_count_orient(Rotation orientation) const;
    int8_t signal_quality_pct_orient(Rotation orientation) const;
    uint32_t last_reading_ms(Rotation orientation) const;
    uint16_t voltage_mv_orient(Rotation orientation) const;
    const Vector3<float> &get_pos_offset_orient(Rotation orientation) const;
    bool get_temp(Rotation orientation, float &temp_c) const;

    // Pre-arm check: false with the first instance's failure text in
    // failure_msg (at most len bytes, always terminated).
    bool prearm_healthy(char *failure_msg, uint8_t len) const;

    // The estimated terrain height, m (read by the pulse driver's power save).
    float estimated_terrain_height() const { return _estimated_terrain_height_m; }

    // One RFND record per instance with a backend, when the bit is enabled.
    void Log_RFND() const;

    // Read access for backends and tests.
    const RangeFinder_State &state(uint8_t i) const { return _state[i % MAX_INSTANCES]; }
    HK_RangeFinder_Params &params(uint8_t i) { return _params[i % MAX_INSTANCES]; }

    // Whole centimetres of a distance in metres: truncated, non-finite or
    // negative values give 0, values beyond 655.35 m give 65535.
    static uint16_t distance_m_to_cm(float distance_m);

    // Parameter-table targets: the settings and the backends' tables.
    HK_RangeFinder_Params _params[MAX_INSTANCES];
    HK_RangeFinder_Backend *drivers[MAX_INSTANCES] = {};
    static const HK_Param::GroupInfo *backend_var_info[MAX_INSTANCES];

private:
    void detect_instance(uint8_t instance, uint8_t &serial_instance);
    // The detection semaphore: held while a backend is made (init, and the
    // DroneCAN thread's first measurement). No locking without one.
    void lock_detection();
    void unlock_detection();
    // The pin texts of the pre-arm check for instance i; false with the text.
    bool prearm_pin_ok(uint8_t i, char *failure_msg, uint8_t len) const;
    bool _add_backend(HK_RangeFinder_Backend *backend, uint8_t instance,
                      uint8_t serial_instance = 0);
    // The serial driver of type on instance's records; null when type is
    // not a serial one (or memory ran out).
    HK_RangeFinder_Backend *make_serial_backend(Type type, uint8_t instance);
    // The I2C driver of type on the first bus (ascending) where it
    // initialises, at ADDR or the driver's default address; null when none.
    HK_RangeFinder_Backend *detect_i2c(Type type, uint8_t instance);
    // The bus address of an I2C TYPE with ADDR addr_param; 0 when none.
    static uint8_t i2c_address(Type type, int8_t addr_param);
    // The CAN driver of type attached to the hub; null without a hub or
    // when type is not a CAN one. A hub that cannot take it stops the
    // system (start-up memory ran out).
    HK_RangeFinder_Backend *make_can_backend(Type type, uint8_t instance);

    static RangeFinder *_singleton;

    RangeFinder_State _state[MAX_INSTANCES] = {};
    uint8_t _num_instances = 0;
    HK_HAL::Semaphore *_detect_sem = nullptr;
    HK_RangeFinder_CANHub *_can_hub = nullptr;
    float _estimated_terrain_height_m = 0.0f;
    int32_t _log_rfnd_bit = -1;
};

namespace HK {
// The front end, or null before the vehicle built it.
RangeFinder *rangefinder();
} // namespace HK
