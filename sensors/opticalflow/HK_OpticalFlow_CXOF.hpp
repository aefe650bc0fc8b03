#pragma once
// HK_OpticalFlow_CXOF: the CXOF flow module on the first serial port with
// protocol 18 (optical flow), 19 200 baud. Each cycle reads every byte
// available, frames them (HK_CXOFParser) and, with at least one good
// frame, delivers the mean motion over the time since the last frame
// (counts x 0.00176 rad) with the estimator's body rates averaged over
// the same cycles.
//
// Context: main thread (init and the front end's update).

#include "hal/HK_HAL_Namespace.hpp"
#include "sensors/opticalflow/HK_CXOFParser.hpp"
#include "sensors/opticalflow/OpticalFlow_backend.hpp"

#include <cstdint>

class HK_OpticalFlow_CXOF : public OpticalFlow_backend {
public:
    static constexpr uint32_t BAUD = 19200;
    // Flow per count, rad (module's lens and pixel pitch).
    static constexpr float FLOW_PIXEL_SCALING = 0.00176f;
    // Frame gaps from this on give zero rates, s.
    static constexpr float TIMEOUT_S = 0.3f;
    static constexpr uint16_t BODY_RATE_SAMPLES_MAX = 1000;

    // A driver on the first port with protocol 18; null without one.
    static HK_OpticalFlow_CXOF *detect(HK_OpticalFlow &frontend);
    HK_OpticalFlow_CXOF(HK_OpticalFlow &frontend, HK_HAL::UARTDriver *uart);

    // Opens the port and takes now as the last frame's time.
    void init() override;
    void update() override;

    // Surface quality from a raw mean: 64..78 mapped onto 0..255.
    static uint8_t scale_quality(uint32_t raw_mean);

private:
    HK_HAL::UARTDriver *_uart;
    HK_CXOFParser _parser;
    uint64_t _last_frame_us = 0;
    Vector2<float> _gyro_sum;
    uint16_t _gyro_sum_count = 0;
};
