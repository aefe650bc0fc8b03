// HK_GPS: the blended instance (2), the weighted combination of the two
// receivers when GPS_AUTO_SWITCH is 2. Weights are inverse variances of
// the accuracy metrics GPS_BLEND_MASK selects, averaged over the metrics
// that could be formed; a health counter rises by 10 on every cycle
// blending fails and falls by 1 on every cycle it works, and blending is
// used while it is below 50.
#include "core/math/HK_Math.hpp"
#include "hal/HK_HAL_System.hpp"
#include "sensors/gps/HK_GPS.hpp"
#include "sensors/gps/HK_GPS_Backend.hpp"

#include <cmath>

namespace {
// GPS_BLEND_MASK bits.
constexpr int8_t BLEND_MASK_USE_HPOS_ACC = 1;
constexpr int8_t BLEND_MASK_USE_VPOS_ACC = 2;
constexpr int8_t BLEND_MASK_USE_SPD_ACC = 4;
// Health counter: step up on a failure, its ceiling, the level that stops
// blending.
constexpr uint8_t BLEND_COUNTER_FAILURE_INCREMENT = 10;
// The ceiling limits how long recovery takes: from 100 it needs 51 good cycles to come down to 49,
// the first healthy value. From 0, five failures in a row reach 50.
constexpr uint8_t BLEND_COUNTER_MAX = 100;
constexpr uint8_t BLEND_COUNTER_UNHEALTHY = 50;
// Accuracies below this are not used as weights (m, m/s).
constexpr float MIN_ACCURACY = 0.001f;
// The "worst" accuracy the blended record starts from.
constexpr float RESET_ACCURACY = 1.0e6f;
// The count of usable metrics grows in whole steps of 1, so this comparison just tells none from
// one or more.
constexpr float WEIGHT_EPSILON = 1.1920929e-7f;
} // namespace

// Looks at the history held in the counter, not at the present cycle. A single failed cycle turns
// _output_is_blended off while this can still return true.
bool HK_GPS::blend_health_check() const
{
    return _blend_health_counter < BLEND_COUNTER_UNHEALTHY;
}

// Moves the counter by what calc_blend_weights returned, before the health gate has its say. The
// order matters: if the gated result were counted, an unhealthy counter would read its own veto as
// a failure and could not fall again.
void HK_GPS::run_blending()
{
    _output_is_blended = calc_blend_weights();
    if (!_output_is_blended) {
        // The counter is at most 100 here, so the sum is at most 110 and fits in 8 bits before it
        // is clamped.
        _blend_health_counter = uint8_t(_blend_health_counter + BLEND_COUNTER_FAILURE_INCREMENT);
        if (_blend_health_counter > BLEND_COUNTER_MAX) {
            _blend_health_counter = BLEND_COUNTER_MAX;
        }
    } else if (_blend_health_counter > 0) {
        _blend_health_counter--;
    }
    // Even a cycle with good weights is not used until the counter has dropped below the level.
    if (_blend_health_counter >= BLEND_COUNTER_UNHEALTHY) {
        _output_is_blended = false;
    }
}

// Fills _blend_weights so that they add up to 1 and returns true, or leaves both at 0 and returns
// false. It also stores the older receiver time in the blended record, which calc_blended_state
// carries over.
bool HK_GPS::calc_blend_weights()
{
    _blend_weights[0] = 0.0f;
    _blend_weights[1] = 0.0f;
    if (state[0].status < GPS_OK_FIX_2D || state[1].status < GPS_OK_FIX_2D) {
        return false;
    }
    uint32_t newest_ms = 0;
    // Starts at the maximum so that the first real stamp replaces it. If it is still the maximum
    // after the loop, neither receiver has a time stamp.
    uint32_t oldest_ms = UINT32_MAX;
    uint16_t max_rate_ms = 0;
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        const GPS_State &s = state[i];
        if (s.last_gps_time_ms != 0) {
            newest_ms = s.last_gps_time_ms > newest_ms ? s.last_gps_time_ms : newest_ms;
            oldest_ms = s.last_gps_time_ms < oldest_ms ? s.last_gps_time_ms : oldest_ms;
        }
        const uint16_t rate = get_rate_ms(i);
        max_rate_ms = rate > max_rate_ms ? rate : max_rate_ms;
        // An infinite accuracy in either receiver refuses the whole blend, even for a metric the
        // mask leaves out.
        if (std::isinf(s.speed_accuracy) || std::isinf(s.horizontal_accuracy) ||
            std::isinf(s.vertical_accuracy)) {
            return false;
        }
    }
    // The slower receiver sets the limit: with intervals of 100 and 200 ms a gap of 399 ms passes
    // and one of 400 ms does not.
    if (oldest_ms == UINT32_MAX || newest_ms - oldest_ms >= 2U * max_rate_ms) {
        return false; // one receiver has stopped
    }
    // The older of the two stamps, so the blend does not claim to be fresher than its oldest
    // input. It stays written even if no metric can be formed below.
    state[GPS_BLENDED_INSTANCE].last_gps_time_ms = oldest_ms;

    // The sums of squared accuracies of each metric, 0 when a receiver
    // that should take part reports none.
    const int8_t mask = _blend_mask.get();
    // Member pointers let the same loops serve all three accuracies. The rows of the table and the
    // entries of sums share one index.
    struct Metric {
        int8_t bit;
        GPS_FixStatus min_status;
        float GPS_State::*accuracy;
        bool GPS_State::*have;
    };
    const Metric metrics[] = {
        {BLEND_MASK_USE_HPOS_ACC, GPS_OK_FIX_2D, &GPS_State::horizontal_accuracy,
         &GPS_State::have_horizontal_accuracy},
        {BLEND_MASK_USE_VPOS_ACC, GPS_OK_FIX_3D, &GPS_State::vertical_accuracy,
         &GPS_State::have_vertical_accuracy},
        {BLEND_MASK_USE_SPD_ACC, GPS_OK_FIX_3D, &GPS_State::speed_accuracy,
         &GPS_State::have_speed_accuracy},
    };
    float sums[3] = {0.0f, 0.0f, 0.0f};
    for (uint8_t m = 0; m < 3; m++) {
        const Metric &mt = metrics[m];
        if ((mask & mt.bit) == 0) {
            continue;
        }
        for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
            const GPS_State &s = state[i];
            // Too low a fix for this metric only leaves the receiver out; the sum can still come
            // from the other one.
            if (s.status < mt.min_status) {
                continue;
            }
            const float acc = s.*mt.accuracy;
            // A receiver that has the fix but no usable accuracy cancels the metric. The break
            // keeps the other receiver from adding to the sum again after it was zeroed.
            if (!(s.*mt.have) || acc <= 0.0f) {
                sums[m] = 0.0f;
                break;
            }
            sums[m] += acc * acc;
        }
    }
    if (sums[0] <= 0.0f && sums[1] <= 0.0f && sums[2] <= 0.0f) {
        return false;
    }
    float weights[GPS_MAX_RECEIVERS] = {0.0f, 0.0f};
    float counted = 0.0f;
    for (uint8_t m = 0; m < 3; m++) {
        if (sums[m] <= 0.0f) {
            continue;
        }
        const Metric &mt = metrics[m];
        // Each share is the inverse variance divided by the total, and the sum cancels out.
        // Accuracies of 1 m and 2 m give a sum of 5, raw values 5 and 1.25, and shares 0.8 and
        // 0.2.
        float raw[GPS_MAX_RECEIVERS] = {0.0f, 0.0f};
        float total = 0.0f;
        for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
            const GPS_State &s = state[i];
            const float acc = s.*mt.accuracy;
            if (s.status >= mt.min_status && acc >= MIN_ACCURACY) {
                raw[i] = sums[m] / (acc * acc);
                total += raw[i];
            }
        }
        // Both accuracies may lie below MIN_ACCURACY, which leaves the total at 0. The metric is
        // then not counted and nothing is divided by zero.
        if (total > 0.0f) {
            for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
                weights[i] += raw[i] / total;
            }
            counted += 1.0f;
        }
    }
    if (counted < WEIGHT_EPSILON) {
        return false;
    }
    // The mean over the counted metrics: shares of 0.8 and 0.2 from one and 0.5 and 0.5 from
    // another give weights 0.65 and 0.35.
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        _blend_weights[i] = weights[i] / counted;
    }
    return true;
}

// Rebuilds the blended record from scratch out of the two receivers. It relies on
// calc_blend_weights having run first, for the weights and for the time stamp saved on the next
// lines.
void HK_GPS::calc_blended_state()
{
    GPS_State &b = state[GPS_BLENDED_INSTANCE];
    GPS_timing &bt = timing[GPS_BLENDED_INSTANCE];
    const uint32_t last_gps_time_ms = b.last_gps_time_ms; // set by the weights
    b = GPS_State{};
    b.instance = GPS_BLENDED_INSTANCE;
    b.status = NO_FIX;
    b.hdop = DOP_UNKNOWN;
    b.vdop = DOP_UNKNOWN;
    // Starting values that a smaller positive accuracy replaces. The matching have_ flag is raised
    // only at that moment, so the large number is not reported as a measurement.
    b.speed_accuracy = RESET_ACCURACY;
    b.horizontal_accuracy = RESET_ACCURACY;
    b.vertical_accuracy = RESET_ACCURACY;
    b.last_gps_time_ms = last_gps_time_ms;
    // Kept before the timing is cleared, since the end of this method compares against it to see
    // whether a message has come in.
    const uint32_t last_message_before_ms = bt.last_message_time_ms;
    _blended_antenna_offset = Vector3<float>();
    _blended_lag_sec = 0.0f;
    bt.last_fix_time_ms = 0;
    bt.last_message_time_ms = 0;

    if (state[0].have_undulation) {
        b.undulation = state[0].undulation;
        b.have_undulation = true;
    } else if (state[1].have_undulation) {
        b.undulation = state[1].undulation;
        b.have_undulation = true;
    }
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        const GPS_State &s = state[i];
        const float w = _blend_weights[i];
        // Status, satellite count, dilutions and accuracies take the better receiver's value;
        // velocity and antenna offset are weighted sums.
        if (s.status > b.status) {
            b.status = s.status;
        }
        b.velocity += s.velocity * w;
        if (s.have_horizontal_accuracy && s.horizontal_accuracy > 0.0f &&
            s.horizontal_accuracy < b.horizontal_accuracy) {
            b.horizontal_accuracy = s.horizontal_accuracy;
            b.have_horizontal_accuracy = true;
        }
        if (s.have_vertical_accuracy && s.vertical_accuracy > 0.0f &&
            s.vertical_accuracy < b.vertical_accuracy) {
            b.vertical_accuracy = s.vertical_accuracy;
            b.have_vertical_accuracy = true;
        }
        if (s.have_speed_accuracy && s.speed_accuracy > 0.0f &&
            s.speed_accuracy < b.speed_accuracy) {
            b.speed_accuracy = s.speed_accuracy;
            b.have_speed_accuracy = true;
        }
        b.have_vertical_velocity = b.have_vertical_velocity || s.have_vertical_velocity;
        // A dilution of 0 counts as not reported and must not win as the smallest.
        if (s.hdop > 0 && s.hdop < b.hdop) {
            b.hdop = s.hdop;
        }
        if (s.vdop > 0 && s.vdop < b.vdop) {
            b.vdop = s.vdop;
        }
        if (s.num_sats > b.num_sats) {
            b.num_sats = s.num_sats;
        }
        _blended_antenna_offset += _antenna_offset[i].get() * w;
        if (timing[i].last_fix_time_ms > bt.last_fix_time_ms) {
            bt.last_fix_time_ms = timing[i].last_fix_time_ms;
        }
        if (timing[i].last_message_time_ms > bt.last_message_time_ms) {
            bt.last_message_time_ms = timing[i].last_message_time_ms;
        }
    }

    // Position: from the heavier receiver, moved towards the other by its
    // weight.
    const uint8_t best = _blend_weights[1] > _blend_weights[0] ? 1 : 0;
    const uint8_t other = best ^ 1U;
    b.location = state[best].location;
    if (_blend_weights[other] > 0.0f) {
        // The weighted share of the way to the other receiver, taken on
        // the 1e-7 degree grid itself (the flat-earth metres in and out
        // cancel) and rounded, so the result stays within half a step.
        const float w = _blend_weights[other];
        const Location &o = state[other].location;
        // Formed in 64 bits because the raw difference can reach 3.6e9. Across the date line, from
        // 1799999999 to -1799999999, it is -3599999998, which becomes 2: the short way round.
        int64_t dlng = int64_t(o.lng) - int64_t(b.location.lng);
        if (dlng > 1800000000LL) {
            dlng -= 3600000000LL;
        } else if (dlng < -1800000000LL) {
            dlng += 3600000000LL;
        }
        const int32_t dlat = o.lat - b.location.lat;
        b.location.lat += int32_t(lroundf(float(dlat) * w));
        int64_t lng = int64_t(b.location.lng) + lroundf(float(dlng) * w);
        // The step may have crossed 180 degrees, so the sum is brought back into range before it
        // is narrowed to 32 bits.
        if (lng > 1800000000LL) {
            lng -= 3600000000LL;
        } else if (lng < -1800000000LL) {
            lng += 3600000000LL;
        }
        b.location.lng = int32_t(lng);
        b.location.alt += int32_t(float(o.alt - b.location.alt) * w);
    }
    // Speed and course come from the blended velocity and so agree with it. Averaging courses
    // would fail near north, where 350 and 10 degrees would give 180.
    b.ground_speed = sqrtf(b.velocity.x * b.velocity.x + b.velocity.y * b.velocity.y);
    b.ground_course = wrap_360(atan2f(b.velocity.y, b.velocity.x) * HK_RAD_TO_DEG);

    // Time: the weighted time of week, formed on the difference so single
    // precision keeps the milliseconds.
    const float w1 = _blend_weights[1];
    // Times of week from different weeks cannot be interpolated, so week and time are then taken
    // together from the heavier receiver.
    if (_blend_weights[0] > 0.0f && w1 > 0.0f && state[0].time_week != 0 &&
        state[0].time_week != state[1].time_week) {
        b.time_week = state[best].time_week;
        b.time_week_ms = state[best].time_week_ms;
    } else {
        b.time_week = state[best].time_week;
        if (_blend_weights[0] > 0.0f && w1 > 0.0f) {
            // The signed difference also works when receiver 1 is behind: 1000 and 800 with a
            // weight of 0.25 give -50, so 950.
            const int32_t d_ms = int32_t(state[1].time_week_ms - state[0].time_week_ms);
            b.time_week_ms = state[0].time_week_ms + uint32_t(int32_t(float(d_ms) * w1));
        } else {
            b.time_week_ms = state[best].time_week_ms;
        }
    }
    // The same interpolation for millisecond stamps. The signed difference holds across a wrap of
    // the 32-bit counter, and with one weight at 0 the other receiver's stamp is returned
    // unchanged.
    auto weighted_ms = [this, w1](uint32_t t0, uint32_t t1) {
        if (_blend_weights[0] > 0.0f && w1 > 0.0f) {
            return t0 + uint32_t(int32_t(float(int32_t(t1 - t0)) * w1));
        }
        return w1 > 0.0f ? t1 : t0;
    };
    bt.last_fix_time_ms = weighted_ms(timing[0].last_fix_time_ms, timing[1].last_fix_time_ms);
    bt.last_message_time_ms =
        weighted_ms(timing[0].last_message_time_ms, timing[1].last_message_time_ms);
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        float lag_s = 0.0f;
        (void)get_lag(i, lag_s);
        _blended_lag_sec += lag_s * _blend_weights[i];
    }
    // Logged only when the blended message time has moved forward, so cycles without new messages
    // add no records.
    if (bt.last_message_time_ms > last_message_before_ms && should_log()) {
        Write_GPS(GPS_BLENDED_INSTANCE);
    }
}
