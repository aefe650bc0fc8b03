// The part every simulated barometer shares: the World's static pressure
// and air temperature at a sample instant, with the chip's white noise,
// and the faults of SensorModel (kind BARO). For a barometer "freeze"
// means the chip stops converting: its data keep their last values.
//
// Kernel context, under the kernel lock (see SensorModel).
#pragma once

#include "sim/devices/SensorModel.hpp"

namespace sim {

class BaroModel : public SensorModel {
public:
    // What the chip measures at one instant.
    struct Reading {
        double pressure_pa;
        double temperature_c;
    };

    BaroModel(const char *device_name, const VirtualClockPort &clock, const TruthHistory &truth,
              uint64_t run_seed);

    // Noise off: readings are the truth (tests).
    void set_ideal() { _ideal = true; }

protected:
    // The truth at t_us with noise of the given standard deviations.
    Reading read_at(uint64_t t_us, double pressure_sd_pa, double temperature_sd_c);
    void on_fifo_fault() override {}

private:
    bool _ideal = false;
};

} // namespace sim
