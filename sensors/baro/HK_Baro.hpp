#pragma once
// HK_Baro (HK::baro()): the barometer front end. It turns the static
// pressure of up to three sensors into altitudes above the calibration
// point (in air) or depths (in water), a climb rate and the
// equivalent-to-true airspeed ratio, judges each sensor's health and
// chooses the primary one.
//
// Drivers (HK_Baro_Backend) sample in their bus threads and accumulate;
// update(), a 10 Hz main-loop task, collects their averages, computes the
// altitudes, feeds the climb-rate filter, picks the primary and writes the
// BARO and BARD records. init() finds the chips, calibrate() sets the
// ground pressures at start-up and update_calibration() re-zeroes them
// later (home set, ground-station command, field elevation change).
//
// Altitude (air): 153.8462 T (1 - (p / p0)^0.190259) - field elevation +
// altitude offset, T the ground temperature in K and p0 the sensor's
// ground pressure, stored as the equivalent sea-level pressure of the
// field elevation (BARO1..3_GND_PRESS).
//
// Context: main thread, except the driver calls that say otherwise.

#include "core/filter/DerivativeFilter.hpp"
#include "core/math/Vector3.hpp"
#include "core/param/HK_Param.hpp"
#include "core/param/HK_ParamT.hpp"
#include "hal/Semaphore.hpp"
#include "sensors/baro/HK_BaroNeighbours.hpp"

#include <cstddef>
#include <cstdint>

class HK_Baro_Backend;

class HK_Baro {
    friend class HK_Baro_Backend;

public:
    static constexpr uint8_t MAX_SENSORS = 3;
    static constexpr uint8_t MAX_DRIVERS = 3;
    // Health limits of a sensor (ms).
    static constexpr uint32_t HEALTH_UPDATE_TIMEOUT_MS = 500;
    static constexpr uint32_t HEALTH_CHANGE_TIMEOUT_MS = 2000;
    // The ERR record of the primary's health: subsystem and codes.
    static constexpr uint8_t ERR_SUBSYSTEM_BARO = 18;
    static constexpr uint8_t ERR_CODE_UNHEALTHY = 4;
    static constexpr uint8_t ERR_CODE_RESOLVED = 0;
    // The I2C address of an external MS5611.
    static constexpr uint8_t MS5611_I2C_ADDR = 0x77;

    enum baro_type_t : uint8_t {
        BARO_TYPE_AIR = 0,
        BARO_TYPE_WATER = 1,
    };

    // Wind coefficients of one sensor (group BAROn_WCF_): the static
    // pressure error per unit of dynamic pressure on each body axis.
    struct WindCoeff {
        HK_Int8 enable; // ENABLE: 0 off
        HK_Float xp;    // FWD: forward flow
        HK_Float xn;    // BCK: backward flow
        HK_Float yp;    // RGT: flow from the right
        HK_Float yn;    // LFT
        HK_Float zp;    // UP
        HK_Float zn;    // DN
        static const HK_Param::GroupInfo var_info[];
    };

    // Builds the single instance (a second stops the system with "Too
    // many barometer front ends"); sets the parameter defaults.
    HK_Baro();
    ~HK_Baro();
    HK_Baro(const HK_Baro &) = delete;
    HK_Baro &operator=(const HK_Baro &) = delete;

    static HK_Baro *get_singleton() { return _singleton; }
    // The parameter group "BARO".
    static const HK_Param::GroupInfo var_info[];

    // The estimator's and airspeed sensor's seams (borrowed; null restores
    // the neutral defaults).
    void set_neighbours(HK_BaroNeighbours *n);
    // The LOG_BITMASK bit of the BARO records (default -1: never).
    void set_log_baro_bit(int32_t bit) { _log_baro_bit = bit; }

    // Start-up: clears BARO_FIELD_ELV and the device ids, then finds the
    // chips (DroneCAN nodes, the BMP280, the LPS22H, an MS5611 on
    // BARO_EXT_BUS). Without any: config_error "Baro: unable to
    // initialise driver" (does not return).
    void init();
    // Start-up, after init(): waits for a healthy primary, averages five
    // samples 100 ms apart and (save) stores each sensor's ground
    // pressure. Blocks about 1.5 s. Fatal when no sample arrives within
    // 500 ms or no sensor calibrates.
    void calibrate(bool save = true);
    // Re-zeroes every healthy sensor at its current pressure (RAM; the
    // values are announced at most every 10 s).
    void update_calibration();
    // The 10 Hz task (see the class comment).
    void update();

    // Readers; i is a sensor instance (< MAX_SENSORS).
    float get_altitude(uint8_t i) const { return _sensors[i].altitude; }
    float get_altitude() const { return get_altitude(_primary); }
    float get_pressure(uint8_t i) const { return _sensors[i].pressure; }
    float get_pressure() const { return get_pressure(_primary); }
    float get_temperature(uint8_t i) const { return _sensors[i].temperature; }
    float get_temperature() const { return get_temperature(_primary); }
    uint32_t get_last_update(uint8_t i) const { return _sensors[i].last_update_ms; }
    uint32_t get_last_update() const { return get_last_update(_primary); }
    float get_ground_pressure(uint8_t i) const { return _sensors[i].ground_pressure.get(); }
    uint32_t get_bus_id(uint8_t i) const { return uint32_t(_sensors[i].bus_id.get()); }
    baro_type_t get_type(uint8_t i) const { return _sensors[i].type; }
    // Health flag, altitude ok and calibrated.
    bool healthy(uint8_t i) const;
    bool healthy() const { return healthy(_primary); }
    // At least one sensor, every sensor healthy().
    bool all_healthy() const;
    uint8_t get_primary() const { return _primary; }
    uint8_t num_instances() const { return _num_sensors; }
    // m/s, up positive.
    float get_climb_rate();
    float get_EAS2TAS();
    float get_air_density_ratio();
    // °C: BARO_GND_TEMP, or the guess made at calibration.
    float get_ground_temperature() const;
    // °C: set_external_temperature's within 10 s, else the airspeed
    // sensor's, else min(sensor temperature, 35).
    float get_external_temperature(uint8_t i) const;
    float get_external_temperature() const { return get_external_temperature(_primary); }
    void set_external_temperature(float temp_c);
    // Sea-level pressure (Pa) of pressure_pa measured at the active field
    // elevation.
    float get_sealevel_pressure(float pressure_pa) const;
    // Altitude (m) of pressure_pa above the point of base_pressure_pa.
    float get_altitude_difference(float base_pressure_pa, float pressure_pa) const;
    // Arming check: false with "not healthy" unless all_healthy().
    bool arming_checks(size_t buflen, char *buffer) const;
    // The active (slewed) altitude offset, m.
    float get_alt_offset_active() const { return _alt_offset_active; }
    // The active field elevation, m.
    float get_field_elevation_active() const { return _field_elevation_active; }
    uint8_t num_drivers() const { return _num_drivers; }

    // For drivers. The next sensor instance (a fourth stops the system
    // with "Too many barometers").
    uint8_t register_sensor();
    // Keeps a driver (false for null; a fourth stops the system with "Too
    // many barometer drivers").
    bool _add_backend(HK_Baro_Backend *backend);
    // Whether a registered sensor sits at address on I2C bus.
    bool _have_i2c_driver(uint8_t bus, uint8_t address) const;
    // Stores a sensor's device id (BAROn_DEVID, RAM).
    void set_bus_id(uint8_t i, uint32_t id) { _sensors[i].bus_id.set(int32_t(id)); }
    void set_type(uint8_t i, baro_type_t type) { _sensors[i].type = type; }
    // BARO_FLTR_RNG as an unsigned byte (percent; 0 off).
    uint8_t get_filter_range() const { return uint8_t(_filter_range.get()); }

    // Parameters, public for the vehicle's checks and tests.
    HK_Float _user_ground_temperature; // BARO_GND_TEMP, °C, 0 = estimate
    HK_Float _alt_offset;              // BARO_ALT_OFFSET, m
    HK_Int8 _primary_baro;             // BARO_PRIMARY
    HK_Int8 _ext_bus;                  // BARO_EXT_BUS, -1 none
    HK_Float _specific_gravity;        // BARO_SPEC_GRAV
    HK_Int8 _filter_range;             // BARO_FLTR_RNG, percent
    HK_Float _field_elevation;         // BARO_FIELD_ELV, m

    struct sensor {
        uint32_t last_update_ms;
        uint32_t last_change_ms;
        float pressure;           // Pa
        float temperature;        // °C
        float altitude;           // m
        HK_Float ground_pressure; // BAROn_GND_PRESS, Pa at sea level
        float p_correction;       // Pa
        baro_type_t type;
        bool healthy; // the driver's health flag
        bool alt_ok;
        bool calibrated;
        HK_Int32 bus_id; // BAROn_DEVID
        WindCoeff wind_coeff;
        Vector3f dynamic_pressure; // Pa, signed with the flow
    } _sensors[MAX_SENSORS];

private:
    class NoNeighbours : public HK_BaroNeighbours {};
    static HK_BaroNeighbours &no_neighbours();

    // Sets the system in a fatal configuration error (does not return).
    [[noreturn]] static void fatal(const char *text);
    void probe_drivers();
    bool drivers_full() const { return _num_drivers >= MAX_DRIVERS || _num_sensors >= MAX_SENSORS; }
    // Waits (10 ms sleeps when sleep) for a healthy primary; fatal after 500 ms.
    void wait_for_healthy_primary(bool sleep);
    float altitude_of(uint8_t i, float corrected_pa) const;
    float wind_pressure_correction(uint8_t i);
    void update_field_elevation();
    void write_log();

    static HK_Baro *_singleton;
    HK_BaroNeighbours *_neighbours;
    HK_HAL::Semaphore *_sem = nullptr;
    uint8_t _num_drivers = 0;
    HK_Baro_Backend *_drivers[MAX_DRIVERS] = {};
    uint8_t _num_sensors = 0;
    uint8_t _primary = 0;
    bool _init_done = false;
    int32_t _log_baro_bit = -1;
    float _alt_offset_active = 0.0f;
    float _field_elevation_active = 0.0f;
    uint32_t _field_elevation_last_ms = 0;
    uint32_t _last_notify_ms = 0;
    float _guessed_ground_temp = 0.0f;
    float _EAS2TAS = 0.0f;
    float _EAS2TAS_altitude = 0.0f;
    float _external_temperature_c = 0.0f;
    uint32_t _last_external_temperature_ms = 0;
    DerivativeFilter _climb_rate_filter;
};

namespace HK {
// The front end (there must be one).
HK_Baro &baro();
} // namespace HK
