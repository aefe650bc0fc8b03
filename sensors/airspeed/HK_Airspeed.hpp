#pragma once
// HK_Airspeed (HK::airspeed()): the front end of up to two sensors of the
// speed through the medium: pitot differential-pressure sensors in air
// and, on boats, a water-speed log that reports the speed itself.
//
// It owns the ARSPD parameters, creates one driver (HK_Airspeed_Backend)
// per configured sensor in init(), turns differential pressure into
// speed (speed^2 = RATIO x pressure, after the zero OFFSET and the tube
// order), zeroes the offset at start-up (calibrate), judges health and
// the primary sensor, watches each sensor against the GPS ground speed and
// the estimator's airspeed innovation (the health probability), and writes
// ARSP records. update() is the vehicle's 10 Hz task.
//
// Drivers sample on their bus threads and accumulate under their own
// semaphore; the front end only calls their reading operations.
//
// Context: main thread.

#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "sensors/airspeed/HK_AirspeedNeighbours.hpp"
#include "sensors/airspeed/HK_Airspeed_Params.hpp"

#include <cstdint>

class HK_Airspeed_Backend;

class HK_Airspeed {
    friend class HK_Airspeed_Backend;

public:
    static constexpr uint8_t MAX_SENSORS = 2;
    // ARSPD_OPTIONS bits.
    static constexpr int32_t OPTION_ON_FAILURE_DISABLE = 1 << 0; // below 0.1
    static constexpr int32_t OPTION_ON_RECOVERY_ENABLE = 1 << 1; // above 0.95
    static constexpr int32_t OPTION_DISABLE_VOLTAGE_CORRECTION = 1 << 2;
    static constexpr int32_t OPTION_USE_EKF_CONSISTENCY = 1 << 3;
    // Log event of a change of primary.
    static constexpr uint8_t LOG_EVENT_PRIMARY_CHANGED = 90;

    enum airspeed_type : int8_t {
        TYPE_NONE = 0,
        TYPE_I2C_MS4525 = 1,
        TYPE_ANALOG = 2,
        TYPE_I2C_MS5525 = 3,
        TYPE_I2C_MS5525_ADDRESS_1 = 4,
        TYPE_I2C_MS5525_ADDRESS_2 = 5,
        TYPE_I2C_SDP3X = 6,
        TYPE_UAVCAN = 8,
        TYPE_NMEA_WATER = 13,
        TYPE_I2C_ASP5033 = 15,
    };

    enum class CalibrationState : uint8_t {
        NOT_STARTED = 0,
        IN_PROGRESS = 1,
        SUCCESS = 2,
        FAILED = 3,
    };

    // Builds the single instance (a second stops the system with
    // "HK_Airspeed must be singleton"); sets the parameter defaults and
    // sensor 1's PIN (15) and BUS (1).
    HK_Airspeed();
    ~HK_Airspeed();
    HK_Airspeed(const HK_Airspeed &) = delete;
    HK_Airspeed &operator=(const HK_Airspeed &) = delete;

    static HK_Airspeed *get_singleton() { return _singleton; }
    // The parameter group "ARSPD".
    static const HK_Param::GroupInfo var_info[];

    // The vehicle's seams (borrowed; null restores the neutral defaults).
    void set_neighbours(HK_AirspeedNeighbours *n);
    HK_AirspeedNeighbours &neighbours() const { return *_neighbours; }
    // The LOG_BITMASK bits of the ARSP records (all ones: never logged).
    void set_log_bit(uint32_t mask) { _log_bit = mask; }

    // Start-up: carries values of the old flat layout over, sets
    // ARSPD_ENABLE when a sensor has a type and it was never set, and
    // creates the drivers when enabled and sensor 1 has a type.
    void init();
    // Starts the zero-offset calibration of every enabled sensor (see
    // DESIGN.md); at start-up a sensor with SKIP_CAL is left alone.
    void calibrate(bool in_startup);
    // The 10 Hz task: reads both sensors, chooses the primary, runs the
    // failure watch and logs.
    void update();

    // Sensor 1's state when in progress or failed, else sensor 2's when in
    // progress or failed, else SUCCESS.
    CalibrationState get_calibration_state() const;

    // ARSPD_ENABLE > 0, i < 2 and sensor i's TYPE is not 0.
    bool enabled(uint8_t i) const;
    bool enabled() const { return enabled(_primary); }
    // Whether the estimator and controllers may use sensor i (see
    // DESIGN.md: USE, aux disable, throttle for USE 2).
    bool use(uint8_t i) const;
    bool use() const { return use(_primary); }
    // The driver's last read worked, a driver exists and the sensor is
    // zeroed (OFFSET non-zero, no zero needed, or SKIP_CAL).
    bool healthy(uint8_t i) const;
    bool healthy() const { return healthy(_primary); }
    // No enabled sensor is unhealthy.
    bool all_healthy() const;

    // m/s of the filtered pressure; -1 when not enabled.
    float get_airspeed(uint8_t i) const;
    float get_airspeed() const { return get_airspeed(_primary); }
    // m/s of the unfiltered pressure; -1 when not enabled.
    float get_raw_airspeed(uint8_t i) const;
    // Pa after the tube-order rule; 0 when not enabled.
    float get_differential_pressure(uint8_t i) const;
    // Pa: raw pressure less OFFSET; 0 when not enabled.
    float get_corrected_pressure(uint8_t i) const;
    // The driver's temperature, °C; false when not enabled, without driver
    // or without temperature.
    bool get_temperature(uint8_t i, float &temperature_c) const;
    bool get_temperature(float &temperature_c) const
    {
        return get_temperature(_primary, temperature_c);
    }
    uint32_t last_update_ms(uint8_t i) const { return _state[i % MAX_SENSORS].last_update_ms; }

    uint8_t get_primary() const { return _primary; }
    uint8_t get_num_sensors() const { return _num_sensors; }
    float get_health_probability(uint8_t i) const { return _state[i % MAX_SENSORS].health_prob; }
    float get_test_ratio(uint8_t i) const { return _state[i % MAX_SENSORS].test_ratio; }

    // Auxiliary switch 106: high disables use, low enables, middle keeps.
    void set_force_disable_use(bool disable) { _force_disable_use = disable; }
    bool force_disable_use() const { return _force_disable_use; }

    // The per-sensor parameters, for drivers, the vehicle and tests.
    HK_Airspeed_Params &params(uint8_t i) { return _params[i % MAX_SENSORS]; }
    const HK_Airspeed_Params &params(uint8_t i) const { return _params[i % MAX_SENSORS]; }
    // Drivers say their sensor needs no zero offset.
    void set_use_zero_offset(uint8_t i) { _state[i % MAX_SENSORS].use_zero_offset = true; }
    int32_t options() const { return _options.get(); }
    HK_Airspeed_Backend *driver(uint8_t i) const { return _sensor[i % MAX_SENSORS]; }

    // Tests: installs a driver for sensor i (owned from now on), as
    // allocate() would after a successful init().
    void set_driver(uint8_t i, HK_Airspeed_Backend *driver);

    // Top-level parameters, public for the vehicle and tests.
    HK_Int8 _enable;        // ARSPD_ENABLE
    HK_Int8 _primary_index; // ARSPD_PRIMARY
    HK_Int32 _options;      // ARSPD_OPTIONS
    HK_Float _wind_max;     // ARSPD_WIND_MAX, m/s (0 no test)
    HK_Float _wind_warn;    // ARSPD_WIND_WARN, m/s (0 none)
    HK_Float _wind_gate;    // ARSPD_WIND_GATE, test-ratio gate (0 none)
    HK_Int8 _off_pcnt;      // ARSPD_OFF_PCNT, stored only

private:
    class NoNeighbours : public HK_AirspeedNeighbours {};
    static HK_AirspeedNeighbours &no_neighbours();

    struct State {
        float airspeed;
        float raw_airspeed;
        float last_pressure;      // Pa, after the tube order
        float filtered_pressure;  // Pa
        float corrected_pressure; // Pa
        uint32_t last_update_ms;
        bool healthy;
        bool use_zero_offset;
        struct {
            uint32_t start_ms;
            uint16_t count;
            uint16_t read_count;
            float sum;
            CalibrationState state;
        } cal;
        uint32_t last_check_ms;
        float health_prob;
        float test_ratio;
        int8_t param_use_backup;
        uint32_t last_warn_ms;
    };

    void convert_per_instance();
    void allocate();
    HK_Airspeed_Backend *create_driver(uint8_t i);
    void read(uint8_t i);
    void update_calibration(uint8_t i, float raw_pressure);
    void check_sensor_failures();
    void check_sensor_ahrs_wind_max_failures(uint8_t i);
    float warning_threshold() const;
    void write_log();

    static HK_Airspeed *_singleton;
    HK_AirspeedNeighbours *_neighbours;
    HK_Airspeed_Params _params[MAX_SENSORS];
    State _state[MAX_SENSORS] = {};
    HK_Airspeed_Backend *_sensor[MAX_SENSORS] = {nullptr, nullptr};
    uint8_t _num_sensors = 0;
    uint8_t _primary = 0;
    bool _force_disable_use = false;
    uint32_t _log_bit = UINT32_MAX;
};

namespace HK {
// The airspeed front end, or null before one is built.
HK_Airspeed *airspeed();
} // namespace HK
