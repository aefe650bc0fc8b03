/*
 * Turns the serial flow module's frames into flow rates and pairs them with body rates sampled by
 * the driver itself. detect() only finds the port; init() opens it. Each update() adds one gyro
 * sample before it reads bytes, so the average behind a delivery has at least one sample.
 */
#include "sensors/opticalflow/HK_OpticalFlow_UPFLOW.hpp"

#include "core/mainloop/HK_SerialManager.hpp"
#include "hal/UARTDriver.hpp"

#include <cfloat>
#include <new>

HK_OpticalFlow_UPFLOW *HK_OpticalFlow_UPFLOW::detect(HK_OpticalFlow &frontend)
{
    HK_SerialManager *serial = HK::serialmanager();
    if (serial == nullptr) {
        return nullptr;
    }
    HK_HAL::UARTDriver *uart = serial->find_serial(HK_SerialManager::SerialProtocol_OpticalFlow, 0);
    if (uart == nullptr) {
        return nullptr;
    }
    return new (std::nothrow) HK_OpticalFlow_UPFLOW(frontend, uart);
}

HK_OpticalFlow_UPFLOW::HK_OpticalFlow_UPFLOW(HK_OpticalFlow &frontend, HK_HAL::UARTDriver *uart)
    : OpticalFlow_backend(frontend), _uart(uart)
{
}

void HK_OpticalFlow_UPFLOW::init()
{
    if (_uart != nullptr) {
        _uart->begin(BAUD);
    }
}

void HK_OpticalFlow_UPFLOW::update()
{
    if (_uart == nullptr) {
        return;
    }
    // After 1000 cycles without a delivery the sum starts again, so old rotation does not weigh on
    // a late frame.
    if (_gyro_sum_count > BODY_RATE_SAMPLES_MAX - 1) {
        _gyro_sum.zero();
        _gyro_sum_count = 0;
    }
    _gyro_sum += body_rates_xy();
    _gyro_sum_count++;
    bool complete = false;
    for (uint16_t n = 0; n < READ_MAX; n++) {
        const int16_t c = _uart->read();
        if (c < 0) {
            break;
        }
        // feed() stands first because || would skip it, and lose bytes, once a frame had
        // completed.
        complete = _parser.feed(uint8_t(c)) || complete;
    }
    if (!complete) {
        return;
    }
    const HK_UPFLOWParser::Frame &f = _parser.frame();
    HK_OpticalFlow::OpticalFlow_state state = {};
    state.surface_quality = f.quality;
    const float dt_s = float(f.integration_timespan_us) * 1.0e-6f;
    // A count of 50 over 20 000 us gives -50 x 0.0001 / 0.02 = -0.25 rad/s at scale 1. Outside the
    // range, the quality still goes out with zero rates.
    if (dt_s >= FLT_EPSILON && dt_s < TIMEOUT_S) {
        const float scale = FLOW_PER_COUNT_RAD / dt_s;
        state.flowRate = Vector2<float>(-float(f.flow_x) * _flowScaleFactorX(),
                                        -float(f.flow_y) * _flowScaleFactorY()) *
                         scale;
        _applyYaw(state.flowRate);
        state.bodyRate = _gyro_sum / float(_gyro_sum_count);
    }
    _update_frontend(state);
    _gyro_sum.zero();
    _gyro_sum_count = 0;
}
