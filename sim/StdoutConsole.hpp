// StdoutConsole: the board's console port in halvark-sim. Every byte the
// firmware writes to its console goes to standard output, so a run's output
// mirrors what the board's USB console would show. Reads find nothing.
#pragma once

#include "hal/Empty/Empty_UARTDriver.hpp"

namespace sim {

class StdoutConsole : public Empty::UARTDriver {
public:
    uint32_t txspace() override { return 4096; }
    bool is_initialized() override { return _open; }

protected:
    void _begin(uint32_t, uint16_t, uint16_t) override { _open = true; }
    size_t _write(const uint8_t *buffer, size_t size) override;
    void _flush() override;

private:
    bool _open = false;
};

} // namespace sim
