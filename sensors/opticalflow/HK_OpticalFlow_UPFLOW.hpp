#pragma once
// HK_OpticalFlow_UPFLOW: the UPFLOW flow module on the first serial port
// with protocol 18, 19 200 baud. Each cycle reads up to 1 024 bytes,
// frames them (HK_UPFLOWParser) and, when a good frame completed, delivers
// the last frame's flow over its own integration time (1e-4 rad per
// count, sign inverted: the module counts the image's motion, not the
// ground's) with the estimator's body rates averaged since the last
// delivery.
//
// Context: main thread (init and the front end's update).

#include "hal/HK_HAL_Namespace.hpp"
#include "sensors/opticalflow/HK_UPFLOWParser.hpp"
#include "sensors/opticalflow/OpticalFlow_backend.hpp"

#include <cstdint>

class HK_OpticalFlow_UPFLOW : public OpticalFlow_backend {
public:
    static constexpr uint32_t BAUD = 19200;
    static constexpr float FLOW_PER_COUNT_RAD = 1.0e-4f;
    // Integration times from this on give zero rates, s.
    static constexpr float TIMEOUT_S = 0.3f;
    static constexpr uint16_t READ_MAX = 1024;
    static constexpr uint16_t BODY_RATE_SAMPLES_MAX = 1000;

    // A driver on the first port with protocol 18; null without one.
    static HK_OpticalFlow_UPFLOW *detect(HK_OpticalFlow &frontend);
    HK_OpticalFlow_UPFLOW(HK_OpticalFlow &frontend, HK_HAL::UARTDriver *uart);

    void init() override;
    void update() override;

private:
    HK_HAL::UARTDriver *_uart;
    HK_UPFLOWParser _parser;
    Vector2<float> _gyro_sum;
    uint16_t _gyro_sum_count = 0;
};
