// The base of every simulated sensor chip: what a register-level model
// shares besides its register map.
//
// - Time and truth: the chip's own sample instants on the kernel's virtual
//   clock (SampleClock), each sample taken from the World's sensor truth of
//   the physics step in force then (TruthHistory). Samples are generated
//   when the firmware touches the chip, for every instant that passed
//   since, so a run costs no kernel event per sample.
// - Errors: per-axis bias, scale, misalignment and white noise
//   (AxisErrors), drawn once per chip from a random stream of its own,
//   derived from the run's seed and the device name, so adding a chip
//   leaves the others' draws unchanged; and a die temperature, the air's
//   plus a settable offset.
// - Faults (DeviceFault): stop answering, freeze the value, corrupt a
//   register once, corrupt the FIFO once, a noise burst; the World's
//   set_sensor_failed for the chip's kind stops it too.
//
// Calls come from the bus model with the kernel lock held (kernel
// context): no kernel calls, no waits.
#pragma once

#include "sim/SimRandom.hpp"
#include "sim/devices/DeviceFault.hpp"
#include "sim/devices/TruthHistory.hpp"
#include "sim/world/PhysicsStepper.hpp"
#include "sim/world/SensorFaults.hpp"
#include "sim/world/Vec3.hpp"

#include <cstdint>
#include <vector>

namespace sim {

// The seed of a device's own random stream: the run's seed mixed with a
// hash of the device name (FNV-1a, then a SplitMix64 finaliser).
uint64_t device_stream_seed(uint64_t run_seed, const char *device_name);

// Errors of one three-axis sensor, in the chip's own axes.
struct AxisErrors {
    Vec3 bias;           // added, in the sensor's unit
    Vec3 scale_error;    // relative: 0.005 reads 0.5 % high
    Vec3 misalign_rad;   // small rotation of the sensing axes
    double noise_sd = 0; // white noise, standard deviation per sample

    // What the sensor reads of v: misaligned, scaled, biased, noisy
    // (noise times noise_factor).
    Vec3 apply(const Vec3 &v, SimRandom &rng, double noise_factor) const;
};

// Bounds of the per-chip draw: each component uniform in +-bound.
struct AxisErrorLimits {
    double bias_max;
    double scale_max;
    double misalign_max_rad;
    double noise_sd;

    AxisErrors draw(SimRandom &rng) const;
};

// A chip's sample instants: every period_us from the first.
struct SampleClock {
    uint64_t next_us = 0;
    uint32_t period_us = 1000;

    // Restarts the instants one period after now_us.
    void restart(uint64_t now_us, uint32_t period)
    {
        period_us = period;
        next_us = now_us + period;
    }
    // Calls f(t_us) for every instant up to now_us. A backlog beyond
    // max_samples (a chip left unread for long) is skipped, its oldest
    // instants dropped as a full FIFO drops them.
    template <typename F> void run_to(uint64_t now_us, uint32_t max_samples, F f)
    {
        if (now_us >= next_us && (now_us - next_us) / period_us >= max_samples) {
            next_us += ((now_us - next_us) / period_us - max_samples + 1) * uint64_t(period_us);
        }
        while (next_us <= now_us) {
            f(next_us);
            next_us += period_us;
        }
    }
};

class SensorModel {
public:
    // device_name (a literal, kept) names the chip in faults; kind is the
    // World's sensor kind that fails it; clock and truth are borrowed and
    // must outlive the model.
    SensorModel(const char *device_name, SimSensor kind, const VirtualClockPort &clock,
                const TruthHistory &truth, uint64_t run_seed);
    virtual ~SensorModel() = default;

    const char *device_name() const { return _name; }
    // Keeps a fault meant for this device (others are ignored); returns
    // whether it was kept.
    bool add_fault(const DeviceFault &fault);
    // Die temperature above the air, °C (default 0).
    void set_die_offset_c(double offset_c) { _die_offset_c = offset_c; }

protected:
    uint64_t now_us() const { return _clock.now_us(); }
    // Brings the fault state to now: fires one-off faults that fell due.
    void update_faults(uint64_t now_us);
    bool stopped() const { return _stopped; }
    bool frozen() const { return _frozen; }
    double noise_factor() const { return _noise_factor; }
    // The gyro faults' added rate, board axes (rad/s).
    const Vec3 &gyro_step_rad_s() const { return _gyro_step_rad_s; }
    SimRandom &rng() { return _rng; }
    const GroundTruth &truth_at(uint64_t t_us) const { return _truth.at(t_us); }
    double die_temperature_c(const GroundTruth &t) const { return t.temperature_c + _die_offset_c; }

    // One-off faults; called from update_faults.
    virtual void on_register_fault(uint8_t reg, uint8_t value) = 0;
    virtual void on_fifo_fault() = 0;

private:
    struct Pending {
        DeviceFault fault;
        bool fired;
    };
    const char *_name;
    SimSensor _kind;
    const VirtualClockPort &_clock;
    const TruthHistory &_truth;
    SimRandom _rng;
    std::vector<Pending> _faults;
    double _die_offset_c = 0.0;
    double _noise_factor = 1.0;
    Vec3 _gyro_step_rad_s;
    bool _stopped = false;
    bool _frozen = false;
};

} // namespace sim
