// ChibiOS::PalOutputPads: OutputPads over the chip's pad driver
// (platform/stm32/Pal.hpp): levels, pad modes and both-edge line events.
// The servo output driver uses it unless the board installs another.
//
// One edge user per line: attach_both_edges() refuses a line it already
// serves. Calling context as OutputPads.
#pragma once

#include "board_port/OutputPads.hpp"

namespace ChibiOS {

class PalOutputPads final : public OutputPads {
public:
    uint8_t read_line(uint16_t line) override;
    void write_line(uint16_t line, uint8_t level) override;
    uint32_t line_mode(uint16_t line) override;
    void set_line_mode(uint16_t line, uint32_t mode) override;
    bool attach_both_edges(uint16_t line, EdgeCallback cb, void *arg) override;
    void detach_edges(uint16_t line) override;

private:
    static constexpr uint16_t NO_LINE = 0xFFFF;
    uint16_t _edge_line = NO_LINE; // the one line with edges attached
};

} // namespace ChibiOS
