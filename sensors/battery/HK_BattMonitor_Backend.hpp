#pragma once
// HK_BattMonitor_Backend: the base of every battery backend. It holds the
// arithmetic all backends share: charge integration, the remaining
// percentage, the resistance and resting-voltage estimate, the failsafe
// levels, the arming check and the BAT/BCL records. A backend fills its
// instance's state record in read() (main thread, 10 Hz).
//
// Context: main thread.

#include "sensors/battery/HK_BattMonitor.hpp"

#include <cstddef>
#include <cstdint>

class HK_BattMonitor_Backend {
public:
    HK_BattMonitor_Backend(HK_BattMonitor &mon, HK_BattMonitor::BattMonitor_State &mon_state,
                           HK_BattMonitor_Params &params);
    virtual ~HK_BattMonitor_Backend() = default;
    HK_BattMonitor_Backend(const HK_BattMonitor_Backend &) = delete;
    HK_BattMonitor_Backend &operator=(const HK_BattMonitor_Backend &) = delete;

    virtual void init() {}
    // Updates the state record from the sensor.
    virtual void read() = 0;
    virtual bool has_time_remaining() const { return false; }
    virtual bool has_consumed_energy() const { return false; }
    virtual bool has_current() const = 0;
    virtual bool has_cell_voltages() const { return false; }
    virtual bool has_temperature() const { return false; }
    // The state's temperature (°C); result has_temperature().
    virtual bool get_temperature(float &temperature) const;
    // (CAPACITY - consumed) x 100 / CAPACITY, limited to 0..255; false
    // unless CAPACITY > 10, current, healthy and a numeric consumption.
    virtual bool capacity_remaining_pct(uint8_t &percentage) const;
    virtual bool get_cycle_count(uint16_t &cycles) const
    {
        (void)cycles;
        return false;
    }
    // Resistance and resting voltage; once per read.
    virtual void update_resistance_estimate();
    // The level now (timers advance as a side effect).
    virtual HK_BattMonitor::Failsafe update_failsafes();
    // Sets the consumed charge to percentage (limited 0..100) full and
    // re-evaluates the failsafe level; true.
    virtual bool reset_remaining(float percentage);
    virtual uint32_t get_mavlink_fault_bitmask() const { return 0; }
    virtual void mppt_set_powered_state(bool power_on) { (void)power_on; }

    // The larger of the voltage and the resting estimate.
    float voltage_resting_estimate() const;
    // The first refusal's text into buffer; false when arming is refused.
    bool arming_checks(char *buffer, size_t buflen) const;
    void Log_Write_BAT(uint8_t instance, uint64_t time_us) const;
    void Log_Write_BCL(uint8_t instance, uint64_t time_us) const;

    // Adds dt_us of current_amps to the consumed charge and energy, when a
    // previous sample exists and dt_us is below 2 s.
    static void update_consumed(HK_BattMonitor::BattMonitor_State &state, uint32_t dt_us);

protected:
    struct FailsafeConditions {
        bool critical_voltage;
        bool critical_capacity;
        bool low_voltage;
        bool low_capacity;
    };
    FailsafeConditions check_failsafe_types() const;

    HK_BattMonitor &_mon;
    HK_BattMonitor::BattMonitor_State &_state;
    HK_BattMonitor_Params &_params;

private:
    uint32_t _resistance_timer_ms = 0;
    float _voltage_filt = 0.0f;
    float _current_max_amps = 0.0f;
    float _current_filt_amps = 0.0f;
    float _resistance_voltage_ref = 0.0f;
    float _resistance_current_ref = 0.0f;
};
