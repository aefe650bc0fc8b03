// WaspModel: a Wasp 200 laser rangefinder on a serial line at 115200
// baud (its "LOW" rate). It answers each command line ">NAME args\n" by
// echoing "NAME args\n"; after ">GO\n" it measures at 20 Hz and sends each
// distance as a text line in metres ("12.34\n"), and without a target
// "0.00\n". ">FRQ n" and the filter settings are echoed and kept, the
// rate stays 20 Hz. Reach 0.3-200 m, accuracy 1 cm, resolution 1 cm.
//
// Kernel context only (the USART's sink and the kernel's events).
#pragma once

#include "sim/devices/rangefinder/SerialRangefinderModel.hpp"

#include <string>

namespace sim {

class WaspModel : public SerialRangefinderModel {
public:
    static constexpr uint32_t BAUD = 115200;

    WaspModel(const char *name, const Scene &scene, const VirtualClockPort &clock,
              const TruthHistory &truth, uint64_t run_seed);

protected:
    void on_measurement(uint64_t t_us) override;
    void on_receive(const uint8_t *data, size_t n) override;

private:
    static constexpr size_t LINE_MAX = 32;

    std::string _line;
    bool _running = false;
};

} // namespace sim
