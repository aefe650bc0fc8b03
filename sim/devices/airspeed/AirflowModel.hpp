// The part every simulated pitot sensor shares: the airflow it sees at a
// sample instant, from the World's truth. The flow along the body's x
// axis is u = (v - wind) . x_body (positive in a headwind or when driving
// forward), the air density rho = p / (287.05 T) and the dynamic pressure
// q = 1/2 rho u |u|. A sensor measures q plus its own zero offset (drawn
// once per chip, uniform within +-zero_max_pa) and white noise.
//
// Faults (SensorModel, kind AIRSPEED): stop, freeze, noise=FACTOR.
//
// Kernel context, under the kernel lock (see SensorModel).
#pragma once

#include "sim/devices/SensorModel.hpp"

namespace sim {

// The airflow at one instant.
struct Airflow {
    double u_m_s;         // along body x, positive towards the tail
    double rho_kg_m3;     // air density
    double q_pa;          // 1/2 rho u |u|
    double static_pa;     // static pressure
    double temperature_c; // air temperature
};

// The flow of truth t (double precision).
Airflow airflow_of(const GroundTruth &t);

class AirflowModel : public SensorModel {
public:
    // zero_max_pa: bound of the zero-offset draw; noise_sd_pa: white noise.
    AirflowModel(const char *device_name, const VirtualClockPort &clock, const TruthHistory &truth,
                 uint64_t run_seed, double zero_max_pa, double noise_sd_pa);

    // Noise and zero offset off: readings are the truth (tests).
    void set_ideal()
    {
        _ideal = true;
        _zero_pa = 0.0;
    }
    double zero_offset_pa() const { return _zero_pa; }

protected:
    // What the chip measures at t_us: the flow, with q_pa replaced by the
    // measured differential pressure (zero offset and noise added).
    Airflow measure_at(uint64_t t_us);
    void on_fifo_fault() override {}
    void on_register_fault(uint8_t, uint8_t) override {}

private:
    double _zero_pa;
    double _noise_sd_pa;
    bool _ideal = false;
};

} // namespace sim
