/*
 * Simulates a GNSS receiver whose fix is the ground truth plus slowly wandering position and
 * velocity errors. One timer advances the errors and sends the fix, a second sends the dilution
 * figures and the receiver status. In the other direction wants() lets RTCM correction messages
 * through the base's filter and on_transfer() counts their bytes, which have no effect on the fix.
 */
#include "sim/devices/can/GnssPeer.hpp"

#include "sim/devices/TruthHistory.hpp"
#include "sim/devices/gps/UbloxModel.hpp"
#include "sim/world/Wgs84.hpp"
#include "sim/world/World.hpp"

#include "dronecan/halvark/gnss/Status.hpp"
#include "dronecan/uavcan/equipment/gnss/Auxiliary.hpp"
#include "dronecan/uavcan/equipment/gnss/Fix2.hpp"
#include "dronecan/uavcan/equipment/gnss/RTCMStream.hpp"

#include <cmath>

namespace sim {

namespace {

using Fix2 = HK_DSDL::uavcan::equipment::gnss::Fix2;
using Auxiliary = HK_DSDL::uavcan::equipment::gnss::Auxiliary;
using GnssStatus = HK_DSDL::halvark::gnss::Status;
using RTCMStream = HK_DSDL::uavcan::equipment::gnss::RTCMStream;

constexpr double DEG_TO_RAD = 3.14159265358979323846 / 180.0;
constexpr double RAD_TO_DEG = 180.0 / 3.14159265358979323846;

} // namespace

GnssPeer::GnssPeer(const CanPeerContext &context, uint8_t address)
    : DroneCANPeer(context, "gnss", address)
{
}

// The error clock starts here, so the first step of the error model spans one fix period and not
// the time since the simulation began. The second timer begins half a period in.
void GnssPeer::on_running(uint64_t now_us)
{
    _last_error_us = now_us;
    every(now_us, FIX_PERIOD_US, FIX_PERIOD_US,
          [](DroneCANPeer &p) { static_cast<GnssPeer &>(p).send_fix(); });
    every(now_us, AUX_PERIOD_US / 2, AUX_PERIOD_US,
          [](DroneCANPeer &p) { static_cast<GnssPeer &>(p).send_aux_and_status(); });
}

// Returning true must go with setting the signature, since the base hands it to the reassembler;
// on false the frame is dropped there.
bool GnssPeer::wants(dronecan::Kind kind, uint16_t type, uint64_t &signature) const
{
    if (kind == dronecan::Kind::Message && type == RTCMStream::ID) {
        signature = RTCMStream::SIGNATURE;
        return true;
    }
    return false;
}

void GnssPeer::on_transfer(const dronecan::Transfer &t, uint64_t now_us)
{
    (void)now_us;
    RTCMStream m{};
    // Only messages that decode add to the count.
    if (t.type == RTCMStream::ID && m.decode(t.payload.data(), uint32_t(t.payload.size()))) {
        _rtcm_bytes += m.data.len;
    }
}

void GnssPeer::send_fix()
{
    const uint64_t now = VirtualCanBus::now_us();
    // First-order Gauss-Markov: x' = -x/tau + w, stationary sd sigma.
    const double dt_s = double(now - _last_error_us) * 1e-6;
    _last_error_us = now;
    // The old error keeps the share a, and b scales the new noise so that a² + b² = 1 and the
    // spread stays at sigma. For a step as long as TAU_S, a is about 0.368 and b about 0.930.
    const double a = std::exp(-dt_s / TAU_S);
    const double b = std::sqrt(1.0 - a * a);
    for (int i = 0; i < 3; i++) {
        const double sp = i < 2 ? SIGMA_H_M : SIGMA_V_M;
        _pos_err[i] = a * _pos_err[i] + b * sp * rng().normal();
        _vel_err[i] = a * _vel_err[i] + b * SIGMA_VEL_M_S * rng().normal();
    }
    GroundTruth t;
    // Tested after the errors have advanced, so they keep evolving while there is no truth to
    // send.
    if (!truth_at(now, t)) {
        return;
    }
    const double lat_rad = t.lat_deg * DEG_TO_RAD;
    // Metres north divided by the meridian radius give radians: 6.4 m over about 6400 km is 1e-6
    // rad, or 0.0000573 degrees. For longitude the radius shrinks with the cosine of the latitude,
    // so at 60 degrees the same metres make about twice the angle.
    const double lat_deg = t.lat_deg + _pos_err[0] / Wgs84::meridian_radius_m(lat_rad) * RAD_TO_DEG;
    const double lon_deg =
        t.lon_deg +
        _pos_err[1] / (Wgs84::prime_vertical_radius_m(lat_rad) * std::cos(lat_rad)) * RAD_TO_DEG;
    // The third error points down, so a positive one lowers the height.
    const double hmsl_m = t.alt_m - _pos_err[2];

    Fix2 m{};
    m.timestamp.usec = now;
    m.gnss_timestamp.usec = UbloxModel::UTC_START_UNIX_S * 1000000ULL + now;
    m.gnss_time_standard = Fix2::GNSS_TIME_STANDARD_UTC;
    m.num_leap_seconds = UbloxModel::LEAP_SECONDS;
    // Needs 64 bits: 47.5 degrees becomes 4750000000, more than an int32_t holds.
    m.latitude_deg_1e8 = int64_t(std::llround(lat_deg * 1e8));
    m.longitude_deg_1e8 = int64_t(std::llround(lon_deg * 1e8));
    m.height_msl_mm = int32_t(std::llround(hmsl_m * 1000.0));
    m.height_ellipsoid_mm = int32_t(std::llround((hmsl_m + UbloxModel::GEOID_HEIGHT_M) * 1000.0));
    m.ned_velocity[0] = faulty(float(t.velocity_ned_m_s.x + _vel_err[0]));
    m.ned_velocity[1] = faulty(float(t.velocity_ned_m_s.y + _vel_err[1]));
    m.ned_velocity[2] = faulty(float(t.velocity_ned_m_s.z + _vel_err[2]));
    // The nofix fault changes only the satellite count and the status; position, velocity and
    // covariance are still sent.
    const bool fix = !fault("nofix");
    m.sats_used = fix ? SATS : 0;
    m.status = fix ? Fix2::STATUS_3D_FIX : Fix2::STATUS_NO_FIX;
    m.mode = Fix2::MODE_SINGLE;
    // Position (north, east, down) and velocity variances.
    m.covariance.len = 6;
    m.covariance.data[0] = faulty(float(SIGMA_H_M * SIGMA_H_M));
    m.covariance.data[1] = float(SIGMA_H_M * SIGMA_H_M);
    m.covariance.data[2] = float(SIGMA_V_M * SIGMA_V_M);
    // Entries 3 to 5 are the three velocity variances, after the three for position.
    for (int i = 3; i < 6; i++) {
        m.covariance.data[i] = float(SIGMA_VEL_M_S * SIGMA_VEL_M_S);
    }
    m.pdop = 1.4f;
    broadcast(m);
}

void GnssPeer::send_aux_and_status()
{
    Auxiliary aux{};
    aux.hdop = HDOP;
    aux.vdop = VDOP;
    aux.pdop = 1.4f;
    aux.gdop = NAN;
    aux.tdop = NAN;
    aux.ndop = NAN;
    aux.edop = NAN;
    aux.sats_visible = SATS + 4;
    aux.sats_used = SATS;
    broadcast(aux);
    GnssStatus s{};
    // Follows the same fault that sets the health in the base's NodeStatus, so the two messages
    // agree.
    s.healthy = !fault("unhealthy");
    s.status = GnssStatus::STATUS_LOGGING | GnssStatus::STATUS_ARMABLE;
    s.error_codes = 0;
    broadcast(s);
}

} // namespace sim
