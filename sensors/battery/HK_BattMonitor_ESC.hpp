#pragma once
// HK_BattMonitor_ESC (MONITOR 9): the pack as the ESCs see it, from the
// ESC telemetry store: mean voltage and temperature of the ESCs that
// report them, summed current and consumption. A reset of the remaining
// charge keeps an offset to the ESCs' own consumption counters.
//
// Context: main thread.

#include "sensors/battery/HK_BattMonitor_Backend.hpp"

class HK_BattMonitor_ESC : public HK_BattMonitor_Backend {
public:
    using HK_BattMonitor_Backend::HK_BattMonitor_Backend;

    void read() override;
    bool has_current() const override { return _have_current; }
    bool has_temperature() const override { return _have_temperature; }
    bool reset_remaining(float percentage) override;

private:
    static constexpr uint8_t NUM_ESCS = 16;

    float _mah_offset = 0.0f;
    bool _have_current = false;
    bool _have_temperature = false;
};
