/*
 * Owns the ground-station links of one vehicle and answers the base front end's questions about
 * its mode, frame, fence and sensor status. Links are made through new_gcs_mavlink_backend() and
 * kept in slots; num_gcs() decides which slots chan() and the destructor use. The state reported
 * is read afresh on each call from the vehicle, fence and rangefinder accessors. Any of these may
 * give null, so each query has a fallback for that case.
 */
#include "vehicle/GCS_Trakon.hpp"

#include "core/mainloop/HK_Vehicle.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/Util.hpp"
#include "io/notify/HK_Notify.hpp"
#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"
#include "vehicle/fence/QV_Fence.hpp"
#include "vehicle/Trakon.hpp"

#include <new>

GCS_Trakon::GCS_Trakon(const HK_Int8 &sysid_enforce) : _sysid_enforce(sysid_enforce)
{
    sysid_this_mav_param.set(1);
    sysid_my_gcs_param.set(255);
    telem_delay_param.set(0);
    gcs_pid_mask_param.set(0);
}

GCS_Trakon::~GCS_Trakon()
{
    // Slots from num_gcs() on hold nothing or a link the base destroyed.
    for (uint8_t i = 0; i < num_gcs(); i++) {
        delete _links[i];
        _links[i] = nullptr;
    }
}

GCS_MAVLINK *GCS_Trakon::new_gcs_mavlink_backend(GCS_MAVLINK_Parameters &params,
                                                 HK_HAL::UARTDriver &uart)
{
    // Guards the array index below. The caller gets null here and also when the allocation fails,
    // since the nothrow form of new returns null instead of throwing.
    if (num_gcs() >= MAX_LINKS) {
        return nullptr;
    }
    // A slot at num_gcs() may hold a link whose start failed, which the base
    // already destroyed: it is overwritten here.
    GCS_MAVLINK_Trakon *link = new (std::nothrow) GCS_MAVLINK_Trakon(params, uart, *this);
    _links[num_gcs()] = link;
    return link;
}

// Bits are added here and never cleared, so one left over from an earlier round would stay set
// unless the words are reset before the call.
void GCS_Trakon::update_vehicle_sensor_status_flags()
{
    uint32_t &present = control_sensors_present;
    uint32_t &enabled = control_sensors_enabled;
    uint32_t &health = control_sensors_health;
    // The fence is reached without going through Trakon, so its bits are reported even if the
    // vehicle is missing and the function returns early below.
    if (const QV_Fence *fence = HK::fence()) {
        if (fence->sys_status_present()) {
            present |= MAV_SYS_STATUS_GEOFENCE;
        }
        if (fence->sys_status_enabled()) {
            enabled |= MAV_SYS_STATUS_GEOFENCE;
        }
        if (!fence->sys_status_failed()) {
            health |= MAV_SYS_STATUS_GEOFENCE;
        }
    }
    const Trakon *v = Trakon::get_singleton();
    if (v == nullptr) {
        return;
    }
    // The controls: always there, working in the modes that use them.
    const uint32_t attitude =
        MAV_SYS_STATUS_SENSOR_ANGULAR_RATE_CONTROL | MAV_SYS_STATUS_SENSOR_ATTITUDE_STABILIZATION;
    const uint32_t position =
        MAV_SYS_STATUS_SENSOR_YAW_POSITION | MAV_SYS_STATUS_SENSOR_XY_POSITION_CONTROL;
    present |= attitude | position;
    const Mode &mode = v->current_mode();
    // Enabled and healthy are set together, so a control that the mode does not use shows as
    // present but neither enabled nor healthy.
    if (mode.attitude_stabilized()) {
        enabled |= attitude;
        health |= attitude;
    }
    if (mode.is_autopilot_mode()) {
        enabled |= position;
        health |= position;
    }
    if (const RangeFinder *rf = HK::rangefinder()) {
        if (rf->num_sensors() > 0) {
            present |= MAV_SYS_STATUS_SENSOR_LASER_POSITION;
            enabled |= MAV_SYS_STATUS_SENSOR_LASER_POSITION;
            const HK_RangeFinder_Backend *first = rf->get_backend(0);
            // Health follows the first rangefinder alone, while having any sensor at all is enough
            // for present and enabled.
            if (first != nullptr && first->has_data()) {
                health |= MAV_SYS_STATUS_SENSOR_LASER_POSITION;
            }
        }
    }
    // Pre-arm: passing once armed, or while the checks say so.
    present |= MAV_SYS_STATUS_PREARM_CHECK;
    // With every arming check switched off the bit is present but neither enabled nor healthy.
    if (v->arming.get_enabled_checks() != 0) {
        enabled |= MAV_SYS_STATUS_PREARM_CHECK;
        const bool armed = hal.util != nullptr && hal.util->get_soft_armed();
        if (armed || HK_Notify::flags.pre_arm_check != 0) {
            health |= MAV_SYS_STATUS_PREARM_CHECK;
        }
    }
}

bool GCS_Trakon::fence_present() const
{
    const QV_Fence *fence = HK::fence();
    return fence != nullptr && fence->present();
}

bool GCS_Trakon::fence_enabled() const
{
    const QV_Fence *fence = HK::fence();
    return fence != nullptr && fence->enabled();
}

bool GCS_Trakon::fence_breached() const
{
    const QV_Fence *fence = HK::fence();
    return fence != nullptr && fence->get_breaches() != 0;
}

void GCS_Trakon::set_fence_enabled(bool enable)
{
    if (QV_Fence *fence = HK::fence()) {
        fence->enable(enable);
    }
}

uint8_t GCS_Trakon::frame_type() const
{
    const Trakon *v = Trakon::get_singleton();
    return v != nullptr && v->is_boat() ? FRAME_TYPE_SURFACE_BOAT : FRAME_TYPE_GROUND_ROVER;
}

uint32_t GCS_Trakon::custom_mode() const
{
    const HK_Vehicle *v = HK::vehicle();
    return v != nullptr ? v->get_mode() : 0;
}
