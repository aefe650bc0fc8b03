// PulseWidthRangeModel: a rangefinder in pulse-width mode (as the LIDAR-Lite
// offers it) on a GPIO pad of the simulated board: every measurement it
// drives the pad high for 1 µs per mm of range, then low for 10 ms before
// the next. With a stop (power-enable) pad the device measures only while
// the firmware holds that pad high. Reach 0.05-40 m, accuracy 2.5 cm,
// resolution 1 mm; without a return the pulse is the maximum, 40 ms.
//
// Kernel context only (the kernel's events).
#pragma once

#include "platform/stm32/host/PadHardware.hpp"
#include "sim/devices/rangefinder/RangefinderModel.hpp"

namespace sim {

class PulseWidthRangeModel : public RangefinderModel {
public:
    static constexpr uint32_t GAP_US = 10000;
    static constexpr uint32_t FAR_US = 40000;

    // pin: the GPIO number (50-57) of the pulse; stop_pin that of the
    // power-enable input, -1 for none.
    PulseWidthRangeModel(const char *name, int pin, int stop_pin, const Scene &scene,
                         const VirtualClockPort &clock, const TruthHistory &truth,
                         uint64_t run_seed);
    ~PulseWidthRangeModel();
    PulseWidthRangeModel(const PulseWidthRangeModel &) = delete;
    PulseWidthRangeModel &operator=(const PulseWidthRangeModel &) = delete;

    // Kernel context, once: the first pulse one gap after at_us.
    void start(uint64_t at_us);

private:
    void rise();
    void fall();
    bool powered() const;

    stm32::ioline_t _line = 0;
    stm32::ioline_t _stop_line = 0;
    bool _has_stop = false;
    uint64_t _event = 0;
};

} // namespace sim
