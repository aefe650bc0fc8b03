#pragma once
// HK_HAL::OpticalFlow: a board-level optical-flow sensor. This board has
// none; its slot holds Empty::OpticalFlow.

#include <cstdint>

namespace HK_HAL {

class OpticalFlow {
public:
    // One measurement: integrated flow and gyro over the interval.
    struct Data_Frame {
        float pixel_flow_x_integral;
        float pixel_flow_y_integral;
        float gyro_x_integral;
        float gyro_y_integral;
        uint32_t delta_time_us;
        uint8_t quality;
    };

    virtual ~OpticalFlow() = default;

    virtual void init() = 0;
    // Fills frame with the next measurement; false when none.
    virtual bool read(Data_Frame &frame) = 0;
    // Body rates (rad/s) over dt (s) and their bias, for the sensor's own
    // compensation.
    virtual void push_gyro(float gyro_x, float gyro_y, float dt) = 0;
    virtual void push_gyro_bias(float gyro_bias_x, float gyro_bias_y) = 0;
};

} // namespace HK_HAL
