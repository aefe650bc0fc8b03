#pragma once
// GCS_Trakon: the vehicle's ground-station front end. Its links send the
// heartbeat (custom mode: the vehicle's current mode number), the
// parameter protocol and status texts. It owns the link system ids and the
// telemetry delay;
// the vehicle's parameter table lists them under the vehicle's keys
// (SYSID_THISMAV, SYSID_MYGCS, TELEM_DELAY, GCS_PID_MASK) and SYSID_ENFORCE
// in its second block. Links are allocated at start-up, one per MAVLink
// port, and never freed.

#include "core/param/HK_ParamT.hpp"
#include "gcs/GCS.hpp"
#include "vehicle/GCS_MAVLINK_Trakon.hpp"

#include <cstdint>

class GCS_Trakon : public GCS {
public:
    // MAV_TYPE of a ground rover, and of a surface boat.
    static constexpr uint8_t FRAME_TYPE_GROUND_ROVER = 10;
    static constexpr uint8_t FRAME_TYPE_SURFACE_BOAT = 11;

    // sysid_enforce: the vehicle's SYSID_ENFORCE (borrowed).
    explicit GCS_Trakon(const HK_Int8 &sysid_enforce);
    // Frees the links (the firmware's front end lives until power-off;
    // tests build and drop vehicles).
    ~GCS_Trakon() override;

    // The vehicle's current mode number.
    uint32_t custom_mode() const override;
    // A surface boat on a boat frame (FRAME_CLASS), else a ground rover.
    uint8_t frame_type() const override;
    // The geofence's SYS_STATUS bits: present, enabled (with a reaction),
    // healthy unless breached.
    void update_vehicle_sensor_status_flags() override;
    // The vehicle's geofence, for the links that switch it.
    bool fence_present() const override;
    bool fence_enabled() const override;
    bool fence_breached() const override;
    void set_fence_enabled(bool enable) override;
    GCS_MAVLINK *chan(uint8_t ofs) override { return ofs < num_gcs() ? _links[ofs] : nullptr; }
    const GCS_MAVLINK *chan(uint8_t ofs) const override
    {
        return ofs < num_gcs() ? _links[ofs] : nullptr;
    }
    uint8_t sysid_this_mav() const override { return uint8_t(sysid_this_mav_param.get()); }
    GCS_MAVLINK *new_gcs_mavlink_backend(GCS_MAVLINK_Parameters &params,
                                         HK_HAL::UARTDriver &uart) override;

    uint8_t sysid_my_gcs() const { return uint8_t(sysid_my_gcs_param.get()); }
    bool sysid_enforce() const { return _sysid_enforce.get() != 0; }
    uint32_t telem_delay() const
    {
        return uint32_t(telem_delay_param.get() < 0 ? 0 : telem_delay_param.get());
    }

    // SYSID_THISMAV: this vehicle's MAVLink system id, 1..255, default 1.
    HK_Int16 sysid_this_mav_param;
    // SYSID_MYGCS: the ground station's system id, default 255; its
    // heartbeats and overrides count as the ground station's.
    HK_Int16 sysid_my_gcs_param;
    // TELEM_DELAY: seconds after boot before links other than USB send, 0..30.
    HK_Int8 telem_delay_param;
    // GCS_PID_MASK: controllers whose PID_TUNING is sent (bits), default 0.
    HK_Int16 gcs_pid_mask_param;

private:
    const HK_Int8 &_sysid_enforce;
    GCS_MAVLINK_Trakon *_links[MAX_LINKS] = {};
};
