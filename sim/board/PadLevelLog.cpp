/*
 * Records one pad's level changes with their virtual times, dropping reports that repeat the last
 * level.
 */
#include "sim/board/PadLevelLog.hpp"

#include "platform/kernel/host/HK_HostKernel.hpp"

namespace sim {

PadLevelLog::PadLevelLog(stm32::ioline_t line) : _line(line)
{
    // This entry must exist before watching starts, because pad_changed compares with the last
    // entry.
    _changes.push_back({HK_HostKernel::now_us(), stm32::PadHardware::wire_level(line)});
    stm32::PadHardware::watch(this);
}

PadLevelLog::~PadLevelLog()
{
    stm32::PadHardware::unwatch(this);
}

void PadLevelLog::pad_changed(stm32::ioline_t line, uint8_t level)
{
    if (line != _line || _changes.back().level == level) {
        return;
    }
    _changes.push_back({HK_HostKernel::now_us(), level});
}

} // namespace sim
