#pragma once
// HK_BattNeighbours: what the battery monitors need from parts of the
// system built above the sensors: the notification flags, the power-off
// announcement to the other components, the throttle output and the ESC
// telemetry store. The notification defaults write the shared notify
// flags (core/notify); the others are neutral (nothing sent, no throttle, no
// ESC answers); the vehicle installs its implementation with
// HK_BattMonitor::set_neighbours().
//
// Context: main thread.

#include <cstdint>

#include "core/notify/HK_NotifyState.hpp"

class HK_BattNeighbours {
public:
    // The notification flag for a battery failsafe (set or cleared).
    virtual void notify_battery_failsafe(bool on) { HK_NotifyState::flags.failsafe_battery = on; }
    // The notification flag for a battery that powers itself off.
    virtual void notify_powering_off() { HK_NotifyState::flags.powering_off = 1; }
    // Sends COMMAND_LONG 42000 with param1 = instance + 1 (other fields 0)
    // to the connected components.
    virtual void send_power_off_command(uint8_t instance) { (void)instance; }
    // The vehicle's own system id (for texts).
    virtual uint8_t system_id() const { return 1; }
    // The scaled output of the throttle function, -100..100; false when
    // no output carries it.
    virtual bool throttle_scaled(float &throttle) const
    {
        (void)throttle;
        return false;
    }
    // ESC telemetry of ESC esc (0..15); each false when not reported.
    virtual bool esc_voltage(uint8_t esc, float &volts) const
    {
        (void)esc;
        (void)volts;
        return false;
    }
    virtual bool esc_current(uint8_t esc, float &amps) const
    {
        (void)esc;
        (void)amps;
        return false;
    }
    virtual bool esc_consumption_mah(uint8_t esc, float &mah) const
    {
        (void)esc;
        (void)mah;
        return false;
    }
    virtual bool esc_temperature_cdeg(uint8_t esc, int16_t &cdeg) const
    {
        (void)esc;
        (void)cdeg;
        return false;
    }
    // Time of the ESC's newest telemetry, ms; 0 when never.
    virtual uint32_t esc_last_update_ms(uint8_t esc) const
    {
        (void)esc;
        return 0;
    }

protected:
    ~HK_BattNeighbours() = default;
};
