#pragma once
// HK_RangeFinder_MAVLink: a distance sensor whose readings arrive as
// DISTANCE_SENSOR messages (TYPE 10), from a companion computer or a
// smart sensor. Messages whose orientation differs from ORIENT are
// ignored. The sender's minimum and maximum narrow MIN_CM/MAX_CM (a sender
// reporting maximum 0 thus reads out of range high: it states its range).
// A reading older than 500 ms is no data with distance 0 and quality -1.
//
// Context: main thread (the link's receive task and the front-end update).

#include "sensors/rangefinder/HK_RangeFinder_Backend.hpp"

class HK_RangeFinder_MAVLink : public HK_RangeFinder_Backend {
public:
    static constexpr uint32_t TIMEOUT_MS = 500;

    using HK_RangeFinder_Backend::HK_RangeFinder_Backend;

    void update() override;
    void handle_msg(const mavlink_message_t &msg) override;
    int16_t max_distance_cm() const override;
    int16_t min_distance_cm() const override;

protected:
    MavType _get_mav_distance_sensor_type() const override { return _sensor_type; }

private:
    uint16_t _distance_cm = 0;
    uint16_t _max_distance_cm = 0;
    uint16_t _min_distance_cm = 0;
    int8_t _signal_quality = -1;
    uint32_t _last_update_ms = 0;
    bool _have_message = false;
    MavType _sensor_type = MavType::UNKNOWN;
};
