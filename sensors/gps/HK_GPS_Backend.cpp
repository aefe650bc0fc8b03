#include "sensors/gps/HK_GPS_Backend.hpp"

#include "core/math/HK_Math.hpp"
#include "core/math/Matrix3.hpp"
#include "hal/HK_HAL_System.hpp"
#include "hal/InternalErrorReport.hpp"
#include "hal/StatusTextSink.hpp"
#include "hal/UARTDriver.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {
// Receiver time stamps are taken on this grid, ms.
constexpr uint32_t ITOW_ROUND_MS = 50;
// Equal rounded intervals needed before one is adopted as the rate.
constexpr uint16_t RATE_LEARN_COUNT = 5;
// Learned-rate fallback bounds, ms.
constexpr uint16_t RATE_MIN_MS = 50;
constexpr uint16_t RATE_MAX_MS = 200;
// A fix this much later than the lag counts as lagged, s.
constexpr float LAG_MARGIN_S = 0.05f;
// Moving baseline: shortest usable antenna separation, m; allowed length
// error as a fraction of the shorter of the two lengths.
constexpr float MB_MIN_LENGTH_M = 0.05f;
constexpr float MB_LENGTH_ERROR_RATIO = 0.2f;
// The attitude is rotated back over these spans to bound the down distance.
constexpr float MB_BACKROTATE_SHORT_S = 0.05f;
constexpr float MB_BACKROTATE_LONG_S = 0.25f;
} // namespace

HK_GPS_Backend::HK_GPS_Backend(HK_GPS &gps_, HK_GPS::GPS_State &state_, HK_HAL::UARTDriver *port_)
    : port(port_), gps(gps_), state(state_)
{
    state.have_speed_accuracy = false;
    state.have_horizontal_accuracy = false;
    state.have_vertical_accuracy = false;
}

void HK_GPS_Backend::inject_data(const uint8_t *data, uint16_t len)
{
    if (port != nullptr && port->txspace() > len) {
        (void)port->write(data, len);
    }
}

void HK_GPS_Backend::velocity_to_speed_course(HK_GPS::GPS_State &s)
{
    const float n = s.velocity.x;
    const float e = s.velocity.y;
    s.ground_speed = sqrtf(n * n + e * e);
    s.ground_course = wrap_360(atan2f(e, n) * HK_RAD_TO_DEG);
}

void HK_GPS_Backend::set_alt_amsl_cm(HK_GPS::GPS_State &s, int32_t alt_amsl_cm)
{
    if ((gps._driver_options.get() & HK_GPS::DRV_OPTION_ELLIPSOID_ALT) != 0 && s.have_undulation) {
        alt_amsl_cm = int32_t(float(alt_amsl_cm) - s.undulation * 100.0f);
    }
    s.location.alt = alt_amsl_cm;
}

bool HK_GPS_Backend::should_log() const
{
    return gps.should_log();
}

void HK_GPS_Backend::_detection_message(char *buffer, uint8_t buflen) const
{
    const uint8_t instance = state.instance;
    if (instance < HK_GPS::GPS_MAX_RECEIVERS && gps.detect_state[instance].auto_detected_baud) {
        snprintf(buffer, buflen, "GPS %d: detected as %s at %d baud", int(instance) + 1, name(),
                 int(gps.detect_state[instance].probe_baud));
    } else {
        snprintf(buffer, buflen, "GPS %d: specified as %s", int(instance) + 1, name());
    }
}

void HK_GPS_Backend::broadcast_gps_type() const
{
    char buffer[64];
    _detection_message(buffer, sizeof(buffer));
    HK_HAL::StatusTextSink::send(HK_HAL::StatusTextSink::SEVERITY_INFO, "%s", buffer);
}

void HK_GPS_Backend::Write_HK_Logger_Log_Startup_messages() const
{
    char buffer[64];
    _detection_message(buffer, sizeof(buffer));
    gps.neighbours().write_message(buffer);
}

uint32_t HK_GPS_Backend::get_last_itow_ms() const
{
    if (!_have_itow) {
        return state.time_week_ms;
    }
    if (_itow_offset_ms == 0) {
        return _last_itow_ms;
    }
    return uint32_t(_pseudo_itow_us / 1000U) + _itow_offset_ms;
}

void HK_GPS_Backend::check_new_itow(uint32_t itow, uint32_t msg_length)
{
    if (itow == _last_itow_ms) {
        return;
    }
    const bool had_itow = _have_itow;
    const uint32_t itow_step_ms = itow - _last_itow_ms;
    _have_itow = true;
    _last_itow_ms = itow;
    const uint64_t local_us = port != nullptr
                                  ? port->receive_time_constraint_us(uint16_t(msg_length))
                                  : HK_HAL::micros64();
    const uint32_t now_ms = HK_HAL::millis();
    uint32_t dt_ms = now_ms - _last_ms;
    dt_ms = ((dt_ms + ITOW_ROUND_MS / 2) / ITOW_ROUND_MS) * ITOW_ROUND_MS;
    _last_ms = now_ms;

    if (dt_ms == _last_rate_ms) {
        if (_rate_counter < RATE_LEARN_COUNT) {
            _rate_counter++;
        } else if (_rate_ms != dt_ms) {
            _rate_ms = dt_ms;
        }
    } else {
        _rate_counter = 0;
        _last_rate_ms = dt_ms;
        if (_rate_ms != 0) {
            set_pps_desired_freq(uint8_t(1000U / _rate_ms));
        }
    }
    if (_rate_ms == 0) {
        _rate_ms =
            constrain_value<uint16_t>(gps.get_rate_ms(state.instance), RATE_MIN_MS, RATE_MAX_MS);
    }
    // The interval in whole receiver periods.
    const uint32_t periods = (dt_ms + _rate_ms / 2) / _rate_ms;
    _pseudo_itow_us += uint64_t(periods) * _rate_ms * 1000U;

    // Only a message read in its own update says when it arrived: one
    // that waited in the port behind others (a backlog read at once after
    // detection, a loop that fell behind) advanced the receiver's time by
    // more than the updates did, and its receive time is merely a bound.
    // Such a sample would set the link offset from a time that is not its
    // arrival and skew every later fix time until a convergence window
    // passed, so it is timed by its receive bound alone.
    const bool in_step = had_itow && itow_step_ms == periods * _rate_ms;
    state.last_corrected_gps_time_us =
        in_step ? jitter_correction.correct_offboard_timestamp_usec(_pseudo_itow_us, local_us)
                : local_us;
    state.corrected_timestamp_updated = true;

    float lag_s = 0.0f;
    if (gps.get_lag(state.instance, lag_s)) {
        const float age_s =
            float(now_ms - uint32_t(state.last_corrected_gps_time_us / 1000U)) * 0.001f;
        if (age_s > lag_s + LAG_MARGIN_S) {
            state.lagged_sample_count++;
        } else {
            state.lagged_sample_count = 0;
        }
    }
    if (state.status >= HK_GPS::GPS_OK_FIX_2D) {
        _itow_offset_ms = itow - uint32_t(_pseudo_itow_us / 1000U);
    }
}

bool HK_GPS_Backend::calculate_moving_base_yaw(float reported_heading_deg,
                                               float reported_distance_m, float reported_d_m)
{
    return calculate_moving_base_yaw(state, reported_heading_deg, reported_distance_m,
                                     reported_d_m);
}

bool HK_GPS_Backend::calculate_moving_base_yaw(HK_GPS::GPS_State &s, float reported_heading_deg,
                                               float reported_distance_m, float reported_d_m)
{
    const uint8_t instance = s.instance < HK_GPS::GPS_MAX_RECEIVERS ? s.instance : 0;
    const uint8_t other = instance ^ 1U;
    Vector3<float> offset;
    bool ok = true;
    switch (gps.mb_params[instance].type.get()) {
    case 0:
        offset = gps._antenna_offset[other].get() - gps._antenna_offset[instance].get();
        break;
    case 1:
        offset = gps.mb_params[instance].base_offset.get();
        break;
    default:
        HK_HAL_INTERNAL_ERROR(flow_of_ctrl);
        ok = false;
        break;
    }
    float min_d = 0.0f;
    float max_d = 0.0f;
    if (ok) {
        const float length_m = offset.length();
        const float permitted_m = MB_LENGTH_ERROR_RATIO * fminf(length_m, reported_distance_m);
        ok = length_m >= MB_MIN_LENGTH_M && reported_distance_m >= MB_MIN_LENGTH_M &&
             fabsf(length_m - reported_distance_m) <= permitted_m;
        Matrix3<float> att;
        Vector3<float> gyro;
        if (ok && gps.neighbours().attitude(att, gyro)) {
            Matrix3<float> a1 = att;
            Matrix3<float> a2 = att;
            a1.rotate(gyro * -MB_BACKROTATE_SHORT_S);
            a2.rotate(gyro * -MB_BACKROTATE_LONG_S);
            const float d1 = -(a1 * offset).z;
            const float d2 = -(a2 * offset).z;
            min_d = fminf(d1, d2) - permitted_m;
            max_d = fmaxf(d1, d2) + permitted_m;
            ok = reported_d_m >= min_d && reported_d_m <= max_d;
        } else if (ok) {
            // Without an attitude the vehicle is taken as level.
            min_d = -offset.z - permitted_m;
            max_d = -offset.z + permitted_m;
            ok = reported_d_m >= min_d && reported_d_m <= max_d;
        }
    }
    if (ok) {
        s.gps_yaw = wrap_360(reported_heading_deg - atan2f(-offset.y, -offset.x) * HK_RAD_TO_DEG);
        s.have_gps_yaw = true;
        s.gps_yaw_time_ms = HK_HAL::millis();
    } else {
        s.have_gps_yaw = false;
    }
    // Every answer is logged, with the down-distance window it was judged
    // against (0 and 0 when the separation already failed).
    gps.neighbours().write_streaming("GPYW", "TimeUS,Id,RHD,RDist,RDown,MinCDown,MaxCDown,OK",
                                     "s#dmmmm-", "F-------", "QBfffffB", HK_HAL::micros64(),
                                     int(s.instance), double(reported_heading_deg),
                                     double(reported_distance_m), double(reported_d_m),
                                     double(min_d), double(max_d), int(s.have_gps_yaw ? 1 : 0));
    return s.have_gps_yaw;
}
