#pragma once
// HK_WindVane (HK_WindVane::get_singleton()): the front end of a sailing
// vehicle's wind sensors. It owns one direction sensor (WNDVN_TYPE) and
// one speed sensor (WNDVN_SPEED_TYPE), reads them at 20 Hz, turns the
// apparent wind (relative to the moving vehicle) into the true wind
// (relative to the ground) with the estimator's yaw and velocity, or the
// reverse below WNDVN_SPEED_MIN, low-pass filters directions (sine and
// cosine apart, so a direction near ±180° never swings through 0) and
// speeds at a fixed step of 0.05 s, tracks the tack, runs the sensors'
// calibrations and writes WIND records.
//
// Directions are where the wind comes from, rad, -pi..pi: apparent from
// the bow, true from north. Speeds in m/s.
//
// Context: main thread.

#include "core/filter/LowPassFilter.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "sensors/windvane/HK_WindVaneNeighbours.hpp"

#include <cstdint>

class HK_SerialManager;
class HK_WindVane_Backend;

class HK_WindVane {
public:
    enum WindVaneType : int8_t {
        WINDVANE_NONE = 0,
        WINDVANE_HOME_HEADING = 1,
        WINDVANE_HOME_HEADING_RC = 2,
        WINDVANE_ANALOG_PIN = 3,
        WINDVANE_NMEA = 4,
    };
    enum WindSpeedType : int8_t {
        WINDSPEED_NONE = 0,
        WINDSPEED_AIRSPEED = 1,
        WINDSPEED_MODERN_DEVICE = 2,
        WINDSPEED_RPM = 3,
        WINDSPEED_NMEA = 4,
    };
    enum CalibrationRequest : int8_t {
        CAL_NONE = 0,
        CAL_DIRECTION = 1,
        CAL_SPEED = 2,
    };
    static constexpr float UPDATE_DT_S = 0.05f;

    // Builds the single instance (filters at their initial 2 Hz, defaults).
    HK_WindVane();
    ~HK_WindVane();
    HK_WindVane(const HK_WindVane &) = delete;
    HK_WindVane &operator=(const HK_WindVane &) = delete;

    static HK_WindVane *get_singleton() { return _singleton; }
    static const HK_Param::GroupInfo var_info[];

    // The vehicle's seams (borrowed; null restores the neutral defaults).
    void set_neighbours(HK_WindVaneNeighbours *n);
    const HK_WindVaneNeighbours &neighbours() const { return *_neighbours; }

    bool enabled() const { return _direction_type.get() != WINDVANE_NONE; }
    bool wind_speed_enabled() const { return _speed_sensor_type.get() != WINDSPEED_NONE; }

    // Start-up: creates the sensors (once; nothing with WNDVN_TYPE 0).
    void init(const HK_SerialManager &serial_manager);
    // At arming: the home heading becomes the estimator's yaw.
    void record_home_heading() { _home_heading_rad = _neighbours->yaw_rad(); }
    // Ground-station requests: WNDVN_CAL 1 or 2 in memory when enabled and
    // none is pending; false otherwise.
    bool start_direction_calibration();
    bool start_speed_calibration();
    // The 20 Hz task (see the class comment).
    void update();

    // Filtered results.
    float get_apparent_wind_direction_rad() const { return _direction_apparent_rad; }
    float get_true_wind_direction_rad() const { return _direction_true_rad; }
    float get_apparent_wind_speed() const { return _speed_apparent_m_s; }
    float get_true_wind_speed() const { return _speed_true_m_s; }
    float get_apparent_wind_direction_raw_rad() const { return _direction_apparent_raw_rad; }
    float get_apparent_wind_speed_raw() const { return _speed_apparent_raw_m_s; }
    float get_tack_direction_rad() const { return _direction_tack_rad; }
    bool get_current_tack() const { return _current_tack; }
    float get_home_heading_rad() const { return _home_heading_rad; }

    // For the sensors.
    void set_raw_direction_rad(float d) { _direction_apparent_raw_rad = d; }
    void set_raw_speed_m_s(float s) { _speed_apparent_raw_m_s = s; }
    // Tests: installs sensors (owned from now on; the same object may be
    // both).
    void set_backends(HK_WindVane_Backend *direction, HK_WindVane_Backend *speed);

    // Parameters (group WNDVN_), public for the sensors and tests.
    HK_Int8 _direction_type;               // TYPE
    HK_Int8 _dir_analog_pin;               // DIR_PIN
    HK_Float _dir_analog_volt_min;         // DIR_V_MIN, V
    HK_Float _dir_analog_volt_max;         // DIR_V_MAX, V
    HK_Float _dir_analog_bearing_offset;   // DIR_OFS, deg
    HK_Float _dir_filt_hz;                 // DIR_FILT, Hz
    HK_Int8 _calibration;                  // CAL: 1 direction, 2 speed
    HK_Float _dir_analog_deadzone;         // DIR_DZ, deg
    HK_Float _dir_speed_cutoff;            // SPEED_MIN, m/s
    HK_Int8 _speed_sensor_type;            // SPEED_TYPE
    HK_Int8 _speed_sensor_speed_pin;       // SPEED_PIN
    HK_Float _speed_sensor_temp_pin;       // TEMP_PIN
    HK_Float _speed_sensor_voltage_offset; // SPEED_OFS, V
    HK_Float _speed_filt_hz;               // SPEED_FILT, Hz
    HK_Float _true_filt_hz;                // TRUE_FILT, Hz

private:
    class NoNeighbours : public HK_WindVaneNeighbours {};
    static HK_WindVaneNeighbours &no_neighbours();

    void run_calibration(bool &skip_speed);
    void update_true_wind_from_apparent();
    void update_apparent_wind_from_true();
    void filter_results();
    void write_log() const;

    static HK_WindVane *_singleton;
    HK_WindVaneNeighbours *_neighbours;
    HK_WindVane_Backend *_direction_driver = nullptr;
    HK_WindVane_Backend *_speed_driver = nullptr;

    float _direction_apparent_raw_rad = 0.0f;
    float _direction_apparent_rad = 0.0f;
    float _direction_true_raw_rad = 0.0f;
    float _direction_true_rad = 0.0f;
    float _direction_tack_rad = 0.0f;
    bool _current_tack = false;
    float _speed_apparent_raw_m_s = 0.0f;
    float _speed_apparent_m_s = 0.0f;
    float _speed_true_raw_m_s = 0.0f;
    float _speed_true_m_s = 0.0f;
    float _home_heading_rad = 0.0f;

    LowPassFilter<float> _dir_sin_filt{2.0f};
    LowPassFilter<float> _dir_cos_filt{2.0f};
    LowPassFilter<float> _tack_sin_filt{0.1f};
    LowPassFilter<float> _tack_cos_filt{0.1f};
    LowPassFilter<float> _speed_apparent_filt{2.0f};
    LowPassFilter<float> _speed_true_filt{2.0f};
    LowPassFilter<float> _true_dir_sin_filt{2.0f};
    LowPassFilter<float> _true_dir_cos_filt{2.0f};
};
