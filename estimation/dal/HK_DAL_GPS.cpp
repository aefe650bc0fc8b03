/*
 * Turns the GPS state of each frame into a header and two records per instance, one for receiver
 * details and one for the fix. The constructor numbers the records once, and start_frame then
 * refreshes and writes them in instance order. The location is kept beside the records for direct
 * reading.
 */
#include "estimation/dal/HK_DAL_GPS.hpp"

#include "estimation/dal/HK_DAL.hpp"

HK_DAL_GPS::HK_DAL_GPS()
{
    for (uint8_t i = 0; i < NUM_INSTANCES; i++) {
        _RGPI[i].body.instance = i;
        _RGPJ[i].body.instance = i;
    }
}

void HK_DAL_GPS::start_frame(HK_DAL &dal, const HK_AHRS_Sensors *sensors)
{
    const log_RGPH old = _RGPH.body;
    _RGPH.body.num_sensors = sensors != nullptr ? sensors->gps_count() : 0;
    _RGPH.body.primary_sensor = sensors != nullptr ? sensors->gps_primary() : 0;
    dal.WriteLogMessage(LOG_RGPH_MSG, _RGPH, &old);
    for (uint8_t i = 0; i < NUM_INSTANCES; i++) {
        // Both old payloads are copied before fill, which overwrites the two records together.
        const log_RGPI old_i = _RGPI[i].body;
        const log_RGPJ old_j = _RGPJ[i].body;
        // Without sensors a default Gps replaces the last reading, so no earlier fix lingers.
        fill(i, sensors != nullptr ? sensors->gps(i) : HK_AHRS_Sensors::Gps());
        dal.WriteLogMessage(LOG_RGPI_MSG, _RGPI[i], &old_i);
        dal.WriteLogMessage(LOG_RGPJ_MSG, _RGPJ[i], &old_j);
    }
}

void HK_DAL_GPS::fill(uint8_t i, const HK_AHRS_Sensors::Gps &g)
{
    log_RGPI &r = _RGPI[i].body;
    r.antenna_offset_x = g.antenna_offset_m.x;
    r.antenna_offset_y = g.antenna_offset_m.y;
    r.antenna_offset_z = g.antenna_offset_m.z;
    r.status = g.status;
    r.num_sats = g.num_sats;
    r.lag_sec = g.lag_s;
    // Each condition sets its own bit: vertical velocity and lag alone give 1 + 8 = 9.
    r.flags =
        uint8_t((g.have_vertical_velocity ? FLAG_HAVE_VERTICAL_VELOCITY : 0) |
                (g.horizontal_accuracy_ok ? FLAG_HORIZONTAL_ACCURACY : 0) |
                (g.vertical_accuracy_ok ? FLAG_VERTICAL_ACCURACY : 0) | (g.lag_ok ? FLAG_LAG : 0) |
                (g.speed_accuracy_ok ? FLAG_SPEED_ACCURACY : 0) | (g.yaw_ok ? FLAG_GPS_YAW : 0));

    log_RGPJ &j = _RGPJ[i].body;
    j.last_message_time_ms = g.last_message_ms;
    j.velocity_x = g.velocity_ned_m_s.x;
    j.velocity_y = g.velocity_ned_m_s.y;
    j.velocity_z = g.velocity_ned_m_s.z;
    j.speed_accuracy = g.speed_accuracy_m_s;
    j.yaw_deg = g.yaw_deg;
    j.yaw_accuracy_deg = g.yaw_accuracy_deg;
    j.yaw_deg_time_ms = g.yaw_time_ms;
    j.lat = g.location.lat;
    j.lng = g.location.lng;
    j.alt = g.location.alt;
    j.horizontal_accuracy = g.horizontal_accuracy_m;
    j.vertical_accuracy = g.vertical_accuracy_m;
    j.hdop = g.hdop;
    _location[i] = g.location;
}
