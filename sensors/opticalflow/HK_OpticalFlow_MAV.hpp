#pragma once
// HK_OpticalFlow_MAV: flow from a companion's OPTICAL_FLOW messages (id
// 100) that the link hands over. Messages add their flow counts and
// quality to sums; each cycle after a message delivers the mean flow
// times the time between the latest messages of this and the previous
// delivery, with the estimator's body rates averaged over the cycles.
//
// The flow fields carry deci-pixels, so the product is no rate either;
// the rule is kept so companions built for it keep working.
//
// Context: main thread (handle_msg from the link, update from the front
// end).

#include "sensors/opticalflow/OpticalFlow_backend.hpp"

#include <cstdint>

class HK_OpticalFlow_MAV : public OpticalFlow_backend {
public:
    // Gaps between deliveries from this on give zero rates, s.
    static constexpr float TIMEOUT_S = 0.5f;
    static constexpr uint16_t BODY_RATE_SAMPLES_MAX = 1000;
    // The payload's length and the offsets of the fields used.
    static constexpr uint8_t PAYLOAD_LEN = 34;
    static constexpr uint8_t OFS_FLOW_X = 20;
    static constexpr uint8_t OFS_FLOW_Y = 22;
    static constexpr uint8_t OFS_SENSOR_ID = 24;
    static constexpr uint8_t OFS_QUALITY = 25;

    static HK_OpticalFlow_MAV *detect(HK_OpticalFlow &frontend);
    explicit HK_OpticalFlow_MAV(HK_OpticalFlow &frontend) : OpticalFlow_backend(frontend) {}

    void update() override;
    // Takes an OPTICAL_FLOW message (others are ignored); any payload
    // length is taken, missing bytes read as zero.
    void handle_msg(const mavlink_message_t &msg) override;

    uint8_t sensor_id() const { return _sensor_id; }

private:
    Vector2<float> _gyro_sum;
    uint16_t _gyro_sum_count = 0;
    int32_t _flow_sum_x = 0;
    int32_t _flow_sum_y = 0;
    uint16_t _quality_sum = 0;
    uint16_t _count = 0;
    uint8_t _sensor_id = 0;
    uint64_t _latest_frame_us = 0;
    uint64_t _prev_frame_us = 0;
};
