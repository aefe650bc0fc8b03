// libFuzzer target: a boat speed log's serial bytes through the water
// speed sentence parser (HK_NMEAWaterParser::decode), byte by byte: any
// talker, terms longer than the term buffer, checksums of any length and
// case, '$' inside a sentence, no line ends. A completed sentence's values
// must be finite.
#include "sensors/airspeed/HK_NMEAWaterParser.hpp"

#include <cmath>
#include <stddef.h>
#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    HK_NMEAWaterParser parser;
    for (size_t i = 0; i < size; i++) {
        if (parser.decode(char(data[i]))) {
            if (!std::isfinite(parser.speed_m_s()) || !std::isfinite(parser.temperature_c())) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
