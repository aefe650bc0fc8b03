/*
 * Feeds flow reported over MAVLink to the front end. handle_msg() adds each message to running
 * sums and notes its arrival time; update() averages the sums, delivers them and clears them
 * together with the body-rate sum, so both cover the same cycles. Cycles without a message only
 * add a body-rate sample.
 */
#include "sensors/opticalflow/HK_OpticalFlow_MAV.hpp"

#include "hal/HK_HAL.hpp"

#include <cfloat>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t MSG_ID_OPTICAL_FLOW = 100;

int16_t read_i16(const uint8_t *p)
{
    // Low byte first: 0x34, 0x12 gives 0x1234, and 0xFF, 0xFF gives -1.
    return int16_t(uint16_t(p[0]) | uint16_t(p[1]) << 8);
}

} // namespace

HK_OpticalFlow_MAV *HK_OpticalFlow_MAV::detect(HK_OpticalFlow &frontend)
{
    return new (std::nothrow) HK_OpticalFlow_MAV(frontend);
}

void HK_OpticalFlow_MAV::handle_msg(const mavlink_message_t &msg)
{
    if (msg.msgid != MSG_ID_OPTICAL_FLOW) {
        return;
    }
    // MAVLink 2 trims trailing zeros: what is missing is zero.
    uint8_t p[PAYLOAD_LEN] = {};
    memcpy(p, msg.payload, msg.len < PAYLOAD_LEN ? msg.len : PAYLOAD_LEN);
    _flow_sum_x += read_i16(&p[OFS_FLOW_X]);
    _flow_sum_y += read_i16(&p[OFS_FLOW_Y]);
    _quality_sum = uint16_t(_quality_sum + p[OFS_QUALITY]);
    _count++;
    _sensor_id = p[OFS_SENSOR_ID];
    _latest_frame_us = HK_HAL::micros64();
}

void HK_OpticalFlow_MAV::update()
{
    if (_gyro_sum_count < BODY_RATE_SAMPLES_MAX) {
        _gyro_sum += body_rates_xy();
        _gyro_sum_count++;
    }
    if (_count == 0) {
        return;
    }
    HK_OpticalFlow::OpticalFlow_state state = {};
    state.surface_quality = uint8_t(_quality_sum / _count);
    // _prev_frame_us starts at 0, so the first delivery measures from the clock's zero and gives
    // zero rates once that exceeds TIMEOUT_S.
    const float dt_s = float(_latest_frame_us - _prev_frame_us) * 1.0e-6f;
    _prev_frame_us = _latest_frame_us;
    if (dt_s >= FLT_EPSILON && dt_s < TIMEOUT_S) {
        state.flowRate = Vector2<float>(float(_flow_sum_x) / _count * _flowScaleFactorX() * dt_s,
                                        float(_flow_sum_y) / _count * _flowScaleFactorY() * dt_s);
        _applyYaw(state.flowRate);
        // The count is at least 1, because this call added a sample above before getting here.
        state.bodyRate = _gyro_sum / float(_gyro_sum_count);
    }
    _update_frontend(state);
    _flow_sum_x = 0;
    _flow_sum_y = 0;
    _quality_sum = 0;
    _count = 0;
    _gyro_sum.zero();
    _gyro_sum_count = 0;
}
