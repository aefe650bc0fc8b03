/*
 * Decides record by record whether a message id is due, from per-id timestamps and bitmaps. The
 * rate in force comes first, since one near zero turns limiting off; then the not-streaming
 * exemption, the answer stored for this tick, and last the elapsed time. Only that last step
 * updates the time and tick tables.
 */
#include "core/logger/HK_Logger_RateLimiter.hpp"

#include "core/logger/HK_Logger.hpp"

#include <cfloat>

namespace {
bool get_bit(const uint8_t *bits, uint8_t id)
{
    return (bits[id >> 3] & (1U << (id & 7U))) != 0;
}
void set_bit(uint8_t *bits, uint8_t id, bool v)
{
    const uint8_t mask = static_cast<uint8_t>(1U << (id & 7U));
    bits[id >> 3] = static_cast<uint8_t>(v ? (bits[id >> 3] | mask) : (bits[id >> 3] & ~mask));
}
} // namespace

HK_Logger_RateLimiter::HK_Logger_RateLimiter(const HK_Logger &front, const float &rate_hz,
                                             const float &disarm_rate_hz)
    : _front(front), _rate_hz(rate_hz), _disarm_rate_hz(disarm_rate_hz)
{
}

float HK_Logger_RateLimiter::current_rate_hz() const
{
    if (!_front.vehicle_is_armed() && !_front.in_log_persistance() && _disarm_rate_hz > 0.0f) {
        return _disarm_rate_hz;
    }
    return _rate_hz;
}

bool HK_Logger_RateLimiter::classify_not_streaming(uint8_t msg_id)
{
    if (get_bit(_not_streaming, msg_id)) {
        return true;
    }
    const LogStructure *s = _front.structure_for_msg_type(msg_id);
    if (s == nullptr || !s->streaming) {
        set_bit(_not_streaming, msg_id, true);
        return true;
    }
    return false;
}

bool HK_Logger_RateLimiter::should_log(uint8_t msg_id, bool streaming, uint16_t now_ms16,
                                       uint16_t tick)
{
    const float rate_hz = current_rate_hz();
    if (rate_hz < FLT_EPSILON) {
        return true;
    }
    // An id that has been timed once skips the table lookup, so a caller's streaming mark keeps
    // holding for later unmarked records.
    if (!streaming && !get_bit(_decided, msg_id) && classify_not_streaming(msg_id)) {
        return true;
    }
    if (get_bit(_decided, msg_id) && _last_tick[msg_id] == tick) {
        return get_bit(_last_result, msg_id);
    }
    const uint16_t interval_ms = static_cast<uint16_t>(1000.0f / rate_hz);
    const bool first = !get_bit(_decided, msg_id);
    // The cast keeps the difference in 16 bits across a clock wrap: at 50 Hz the interval is 20
    // ms, and 65530 to 20 counts as 26 ms, so the record passes.
    const bool pass =
        first || static_cast<uint16_t>(now_ms16 - _last_send_ms[msg_id]) >= interval_ms;
    if (pass) {
        _last_send_ms[msg_id] = now_ms16;
    }
    set_bit(_decided, msg_id, true);
    _last_tick[msg_id] = tick;
    set_bit(_last_result, msg_id, pass);
    return pass;
}
