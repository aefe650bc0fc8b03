#pragma once
// Empty::OpticalFlow: the optical-flow slot of a board without a built-in
// flow sensor: every operation does nothing and read() finds no data.

#include "hal/OpticalFlow.hpp"

namespace Empty {

class OpticalFlow : public HK_HAL::OpticalFlow {
public:
    void init() override {}
    bool read(Data_Frame &) override { return false; }
    void push_gyro(float, float, float) override {}
    void push_gyro_bias(float, float) override {}
};

} // namespace Empty
