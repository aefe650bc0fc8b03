#pragma once
// HK_SensorLinks: the vehicle's side of the battery monitors' and RPM
// sensors' seams: ESC telemetry from the ESC telemetry store, the throttle
// output (function 70) from the output channels, the vehicle's system id
// (SYSID_THISMAV, through the MAVLink node) and the power-off announcement,
// a COMMAND_LONG to the vehicle's other routed components. Notification
// flags keep the base's shared flags.
//
// Context: main thread.

#include "sensors/battery/HK_BattNeighbours.hpp"
#include "sensors/rpm/HK_RpmNeighbours.hpp"

class HK_SensorLinks final : public HK_BattNeighbours, public HK_RpmNeighbours {
public:
    bool throttle_scaled(float &throttle) const override;
    bool esc_voltage(uint8_t esc, float &volts) const override;
    bool esc_current(uint8_t esc, float &amps) const override;
    bool esc_consumption_mah(uint8_t esc, float &mah) const override;
    bool esc_temperature_cdeg(uint8_t esc, int16_t &cdeg) const override;
    uint32_t esc_last_update_ms(uint8_t esc) const override;
    void send_power_off_command(uint8_t instance) override;
    uint8_t system_id() const override;
    float esc_average_motor_rpm(uint32_t mask) const override;
    void esc_update_rpm(uint8_t esc_index, float rpm, float error_rate) override;
};
