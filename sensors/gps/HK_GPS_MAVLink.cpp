// HK_GPS: the ground-station side: correction data from GPS_INJECT_DATA
// and GPS_RTCM_DATA, and the fill of GPS_RAW_INT and GPS2_RAW.
#include "mavlink/HK_MAVLinkMessages.hpp"
#include "sensors/gps/HK_GPS.hpp"
#include "sensors/gps/HK_GPS_Backend.hpp"

namespace {
// GPS_INJECT_DATA holds at most this many bytes.
constexpr uint8_t INJECT_DATA_MAX = 110;
} // namespace

// The two correction messages go to the front end's injection path, and other ids are offered to
// each existing driver whose type is not GPS_TYPE_NONE. The length byte comes off the link, so it
// is compared with the capacity first: a GPS_INJECT_DATA claiming 111 bytes is dropped whole
// instead of being read past its array.
void HK_GPS::handle_msg(mavlink_channel_t chan, const mavlink_message_t &msg)
{
    (void)chan;
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_GPS_INJECT_DATA: {
        mavlink_gps_inject_data_t packet;
        mavlink_msg_gps_inject_data_decode(&msg, &packet);
        if (packet.len <= INJECT_DATA_MAX) {
            inject_data(packet.data, packet.len);
        }
        break;
    }
    case MAVLINK_MSG_ID_GPS_RTCM_DATA: {
        mavlink_gps_rtcm_data_t packet;
        mavlink_msg_gps_rtcm_data_decode(&msg, &packet);
        if (packet.len <= RTCM_FRAGMENT_LEN) {
            handle_gps_rtcm_fragment(packet.flags, packet.data, packet.len);
        }
        break;
    }
    default:
        for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
            if (_type[i].get() != GPS_TYPE_NONE && drivers[i] != nullptr) {
                drivers[i]->handle_msg(msg);
            }
        }
        break;
    }
}

namespace {
// Both messages share these field names, so one template fills either. Centimetres become
// millimetres and metres are scaled by 1000: alt 6000 cm gives 60000, and an undulation of -40 m
// gives an ellipsoid height of 100000. A quantity the state marks absent is sent as 0.
template <typename M> void fill_common(const HK_GPS &gps, uint8_t i, bool disabled, M &m)
{
    const HK_GPS::GPS_State &s = gps.get_state(i);
    m.time_usec = uint64_t(gps.last_fix_time_ms(i)) * 1000U;
    m.fix_type = uint8_t(s.status);
    // Disabling only lowers the reported fix. A status already at or below NO_FIX passes
    // unchanged, so a receiver that is not there still shows as such.
    if (disabled && m.fix_type > HK_GPS::NO_FIX) {
        m.fix_type = HK_GPS::NO_FIX;
    }
    m.lat = s.location.lat;
    m.lon = s.location.lng;
    m.alt = s.location.alt * 10;
    m.eph = s.hdop;
    m.epv = s.vdop;
    m.vel = uint16_t(s.ground_speed * 100.0f);
    m.cog = uint16_t(s.ground_course * 100.0f);
    m.satellites_visible = s.num_sats;
    m.alt_ellipsoid = s.have_undulation ? int32_t(float(m.alt) - s.undulation * 1000.0f) : 0;
    m.h_acc = s.have_horizontal_accuracy ? uint32_t(s.horizontal_accuracy * 1000.0f) : 0;
    m.v_acc = s.have_vertical_accuracy ? uint32_t(s.vertical_accuracy * 1000.0f) : 0;
    m.vel_acc = s.have_speed_accuracy ? uint32_t(s.speed_accuracy * 1000.0f) : 0;
    m.hdg_acc = 0;
    m.yaw = gps.gps_yaw_cdeg(i);
}
} // namespace

void HK_GPS::fill_gps_raw_int(mavlink_gps_raw_int_t &msg) const
{
    fill_common(*this, 0, _force_disable_gps, msg);
}

bool HK_GPS::fill_gps2_raw(mavlink_gps2_raw_t &msg) const
{
    // With no second receiver configured, msg is left untouched and false tells the caller that it
    // holds nothing to send.
    if (_type[1].get() == GPS_TYPE_NONE) {
        return false;
    }
    fill_common(*this, 1, _force_disable_gps, msg);
    msg.dgps_age = state[1].rtk_age_ms;
    msg.dgps_numch = state[1].rtk_num_sats;
    return true;
}

void HK_GPS::send_mavlink_gps_rtk(mavlink_channel_t chan, uint8_t instance)
{
    // No driver of this system reports RTK baselines over MAVLink.
    (void)chan;
    (void)instance;
}
