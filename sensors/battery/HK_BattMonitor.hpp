#pragma once
// HK_BattMonitor (HK::battery()): the front end of up to nine battery
// monitors. Each instance has its settings (BATT_, BATT2_ .. BATT9_), a
// state record and, when its MONITOR type is set, one backend that
// measures voltage and maybe current, cells and temperature. At 10 Hz
// read() updates every backend, estimates internal resistance and resting
// voltage, writes the BAT and BCL records, raises the low and critical
// failsafes while the vehicle is armed (handing the chosen action to the
// vehicle's callback) and announces batteries that power themselves off.
// The arming checks, the ground-station link and the notifications read
// its accessors.
//
// Backends that receive data on other threads (the smart batteries' bus
// thread) fill an interim record under their own semaphore and copy it
// into the state in their read(), so the state records are written and
// read on the main thread only.
//
// Context: main thread.

#include "core/param/HK_Param.hpp"
#include "hal/Functor.hpp"
#include "sensors/battery/HK_BattMonitor_Params.hpp"
#include "sensors/battery/HK_BattNeighbours.hpp"

#include <cstddef>
#include <cstdint>

class HK_BattMonitor_Backend;

class HK_BattMonitor {
    friend class HK_BattMonitor_Backend;

public:
    static constexpr uint8_t MAX_INSTANCES = 9;
    static constexpr uint8_t MAX_CELLS = 12;
    static constexpr uint16_t CELL_NONE = 0xFFFF;

    // MONITOR values.
    enum class Type : int8_t {
        NONE = 0,
        ANALOG_VOLTAGE_ONLY = 3,
        ANALOG_VOLTAGE_AND_CURRENT = 4,
        SMBUS_GENERIC = 7,
        DRONECAN = 8,
        ESC = 9,
        SUM = 10,
        SMBUS_SUI3 = 13,
        SMBUS_SUI6 = 14,
        SMBUS_NEODESIGN = 15,
        SMBUS_MAXELL = 16,
        SMBUS_ROTOYE = 19,
        SYNTHETIC_CURRENT = 25,
    };

    // Failsafe levels.
    enum class Failsafe : uint8_t { NONE = 0, LOW = 1, CRITICAL = 2 };

    // One instance's measurements, owned by the front end and written by
    // its backend on the main thread.
    struct BattMonitor_State {
        uint16_t cell_voltages[MAX_CELLS]; // mV, CELL_NONE = no value
        float voltage;                     // V
        float current_amps;                // A, discharge positive
        float consumed_mah;
        float consumed_wh;
        uint32_t last_time_micros;     // last integrated sample, µs
        uint32_t low_voltage_start_ms; // 0 = no episode
        uint32_t critical_voltage_start_ms;
        float temperature;              // °C
        uint32_t temperature_time;      // ms
        float voltage_resting_estimate; // V
        float resistance;               // Ω
        Failsafe failsafe;
        bool healthy;
        bool is_powering_off;
        bool powerOffNotified;
        uint32_t time_remaining; // s
        bool has_time_remaining;
        uint8_t state_of_health_pct;
        bool has_state_of_health_pct;
        uint8_t instance;
        const HK_Param::GroupInfo *var_info;
    };

    // The vehicle's failsafe action: (level name, action number).
    typedef Functor<void, const char *, const int8_t> battery_failsafe_fn;

    // log_battery_bit: the LOG_BITMASK bit for BAT/BCL. failsafe_priorities:
    // the vehicle's action numbers in falling importance, ended by -1
    // (borrowed, must outlive the front end; null = no list). A second
    // instance stops the system with "HK_BattMonitor must be singleton".
    HK_BattMonitor(uint32_t log_battery_bit, battery_failsafe_fn battery_failsafe,
                   const int8_t *failsafe_priorities);
    virtual ~HK_BattMonitor();
    HK_BattMonitor(const HK_BattMonitor &) = delete;
    HK_BattMonitor &operator=(const HK_BattMonitor &) = delete;

    static HK_BattMonitor *get_singleton() { return _singleton; }

    // The vehicle's seam (borrowed; null restores the neutral defaults).
    void set_neighbours(HK_BattNeighbours *n);
    HK_BattNeighbours &neighbours() const { return *_neighbours; }

    // Creates the backends from MONITOR. Once; nothing when backends exist.
    void init();
    // 10 Hz task: backends, estimates, log records, failsafes, power-off.
    void read();

    // Per instance; an instance out of range or without backend gives
    // 0 / false.
    uint8_t num_instances() const { return _num_instances; }
    bool healthy(uint8_t i) const;
    // Every instance whose MONITOR is non-zero is healthy.
    bool healthy() const;
    float voltage(uint8_t i) const;
    float voltage_resting_estimate(uint8_t i) const;
    // The resting estimate when OPTIONS bit 6 is set, else the voltage.
    float gcs_voltage(uint8_t i) const;
    bool current_amps(float &current, uint8_t i) const;
    bool consumed_mah(float &mah, uint8_t i) const;
    bool consumed_wh(float &wh, uint8_t i) const;
    bool time_remaining(uint32_t &seconds, uint8_t i) const;
    int32_t pack_capacity_mah(uint8_t i) const;
    bool has_cell_voltages(uint8_t i) const;
    // The cells of instance i, or null when i is not an instance (callers
    // test for null).
    const uint16_t *get_cell_voltages(uint8_t i) const;
    bool get_temperature(float &temperature, uint8_t i) const;
    virtual bool capacity_remaining_pct(uint8_t &percentage, uint8_t i) const;
    uint32_t get_mavlink_fault_bitmask(uint8_t i) const;
    bool get_cycle_count(uint16_t &cycles, uint8_t i) const;
    Failsafe failsafe(uint8_t i) const;
    bool has_failsafed() const { return _has_triggered_failsafe; }
    // MAV_BATTERY_CHARGE_STATE: 0 undefined, 1 ok, 2 low, 3 critical,
    // 6 unhealthy.
    uint8_t get_mavlink_charge_state(uint8_t i) const;

    // Runs every backend's check; the first refusal goes to buffer as
    // "Battery %d %s" and false is returned.
    bool arming_checks(size_t buflen, char *buffer) const;

    // Resets the consumed charge of the instances in mask to percentage
    // full; true only when every selected instance succeeded.
    bool reset_remaining_mask(uint16_t mask, float percentage);
    bool reset_remaining(uint8_t i, float percentage)
    {
        return reset_remaining_mask(uint16_t(1U << i), percentage);
    }

    void MPPT_set_powered_state(uint8_t i, bool power_on);
    void MPPT_set_powered_state_to_all(bool power_on);

    // Read access for the backends and tests.
    const BattMonitor_State &state(uint8_t i) const { return _state[i % MAX_INSTANCES]; }
    HK_BattMonitor_Params &params(uint8_t i) { return _params[i % MAX_INSTANCES]; }
    HK_BattMonitor_Backend *backend(uint8_t i) const
    {
        return i < MAX_INSTANCES ? _drivers[i] : nullptr;
    }

    static const HK_Param::GroupInfo var_info[];

    // Whether name ("BATT_VOLT_MULT", "BATT2_SUM_MASK", ...) is a setting
    // some backend's group holds: a name that exists once that backend is
    // made at init(). For checking a defaults file ahead of time. Any
    // context (reads constant tables only).
    static bool is_backend_param_name(const char *name);

    // Parameter-table targets: the backend objects and their tables.
    HK_BattMonitor_Backend *_drivers[MAX_INSTANCES] = {};
    static const HK_Param::GroupInfo *backend_var_info[MAX_INSTANCES];
    HK_BattMonitor_Params _params[MAX_INSTANCES];

private:
    void check_failsafes();
    void checkPoweringOff();
    void convert_dynamic_param_groups(uint8_t instance);
    int8_t action_priority(int8_t action) const;

    static HK_BattMonitor *_singleton;
    static HK_BattNeighbours &no_neighbours();

    HK_BattNeighbours *_neighbours = &no_neighbours();
    BattMonitor_State _state[MAX_INSTANCES] = {};
    uint8_t _num_instances = 0;
    uint32_t _log_battery_bit;
    battery_failsafe_fn _battery_failsafe;
    const int8_t *_failsafe_priorities;
    int8_t _highest_failsafe_priority = INT8_MAX;
    bool _has_triggered_failsafe = false;
};

namespace HK {
// The front end, or null before the vehicle built it.
HK_BattMonitor *battery();
} // namespace HK
