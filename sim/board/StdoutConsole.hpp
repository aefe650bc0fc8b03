// StdoutConsole: the simulated board's console (serial port 0) as the
// process's standard output, so halvark-sim prints what the firmware
// prints. Writes are flushed per call, so a restart of the process loses
// nothing.
#pragma once

#include "hal/Empty/Empty_UARTDriver.hpp"

namespace sim {

class StdoutConsole : public Empty::UARTDriver {
public:
    uint32_t txspace() override { return 4096; }
    bool is_initialized() override { return true; }

protected:
    size_t _write(const uint8_t *buffer, size_t size) override;
};

} // namespace sim
