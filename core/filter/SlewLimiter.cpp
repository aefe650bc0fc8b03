/*
 * Each step turns the output's change into a filtered rate, updates a held peak per sign, and
 * smooths their mean twice: once for reporting, once, capped and faded by event age, for the gain.
 * The reported rate comes before the check on the maximum, so measurement continues with limiting
 * off. Steps build on stored state, so samples must arrive in order.
 */
#include "core/filter/SlewLimiter.hpp"

#include <cmath>

#include "core/control/HK_ControlSupport.hpp"

SlewLimiter::SlewLimiter(const float &slew_rate_max, const float &slew_rate_tau)
    : _slew_rate_max(&slew_rate_max), _slew_rate_tau(&slew_rate_tau), _slew_filter(SLEW_FILTER_HZ)
{
    // Makes the first rate blend with 0 rather than be adopted whole: a first sample of 1 after
    // 0.01 s gives about 61, not 100.
    _slew_filter.reset(0.0f);
}

float SlewLimiter::modifier(float sample, float dt_s)
{
    if (dt_s < FLT_EPSILON) {
        return 1.0f;
    }
    const float slew_rate_max = *_slew_rate_max;
    const float tau_s = *_slew_rate_tau;

    const float slew_rate = _slew_filter.apply((sample - _last_sample) / dt_s, dt_s);
    _last_sample = sample;
    const uint32_t now_ms = HK_ControlSupport::millis();

    const bool tau_usable = tau_s >= FLT_EPSILON;
    // Capping dt at tau keeps alpha within 1; beyond that a decaying peak would turn negative.
    const float decay_alpha = tau_usable ? fminf(dt_s, tau_s) / tau_s : 1.0f;
    const float attack_alpha = fminf(2.0f * decay_alpha, 1.0f);

    // Decaying peaks of the rate of each sign.
    if (slew_rate > _max_pos_slew_rate) {
        _max_pos_slew_rate = slew_rate;
        _max_pos_slew_event_ms = now_ms;
    } else if (now_ms - _max_pos_slew_event_ms > PEAK_HOLD_MS) {
        _max_pos_slew_rate *= (1.0f - decay_alpha);
    }
    if (-slew_rate > _max_neg_slew_rate) {
        _max_neg_slew_rate = -slew_rate;
        _max_neg_slew_event_ms = now_ms;
    } else if (now_ms - _max_neg_slew_event_ms > PEAK_HOLD_MS) {
        _max_neg_slew_rate *= (1.0f - decay_alpha);
    }

    const float raw_slew_rate = 0.5f * (_max_pos_slew_rate + _max_neg_slew_rate);
    _output_slew_rate = fminf(
        attack_alpha * raw_slew_rate + (1.0f - attack_alpha) * _output_slew_rate, raw_slew_rate);

    if (!is_positive(slew_rate_max)) {
        return 1.0f;
    }

    const float limit = 10.0f * slew_rate_max;
    // The cap keeps the gain at or above 1 / 14.5, about 0.07, however large a spike is.
    float input = 0.5f * (fminf(_max_pos_slew_rate, limit) + fminf(_max_neg_slew_rate, limit));

    // Excursions above the maximum count only when their signs alternate.
    if (!_pos_event_stored && slew_rate > slew_rate_max) {
        _pos_event_ms[_pos_event_index] = now_ms;
        _pos_event_index = uint8_t((_pos_event_index + 1) % 2);
        _pos_event_stored = true;
        _neg_event_stored = false;
    } else if (!_neg_event_stored && -slew_rate > slew_rate_max) {
        _neg_event_ms[_neg_event_index] = now_ms;
        _neg_event_index = uint8_t((_neg_event_index + 1) % 2);
        _neg_event_stored = true;
        _pos_event_stored = false;
    }

    // Full reduction needs the last two events of both signs inside the window; an unused slot
    // counts as an event at time 0.
    uint32_t oldest_ms = _pos_event_ms[0];
    const uint32_t others[] = {_pos_event_ms[1], _neg_event_ms[0], _neg_event_ms[1]};
    for (uint32_t t : others) {
        if (t < oldest_ms) {
            oldest_ms = t;
        }
    }
    const uint32_t age_ms = now_ms - oldest_ms;
    if (age_ms > EVENT_WINDOW_MS) {
        // With tau 1 s, an age of 1900 ms scales input by exp(-1), about 0.37.
        input = tau_usable ? input * expf(-0.001f * float(age_ms - EVENT_WINDOW_MS) / tau_s) : 0.0f;
    }

    _modifier_slew_rate =
        fminf(attack_alpha * input + (1.0f - attack_alpha) * _modifier_slew_rate, input);

    if (_modifier_slew_rate > slew_rate_max) {
        return slew_rate_max / (slew_rate_max + 1.5f * (_modifier_slew_rate - slew_rate_max));
    }
    return 1.0f;
}
