/*
 * Serves the battery monitors and RPM sensors from the shared output channels, ESC telemetry store
 * and MAVLink routing, holding no state itself. The store is looked up on each call, so without
 * one queries fail or give 0 and updates are dropped.
 */
#include "vehicle/HK_SensorLinks.hpp"

#include "gcs/GCS_MAVLINK.hpp"

#include "hal/HK_HAL_System.hpp"
#include "io/esc_telem/HK_ESC_Telem.hpp"
#include "io/srv/SRV_Channel.hpp"
#include "io/srv/SRV_Channels.hpp"

bool HK_SensorLinks::throttle_scaled(float &throttle) const
{
    throttle = SRV_Channels::get_output_scaled(SRV_Channel::k_throttle);
    // Succeeds unconditionally, so the result does not tell whether an output carries the throttle
    // function.
    return true;
}

bool HK_SensorLinks::esc_voltage(uint8_t esc, float &volts) const
{
    const HK_ESC_Telem *t = HK_ESC_Telem::get_singleton();
    // The null test comes first, so without a store volts stays unwritten.
    return t != nullptr && t->get_voltage(esc, volts);
}

bool HK_SensorLinks::esc_current(uint8_t esc, float &amps) const
{
    const HK_ESC_Telem *t = HK_ESC_Telem::get_singleton();
    return t != nullptr && t->get_current(esc, amps);
}

bool HK_SensorLinks::esc_consumption_mah(uint8_t esc, float &mah) const
{
    const HK_ESC_Telem *t = HK_ESC_Telem::get_singleton();
    return t != nullptr && t->get_consumption_mah(esc, mah);
}

bool HK_SensorLinks::esc_temperature_cdeg(uint8_t esc, int16_t &cdeg) const
{
    const HK_ESC_Telem *t = HK_ESC_Telem::get_singleton();
    return t != nullptr && t->get_temperature(esc, cdeg);
}

uint32_t HK_SensorLinks::esc_last_update_ms(uint8_t esc) const
{
    // The store answers only fresh values (5 s); a fresh voltage stands
    // for an update now.
    float volts;
    // The voltage itself is discarded; 0 means no fresh voltage, even if the ESC's other values
    // are fresh.
    return esc_voltage(esc, volts) ? HK_HAL::millis() : 0;
}

float HK_SensorLinks::esc_average_motor_rpm(uint32_t mask) const
{
    const HK_ESC_Telem *t = HK_ESC_Telem::get_singleton();
    // 0 also stands for no store, so it does not prove the motors are stopped.
    return t != nullptr ? t->get_average_motor_rpm(mask) : 0.0f;
}

void HK_SensorLinks::esc_update_rpm(uint8_t esc_index, float rpm, float error_rate)
{
    HK_ESC_Telem *t = HK_ESC_Telem::get_singleton();
    if (t != nullptr) {
        t->update_rpm(esc_index, rpm, error_rate);
    }
}

void HK_SensorLinks::send_power_off_command(uint8_t instance)
{
    // Zeroing leaves the target system and component at 0, MAVLink's broadcast address.
    mavlink_command_long_t cmd = {};
    cmd.command = MAV_CMD_POWER_OFF_INITIATED;
    // Sent counting from one: instance 0 goes out as 1.0.
    cmd.param1 = float(instance + 1);
    uint8_t payload[MAVLINK_MSG_ID_COMMAND_LONG_LEN];
    mavlink_msg_command_long_pack_payload(payload, &cmd);
    GCS_MAVLINK::routing.send_to_components(MAVLINK_MSG_ID_COMMAND_LONG, payload, sizeof(payload));
}

uint8_t HK_SensorLinks::system_id() const
{
    return mavlink_system.sysid;
}
