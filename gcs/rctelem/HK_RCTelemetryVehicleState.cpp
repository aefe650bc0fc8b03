/*
 * Answers the telemetry sender's questions by asking the program's front ends at the moment of
 * each call. The class declares no fields of its own, so two calls can see different moments;
 * values that must belong together are best taken from one returned struct. Most getters fetch a
 * pointer, test it for null and fall back to a default struct, zero, false or null, while the
 * estimator and the firmware version come from accessors used without a test. The commands
 * (parameter write, mode change, reboot, fence, calibration) take the same route and act on the
 * running vehicle.
 */
#include "gcs/rctelem/HK_RCTelemetryVehicleState.hpp"

#include "core/common/HK_FWVersion.hpp"
#include "core/common/Location.hpp"
#include "core/mainloop/HK_SerialManager.hpp"
#include "estimation/ahrs/HK_AHRS.hpp"
#include "core/mainloop/HK_Vehicle.hpp"
#include "core/notify/HK_NotifyState.hpp"
#include "core/param/HK_Param.hpp"
#include "gcs/GCS.hpp"
#include "gcs/GCS_MAVLINK.hpp"
#include "gcs/GCS_MissionStore.hpp"
#include "gcs/GCS_ParamWrite.hpp"
#include "hal/AnalogIn.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/Util.hpp"
#include "io/rc/HK_RCInputServices.hpp"
#include "io/rc/RC_Channels.hpp"
#include "io/rcprotocol/HK_RCProtocol.hpp"
#include "io/rcprotocol/HK_RCProtocol_GHST.hpp"
#include "sensors/airspeed/HK_Airspeed.hpp"
#include "sensors/baro/HK_Baro.hpp"
#include "sensors/battery/HK_BattMonitor.hpp"
#include "sensors/gps/HK_GPS.hpp"
#include "sensors/imu/HK_InertialSensor.hpp"
#include "sensors/rangefinder/RangeFinder.hpp"
#include "sensors/windvane/HK_WindVane.hpp"
#include "sensors/rpm/HK_RPM.hpp"

uint32_t HK_RCTelemetryVehicleState::millis()
{
    return HK_HAL::millis();
}

bool HK_RCTelemetryVehicleState::armed()
{
    // Without a util object the vehicle reads as disarmed.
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
    // Null is a possible answer here, so the caller has to test the string before using it.
    return g != nullptr ? g->frame_string() : nullptr;
}

bool HK_RCTelemetryVehicleState::sensor_flags(uint32_t &present, uint32_t &enabled,
                                              uint32_t &healthy)
{
    GCS *g = gcs_ptr();
    if (g == nullptr) {
        // The three words are left untouched on this path; the caller may read them only after a
        // true return.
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
    // The estimator fills all its outputs in one call, so the airspeed and offset results are
    // taken and dropped. The other fields are filled in whatever the call returns, and v.valid
    // tells whether to use them.
    v.valid = HK::ahrs().get_variances(v.velocity, v.pos_horiz, v.pos_vert, mag, tas, offset);
    // Three axes become one figure: 0.3, 0.4 and 0 give 0.5.
    v.compass = mag.length();
    // The estimator keeps no terrain-height variance of its own.
    v.terrain_alt = 0.0f;
    return v;
}

float HK_RCTelemetryVehicleState::heading_deg()
{
    // Only the unit changes, with no wrap to 0..360: a yaw of -1.5708 rad comes out as about -90.
    return HK::ahrs().yaw * (180.0f / 3.14159265f);
}

float HK_RCTelemetryVehicleState::baro_altitude_m()
{
    const HK_Baro *b = HK_Baro::get_singleton();
    return b != nullptr ? b->get_altitude() : 0.0f;
}

// Common reader behind battery() and battery2(), which pass 0 and 1. An instance the monitor does
// not have gives a default Battery, so battery2() on a vehicle with one battery returns defaults
// instead of reading past the end.
HK_RCTelemetryState::Battery HK_RCTelemetryVehicleState::battery_of(uint8_t instance)
{
    Battery r;
    const HK_BattMonitor *b = HK_BattMonitor::get_singleton();
    if (b == nullptr || instance >= b->num_instances()) {
        return r;
    }
    r.voltage_v = b->voltage(instance);
    // Current and consumed charge each carry their own flag, because a monitor may measure voltage
    // alone; the number counts only when its flag is true.
    r.has_current = b->current_amps(r.current_a, instance);
    r.has_consumed = b->consumed_mah(r.consumed_mah, instance);
    r.capacity_mah = b->pack_capacity_mah(instance);
    return r;
}

HK_RCTelemetryState::Battery HK_RCTelemetryVehicleState::battery()
{
    return battery_of(0);
}

HK_RCTelemetryState::Battery HK_RCTelemetryVehicleState::battery2()
{
    return battery_of(1);
}

uint8_t HK_RCTelemetryVehicleState::battery_count()
{
    const HK_BattMonitor *b = HK_BattMonitor::get_singleton();
    return b != nullptr ? b->num_instances() : 0;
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
    // The remaining fields are copied whatever the status says, so the caller must check the
    // status before it relies on the position.
    r.status = uint8_t(g->status(0));
    const Location &loc = g->location(0);
    r.lat_e7 = loc.lat;
    r.lon_e7 = loc.lng;
    r.alt_cm = loc.alt;
    r.ground_speed_m_s = g->ground_speed(0);
    r.ground_course_deg = g->ground_course(0);
    r.num_sats = g->num_sats(0);
    r.hdop_cm = g->get_hdop(0);
    return r;
}

HK_RCTelemetryState::Home HK_RCTelemetryVehicleState::home()
{
    Home r;
    const HK_AHRS &ahrs = HK::ahrs();
    Location loc;
    // Distance and bearing need both ends, the present position and a home that has been set. If
    // either is missing the struct goes back before valid is set.
    if (!ahrs.get_location(loc) || !ahrs.home_is_set()) {
        return r;
    }
    const Location &home = ahrs.get_home();
    r.valid = true;
    r.distance_m = loc.get_distance(home);
    // Radians to hundredths of a degree; adding 0.5 before the cast rounds to the nearest for
    // bearings that are not negative. 1.5708 rad gives 9000.
    int32_t cd = int32_t(loc.get_bearing(home) * (18000.0f / 3.14159265f) + 0.5f);
    // Rounding can reach a full turn: 6.28315 rad is about 35999.8, becomes 36000 after rounding
    // and is sent as 0, which keeps the result below 36000.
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
    // Set before the port is looked at: the decoder can exist although no UART was added for RC
    // input, and then own_port is false.
    r.present = true;
    r.rf_mode = ghost->get_rf_mode();
    r.link_rate_hz = ghost->get_link_rate();
    HK_RCProtocol &rc = HK::RC();
    HK_HAL::UARTDriver *uart = rc.get_added_uart();
    r.own_port = uart != nullptr;
    // Lock, initialisation and DMA state describe the added UART, so without one they keep their
    // defaults.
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
        // The text goes in as an argument and not as the format, so a percent sign inside it is
        // sent as it stands.
        g->send_text(severity, "%s", text);
    }
}

HK_HAL::Semaphore *HK_RCTelemetryVehicleState::new_semaphore()
{
    return hal.util != nullptr ? hal.util->new_semaphore() : nullptr;
}

// Builds the record from independent parts, each with its own condition, so a caller tests the
// flag of the part it needs. Ground speed and yaw are filled in even when there is no location.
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
        // A Location can hold its altitude in another frame, so it is converted to absolute first.
        // If that fails, alt_cm keeps its default while has_location stays true.
        if (loc.get_alt_cm(Location::AltFrame::ABSOLUTE, alt_cm)) {
            n.alt_cm = alt_cm;
        }
        int32_t rel_cm = 0;
        // Height above home has a meaning only once home is set; 1234 cm is then reported as 12.34
        // m.
        if (ahrs.home_is_set() && loc.get_alt_cm(Location::AltFrame::ABOVE_HOME, rel_cm)) {
            n.has_rel_alt = true;
            n.rel_alt_m = float(rel_cm) * 0.01f;
        }
    }
    Vector3<float> vel;
    if (ahrs.get_velocity_NED(vel)) {
        n.has_climb = true;
        // NED velocity counts down as positive, so the sign is turned: z = -2 means climbing at 2
        // m/s.
        n.climb_m_s = -vel.z;
    } else if (HK_Baro *b = HK_Baro::get_singleton()) {
        // The barometer's rate is a fallback and leaves has_climb unset, which lets the caller
        // tell it from the estimator's value.
        n.climb_m_s = b->get_climb_rate();
    }
    n.ground_speed_m_s = ahrs.groundspeed();
    n.yaw_cd = ahrs.yaw_cd;
    return n;
}

uint8_t HK_RCTelemetryVehicleState::mode_number()
{
    const GCS *g = gcs_ptr();
    // Keeps the low eight bits of the mode. A result of 0 can mean mode 0 or no ground-station
    // front end.
    return g != nullptr ? uint8_t(g->custom_mode()) : 0;
}

bool HK_RCTelemetryVehicleState::battery_remaining_pct(uint8_t &pct)
{
    // Cleared first so that the caller gets a defined value even when no monitor exists.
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

HK_RCTelemetryState::Status HK_RCTelemetryVehicleState::status()
{
    Status s;
    const HK_NotifyFlags &f = HK_NotifyState::flags;
    const GCS *g = gcs_ptr();
    s.initialised = g != nullptr && g->vehicle_initialised();
    const HK_Vehicle *v = HK::vehicle();
    s.flying = v != nullptr && v->get_likely_flying();
    // Taken from the notification flags, whereas armed() asks the util object; the two are
    // separate sources.
    s.armed = f.armed != 0;
    s.battery_failsafe = f.failsafe_battery != 0;
    s.ekf_bad = f.ekf_bad != 0;
    // Battery, ground-station and radio failsafes count here; a bad EKF is reported in ekf_bad
    // alone.
    s.any_failsafe = f.failsafe_battery != 0 || f.failsafe_gcs != 0 || f.failsafe_radio != 0;
    if (g != nullptr) {
        // Enabled is reported only for a fence that is also present, while the breach flag below
        // is passed on as it is.
        s.fence_enabled = g->fence_present() && g->fence_enabled();
        s.fence_breached = g->fence_breached();
        // The first link may not exist yet; throttle then keeps its default.
        if (const GCS_MAVLINK *link = g->chan(0)) {
            s.throttle_pct = link->vfr_hud_throttle();
        }
    }
    if (const HK_InertialSensor *ins = HK_InertialSensor::get_singleton()) {
        s.imu_temp_c = ins->get_temperature(0);
    }
    return s;
}

void HK_RCTelemetryVehicleState::display_roll_pitch_deg(float &roll_deg, float &pitch_deg)
{
    // Both angles start at zero, so with no vehicle the display shows level flight.
    float roll_rad = 0.0f, pitch_rad = 0.0f;
    if (const HK_Vehicle *v = HK::vehicle()) {
        v->get_osd_roll_pitch_rad(roll_rad, pitch_rad);
    }
    roll_deg = roll_rad * (180.0f / 3.14159265f);
    pitch_deg = pitch_rad * (180.0f / 3.14159265f);
}

bool HK_RCTelemetryVehicleState::rangefinder_down_cm(uint32_t &cm)
{
    cm = 0;
    const RangeFinder *r = RangeFinder::get_singleton();
    if (r == nullptr || !r->has_data_orient(ROTATION_PITCH_270)) {
        return false;
    }
    const float m = r->distance_orient(ROTATION_PITCH_270);
    // Rounds to the nearest centimetre: 1.234 m gives 123. Zero and negative distances become 0,
    // since converting a negative float to an unsigned type is undefined; the reading still counts
    // as available.
    cm = m > 0.0f ? uint32_t(m * 100.0f + 0.5f) : 0;
    return true;
}

bool HK_RCTelemetryVehicleState::airspeed_m_s(float &speed)
{
    return HK::ahrs().airspeed_estimate_true(speed);
}

uint8_t HK_RCTelemetryVehicleState::mav_type()
{
    const GCS *g = gcs_ptr();
    return g != nullptr ? g->frame_type() : 10;
}

bool HK_RCTelemetryVehicleState::waypoint(uint16_t &index, float &distance_m, float &bearing_deg)
{
    index = 0;
    distance_m = 0.0f;
    bearing_deg = 0.0f;
    const HK_Vehicle *v = HK::vehicle();
    const GCS *g = gcs_ptr();
    const GCS_MissionStore *mission = g != nullptr ? g->mission_store() : nullptr;
    // The current index means something only with a vehicle and a mission holding at least one
    // command.
    if (v == nullptr || mission == nullptr || mission->num_commands() == 0) {
        return false;
    }
    index = mission->current_index();
    (void)v->get_wp_distance_m(distance_m);
    (void)v->get_wp_bearing_deg(bearing_deg);
    // Brings a negative bearing into compass form, so -90 becomes 270.
    if (bearing_deg < 0.0f) {
        bearing_deg += 360.0f;
    }
    // True says that a mission exists. The results of the distance and bearing queries are
    // ignored, which is why both outputs were zeroed at the top.
    return true;
}

bool HK_RCTelemetryVehicleState::wind(Wind &w)
{
    // Clears whatever the caller's struct held, so a false return leaves no old wind in it.
    w = Wind{};
    const HK_WindVane *vane = HK_WindVane::get_singleton();
    if (vane == nullptr || !vane->enabled()) {
        return false;
    }
    // Converts to degrees and brings the angle into 0 up to but not including 360: -0.5 rad gives
    // about 331.35, and 7 rad gives about 41.07.
    const auto deg360 = [](float rad) {
        float d = rad * (180.0f / 3.14159265f);
        while (d < 0.0f) {
            d += 360.0f;
        }
        while (d >= 360.0f) {
            d -= 360.0f;
        }
        return d;
    };
    w.true_dir_deg = deg360(vane->get_true_wind_direction_rad());
    w.true_speed_m_s = vane->get_true_wind_speed();
    w.apparent_dir_deg = deg360(vane->get_apparent_wind_direction_rad());
    w.apparent_speed_m_s = vane->get_apparent_wind_speed();
    return true;
}

bool HK_RCTelemetryVehicleState::param_get(const char *name, float &value)
{
    return HK_Param::get(name, value);
}

// Finds the parameter, asks whether it may be written, then sets and saves it. Both refusals
// return before anything is modified.
HK_RCTelemetryState::ParamResult HK_RCTelemetryVehicleState::param_set(const char *name,
                                                                       float value)
{
    hk_var_type type = HK_PARAM_NONE;
    uint16_t flags = 0;
    HK_Param *vp = HK_Param::find(name, &type, &flags);
    if (vp == nullptr || type == HK_PARAM_NONE) {
        return ParamResult::NOT_FOUND;
    }
    if (!GCS_ParamWrite::allowed(*vp, flags)) {
        return ParamResult::DENIED;
    }
    const float old_value = vp->cast_to_float(type);
    vp->set_float(value, type);
    // Compares the stored value, not the requested one, because the parameter's type may be unable
    // to hold the request exactly and the write can then leave it as it was.
    const bool changed = vp->cast_to_float(type) != old_value;
    vp->save(changed);
    // The parameter count is invalidated only when a parameter flagged as an enable switch really
    // took a new value.
    if (changed && (flags & HK_Param::FLAG_ENABLE) != 0) {
        HK_Param::invalidate_count();
    }
    return ParamResult::OK;
}

bool HK_RCTelemetryVehicleState::set_mode(uint8_t mode)
{
    HK_Vehicle *v = HK::vehicle();
    // The reason given is the same whichever telemetry link asked for the mode.
    return v != nullptr && v->set_mode(mode, ModeReason::FRSKY_COMMAND);
}

void HK_RCTelemetryVehicleState::reboot()
{
    GCS *g = gcs_ptr();
    // The ground-station front end has the first try; the vehicle's own reboot below runs only if
    // that front end is absent or declines.
    if (g != nullptr && g->reboot(false)) {
        return;
    }
    // The vehicle's reboot, as the ground station's reboot command takes
    // it: the next boot's signing stamps start above every one sent.
    HK_Vehicle *v = HK::vehicle();
    if (v != nullptr) {
        // Must come before the reboot, as nothing after that call can be relied on to run.
        GCS_MAVLINK::save_signing_timestamp(true);
        v->reboot(false);
    }
}

bool HK_RCTelemetryVehicleState::fence_present()
{
    const GCS *g = gcs_ptr();
    return g != nullptr && g->fence_present();
}

void HK_RCTelemetryVehicleState::set_fence_enabled(bool enable)
{
    if (GCS *g = gcs_ptr()) {
        g->set_fence_enabled(enable);
    }
}

void HK_RCTelemetryVehicleState::calibrate_baro()
{
    if (HK_Baro *b = HK_Baro::get_singleton()) {
        b->update_calibration();
    }
}

void HK_RCTelemetryVehicleState::calibrate_airspeed()
{
    if (HK_Airspeed *a = HK_Airspeed::get_singleton()) {
        a->calibrate(false);
    }
}
