#include "gcs/rctelem/HK_RCTelemetryVehicleState.hpp"

#include "core/common/HK_FWVersion.hpp"
#include "core/common/Location.hpp"
#include "core/mainloop/HK_SerialManager.hpp"
#include "estimation/ahrs/HK_AHRS.hpp"
#include "gcs/GCS.hpp"
#include "hal/AnalogIn.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/Util.hpp"
#include "io/rc/HK_RCInputServices.hpp"
#include "io/rc/RC_Channels.hpp"
#include "io/rcprotocol/HK_RCProtocol.hpp"
#include "io/rcprotocol/HK_RCProtocol_GHST.hpp"
#include "sensors/baro/HK_Baro.hpp"
#include "sensors/battery/HK_BattMonitor.hpp"
#include "sensors/gps/HK_GPS.hpp"
#include "sensors/rpm/HK_RPM.hpp"

uint32_t HK_RCTelemetryVehicleState::millis()
{
    return HK_HAL::millis();
}

bool HK_RCTelemetryVehicleState::armed()
{
    return hal.util != nullptr && hal.util->get_soft_armed();
}

uint32_t HK_RCTelemetryVehicleState::rc_options()
{
    return RC_Channels::options_now();
}

bool HK_RCTelemetryVehicleState::rc_input_port_assigned()
{
    const HK_SerialManager *sm = HK::serialmanager();
    return sm != nullptr && sm->have_serial(HK_SerialManager::SerialProtocol_RCIN, 0);
}

const char *HK_RCTelemetryVehicleState::firmware_string()
{
    return HK::fwversion().fw_string;
}

const char *HK_RCTelemetryVehicleState::frame_string()
{
    GCS *g = gcs_ptr();
    return g != nullptr ? g->frame_string() : nullptr;
}

bool HK_RCTelemetryVehicleState::sensor_flags(uint32_t &present, uint32_t &enabled,
                                              uint32_t &healthy)
{
    GCS *g = gcs_ptr();
    if (g == nullptr) {
        return false;
    }
    g->get_sensor_status_flags(present, enabled, healthy);
    return true;
}

HK_RCTelemetryState::Variances HK_RCTelemetryVehicleState::variances()
{
    Variances v;
    Vector3<float> mag;
    Vector2<float> offset;
    float tas = 0.0f;
    v.valid = HK::ahrs().get_variances(v.velocity, v.pos_horiz, v.pos_vert, mag, tas, offset);
    v.compass = mag.length();
    // The estimator keeps no terrain-height variance of its own.
    v.terrain_alt = 0.0f;
    return v;
}

float HK_RCTelemetryVehicleState::heading_deg()
{
    return HK::ahrs().yaw * (180.0f / 3.14159265f);
}

float HK_RCTelemetryVehicleState::baro_altitude_m()
{
    const HK_Baro *b = HK_Baro::get_singleton();
    return b != nullptr ? b->get_altitude() : 0.0f;
}

HK_RCTelemetryState::Battery HK_RCTelemetryVehicleState::battery()
{
    Battery r;
    const HK_BattMonitor *b = HK_BattMonitor::get_singleton();
    if (b == nullptr) {
        return r;
    }
    r.voltage_v = b->voltage(0);
    r.has_current = b->current_amps(r.current_a, 0);
    r.has_consumed = b->consumed_mah(r.consumed_mah, 0);
    return r;
}

float HK_RCTelemetryVehicleState::board_voltage_v()
{
    return hal.analogin != nullptr ? hal.analogin->board_voltage() : 0.0f;
}

HK_RCTelemetryState::Gps HK_RCTelemetryVehicleState::gps()
{
    Gps r;
    const HK_GPS *g = HK_GPS::get_singleton();
    if (g == nullptr) {
        return r;
    }
    r.status = uint8_t(g->status(0));
    const Location &loc = g->location(0);
    r.lat_e7 = loc.lat;
    r.lon_e7 = loc.lng;
    r.alt_cm = loc.alt;
    r.ground_speed_m_s = g->ground_speed(0);
    r.ground_course_deg = g->ground_course(0);
    r.num_sats = g->num_sats(0);
    return r;
}

HK_RCTelemetryState::Home HK_RCTelemetryVehicleState::home()
{
    Home r;
    const HK_AHRS &ahrs = HK::ahrs();
    Location loc;
    if (!ahrs.get_location(loc) || !ahrs.home_is_set()) {
        return r;
    }
    const Location &home = ahrs.get_home();
    r.valid = true;
    r.distance_m = loc.get_distance(home);
    int32_t cd = int32_t(loc.get_bearing(home) * (18000.0f / 3.14159265f) + 0.5f);
    r.bearing_cd = cd >= 36000 ? cd - 36000 : cd;
    return r;
}

HK_RCTelemetryState::GhostLink HK_RCTelemetryVehicleState::ghost_link()
{
    GhostLink r;
    const HK_RCProtocol_GHST *ghost = HK::ghost();
    if (ghost == nullptr) {
        return r;
    }
    r.present = true;
    r.rf_mode = ghost->get_rf_mode();
    r.link_rate_hz = ghost->get_link_rate();
    HK_RCProtocol &rc = HK::RC();
    HK_HAL::UARTDriver *uart = rc.get_added_uart();
    r.own_port = uart != nullptr;
    if (uart != nullptr) {
        r.detected = rc.is_locked_on_port(HK_RCProtocol::GHST);
        r.port_initialised = uart->is_initialized();
        r.port_dma = uart->is_dma_enabled();
    }
    return r;
}

void HK_RCTelemetryVehicleState::send_text(uint8_t severity, const char *text)
{
    GCS *g = gcs_ptr();
    if (g != nullptr) {
        g->send_text(severity, "%s", text);
    }
}

HK_HAL::Semaphore *HK_RCTelemetryVehicleState::new_semaphore()
{
    return hal.util != nullptr ? hal.util->new_semaphore() : nullptr;
}

HK_RCTelemetryState::Nav HK_RCTelemetryVehicleState::nav()
{
    Nav n;
    const HK_AHRS &ahrs = HK::ahrs();
    Location loc;
    if (ahrs.get_location(loc)) {
        n.has_location = true;
        n.lat_e7 = loc.lat;
        n.lon_e7 = loc.lng;
        int32_t alt_cm = 0;
        if (loc.get_alt_cm(Location::AltFrame::ABSOLUTE, alt_cm)) {
            n.alt_cm = alt_cm;
        }
        int32_t rel_cm = 0;
        if (ahrs.home_is_set() && loc.get_alt_cm(Location::AltFrame::ABOVE_HOME, rel_cm)) {
            n.has_rel_alt = true;
            n.rel_alt_m = float(rel_cm) * 0.01f;
        }
    }
    Vector3<float> vel;
    if (ahrs.get_velocity_NED(vel)) {
        n.has_climb = true;
        n.climb_m_s = -vel.z;
    } else if (HK_Baro *b = HK_Baro::get_singleton()) {
        n.climb_m_s = b->get_climb_rate();
    }
    n.ground_speed_m_s = ahrs.groundspeed();
    n.yaw_cd = ahrs.yaw_cd;
    return n;
}

uint8_t HK_RCTelemetryVehicleState::mode_number()
{
    const GCS *g = gcs_ptr();
    return g != nullptr ? uint8_t(g->custom_mode()) : 0;
}

bool HK_RCTelemetryVehicleState::battery_remaining_pct(uint8_t &pct)
{
    pct = 0;
    const HK_BattMonitor *b = HK_BattMonitor::get_singleton();
    return b != nullptr && b->capacity_remaining_pct(pct, 0);
}

uint8_t HK_RCTelemetryVehicleState::rpm_instances()
{
    const HK_RPM *r = HK::rpm();
    return r != nullptr ? r->num_sensors() : 0;
}

bool HK_RCTelemetryVehicleState::rpm(uint8_t instance, float &rpm)
{
    rpm = 0.0f;
    const HK_RPM *r = HK::rpm();
    return r != nullptr && r->get_rpm(instance, rpm);
}
