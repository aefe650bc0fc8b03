/*
 * Turns serial frames from a flow module into rate samples for the front end. Each update() adds
 * one estimator body-rate sample, drains the port through the parser and, once a frame has
 * completed, divides the mean counts by the time since the previous delivery. The body-rate sum is
 * cleared only after a delivery, so it spans the same cycles as the flow. init() has to come
 * first: it opens the port and sets the time from which the first gap is measured.
 */
#include "sensors/opticalflow/HK_OpticalFlow_CXOF.hpp"

#include "core/mainloop/HK_SerialManager.hpp"
#include "hal/HK_HAL.hpp"
#include "hal/UARTDriver.hpp"

#include <cfloat>
#include <new>

namespace {

// The module's raw quality range.
constexpr uint32_t QUALITY_RAW_MIN = 64;
constexpr uint32_t QUALITY_RAW_MAX = 78;

} // namespace

HK_OpticalFlow_CXOF *HK_OpticalFlow_CXOF::detect(HK_OpticalFlow &frontend)
{
    HK_SerialManager *serial = HK::serialmanager();
    if (serial == nullptr) {
        return nullptr;
    }
    HK_HAL::UARTDriver *uart = serial->find_serial(HK_SerialManager::SerialProtocol_OpticalFlow, 0);
    if (uart == nullptr) {
        return nullptr;
    }
    return new (std::nothrow) HK_OpticalFlow_CXOF(frontend, uart);
}

HK_OpticalFlow_CXOF::HK_OpticalFlow_CXOF(HK_OpticalFlow &frontend, HK_HAL::UARTDriver *uart)
    : OpticalFlow_backend(frontend), _uart(uart)
{
}

void HK_OpticalFlow_CXOF::init()
{
    if (_uart != nullptr) {
        _uart->begin(BAUD);
    }
    _last_frame_us = HK_HAL::micros64();
}

uint8_t HK_OpticalFlow_CXOF::scale_quality(uint32_t raw_mean)
{
    uint32_t q = raw_mean < QUALITY_RAW_MIN ? QUALITY_RAW_MIN : raw_mean;
    q = q > QUALITY_RAW_MAX ? QUALITY_RAW_MAX : q;
    // The clamp above keeps this unsigned subtraction from wrapping for means below 64. A mean of
    // 71 gives 7 * 255 / 14 = 127, rounded down.
    return uint8_t((q - QUALITY_RAW_MIN) * 255U / (QUALITY_RAW_MAX - QUALITY_RAW_MIN));
}

void HK_OpticalFlow_CXOF::update()
{
    if (_uart == nullptr) {
        return;
    }
    if (_gyro_sum_count < BODY_RATE_SAMPLES_MAX) {
        _gyro_sum += body_rates_xy();
        _gyro_sum_count++;
    }
    int32_t x_sum = 0;
    int32_t y_sum = 0;
    uint32_t quality_sum = 0;
    uint16_t count = 0;
    // The byte count is read once, so bytes arriving during the loop wait for the next cycle. The
    // parser is a member, so a frame cut off here can be completed then.
    for (uint32_t n = _uart->available(); n > 0; n--) {
        const int16_t c = _uart->read();
        if (c < 0) {
            break;
        }
        if (_parser.feed(uint8_t(c))) {
            const HK_CXOFParser::Frame &f = _parser.frame();
            x_sum += f.x;
            y_sum += f.y;
            quality_sum += f.quality;
            count++;
        }
    }
    if (count == 0) {
        return;
    }
    HK_OpticalFlow::OpticalFlow_state state = {};
    state.surface_quality = scale_quality(quality_sum / count);
    uint64_t frame_us = _uart->receive_time_constraint_us(HK_CXOFParser::FRAME_LEN);
    if (frame_us == 0) {
        frame_us = HK_HAL::micros64();
    }
    const float dt_s = float(frame_us - _last_frame_us) * 1.0e-6f;
    _last_frame_us = frame_us;
    // Outside this range the quality is still delivered, with zero rates. With a mean count of 10,
    // a gap of 0.04 s and factors of 1, the flow is 10 * 0.00176 / 0.04 = 0.44 rad/s.
    if (dt_s >= FLT_EPSILON && dt_s < TIMEOUT_S) {
        const float scale = FLOW_PIXEL_SCALING / dt_s;
        state.flowRate = Vector2<float>(float(x_sum) / count * _flowScaleFactorX(),
                                        float(y_sum) / count * _flowScaleFactorY()) *
                         scale;
        _applyYaw(state.flowRate);
        state.bodyRate =
            _gyro_sum_count > 0 ? _gyro_sum / float(_gyro_sum_count) : Vector2<float>();
    }
    _update_frontend(state);
    _gyro_sum.zero();
    _gyro_sum_count = 0;
}
