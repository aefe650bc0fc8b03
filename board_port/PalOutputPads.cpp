/*
 * Passes level and mode calls straight to the pad driver and adds one piece of state, the line
 * whose edges are attached; attaching claims it and detaching frees it.
 */
#include "board_port/PalOutputPads.hpp"

#include "platform/stm32/Pal.hpp"

namespace ChibiOS {

uint8_t PalOutputPads::read_line(uint16_t line)
{
    return stm32::palReadLine(line);
}

void PalOutputPads::write_line(uint16_t line, uint8_t level)
{
    stm32::palWriteLine(line, level);
}

uint32_t PalOutputPads::line_mode(uint16_t line)
{
    return stm32::palReadLineMode(line);
}

void PalOutputPads::set_line_mode(uint16_t line, uint32_t mode)
{
    stm32::palSetLineMode(line, mode);
}

bool PalOutputPads::attach_both_edges(uint16_t line, EdgeCallback cb, void *arg)
{
    // A second attach is refused even for a different line, since only one line is remembered.
    if (_edge_line != NO_LINE || cb == nullptr) {
        return false;
    }
    _edge_line = line;
    // The callback is in place before events are enabled, so the first edge already finds it;
    // detach_edges() goes in reverse.
    stm32::palSetLineCallback(line, cb, arg);
    stm32::palEnableLineEvent(line, stm32::PAL_EVENT_MODE_BOTH_EDGES);
    return true;
}

void PalOutputPads::detach_edges(uint16_t line)
{
    if (line != _edge_line) {
        return;
    }
    stm32::palDisableLineEvent(line);
    stm32::palSetLineCallback(line, nullptr, nullptr);
    _edge_line = NO_LINE;
}

} // namespace ChibiOS
