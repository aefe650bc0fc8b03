// libFuzzer target: a wind sensor's serial bytes through the MWV sentence
// parser (HK_MWVParser::decode), byte by byte: short sentences, terms
// past the buffer, any reference, unit and status, '$' anywhere. A
// sentence that counts must carry an angle of 0..360° and a speed of
// 0..100 m/s.
#include "sensors/windvane/HK_MWVParser.hpp"

#include <stddef.h>
#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    HK_MWVParser parser;
    for (size_t i = 0; i < size; i++) {
        if (parser.decode(char(data[i]))) {
            const float a = parser.angle_deg();
            const float s = parser.speed_m_s();
            if (!(a > -1e-6f && a <= 360.0f) || !(s > -1e-6f && s <= 100.0f)) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
