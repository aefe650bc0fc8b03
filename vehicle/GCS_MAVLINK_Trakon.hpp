#pragma once
// GCS_MAVLINK_Trakon: a link of the vehicle. Its heartbeat says the
// current mode (custom mode), disarmed unless the board is armed, active; the
// system ids and the telemetry delay come from its front end. Every other
// message and command is the base link's.

#include "gcs/GCS_MAVLINK.hpp"

class GCS_Trakon;

class GCS_MAVLINK_Trakon : public GCS_MAVLINK {
public:
    // front: the stand-in's front end (borrowed, outlives the link).
    GCS_MAVLINK_Trakon(GCS_MAVLINK_Parameters &params, HK_HAL::UARTDriver &uart,
                       const GCS_Trakon &front)
        : GCS_MAVLINK(params, uart), _front(front)
    {
    }

protected:
    uint8_t sysid_my_gcs() const override;
    bool sysid_enforce() const override;
    // Custom mode bit (1) and manual input (64); armed adds 128.
    uint8_t base_mode() const override;
    uint8_t vehicle_system_status() const override { return MAV_STATE_ACTIVE; }
    uint32_t telem_delay() const override;
    // REQUEST_DATA_STREAM rates are kept across reboots.
    bool persist_streamrates() const override { return true; }

private:
    const GCS_Trakon &_front;
};
