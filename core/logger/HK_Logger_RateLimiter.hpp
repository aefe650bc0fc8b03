#pragma once
// HK_Logger_RateLimiter: keeps each streaming message of one log back end
// at or below a maximum rate. Records of a message the vehicle's table
// does not mark as streaming pass untouched; within one main-loop tick
// every record of an id gets the same answer as the first one, so the
// parts of a multi-record sample stay together.
//
// Called from the writing threads under the back end's write path; the
// tables are small fixed arrays (one slot per message id).

#include "core/logger/LogStructure.hpp"

#include <cstdint>

class HK_Logger;

class HK_Logger_RateLimiter {
public:
    // rate_hz and disarm_rate_hz are read at each decision (borrowed
    // parameters; the limiter must not outlive them).
    HK_Logger_RateLimiter(const HK_Logger &front, const float &rate_hz,
                          const float &disarm_rate_hz);

    // True when a non-critical record of msg_id may be written now.
    // streaming is the caller's mark; now_ms16 the 16-bit ms clock and
    // tick the main-loop tick counter.
    bool should_log(uint8_t msg_id, bool streaming, uint16_t now_ms16, uint16_t tick);

private:
    // Rate in force now (the disarmed rate while disarmed and out of the
    // persistence window, when it is set).
    float current_rate_hz() const;
    bool classify_not_streaming(uint8_t msg_id);

    const HK_Logger &_front;
    const float &_rate_hz;
    const float &_disarm_rate_hz;

    uint16_t _last_send_ms[256] = {};
    uint16_t _last_tick[256] = {};
    uint8_t _last_result[32] = {};   // bit per id: the decision of _last_tick
    uint8_t _decided[32] = {};       // bit per id: passed the timing step at least once
    uint8_t _not_streaming[32] = {}; // bit per id: classified not streaming
};
