/*
 * Publishes one encoder sample into the front end's state, together with the changes since the
 * previous sample.
 */
#include "sensors/wheelencoder/HK_WheelEncoder_Backend.hpp"

void HK_WheelEncoder_Backend::copy_state_to_frontend(int32_t distance_count, uint32_t total_count,
                                                     uint32_t error_count, uint32_t last_reading_ms)
{
    // Both differences need the old values, so they come before the overwrites.
    _state.dt_ms = last_reading_ms - _state.last_reading_ms;
    _state.dist_count_change = distance_count - _state.distance_count;
    _state.distance_count = distance_count;
    _state.total_count = total_count;
    _state.error_count = error_count;
    _state.last_reading_ms = last_reading_ms;
}
