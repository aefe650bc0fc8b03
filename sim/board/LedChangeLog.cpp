/*
 * Decodes each burst of one output and keeps it only when it yields LEDs that differ from the last
 * kept frame.
 */
#include "sim/board/LedChangeLog.hpp"

namespace sim {

void LedChangeLog::burst(const OutputBurst &b)
{
    if (b.output != _out) {
        return;
    }
    std::vector<LedColour> leds = LedStringDecoder::decode_neopixel(b, true);
    if (leds.empty() || (!_changes.empty() && _changes.back().leds == leds)) {
        return;
    }
    _changes.push_back({b.start_us, std::move(leds)});
}

} // namespace sim
